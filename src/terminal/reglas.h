// The per-program rules of the allow-list. Internal to the terminal library: `auto_run_text` (lista.h) is the
// one entry point.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kv::reglas {

using Palabras = std::span<const std::string>;

// sh: whether `programa` (as written) only reads with these arguments (as the program receives
// them, with their case). Every program that may run by itself reads its words as it does
// itself: its options from a table of the ones that only read, in its own option syntax.
bool unix_permite(std::string_view programa, Palabras args);

// `w` with ASCII letters lower-cased.
std::string minusculas_de(std::string_view w);

}  // namespace kv::reglas
