#include "portapapeles/portapapeles.h"

#include <chrono>
#include <cstdio>

#include "base/hilos.h"
#include "base/panico.h"
#include "base/texto.h"

namespace kv::portapapeles {
namespace {

using namespace std::chrono_literals;

constexpr auto ESPERA = 300ms;

}  // namespace

std::mutex& cerrojo_portapapeles() {
  static std::mutex m;
  return m;
}

std::string sin_crlf(std::string_view texto) {
  std::string r;
  r.reserve(texto.size());
  for (std::size_t i = 0; i < texto.size(); ++i) {
    if (texto[i] == '\r' && i + 1 < texto.size() && texto[i + 1] == '\n') continue;
    r += texto[i];
  }
  return r;
}

std::optional<std::string> read_clipboard_text(Sistema& s) {
  std::optional<std::string> t;
  {
    std::lock_guard l(cerrojo_portapapeles());
    t = s.leer();
  }
  if (!t) return std::nullopt;
  return sin_crlf(*t);
}

Sincronizador::Sincronizador(Sistema& s) : s_(s), ultimo_(read_clipboard_text(s).value_or("")) {}

void Sincronizador::recibido(std::string texto) {
  bool puesto;
  {
    std::lock_guard l(cerrojo_portapapeles());
    puesto = s_.escribir(texto);
  }
  // A text that could not be set is dropped; `last` stays, so nothing is sent back either.
  if (puesto) ultimo_ = std::move(texto);
}

std::optional<std::string> Sincronizador::sondear() {
  auto t = read_clipboard_text(s_);
  // The same text again (also the one just received from the peer) or an empty one: nothing.
  if (!t || *t == ultimo_ || t->empty()) return std::nullopt;
  ultimo_ = std::move(*t);
  return std::string(cortar_bytes(ultimo_, LIMITE_TEXTO));
}

void run_clipboard_thread(Receptor<std::string> entrada, Emisor<Mensaje> salida, Sistema& s) {
  Sincronizador sync(s);
  for (;;) {
    if (auto t = entrada.recibir_bloqueando(ESPERA)) {
      sync.recibido(std::move(*t));
      continue;
    }
    if (entrada.cerrada()) return;
    if (auto envio = sync.sondear()) {
      // A full queue drops the text (the peer is not reading); a closed one ends the thread.
      if (!salida.enviar(Mensaje(proto::Portapapeles{std::move(*envio)})) && !salida.abierta()) return;
    }
  }
}

void iniciar_hilo_portapapeles(Receptor<std::string> entrada, Emisor<Mensaje> salida, Sistema& s) {
  // Ends when the session drops its sender (at the latest when the runtime stops at exit).
  if (!iniciar_hilo("portapapeles",
                    [entrada = std::move(entrada), salida = std::move(salida), &s](std::stop_token) mutable {
                      run_clipboard_thread(std::move(entrada), std::move(salida), s);
                    }))
    panic("hilo de portapapeles");
}

}  // namespace kv::portapapeles
