// Voice across a real local session, run by hand: two program cores in two processes, each
// with SDL's disk audio driver, a real kivotel-servidor, the real session hooks.
//
//   build/bench/voz/voz_aceptacion [--relevo] [carpeta]
//
// With --relevo both sides drop direct paths, so everything goes through the relay.
// The technician's microphone reads a 3-second 48 kHz stereo float speech-like file; the
// assisted computer's speaker (44.1 kHz stereo 16-bit) writes its file. The technician opens
// the microphone 1 s into the session and closes it when the file has played. Printed: the
// datagrams per second and their size while open and while closed, the longest playback
// queue, and the correlation between what the speaker played and the mu-law round trip of
// the input as the microphone delivered it (silence left out on both sides).
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/apoyo/espera.h"
#include "../../tests/servidor/proceso.h"
#include "estado/accesos.h"
#include "red/camino.h"
#include "red/red.h"
#include "voz/audio_sdl.h"
#include "voz/voz.h"

// Read by lanzar_lado, which hands the whole parent environment on to each child after that side's
// own entries.
extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Reloj = std::chrono::steady_clock;
using kv::prueba::esperar_que;

// Both signals are resampled to 16 kHz (the 16000 steps below), so the reference and the heard
// samples are compared at that common rate.
constexpr double SEGUNDOS_VOZ = 3.0;
constexpr int TASA_MICRO = 48000, TASA_BOCINAS = 44100;

// The network state wants a repainter; no window exists here, so repaint requests are dropped.
struct Repintos final : kv::Repintador {
  void pedir_repintado() noexcept override {}
};

std::string hex(const kv::LlaveEquipo::Semilla& s) {
  std::string r;
  // Two lowercase digits per byte, high nibble first: byte 0xa3 becomes "a3", so a seed travels on
  // the command line as text twice its length.
  for (auto b : s) r += "0123456789abcdef"[b >> 4], r += "0123456789abcdef"[b & 15];
  return r;
}

kv::LlaveEquipo::Semilla de_hex(const std::string& t) {
  kv::LlaveEquipo::Semilla s{};
  // Inverse of hex: reads two characters per byte from the start of the string.
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<std::uint8_t>(std::stoi(t.substr(2 * i, 2), nullptr, 16));
  return s;
}

// ---- One side, in its own process -------------------------------------------------------------

struct Lado {
  // Declared first, so it is destroyed after ctx and red.
  kv::Runtime rt{4, 8};
  kv::ContextoRed ctx;
  kv::ManejadorTarea red;
  // Every time a side prints is milliseconds from its own construction, so figures from the two
  // logs are never on a common clock; the orchestrator only subtracts times taken from one log.
  Reloj::time_point t0 = Reloj::now();

  // Wires the real session hooks (route description, voice on SDL audio, network flags, path
  // diagnosis) into the services, then starts the network task bound to an ephemeral loopback UDP
  // port.
  Lado(const kv::LlaveEquipo& llave, const std::string& base, const std::string& relevo, std::uint16_t desc) {
    ctx.estado = kv::crear_estado();
    ctx.gui = std::make_shared<Repintos>();
    ctx.bloqueo = &rt.bloqueo();
    auto s = std::make_shared<kv::ServiciosRed>();
    s->sesion.describir_ruta = [](const std::shared_ptr<kv::net::Connection>& c) {
      return kv::describe_route(*c);
    };
    s->sesion.iniciar_voz = [ex = rt.ejecutor()](const std::shared_ptr<kv::net::Connection>& c) {
      return kv::start_voice(ex, c, kv::sdl_audio_system());
    };
    s->banderas_red = [](const kv::net::Endpoint& n) { return kv::network_flags(n); };
    s->diagnosticar_camino = [gui = ctx.gui](std::shared_ptr<kv::net::Connection> c, kv::ManejadorEstado h,
                                             kv::LadoSesion l) {
      return kv::diagnose_path(std::move(c), std::move(h), gui, l);
    };
    ctx.servicios = s;
    kv::OpcionesRed op;
    op.llave = llave;
    op.relevo = relevo;
    op.puerto_descubrimiento = desc;
    op.enlace = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    // Launched only after ctx.servicios is filled in, so the network task finds the hooks in
    // place; the handle stays a member for the side's whole life.
    red = kv::lanzar(rt.ejecutor(), "red", kv::start_network(base, ctx, op));
  }
  template <class F>
  auto con_estado(F f) {
    // The state lock is held for the whole call of f, and whatever f returns is handed back to the
    // caller.
    kv::GuardaEstado g = kv::lock_state(ctx.estado);
    return f(*g);
  }
  long ms() const {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Reloj::now() - t0).count());
  }
  void muestra() {
    auto& c = kv::voice_counters();
    // Field order here (time, datagrams sent, bytes sent, datagrams received, longest queue) is
    // the order leer_registro reads them back in.
    std::printf("muestra %ld %llu %llu %llu %llu\n", ms(), (unsigned long long)c.datagramas_enviados.load(),
                (unsigned long long)c.bytes_enviados.load(),
                (unsigned long long)c.datagramas_recibidos.load(), (unsigned long long)c.max_cola.load());
    // stdout is a file in the child, so without the flush lines would sit in a buffer while the
    // orchestrator polls the log for "listo".
    std::fflush(stdout);
  }
  void evento(const char* nombre) {
    std::printf("evento %s %ld\n", nombre, ms());
    std::fflush(stdout);
  }
  bool en_linea() {
    // Up to 30 s for the side to report itself online; on timeout both roles exit with status 2.
    if (!esperar_que([&] { return con_estado([](kv::Estado& e) { return e.en_linea == 1; }); }, 30s))
      return false;
    // Set by the orchestrator under --relevo; the hook goes on the node only once it is online,
    // after which direct paths are dropped.
    if (std::getenv("KV_SIN_DIRECTA")) {
      kv::net::EndpointConfig::Test t;
      t.drop_direct = true;
      con_estado([](kv::Estado& e) { return e.nodo; })->set_test_hooks_for_testing(t);
    }
    return true;
  }
  // Samples the counters every 50 ms while `seguir` holds.
  template <class F>
  void muestrear_mientras(F seguir, std::chrono::milliseconds limite) {
    // limite caps the loop even if seguir stays true; one more sample after the loop records the
    // final counters, which the orchestrator reads through muestras.back().
    const auto fin = Reloj::now() + limite;
    while (seguir() && Reloj::now() < fin) {
      muestra();
      std::this_thread::sleep_for(50ms);
    }
    muestra();
  }
  void muestrear_durante(std::chrono::milliseconds d) {
    const auto fin = Reloj::now() + d;
    // The cap is a second beyond d, so the loop's own deadline is what ends it.
    muestrear_mientras([&] { return Reloj::now() < fin; }, d + 1s);
  }
};

// Arguments as laid out by orquestar: a[2] own seed in hex, a[3] the technician's address text,
// a[4] HTTP base, a[5] relay URL, a[6] discovery port.
int asistido(char** a) {
  const kv::LlaveEquipo llave(de_hex(a[2]));
  Lado l(llave, a[4], a[5], static_cast<std::uint16_t>(std::stoi(a[6])));
  // The technician is remembered: no key and no question.
  l.con_estado([&](kv::Estado& e) {
    // Added before going online, so an incoming session from that address needs no key and no
    // question.
    e.accesos.push_back(kv::Acceso{a[3], "Técnico", 1, 1, kv::Permisos{}});
  });
  if (!l.en_linea()) return 2;
  // The orchestrator launches the technician only after seeing this line in the log.
  l.evento("listo");
  auto hay = [&] { return l.con_estado([](kv::Estado& e) { return e.sesion_entrante.has_value(); }); };
  // Samples until an incoming session appears, then for as long as it lasts, each phase capped at
  // 60 s.
  l.muestrear_mientras([&] { return !hay(); }, 60s);
  l.evento("sesion");
  l.muestrear_mientras(hay, 60s);
  l.evento("fin");
  l.rt.detener();
  return 0;
}

// Same argument layout as asistido, with a[3] the assisted side's address text, used to connect.
int tecnico(char** a) {
  const kv::LlaveEquipo llave(de_hex(a[2]));
  Lado l(llave, a[4], a[5], static_cast<std::uint16_t>(std::stoi(a[6])));
  if (!l.en_linea()) return 2;
  std::shared_ptr<kv::net::Endpoint> nodo = l.con_estado([](kv::Estado& e) { return e.nodo; });
  auto intento =
      kv::lanzar(l.rt.ejecutor(), "conectar", kv::connect_by_code(a[3], "Técnico", "", a[4], nodo, l.ctx));
  // Up to 40 s for the outgoing session to exist; otherwise exit status 3.
  if (!esperar_que([&] { return l.con_estado([](kv::Estado& e) { return e.sesion_saliente.has_value(); }); },
                   40s))
    return 3;
  l.evento("sesion");
  std::string ruta = l.con_estado([](kv::Estado& e) { return e.sesion_saliente->ruta; });
  // Parsed back by leer_registro, which keeps what follows "ruta ".
  std::printf("ruta %s\n", ruta.c_str());
  // Timeline: 1 s with the microphone closed, open for 3000 + 600 = 3600 ms, then 1 s closed
  // again; the orchestrator's figures come from the abierto and cerrado marks between these
  // phases.
  l.muestrear_durante(1000ms);
  l.evento("abierto");
  l.con_estado([](kv::Estado& e) { e.sesion_saliente->voz->drive_microphone(true); });
  l.muestrear_durante(std::chrono::milliseconds(long(SEGUNDOS_VOZ * 1000) + 600));
  l.con_estado([](kv::Estado& e) { e.sesion_saliente->voz->drive_microphone(false); });
  l.evento("cerrado");
  l.muestrear_durante(1000ms);
  std::shared_ptr<kv::net::Connection> enlace;
  l.con_estado([&](kv::Estado& e) {
    // The end message goes out and the link is captured under the lock; the close itself runs as
    // its own task after a delay.
    e.sesion_saliente->salida.enviar(kv::Mensaje(kv::proto::Fin{}));
    enlace = e.sesion_saliente->enlace;
  });
  kv::lanzar(l.rt.ejecutor(), "cierre", kv::close_after_delay(enlace));
  // Up to 10 s for the connect attempt's task to finish before the runtime is stopped.
  esperar_que([&] { return intento.terminada(); }, 10s);
  l.evento("fin");
  l.rt.detener();
  return 0;
}

// ---- The orchestrator -------------------------------------------------------------------------

// A speech-like signal: a voiced source with a wandering pitch and its harmonics, syllable
// envelopes and short noise bursts, slightly different on the two channels.
void escribir_voz(const fs::path& p) {
  // Fixed seed, so each run writes the same input file.
  std::mt19937 azar(7);
  std::normal_distribution<float> ruido(0.0f, 1.0f);
  std::ofstream f(p, std::ios::binary);
  // 3 s at 48 kHz is 144000 frames, each two native-endian float32 values (left then right),
  // 1,152,000 bytes in all.
  const int n = int(SEGUNDOS_VOZ * TASA_MICRO);
  double fase = 0;
  for (int i = 0; i < n; ++i) {
    const double t = double(i) / TASA_MICRO;
    // The pitch wanders between 140 - 40 - 15 = 85 Hz and 140 + 40 + 15 = 195 Hz.
    const double f0 = 140 + 40 * std::sin(2 * M_PI * 0.7 * t) + 15 * std::sin(2 * M_PI * 3.1 * t);
    fase += 2 * M_PI * f0 / TASA_MICRO;
    double voz = 0;
    // Harmonics up to 3500 Hz, every third one boosted 1.6 times; at f0 = 140 that is k = 1 to 24,
    // since 25 * 140 is not below 3500.
    for (int k = 1; k * f0 < 3500; ++k) voz += std::sin(k * fase) / k * (k % 3 == 0 ? 1.6 : 1.0);
    // The 2.3 Hz sine clipped at zero leaves half of each period silent, giving syllable gaps.
    const double silaba = std::pow(std::max(0.0, std::sin(2 * M_PI * 2.3 * t)), 0.6);
    // A noise burst in the last 0.12 s of every 0.9 s.
    const double fricativa = std::fmod(t, 0.9) > 0.78 ? 0.25 : 0.0;
    const float l = float(0.22 * silaba * voz + fricativa * ruido(azar) * 0.5 + 0.01 * ruido(azar));
    const float r = 0.9f * l + 0.01f * ruido(azar);
    f.write(reinterpret_cast<const char*>(&l), 4);
    f.write(reinterpret_cast<const char*>(&r), 4);
  }
}

std::vector<std::byte> leer(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  // A file that cannot be opened gives an empty vector.
  std::vector<char> v((std::istreambuf_iterator<char>(f)), {});
  std::vector<std::byte> b(v.size());
  std::memcpy(b.data(), v.data(), v.size());
  return b;
}

pid_t lanzar_lado(const std::string& programa, std::vector<std::string> args, const fs::path& log,
                  std::vector<std::string> entorno) {
  // The side's own entries come first, then the whole parent environment.
  for (char** e = environ; *e; ++e) entorno.emplace_back(*e);
  std::vector<char*> argv, envp;
  // The program itself is argv[0]; the child re-enters main and picks its role from argv[1].
  args.insert(args.begin(), programa);
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : entorno) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's stdout goes to its log, truncated at each launch; that is how the sample and event
  // lines reach the orchestrator.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // -1 signals a failed spawn.
  if (posix_spawn(&pid, programa.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

struct Muestra {
  long ms;
  unsigned long long enviados, bytes, recibidos, max_cola;
};
struct Registro {
  std::vector<Muestra> muestras;
  std::map<std::string, long> eventos;
  std::string ruta;
};

// Also called on logs still being written while polling; lines of unknown type are ignored, and a
// repeated event keeps its last time.
Registro leer_registro(const fs::path& p) {
  Registro r;
  std::ifstream f(p);
  std::string linea;
  while (std::getline(f, linea)) {
    std::istringstream in(linea);
    std::string tipo;
    in >> tipo;
    if (tipo == "muestra") {
      Muestra m{};
      in >> m.ms >> m.enviados >> m.bytes >> m.recibidos >> m.max_cola;
      r.muestras.push_back(m);
    } else if (tipo == "evento") {
      std::string nombre;
      long ms;
      in >> nombre >> ms;
      r.eventos[nombre] = ms;
    } else if (tipo == "ruta") {
      // Skips the "ruta " prefix, keeping any spaces in the route text.
      r.ruta = linea.substr(5);
    }
  }
  return r;
}

// The counter sample nearest to `ms` (the last one at or before it).
const Muestra& en(const Registro& r, long ms) {
  // Starting from the first sample means a time before every sample still yields the first one.
  const Muestra* m = &r.muestras.front();
  for (const auto& x : r.muestras)
    if (x.ms <= ms) m = &x;
  return *m;
}

// Pearson correlation over the first min(a, b) elements.
double correlacion(const std::vector<double>& a, const std::vector<double>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  double ma = 0, mb = 0;
  for (std::size_t i = 0; i < n; ++i) ma += a[i], mb += b[i];
  ma /= double(n), mb /= double(n);
  double sab = 0, saa = 0, sbb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return sab / std::sqrt(saa * sbb);
}

// The correlation of what was heard with the reference, found again block by block: the
// playback cap drops the oldest samples when the speaker falls behind, and a lost datagram is
// a gap, so each block of 160 heard samples is matched at its best place in the reference,
// never behind the previous block.
double correlacion_alineada(const std::vector<double>& oido, const std::vector<double>& ref) {
  // At 16 kHz a block is 10 ms and the search reaches 8000 samples, 0.5 s, ahead of the current
  // reference position.
  constexpr std::size_t B = 160, SALTO = 8000;
  std::vector<double> a, b;
  std::size_t p = 0;
  for (std::size_t i = 0; i + B <= oido.size() && p + B <= ref.size(); i += B) {
    std::size_t mejor_d = 0;
    // Below any correlation, so the first offset tried becomes the best at once.
    double mejor = -2;
    for (std::size_t d = 0; d <= SALTO && p + d + B <= ref.size(); ++d) {
      // An exact match ends the search without computing the correlation.
      if (std::equal(oido.begin() + long(i), oido.begin() + long(i + B), ref.begin() + long(p + d))) {
        mejor_d = d;
        break;
      }
      const double c =
          correlacion(std::vector<double>(oido.begin() + long(i), oido.begin() + long(i + B)),
                      std::vector<double>(ref.begin() + long(p + d), ref.begin() + long(p + d + B)));
      if (c > mejor) mejor = c, mejor_d = d;
    }
    a.insert(a.end(), oido.begin() + long(i), oido.begin() + long(i + B));
    b.insert(b.end(), ref.begin() + long(p + mejor_d), ref.begin() + long(p + mejor_d + B));
    // The next search starts just past the matched block: a block matched at d = 40 from p = 0
    // moves p to 200.
    p += mejor_d + B;
  }
  return a.empty() ? 0 : correlacion(a, b);
}

int orquestar(const std::string& programa, fs::path dir, bool relevo_solo) {
  fs::create_directories(dir);
  const fs::path entrada = dir / "entrada-48k-estereo-f32.raw";
  escribir_voz(entrada);

  // The server keeps its data under dir/servidor.
  kv::servidor::prueba::Proceso servidor(dir / "servidor");
  if (!servidor.listo()) {
    std::fprintf(stderr, "no arrancó kivotel-servidor\n");
    return 1;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(servidor.http());
  const std::string relevo = "kivotel://127.0.0.1:" + std::to_string(servidor.relevo());
  const std::string desc = std::to_string(servidor.descubrimiento());
  // Fresh random identities for both sides on every run.
  kv::LlaveEquipo::Semilla sa{}, st{};
  randombytes_buf(sa.data(), sa.size());
  randombytes_buf(st.data(), st.size());
  const kv::LlaveEquipo la(sa), lt(st);
  // Each side gets its own HOME and XDG folders, so the two processes share no stored state, and
  // both use SDL's disk driver.
  auto entorno = [&](const std::string& lado, std::vector<std::string> audio) {
    fs::create_directories(dir / lado);
    audio.push_back("HOME=" + (dir / lado).string());
    audio.push_back("XDG_CONFIG_HOME=" + (dir / lado / "config").string());
    audio.push_back("XDG_DATA_HOME=" + (dir / lado / "data").string());
    audio.push_back("SDL_AUDIODRIVER=disk");
    if (relevo_solo) audio.push_back("KV_SIN_DIRECTA=1");
    return audio;
  };
  const fs::path bocinas = dir / "bocinas-asistido-44k-estereo-s16.raw";
  const pid_t pa =
      lanzar_lado(programa, {"asistido", hex(sa), kv::address_text(lt.publica()), base, relevo, desc},
                  dir / "asistido.log",
                  entorno("asistido", {"SDL_DISKAUDIOFILE=" + bocinas.string(),
                                       "SDL_AUDIO_FREQUENCY=" + std::to_string(TASA_BOCINAS),
                                       "SDL_AUDIO_CHANNELS=2", "SDL_AUDIO_FORMAT=S16"}));
  // Up to 40 s for the assisted side's "listo"; otherwise it is killed and the run fails.
  if (!esperar_que([&] { return leer_registro(dir / "asistido.log").eventos.contains("listo"); }, 40s)) {
    std::fprintf(stderr, "el lado asistido no quedó en línea\n");
    ::kill(pa, SIGKILL);
    return 1;
  }
  // The technician's microphone reads the generated file; its speaker writes a file of its own,
  // unused in the figures.
  const pid_t pt = lanzar_lado(
      programa, {"tecnico", hex(st), kv::address_text(la.publica()), base, relevo, desc}, dir / "tecnico.log",
      entorno("tecnico", {"SDL_DISKAUDIOFILEIN=" + entrada.string(),
                          "SDL_DISKAUDIOFILE=" + (dir / "bocinas-tecnico.raw").string(),
                          "SDL_AUDIO_FREQUENCY=" + std::to_string(TASA_MICRO), "SDL_AUDIO_CHANNELS=2",
                          "SDL_AUDIO_FORMAT=F32"}));
  int st_t = 0, st_a = 0;
  ::waitpid(pt, &st_t, 0);
  ::waitpid(pa, &st_a, 0);
  if (!WIFEXITED(st_t) || WEXITSTATUS(st_t) != 0 || !WIFEXITED(st_a) || WEXITSTATUS(st_a) != 0) {
    std::fprintf(stderr, "un lado falló (técnico %d, asistido %d); ver %s\n", st_t, st_a, dir.c_str());
    return 1;
  }
  const Registro rt = leer_registro(dir / "tecnico.log");
  const Registro ra = leer_registro(dir / "asistido.log");

  // Datagrams while open (200 ms in from either edge) and while closed.
  const long abierto = rt.eventos.at("abierto"), cerrado = rt.eventos.at("cerrado");
  // The end sample is taken 200 ms past cerrado, so datagrams still leaving just after the close
  // count as open.
  const Muestra a0 = en(rt, abierto), a1 = en(rt, cerrado + 200);
  // Per second over the open span: 180 datagrams in 3600 ms would give 180 * 1000 / 3600 = 50.
  const double por_segundo = double(a1.enviados - a0.enviados) * 1000.0 / double(cerrado - abierto);
  // The max with 1 keeps the division defined when nothing was sent.
  const double tam = double(a1.bytes - a0.bytes) / double(std::max(1ull, a1.enviados - a0.enviados));
  // Datagrams sent between the session starting and the microphone opening, the closed second.
  const auto antes = en(rt, abierto).enviados - en(rt, rt.eventos.at("sesion")).enviados;
  // Datagrams sent from 200 ms after closing to the last sample.
  const auto despues = rt.muestras.back().enviados - en(rt, cerrado + 200).enviados;
  std::printf("ruta al empezar: %s\n", rt.ruta.c_str());
  std::printf("micrófono abierto %.2f s: %llu datagramas de %.0f bytes, %.1f por segundo\n",
              double(cerrado - abierto) / 1000.0, a1.enviados - a0.enviados, tam, por_segundo);
  std::printf(
      "micrófono cerrado: %llu datagramas en el segundo antes de abrir, %llu en los 0,8 s tras cerrar\n",
      antes, despues);
  const auto max_cola = ra.muestras.back().max_cola;
  std::printf(
      "datagramas recibidos por el asistido: %llu; cola de reproducción máxima: %llu muestras (%.0f ms)\n",
      ra.muestras.back().recibidos, max_cola, double(max_cola) / 16.0);

  // What the microphone delivered, through mu-law: the reference.
  auto [tx, rx] = kv::cola<kv::TrozoVoz>();
  kv::EstadoMicro micro;
  micro.emisor = std::move(tx);
  micro.nivel = std::make_shared<kv::NivelVoz>(0);
  micro.canales = 2;
  micro.paso = 16000.0f / float(TASA_MICRO);
  kv::microphone_callback(micro, kv::FormatoMuestra::F32, leer(entrada));
  std::vector<double> referencia;
  // A single receive: one chunk, or nothing if the queue is empty.
  const auto trozo = rx.intentar_recibir();
  for (auto s : trozo.value_or(kv::TrozoVoz{})) {
    const auto d = kv::mulaw_decode(kv::mulaw_encode(s));
    // Zero samples are dropped, as they are from the heard side, so silence counts on neither
    // side.
    if (d != 0) referencia.push_back(d);
  }
  // What the speaker played: replay its sample-and-hold from the start of a device buffer
  // (SDL writes silent buffers while the device waits to start; which start is found by
  // trying) and keep the sample taken at each crossing.
  const auto b = leer(bocinas);
  // S16 stereo has 4 bytes per frame; only the left sample, the first 2 bytes, is read.
  const std::size_t frames = b.size() / 4;
  // The start that reproduces the most of the reference in its first run wins.
  std::vector<double> oido;
  std::size_t mejor_prefijo = 0;
  // Candidate starts are every buffer boundary within the first 16 buffers, for each of the three
  // buffer sizes tried.
  for (std::size_t buffer : {1024u, 2048u, 4096u}) {
    for (std::size_t k = 0; k * buffer < std::min<std::size_t>(frames, 16 * buffer); ++k) {
      std::vector<double> candidato;
      float fase = 0;
      // The phase accumulator samples at 16000/44100, about 0.363 per frame, so one sample is
      // taken about every 2.76 frames.
      const float paso = 16000.0f / float(TASA_BOCINAS);
      for (std::size_t f = k * buffer; f < frames; ++f) {
        fase += paso;
        bool toma = false;
        while (fase >= 1.0f) fase -= 1.0f, toma = true;
        std::int16_t v;
        std::memcpy(&v, b.data() + f * 4, 2);
        if (toma && v != 0) candidato.push_back(v);
      }
      const auto fin =
          std::mismatch(candidato.begin(), candidato.end(), referencia.begin(), referencia.end());
      const auto prefijo = std::size_t(fin.first - candidato.begin());
      // Keeps the candidate whose start matches the longest prefix of the reference; the first
      // candidate is always kept so oido is never left empty.
      if (prefijo > mejor_prefijo || oido.empty()) mejor_prefijo = prefijo, oido = std::move(candidato);
    }
  }
  const double mejor = correlacion_alineada(oido, referencia);
  const std::size_t mejor_n = oido.size();
  std::printf("voz: %zu muestras de referencia, %zu oídas; correlación %.4f\n", referencia.size(), mejor_n,
              mejor);
  std::printf("archivos en %s\n", dir.c_str());
  // Passes only if the correlation is above 0.9, the mean datagram size is exactly 321 bytes, and
  // nothing was sent while the microphone was closed.
  return mejor > 0.9 && tam == 321 && antes == 0 && despues == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  ::signal(SIGPIPE, SIG_IGN);
  try {
    // The child roles are chosen by argv[1] when the six role arguments are present.
    if (argc >= 7 && std::string(argv[1]) == "asistido") return asistido(argv);
    if (argc >= 7 && std::string(argv[1]) == "tecnico") return tecnico(argv);
    int i = 1;
    // --relevo is recognised only as the first argument, before the folder.
    const bool relevo = argc > i && std::string(argv[i]) == "--relevo";
    if (relevo) ++i;
    // Without a folder, a fresh one under the temporary directory named by this process's pid.
    const fs::path dir =
        argc > i ? fs::path(argv[i]) : fs::temp_directory_path() / ("kv-voz-" + std::to_string(::getpid()));
    // /proc/self/exe makes both children run this same binary.
    return orquestar(fs::canonical("/proc/self/exe").string(), dir, relevo);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
