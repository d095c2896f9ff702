// Unicode text helpers shared by every subsystem. All strings are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kv {

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool es_utf8(std::string_view s) noexcept;
bool es_utf8(std::span<const unsigned char> s) noexcept;

// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD.
std::string utf8_con_reemplazo(std::string_view bytes);

// Number of Unicode scalar values in valid UTF-8 `s`.
std::size_t contar_escalares(std::string_view s) noexcept;

// The first `n` scalar values of valid UTF-8 `s`.
std::string cortar_escalares(std::string_view s, std::size_t n);

// Cuts valid UTF-8 `s` to at most `max_bytes`, backing up to a character boundary.
std::string_view cortar_bytes(std::string_view s, std::size_t max_bytes) noexcept;

// True for the code points Unicode gives the White_Space property.
bool es_espacio(char32_t c) noexcept;

// Removes Unicode white space at both ends (or one end) of valid UTF-8 `s`.
std::string_view recortar(std::string_view s) noexcept;
std::string_view recortar_inicio(std::string_view s) noexcept;
std::string_view recortar_final(std::string_view s) noexcept;

// True for the format characters (general category Cf): bidirectional embeddings, overrides
// and isolates, zero-width characters, the byte order mark, tags and the like. They change how
// the text around them is shown without showing themselves. U+2065, unassigned inside the run
// U+2060–U+206F, counts as one.
bool es_formato(char32_t c) noexcept;

// True for the control characters: C0 (U+0000 to U+001F), DEL and C1 (U+0080 to U+009F).
bool es_control(char32_t c) noexcept;

// The mark shown where a character cannot be: U+FFFD, drawn by the window as a dark diamond
// with a question mark, never as the character "?".
inline constexpr char32_t MARCA_REEMPLAZO = 0xFFFD;

// Text that runs as a command, as it may be shown so that nothing in it is invisible: every
// control character other than tab and line feed (CR included) and every format character
// becomes U+FFFD, as does each sequence that is not UTF-8. Lines and tabs stay.
std::string marcar_invisibles(std::string_view s);

// Removes control characters (C0, DEL, C1) and format characters (`es_formato`) from text
// that came from outside, so that it draws as the characters it holds: the window lays text
// out left to right glyph by glyph and has no use for them, and what leaves it (copied text,
// names) cannot reorder or hide anything.
std::string sin_controles(std::string_view s);

// Lower case of valid UTF-8 `s` for the Latin letters (Basic Latin, Latin-1, Latin
// Extended-A) and Greek and Cyrillic capitals; other characters are kept as they are.
std::string a_minusculas(std::string_view s);

// The value of environment variable `nombre` when it is set and valid UTF-8.
std::optional<std::string> entorno_utf8(const char* nombre);

// A count with its noun agreeing: `singular` after 1, `plural` after any other number
// ("1 archivo", "0 archivos", "3 archivos").
std::string contar(std::uint64_t n, std::string_view singular, std::string_view plural);

// A byte count for people: "512 B", "2 KB", "1.5 MB", "1.0 GB".
std::string tamano_legible(std::uint64_t n);

// Replaces each "{}" of `plantilla` in order with the next of `valores`;
// extra "{}" stay as they are.
std::string rellenar(std::string_view plantilla, std::initializer_list<std::string_view> valores);

// Decodes one scalar value at `i` of valid UTF-8 `s` and advances `i`.
char32_t siguiente_escalar(std::string_view s, std::size_t& i) noexcept;
// Appends the UTF-8 form of `c` to `out`.
void anadir_utf8(std::string& out, char32_t c);

}  // namespace kv
