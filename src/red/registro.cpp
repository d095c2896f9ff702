#include "red/registro.h"

#include <sodium.h>

#include "directorio/directorio.h"
#include "red/red.h"

namespace kv {

namespace {

class DestinoEstado final : public DestinoRegistro {
 public:
  DestinoEstado(ManejadorEstado e, std::shared_ptr<Repintador> g)
      : estado_(std::move(e)), gui_(std::move(g)) {}
  void set_registrado(bool r, bool contestada) override {
    change_state(estado_, *gui_, [r, contestada](Estado& e) {
      e.registrado = r ? 1 : 0;
      note_directory_contact(e, contestada);
    });
  }
  void set_mi_codigo(std::string c) override {
    change_state(estado_, *gui_, [&c](Estado& e) { e.mi_codigo = std::move(c); });
  }
  void save_variant(std::uint8_t v) override { kv::save_variant(v); }

 private:
  ManejadorEstado estado_;
  std::shared_ptr<Repintador> gui_;
};

}  // namespace

Tarea<void> register_in_directory(std::string base, LlaveEquipo llave, ManejadorEstado estado,
                                  std::shared_ptr<Repintador> gui, PoolBloqueo& bloqueo,
                                  std::shared_ptr<net::Endpoint> nodo) {
  DestinoEstado destino(estado, gui);
  OpcionesRegistro op;
  op.base = std::move(base);
  op.llave = llave.publica();
  op.firmar = [llave](std::span<const std::uint8_t> datos) {
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secreta{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> publica{};
    crypto_sign_seed_keypair(publica.data(), secreta.data(), llave.semilla().data());
    Firma f{};
    crypto_sign_detached(f.data(), nullptr, datos.data(), datos.size(), secreta.data());
    sodium_memzero(secreta.data(), secreta.size());
    return f;
  };
  // Only the loop's own start reads the variant; later changes are its own.
  op.variante = op.base.empty() ? 0 : load_variant();
  op.bloqueo = &bloqueo;
  // The pause ends early when the relay answers while the code is not registered (the server
  // is back, or was lost and came back): the code is registered now rather than after a failure's
  // pause. Not before a second from the last attempt, whose time the directory takes as used.
  op.esperar = [nodo, estado](Reloj::duration d) -> Tarea<void> {
    const auto inicio = Reloj::now(), fin = inicio + d;
    bool visto = nodo->is_online();
    for (auto resta = d; resta > Reloj::duration::zero(); resta = fin - Reloj::now()) {
      std::optional<bool> ahora;
      bool cerrado = false;
      try {
        ahora = co_await con_limite(nodo->online_changed(visto), resta);
      } catch (const Error&) {
        cerrado = true;
      }
      if (cerrado) {  // the endpoint closed: only the pause is left
        co_await dormir(std::max(fin - Reloj::now(), Reloj::duration::zero()));
        co_return;
      }
      if (!ahora) co_return;
      visto = *ahora;
      if (visto && lock_state(estado)->registrado != 1) {
        co_await dormir(std::max(inicio + std::chrono::seconds(1) - Reloj::now(), Reloj::duration::zero()));
        co_return;
      }
    }
  };
  op.ahora_unix = unix_now_checked;
  co_await registration_loop(std::move(op), destino);
}

}  // namespace kv
