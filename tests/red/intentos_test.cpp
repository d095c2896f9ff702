/*
 * Tests the wrong-key attempt tracker over a hand-driven clock, reading the table's entries
 * directly. record_wrong_key counts failures per identity and returns a lock on the fifth.
 * lockout_remaining reports what is left of a lock. minutos_de_bloqueo turns a lock into whole
 * minutes. prune_attempts drops stale entries once the table exceeds 10,000.
 */
#include "red/intentos.h"

#include <gtest/gtest.h>

#include <unordered_map>

namespace kv {
namespace {

using namespace std::chrono_literals;

// Field order matters: the brace initialisers below fill lock end, last failure, failures and
// locks in that order.
struct Entrada {
  std::optional<Reloj::time_point> bloqueado_hasta;
  std::optional<Reloj::time_point> ultimo;
  std::uint32_t fallos = 0;
  std::uint32_t bloqueos = 0;
};
using Tabla = std::unordered_map<std::string, Entrada>;

const std::vector<std::string> LLAVE{"llave:aa"};

TEST(Intentos, CincoFallosBloqueanYCadaBloqueoEsMasLargo) {
  Tabla t;
  auto ahora = Reloj::time_point(10000s);
  for (int ronda = 1; ronda <= 3; ++ronda) {
    for (int i = 1; i <= 4; ++i) {
      EXPECT_EQ(record_wrong_key(t, LLAVE, ahora), std::nullopt);
      EXPECT_EQ(t["llave:aa"].fallos, static_cast<std::uint32_t>(i));
      ahora += 1s;
    }
    auto bloqueo = record_wrong_key(t, LLAVE, ahora);
    ASSERT_TRUE(bloqueo.has_value());
    // Each lock adds 300 s: rounds give 300, 600 and 900 s, and the failure count restarts at
    // zero.
    EXPECT_EQ(*bloqueo, 300s * ronda);
    EXPECT_EQ(minutos_de_bloqueo(*bloqueo), static_cast<std::uint64_t>(5 * ronda));
    EXPECT_EQ(t["llave:aa"].fallos, 0u);
    EXPECT_EQ(t["llave:aa"].bloqueos, static_cast<std::uint32_t>(ronda));
    EXPECT_EQ(lockout_remaining(t, LLAVE, ahora), 300s * ronda);
    ahora += 300s * ronda;  // the lock has passed
    EXPECT_EQ(lockout_remaining(t, LLAVE, ahora), std::nullopt);
  }
}

TEST(Intentos, MinutosRedondeadosDesdeSegundosEnteros) {
  EXPECT_EQ(minutos_de_bloqueo(400ms), 0u);
  EXPECT_EQ(minutos_de_bloqueo(1s), 1u);
  EXPECT_EQ(minutos_de_bloqueo(60s), 1u);
  EXPECT_EQ(minutos_de_bloqueo(61s), 2u);
  // Sub-second parts are dropped before rounding up: 299.5 s becomes 299 s, then 5 minutes, and
  // 400 ms gives 0.
  EXPECT_EQ(minutos_de_bloqueo(299500ms), 5u);
  EXPECT_EQ(minutos_de_bloqueo(300s), 5u);
}

TEST(Intentos, CadaIdentidadCuentaAparteYSeTomaElBloqueoMasLargo) {
  Tabla t;
  const auto ahora = Reloj::time_point(50000s);
  const std::vector<std::string> a_directo{"llave:aa", "ip:127.0.0.1"};
  const std::vector<std::string> b_directo{"llave:bb", "ip:127.0.0.1"};
  for (int i = 0; i < 3; ++i) record_wrong_key(t, a_directo, ahora);
  // Another technician behind the same address shares the address count.
  record_wrong_key(t, b_directo, ahora);
  EXPECT_EQ(t["ip:127.0.0.1"].fallos, 4u);
  // The shared address reaches its fifth failure here and locks for 300 s, while llave:bb has only
  // 2.
  auto bloqueo = record_wrong_key(t, b_directo, ahora);
  ASSERT_TRUE(bloqueo.has_value());
  EXPECT_EQ(*bloqueo, 300s);
  EXPECT_EQ(t["llave:bb"].fallos, 2u);
  // The first technician, now relayed, keeps only its key count and is not locked.
  EXPECT_EQ(lockout_remaining(t, LLAVE, ahora), std::nullopt);
  // a_directo includes the locked address, so the longest lock applies: 300 − 100 = 200 s.
  EXPECT_EQ(lockout_remaining(t, a_directo, ahora + 100s), 200s);
}

TEST(Intentos, PodaSoloDesde10001Entradas) {
  Tabla t;
  const auto ahora = Reloj::time_point(100000s);
  for (int i = 0; i < 10000; ++i) t["viejo:" + std::to_string(i)].ultimo = ahora - 3600s;
  t["sin_ultimo"] = {};
  t["reciente"].ultimo = ahora - 3599s;
  t["bloqueado"] = {ahora + 1s, ahora - 7200s, 0, 1};
  t["bloqueo_pasado"] = {ahora, ahora - 7200s, 0, 1};
  // A lock ending exactly now counts as expired, and an entry without a last failure goes too.
  prune_attempts(t, ahora);  // 10,004 entries: pruned
  EXPECT_EQ(t.size(), 2u);
  EXPECT_TRUE(t.contains("reciente"));
  EXPECT_TRUE(t.contains("bloqueado"));

  Tabla u;
  for (int i = 0; i < 10000; ++i) u["viejo:" + std::to_string(i)].ultimo = ahora - 7200s;
  prune_attempts(u, ahora);  // 10,000 entries: left alone
  EXPECT_EQ(u.size(), 10000u);
  // The size is checked before the new key is inserted.
  record_wrong_key(u, LLAVE, ahora);  // 10,000 before the count: no pruning either
  EXPECT_EQ(u.size(), 10001u);
  record_wrong_key(u, LLAVE, ahora);  // now 10,001: the old ones go
  EXPECT_EQ(u.size(), 1u);
  EXPECT_EQ(u["llave:aa"].fallos, 2u);
}

}  // namespace
}  // namespace kv
