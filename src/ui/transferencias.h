// The transferred-files box under the home cards: one row per transfer, newest first, with
// its progress, its size (and "Abrir" for a received file) or its error; buttons to clear the
// finished ones and to open the received-files folder. UI thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "estado/estado.h"

namespace kv::ui {

// What a press in the box asked to open: a received file, or the received-files folder.
struct AbrirTransferencia {
  enum Que { Archivo, CarpetaRecibidos } que = Archivo;
  std::filesystem::path ruta;  // the file (Archivo)
};

// The box's content, drawn while the caller holds the state lock (`e` is the locked state).
// Returns what to open, for the caller to carry out once the lock is released.
std::optional<AbrirTransferencia> transfer_box_closure(Estado& e);

// The heading row: "Archivos" and, at the right end, the two buttons.
void transfer_box(Estado& e, std::optional<AbrirTransferencia>& abrir);
void transfer_list_actions(Estado& e, std::optional<AbrirTransferencia>& abrir);
// One row per record, newest first; only the rows in view are laid out.
void transfer_list(const Estado& e, std::optional<AbrirTransferencia>& abrir);
// `zona` names what the row draws, for the window dump.
void transfer_row(const Transferencia& t, std::optional<AbrirTransferencia>& abrir, std::string_view zona);

// What a record's row shows: "Recibido" or "Enviado", the name (without control characters),
// then the error, or the size (and "Abrir" for a received file that has a path), or the
// progress text beside its bar.
struct FilaTransferencia {
  std::string tipo;
  std::string nombre;
  enum Fase { ConError, Terminada, EnCurso } fase = EnCurso;
  std::string detalle;  // the error, the size, or "{} de {}"
  bool abrir = false;
  // The row's texts in order, joined by " · " ("Recibido · informe (2).pdf · 1.0 KB · Abrir").
  std::string texto() const;
};
FilaTransferencia transfer_row_view(const Transferencia& t);

// Opens the file, or creates the received-files folder when missing and opens it. Touches
// the disk and starts a process: never under the state lock.
void open_transfer_target(const AbrirTransferencia& a);

// Removes every finished record, keeping the order of the others (files stay on disk).
void clear_finished_transfers(std::vector<Transferencia>& transferencias);

// `hecho` / `total` within [0, 1]; 0 when `total` is 0.
float transfer_fraction(std::uint64_t hecho, std::uint64_t total);

// "{} de {}" with both sizes written by `format_byte_size`.
std::string transfer_progress_text(std::uint64_t hecho, std::uint64_t total);

}  // namespace kv::ui
