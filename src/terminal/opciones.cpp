/*
 * Reads a program's arguments the way GNU getopt_long would, against a table built from help-style
 * option lines. TablaOpciones turns each line (its names joined by ", -", each followed by an
 * optional value marker) into long-name entries and short-name slots indexed by the letter, all
 * tagged with the line's index so every spelling of one option shares it. read_gnu_options walks
 * the arguments once and records each option as that index and its value, plus the operands.
 * LecturaOpciones then answers by name through linea_de. An argument the table cannot place makes
 * the whole read give none.
 */
#include "terminal/opciones.h"

#include <algorithm>
#include <cassert>

namespace kv {

namespace {

using Valor = TablaOpciones::Valor;

bool letra_de_nombre(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The value marker right after a name: "=X" or " X" a value, "[=X]" or "[X]" an optional one.
std::optional<Valor> marca(std::string_view resto) {
  // "--file=FILE" and "-f FILE" give Si, "--color[=WHEN]" gives Opcional, and a name with nothing
  // after it gives none.
  if (resto.empty()) return std::nullopt;
  if (resto[0] == '[') return Valor::Opcional;
  if (resto[0] == '=' || resto[0] == ' ') return Valor::Si;
  return std::nullopt;
}

}  // namespace

TablaOpciones::TablaOpciones(std::span<const std::string_view> lineas) {
  for (std::size_t n = 0; n < lineas.size(); ++n) {
    std::string_view l = lineas[n];
    // Names are lower case but for one-letter ones: the upper-case words name the value.
    rutas_.push_back(l.find("FILE") != l.npos || l.find("DIR") != l.npos || l.find("PATH") != l.npos);
    std::vector<std::pair<char, std::optional<Valor>>> cortas;
    std::optional<Valor> valor_larga;
    while (!l.empty()) {
      // Skipping two characters keeps the "-" of the next name, which the assert and the
      // short/long test need.
      const std::size_t coma = l.find(", -");
      const std::string_view nombre = l.substr(0, coma);
      l = coma == std::string_view::npos ? std::string_view() : l.substr(coma + 2);
      assert(nombre.size() >= 2 && nombre[0] == '-');
      if (nombre == "-NUM") {
        numeros_ = true;
      } else if (nombre.starts_with("--")) {
        std::size_t fin = 2;
        while (fin < nombre.size() && letra_de_nombre(nombre[fin])) ++fin;
        const Valor v = marca(nombre.substr(fin)).value_or(Valor::No);
        largas_.push_back({nombre.substr(2, fin - 2), v, n});
        valor_larga = v;
      } else {
        cortas.emplace_back(nombre[1], marca(nombre.substr(2)));
      }
    }
    // Mandatory values of the long name are mandatory for the short one too; an optional one
    // is the long name's alone unless the short name says otherwise.
    for (const auto& [c, v] : cortas) {
      // Masked to seven bits; read_gnu_options refuses bytes from 0x80 up so none of them lands on
      // an ASCII letter's slot.
      Corta& k = cortas_[static_cast<unsigned char>(c) & 0x7F];
      assert(!k.existe);
      k.existe = true;
      k.linea = n;
      // "-n, --lines=NUM" gives n a mandatory value; "-c, --color[=WHEN]" gives c none, since the
      // optional value belongs to the long name.
      k.valor = v ? *v : valor_larga == Valor::Si ? Valor::Si : Valor::No;
    }
  }
}

std::size_t TablaOpciones::linea_de(std::string_view nombre) const {
  if (nombre.starts_with("--")) {
    for (const Larga& l : largas_)
      if (l.nombre == nombre.substr(2)) return l.linea;
  } else if (nombre.size() == 2 && nombre[0] == '-' && corta(nombre[1]).existe) {
    return corta(nombre[1]).linea;
  }
  // No read option carries npos, since lines are indices, so an unknown name makes tiene false and
  // valores empty.
  return std::string_view::npos;
}

bool LecturaOpciones::tiene(const TablaOpciones& t, std::string_view nombre) const {
  const std::size_t linea = t.linea_de(nombre);
  return std::any_of(opciones.begin(), opciones.end(),
                     [&](const OpcionLeida& o) { return o.linea == linea; });
}

std::vector<std::string_view> LecturaOpciones::valores(const TablaOpciones& t,
                                                       std::string_view nombre) const {
  const std::size_t linea = t.linea_de(nombre);
  std::vector<std::string_view> out;
  for (const OpcionLeida& o : opciones)
    if (o.linea == linea && o.valor) out.push_back(*o.valor);
  return out;
}

std::vector<std::string_view> LecturaOpciones::rutas(const TablaOpciones& t) const {
  std::vector<std::string_view> out;
  for (const OpcionLeida& o : opciones)
    if (o.valor && t.ruta(o.linea)) out.push_back(*o.valor);
  return out;
}

std::optional<LecturaOpciones> read_gnu_options(std::span<const std::string> args, const TablaOpciones& t) {
  using Valor = TablaOpciones::Valor;
  LecturaOpciones r;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--") {
      r.tras_fin = true;
      r.fin = i;
      // Everything after "--" is an operand even when it starts with "-"; fin keeps the position
      // of "--" itself.
      for (++i; i < args.size(); ++i) r.operandos.push_back(args[i]);
      break;
    }
    if (a.starts_with("--")) {
      const std::size_t igual = a.find('=');
      // Length igual - 2 is the text between "--" and "="; with no "=" the length npos keeps the
      // rest.
      const std::string_view nombre = a.substr(2, igual == std::string_view::npos ? igual : igual - 2);
      // An exact name wins; otherwise the start must name one option (getopt_long counts two
      // names of one option as one).
      const TablaOpciones::Larga* elegida = nullptr;
      bool ambigua = false;
      for (const auto& l : t.largas()) {
        if (l.nombre == nombre) {
          elegida = &l;
          ambigua = false;
          break;
        }
        if (!nombre.empty() && l.nombre.starts_with(nombre)) {
          // Two prefixes of one option with the same value kind are not ambiguous; an exact match
          // met later clears the flag.
          if (elegida && (elegida->linea != l.linea || elegida->valor != l.valor)) ambigua = true;
          if (!elegida) elegida = &l;
        }
      }
      if (!elegida || ambigua) return std::nullopt;
      OpcionLeida o{elegida->linea, std::nullopt};
      if (igual != std::string_view::npos) {
        if (elegida->valor == Valor::No) return std::nullopt;
        o.valor = a.substr(igual + 1);
      } else if (elegida->valor == Valor::Si) {
        if (++i >= args.size()) return std::nullopt;
        o.valor = args[i];
      }
      r.opciones.push_back(o);
      continue;
    }
    // "-" alone and words without a leading "-" are operands, and they may stand between options.
    if (a.size() < 2 || a[0] != '-') {
      r.operandos.push_back(a);
      continue;
    }
    for (std::size_t j = 1; j < a.size(); ++j) {
      const char c = a[j];
      // With "-NUM" a cluster may carry a count, as "-5" or "-n5"... the digits are skipped.
      if (t.numeros() && c >= '0' && c <= '9') continue;
      if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
      const TablaOpciones::Corta& k = t.corta(c);
      if (!k.existe) return std::nullopt;
      OpcionLeida o{k.linea, std::nullopt};
      if (k.valor != Valor::No) {
        // In "-nfFILE" n takes no value and is recorded, then f takes "FILE", the rest of the
        // word, and the cluster ends.
        if (j + 1 < a.size()) {
          o.valor = a.substr(j + 1);
        } else if (k.valor == Valor::Si) {
          if (++i >= args.size()) return std::nullopt;
          o.valor = args[i];
        }
        r.opciones.push_back(o);
        break;
      }
      r.opciones.push_back(o);
    }
  }
  if (!r.tras_fin) r.fin = args.size();
  return r;
}

}  // namespace kv
