#include "estado/llave.h"

#include <sodium.h>

#include <algorithm>
#include <string>

#include "base/panico.h"
#include "base/texto.h"
#include "plataforma/archivos.h"
#include "plataforma/carpetas.h"
#include "plataforma/registro.h"

namespace kv {

namespace {

constexpr const char* ARCHIVO_LLAVE = "equipo.key";
constexpr const char* ARCHIVO_VARIANTE = "variante";
constexpr const char* VALOR_LLAVE = "equipo";

void iniciar_sodium() {
  if (::sodium_init() < 0) panic("no se pudo iniciar libsodium");
}

std::optional<LlaveEquipo::Semilla> como_semilla(const std::string& datos) {
  if (datos.size() != 32) return std::nullopt;
  LlaveEquipo::Semilla s{};
  std::copy(datos.begin(), datos.end(), s.begin());
  return s;
}

std::optional<LlaveEquipo::Semilla> leer_copia_archivo() {
  auto datos = leer_archivo(config_folder() / ARCHIVO_LLAVE, 33);
  if (!datos) return std::nullopt;
  auto s = como_semilla(*datos);
  ::sodium_memzero(datos->data(), datos->size());
  return s;
}

std::optional<LlaveEquipo::Semilla> leer_copia_registro() {
  auto datos = leer_valor(VALOR_LLAVE, TipoValor::Binario);
  if (!datos) return std::nullopt;
  auto s = como_semilla(*datos);
  ::sodium_memzero(datos->data(), datos->size());
  return s;
}

void escribir_copia_archivo(const LlaveEquipo::Semilla& s) {
  const auto carpeta = config_folder();
  if (!crear_carpeta_privada(carpeta)) return;
  std::string datos(s.begin(), s.end());
  (void)escribir_atomico(carpeta / ARCHIVO_LLAVE, datos, 0600);
  ::sodium_memzero(datos.data(), datos.size());
}

}  // namespace

LlaveEquipo::LlaveEquipo(const Semilla& semilla) : semilla_(semilla) {
  iniciar_sodium();
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secreta{};
  ::crypto_sign_seed_keypair(publica_.data(), secreta.data(), semilla_.data());
  ::sodium_memzero(secreta.data(), secreta.size());
}

LlaveEquipo::~LlaveEquipo() { ::sodium_memzero(semilla_.data(), semilla_.size()); }

void save_device_key_backup(const LlaveEquipo::Semilla& semilla) {
  ValorRegistro v{TipoValor::Binario, std::string(semilla.begin(), semilla.end())};
  (void)escribir_valor(VALOR_LLAVE, v);
  ::sodium_memzero(v.datos.data(), v.datos.size());
}

LlaveEquipo load_device_key() {
  iniciar_sodium();
  auto archivo = leer_copia_archivo();
  auto registro = leer_copia_registro();
  if (archivo) {
    if (!registro || *registro != *archivo) save_device_key_backup(*archivo);
    return LlaveEquipo(*archivo);
  }
  if (registro) {
    escribir_copia_archivo(*registro);
    return LlaveEquipo(*registro);
  }
  LlaveEquipo::Semilla nueva{};
  ::randombytes_buf(nueva.data(), nueva.size());
  LlaveEquipo llave(nueva);
  ::sodium_memzero(nueva.data(), nueva.size());
  escribir_copia_archivo(llave.semilla());
  save_device_key_backup(llave.semilla());
  return llave;
}

std::uint8_t parse_variant(std::string_view texto) {
  if (!es_utf8(texto)) return 0;
  std::string_view s = recortar(texto);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return 0;
  unsigned valor = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    valor = valor * 10 + static_cast<unsigned>(c - '0');
    if (valor > 255) return 0;
  }
  // Codes exist only for variants 0 to 15.
  return valor < VARIANTES_CODIGO ? static_cast<std::uint8_t>(valor) : 0;
}

std::uint8_t load_variant() {
  auto texto = leer_archivo(config_folder() / ARCHIVO_VARIANTE, 4096);
  return texto ? parse_variant(*texto) : 0;
}

void save_variant(std::uint8_t variante) {
  const auto carpeta = config_folder();
  if (!crear_carpeta_privada(carpeta)) return;
  (void)escribir_atomico(carpeta / ARCHIVO_VARIANTE, std::to_string(variante), 0600);
}

}  // namespace kv
