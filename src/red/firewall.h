// The firewall check and rule: whether an inbound rule of the system firewall blocks this
// program (one process-wide flag), and the button job that replaces the program's inbound
// rules by one that allows it.
//
// The firewall is reached through PowerShell scripts passed in encoded form; the scripts, the
// encoding, the quoting and the reading of the answer are plain functions here, and the
// platform runs the processes (`PlataformaFirewall`). A platform without per-program inbound
// rules runs nothing: the flag stays false and the button job never reports success.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "estado/estado.h"

namespace kv {

// True when the last completed check counted an enabled inbound blocking rule for this
// program's executable. Written only by `firewall_blocks_program`; read anywhere without a lock.
inline std::atomic<bool> firewall_blocked{false};

inline constexpr std::string_view AVISO_FIREWALL_LISTO = "Listo: Kivotel ya está permitido en el firewall.";
inline constexpr std::string_view AVISO_FIREWALL_IGUAL =
    "El firewall quedó igual (no se confirmó el permiso).";

// A process to start, not yet started.
struct OrdenProceso {
  std::string programa;
  std::vector<std::string> argumentos;
  std::uint32_t banderas_creacion = 0;
  friend bool operator==(const OrdenProceso&, const OrdenProceso&) = default;
};
inline constexpr std::uint32_t CREATE_NO_WINDOW = 0x08000000;

// The UTF-16 code units of `texto`, 2 bytes little-endian each, in standard Base64 with
// padding and no line breaks: PowerShell's -EncodedCommand form.
std::string encode_powershell_script(std::string_view texto);

// Hidden "powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand …".
OrdenProceso powershell_command(std::string_view script);

// `ruta` (bytes) as text fit for a single-quoted PowerShell string: invalid UTF-8 becomes
// U+FFFD and every ' is doubled, and so is each of the quotes PowerShell reads as one
// (U+2018, U+2019, U+201A, U+201B).
std::string quote_for_powershell(std::string_view ruta);

// The scripts, around the quoted executable path.
std::string firewall_rule_query(std::string_view ruta_citada);
std::string firewall_check_script(std::string_view consulta);
std::string firewall_install_script(std::string_view consulta, std::string_view ruta_citada);
// Counts the enabled inbound rules that allow the executable: the confirmation that the
// install script wrote its rule.
std::string firewall_confirm_script(std::string_view consulta);
std::string elevation_launcher(std::string_view script_codificado);

// A script's output read as a count: UTF-8 (invalid bytes replaced), white space trimmed, an
// optional "+" and decimal digits up to 4,294,967,295; none otherwise.
std::optional<std::uint32_t> parse_rule_count(std::string_view salida);

// How the firewall jobs reach the system. Blocking; called on the blocking pool.
class PlataformaFirewall {
 public:
  virtual ~PlataformaFirewall() = default;
  // The running executable's full path as bytes; none when it cannot be determined.
  virtual std::optional<std::string> executable_path() = 0;
  // Runs `orden` with empty standard input, its standard output captured and its standard
  // error discarded, and waits; the output, or an error when it could not start or be waited for.
  virtual Resultado<std::string> run_captured(const OrdenProceso& orden) = 0;
  // Runs `orden` with the program's standard streams and waits; its exit code, or an error.
  virtual Resultado<int> run_inheriting(const OrdenProceso& orden) = 0;
};

// This platform's.
std::shared_ptr<PlataformaFirewall> platform_firewall();

// The executable's path quoted for the scripts; none when unknown.
std::optional<std::string> exe_path_for_powershell(PlataformaFirewall& p);

// Asks the firewall and sets `firewall_blocked`; a check that cannot run leaves it unchanged.
void firewall_blocks_program(PlataformaFirewall& p);

// The check at network start (a blocking job).
void check_firewall(PlataformaFirewall& p);

// The button job: runs the elevated install, checks again, sets `en_curso` false and posts
// one notice. Success only when the launcher ended with 0, no blocking rule is left and the
// allow rule is confirmed.
void allow_in_firewall(PlataformaFirewall& p, const std::shared_ptr<std::atomic<bool>>& en_curso,
                       const ManejadorEstado& estado, Repintador& gui);

}  // namespace kv
