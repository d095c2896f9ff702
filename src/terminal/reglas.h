// The per-program rules of the allow-list. Internal to the terminal library: `auto_run_text` (lista.h) is the
// one entry point.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::reglas {

using Palabras = std::span<const std::string>;

// What a program that may run by itself reads: the files and folders whose contents it reads
// (its operands and the values of its options that name one, as the program tells them apart;
// "-" is its input), the folders it reads whole, and for grep where its own words that skip
// names go among its arguments: last among its options, so that they win over the person's.
struct Lecturas {
  std::vector<std::string> contenidos;
  std::vector<std::string> recorridos;
  std::optional<std::size_t> excluir_en;
};

// sh: what `programa` (as written) reads with these arguments (as the program receives them,
// with their case); none unless it only reads. Every program that may run by itself reads its
// words as it does itself: its options from a table of the ones that only read, in its own
// option syntax. Programs that read no file's contents (ps, ping, ls...) give no paths.
std::optional<Lecturas> unix_lecturas(std::string_view programa, Palabras args);

// `w` with ASCII letters lower-cased.
std::string minusculas_de(std::string_view w);

}  // namespace kv::reglas
