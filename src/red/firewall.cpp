/*
 * Builds the PowerShell scripts that query and replace this program's inbound firewall rules,
 * encodes them for -EncodedCommand, quotes the executable path and reads counts back. The check
 * and the button job run these scripts through `PlataformaFirewall` and store the outcome in the
 * shared `firewall_blocked` flag. The install runs through an elevation launcher, then the check
 * is repeated and an allow rule is confirmed before success is reported.
 */
#include "red/firewall.h"

#include <sodium.h>

#include "base/texto.h"

namespace kv {

std::string encode_powershell_script(std::string_view texto) {
  // Invalid UTF-8 is replaced first, so `siguiente_escalar` sees only valid sequences.
  const std::string valido = es_utf8(texto) ? std::string(texto) : utf8_con_reemplazo(texto);
  std::string utf16;
  utf16.reserve(valido.size() * 2);
  auto unidad = [&utf16](std::uint32_t u) {
    // The low byte goes first, which makes each code unit little-endian.
    utf16.push_back(static_cast<char>(u & 0xFF));
    utf16.push_back(static_cast<char>(u >> 8));
  };
  for (std::size_t i = 0; i < valido.size();) {
    const char32_t c = siguiente_escalar(valido, i);
    // A scalar above the BMP is split into a surrogate pair: U+1F600 gives v = 0xF600, then 0xD83D
    // and 0xDE00.
    if (c >= 0x10000) {
      const std::uint32_t v = static_cast<std::uint32_t>(c) - 0x10000;
      unidad(0xD800 + (v >> 10));
      unidad(0xDC00 + (v & 0x3FF));
    } else {
      unidad(static_cast<std::uint32_t>(c));
    }
  }
  // This length includes the NUL terminator that sodium writes.
  const std::size_t largo = sodium_base64_encoded_len(utf16.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string salida(largo, '\0');
  sodium_bin2base64(salida.data(), largo, reinterpret_cast<const unsigned char*>(utf16.data()), utf16.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  salida.resize(largo - 1);  // the terminator
  return salida;
}

OrdenProceso powershell_command(std::string_view script) {
  return OrdenProceso{"powershell",
                      {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand",
                       encode_powershell_script(script)},
                      CREATE_NO_WINDOW};
}

std::string quote_for_powershell(std::string_view ruta) {
  const std::string texto = utf8_con_reemplazo(ruta);
  std::string r;
  r.reserve(texto.size());
  // Each scalar's bytes are copied once, and a quote scalar is copied twice.
  for (std::size_t i = 0; i < texto.size();) {
    const std::size_t inicio = i;
    const char32_t c = siguiente_escalar(texto, i);
    const std::string_view uno(texto.data() + inicio, i - inicio);
    r.append(uno);
    // PowerShell also ends a single-quoted string at the typographic single quotes; each is
    // doubled like the plain one, or a path could break out of the elevated script.
    if (c == U'\'' || c == U'\u2018' || c == U'\u2019' || c == U'\u201A' || c == U'\u201B') r.append(uno);
  }
  return r;
}

std::string firewall_rule_query(std::string_view ruta_citada) {
  // Matches application filters whose program path, with environment variables expanded, equals
  // the path case-insensitively, and keeps only the inbound rules.
  return rellenar(
      "Get-NetFirewallApplicationFilter -All | Where-Object { "
      "[Environment]::ExpandEnvironmentVariables($_.Program) -ieq '{}' } | Get-NetFirewallRule | "
      "Where-Object { $_.Direction -eq 'Inbound' }",
      {ruta_citada});
}

std::string firewall_check_script(std::string_view consulta) {
  return rellenar("@({} | Where-Object { $_.Enabled -eq 'True' -and $_.Action -eq 'Block' }).Count",
                  {consulta});
}

std::string firewall_install_script(std::string_view consulta, std::string_view ruta_citada) {
  // Removes every matched inbound rule, allowing or blocking, and then adds a single allow rule
  // for all profiles.
  return rellenar(
      "{} | Remove-NetFirewallRule; New-NetFirewallRule -DisplayName 'Kivotel' -Direction Inbound -Program "
      "'{}' "
      "-Action Allow -Profile Any | Out-Null",
      {consulta, ruta_citada});
}

std::string firewall_confirm_script(std::string_view consulta) {
  return rellenar("@({} | Where-Object { $_.Enabled -eq 'True' -and $_.Action -eq 'Allow' }).Count",
                  {consulta});
}

// `-Wait` makes the exit code follow the elevated run. A refused elevation throws inside `try`,
// and the launcher then exits with 1.
std::string elevation_launcher(std::string_view script_codificado) {
  return rellenar(
      "try { Start-Process powershell -Verb RunAs -Wait -WindowStyle Hidden -ArgumentList '-NoProfile "
      "-ExecutionPolicy Bypass -EncodedCommand {}' } catch { exit 1 }",
      {script_codificado});
}

std::optional<std::uint32_t> parse_rule_count(std::string_view salida) {
  const std::string texto = utf8_con_reemplazo(salida);
  std::string_view t = recortar(texto);
  // Only one leading '+' is accepted, and any other non-digit gives none.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit: "4294967296" fails on its last digit.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<std::string> exe_path_for_powershell(PlataformaFirewall& p) {
  auto ruta = p.executable_path();
  if (!ruta) return std::nullopt;
  return quote_for_powershell(*ruta);
}

namespace {

// The count printed by `script`; none when PowerShell could not run.
std::optional<std::optional<std::uint32_t>> contar(PlataformaFirewall& p, const std::string& script) {
  // The outer none means PowerShell did not run, and the inner none means its output was not a
  // count.
  auto salida = p.run_captured(powershell_command(script));
  if (!salida) return std::nullopt;
  return parse_rule_count(*salida);
}

}  // namespace

void firewall_blocks_program(PlataformaFirewall& p) {
  const auto ruta = exe_path_for_powershell(p);
  if (!ruta) return;
  const auto cuenta = contar(p, firewall_check_script(firewall_rule_query(*ruta)));
  if (!cuenta) return;
  // Unreadable output counts as zero blocking rules and clears the flag. Only a run that failed to
  // start leaves the flag unchanged.
  firewall_blocked.store(cuenta->value_or(0) > 0);
}

void check_firewall(PlataformaFirewall& p) { firewall_blocks_program(p); }

void allow_in_firewall(PlataformaFirewall& p, const std::shared_ptr<std::atomic<bool>>& en_curso,
                       const ManejadorEstado& estado, Repintador& gui) {
  const auto ruta = exe_path_for_powershell(p);
  if (!ruta) {
    en_curso->store(false);
    push_notice_text(estado, gui, AVISO_FIREWALL_IGUAL, AVISO_ADVERTENCIA);
    return;
  }
  const std::string consulta = firewall_rule_query(*ruta);
  const std::string lanzador =
      elevation_launcher(encode_powershell_script(firewall_install_script(consulta, *ruta)));
  // An error, or any exit code other than 0, leaves the job unconfirmed.
  const auto codigo = p.run_inheriting(powershell_command(lanzador));
  bool confirmado = codigo && *codigo == 0;
  // The check runs again whatever the launcher's result, so the flag reflects the firewall after
  // the attempt, including a refused elevation.
  firewall_blocks_program(p);
  // A launcher that ended with 0 says only that the elevated PowerShell ran: the rule counts
  // as written when the firewall shows it.
  if (confirmado && !firewall_blocked.load()) {
    const auto reglas = contar(p, firewall_confirm_script(consulta));
    confirmado = reglas && reglas->value_or(0) > 0;
  }
  // Cleared before the notice is posted, on both outcomes.
  en_curso->store(false);
  if (confirmado && !firewall_blocked.load()) {
    push_notice_text(estado, gui, AVISO_FIREWALL_LISTO, AVISO_EXITO);
  } else {
    push_notice_text(estado, gui, AVISO_FIREWALL_IGUAL, AVISO_ADVERTENCIA);
  }
}

}  // namespace kv
