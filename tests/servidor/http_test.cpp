// The directory's HTTP front in-process over real loopback sockets, with small limits so that
// every case is decided by the server's rules and never by how long a test waits: slow and
// silent clients, connection caps, an over-limit body, keep-alive and a stop with clients
// attached.
#include "servidor/http.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include "proceso.h"

namespace kv::servidor::prueba {
namespace {

using namespace std::chrono_literals;

// A client connection from `ip` with a generous read limit.
class Cliente {
 public:
  Cliente(std::uint16_t puerto, const std::string& ip = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    limite(fd_, 20s);
    auto o = direccion_ipv4(ip, 0);
    auto d = direccion_ipv4("127.0.0.1", puerto);
    conectado_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&o), sizeof o) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&d), sizeof d) == 0;
  }
  ~Cliente() { ::close(fd_); }
  Cliente(const Cliente&) = delete;
  Cliente& operator=(const Cliente&) = delete;

  bool conectado() const { return conectado_; }
  bool enviar(std::string_view s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
  }
  // The next answer's status and body, reading no further than that answer; status 0 when
  // the server closed (or the read limit passed) first.
  RespuestaHttp respuesta() {
    std::string cabeza;
    char c;
    while (!cabeza.ends_with("\r\n\r\n")) {
      if (::recv(fd_, &c, 1, 0) != 1) return {};
      cabeza += c;
    }
    RespuestaHttp r;
    if (!cabeza.starts_with("HTTP/1.1 ")) return r;
    r.estado = std::stoi(cabeza.substr(9, 3));
    std::size_t largo = 0;
    for (auto& ch : cabeza) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (const auto p = cabeza.find("\r\ncontent-length:"); p != std::string::npos)
      largo = std::stoul(cabeza.substr(p + 17));
    r.cuerpo.resize(largo);
    for (std::size_t hecho = 0; hecho < largo;) {
      const auto n = ::recv(fd_, r.cuerpo.data() + hecho, largo - hecho, 0);
      if (n <= 0) return {};
      hecho += std::size_t(n);
    }
    return r;
  }
  // True once the server closed this connection (end of stream or reset), within the limit.
  bool cerrado_por_el_servidor() {
    char b[256];
    for (;;) {
      const auto n = ::recv(fd_, b, sizeof b, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }
  // True while the connection is open and has nothing to read (never waits).
  bool abierto_y_callado() {
    char b;
    const auto n = ::recv(fd_, &b, 1, MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

 private:
  int fd_ = -1;
  bool conectado_ = false;
};

const std::string CONSULTA = "GET /v1/equipo/ABCDEFGHJKLM HTTP/1.1\r\nHost: x\r\n\r\n";

class ServidorHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    carpeta_ = std::make_unique<Carpeta>(
        "kv-http-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    auto a = Almacen::abrir(carpeta_->ruta() / "directorio.sqlite");
    ASSERT_TRUE(a) << a.error().completo();
    OpcionesDirectorio od;
    od.consultas_por_s = 0;  // no rate limit: these tests count connections, not requests
    directorio_ = std::make_shared<Directorio>(std::move(*a), std::make_shared<Presencia>(), od);
  }
  void arrancar(std::chrono::milliseconds plazo = 5s, std::size_t max_por_ip = 64) {
    OpcionesHttp op;
    op.plazo = plazo;
    op.max_por_ip = max_por_ip;
    auto s = ServidorHttp::iniciar(directorio_, op);
    ASSERT_TRUE(s) << s.error().completo();
    http_ = std::move(*s);
  }
  std::uint16_t puerto() const { return http_->puerto(); }

  std::unique_ptr<Carpeta> carpeta_;
  std::shared_ptr<Directorio> directorio_;
  std::unique_ptr<ServidorHttp> http_;
};

// A client that trickles its headers never finishes them: the request's total deadline closes
// it although bytes keep coming, and meanwhile everybody else is answered.
TEST_F(ServidorHttpTest, ElGoteoSeCierraAlPlazoYLosDemasSonAtendidos) {
  arrancar(500ms);
  std::vector<std::unique_ptr<Cliente>> goteo;
  for (int i = 0; i < 40; ++i) {
    goteo.push_back(std::make_unique<Cliente>(puerto(), "127.0.7.1"));
    ASSERT_TRUE(goteo.back()->enviar("G"));
  }
  std::atomic<bool> fin{false};
  std::atomic<int> cerrados{0};
  std::thread goteador([&] {
    // One more header byte on every connection every 100 ms, for at most 20 s.
    for (int vuelta = 0; vuelta < 200 && !fin; ++vuelta) {
      int vivos = 0;
      for (auto& c : goteo) vivos += c->enviar("E");
      cerrados = int(goteo.size()) - vivos;
      if (vivos == 0) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(http(puerto(), "GET", "/v1/equipo/ABCDEFGHJKLM", {}, "127.0.7.2").estado, 404) << i;
  goteador.join();
  fin = true;
  EXPECT_EQ(cerrados.load(), 40) << "el servidor no cerró a los clientes lentos";
}

// Connections from one address beyond its cap are closed at once; those within it and other
// addresses are untouched.
TEST_F(ServidorHttpTest, TopeDeConexionesPorDireccion) {
  arrancar(60s, 4);
  std::vector<std::unique_ptr<Cliente>> dentro;
  for (int i = 0; i < 4; ++i) dentro.push_back(std::make_unique<Cliente>(puerto(), "127.0.8.1"));
  Cliente de_mas(puerto(), "127.0.8.1");
  ASSERT_TRUE(de_mas.conectado());
  EXPECT_TRUE(de_mas.cerrado_por_el_servidor());
  EXPECT_EQ(http(puerto(), "GET", "/v1/equipo/ABCDEFGHJKLM", {}, "127.0.8.2").estado, 404);
  for (auto& c : dentro) EXPECT_TRUE(c->abierto_y_callado());
  // Within the cap a connection is served.
  ASSERT_TRUE(dentro[0]->enviar(CONSULTA));
  EXPECT_EQ(dentro[0]->respuesta().estado, 404);
}

// Bodies over the limit: an announced length is refused before any of it is sent (the server
// does not wait for the body, which never comes); a chunked body is refused once it passes it.
TEST_F(ServidorHttpTest, CuerpoDemasiadoGrande) {
  arrancar(60s);
  struct Caso {
    const char* nombre;
    std::string pedido;
  };
  const Caso casos[] = {
      {"Content-Length de 10^15 sin cuerpo",
       "POST /v1/registro HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000000000\r\n\r\n"},
      {"Content-Length de 4097", "POST /v1/registro HTTP/1.1\r\nHost: x\r\nContent-Length: 4097\r\n\r\n{"},
      {"Content-Length fuera de rango",
       "POST /v1/registro HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n"},
      {"por trozos", "POST /v1/registro HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1001\r\n" +
                         std::string(4097, ' ') + "\r\n0\r\n\r\n"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    Cliente k(puerto());
    ASSERT_TRUE(k.enviar(c.pedido));
    const auto r = k.respuesta();
    EXPECT_TRUE(r.estado == 413 || r.estado == 400) << r.estado;
    if (std::string_view(c.nombre).starts_with("Content-Length de")) {
      EXPECT_EQ(r.estado, 413);
    }
  }
  // Exactly at the limit the body is read and judged by the directory.
  Cliente k(puerto());
  ASSERT_TRUE(k.enviar("POST /v1/registro HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n" +
                       std::string(4096, ' ')));
  EXPECT_EQ(k.respuesta().estado, 400);
}

// Several requests on one kept-alive connection, each answered in turn.
TEST_F(ServidorHttpTest, VariasPeticionesPorConexion) {
  arrancar();
  Cliente k(puerto());
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(k.enviar(CONSULTA)) << i;
    const auto r = k.respuesta();
    ASSERT_EQ(r.estado, 404) << i;
    EXPECT_NE(r.cuerpo.find("error"), std::string::npos);
  }
  ASSERT_TRUE(k.enviar("GET /v1/otra HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(k.respuesta().estado, 404);
}

// Stopping closes every client connection, whatever the clients are doing, and returns.
TEST_F(ServidorHttpTest, DetenerCierraATodosLosClientes) {
  arrancar(60s);
  std::vector<std::unique_ptr<Cliente>> clientes;
  for (int i = 0; i < 30; ++i) {
    clientes.push_back(std::make_unique<Cliente>(puerto(), "127.0.9." + std::to_string(i % 3 + 1)));
    if (i % 2) {
      ASSERT_TRUE(clientes.back()->enviar("GET /v1/equi"));  // half a request line
    }
  }
  ASSERT_TRUE(clientes[0]->enviar(CONSULTA.substr(0, 12)));
  auto parado = std::async(std::launch::async, [&] { http_->detener(); });
  ASSERT_EQ(parado.wait_for(20s), std::future_status::ready) << "detener() no volvió";
  for (auto& c : clientes) EXPECT_TRUE(c->cerrado_por_el_servidor());
  EXPECT_EQ(http(puerto(), "GET", "/v1/equipo/ABCDEFGHJKLM").estado, 0);
}

}  // namespace
}  // namespace kv::servidor::prueba
