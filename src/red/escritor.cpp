#include "red/escritor.h"

#include "consola/proceso.h"

namespace kv {

Tarea<void> message_writer(Receptor<Mensaje> cola, std::unique_ptr<proto::FlujoSalida> flujo) {
  for (;;) {
    auto m = co_await cola.recibir();
    if (!m) break;
    auto r = co_await proto::write_message(*flujo, *m);
    if (!r) break;
    if (std::holds_alternative<proto::Fin>(*m)) break;
  }
  try {
    co_await flujo->terminar();
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
  }
}

Tarea<void> run_remote_command(std::string comando, std::uint32_t id, Emisor<Mensaje> salida,
                               PoolBloqueo& bloqueo, EjecutorComando ejecutar) {
  proto::Resultado r;
  // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
  auto trabajo = [id, comando = std::move(comando), ejecutar = std::move(ejecutar)] {
    return ejecutar(id, comando);
  };
  try {
    r = co_await en_bloqueo(bloqueo, std::move(trabajo));
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    r = proto::Resultado{id, "No se pudo ejecutar.", std::nullopt};
  } catch (const std::exception&) {
    r = proto::Resultado{id, "No se pudo ejecutar.", std::nullopt};
  }
  r.id = id;
  Mensaje m(std::move(r));
  (void)co_await salida.enviar_esperando(std::move(m));
}

Tarea<void> run_remote_commands(Receptor<proto::Ejecutar> comandos, Emisor<Mensaje> salida,
                                PoolBloqueo& bloqueo, EjecutorComando ejecutar,
                                std::function<void(const std::string& comando)> empieza) {
  while (auto e = co_await comandos.recibir()) {
    if (empieza) empieza(e->comando);
    std::string comando = std::move(e->comando);
    co_await run_remote_command(std::move(comando), e->id, salida, bloqueo, ejecutar);
  }
}

// The output is cut to LIMITE_TEXTO_SALIDA bytes; with the cut's note ("[… salida recortada: más
// de N bytes en total]" at the longest) and the note of a stop, it stays within what the
// technician accepts.
static_assert(LIMITE_TEXTO_SALIDA + 128 <= proto::MAX_BYTES_SALIDA);

proto::Resultado run_console_command(std::uint32_t id, const std::string& comando) {
  auto s = run_powershell(comando);
  return proto::Resultado{id, std::move(s.salida), s.codigo};
}

}  // namespace kv
