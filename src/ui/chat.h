// The chat between the technician and the person: the technician's side panel "chat", and the
// message area with its input that the assisted compact view shows too. UI thread only.
#pragma once

#include <string>
#include <vector>

#include "estado/estado.h"

namespace kv::ui {

class Aplicacion;

inline constexpr const char* TEXTO_CHAT_VACIO = "Escriba aqu\u00ed para hablar con la otra persona.";

// Marks every line read and copies them, in one short hold of the state lock.
std::vector<MensajeChat> read_chat(const ManejadorEstado& h);

// Sends the typed line: trimmed, queued as `Chat` on the technician session, else the
// assisted one (none: not sent), then added as an own line with the local time, and the
// field emptied; true then. A blank line changes nothing and returns false.
bool submit_chat(const ManejadorEstado& h, Repintador& gui, std::string& texto_chat);

// The frameless close button of a side panel's heading; a click clears `abierto`.
void close_panel_button(const char* id, bool& abierto);

// The content of the panel "chat": the heading, then the message area.
void chat_panel(Aplicacion& app);
// "Chat" and the close button.
void chat_panel_heading(bool& chat_abierto);
// The lines in a scroll area `alto` points high that follows the newest one, then the input
// row. Seeing it marks every line read.
void chat_messages_area(Aplicacion& app, float alto);

}  // namespace kv::ui
