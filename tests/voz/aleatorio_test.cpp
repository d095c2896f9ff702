// Bytes from outside, at random and bounded: voice datagrams from the peer and device buffers
// of any length and content, for the sanitizer pass.
#include <gtest/gtest.h>

#include <random>

#include "voz/voz.h"

namespace kv {
namespace {

// Over 3000 rounds, one random datagram goes to the receiver and one random buffer in a random
// sample format goes to both device callbacks, checking the queue and level bounds after each.
TEST(VozAleatoria, DatagramasYBuffersCualesquiera) {
  // A fixed seed makes a failing round repeat on every run.
  std::mt19937 azar(20240613);
  ColaReproduccion cola;
  NivelVoz nivel{0};
  EstadoMicro micro;
  auto [tx, rx] = kv::cola<TrozoVoz>();
  micro.emisor = std::move(tx);
  micro.nivel = std::make_shared<NivelVoz>(0);
  EstadoBocinas bocinas;
  bocinas.cola = std::make_shared<ColaReproduccion>();
  const FormatoMuestra formatos[] = {FormatoMuestra::I16, FormatoMuestra::I32, FormatoMuestra::U16,
                                     FormatoMuestra::F32, FormatoMuestra::F64};
  for (int i = 0; i < 3000; ++i) {
    // Lengths run from 0 to 1299 bytes.
    std::vector<std::uint8_t> d(azar() % 1300);
    for (auto& b : d) b = static_cast<std::uint8_t>(azar());
    // About half of the non-empty datagrams carry the voice type byte; the rest keep a random
    // first byte.
    if (!d.empty() && azar() % 2) d[0] = TIPO_VOZ;
    receive_voice_datagram(d, cola, nivel);
    ASSERT_LE(cola.muestras.size(), MAX_COLA_REPRODUCCION);
    ASSERT_LE(nivel.load(), 98u);

    const auto f = formatos[azar() % 5];
    const std::uint32_t tasas[] = {1, 8000, 11025, 16000, 44100, 48000, 192000};
    // From 0 to 8 channels, zero included.
    micro.canales = azar() % 9;
    // The step runs from 16000 at 1 Hz to about 0.083 at 192000 Hz.
    micro.paso = 16000.0f / float(tasas[azar() % 7]);
    std::vector<std::byte> b(azar() % 4099);
    for (auto& x : b) x = static_cast<std::byte>(azar());
    microphone_callback(micro, f, b);
    ASSERT_LE(micro.nivel->load(), 100u);
    // Drains the sent chunks so the channel does not grow across rounds.
    while (rx.intentar_recibir()) {
    }
    bocinas.canales = azar() % 9;
    bocinas.paso = 16000.0f / float(tasas[azar() % 7]);
    {
      std::lock_guard l(bocinas.cola->m);
      // The speaker's queue is filled from the received queue, under its own mutex.
      bocinas.cola->muestras.assign(cola.muestras.begin(), cola.muestras.end());
    }
    // The same random buffer is reused as the speaker's output.
    speaker_callback(bocinas, f, b);
  }
}

}  // namespace
}  // namespace kv
