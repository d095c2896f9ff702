// An odd clipboard owner for the clipboard tests. It takes the CLIPBOARD with the text of a file
// and answers every request for its one target as told (TARGETS lists it; other targets are
// refused):
//   kv_dueno_portapapeles DISPLAY ARCHIVO [--objetivo NOMBRE] [--sin-targets] [--trozo N]
//                         [--tipos TIPO/FORMATO,...] [--parar]
// --objetivo: the target's name, UTF8_STRING by default.
// --sin-targets: TARGETS is refused too.
// --trozo N: the text goes in INCR chunks of N bytes, however short; one property without it.
// --tipos: the type and format of the property, or of each chunk in turn (the empty one that ends
//   a transfer included), the last one for all that follow; the target's name and 8 by default.
// --parar: it stops itself (SIGSTOP) right after answering its first request for the text, as a
//   busy program would stall in the middle of a transfer.
// Prints "listo" once it owns the clipboard, "trozo N" after sending chunk N and "perdido" when
// another client takes the clipboard; transfers under way go on after that, as in most programs.
// Runs until it is killed.
#include <signal.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "cliente_prueba.h"
#include "plataforma/respuesta_xcb.h"

namespace {

struct Tipo {
  xcb_atom_t atomo;
  std::uint8_t formato;
};

struct Transferencia {
  xcb_window_t destino;
  xcb_atom_t propiedad;
  std::size_t hecho = 0;
  std::size_t trozos = 0;
};

xcb_connection_t* c;

xcb_atom_t atomo(const std::string& nombre) { return kv::atomo_xcb(c, nombre.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::ifstream archivo(argv[2], std::ios::binary);
  const std::string texto{std::istreambuf_iterator<char>(archivo), {}};
  std::size_t trozo = 0;
  bool parar = false, con_targets = true;
  std::string nombre_objetivo = "UTF8_STRING";
  std::vector<std::string> nombres_tipos;
  for (int i = 3; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--objetivo" && i + 1 < argc) {
      nombre_objetivo = argv[++i];
    } else if (a == "--sin-targets") {
      con_targets = false;
    } else if (a == "--trozo" && i + 1 < argc) {
      trozo = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--tipos" && i + 1 < argc) {
      nombres_tipos.clear();
      std::string_view lista = argv[++i];
      while (!lista.empty()) {
        const auto coma = lista.find(',');
        nombres_tipos.emplace_back(lista.substr(0, coma));
        lista = coma == std::string_view::npos ? std::string_view{} : lista.substr(coma + 1);
      }
    } else if (a == "--parar") {
      parar = true;
    } else {
      return 2;
    }
  }

  const xcb_window_t raiz = kv::prueba::conectar(argv[1], c);
  if (raiz == XCB_NONE) return 1;
  if (nombres_tipos.empty()) nombres_tipos.push_back(nombre_objetivo + "/8");
  std::vector<Tipo> tipos;
  for (const auto& t : nombres_tipos) {
    // MIME names hold a slash of their own.
    const auto barra = t.rfind('/');
    if (barra == std::string::npos) return 2;
    tipos.push_back({atomo(t.substr(0, barra)), static_cast<std::uint8_t>(std::stoi(t.substr(barra + 1)))});
  }
  const xcb_atom_t clipboard = atomo("CLIPBOARD"), targets = atomo("TARGETS"),
                   objetivo = atomo(nombre_objetivo), incr = atomo("INCR");

  const xcb_window_t ventana = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, ventana, raiz, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  if (!kv::prueba::tomar(c, ventana, clipboard)) return 1;
  std::puts("listo");
  std::fflush(stdout);

  // Writes the next chunk of `t` (the empty one at the end); true when that was the last.
  auto enviar = [&](Transferencia& t) {
    const Tipo& tipo = tipos[std::min(t.trozos, tipos.size() - 1)];
    const std::size_t n = std::min(trozo, texto.size() - t.hecho);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, t.destino, t.propiedad, tipo.atomo, tipo.formato,
                        static_cast<std::uint32_t>(n / (tipo.formato / 8)), texto.data() + t.hecho);
    xcb_flush(c);
    t.hecho += n;
    kv::prueba::anunciar("trozo", t.trozos++);
    return n == 0;
  };

  std::list<Transferencia> transferencias;
  while (xcb_generic_event_t* ev = xcb_wait_for_event(c)) {
    const std::uint8_t tipo_ev = ev->response_type & 0x7F;
    if (tipo_ev == XCB_SELECTION_CLEAR) {
      std::puts("perdido");
      std::fflush(stdout);
    } else if (tipo_ev == XCB_SELECTION_REQUEST) {
      const auto* p = reinterpret_cast<const xcb_selection_request_event_t*>(ev);
      auto r = kv::prueba::respuesta_a(*p);
      if (p->target == targets && con_targets && p->property != XCB_NONE) {
        const xcb_atom_t lista[] = {targets, objetivo};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, p->requestor, p->property, XCB_ATOM_ATOM, 32, 2, lista);
        r.property = p->property;
      } else if (p->target == objetivo && p->property != XCB_NONE) {
        r.property = p->property;
        if (trozo == 0) {
          const Tipo& tipo = tipos.front();
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, p->requestor, p->property, tipo.atomo, tipo.formato,
                              static_cast<std::uint32_t>(texto.size() / (tipo.formato / 8)), texto.data());
        } else {
          const std::uint32_t mascara = XCB_EVENT_MASK_PROPERTY_CHANGE;
          xcb_change_window_attributes(c, p->requestor, XCB_CW_EVENT_MASK, &mascara);
          const auto tam = static_cast<std::uint32_t>(texto.size());
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, p->requestor, p->property, incr, 32, 1, &tam);
          transferencias.push_back({p->requestor, p->property});
        }
      }
      xcb_send_event(c, 0, p->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&r));
      xcb_flush(c);
      if (parar && p->target == objetivo) {
        parar = false;
        raise(SIGSTOP);
      }
    } else if (tipo_ev == XCB_PROPERTY_NOTIFY) {
      const auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(ev);
      if (p->state == XCB_PROPERTY_DELETE) {
        for (auto t = transferencias.begin(); t != transferencias.end(); ++t) {
          if (t->destino != p->window || t->propiedad != p->atom) continue;
          if (enviar(*t)) transferencias.erase(t);
          break;
        }
      }
    }
    // Errors (a requestor's window gone) need nothing: that transfer simply never goes on.
    std::free(ev);
  }
  xcb_disconnect(c);
  return 0;
}
