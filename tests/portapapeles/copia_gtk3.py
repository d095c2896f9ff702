# A GTK 3 text view holding the text of the file named by its first argument, all of it copied
# to the CLIPBOARD; prints "copiado" once the server has it as the owner. With "parar" as its
# second argument it stops itself (SIGSTOP) right after answering its first request for the
# clipboard, as a busy program would stall in the middle of a transfer.
import os
import signal
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

with open(sys.argv[1], encoding="utf-8") as f:
    texto = f.read()
parar = len(sys.argv) > 2 and sys.argv[2] == "parar"

vista = Gtk.TextView()
buffer = vista.get_buffer()
buffer.set_text(texto)
buffer.select_range(buffer.get_start_iter(), buffer.get_end_iter())
buffer.copy_clipboard(Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD))


def manejar(evento):
    global parar
    Gtk.main_do_event(evento)
    if parar and evento.type == Gdk.EventType.SELECTION_REQUEST:
        parar = False
        # What GTK wrote in answer reaches the server before the stop.
        Gdk.Display.get_default().flush()
        os.kill(os.getpid(), signal.SIGSTOP)


Gdk.event_handler_set(manejar)
Gdk.Display.get_default().sync()
print("copiado", flush=True)
Gtk.main()
