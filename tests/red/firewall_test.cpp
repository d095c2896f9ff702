// The firewall scripts, their encoding and quoting, the reading of the answer, the check and
// the button job's order over a fake platform; and this platform's own layer.
#include "red/firewall.h"

#include <gtest/gtest.h>

#include <mutex>

namespace kv {
namespace {

TEST(Firewall, CodificacionDelGuion) {
  struct Caso {
    std::string texto, base64;
  };
  const Caso casos[] = {
      {"abc", "YQBiAGMA"},
      {"", ""},
      {"a", "YQA="},
      {"ab", "YQBiAA=="},
      {"ñ", "8QA="},      // U+00F1: F1 00
      {"€", "rCA="},      // U+20AC: AC 20
      {"𝄞", "NNge3Q=="},  // U+1D11E: the pair D834 DD1E
      {"O'Brien", "TwAnAEIAcgBpAGUAbgA="},
  };
  for (const auto& c : casos) EXPECT_EQ(encode_powershell_script(c.texto), c.base64) << c.texto;
  // Long texts come out without line breaks.
  EXPECT_EQ(encode_powershell_script(std::string(500, 'x')).find('\n'), std::string::npos);
}

TEST(Firewall, OrdenDePowershell) {
  const OrdenProceso o = powershell_command("abc");
  EXPECT_EQ(o.programa, "powershell");
  EXPECT_EQ(o.argumentos, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                                    "Bypass", "-EncodedCommand", "YQBiAGMA"}));
  EXPECT_EQ(o.banderas_creacion, 0x08000000u);
}

TEST(Firewall, CitaDeLaRuta) {
  EXPECT_EQ(quote_for_powershell("C:\\Users\\O'Brien\\Kivotel.exe"), "C:\\Users\\O''Brien\\Kivotel.exe");
  EXPECT_EQ(quote_for_powershell("''"), "''''");
  EXPECT_EQ(quote_for_powershell("/opt/k\xFFvotel"), "/opt/k\xEF\xBF\xBDvotel");  // U+FFFD
  // Typographic single quotes end a PowerShell string too: doubled as well.
  EXPECT_EQ(quote_for_powershell("C:\\O\u2019Brien\u2018\u201A\u201B\\k.exe"),
            "C:\\O\u2019\u2019Brien\u2018\u2018\u201A\u201A\u201B\u201B\\k.exe");
  EXPECT_EQ(quote_for_powershell("C:\\Caf\u00e9 \u201Cx\u201D\\k.exe"), "C:\\Caf\u00e9 \u201Cx\u201D\\k.exe");
}

TEST(Firewall, Guiones) {
  const std::string ruta = "C:\\Users\\O''Brien\\Kivotel.exe";
  const std::string consulta = firewall_rule_query(ruta);
  EXPECT_EQ(
      consulta,
      "Get-NetFirewallApplicationFilter -All | Where-Object { "
      "[Environment]::ExpandEnvironmentVariables($_.Program) -ieq 'C:\\Users\\O''Brien\\Kivotel.exe' } | "
      "Get-NetFirewallRule | Where-Object { $_.Direction -eq 'Inbound' }");
  EXPECT_EQ(firewall_check_script("Q"),
            "@(Q | Where-Object { $_.Enabled -eq 'True' -and $_.Action -eq 'Block' }).Count");
  EXPECT_EQ(firewall_confirm_script("Q"),
            "@(Q | Where-Object { $_.Enabled -eq 'True' -and $_.Action -eq 'Allow' }).Count");
  EXPECT_EQ(
      firewall_install_script("Q", ruta),
      "Q | Remove-NetFirewallRule; New-NetFirewallRule -DisplayName 'Kivotel' -Direction Inbound -Program "
      "'C:\\Users\\O''Brien\\Kivotel.exe' -Action Allow -Profile Any | Out-Null");
  EXPECT_EQ(elevation_launcher("ZZZ"),
            "try { Start-Process powershell -Verb RunAs -Wait -WindowStyle Hidden -ArgumentList '-NoProfile "
            "-ExecutionPolicy Bypass -EncodedCommand ZZZ' } catch { exit 1 }");
  // A path holding braces stays as it is.
  EXPECT_NE(firewall_rule_query("C:\\{}\\k.exe").find("'C:\\{}\\k.exe'"), std::string::npos);
}

TEST(Firewall, LecturaDeLaCuenta) {
  struct Caso {
    std::string salida;
    std::optional<std::uint32_t> cuenta;
  };
  const Caso casos[] = {
      {"0\r\n", 0u},
      {"2", 2u},
      {"+3", 3u},
      {"  7 \n", 7u},
      {"-1", std::nullopt},
      {"dos", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"1 2", std::nullopt},
      {"0x1", std::nullopt},
      {"\xFF", std::nullopt},
      {"\xC2\xA0"
       "5\xE3\x80\x80",
       5u},
  };
  for (const auto& c : casos) EXPECT_EQ(parse_rule_count(c.salida), c.cuenta) << c.salida;
}

// A platform that answers from a script and writes down what happens, in order.
struct PlataformaFalsa : PlataformaFirewall {
  std::optional<std::string> ruta = "C:\\Kivotel\\Kivotel.exe";
  // Outputs of the check and confirmation scripts, in call order (an error once used up).
  std::vector<Resultado<std::string>> salidas;
  Resultado<int> lanzador = 0;
  std::shared_ptr<std::atomic<bool>> en_curso;
  std::vector<std::string> pasos;
  std::vector<OrdenProceso> ordenes;

  std::optional<std::string> executable_path() override {
    pasos.push_back("ruta");
    return ruta;
  }
  Resultado<std::string> run_captured(const OrdenProceso& o) override {
    ordenes.push_back(o);
    pasos.push_back(nombre(o) + (en_curso && *en_curso ? " (en curso)" : ""));
    if (salidas.empty()) return fallo("sin powershell");
    auto r = salidas.front();
    salidas.erase(salidas.begin());
    return r;
  }
  Resultado<int> run_inheriting(const OrdenProceso& o) override {
    ordenes.push_back(o);
    pasos.push_back("elevar" + std::string(en_curso && *en_curso ? " (en curso)" : ""));
    return lanzador;
  }
  // Which script an order runs, told by its decoded form.
  static std::string nombre(const OrdenProceso& o) {
    const std::string& cod = o.argumentos.back();
    const std::string ruta = "C:\\Kivotel\\Kivotel.exe";
    const std::string q = firewall_rule_query(ruta);
    if (cod == encode_powershell_script(firewall_check_script(q))) return "comprobar";
    if (cod == encode_powershell_script(firewall_confirm_script(q))) return "confirmar";
    return "?";
  }
};

struct Repintos final : Repintador {
  std::function<void()> al_pedir;
  void pedir_repintado() noexcept override {
    if (al_pedir) al_pedir();
  }
};

class BotonFirewall : public ::testing::Test {
 protected:
  void SetUp() override { firewall_blocked = false; }
  void TearDown() override { firewall_blocked = false; }

  // Runs the job and returns its notices (text and kind).
  std::vector<std::pair<std::string, std::int32_t>> pulsar() {
    auto en_curso = std::make_shared<std::atomic<bool>>(true);
    p.en_curso = en_curso;
    Repintos gui;
    gui.al_pedir = [&] { p.pasos.push_back(*en_curso ? "aviso (en curso)" : "aviso"); };
    allow_in_firewall(p, en_curso, estado, gui);
    EXPECT_FALSE(*en_curso);
    std::vector<std::pair<std::string, std::int32_t>> v;
    GuardaEstado g = lock_state(estado);
    for (const auto& a : g->avisos) v.emplace_back(a.texto, a.tipo);
    return v;
  }

  PlataformaFalsa p;
  ManejadorEstado estado = crear_estado();
};

using Avisos = std::vector<std::pair<std::string, std::int32_t>>;

TEST_F(BotonFirewall, ConfirmadoYSinBloqueo) {
  p.salidas = {std::string("0\n"), std::string("1\n")};
  EXPECT_EQ(pulsar(), (Avisos{{std::string(AVISO_FIREWALL_LISTO), AVISO_EXITO}}));
  EXPECT_EQ(p.pasos, (std::vector<std::string>{"ruta", "elevar (en curso)", "ruta", "comprobar (en curso)",
                                               "confirmar (en curso)", "aviso"}));
  EXPECT_FALSE(firewall_blocked);
  // The launcher carries the encoded install script around the quoted path.
  const auto& lanzador = p.ordenes[0];
  EXPECT_EQ(lanzador, powershell_command(elevation_launcher(encode_powershell_script(firewall_install_script(
                          firewall_rule_query("C:\\Kivotel\\Kivotel.exe"), "C:\\Kivotel\\Kivotel.exe")))));
}

TEST_F(BotonFirewall, SinReglaEscritaNoHayExito) {
  // The elevated PowerShell failed after the user confirmed: nothing blocks, but no allow rule
  // shows either.
  p.salidas = {std::string("0"), std::string("0")};
  EXPECT_EQ(pulsar(), (Avisos{{std::string(AVISO_FIREWALL_IGUAL), AVISO_ADVERTENCIA}}));
}

TEST_F(BotonFirewall, RechazadoOSigueBloqueado) {
  // Declined: the launcher ends with 1; the re-check runs all the same.
  p.lanzador = 1;
  p.salidas = {std::string("0")};
  EXPECT_EQ(pulsar(), (Avisos{{std::string(AVISO_FIREWALL_IGUAL), AVISO_ADVERTENCIA}}));
  EXPECT_EQ(p.pasos,
            (std::vector<std::string>{"ruta", "elevar (en curso)", "ruta", "comprobar (en curso)", "aviso"}));
  // Confirmed, but a blocking rule is still there.
  p.pasos.clear();
  p.lanzador = 0;
  p.salidas = {std::string("2")};
  auto avisos = pulsar();
  EXPECT_EQ(avisos.back(), (std::pair{std::string(AVISO_FIREWALL_IGUAL), AVISO_ADVERTENCIA}));
  EXPECT_TRUE(firewall_blocked);
  // PowerShell cannot start at all.
  p.pasos.clear();
  p.lanzador = std::unexpected(Error("no se pudo iniciar"));
  avisos = pulsar();
  EXPECT_EQ(avisos.back().first, AVISO_FIREWALL_IGUAL);
  EXPECT_TRUE(firewall_blocked);  // the re-check could not run: unchanged
}

TEST_F(BotonFirewall, SinRutaNoSeEjecutaNada) {
  p.ruta.reset();
  EXPECT_EQ(pulsar(), (Avisos{{std::string(AVISO_FIREWALL_IGUAL), AVISO_ADVERTENCIA}}));
  EXPECT_EQ(p.pasos, (std::vector<std::string>{"ruta", "aviso"}));
  EXPECT_TRUE(p.ordenes.empty());
}

TEST_F(BotonFirewall, LaComprobacion) {
  struct Caso {
    std::optional<Resultado<std::string>> salida;  // none: PowerShell does not run
    bool antes, despues;
  };
  const Caso casos[] = {
      {std::string("0\n"), true, false},   {std::string("2"), false, true},
      {std::string("+3"), false, true},    {std::string("-1"), true, false},
      {std::string("error"), true, false}, {std::string(""), true, false},
      {std::nullopt, true, true},          {std::nullopt, false, false},
  };
  for (const auto& c : casos) {
    p.salidas.clear();
    if (c.salida) p.salidas.push_back(*c.salida);
    firewall_blocked = c.antes;
    check_firewall(p);
    EXPECT_EQ(firewall_blocked, c.despues) << (c.salida && *c.salida ? **c.salida : "sin powershell");
  }
  // Without the executable's path nothing runs and the flag stays.
  p.ruta.reset();
  p.salidas = {std::string("5")};
  firewall_blocked = false;
  check_firewall(p);
  EXPECT_FALSE(firewall_blocked);
  EXPECT_EQ(p.salidas.size(), 1u);
}

TEST_F(BotonFirewall, EnEstaPlataformaNadaBloqueaYNuncaHayExito) {
  auto& linux = *platform_firewall();
  ASSERT_TRUE(linux.executable_path().has_value());
  check_firewall(linux);
  EXPECT_FALSE(firewall_blocked);
  auto en_curso = std::make_shared<std::atomic<bool>>(true);
  Repintos gui;
  allow_in_firewall(linux, en_curso, estado, gui);
  EXPECT_FALSE(*en_curso);
  GuardaEstado g = lock_state(estado);
  ASSERT_EQ(g->avisos.size(), 1u);
  EXPECT_EQ(g->avisos[0].texto, AVISO_FIREWALL_IGUAL);
  EXPECT_EQ(g->avisos[0].tipo, AVISO_ADVERTENCIA);
}

}  // namespace
}  // namespace kv
