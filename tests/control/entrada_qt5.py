# A Qt 5 line edit with the keyboard focus. At Enter it writes what it holds, and a line end, to
# the file named by its argument, and ends.
import sys

from PyQt5.QtWidgets import QApplication, QLineEdit

app = QApplication(sys.argv[:1])
campo = QLineEdit()


def fin():
    with open(sys.argv[1], "w", encoding="utf-8") as f:
        f.write(campo.text() + "\n")
    app.quit()


campo.returnPressed.connect(fin)
campo.setWindowTitle("Escriba")
campo.show()
campo.activateWindow()
campo.setFocus()
app.exec_()
