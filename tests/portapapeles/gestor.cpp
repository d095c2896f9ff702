// A clipboard manager for the clipboard tests: it owns CLIPBOARD_MANAGER, as a desktop's does.
//   kv_gestor_portapapeles DISPLAY [--mudo | --copiar]
// By default it keeps an owner's text when asked, as gnome-settings-daemon's manager does: on
// SAVE_TARGETS it reads the targets to keep from the request's property (the owner's TARGETS
// when it names none), converts them all with one MULTIPLE (INCR too), takes the CLIPBOARD and
// answers the request; then it serves what it kept until another program takes the CLIPBOARD.
// --mudo: it never answers a request.
// --copiar: it answers no SAVE_TARGETS, as xfce4-clipman's daemon: it copies the targets of each
//   new owner one by one as that owner takes the CLIPBOARD and, when the owner goes, takes the
//   CLIPBOARD with all of them but the first copied (its copies are listed backwards and read up
//   to the last one but one).
// Prints "listo" once it owns CLIPBOARD_MANAGER, "pedido" at each SAVE_TARGETS request,
// "guardado N" once it owns the CLIPBOARD with N targets kept, "copiado N" after copying N
// targets of a new owner and "restaurado N" once it owns the CLIPBOARD with N of those.
// Runs until it is killed.
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cliente_prueba.h"
#include "plataforma/respuesta_xcb.h"

namespace {

// One target's data, as its owner gave it.
struct Dato {
  xcb_atom_t objetivo;
  xcb_atom_t tipo = XCB_NONE;
  std::uint8_t formato = 8;
  std::string bytes;
  bool incr = false;  // still coming in chunks
};

struct Envio {
  xcb_window_t destino;
  xcb_atom_t propiedad;
  const Dato* dato;
  std::size_t hecho = 0;
};

constexpr std::size_t TROZO = 64u << 10;
constexpr std::uint32_t PALABRAS = (64u << 20) / 4;

xcb_connection_t* c;
xcb_window_t ventana;
xcb_atom_t clipboard, gestor, targets, multiple, par, guardar, incr, lista_multiple;

using kv::prueba::anunciar;

xcb_atom_t atomo(const std::string& nombre) { return kv::atomo_xcb(c, nombre.c_str()); }

// Reads (and deletes, when `borrar`) a property; none when it is missing.
xcb_get_property_reply_t* propiedad(xcb_window_t w, xcb_atom_t p, bool borrar) {
  return xcb_get_property_reply(c, xcb_get_property(c, borrar, w, p, XCB_GET_PROPERTY_TYPE_ANY, 0, PALABRAS),
                                nullptr);
}

std::vector<xcb_atom_t> atomos(const xcb_get_property_reply_t* r) {
  if (!r || r->format != 32) return {};
  const auto* v = static_cast<const xcb_atom_t*>(xcb_get_property_value(r));
  return {v, v + xcb_get_property_value_length(r) / 4};
}

// The targets worth keeping of an owner's list.
std::vector<xcb_atom_t> de_datos(const std::vector<xcb_atom_t>& lista) {
  std::vector<xcb_atom_t> r;
  for (const xcb_atom_t a : lista)
    if (a != targets && a != multiple && a != guardar) r.push_back(a);
  return r;
}

// Takes `dato` from its property on our window: whole, or announced in chunks.
void recibir(Dato& dato, xcb_atom_t p) {
  auto* r = propiedad(ventana, p, true);
  if (r && r->type == incr) {
    dato.incr = true;
  } else if (r) {
    dato.tipo = r->type;
    dato.formato = r->format;
    dato.bytes.assign(static_cast<const char*>(xcb_get_property_value(r)),
                      static_cast<std::size_t>(xcb_get_property_value_length(r)));
  }
  std::free(r);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string_view modo = argc > 2 ? argv[2] : "";
  const bool mudo = modo == "--mudo", copiar = modo == "--copiar";
  if (argc > 3 || (!modo.empty() && !mudo && !copiar)) return 2;

  const xcb_window_t raiz = kv::prueba::conectar(argv[1], c);
  if (raiz == XCB_NONE) return 1;
  clipboard = atomo("CLIPBOARD");
  gestor = atomo("CLIPBOARD_MANAGER");
  targets = atomo("TARGETS");
  multiple = atomo("MULTIPLE");
  par = atomo("ATOM_PAIR");
  guardar = atomo("SAVE_TARGETS");
  incr = atomo("INCR");
  lista_multiple = atomo("KV_GESTOR_MULTIPLE");

  ventana = xcb_generate_id(c);
  const std::uint32_t mascara = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, ventana, raiz, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mascara);
  std::uint8_t evento_xfixes = 0;
  if (copiar) {
    const auto* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (!ext || !ext->present) return 1;
    std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
    evento_xfixes = ext->first_event;
    xcb_xfixes_select_selection_input(c, ventana, clipboard,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  }
  if (!kv::prueba::tomar(c, ventana, gestor)) return 1;
  std::puts("listo");
  std::fflush(stdout);

  std::list<Dato> ofrecidos;                            // what it serves on the CLIPBOARD
  std::list<Dato> recibidos;                            // what it is being given
  std::optional<xcb_selection_request_event_t> pedido;  // the SAVE_TARGETS request being served
  std::deque<xcb_atom_t> por_copiar;                    // --copiar: the targets still to copy
  std::list<Envio> envios;

  auto enviar = [](Envio& e) {
    const std::size_t n = std::min(TROZO, e.dato->bytes.size() - e.hecho);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, e.destino, e.propiedad, e.dato->tipo, e.dato->formato,
                        static_cast<std::uint32_t>(n / (e.dato->formato / 8)),
                        e.dato->bytes.data() + e.hecho);
    e.hecho += n;
    return n == 0;
  };
  auto servir = [&](const xcb_selection_request_event_t& p) {
    auto r = kv::prueba::respuesta_a(p);
    const auto dato = std::find_if(ofrecidos.begin(), ofrecidos.end(),
                                   [&](const Dato& d) { return d.objetivo == p.target; });
    if (p.property != XCB_NONE && p.target == targets) {
      std::vector<xcb_atom_t> lista{targets};
      for (const auto& d : ofrecidos) lista.push_back(d.objetivo);
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, p.requestor, p.property, XCB_ATOM_ATOM, 32,
                          static_cast<std::uint32_t>(lista.size()), lista.data());
      r.property = p.property;
    } else if (p.property != XCB_NONE && dato != ofrecidos.end()) {
      if (dato->bytes.size() <= TROZO) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, p.requestor, p.property, dato->tipo, dato->formato,
                            static_cast<std::uint32_t>(dato->bytes.size() / (dato->formato / 8)),
                            dato->bytes.data());
      } else {
        xcb_change_window_attributes(c, p.requestor, XCB_CW_EVENT_MASK, &mascara);
        const auto tam = static_cast<std::uint32_t>(dato->bytes.size());
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, p.requestor, p.property, incr, 32, 1, &tam);
        envios.push_back({p.requestor, p.property, &*dato});
      }
      r.property = p.property;
    }
    xcb_send_event(c, 0, p.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&r));
  };
  // Asks for the next target to copy, or says how many were copied.
  auto copiar_siguiente = [&] {
    if (por_copiar.empty()) return anunciar("copiado", recibidos.size());
    const xcb_atom_t objetivo = por_copiar.front();
    por_copiar.pop_front();
    xcb_convert_selection(c, ventana, clipboard, objetivo, objetivo, XCB_CURRENT_TIME);
  };
  // Once all of it came: keeps it, takes the CLIPBOARD and answers SAVE_TARGETS.
  auto guardado = [&](xcb_timestamp_t hora) {
    if (std::any_of(recibidos.begin(), recibidos.end(), [](const Dato& d) { return d.incr; })) return;
    envios.clear();
    ofrecidos.swap(recibidos);
    recibidos.clear();
    xcb_set_selection_owner(c, ventana, clipboard, hora);
    auto r = kv::prueba::respuesta_a(*pedido);
    r.property = pedido->property;
    xcb_send_event(c, 0, pedido->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&r));
    pedido.reset();
    anunciar("guardado", ofrecidos.size());
  };
  auto rechazar_guardado = [&] {
    auto r = kv::prueba::respuesta_a(*pedido);
    xcb_send_event(c, 0, pedido->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&r));
    pedido.reset();
    recibidos.clear();
  };
  // Converts `lista` with one MULTIPLE, each target into the property of its own name.
  auto pedir_varios = [&](const std::vector<xcb_atom_t>& lista) {
    std::vector<xcb_atom_t> pares;
    for (const xcb_atom_t a : de_datos(lista)) pares.insert(pares.end(), {a, a});
    if (pares.empty()) return rechazar_guardado();
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, ventana, lista_multiple, par, 32,
                        static_cast<std::uint32_t>(pares.size()), pares.data());
    xcb_convert_selection(c, ventana, clipboard, multiple, lista_multiple, pedido->time);
  };

  while (xcb_generic_event_t* ev = xcb_wait_for_event(c)) {
    const std::uint8_t tipo_ev = ev->response_type & 0x7F;
    if (copiar && tipo_ev == evento_xfixes + XCB_XFIXES_SELECTION_NOTIFY) {
      const auto* n = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(ev);
      if (n->owner == XCB_NONE) {
        // The owner went: what was copied comes back, but for the first target copied.
        ofrecidos = recibidos;
        if (!ofrecidos.empty()) ofrecidos.pop_back();
        xcb_set_selection_owner(c, ventana, clipboard, XCB_CURRENT_TIME);
        anunciar("restaurado", ofrecidos.size());
      } else if (n->owner != ventana) {
        recibidos.clear();
        por_copiar.clear();
        xcb_convert_selection(c, ventana, clipboard, targets, targets, XCB_CURRENT_TIME);
      }
    } else if (tipo_ev == XCB_SELECTION_REQUEST) {
      const auto& p = *reinterpret_cast<const xcb_selection_request_event_t*>(ev);
      if (p.selection == gestor && p.target == guardar) std::puts("pedido"), std::fflush(stdout);
      // Neither the silent manager nor xfce4-clipman's kind answers anything on CLIPBOARD_MANAGER.
      if (p.selection == clipboard && !mudo) {
        servir(p);
      } else if (mudo || copiar) {
        // no answer
      } else if (p.target != guardar || pedido) {
        auto r = kv::prueba::respuesta_a(p);
        xcb_send_event(c, 0, p.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&r));
      } else {
        pedido = p;
        if (p.property == XCB_NONE) {
          xcb_convert_selection(c, ventana, clipboard, targets, targets, p.time);
        } else {
          auto* r = xcb_get_property_reply(
              c, xcb_get_property(c, 0, p.requestor, p.property, XCB_ATOM_ATOM, 0, 1024), nullptr);
          pedir_varios(atomos(r));
          std::free(r);
        }
      }
    } else if (tipo_ev == XCB_SELECTION_NOTIFY) {
      const auto& n = *reinterpret_cast<const xcb_selection_notify_event_t*>(ev);
      if (n.requestor == ventana && n.selection == clipboard) {
        if (n.target == targets) {
          auto* r = n.property != XCB_NONE ? propiedad(ventana, n.property, true) : nullptr;
          const auto lista = atomos(r);
          std::free(r);
          if (copiar) {
            const auto datos = de_datos(lista);
            por_copiar.assign(datos.begin(), datos.end());
            copiar_siguiente();
          } else if (pedido) {
            pedir_varios(lista);
          }
        } else if (n.target == multiple && pedido) {
          if (n.property == XCB_NONE) {
            rechazar_guardado();
          } else {
            auto* r = propiedad(ventana, n.property, true);
            const auto pares = atomos(r);
            std::free(r);
            // A target the owner could not convert came back without its property.
            for (std::size_t i = 0; i + 1 < pares.size(); i += 2) {
              if (pares[i + 1] == XCB_NONE) continue;
              recibir(recibidos.emplace_back(Dato{pares[i]}), pares[i + 1]);
            }
            guardado(n.time);
          }
        } else if (copiar && n.property != XCB_NONE) {
          // Copies go to the front: the list ends with the first one.
          recibir(recibidos.emplace_front(Dato{n.target}), n.property);
          if (!recibidos.front().incr) copiar_siguiente();
        } else if (copiar) {
          copiar_siguiente();
        }
      }
    } else if (tipo_ev == XCB_PROPERTY_NOTIFY) {
      const auto& p = *reinterpret_cast<const xcb_property_notify_event_t*>(ev);
      if (p.window == ventana && p.state == XCB_PROPERTY_NEW_VALUE) {
        // A chunk of a target coming in chunks, into the property of its name.
        const auto dato = std::find_if(recibidos.begin(), recibidos.end(),
                                       [&](const Dato& d) { return d.incr && d.objetivo == p.atom; });
        if (dato != recibidos.end()) {
          auto* r = propiedad(ventana, p.atom, true);
          const auto n = r ? static_cast<std::size_t>(xcb_get_property_value_length(r)) : 0;
          if (n == 0) {
            dato->incr = false;
          } else {
            dato->tipo = r->type;
            dato->formato = r->format;
            dato->bytes.append(static_cast<const char*>(xcb_get_property_value(r)), n);
          }
          std::free(r);
          if (!dato->incr && copiar) copiar_siguiente();
          if (!dato->incr && pedido) guardado(p.time);
        }
      } else if (p.state == XCB_PROPERTY_DELETE) {
        for (auto e = envios.begin(); e != envios.end(); ++e) {
          if (e->destino != p.window || e->propiedad != p.atom) continue;
          if (enviar(*e)) envios.erase(e);
          break;
        }
      }
    } else if (tipo_ev == XCB_SELECTION_CLEAR && !copiar) {
      // Another program copied: what was kept is no longer the clipboard's.
      if (reinterpret_cast<const xcb_selection_clear_event_t*>(ev)->selection == clipboard) {
        envios.clear();
        ofrecidos.clear();
      }
    }
    xcb_flush(c);
    std::free(ev);
  }
  xcb_disconnect(c);
  return 0;
}
