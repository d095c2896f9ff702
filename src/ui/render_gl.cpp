// The OpenGL renderer: ImGui's packaged OpenGL 3 backend plus our texture and read-back code.
#include <SDL2/SDL_opengl.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>

#include <cstring>

#include "ui/renderizador.h"

namespace kv::ui {
namespace {

// Renderizador over an SDL OpenGL 3.0 context. The calls go in order: iniciar creates the context
// and reads the largest texture size, iniciar_plataforma hooks ImGui's SDL and OpenGL 3 backends,
// subir_fuentes creates the backend's device objects, and then dibujar runs once per frame.
// Textures are plain GL texture names carried inside ImTextureID.
class RenderGl final : public Renderizador {
 public:
  std::uint32_t banderas_ventana() const override { return SDL_WINDOW_OPENGL; }

  Resultado<void> iniciar(SDL_Window* v) override {
    ventana_ = v;
    // A 3.0 context matches the "#version 130" shaders requested from the ImGui backend.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    ctx_ = SDL_GL_CreateContext(v);
    if (!ctx_) return fallo("no se pudo crear el contexto OpenGL", {SDL_GetError()});
    SDL_GL_MakeCurrent(v, ctx_);
    // A swap interval of 1 ties SDL_GL_SwapWindow to the display refresh.
    SDL_GL_SetSwapInterval(1);
    GLint lado = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &lado);
    // 0 stands for an unknown limit when the query fails or returns nothing useful.
    lado_maximo_ = lado > 0 ? std::uint32_t(lado) : 0;
    return {};
  }

  std::uint32_t lado_maximo_textura() const override { return lado_maximo_; }

  void iniciar_plataforma(SDL_Window* v) override {
    ImGui_ImplSDL2_InitForOpenGL(v, ctx_);
    // backend_ records whether the OpenGL backend started; subir_fuentes fails and cerrar skips
    // the shutdown when it did not.
    backend_ = ImGui_ImplOpenGL3_Init("#version 130");
  }

  Resultado<void> subir_fuentes() override {
    if (!backend_) return fallo("no se pudo iniciar el dibujo OpenGL");
    if (!ImGui_ImplOpenGL3_CreateDeviceObjects()) return fallo("no se pudieron crear los recursos de OpenGL");
    return {};
  }

  void nuevo_cuadro() override { ImGui_ImplOpenGL3_NewFrame(); }

  // Clears to white, draws the ImGui data and, when captura is given, reads the frame back before
  // the swap, while the back buffer still holds it.
  Resultado<void> dibujar(ImDrawData* datos, std::optional<Imagen>* captura) override {
    int w = 0, h = 0;
    SDL_GL_GetDrawableSize(ventana_, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(1, 1, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(datos);
    if (captura && w > 0 && h > 0) {
      Imagen img{std::uint32_t(w), std::uint32_t(h), std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
      glReadBuffer(GL_BACK);
      // A pack alignment of 1 makes rows exactly w × 4 bytes, matching the vector's size.
      glPixelStorei(GL_PACK_ALIGNMENT, 1);
      glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, img.pixeles.data());
      // OpenGL rows run bottom to top.
      std::vector<std::uint8_t> fila(std::size_t(w) * 4);
      // Rows y and h − 1 − y are swapped for the top half only; for h = 5 that swaps 0↔4 and 1↔3,
      // and the middle row 2 stays put.
      for (int y = 0; y < h / 2; ++y) {
        auto* a = img.pixeles.data() + std::size_t(y) * w * 4;
        auto* b = img.pixeles.data() + std::size_t(h - 1 - y) * w * 4;
        std::memcpy(fila.data(), a, fila.size());
        std::memcpy(a, b, fila.size());
        std::memcpy(b, fila.data(), fila.size());
      }
      *captura = std::move(img);
    }
    SDL_GL_SwapWindow(ventana_);
    return {};
  }

  ImTextureID crear_textura(std::uint32_t ancho, std::uint32_t alto, const std::uint8_t* rgba) override {
    GLuint t = 0;
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_2D, t);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Source rows are read as tightly packed width × 4 bytes with no row padding.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, GLsizei(ancho), GLsizei(alto), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 rgba);
    // The GL name is widened through uintptr_t to fit the pointer-sized id; actualizar_textura and
    // destruir_textura undo the same cast.
    return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(t));
  }

  void actualizar_textura(ImTextureID id, std::uint32_t x, std::uint32_t y, std::uint32_t ancho,
                          std::uint32_t alto, const std::uint8_t* rgba) override {
    glBindTexture(GL_TEXTURE_2D, GLuint(reinterpret_cast<std::uintptr_t>(id)));
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    // x and y are texel offsets into the existing texture; the rectangle has to lie inside the
    // size it was created with.
    glTexSubImage2D(GL_TEXTURE_2D, 0, GLint(x), GLint(y), GLsizei(ancho), GLsizei(alto), GL_RGBA,
                    GL_UNSIGNED_BYTE, rgba);
  }

  void destruir_textura(ImTextureID id) override {
    GLuint t = GLuint(reinterpret_cast<std::uintptr_t>(id));
    glDeleteTextures(1, &t);
  }

  // Both handles are reset after release, so a second call does nothing.
  void cerrar() override {
    if (backend_) ImGui_ImplOpenGL3_Shutdown();
    backend_ = false;
    if (ctx_) SDL_GL_DeleteContext(ctx_);
    ctx_ = nullptr;
  }

 private:
  SDL_Window* ventana_ = nullptr;
  SDL_GLContext ctx_ = nullptr;
  std::uint32_t lado_maximo_ = 0;
  bool backend_ = false;
};

}  // namespace

// Construction does no GL work; the context comes only with iniciar.
std::unique_ptr<Renderizador> crear_renderizador_gl() { return std::make_unique<RenderGl>(); }

}  // namespace kv::ui
