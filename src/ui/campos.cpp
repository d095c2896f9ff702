/*
 * Draws text fields that decide their own pastes. For one field's drawing, FiltroPegado swaps the
 * toolkit's clipboard read hook for a filter that returns what the field receives. The command
 * field keeps a refusal flag in its window's state storage, which paste_refused and
 * forget_paste_refusal read or clear from the same window and ID scope. The short input's filter
 * passes a whole-text replacement to a callback that applies it in the same frame.
 */
#include "ui/campos.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <optional>
#include <utility>

#include "base/texto.h"
#include "ui/estilo.h"
#include "ui/fuentes.h"
#include "ui/volcado.h"

namespace kv::ui {

namespace {

// Grows the std::string being edited: when the text outgrows the buffer, the string takes the new
// length and the field carries on with its new data pointer.
int redimensionar(ImGuiInputTextCallbackData* d) {
  if (d->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    auto* s = static_cast<std::string*>(d->UserData);
    s->resize(std::size_t(d->BufTextLen));
    d->Buf = s->data();
  }
  return 0;
}

// Where a field's standing refusal is kept in its window's storage, apart from the toolkit's own
// state of the field.
ImGuiID clave_rechazo(ImGuiID campo) { return ImHashStr("pegado-rechazado", 0, campo); }

// Puts the replacement a paste asked for in place of the whole text, in the same frame.
int reemplazar(ImGuiInputTextCallbackData* d) {
  auto* r = static_cast<std::optional<std::string>*>(d->UserData);
  if (d->EventFlag == ImGuiInputTextFlags_CallbackAlways && *r) {
    d->DeleteChars(0, d->BufTextLen);
    d->InsertChars(0, (*r)->data(), (*r)->data() + (*r)->size());
    d->SelectionStart = d->SelectionEnd = d->CursorPos = d->BufTextLen;
    r->reset();
  }
  return 0;
}

}  // namespace

// Walks whole scalars and copies each kept one as its original bytes, so "a\r\nb\rc" becomes
// "a\nb\nc". A single invisible control anywhere refuses the whole paste.
Pegado paste_for_command(std::string_view t) {
  if (!es_utf8(t)) return {{}, true};
  Pegado p;
  p.texto.reserve(t.size());
  for (std::size_t i = 0; i < t.size();) {
    const std::size_t ini = i;
    const char32_t c = siguiente_escalar(t, i);
    if (c == U'\r') {
      p.texto += '\n';
      // A CR followed by an LF gives one line feed, not two.
      if (i < t.size() && t[i] == '\n') ++i;
    } else if (c == U'\n' || c == U'\t') {
      p.texto += char(c);
    } else if (es_control(c) || es_formato(c)) {
      return {{}, true};
    } else {
      p.texto.append(t, ini, i - ini);
    }
  }
  return p;
}

int command_field_lines(std::string_view texto, int minimo) {
  const int lineas = 1 + int(std::count(texto.begin(), texto.end(), '\n'));
  // The upper bound is raised to minimo when minimo is above the cap, which keeps clamp's bounds
  // in order. One line with minimo 10 gives 10; twelve lines with minimo 1 give 8.
  return std::clamp(lineas, minimo, std::max(minimo, MAX_LINEAS_CAMPO));
}

float command_field_height(std::string_view texto, const OpcionesComando& op) {
  // Each line takes one font height, plus the padding above and below. Three lines at 14 px with
  // margen_y 4 give 50.
  return float(command_field_lines(texto, op.min_lineas)) * ImGui::GetFontSize() + 2 * op.margen_y;
}

bool paste_refused(const char* id) {
  return ImGui::GetStateStorage()->GetBool(clave_rechazo(ImGui::GetID(id)));
}

RespuestaCampo command_text_field(const char* id, std::string& texto, const OpcionesComando& op) {
  // The key comes from the field's ID in the current ID stack, so each field of a window has its
  // own flag.
  const ImGuiID rechazo = clave_rechazo(ImGui::GetID(id));
  bool rechazado = false;
  const float alto = command_field_height(texto, op);
  {
    // The filter lives only while this field is drawn, so other widgets paste unfiltered. Its
    // verdict leaves through rechazado.
    FiltroPegado filtro([&](std::string_view t) {
      Pegado p = paste_for_command(t);
      rechazado = p.rechazado;
      return std::move(p.texto);
    });
    // The multi-line flag is one of the toolkit's private ones, of another enumeration.
    ImGuiInputTextFlags f = ImGuiInputTextFlags(ImGuiInputTextFlags_Multiline) |
                            ImGuiInputTextFlags_AllowTabInput | ImGuiInputTextFlags_CallbackResize;
    // With this flag a plain Enter deactivates the field instead of breaking the line.
    if (op.intro_sale) f |= ImGuiInputTextFlags_CtrlEnterForNewLine;
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, op.margen_y));
    // The size is the capacity plus the terminator slot std::string keeps; redimensionar gets the
    // string so it can grow it.
    ImGui::InputTextEx(id, op.pista, texto.data(), int(texto.capacity()) + 1, ImVec2(op.ancho, alto), f,
                       redimensionar, &texto);
    ImGui::PopStyleVar();
  }
  RespuestaCampo r;
  // These queries read the last drawn item, the field above, so nothing may be drawn in between.
  r.cambiado = ImGui::IsItemEdited();
  r.enfocado = ImGui::IsItemActive();
  r.perdio_foco = ImGui::IsItemDeactivated();
  // The refusal stays while the person turns to something else (a line that went away at a
  // click on a button below would move the button from under the pointer), until the text
  // changes or the field is taken up again.
  ImGuiStorage& memoria = *ImGui::GetStateStorage();
  if (rechazado)
    memoria.SetBool(rechazo, true);
  else if (r.cambiado || ImGui::IsItemActivated())
    memoria.SetBool(rechazo, false);
  r.pegado_rechazado = memoria.GetBool(rechazo);
  return r;
}

void paste_refusal_line(const std::string& zona) {
  texto_envuelto(TEXTO_PEGADO_RECHAZADO, TAM_PEGADO_RECHAZADO, rgb(color::kAmbar));
  anotar_zona(zona);
  anotar_texto(zona, TEXTO_PEGADO_RECHAZADO);
}

float paste_refusal_height() {
  const std::string_view t = TEXTO_PEGADO_RECHAZADO;
  return fuente(Familia::Proporcional, TAM_PEGADO_RECHAZADO)
      ->CalcTextSizeA(TAM_PEGADO_RECHAZADO, FLT_MAX, ImGui::GetContentRegionAvail().x, t.data(),
                      t.data() + t.size())
      .y;
}

void forget_paste_refusal(const char* id) {
  ImGui::GetStateStorage()->SetBool(clave_rechazo(ImGui::GetID(id)), false);
}

// Works byte by byte. A CR directly before an LF is skipped, so the pair gives one space:
// "a\r\nb\tc" becomes "a b c".
std::string paste_on_one_line(std::string_view portapapeles) {
  std::string out;
  out.reserve(portapapeles.size());
  for (std::size_t i = 0; i < portapapeles.size(); ++i) {
    const char c = portapapeles[i];
    if (c == '\r' && i + 1 < portapapeles.size() && portapapeles[i + 1] == '\n') continue;
    out += c == '\r' || c == '\n' || c == '\t' ? ' ' : c;
  }
  return out;
}

bool short_text_input(const char* id, const char* pista, std::string& texto, std::size_t largo) {
  // The buffer holds largo bytes plus a terminator, so the toolkit takes no more than largo bytes.
  std::string buf(cortar_bytes(texto, largo));
  buf.resize(largo + 1, '\0');
  std::optional<std::string> reemplazo;
  bool intro = false;
  {
    FiltroPegado filtro([&](std::string_view t) -> std::string {
      // A paste that is not UTF-8, or not exactly largo bytes after trimming, reaches the field
      // unchanged at the cursor. An exact one pastes nothing and is queued for reemplazar instead.
      // With largo 6, "  ABC123\n" replaces the whole text with "ABC123".
      if (!es_utf8(t)) return std::string(t);
      const std::string_view limpio = recortar(t);
      if (limpio.size() != largo) return std::string(t);
      reemplazo = std::string(limpio);
      return {};
    });
    intro =
        ImGui::InputTextWithHint(id, pista, buf.data(), buf.size(),
                                 ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll |
                                     ImGuiInputTextFlags_CallbackAlways,
                                 reemplazar, &reemplazo);
  }
  // Reads up to the first terminator, which drops the zero padding.
  texto = buf.c_str();
  return intro;
}

FiltroPegado::FiltroPegado(std::function<std::string(std::string_view)> filtro) : filtro_(std::move(filtro)) {
  // Saves the current hooks and user data, then puts this object in their place. Nested filters
  // restore correctly only when they end in reverse order.
  ImGuiIO& io = ImGui::GetIO();
  leer_original_ = io.GetClipboardTextFn;
  escribir_original_ = io.SetClipboardTextFn;
  datos_originales_ = io.ClipboardUserData;
  io.GetClipboardTextFn = &FiltroPegado::leer;
  io.SetClipboardTextFn = &FiltroPegado::escribir;
  io.ClipboardUserData = this;
}

FiltroPegado::~FiltroPegado() {
  ImGuiIO& io = ImGui::GetIO();
  io.GetClipboardTextFn = leer_original_;
  io.SetClipboardTextFn = escribir_original_;
  io.ClipboardUserData = datos_originales_;
}

const char* FiltroPegado::leer(void* p) {
  auto* yo = static_cast<FiltroPegado*>(p);
  const char* t = yo->leer_original_ ? yo->leer_original_(yo->datos_originales_) : nullptr;
  // A missing clipboard text reaches the filter as an empty view. The result is kept in dado_ so
  // the returned pointer stays valid until the next read.
  yo->dado_ = yo->filtro_(t ? std::string_view(t) : std::string_view());
  return yo->dado_.c_str();
}

void FiltroPegado::escribir(void* p, const char* texto) {
  auto* yo = static_cast<FiltroPegado*>(p);
  if (yo->escribir_original_) yo->escribir_original_(yo->datos_originales_, texto);
}

}  // namespace kv::ui
