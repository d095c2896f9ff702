// A private home for one test: a fresh temporary folder with HOME and the XDG folders
// pointing into it, restored when the test ends.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace kv::prueba {

// Each `poner` or `quitar` first records the variable's earlier value. The destructor restores
// them newest first, so a variable changed twice ends with its value from before the first change.
class EntornoPrueba {
 public:
  EntornoPrueba() {
    std::string plantilla = (std::filesystem::temp_directory_path() / "kvprueba-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, so it needs a writable, NUL-terminated copy of the
    // template.
    std::vector<char> buf(plantilla.begin(), plantilla.end());
    buf.push_back('\0');
    raiz_ = ::mkdtemp(buf.data());
    poner("HOME", raiz_ / "home");
    poner("XDG_CONFIG_HOME", raiz_ / "home" / ".config");
    poner("XDG_DATA_HOME", raiz_ / "home" / ".local" / "share");
    poner("XDG_RUNTIME_DIR", raiz_ / "run");
    quitar("KIVOTEL_CAPTURA");
    quitar("KIVOTEL_DIRECTORIO");
    // Only home and run are created; the XDG config and data folders are left for `escribir_todo`
    // to create on demand.
    std::filesystem::create_directories(raiz_ / "home");
    std::filesystem::create_directories(raiz_ / "run");
  }
  ~EntornoPrueba() {
    for (auto it = guardadas_.rbegin(); it != guardadas_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(raiz_, ec);
  }
  EntornoPrueba(const EntornoPrueba&) = delete;
  EntornoPrueba& operator=(const EntornoPrueba&) = delete;

  const std::filesystem::path& raiz() const { return raiz_; }
  std::filesystem::path home() const { return raiz_ / "home"; }
  std::filesystem::path config() const {
    return raiz_ / "home" / ".config" / "Tarvessa" / "Kivotel" / "config";
  }

  void poner(const std::string& nombre, const std::filesystem::path& valor) { poner(nombre, valor.string()); }
  void poner(const std::string& nombre, const std::string& valor) {
    guardar(nombre);
    ::setenv(nombre.c_str(), valor.c_str(), 1);
  }
  void poner(const std::string& nombre, const char* valor) { poner(nombre, std::string(valor)); }
  void quitar(const std::string& nombre) {
    guardar(nombre);
    ::unsetenv(nombre.c_str());
  }

 private:
  void guardar(const std::string& nombre) {
    const char* v = ::getenv(nombre.c_str());
    guardadas_.emplace_back(nombre, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::filesystem::path raiz_;
  std::vector<std::pair<std::string, std::optional<std::string>>> guardadas_;
};

inline std::string leer_todo(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  // Read in binary; a file that cannot be opened gives an empty string.
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void escribir_todo(const std::filesystem::path& p, const std::string& s) {
  // Creates the missing parent folders first, then truncates any existing file.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
}

inline unsigned modo(const std::filesystem::path& p) {
  // Keeps only the owner, group and other permission bits, so a file private to its owner reads as
  // 0600.
  return static_cast<unsigned>(std::filesystem::status(p).permissions()) & 0777u;
}

}  // namespace kv::prueba
