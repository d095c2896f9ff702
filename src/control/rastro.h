// What the input injector has changed on the person's display and puts back when it ends: keys
// and buttons it holds down, keys whose auto-repeat it turned off, spare keycodes it bound. A
// program killed mid-session never puts them back, so while they last they are written down in
// the user's private runtime folder, and the program's next start on that display mends what a
// run that ended left there.
//
// Each injector keeps one record file, locked for as long as its writer lives (a killed
// process's locks go with it), so that a record nobody holds is one of a run that has ended.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kv::control {

struct Cambios {
  std::string pantalla;                           // the display, as `nombre_pantalla` gives it
  std::set<std::uint8_t> sin_repeticion;          // keycodes whose repeat was on and was turned off
  std::set<std::uint8_t> pulsadas;                // keycodes held down
  std::set<std::uint8_t> botones;                 // pointer buttons held down
  std::map<std::uint8_t, std::uint32_t> enlaces;  // spare keycodes bound, with their keysym

  // Nothing to put back.
  bool vacios() const {
    return sin_repeticion.empty() && pulsadas.empty() && botones.empty() && enlaces.empty();
  }
  friend bool operator==(const Cambios&, const Cambios&) = default;
};

// The record's text, and back; none for a text that is not one (anything out of range included).
std::string texto_de_cambios(const Cambios& c);
std::optional<Cambios> cambios_de_texto(std::string_view texto);

// The name of X display `pantalla` ($DISPLAY when empty) without its screen number and with the
// local host left implicit, so that ":1", ":1.0" and "unix:1" name one display; empty when there
// is none or it is not a plain name.
std::string nombre_pantalla(std::string_view pantalla = {});

// The folder of the records: "teclado" in the private temporary folder.
std::filesystem::path carpeta_rastros();

// One injector's record in `carpeta`. Not thread-safe: it belongs to the injector's thread.
class Rastro {
 public:
  explicit Rastro(std::filesystem::path carpeta = carpeta_rastros());
  ~Rastro();  // removes the record
  Rastro(const Rastro&) = delete;
  Rastro& operator=(const Rastro&) = delete;

  // Makes the record say `c`, replacing what it said in one step (a reader sees the old record or
  // the new one); removes it when `c` has nothing to put back. False when it could not be
  // written; the first such failure is said on standard error.
  bool guardar(const Cambios& c);

 private:
  void quitar();

  std::filesystem::path carpeta_;
  int dir_ = -1;
  int fd_ = -1;  // the record, locked
  std::string nombre_;
  bool avisado_ = false;
};

// Hands each record in `carpeta` that no running program holds and that names display
// `pantalla` to `reparar`, and removes it once `reparar` says it was mended; a record that
// cannot be read is removed too. Records of running programs and of other displays stay. Also
// removes the temporaries that writers killed mid-write left.
void reparar_rastros(const std::filesystem::path& carpeta, const std::string& pantalla,
                     const std::function<bool(const Cambios&)>& reparar);

}  // namespace kv::control
