# A GTK 3 or GTK 4 entry for the typing benchmark. Arguments: the GTK version (3 or 4), the file
# it writes to, and the text it starts with. It writes "listo" once its window is active, then a
# line "<CLOCK_MONOTONIC ns> <characters>" at every change of its text.
import sys
import time

import gi

version = sys.argv[1]
gi.require_version("Gtk", version + ".0")
from gi.repository import GLib, Gtk  # noqa: E402

salida = open(sys.argv[2], "w", buffering=1, encoding="utf-8")
inicial = sys.argv[3] if len(sys.argv) > 3 else ""
listo = False


def cambio(campo):
    salida.write(f"{time.monotonic_ns()} {len(campo.get_text())}\n")


def activa(ventana, _):
    global listo
    if ventana.get_property("is-active") and not listo:
        listo = True
        salida.write("listo\n")


ventana = Gtk.Window(title="entrada")
campo = Gtk.Entry()
campo.set_text(inicial)
campo.connect("changed", cambio)
ventana.connect("notify::is-active", activa)
# The cursor at the end of the text, not all of it selected: a BackSpace deletes one character.
Gtk.Settings.get_default().set_property("gtk-entry-select-on-focus", False)
if version == "3":
    ventana.add(campo)
    ventana.connect("destroy", Gtk.main_quit)
    ventana.show_all()
    campo.grab_focus()
    campo.set_position(-1)
    Gtk.main()
else:
    ventana.set_child(campo)
    ventana.present()
    campo.grab_focus()
    campo.set_position(-1)
    GLib.MainLoop().run()
