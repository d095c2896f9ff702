#include "estado/local.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/texto.h"
#include "plataforma/inicio.h"

namespace kv {

std::uint64_t unix_now() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec);
}

std::int64_t utc_offset_at(std::time_t t) {
  ::tzset();
  std::tm local{};
  if (!::localtime_r(&t, &local)) return 0;
  return local.tm_gmtoff;
}

std::int64_t local_utc_offset() {
  static std::once_flag una_vez;
  static std::int64_t desfase = 0;
  std::call_once(una_vez, [] { desfase = utc_offset_at(static_cast<std::time_t>(unix_now())); });
  return desfase;
}

std::string time_hhmm(std::uint64_t unix, std::int64_t desfase) {
  // Reduced to one day first so that no value can overflow; the modulo is taken non-negative.
  const std::int64_t t = static_cast<std::int64_t>(unix % 86400) + desfase % 86400;
  const std::int64_t segundos = ((t % 86400) + 86400) % 86400;
  return fmt::format("{:02}:{:02}", segundos / 3600, (segundos % 3600) / 60);
}

std::string local_time_hhmm() { return time_hhmm(unix_now(), local_utc_offset()); }

std::string local_user_name() {
  if (auto v = entorno_utf8("USERNAME")) return *v;
  if (auto v = entorno_utf8("USER")) return *v;
  return "Técnico";
}

std::string computer_name() {
  if (auto v = entorno_utf8("COMPUTERNAME")) return *v;
  if (auto v = entorno_utf8("HOSTNAME")) return *v;
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0) {
    std::string nombre(buf);
    if (!nombre.empty() && es_utf8(nombre)) return nombre;
  }
  return "Equipo";
}

bool capture_mode() { return std::getenv("KIVOTEL_CAPTURA") != nullptr; }

void refresh_autostart() {
  if (autostart_enabled()) (void)set_autostart(true);
}

}  // namespace kv
