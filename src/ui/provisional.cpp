/*
 * Small helpers for a config folder and the clock: a folder path built from the XDG and HOME
 * environment variables, the current Unix time in whole seconds, and the local offset from UTC,
 * computed once per run.
 */
#include "ui/provisional.h"

#include <cstdlib>
#include <ctime>

namespace kv::ui::provisional {

std::filesystem::path config_folder() {
  std::filesystem::path base;
  // XDG_CONFIG_HOME is taken only when it is absolute; an empty or relative value falls through to
  // HOME/.config, and with neither set, /tmp is the base.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = std::filesystem::path(h) / ".config";
  } else {
    base = "/tmp";
  }
  return base / "Tarvessa" / "Kivotel" / "config";
}

std::uint64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // A clock set before 1970 gives a negative count, which is clamped to 0.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::int64_t local_utc_offset() {
  // Computed on the first call only; later changes of zone or daylight saving during the run are
  // not seen.
  static const std::int64_t desfase = [] {
    std::time_t ahora = std::time(nullptr);
    std::tm local{};
    if (!localtime_r(&ahora, &local)) return std::int64_t{0};
    // The daylight-saving hour is taken out, giving the standard offset: a zone at UTC+1 that is
    // in summer time reports 7200, and this returns 3600.
    return static_cast<std::int64_t>(local.tm_gmtoff) - (local.tm_isdst > 0 ? 3600 : 0);
  }();
  return desfase;
}

}  // namespace kv::ui::provisional
