// The terminal and assistant panel as the real application object draws it in a made-up
// technician session, captured under X with both renderers; its parts are found by the
// program's test dump and checked for their colours.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "apoyo_ui.h"

namespace kv::prueba {
namespace {
using namespace std::chrono_literals;
using json = nlohmann::json;

struct Dibujo {
  Pixeles p;
  json zonas;
  json textos;

  // The colour at the point `dx`, `dy` inside the zone (from its left edge, its middle).
  std::uint32_t en(const std::string& zona, float dx) const {
    const json z = zonas[zona];
    return p.en(int(z[0].get<float>() + dx), int(z[1].get<float>() + z[3].get<float>() / 2));
  }
  // Whether some pixel right of `x0` is within `tol` of `c` on every channel.
  bool hay_desde(int x0, std::uint32_t c, int tol = 0) const {
    for (int y = 0; y < p.h; ++y)
      for (int x = x0; x < p.w; ++x) {
        const std::uint32_t v = p.en(x, y);
        bool cerca = true;
        for (int s = 0; s < 24; s += 8)
          cerca = cerca && std::abs(int((v >> s) & 0xFF) - int((c >> s) & 0xFF)) <= tol;
        if (cerca) return true;
      }
    return false;
  }
  int panel() const { return zonas["campo_terminal"][0].get<int>(); }
};

std::optional<Dibujo> dibujar(const std::string& escena, bool opengl, const CarpetaTemporal& dir) {
  const auto png = dir.ruta() / (escena + (opengl ? "-gl.png" : "-vk.png"));
  const auto volcado = dir.ruta() / (escena + ".json");
  std::vector<std::string> argv{KIVOTEL_TERMINAL_VISTAS, png.string(), escena};
  if (opengl) argv.push_back("--opengl");
  Entorno entorno = dir.entorno();
  entorno["KIVOTEL_VOLCADO_PRUEBAS"] = volcado.string();
  const pid_t pid = lanzar(argv, entorno, dir.ruta() / "salida.txt");
  if (esperar(pid, 120s) != 0) return std::nullopt;
  int w, h, n;
  unsigned char* px = stbi_load(png.c_str(), &w, &h, &n, 4);
  if (!px) return std::nullopt;
  Dibujo d{{w, h, std::vector<unsigned char>(px, px + std::size_t(w) * h * 4)}, {}};
  stbi_image_free(px);
  const json v = json::parse(leer_archivo(volcado), nullptr, false);
  d.zonas = v.value("zonas", json::object());
  d.textos = v.value("textos", json::object());
  // Keep the pictures when asked, to look at them.
  if (const char* guardar = std::getenv("KIVOTEL_VISTAS_GUARDAR"))
    std::filesystem::copy_file(png, std::filesystem::path(guardar) / ("terminal-" + png.filename().string()),
                               std::filesystem::copy_options::overwrite_existing);
  return d;
}

class VistasTerminal : public ::testing::TestWithParam<bool> {
 protected:
  CarpetaTemporal dir;
};

TEST_P(VistasTerminal, Conversacion) {
  auto d = dibujar("conversacion", GetParam(), dir);
  ASSERT_TRUE(d) << leer_archivo(dir.ruta() / "salida.txt");
  const int x = d->panel();
  EXPECT_EQ(d->p.en(x - 2, 300), 0xFFFFFFu);  // the panel's white fill inside its margin
  EXPECT_EQ(d->en("detener", 4), 0xB91C1Cu);  // "Detener" while the assistant works
  EXPECT_EQ(d->en("modo_ia", 4), 0x0A0D0Bu);  // the mode in use
  EXPECT_EQ(d->en("modo_comando", 4), 0xFFFFFFu);
  EXPECT_EQ(d->en("campo_terminal", 4), 0xF2F3F2u);
  EXPECT_EQ(d->en("adjunto", 4), 0xF2F3F2u);                   // the attachment row
  EXPECT_EQ(d->en("tarjeta_8_enviar_captura", 4), 0x0A0D0Bu);  // a screenshot request waits
  const std::uint32_t miniatura = d->en("miniatura", 24);
  EXPECT_NE((miniatura >> 16) & 0xFF, (miniatura >> 8) & 0xFF)
      << std::hex << miniatura;                // the picture's colours
  EXPECT_TRUE(d->hay_desde(x, 0x030604));      // command blocks
  EXPECT_TRUE(d->hay_desde(x, 0x16A34A));      // the technician's bubble, the spinners
  EXPECT_TRUE(d->hay_desde(x, 0x4ADE80, 40));  // command text
  EXPECT_TRUE(d->hay_desde(x, 0xA16207, 40));  // "Esperando su aprobación", the note
  // The input row ends inside the panel's bottom margin.
  const json campo = d->zonas["campo_terminal"];
  EXPECT_LE(campo[1].get<float>() + campo[3].get<float>(), float(d->p.h - 14));
}

TEST_P(VistasTerminal, SinClave) {
  auto d = dibujar("sin_clave", GetParam(), dir);
  ASSERT_TRUE(d) << leer_archivo(dir.ruta() / "salida.txt");
  EXPECT_FALSE(d->zonas.contains("modo_ia"));
  EXPECT_FALSE(d->zonas.contains("enviar_captura"));
  EXPECT_FALSE(d->zonas.contains("detener"));
  EXPECT_EQ(d->en("enviar_terminal", 3), 0x73C892u);    // disabled without control: the green faded
  EXPECT_TRUE(d->hay_desde(d->panel(), 0xA16207, 40));  // the control warning that says why
  EXPECT_FALSE(d->hay_desde(d->panel(), 0x030604));     // no card yet
}

TEST_P(VistasTerminal, Edicion) {
  auto d = dibujar("edicion", GetParam(), dir);
  ASSERT_TRUE(d) << leer_archivo(dir.ruta() / "salida.txt");
  EXPECT_TRUE(d->zonas.contains("tarjeta_1_editor"));
  EXPECT_EQ(d->en("tarjeta_1_ejecutar_editado", 4), 0x0A0D0Bu);
  EXPECT_EQ(d->en("tarjeta_1_cancelar", 4), 0xFFFFFFu);
  EXPECT_FALSE(d->hay_desde(d->panel(), 0x030604));  // the command block gives way to the editor
  EXPECT_EQ(d->en("enviar_terminal", 3), 0x16A34Au);
}

// Three lines in the field: all three show, the field three lines high and filled top to
// bottom; the send button keeps its place beside the first line.
TEST_P(VistasTerminal, Lineas) {
  auto d = dibujar("lineas", GetParam(), dir);
  ASSERT_TRUE(d) << leer_archivo(dir.ruta() / "salida.txt");
  const json campo = d->zonas["campo_terminal"], enviar = d->zonas["enviar_terminal"];
  EXPECT_FLOAT_EQ(campo[3].get<float>(), 38 + 2 * 13.5f);
  EXPECT_FLOAT_EQ(enviar[1].get<float>(), campo[1].get<float>());
  const int x = int(campo[0].get<float>()) + 4;
  EXPECT_EQ(d->p.en(x, int(campo[1].get<float>()) + 2), 0xF2F3F2u);
  EXPECT_EQ(d->p.en(x, int(campo[1].get<float>() + campo[3].get<float>()) - 2), 0xF2F3F2u);
  EXPECT_TRUE(d->hay_desde(d->panel(), 0x030604));  // the command blocks
}

// `seq 1 20000` with its whole output open and the list at its end: every row in sight is
// drawn, down to the last line kept and the cut note under it (the toolkit alone stops drawing
// a wrapped text some 16,000 glyphs in, here at line 4,372).
TEST_P(VistasTerminal, SalidaLargaEnteraHastaLaNota) {
  auto d = dibujar("salida_larga", GetParam(), dir);
  ASSERT_TRUE(d) << leer_archivo(dir.ruta() / "salida.txt");
  ASSERT_TRUE(d->textos.contains("tarjeta_1_salida_vista")) << d->textos.dump(1);
  std::vector<std::string> filas;
  {
    std::istringstream s(d->textos["tarjeta_1_salida_vista"].get<std::string>());
    for (std::string f; std::getline(s, f);) filas.push_back(f);
  }
  ASSERT_GE(filas.size(), 20u);
  // The end of the output: the note, after the last line kept (maybe cut), after whole lines
  // counting up; far past where the toolkit stopped.
  EXPECT_TRUE(filas.back().starts_with("[\u2026 salida recortada")) << filas.back();
  const std::string& cortada = filas[filas.size() - 2];
  const std::size_t n = filas.size() - 2;
  for (std::size_t i = 1; i < n; ++i) EXPECT_EQ(std::stoi(filas[i]), std::stoi(filas[i - 1]) + 1) << filas[i];
  const int ultima = std::stoi(filas[n - 1]);
  EXPECT_GT(ultima, 4372);
  EXPECT_FALSE(cortada.empty());
  EXPECT_TRUE(std::to_string(ultima + 1).starts_with(cortada)) << cortada;

  // Each row inside the conversation has its ink: dark text on the output's light fill.
  const json vista = d->zonas["tarjeta_1_salida_vista"], lista = d->zonas["conversacion"];
  const float x0 = vista[0].get<float>(), y0 = vista[1].get<float>();
  const float alto = vista[3].get<float>() / float(filas.size());
  const float arriba = lista[1].get<float>(), abajo = arriba + lista[3].get<float>();
  int vistas = 0;
  for (std::size_t i = 0; i < filas.size(); ++i) {
    const float y = y0 + alto * float(i);
    if (y < arriba || y + alto > abajo) continue;
    ++vistas;
    bool tinta = false;
    for (int py = int(y); py < int(y + alto) && !tinta; ++py)
      for (int px = int(x0); px < int(x0) + 120 && !tinta; ++px) tinta = (d->p.en(px, py) & 0xFF) < 0x60;
    EXPECT_TRUE(tinta) << "fila " << i << " «" << filas[i] << "» sin dibujar en y=" << y;
  }
  EXPECT_GE(vistas, 20);
  EXPECT_LE(y0 + vista[3].get<float>(), abajo);  // the note is in sight
}

INSTANTIATE_TEST_SUITE_P(Renderers, VistasTerminal, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "OpenGL" : "Vulkan"; });

}  // namespace
}  // namespace kv::prueba
