// Places for work done for strangers (incoming handshakes, refusals), shared fairly between
// their sources: the total is fixed, no source holds more than its share, and when every place
// is taken a few newcomers wait in line, one per source, served by whose source holds fewest.
// A waiting newcomer also takes its turn from a holder that is still silent (not yet marked
// `cumplida`) and whose source holds more places than the newcomer's: at once when that
// source holds two more or over, else once the holder has had `gracia`. The holder is told
// through the callback it left (it then ends and gives its place back).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/runtime.h"

namespace kv {

class Plazas {
 public:
  struct Limites {
    int total = 1;             // places at once
    int por_origen = 1;        // places one source may hold
    int en_fila = 0;           // newcomers waiting for a place, at most one per source; 0: no line
    Reloj::duration espera{};  // longest wait in line
    Reloj::duration gracia{};  // how long a silent holder keeps its place against the line
  };

 private:
  struct Estado : Esperable {
    Limites lim;
    int ocupadas = 0;
    std::unordered_map<std::string, int> por_origen;
    struct Ocupante {
      std::uint64_t id;
      std::string origen;
      Reloj::time_point desde;
      bool cumplida = false;  // no longer taken back for the line
      bool revocada = false;  // taken back; it ends and gives its place back
      std::function<void()> revocar;
    };
    std::list<Ocupante> ocupantes;
    int revocadas = 0;  // taken back and not yet given back
    struct Turno {
      std::uint64_t id;
      std::string origen;
      bool servido = false;     // its place is already counted
      std::uint64_t plaza = 0;  // the holder made for it when served
    };
    std::list<Turno> fila;
    std::uint64_t siguiente = 0;
    int max_ocupadas = 0, max_fila = 0;

    int de(const std::string& origen) const;
    void sumar(const std::string& origen, int n);
    std::uint64_t ocupar(const std::string& origen);
    void desocupar(std::uint64_t id);
    Ocupante* ocupante(std::uint64_t id);
    // Takes a place back for a newcomer of `origen` when the rule allows (lock held). Returns
    // the holder's callback, to be called once the lock is released: it takes the holder's
    // own locks, which may be held while that holder takes a place.
    std::function<void()> revocar_para(const std::string& origen, Reloj::time_point ahora);
    // Hands free places to the line (lock held).
    void servir();
  };

 public:
  // One place; given back when dropped.
  class Plaza {
   public:
    Plaza() = default;
    Plaza(std::shared_ptr<Estado> s, std::uint64_t id) : s_(std::move(s)), id_(id) {}
    Plaza(Plaza&& o) noexcept : s_(std::move(o.s_)), id_(o.id_) {}
    Plaza& operator=(Plaza&& o) noexcept;
    ~Plaza() { soltar(); }
    // Counts the place under `origen` from now on; false, and nothing changed, when that
    // source already holds its share.
    bool mover_a(const std::string& origen);
    // What to call when the place is taken back for the line. It is called with the table's
    // lock released, so it may take locks that are held while places are taken.
    void al_revocar(std::function<void()> f);
    // The holder did what it was given the place for: it keeps it against the line from now
    // on. False when it was already taken back.
    bool cumplir();
    void soltar();
    bool valida() const noexcept { return s_ != nullptr; }

   private:
    std::shared_ptr<Estado> s_;
    std::uint64_t id_ = 0;
  };

  explicit Plazas(Limites l);

  // A place for `origen`: at once when one is free and the source is under its share; else,
  // when the line has room and nobody of that source waits in it, the first place given to it
  // within `espera`. None when the source holds its share, the line is full or the wait ends.
  Tarea<std::optional<Plaza>> tomar(std::string origen);

  // Now, and the most seen since this table was made (diagnostics and tests).
  int ocupadas() const;
  int de(const std::string& origen) const;
  int en_fila() const;
  int max_ocupadas() const;
  int max_fila() const;

 private:
  std::shared_ptr<Estado> s_;
};

}  // namespace kv
