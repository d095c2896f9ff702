// Text fields whose text is what the person sees. On a paste the toolkit silently drops line
// ends, tabs and control characters that a field does not take, gluing the words around them
// into a text nobody wrote; the fields here decide each paste themselves. UI thread only.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "ui/widgets.h"

namespace kv::ui {

// What a paste into a command field receives: the clipboard's text with its line ends made
// line feeds (CR LF and a lone CR alike) and its tabs kept; or nothing, `rechazado`, when it
// holds any other control character, a format character (both invisible) or bytes that are
// not UTF-8. Such a paste is refused whole, never filtered.
struct Pegado {
  std::string texto;
  bool rechazado = false;
};
Pegado paste_for_command(std::string_view portapapeles);

// Shown under a command field while its last paste stands refused.
inline constexpr std::string_view TEXTO_PEGADO_RECHAZADO =
    "No se peg\u00f3 el texto: tiene caracteres de control o invisibles que el campo no mostrar\u00eda.";

// The size of that line's text.
inline constexpr float TAM_PEGADO_RECHAZADO = 12.5f;

// The line under a field whose paste stands refused, wrapped at the content region's edge and
// noted in the window dump under `zona`.
void paste_refusal_line(const std::string& zona);
// The height that line takes at the current content width.
float paste_refusal_height();

// A command field shows this many lines at most; more scroll inside it.
inline constexpr int MAX_LINEAS_CAMPO = 8;

// The lines a command field holding `texto` shows: its own, at least `minimo`, at most
// MAX_LINEAS_CAMPO.
int command_field_lines(std::string_view texto, int minimo);

struct OpcionesComando {
  const char* pista = nullptr;  // shown while the field is empty
  float ancho = 0;
  int min_lineas = 1;
  float margen_y = 4;  // above and below the text
  // Enter leaves the field (the caller submits) and Ctrl+Enter starts a new line; otherwise
  // Enter starts a new line.
  bool intro_sale = false;
};

// A field for a command or a request, as many lines high as its text (within the limits
// above): typed and pasted line ends and tabs stay in it and show, and a paste that holds
// anything that would not show is refused (see `paste_for_command`), which the result and
// `paste_refused` report until the text next changes, the field takes the focus again or
// `forget_paste_refusal` is called. The text is drawn with the current font; the caller pushes
// colours and the horizontal frame padding.
RespuestaCampo command_text_field(const char* id, std::string& texto, const OpcionesComando& op);

// The height `command_text_field` takes for `texto` with `op` and the current font.
float command_field_height(std::string_view texto, const OpcionesComando& op);

// Whether the command field `id` of the current window stands with a refused paste.
bool paste_refused(const char* id);
// The command field `id` of the current window no longer stands with a refused paste (its text
// was sent, or it opens afresh).
void forget_paste_refusal(const char* id);

// What a paste into a single-line text field (the chat) receives: each line end (CR LF, CR or
// LF) and each tab becomes a space, so that the toolkit, which drops them, never glues the
// words around them into one.
std::string paste_on_one_line(std::string_view portapapeles);

// A single-line input of at most `largo` bytes, for a short code such as the access key (whose
// signs are ASCII): taking the focus selects its whole text, so that what is typed replaces it;
// typing past the limit adds nothing; a paste that is exactly `largo` bytes once the blanks
// around it are left out replaces the whole text, wherever the cursor stands. True on Enter.
bool short_text_input(const char* id, const char* pista, std::string& texto, std::size_t largo);

// While alive, every paste into a text field goes through `filtro`: it gets the clipboard's
// text and returns what the field receives (the empty text pastes nothing). Copying out of a
// field is left alone. Only the toolkit's own paste of an active field asks for it.
class FiltroPegado {
 public:
  explicit FiltroPegado(std::function<std::string(std::string_view)> filtro);
  ~FiltroPegado();
  FiltroPegado(const FiltroPegado&) = delete;
  FiltroPegado& operator=(const FiltroPegado&) = delete;

 private:
  static const char* leer(void* yo);
  static void escribir(void* yo, const char* texto);

  std::function<std::string(std::string_view)> filtro_;
  const char* (*leer_original_)(void*);
  void (*escribir_original_)(void*, const char*);
  void* datos_originales_;
  std::string dado_;
};

}  // namespace kv::ui
