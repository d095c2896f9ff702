// The directory: signed registrations map a computer's short code to its public key, and
// lookups answer who owns a code and whether it is online. HTTP-agnostic: takes a request
// body or path piece and the client's IP, returns a status and a JSON body.
// Thread-safe; storage access is serialised.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/codigo.h"
#include "servidor/almacen.h"
#include "servidor/limites.h"
#include "servidor/presencia.h"

namespace kv::servidor {

struct OpcionesDirectorio {
  std::int64_t ventana_ts_s = 300;            // accepted |now − ts| of a registration
  std::int64_t en_linea_s = 660;              // last registration this recent = online
  std::int64_t retencion_s = 30 * 24 * 3600;  // entries kept this long after their last registration
  double consultas_rafaga = 30, consultas_por_s = 0.5;  // per IP: 30 a minute
  double registros_rafaga = 60, registros_por_s = 1.0;  // per IP: a walk through all variants fits
  std::function<std::int64_t()> reloj_unix;             // system clock in Unix seconds when empty
  std::function<Instante()> reloj;                      // steady clock when empty
  // Replaces the code derivation so that tests can make codes collide.
  std::function<std::string(const LlavePublica&, std::uint8_t)> derivar_para_pruebas;
};

struct Respuesta {
  int estado = 500;
  std::string cuerpo;  // JSON
};

class Directorio {
 public:
  Directorio(std::unique_ptr<Almacen> almacen, std::shared_ptr<const Presencia> presencia,
             OpcionesDirectorio opciones = {});

  // POST /v1/registro with `cuerpo` from `ip`.
  Respuesta registrar(std::string_view cuerpo, std::string_view ip);
  // GET /v1/equipo/<codigo> from `ip`.
  Respuesta consultar(std::string_view codigo, std::string_view ip);

  // Forgets expired entries, used signatures and idle rate-limit state.
  void podar();

 private:
  std::int64_t ahora_unix() const;
  Instante ahora() const;
  std::string derivar(const LlavePublica& k, std::uint8_t v) const;
  bool retenida(const Entrada& e, std::int64_t ahora) const;
  bool en_linea(const Entrada& e, std::int64_t ahora) const;
  Respuesta asignar(const LlavePublica& llave, std::uint8_t variante, std::int64_t ahora);

  OpcionesDirectorio op_;
  std::shared_ptr<const Presencia> presencia_;
  TablaLimites<std::string> limite_consultas_, limite_registros_;
  std::mutex m_;
  std::unique_ptr<Almacen> almacen_;
};

// The rate-limit identity of a client address: IPv4 as is, IPv6 by its /64 network.
std::string cliente_de_ip(std::string_view ip);

}  // namespace kv::servidor
