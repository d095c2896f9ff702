#include "ui/red_arranque.h"

namespace kv::ui {

// This build has no QUIC transport, hence no network to start.
void arrancar_red(Aplicacion&) {}

void cerrar_enlace(const std::shared_ptr<net::Connection>&, std::string_view) {}

Tarea<void> cerrar_nodo(std::shared_ptr<net::Endpoint>) { co_return; }

void cerrar_con_retraso(const std::shared_ptr<net::Connection>&, const asio::any_io_executor&) {}

std::optional<LlavePublica> llave_del_otro(const std::shared_ptr<net::Connection>&) { return std::nullopt; }

}  // namespace kv::ui
