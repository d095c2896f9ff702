// The transferred-files box under the home cards: one row per transfer, newest first, with
// its progress, its size (and "Abrir" for a received file) or its error; buttons to clear the
// finished ones and to open the received-files folder. UI thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "estado/estado.h"

namespace kv::ui {

// The box's content, drawn while the caller holds the state lock (`e` is the locked state).
void transfer_box_closure(Estado& e);

// The heading row: "Archivos" and, at the right end, the two buttons.
void transfer_box(Estado& e);
void transfer_list_actions(Estado& e);
// One row per record, newest first.
void transfer_list(const Estado& e);
void transfer_row(const Transferencia& t);

// Removes every finished record, keeping the order of the others (files stay on disk).
void clear_finished_transfers(std::vector<Transferencia>& transferencias);

// `hecho` / `total` within [0, 1]; 0 when `total` is 0.
float transfer_fraction(std::uint64_t hecho, std::uint64_t total);

// "{} de {}" with both sizes written by `format_byte_size`.
std::string transfer_progress_text(std::uint64_t hecho, std::uint64_t total);

}  // namespace kv::ui
