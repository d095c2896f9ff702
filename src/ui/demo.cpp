/*
 * Fills the program with demonstration content chosen by a comma-separated list of scene names.
 * elegir_escenas turns the list into flags. fill_demo_scenes then writes the shared state through
 * change_state and sets fields of the application object directly. The helpers build the fixed
 * content: a console exchange ending in a command that awaits approval, a gradient picture, access
 * and history entries, transfers and chat lines.
 */
#include "ui/demo.h"

#include <sodium.h>

#include "base/texto.h"
#include "estado/llave.h"
#include "estado/local.h"
#include "ui/app.h"
#include "ui/entrada_ia.h"

namespace kv::ui {

EscenasDemo elegir_escenas(std::string_view lista) {
  auto hay = [&](std::string_view nombre) { return lista.find(nombre) != std::string_view::npos; };
  EscenasDemo e;
  // Only "ia" must be a whole list item, since as a substring it would also match inside
  // "historial". The other names are found anywhere in the list.
  for (std::size_t i = 0;;) {
    const std::size_t coma = lista.find(',', i);
    if (lista.substr(i, coma == std::string_view::npos ? std::string_view::npos : coma - i) == "ia")
      e.ia = true;
    if (coma == std::string_view::npos) break;
    i = coma + 1;
  }
  e.terminal = hay("terminal");
  e.accesos = hay("accesos");
  e.solicitud = hay("solicitud");
  e.lista_historial = hay("recientes") || hay("historial") || hay("nombrar");
  // "nombrar" also turns on the history list, which the naming prompt indexes into.
  e.nombrar = hay("nombrar");
  e.archivos = hay("archivos");
  e.ajustes = hay("ajustes");
  e.ayuda = hay("ayuda");
  e.historial = hay("historial");
  e.sesion = hay("sesion");
  return e;
}

ComandoConsola demo_tool_call(std::uint64_t id, std::string_view comando, std::string_view motivo,
                              EstadoComando estado, std::string_view salida, bool con_codigo) {
  ComandoConsola c;
  c.texto = std::string(comando);
  c.motivo = std::string(motivo);
  c.salida = std::string(salida);
  // The exit code is 0 only when asked for; otherwise the call has none, as for the command still
  // awaiting approval.
  c.codigo_salida = con_codigo ? std::optional<std::int32_t>(0) : std::nullopt;
  c.id = id;
  c.propuesto_por_ia = true;
  c.pide_captura = false;
  c.estado = estado;
  return c;
}

LlaveEquipo::Semilla demo_seed(std::uint8_t n) {
  LlaveEquipo::Semilla semilla;
  // Each `n` always gives the same seed, so a given demonstration key is identical on every run.
  for (std::size_t i = 0; i < semilla.size(); ++i) semilla[i] = std::uint8_t(0x4B + n * 29 + i * 7);
  return semilla;
}

LlavePublica demo_key(std::uint8_t n) {
  // Only the public half is ever used by the program.
  return LlaveEquipo(demo_seed(n)).publica();
}

Acceso demo_access(std::uint64_t ahora, std::uint8_t n, std::string tecnico, Permisos permisos,
                   std::uint64_t dias) {
  Acceso a;
  a.llave = address_text(demo_key(n));
  a.tecnico = std::move(tecnico);
  // Access began `dias` days ago, at 86400 seconds a day. The last use was `n` hours ago, so key 5
  // was last used 5 hours ago.
  a.desde = ahora - dias * 86400;
  a.ultimo = ahora - std::uint64_t(n) * 3600;
  a.permisos = permisos;
  return a;
}

std::vector<EntradaConsola> demo_console() {
  return {
      EntradaUsuario{"La impresora de la caja no imprime los tickets, revisa por qu\u00e9."},
      EntradaAsistente{"Reviso primero el servicio de impresi\u00f3n y la cola."},
      demo_tool_call(1, "Get-Service Spooler | Format-List Name,Status,StartType",
                     "Ver si el servicio de impresi\u00f3n est\u00e1 corriendo.", EstadoComando::Hecho,
                     "Name      : Spooler\nStatus    : Stopped\nStartType : Automatic", true),
      EntradaAsistente{
          "El servicio de impresi\u00f3n (Spooler) est\u00e1 detenido aunque deber\u00eda arrancar solo. "
          "Propongo iniciarlo."},
      demo_tool_call(2, "Start-Service Spooler", "Arrancar el servicio de impresi\u00f3n.",
                     EstadoComando::EsperandoAprobacion, "", false),
  };
}

ImagenRgba demo_picture() {
  ImagenRgba img;
  img.ancho = 1280;
  img.alto = 720;
  img.pixeles.resize(std::size_t(img.ancho) * img.alto * 4);
  for (std::uint32_t y = 0; y < img.alto; ++y) {
    for (std::uint32_t x = 0; x < img.ancho; ++x) {
      std::uint8_t* p = &img.pixeles[(std::size_t(y) * img.ancho + x) * 4];
      // A gradient where red grows with x and green with y; at the far corner (1279, 719) they
      // reach 255 and 239.
      p[0] = std::uint8_t(x / 5);
      p[1] = std::uint8_t(y / 3);
      p[2] = 120;
      p[3] = 255;
    }
  }
  return img;
}

std::vector<Conexion> demo_history(std::uint64_t ahora) {
  struct Fila {
    const char* equipo;
    const char* alias;
    std::uint32_t veces;
  };
  static constexpr Fila kFilas[] = {
      {"CAJA1-CENTRO", "Caja 1 \u2014 Sucursal Centro", 14},
      {"CONTA-PC", "Oficina contabilidad", 6},
      {"LAPTOP-GERENCIA", "", 3},
      {"DESKTOP-7F2K9QL", "Bodega norte", 2},
      {"CAJA2-CENTRO", "", 9},
      {"RECEPCION", "Recepci\u00f3n hotel", 1},
      {"DESKTOP-QA81", "", 1},
  };
  std::vector<Conexion> h;
  for (std::uint64_t i = 0; i < std::size(kFilas); ++i) {
    LlaveEquipo::Semilla semilla;
    // Each history entry gets a fresh random key, so the addresses differ between runs; the seed
    // is wiped once the public key is derived.
    randombytes_buf(semilla.data(), semilla.size());
    const LlavePublica k = LlaveEquipo(semilla).publica();
    sodium_memzero(semilla.data(), semilla.size());
    Conexion c;
    c.id = address_text(k);
    c.codigo = format_code(derive_short_code(k, 0));
    c.equipo = kFilas[i].equipo;
    c.alias = kFilas[i].alias;
    // Entries are three days (259200 s) apart, each last used an hour before that point, and first
    // used 30 days before the last use (2595600 s).
    c.ultima = ahora - i * 259200 - 3600;
    c.primera = ahora - i * 259200 - 2595600;
    c.veces = kFilas[i].veces;
    c.recordado = i == 0;
    h.push_back(std::move(c));
  }
  return h;
}

std::vector<Transferencia> demo_transfers() {
  Transferencia recibido;
  recibido.nombre = "factura-octubre.pdf";
  recibido.total = 482000;
  recibido.hecho = 482000;
  recibido.recibido = true;
  recibido.terminado = true;
  Transferencia enviado;
  enviado.nombre = "respaldo-caja.zip";
  enviado.total = 52000000;
  enviado.hecho = 19500000;
  return {std::move(recibido), std::move(enviado)};
}

std::vector<MensajeChat> demo_chat() {
  return {
      {"Hola, ya estoy viendo su pantalla. \u00bfMe muestra d\u00f3nde le sale el error?", "10:42", false},
      {"S\u00ed, es cuando abro el reporte de ventas.", "10:42", true},
      {"Perfecto, voy a revisarlo. Le aviso en cuanto quede.", "10:43", false},
  };
}

void fill_demo_scenes(Aplicacion& app, std::string_view lista) {
  const EscenasDemo e = elegir_escenas(lista);
  const std::uint64_t ahora = unix_now();
  auto cambiar = [&](auto&& f) { change_state(app.estado_compartido, *app.repintador, f); };

  if (e.ia) app.clave_api = std::string(kClaveDemo);
  if (e.terminal) {
    // The picture's lock is never taken inside the state lock: the handle is copied out first.
    const std::shared_ptr<ImagenRemota> imagen = lock_state(app.estado_compartido)->remoto.imagen;
    {
      std::lock_guard l(imagen->m);
      imagen->imagen = demo_picture();
    }
    cambiar([&](Estado& s) { s.consola.entradas = demo_console(); });
    // The scene shows the picture attached, once: removing it keeps it removed.
    if (app.clave_api) attach_screenshot(app);
    app.demo_terminal = true;
  }
  if (e.accesos) {
    cambiar([&](Estado& s) {
      s.accesos = {demo_access(ahora, 5, "Mart\u00edn Rold\u00e1n", {true, true, true}, 40),
                   demo_access(ahora, 6, "Sof\u00eda Ben\u00edtez", {false, true, false}, 12)};
    });
  }
  if (e.solicitud) {
    cambiar([&](Estado& s) {
      Solicitud sol;
      sol.tecnico = std::string(kTecnicoDemo);
      sol.codigo = std::string(kCodigoSolicitudDemo);
      sol.cuando = Reloj::now();
      sol.llave = demo_key(7);
      s.solicitud = std::move(sol);
    });
  }
  // The history and the technician name are replaced whatever scenes are chosen.
  app.ajustes.historial.clear();
  app.ajustes.tecnico = std::string(kTecnicoDemo);
  if (e.lista_historial) app.ajustes.historial = demo_history(ahora);
  if (e.nombrar) {
    // Index 2 exists because "nombrar" also set lista_historial, which fills seven entries.
    const Conexion& c = app.ajustes.historial[2];
    const std::string_view alias = recortar(c.alias);
    app.nombrar_conexion = std::pair{c.id, std::string(alias.empty() ? std::string_view(c.equipo) : alias)};
  }
  if (e.archivos) {
    cambiar([&](Estado& s) {
      for (auto& t : demo_transfers()) s.transferencias.push_back(std::move(t));
    });
  }
  if (e.ajustes) app.ajustes_abierto = true;
  if (e.ayuda) app.ayuda_abierta = true;
  if (e.historial) app.historial_abierto = true;
  if (e.sesion) {
    // Started 754 seconds ago, so the compact view shows 00:12:34.
    app.demo_sesion = std::pair{std::string(kTecnicoDemo), Reloj::now() - std::chrono::seconds(754)};
    cambiar([&](Estado& s) {
      for (auto& m : demo_chat()) s.chat.push_back(std::move(m));
    });
  }
  // AI mode follows whether an API key is set after the scenes run, including the demonstration
  // key stored by the "ia" scene.
  app.modo_ia = app.clave_api.has_value();
}

}  // namespace kv::ui
