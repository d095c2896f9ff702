// The native file-open dialog with multiple selection. Here it is `zenity --file-selection
// --multiple`, started without a shell; tests put a fake in its place.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

class DialogoArchivos {
 public:
  virtual ~DialogoArchivos() = default;
  // Shows the dialog and blocks until it closes: the chosen files in the order the dialog
  // gives them; empty when it was cancelled or could not be shown. Any thread but the
  // window's, which it would freeze.
  virtual std::vector<std::filesystem::path> elegir() = 0;
  // At exit, from another thread: closes the dialog that is open, so that `elegir` returns
  // empty, and every later one at once.
  virtual void cerrar() {}
};

// The dialog of `programa` (a name looked up on PATH, or a path). It is ended with SIGTERM
// by `cerrar` and when the thread that opened it ends, so a closing program takes its dialog
// along.
std::shared_ptr<DialogoArchivos> dialogo_archivos_zenity(std::string programa = "zenity");

// zenity's arguments after the program's name.
std::vector<std::string> argumentos_zenity();

// zenity's environment from the program's ("NAME=value" entries): the file-name encoding
// overrides are dropped, so that the names it prints are the bytes on disk, and a locale
// whose characters are not UTF-8 becomes C.UTF-8, because GLib would otherwise print
// non-ASCII letters as "?".
std::vector<std::string> entorno_zenity(const std::vector<std::string>& entorno);

// The paths in zenity's answer, which `argumentos_zenity` asks to join with "/".
//
// A path may hold any byte but NUL, line feeds included, so no single character is a safe
// separator. But every path zenity prints is absolute and canonical: GLib collapses repeated
// slashes, keeping at most a leading pair, and a file's path never ends with one. So past
// the start, a run of two or three slashes occurs only where one path ends and the next
// begins: its first slash is the separator, the rest start the next path. The answer ends
// with one line feed, which is not part of the last path. Pieces that are not absolute (GLib
// prints "(null)" for a name that is not UTF-8) are left out.
std::vector<std::filesystem::path> leer_rutas_zenity(std::string_view salida);

}  // namespace kv
