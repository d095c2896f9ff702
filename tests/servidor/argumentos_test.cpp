/*
 * Tests the server's command-line parser by passing argument lists to leer_argumentos and checking
 * the resulting Configuracion, the PedirAyuda alternative for help flags, or a failed result. The
 * cases cover the loopback defaults, the address and port forms, the relay keepalive range, the
 * optional TCP relay and its limits, the older English option names that are still accepted,
 * rejected inputs, and the data folder chosen from environment variables.
 */
#include <gtest/gtest.h>

#include "servidor/servidor.h"

namespace kv::servidor {
namespace {

// Wraps the call so each test can pass a brace-initialised list of string_views.
Resultado<std::variant<Configuracion, PedirAyuda>> leer(std::vector<std::string_view> a) {
  return leer_argumentos(a);
}

TEST(ServidorArgumentosTest, PorDefectoLoopbackYPuertosFijos) {
  auto r = leer({});
  ASSERT_TRUE(r);
  const auto& c = std::get<Configuracion>(*r);
  EXPECT_EQ(c.http.direccion, "127.0.0.1");
  EXPECT_EQ(c.http.puerto, 7841);
  EXPECT_EQ(c.relevo, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 7843));
  EXPECT_EQ(c.descubrimiento, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 7842));
  EXPECT_TRUE(c.datos.empty());
}

TEST(ServidorArgumentosTest, DireccionesYPuertos) {
  // A bare "0" for the relay keeps the loopback address, as the expected relay endpoint shows,
  // while "[::1]:0" carries an IPv6 address that is stored without its brackets.
  auto r = leer({"--http", "[::1]:0", "--relay-udp", "0", "--discovery-udp", "0.0.0.0:9000", "--datos",
                 "/tmp/x", "--relevo-bytes-llave", "0"});
  ASSERT_TRUE(r) << r.error().completo();
  const auto& c = std::get<Configuracion>(*r);
  EXPECT_EQ(c.http.direccion, "::1");
  EXPECT_EQ(c.http.puerto, 0);
  EXPECT_EQ(c.relevo, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  EXPECT_EQ(c.descubrimiento, asio::ip::udp::endpoint(asio::ip::make_address("0.0.0.0"), 9000));
  EXPECT_EQ(c.datos, "/tmp/x");
  // Zero is an accepted value for the per-key byte rate.
  EXPECT_EQ(c.relevo_op.bytes_llave_por_s, 0);
}

TEST(ServidorArgumentosTest, LatidoDelRelevo) {
  auto r = leer({});
  ASSERT_TRUE(r);
  // The keepalive defaults to 15 s when the option is absent.
  EXPECT_EQ(std::get<Configuracion>(*r).relevo_op.keepalive_s, 15);
  r = leer({"--relevo-latido", "2"});
  ASSERT_TRUE(r) << r.error().completo();
  EXPECT_EQ(std::get<Configuracion>(*r).relevo_op.keepalive_s, 2);
  EXPECT_NE(std::string_view(AYUDA).find("--relevo-latido"), std::string_view::npos);
  // 2 is accepted, while 0, 61 and non-numeric text are refused, and the help text must name the
  // option.
  for (std::string_view malo : {"0", "61", "x"}) EXPECT_FALSE(leer({"--relevo-latido", malo})) << malo;
}

TEST(ServidorArgumentosTest, RelevoPorTcp) {
  auto r = leer({});
  ASSERT_TRUE(r);
  EXPECT_FALSE(std::get<Configuracion>(*r).relevo_tcp) << "by default the relay's UDP address and number";
  r = leer({"--relay-tcp", "[::]:443", "--relevo-tcp-enlaces", "500", "--relevo-tcp-por-ip", "8",
            "--relevo-tcp-espera", "3"});
  ASSERT_TRUE(r) << r.error().completo();
  const auto& c = std::get<Configuracion>(*r);
  EXPECT_EQ(c.relevo_tcp, asio::ip::tcp::endpoint(asio::ip::make_address("::"), 443));
  EXPECT_EQ(c.relevo_tcp_op.max_enlaces, 500u);
  EXPECT_EQ(c.relevo_tcp_op.max_por_ip, 8u);
  EXPECT_EQ(c.relevo_tcp_op.espera, std::chrono::seconds(3));
  // A host name instead of an address, zero connections per IP, and a 7200 s wait are each
  // refused.
  for (const auto& malo : std::vector<std::vector<std::string_view>>{
           {"--relay-tcp", "nohost:1"}, {"--relevo-tcp-por-ip", "0"}, {"--relevo-tcp-espera", "7200"}})
    EXPECT_FALSE(leer(malo)) << malo[0] << " " << malo[1];
}

TEST(ServidorArgumentosTest, NombresAnterioresEnInglesSiguenValiendo) {
  struct Caso {
    std::string_view nombre, anterior, valor;
  } const casos[] = {
      {"--relevo-udp", "--relay-udp", "0.0.0.0:9001"},
      {"--descubrimiento-udp", "--discovery-udp", "0.0.0.0:9002"},
      {"--relevo-tcp", "--relay-tcp", "[::]:9003"},
  };
  for (const auto& c : casos) {
    // Each new name and its older English name must yield the same three endpoints, and only the
    // new name is required in the help text.
    auto nuevo = leer({c.nombre, c.valor});
    auto viejo = leer({c.anterior, c.valor});
    ASSERT_TRUE(nuevo) << c.nombre << ": " << nuevo.error().completo();
    ASSERT_TRUE(viejo) << c.anterior << ": " << viejo.error().completo();
    const auto& n = std::get<Configuracion>(*nuevo);
    const auto& v = std::get<Configuracion>(*viejo);
    EXPECT_EQ(n.relevo, v.relevo) << c.nombre;
    EXPECT_EQ(n.descubrimiento, v.descubrimiento) << c.nombre;
    EXPECT_EQ(n.relevo_tcp, v.relevo_tcp) << c.nombre;
    EXPECT_NE(std::string_view(AYUDA).find(c.nombre), std::string_view::npos) << c.nombre;
  }
  // With the new names too, a bare number is a port on 127.0.0.1.
  EXPECT_EQ(std::get<Configuracion>(*leer({"--relevo-udp", "9001"})).relevo,
            asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 9001));
  EXPECT_EQ(std::get<Configuracion>(*leer({"--descubrimiento-udp", "9002"})).descubrimiento,
            asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 9002));
  // All three help spellings succeed and return PedirAyuda rather than an error.
  for (std::string_view ayuda : {"--ayuda", "--help", "-h"}) {
    auto r = leer({ayuda});
    ASSERT_TRUE(r) << ayuda;
    EXPECT_TRUE(std::holds_alternative<PedirAyuda>(*r)) << ayuda;
  }
}

TEST(ServidorArgumentosTest, Errores) {
  // Refused inputs: a missing value, port 65536 or a negative port, a host name, trailing letters
  // in a port, an empty data path, --certificado, a non-numeric byte limit and an unknown option.
  const std::vector<std::vector<std::string_view>> casos = {
      {"--http"},
      {"--http", "127.0.0.1:65536"},
      {"--http", "127.0.0.1:-1"},
      {"--http", "nohost:80"},
      {"--relay-udp", "80a"},
      {"--datos", ""},
      {"--certificado", "c.pem"},
      {"--relevo-bytes-ip", "muchos"},
      {"--desconocida", "1"},
  };
  // c[1] is guarded because {"--http"} has a single element.
  for (const auto& c : casos) EXPECT_FALSE(leer(c)) << c[0] << " " << (c.size() > 1 ? c[1] : "");
  auto ayuda = leer({"--ayuda"});
  ASSERT_TRUE(ayuda);
  EXPECT_TRUE(std::holds_alternative<PedirAyuda>(*ayuda));
}

TEST(ServidorArgumentosTest, CarpetaDeDatosSegunXdg) {
  // The original values are saved because the test overwrites both variables in the shared process
  // environment.
  const char* antes = std::getenv("XDG_DATA_HOME");
  const std::string guardado = antes ? antes : "";
  const char* home = std::getenv("HOME");
  const std::string home_guardado = home ? home : "";
  ::setenv("XDG_DATA_HOME", "/srv/datos", 1);
  // When XDG_DATA_HOME is set, the folder is built under it.
  EXPECT_EQ(*carpeta_datos_por_defecto(), "/srv/datos/Tarvessa/Kivotel/servidor");
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "/home/alguien", 1);
  // When XDG_DATA_HOME is unset, the folder falls back to HOME/.local/share with the same suffix.
  EXPECT_EQ(*carpeta_datos_por_defecto(), "/home/alguien/.local/share/Tarvessa/Kivotel/servidor");
  // Only variables that had a value before the test are put back.
  if (antes) ::setenv("XDG_DATA_HOME", guardado.c_str(), 1);
  if (home) ::setenv("HOME", home_guardado.c_str(), 1);
}

}  // namespace
}  // namespace kv::servidor
