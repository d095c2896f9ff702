// Facts of the local computer and user: clock, local time, names, capture mode.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace kv {

// Unix time in whole seconds (0 for a clock before 1970).
std::uint64_t unix_now();

// Seconds to add to Unix time to get local time, computed once per run on first use.
// It includes the daylight-saving shift in force at that moment.
std::int64_t local_utc_offset();

// The offset of the local time zone (TZ) at instant `t`, daylight saving included.
std::int64_t utc_offset_at(std::time_t t);

// "HH:MM" of the local time of day.
std::string local_time_hhmm();
// "HH:MM" of `unix` seconds shifted by `desfase`.
std::string time_hhmm(std::uint64_t unix, std::int64_t desfase);

// `USERNAME`, else `USER` (set and valid UTF-8, even when empty), else "Técnico".
std::string local_user_name();

// `COMPUTERNAME`, else `HOSTNAME` (set and valid UTF-8, even when empty), else the host
// name, else "Equipo".
std::string computer_name();

// True when `KIVOTEL_CAPTURA` is set to any value: "ajustes.json" and "accesos.json" are
// then never written and "accesos.json" never read.
bool capture_mode();

// When the start-at-login entry exists, writes it again so that it names the current
// executable; errors are ignored.
void refresh_autostart();

}  // namespace kv
