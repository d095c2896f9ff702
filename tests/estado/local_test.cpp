/*
 * Tests local helpers: formatting a clock time with a UTC offset, zone offsets read through TZ
 * (including summer time), the cached local offset, the Unix clock, user and computer names taken
 * from the environment, the capture-mode flag, and refreshing an existing autostart entry.
 */
#include "estado/local.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "../apoyo/entorno_prueba.h"
#include "plataforma/inicio.h"

namespace kv {
namespace {

using prueba::EntornoPrueba;

// The time shown is (unix + desfase) wrapped into one day. For example, 1800 − 21600 = −19800
// wraps to 66600 seconds, which is 18:30. Likewise 1700000000 mod 86400 = 80000, plus 3600 gives
// 83600, which is 23:13.
TEST(LocalTest, HoraLocalConDesfase) {
  struct Caso {
    std::uint64_t unix;
    std::int64_t desfase;
    const char* hhmm;
  } const casos[] = {
      {1800, -21600, "18:30"},       // 00:30 UTC at UTC-06:00
      {0, 0, "00:00"},               //
      {0, -60, "23:59"},             // before 1970 locally
      {86399, 0, "23:59"},           //
      {1700000000, 3600, "23:13"},   // 22:13:20 UTC
      {1700000000, 19800, "03:43"},  // UTC+05:30
      {UINT64_MAX, 0, "07:00"},      // no overflow
      {UINT64_MAX, INT64_MIN + 1, "15:30"},
  };
  for (const auto& c : casos) EXPECT_EQ(time_hhmm(c.unix, c.desfase), c.hhmm) << c.unix << " " << c.desfase;
}

// utc_offset_at follows TZ for the given instant, so one zone yields 3600 in November and 7200 in
// July.
TEST(LocalTest, DesfaseDeLaZonaHorariaConHorarioDeVerano) {
  EntornoPrueba entorno;
  struct Caso {
    const char* tz;
    std::time_t t;
    std::int64_t desfase;
  } const casos[] = {
      {"UTC", 1700000000, 0},
      {"CST6", 1700000000, -21600},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1700000000, 3600},  // November: standard time
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1720000000, 7200},  // July: summer time in force
      {"<+0530>-5:30", 1700000000, 19800},
  };
  for (const auto& c : casos) {
    entorno.poner("TZ", c.tz);
    EXPECT_EQ(utc_offset_at(c.t), c.desfase) << c.tz;
  }
  // TZ is removed and tzset re-run so later tests see the default zone again.
  entorno.quitar("TZ");
  ::tzset();
}

// local_utc_offset is computed on the first call and cached; changing TZ afterwards does not
// change its result.
TEST(LocalTest, ElDesfaseSeCalculaUnaVez) {
  EntornoPrueba entorno;
  const auto primero = local_utc_offset();
  entorno.poner("TZ", "<-11>11");
  EXPECT_EQ(local_utc_offset(), primero);
  const auto h = local_time_hhmm();
  EXPECT_EQ(h.size(), 5u);
  EXPECT_EQ(h[2], ':');
  entorno.quitar("TZ");
  ::tzset();
}

TEST(LocalTest, RelojUnix) {
  const auto t = unix_now();
  EXPECT_GT(t, 1'600'000'000u);
  // Allows up to one second of drift between the two clock reads.
  EXPECT_EQ(static_cast<std::uint64_t>(::time(nullptr)) - t <= 1, true);
}

TEST(LocalTest, NombresLocales) {
  EntornoPrueba entorno;
  // All four variables are cleared first, so the fallback values show.
  for (const char* v : {"USERNAME", "USER", "COMPUTERNAME", "HOSTNAME"}) entorno.quitar(v);
  // With neither variable set, the user name falls back to "Técnico" and the computer name to
  // gethostname.
  EXPECT_EQ(local_user_name(), "Técnico");
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(computer_name(), std::string(host));

  entorno.poner("USER", "luis");
  EXPECT_EQ(local_user_name(), "luis");
  entorno.poner("USERNAME", "");
  // USERNAME takes precedence over USER even when it is empty.
  EXPECT_EQ(local_user_name(), "");
  entorno.poner("USERNAME", "ana\xff");
  // A value that is not valid UTF-8 is skipped, so lookup falls back to USER.
  EXPECT_EQ(local_user_name(), "luis");

  entorno.poner("HOSTNAME", "caja");
  EXPECT_EQ(computer_name(), "caja");
  // COMPUTERNAME takes precedence over HOSTNAME, and an empty value still counts.
  entorno.poner("COMPUTERNAME", "");
  EXPECT_EQ(computer_name(), "");
  entorno.poner("COMPUTERNAME", "OFICINA-1");
  EXPECT_EQ(computer_name(), "OFICINA-1");
}

// Capture mode turns on whenever the variable exists, even when it is empty or not valid UTF-8.
TEST(LocalTest, ModoCaptura) {
  EntornoPrueba entorno;
  EXPECT_FALSE(capture_mode());
  entorno.poner("KIVOTEL_CAPTURA", "");
  EXPECT_TRUE(capture_mode());
  entorno.poner("KIVOTEL_CAPTURA", "\xff");
  EXPECT_TRUE(capture_mode());
}

// refresh_autostart never creates the entry. When one exists, it rewrites it with the content
// built for the current executable.
TEST(LocalTest, RefrescarInicioReescribeSoloSiExiste) {
  EntornoPrueba entorno;
  refresh_autostart();
  EXPECT_FALSE(std::filesystem::exists(ruta_autostart()));
  prueba::escribir_todo(ruta_autostart(),
                        "[Desktop Entry]\nType=Application\nExec=\"/ruta/vieja/kivotel\" --al-iniciar\n");
  refresh_autostart();
  auto programa = ruta_ejecutable();
  ASSERT_TRUE(programa);
  EXPECT_EQ(prueba::leer_todo(ruta_autostart()), *contenido_autostart(*programa));
}

}  // namespace
}  // namespace kv
