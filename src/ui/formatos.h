// Text formatters of the widget kit: byte sizes, durations and local dates.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kv::ui {

// "512 B", "2 KB", "1.5 MB", "1.0 GB".
std::string format_byte_size(std::uint64_t n);
// "HH:MM:SS"; hours are not wrapped at 24 and have at least two digits.
std::string format_hms(std::uint64_t s);
// "1 ene 1970 00:00" for Unix time `t` shifted by the local offset from UTC.
std::string format_local_date(std::int64_t t);
// The same with an explicit offset in seconds (proleptic Gregorian, floor division).
std::string format_local_date(std::int64_t t, std::int64_t desfase);
// Text from a peer or the settings file, safe to lower-case and to draw: invalid UTF-8
// replaced, control characters removed.
std::string texto_limpio(std::string_view s);

}  // namespace kv::ui
