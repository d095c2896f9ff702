/*
 * Formats byte sizes, durations and local dates for the interface. Dates are worked out from
 * seconds since 1970 plus a UTC offset, with floored division so that times before 1970 land on
 * the right day.
 */
#include "ui/formatos.h"

#include <fmt/format.h>

#include <array>

#include "base/texto.h"
#include "estado/local.h"

namespace kv::ui {

std::string format_byte_size(std::uint64_t n) { return tamano_legible(n); }

std::string format_hms(std::uint64_t s) {
  // Hours are not wrapped: 90000 seconds gives 25:00:00.
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

namespace {

std::int64_t div_piso(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Rounds toward negative infinity: div_piso(-1, 86400) is -1, so one second before 1970-01-01
  // falls on the day before.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 to a civil date (H. Hinnant's algorithm).
void fecha_civil(std::int64_t dias, std::int64_t& anio, unsigned& mes, unsigned& dia) {
  // Moves the count to start on 0000-03-01, so each 400-year era starts in March and a leap day
  // ends its year.
  dias += 719468;
  const std::int64_t era = div_piso(dias, 146097);
  const auto doe = static_cast<unsigned>(dias - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  dia = doy - (153 * mp + 2) / 5 + 1;
  mes = mp < 10 ? mp + 3 : mp - 9;
  anio = static_cast<std::int64_t>(yoe) + era * 400 + (mes <= 2 ? 1 : 0);
}

}  // namespace

std::string format_local_date(std::int64_t t, std::int64_t desfase) {
  static constexpr std::array<const char*, 12> kMeses = {"ene", "feb", "mar", "abr", "may", "jun",
                                                         "jul", "ago", "sep", "oct", "nov", "dic"};
  const std::int64_t local = t + desfase;
  const std::int64_t dias = div_piso(local, 86400);
  // Because `dias` was floored, `resto` is always 0..86399 seconds into the local day.
  const std::int64_t resto = local - dias * 86400;
  std::int64_t anio;
  unsigned mes, dia;
  fecha_civil(dias, anio, mes, dia);
  return fmt::format("{} {} {} {:02}:{:02}", dia, kMeses[mes - 1], anio, resto / 3600, (resto / 60) % 60);
}

std::string format_local_date(std::int64_t t) { return format_local_date(t, local_utc_offset()); }

std::string texto_limpio(std::string_view s) { return sin_controles(utf8_con_reemplazo(s)); }

}  // namespace kv::ui
