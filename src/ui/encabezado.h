// The frame of the home view: header with the network pill, footer with the maker's link,
// the amber network strip with its firewall button, and the about block of the help page.
// UI thread only.
#pragma once

#include <cstdint>
#include <string_view>

#include "ui/dialogos.h"
#include "ui/texturas.h"

namespace kv::ui {

class Aplicacion;

inline constexpr std::string_view kFabricante = "Tarvessa";
// Host of the maker's web site (a build-time constant).
std::string_view maker_host();

inline constexpr std::string_view TEXTO_FIREWALL_INICIO =
    "El Firewall de Windows bloquea a Kivotel: las conexiones pueden no ir directas.";
inline constexpr std::string_view TEXTO_FIREWALL_SIN_CAMBIO =
    "El firewall quedó igual (no se confirmó el permiso).";

// What the header's pill shows for the endpoint's presence and `en_linea`.
struct Pildora {
  std::string_view texto;
  std::uint32_t color;
};
Pildora network_pill_state(bool hay_nodo, std::uint8_t en_linea);

// Content of the panel "encabezado": logo, name, help and settings buttons (they flip
// `ayuda_abierta` and `ajustes_abierto`) and the network pill.
void header_bar(Aplicacion& app, bool hay_nodo, std::uint8_t en_linea);

// Content of the panel "estado": the maker's line and the link to its web page.
void footer_bar();

// Adds the top panel "franja_red" with `texto` and, while the firewall blocks the program,
// the firewall button.
void network_strip(Disposicion& d, Aplicacion& app, std::string_view texto);

// True while the firewall blocks the program's inbound connections.
bool firewall_bloquea(const Aplicacion& app);

// "Permitir en el firewall": starts the rule job on the blocking pool; disabled while it runs.
void firewall_button(Aplicacion& app);

// The assisted session view's firewall line with the same button.
void firewall_note(Aplicacion& app);

// The help page's about block: logo, name and version, maker's line, centred links.
void about_block(const ManejadorTextura& logo);

// The leading space that centres a row of width `total` in `disponible`, in 1/32 points.
float centrado(float disponible, float total);

}  // namespace kv::ui
