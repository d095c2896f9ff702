// Clipboard synchronisation: while a session grants it, each side runs a thread
// "portapapeles" that sends every new local clipboard text to the peer and puts every text the
// peer sends on the local clipboard.
//
// The system clipboard is reached through `Sistema`; on X11 one process-wide service owns the
// texts this program puts there, so they stay on the clipboard after the session that brought
// them has ended.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/runtime.h"
#include "proto/mensaje.h"

namespace kv::portapapeles {

// The most UTF-8 bytes of clipboard text sent in one message: what the other side accepts.
inline constexpr std::size_t LIMITE_TEXTO = proto::MAX_BYTES_PORTAPAPELES;

// The system clipboard's text. Thread-safe; calls may block for a moment (another program
// answers a read), never indefinitely.
class Sistema {
 public:
  virtual ~Sistema() = default;
  // The clipboard's text as valid UTF-8, or none when it holds no text or cannot be read.
  virtual std::optional<std::string> leer() = 0;
  // Puts `texto` on the clipboard as its text, replacing what was there; false on failure.
  virtual bool escribir(std::string texto) = 0;
  // At the program's end: hands the text this program put on the clipboard, while it is still
  // there, to the desktop's clipboard manager, so that it can be pasted once the program is gone
  // (as applications do on X11; Windows keeps it by itself). Returns within two seconds, at once
  // when no manager runs or the clipboard holds another program's text; true when the manager
  // said it kept the text.
  virtual bool entregar() { return false; }
};

// The program's clipboard service on $DISPLAY, made on first use and kept for the whole run.
// Without a display every read finds nothing and every write fails.
Sistema& sistema();

// At the program's end, once no session puts texts on the clipboard any more: `entregar()` of
// the program's service if it was ever made (it is never made for this). False otherwise.
bool entregar_al_salir();

// An X11 clipboard service with its own connection to `pantalla` ($DISPLAY when empty), its own
// hidden owner window and its own event thread. The program uses one (`sistema()`); tests make
// one per display.
Resultado<std::unique_ptr<Sistema>> crear_servicio_x11(const std::string& pantalla = {});

// The lock held around every read or write of the system clipboard by the sync threads, so that
// two sessions running at once take turns on it.
std::mutex& cerrojo_portapapeles();

// `texto` with every CR LF pair replaced by a single LF.
std::string sin_crlf(std::string_view texto);

// The clipboard's text with CR LF made LF, read under the clipboard lock; none when there is
// no text or it cannot be read.
std::optional<std::string> read_clipboard_text(Sistema& s);

// The state of one sync thread: `last`, the text it last sent or put on the clipboard.
class Sincronizador {
 public:
  // `last` starts as the clipboard's current text, so what was there before is not sent.
  explicit Sincronizador(Sistema& s);
  // A text from the peer: onto the clipboard; it becomes `last` when that worked.
  void recibido(std::string texto);
  // The local text when it is new and not empty (it becomes `last`), cut to LIMITE_TEXTO bytes
  // at a character boundary: the text to send. None otherwise.
  std::optional<std::string> sondear();
  const std::string& ultimo() const noexcept { return ultimo_; }

 private:
  Sistema& s_;
  std::string ultimo_;
};

// The body of a thread "portapapeles": texts from `entrada` go onto the clipboard; every 300 ms
// without one the clipboard is looked at and a new text is sent as `Portapapeles` on `salida`.
// Ends when `entrada` is closed and drained, or when `salida` no longer accepts messages; a
// text that finds `salida` full is dropped.
void run_clipboard_thread(Receptor<std::string> entrada, Emisor<Mensaje> salida, Sistema& s);

// Starts a thread "portapapeles" that runs on its own (never joined). If the thread cannot be
// created this panics with "hilo de portapapeles".
void iniciar_hilo_portapapeles(Receptor<std::string> entrada, Emisor<Mensaje> salida, Sistema& s);

}  // namespace kv::portapapeles
