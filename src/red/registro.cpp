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
                                  std::shared_ptr<Repintador> gui, PoolBloqueo& bloqueo) {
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
  op.esperar = [](Reloj::duration d) -> Tarea<void> { co_await dormir(d); };
  op.ahora_unix = unix_now_checked;
  co_await registration_loop(std::move(op), destino);
}

}  // namespace kv
