// Start-up support: renderer choice, the OpenGL fallback, the last-resort message box, the
// failure log and the panic hook.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::arranque {

// Remembers the command line (program path first); call first thing in main.
void guardar_argumentos(int argc, char** argv);
const std::vector<std::string>& argumentos();

std::filesystem::path opengl_marker_path();
std::filesystem::path log_path();

// OpenGL when an argument (program path excluded) is exactly "--opengl" or something
// exists at `marcador`.
bool use_opengl(std::span<const std::string> argumentos_sin_programa, const std::filesystem::path& marcador);
bool use_opengl();

// One log entry: "[{unix time}] Kivotel {version} · {mensaje}\n".
std::string linea_log(std::uint64_t unix, std::string_view mensaje);
// Appends one entry to the log in the config folder; errors ignored.
void append_log(std::string_view mensaje);

// "panicked at {donde}" plus ":\n{mensaje}" when there is a message.
std::string texto_panico(std::string_view donde, std::string_view mensaje);

// Writes the marker (the error text, its line ended) and starts this executable again with
// "--opengl" appended; false when OpenGL is already in use or the new process could not be
// started.
bool relaunch_with_opengl(std::string_view error);
// The message box's text.
std::string mensaje_error_ventana(std::string_view error, const std::filesystem::path& log);
// Logs the failure and shows the message box (or writes it to stderr without a display).
void show_window_error(std::string_view error);

// The text for a start where no display is available (an SSH shell, a console without a
// desktop), and its report: one log entry and the text on standard error, no marker (the
// renderer never ran) and no message box (there is nowhere to show it).
std::string mensaje_sin_pantalla(std::string_view error);
void report_no_display(std::string_view error);

// What a failure to open the window leads to, decided once per process: relaunch with
// OpenGL (exit 0 from a panic) or the message box (exit 1). A second caller from another
// thread waits for the process to end instead of starting another one.
enum class Salida { Relanzado, Mensaje };
Salida fallo_de_ventana(std::string_view error);

// Installs the panic hook, chaining to the one installed before it.
void instalar_panic_hook(std::function<bool()> interfaz_iniciada);

}  // namespace kv::arranque
