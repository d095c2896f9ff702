# A GTK 4 entry with the keyboard focus. Its title tells how far it is: "listo" once a first
# character has gone through its input method (which it then clears: an input method may hold
# back the keys of a window whose connection to it is not yet made), and "FIN:" followed by what
# the entry holds at Enter.
import gi

gi.require_version("Gtk", "4.0")
from gi.repository import Gtk  # noqa: E402


def activar(app):
    ventana = Gtk.ApplicationWindow(application=app, title="espera")
    campo = Gtk.Entry()

    def cambio(_):
        if ventana.get_title() == "espera" and campo.get_text():
            ventana.set_title("listo")
            campo.set_text("")

    campo.connect("changed", cambio)
    campo.connect("activate", lambda _: ventana.set_title("FIN:" + campo.get_text()))
    ventana.set_child(campo)
    ventana.present()
    campo.grab_focus()


app = Gtk.Application()
app.connect("activate", activar)
app.run([])
