// The GPU renderer: ImGui draw lists on Vulkan, written here because the packaged backend
// of this ImGui version cannot bind user textures. One frame in flight; the swapchain
// images allow transfers so that a frame can be read back for capture mode.
#include <SDL2/SDL_vulkan.h>
#include <backends/imgui_impl_sdl.h>
#include <vulkan/vulkan.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "imgui.frag.h"
#include "imgui.vert.h"
#include "ui/renderizador.h"

namespace kv::ui {
namespace {

// Turns the common failure codes into messages for the user; any other code is shown as a number,
// e.g. VK_ERROR_FRAGMENTED_POOL gives "código Vulkan -12".
std::string texto_vk(VkResult r) {
  switch (r) {
    case VK_ERROR_INCOMPATIBLE_DRIVER:
      return "no hay un controlador Vulkan compatible";
    case VK_ERROR_INITIALIZATION_FAILED:
      return "falló la iniciación de Vulkan";
    case VK_ERROR_OUT_OF_HOST_MEMORY:
      return "sin memoria";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
      return "sin memoria de video";
    case VK_ERROR_DEVICE_LOST:
      return "se perdió el dispositivo gráfico";
    case VK_ERROR_SURFACE_LOST_KHR:
      return "se perdió la superficie de la ventana";
    case VK_ERROR_EXTENSION_NOT_PRESENT:
      return "falta una extensión de Vulkan";
    default:
      return "código Vulkan " + std::to_string(int(r));
  }
}

// What an ImTextureID from this renderer points to: the image, its memory, its view and one
// descriptor set from pool_descriptores_, all released together by destruir_textura.
struct TexturaVk {
  VkImage imagen = VK_NULL_HANDLE;
  VkDeviceMemory memoria = VK_NULL_HANDLE;
  VkImageView vista = VK_NULL_HANDLE;
  VkDescriptorSet descriptor = VK_NULL_HANDLE;
  std::uint32_t ancho = 0, alto = 0;
};

// A buffer with its bound memory; tam is the size asked for and is what subir_vertices compares
// against to decide on growth. A zeroed Bufer means no buffer.
struct Bufer {
  VkBuffer b = VK_NULL_HANDLE;
  VkDeviceMemory m = VK_NULL_HANDLE;
  VkDeviceSize tam = 0;
};

// Draws ImGui data with a single command buffer, a single fence and a single acquire semaphore, so
// the CPU waits for the previous frame before recording the next. The calls go in order: iniciar
// builds the device, swapchain and pipeline, iniciar_plataforma hooks SDL input, subir_fuentes
// uploads the font atlas, and then dibujar runs per frame. Texture uploads go through a staging
// buffer and a separate one-shot command buffer.
class RenderVulkan final : public Renderizador {
 public:
  std::uint32_t banderas_ventana() const override { return SDL_WINDOW_VULKAN; }

  Resultado<void> iniciar(SDL_Window* v) override {
    ventana_ = v;
    // On failure, whatever crear_todo created is left in place; cerrar, also run by the
    // destructor, releases it.
    auto r = crear_todo();
    if (!r) return std::unexpected(r.error().con_contexto("no se pudo iniciar el dibujo por GPU (Vulkan)"));
    return {};
  }

  void iniciar_plataforma(SDL_Window* v) override { ImGui_ImplSDL2_InitForVulkan(v); }

  Resultado<void> subir_fuentes() override {
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    ImGuiIO& io = ImGui::GetIO();
    // A second upload replaces the earlier atlas texture instead of keeping both.
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    if (fuentes_) destruir_textura(fuentes_);
    fuentes_ = crear_textura(std::uint32_t(w), std::uint32_t(h), px);
    if (!fuentes_) return fallo("no se pudo subir la fuente a Vulkan");
    // The atlas id is stored in ImGui so font draw commands carry this TexturaVk; grabar also
    // falls back to fuentes_ when a command has no texture.
    io.Fonts->SetTexID(fuentes_);
    io.BackendRendererName = "kivotel_vulkan";
    // With this flag, ImGui may split large lists into commands with a VtxOffset, which grabar
    // passes as the vertex offset, so 16-bit indices can address more than 65,536 vertices.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    return {};
  }

  void nuevo_cuadro() override {}

  Resultado<void> dibujar(ImDrawData* datos, std::optional<Imagen>* captura) override {
    int w = 0, h = 0;
    SDL_Vulkan_GetDrawableSize(ventana_, &w, &h);
    // A minimised window has a zero drawable size; the frame is skipped with no GPU work.
    if (w <= 0 || h <= 0) return {};
    // The swapchain is rebuilt when the drawable size no longer matches the extent or when the
    // previous frame flagged it as stale.
    if (std::uint32_t(w) != extension_.width || std::uint32_t(h) != extension_.height || rehacer_) {
      if (auto r = rehacer_swapchain(); !r) return r;
    }
    // Waiting here means the previous frame's command buffer, vertex buffers and use of
    // sem_imagen_ are finished before any of them is reused; the fence starts signalled, so the
    // first frame does not block.
    vkWaitForFences(dev_, 1, &cerca_, VK_TRUE, UINT64_MAX);
    std::uint32_t indice = 0;
    VkResult r = vkAcquireNextImageKHR(dev_, swapchain_, UINT64_MAX, sem_imagen_, VK_NULL_HANDLE, &indice);
    // A stale swapchain skips the frame; the fence has not been reset yet, so the next frame's
    // wait still returns at once.
    if (r == VK_ERROR_OUT_OF_DATE_KHR) {
      rehacer_ = true;
      return {};
    }
    if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR)
      return fallo("no se pudo obtener la imagen a dibujar", {texto_vk(r)});
    // The fence is reset only once a submit is sure to follow the acquire, since it is signalled
    // again only by that submit.
    vkResetFences(dev_, 1, &cerca_);

    // Vertices are uploaded after the fence wait, because the same host-mapped buffers are
    // rewritten every frame.
    if (auto ok = subir_vertices(datos); !ok) return ok;

    vkResetCommandBuffer(cmd_, 0);
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd_, &bi);
    VkClearValue limpio{};
    limpio.color = {{1.0f, 1.0f, 1.0f, 1.0f}};
    VkRenderPassBeginInfo rp{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    rp.renderPass = pase_;
    rp.framebuffer = framebuffers_[indice];
    rp.renderArea.extent = extension_;
    rp.clearValueCount = 1;
    rp.pClearValues = &limpio;
    vkCmdBeginRenderPass(cmd_, &rp, VK_SUBPASS_CONTENTS_INLINE);
    grabar(datos);
    vkCmdEndRenderPass(cmd_);

    Bufer lectura;
    // Read-back happens only when a capture is asked for and the swapchain images allow transfers;
    // otherwise captura is left untouched.
    const bool leer = captura && transferible_;
    if (leer) {
      // The read-back buffer holds width × height × 4 bytes, e.g. 1280 × 720 → 3,686,400, and is
      // created and freed for each captured frame.
      lectura = crear_bufer(VkDeviceSize(extension_.width) * extension_.height * 4,
                            VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
      // The copy is recorded after the render pass, when the image is already in the present
      // layout that copiar_imagen starts from.
      if (lectura.b) copiar_imagen(imagenes_[indice], lectura.b);
    }
    vkEndCommandBuffer(cmd_);

    VkPipelineStageFlags etapa = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    // The acquired image may still be in use by presentation; color output waits on sem_imagen_
    // until it is released.
    si.waitSemaphoreCount = 1;
    si.pWaitSemaphores = &sem_imagen_;
    si.pWaitDstStageMask = &etapa;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd_;
    si.signalSemaphoreCount = 1;
    // Presentation of this image waits on its own semaphore, signalled when this submit finishes.
    si.pSignalSemaphores = &sem_listo_[indice];
    if (r = vkQueueSubmit(cola_, 1, &si, cerca_); r != VK_SUCCESS) {
      destruir_bufer(lectura);
      return fallo("no se pudo enviar el cuadro a la GPU", {texto_vk(r)});
    }
    // The fence wait makes the copy complete before the buffer is mapped; only capture frames
    // stall this way.
    if (leer && lectura.b) {
      vkWaitForFences(dev_, 1, &cerca_, VK_TRUE, UINT64_MAX);
      *captura = leer_bufer(lectura);
    }
    // Freeing an empty Bufer does nothing, so this runs whether or not a capture was made.
    destruir_bufer(lectura);

    VkPresentInfoKHR pi{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    pi.waitSemaphoreCount = 1;
    pi.pWaitSemaphores = &sem_listo_[indice];
    pi.swapchainCount = 1;
    pi.pSwapchains = &swapchain_;
    pi.pImageIndices = &indice;
    r = vkQueuePresentKHR(cola_, &pi);
    // Out-of-date or suboptimal presentation is not an error: the frame is dropped or shown, and
    // the swapchain is rebuilt at the start of the next frame.
    if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) {
      rehacer_ = true;
    } else if (r != VK_SUCCESS) {
      return fallo("no se pudo mostrar el cuadro", {texto_vk(r)});
    }
    return {};
  }

  // Returns a heap TexturaVk as the id, or nullptr when the image cannot be created. The memory
  // prefers device-local types, and the descriptor pairs the view with the shared sampler in the
  // shader-read layout that subir leaves the image in.
  ImTextureID crear_textura(std::uint32_t ancho, std::uint32_t alto, const std::uint8_t* rgba) override {
    auto* t = new TexturaVk{};
    t->ancho = ancho;
    t->alto = alto;
    VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = {ancho, alto, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Transfer-destination usage because texels arrive only by copy from a staging buffer.
    ii.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (vkCreateImage(dev_, &ii, nullptr, &t->imagen) != VK_SUCCESS) {
      delete t;
      return nullptr;
    }
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(dev_, t->imagen, &req);
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = tipo_memoria(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    vkAllocateMemory(dev_, &ai, nullptr, &t->memoria);
    vkBindImageMemory(dev_, t->imagen, t->memoria, 0);
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = t->imagen;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = VK_FORMAT_R8G8B8A8_UNORM;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCreateImageView(dev_, &vi, nullptr, &t->vista);
    VkDescriptorSetAllocateInfo di{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    di.descriptorPool = pool_descriptores_;
    di.descriptorSetCount = 1;
    di.pSetLayouts = &disposicion_;
    vkAllocateDescriptorSets(dev_, &di, &t->descriptor);
    VkDescriptorImageInfo img{muestreador_, t->vista, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet wd{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    wd.dstSet = t->descriptor;
    wd.descriptorCount = 1;
    wd.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    wd.pImageInfo = &img;
    vkUpdateDescriptorSets(dev_, 1, &wd, 0, nullptr);
    // nueva = true transitions from UNDEFINED, since a fresh image has no contents to keep.
    subir(*t, 0, 0, ancho, alto, rgba, true);
    return t;
  }

  void actualizar_textura(ImTextureID id, std::uint32_t x, std::uint32_t y, std::uint32_t ancho,
                          std::uint32_t alto, const std::uint8_t* rgba) override {
    // Updates a sub-rectangle in place; texels outside it keep their values, and the image returns
    // to the shader-read layout.
    subir(*static_cast<TexturaVk*>(id), x, y, ancho, alto, rgba, false);
  }

  std::uint32_t lado_maximo_textura() const override { return lado_maximo_; }

  void destruir_textura(ImTextureID id) override {
    auto* t = static_cast<TexturaVk*>(id);
    if (!t) return;
    // Waiting for the whole device means no recorded frame still samples the image when it is
    // freed, at the cost of a full stall for each destruction.
    vkDeviceWaitIdle(dev_);
    if (t->descriptor) vkFreeDescriptorSets(dev_, pool_descriptores_, 1, &t->descriptor);
    vkDestroyImageView(dev_, t->vista, nullptr);
    vkDestroyImage(dev_, t->imagen, nullptr);
    vkFreeMemory(dev_, t->memoria, nullptr);
    // Clearing fuentes_ stops grabar from falling back to a freed atlas and stops cerrar from
    // freeing it twice.
    if (t == fuentes_) fuentes_ = nullptr;
    delete t;
  }

  // Tears down in roughly the reverse order of creation. Clearing instancia_ at the end makes a
  // second call, such as the destructor's after an explicit cerrar, return at once.
  void cerrar() override {
    if (!instancia_) return;
    if (dev_) {
      vkDeviceWaitIdle(dev_);
      // The font texture goes first, since destruir_textura needs the device and the descriptor
      // pool still alive.
      if (fuentes_) destruir_textura(fuentes_);
      destruir_bufer(vertices_);
      destruir_bufer(indices_);
      destruir_swapchain();
      vkDestroyPipeline(dev_, tuberia_, nullptr);
      vkDestroyPipelineLayout(dev_, disposicion_tuberia_, nullptr);
      vkDestroyRenderPass(dev_, pase_, nullptr);
      vkDestroyDescriptorPool(dev_, pool_descriptores_, nullptr);
      vkDestroyDescriptorSetLayout(dev_, disposicion_, nullptr);
      vkDestroySampler(dev_, muestreador_, nullptr);
      vkDestroySemaphore(dev_, sem_imagen_, nullptr);
      vkDestroyFence(dev_, cerca_, nullptr);
      vkDestroyCommandPool(dev_, pool_cmd_, nullptr);
      vkDestroyDevice(dev_, nullptr);
      dev_ = VK_NULL_HANDLE;
    }
    // The surface belongs to the instance and is released before it.
    if (superficie_) vkDestroySurfaceKHR(instancia_, superficie_, nullptr);
    vkDestroyInstance(instancia_, nullptr);
    instancia_ = VK_NULL_HANDLE;
  }

  ~RenderVulkan() override { cerrar(); }

 private:
  // Creation order: instance with the extensions SDL needs, window surface, physical device and
  // queue family, device, command pool and sync objects, sampler, descriptor layout and pool,
  // swapchain with render pass, and finally the pipeline, which needs the render pass.
  Resultado<void> crear_todo() {
    unsigned n = 0;
    // First call gets the count, second fills the names.
    if (!SDL_Vulkan_GetInstanceExtensions(ventana_, &n, nullptr)) return fallo(SDL_GetError());
    std::vector<const char*> ext(n);
    SDL_Vulkan_GetInstanceExtensions(ventana_, &n, ext.data());
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "Kivotel";
    app.apiVersion = VK_API_VERSION_1_0;
    VkInstanceCreateInfo ic{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ic.pApplicationInfo = &app;
    ic.enabledExtensionCount = n;
    ic.ppEnabledExtensionNames = ext.data();
    if (VkResult r = vkCreateInstance(&ic, nullptr, &instancia_); r != VK_SUCCESS) {
      instancia_ = VK_NULL_HANDLE;
      return fallo("no se pudo crear la instancia Vulkan", {texto_vk(r)});
    }
    if (!SDL_Vulkan_CreateSurface(ventana_, instancia_, &superficie_))
      return fallo("no se pudo crear la superficie Vulkan", {SDL_GetError()});

    std::uint32_t nd = 0;
    vkEnumeratePhysicalDevices(instancia_, &nd, nullptr);
    std::vector<VkPhysicalDevice> fisicos(nd);
    vkEnumeratePhysicalDevices(instancia_, &nd, fisicos.data());
    // Takes the first device that has a queue family able both to draw and to present to this
    // surface. One family serves both, which is why one queue and exclusive sharing suffice.
    for (VkPhysicalDevice p : fisicos) {
      std::uint32_t nq = 0;
      vkGetPhysicalDeviceQueueFamilyProperties(p, &nq, nullptr);
      std::vector<VkQueueFamilyProperties> qs(nq);
      vkGetPhysicalDeviceQueueFamilyProperties(p, &nq, qs.data());
      for (std::uint32_t i = 0; i < nq; ++i) {
        VkBool32 presenta = VK_FALSE;
        vkGetPhysicalDeviceSurfaceSupportKHR(p, i, superficie_, &presenta);
        if ((qs[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) && presenta) {
          fisico_ = p;
          familia_ = i;
          break;
        }
      }
      if (fisico_) break;
    }
    if (!fisico_) return fallo("ningún dispositivo Vulkan puede dibujar en esta ventana");
    vkGetPhysicalDeviceMemoryProperties(fisico_, &memoria_);
    VkPhysicalDeviceProperties propiedades{};
    vkGetPhysicalDeviceProperties(fisico_, &propiedades);
    // Reported to callers through lado_maximo_textura.
    lado_maximo_ = propiedades.limits.maxImageDimension2D;

    const float prioridad = 1.0f;
    VkDeviceQueueCreateInfo qi{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    qi.queueFamilyIndex = familia_;
    qi.queueCount = 1;
    qi.pQueuePriorities = &prioridad;
    const char* ext_disp[] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
    VkDeviceCreateInfo dc{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    dc.queueCreateInfoCount = 1;
    dc.pQueueCreateInfos = &qi;
    dc.enabledExtensionCount = 1;
    dc.ppEnabledExtensionNames = ext_disp;
    if (VkResult r = vkCreateDevice(fisico_, &dc, nullptr, &dev_); r != VK_SUCCESS) {
      dev_ = VK_NULL_HANDLE;
      return fallo("no se pudo crear el dispositivo Vulkan", {texto_vk(r)});
    }
    vkGetDeviceQueue(dev_, familia_, 0, &cola_);

    VkCommandPoolCreateInfo pc{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // The reset flag lets dibujar reset cmd_ on its own each frame, and lets subir allocate and
    // free one-shot buffers from the same pool.
    pc.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pc.queueFamilyIndex = familia_;
    vkCreateCommandPool(dev_, &pc, nullptr, &pool_cmd_);
    VkCommandBufferAllocateInfo ca{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ca.commandPool = pool_cmd_;
    ca.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ca.commandBufferCount = 1;
    vkAllocateCommandBuffers(dev_, &ca, &cmd_);
    VkSemaphoreCreateInfo sc{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    vkCreateSemaphore(dev_, &sc, nullptr, &sem_imagen_);
    VkFenceCreateInfo fc{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    // Created signalled so the first wait in dibujar returns at once.
    fc.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    vkCreateFence(dev_, &fc, nullptr, &cerca_);

    VkSamplerCreateInfo smp{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    smp.magFilter = VK_FILTER_LINEAR;
    smp.minFilter = VK_FILTER_LINEAR;
    smp.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    smp.addressModeU = smp.addressModeV = smp.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    // Textures have one mip level, so the LOD range is left effectively open.
    smp.maxLod = 1000;
    smp.maxAnisotropy = 1.0f;
    vkCreateSampler(dev_, &smp, nullptr, &muestreador_);

    VkDescriptorSetLayoutBinding enlace{};
    enlace.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    enlace.descriptorCount = 1;
    enlace.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    VkDescriptorSetLayoutCreateInfo dl{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    dl.bindingCount = 1;
    dl.pBindings = &enlace;
    vkCreateDescriptorSetLayout(dev_, &dl, nullptr, &disposicion_);
    // Each texture takes one set with one combined image sampler, so the pool covers up to 256
    // live textures including the font atlas. The free flag is what lets destruir_textura return
    // single sets.
    VkDescriptorPoolSize tam{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 256};
    VkDescriptorPoolCreateInfo dp{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    dp.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    dp.maxSets = 256;
    dp.poolSizeCount = 1;
    dp.pPoolSizes = &tam;
    vkCreateDescriptorPool(dev_, &dp, nullptr, &pool_descriptores_);

    if (auto r = rehacer_swapchain(); !r) return r;
    return crear_tuberia();
  }

  // Waits for the device, picks format, extent and image count, creates the new swapchain from the
  // old one, then releases the old images' views, framebuffers and semaphores. The render pass is
  // rebuilt only when the chosen format changes.
  Resultado<void> rehacer_swapchain() {
    vkDeviceWaitIdle(dev_);
    rehacer_ = false;
    VkSurfaceCapabilitiesKHR cap;
    vkGetPhysicalDeviceSurfaceCapabilitiesKHR(fisico_, superficie_, &cap);
    std::uint32_t nf = 0;
    vkGetPhysicalDeviceSurfaceFormatsKHR(fisico_, superficie_, &nf, nullptr);
    std::vector<VkSurfaceFormatKHR> formatos(nf);
    vkGetPhysicalDeviceSurfaceFormatsKHR(fisico_, superficie_, &nf, formatos.data());
    if (formatos.empty()) return fallo("la superficie Vulkan no ofrece formatos");
    // Prefers 8-bit BGRA or RGBA UNORM in the sRGB nonlinear space, with no conversion on write,
    // so ImGui's colours reach the screen as given; otherwise the first offered format is used.
    VkSurfaceFormatKHR elegido = formatos[0];
    for (const auto& f : formatos)
      if ((f.format == VK_FORMAT_B8G8R8A8_UNORM || f.format == VK_FORMAT_R8G8B8A8_UNORM) &&
          f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) {
        elegido = f;
        break;
      }
    const bool cambia_formato = formato_ != elegido.format;
    formato_ = elegido.format;
    int w = 0, h = 0;
    SDL_Vulkan_GetDrawableSize(ventana_, &w, &h);
    VkExtent2D ext = cap.currentExtent;
    // A current extent of UINT32_MAX means the surface lets the swapchain choose, so the drawable
    // size is clamped to the allowed range.
    if (ext.width == UINT32_MAX) {
      ext.width = std::clamp(std::uint32_t(w), cap.minImageExtent.width, cap.maxImageExtent.width);
      ext.height = std::clamp(std::uint32_t(h), cap.minImageExtent.height, cap.maxImageExtent.height);
    }
    // Captures are possible only when the surface lets swapchain images be transfer sources.
    transferible_ = (cap.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) != 0;
    // One image more than the minimum and at least 2, capped by the maximum when it is nonzero (0
    // means no cap). Example: min 2 and max 8 give 3; min 3 and max 3 give 3.
    std::uint32_t cuantas = std::max(cap.minImageCount + 1, 2u);
    if (cap.maxImageCount > 0) cuantas = std::min(cuantas, cap.maxImageCount);

    VkSwapchainKHR viejo = swapchain_;
    VkSwapchainCreateInfoKHR si{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    si.surface = superficie_;
    si.minImageCount = cuantas;
    si.imageFormat = elegido.format;
    si.imageColorSpace = elegido.colorSpace;
    si.imageExtent = ext;
    si.imageArrayLayers = 1;
    si.imageUsage =
        VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | (transferible_ ? VK_IMAGE_USAGE_TRANSFER_SRC_BIT : 0);
    si.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    si.preTransform = cap.currentTransform;
    // Opaque when supported; otherwise x & -x keeps the lowest supported bit, e.g. 0b1100 →
    // 0b0100.
    si.compositeAlpha =
        (cap.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR)
            ? VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR
            : VkCompositeAlphaFlagBitsKHR(cap.supportedCompositeAlpha & -cap.supportedCompositeAlpha);
    // FIFO is the one present mode every surface must support, and it waits for the display
    // refresh.
    si.presentMode = VK_PRESENT_MODE_FIFO_KHR;
    si.clipped = VK_TRUE;
    si.oldSwapchain = viejo;
    VkSwapchainKHR nuevo = VK_NULL_HANDLE;
    if (VkResult r = vkCreateSwapchainKHR(dev_, &si, nullptr, &nuevo); r != VK_SUCCESS)
      return fallo("no se pudo crear la cadena de imágenes", {texto_vk(r)});
    // The old swapchain was passed as oldSwapchain and is released only now that the new one
    // exists; destruir_swapchain also clears the old views, framebuffers and semaphores.
    destruir_swapchain();
    swapchain_ = nuevo;
    extension_ = ext;

    if (cambia_formato || !pase_) {
      if (pase_) vkDestroyRenderPass(dev_, pase_, nullptr);
      VkAttachmentDescription at{};
      at.format = formato_;
      at.samples = VK_SAMPLE_COUNT_1_BIT;
      at.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
      at.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
      at.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
      at.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
      at.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
      // Both presentation and copiar_imagen expect the image in the present layout when the pass
      // ends.
      at.finalLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
      VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
      VkSubpassDescription sub{};
      sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
      sub.colorAttachmentCount = 1;
      sub.pColorAttachments = &ref;
      // The pass's layout transition and writes wait for the color-output stage, the same stage
      // where the submit waits on sem_imagen_, so they do not start before the image is acquired.
      VkSubpassDependency dep{};
      dep.srcSubpass = VK_SUBPASS_EXTERNAL;
      dep.dstSubpass = 0;
      dep.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
      dep.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
      dep.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
      VkRenderPassCreateInfo rp{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
      rp.attachmentCount = 1;
      rp.pAttachments = &at;
      rp.subpassCount = 1;
      rp.pSubpasses = &sub;
      rp.dependencyCount = 1;
      rp.pDependencies = &dep;
      if (vkCreateRenderPass(dev_, &rp, nullptr, &pase_) != VK_SUCCESS)
        return fallo("no se pudo crear el pase de dibujo");
    }

    std::uint32_t ni = 0;
    vkGetSwapchainImagesKHR(dev_, swapchain_, &ni, nullptr);
    imagenes_.resize(ni);
    vkGetSwapchainImagesKHR(dev_, swapchain_, &ni, imagenes_.data());
    VkSemaphoreCreateInfo sci{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    // One semaphore per image, so a presentation still waiting on one image's semaphore is not
    // disturbed by the next frame.
    sem_listo_.resize(ni);
    for (auto& s : sem_listo_) vkCreateSemaphore(dev_, &sci, nullptr, &s);
    for (VkImage img : imagenes_) {
      VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
      vi.image = img;
      vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
      vi.format = formato_;
      vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      VkImageView vista = VK_NULL_HANDLE;
      vkCreateImageView(dev_, &vi, nullptr, &vista);
      vistas_.push_back(vista);
      VkFramebufferCreateInfo fb{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
      fb.renderPass = pase_;
      fb.attachmentCount = 1;
      fb.pAttachments = &vista;
      // Framebuffers are indexed like imagenes_, and dibujar picks one by the acquired image
      // index.
      fb.width = ext.width;
      fb.height = ext.height;
      fb.layers = 1;
      VkFramebuffer f = VK_NULL_HANDLE;
      vkCreateFramebuffer(dev_, &fb, nullptr, &f);
      framebuffers_.push_back(f);
    }
    return {};
  }

  // Leaves every per-image vector empty, so rehacer_swapchain can push fresh entries for the new
  // images.
  void destruir_swapchain() {
    for (auto f : framebuffers_) vkDestroyFramebuffer(dev_, f, nullptr);
    for (auto v : vistas_) vkDestroyImageView(dev_, v, nullptr);
    for (auto s : sem_listo_) vkDestroySemaphore(dev_, s, nullptr);
    sem_listo_.clear();
    framebuffers_.clear();
    vistas_.clear();
    imagenes_.clear();
    if (swapchain_) vkDestroySwapchainKHR(dev_, swapchain_, nullptr);
    swapchain_ = VK_NULL_HANDLE;
  }

  // Builds the one pipeline from the embedded vertex and fragment SPIR-V; codeSize is the array
  // size in bytes. The vertex layout mirrors ImDrawVert: position and uv as two floats each,
  // colour as four normalised bytes.
  Resultado<void> crear_tuberia() {
    VkShaderModuleCreateInfo mv{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    mv.codeSize = sizeof kv_spirv_vert;
    mv.pCode = kv_spirv_vert;
    VkShaderModuleCreateInfo mf{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    mf.codeSize = sizeof kv_spirv_frag;
    mf.pCode = kv_spirv_frag;
    VkShaderModule sv = VK_NULL_HANDLE, sf = VK_NULL_HANDLE;
    vkCreateShaderModule(dev_, &mv, nullptr, &sv);
    vkCreateShaderModule(dev_, &mf, nullptr, &sf);
    VkPipelineShaderStageCreateInfo etapas[2]{};
    etapas[0].sType = etapas[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    etapas[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    etapas[0].module = sv;
    etapas[0].pName = "main";
    etapas[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    etapas[1].module = sf;
    etapas[1].pName = "main";

    VkVertexInputBindingDescription vb{0, sizeof(ImDrawVert), VK_VERTEX_INPUT_RATE_VERTEX};
    VkVertexInputAttributeDescription atr[3] = {
        {0, 0, VK_FORMAT_R32G32_SFLOAT, offsetof(ImDrawVert, pos)},
        {1, 0, VK_FORMAT_R32G32_SFLOAT, offsetof(ImDrawVert, uv)},
        {2, 0, VK_FORMAT_R8G8B8A8_UNORM, offsetof(ImDrawVert, col)},
    };
    VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    vi.vertexBindingDescriptionCount = 1;
    vi.pVertexBindingDescriptions = &vb;
    vi.vertexAttributeDescriptionCount = 3;
    vi.pVertexAttributeDescriptions = atr;
    VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    // Only the counts are fixed; the viewport and scissor values are dynamic and set per frame and
    // per command in grabar.
    VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    vp.viewportCount = 1;
    vp.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo ra{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    ra.polygonMode = VK_POLYGON_MODE_FILL;
    // ImGui's triangles come with either winding, so no face is culled.
    ra.cullMode = VK_CULL_MODE_NONE;
    ra.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    ra.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState mezcla{};
    mezcla.blendEnable = VK_TRUE;
    // Colour blends as src × alpha + dst × (1 − alpha); alpha accumulates as src + dst × (1 − src
    // alpha).
    mezcla.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    mezcla.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    mezcla.colorBlendOp = VK_BLEND_OP_ADD;
    mezcla.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    mezcla.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    mezcla.alphaBlendOp = VK_BLEND_OP_ADD;
    mezcla.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                            VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    cb.attachmentCount = 1;
    cb.pAttachments = &mezcla;
    VkPipelineDepthStencilStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    VkDynamicState din[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dy{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dy.dynamicStateCount = 2;
    dy.pDynamicStates = din;

    // Four floats reach the vertex stage: the scale and translation set in grabar.
    VkPushConstantRange empuje{VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(float) * 4};
    VkPipelineLayoutCreateInfo pl{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pl.setLayoutCount = 1;
    pl.pSetLayouts = &disposicion_;
    pl.pushConstantRangeCount = 1;
    pl.pPushConstantRanges = &empuje;
    vkCreatePipelineLayout(dev_, &pl, nullptr, &disposicion_tuberia_);

    VkGraphicsPipelineCreateInfo gp{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    gp.stageCount = 2;
    gp.pStages = etapas;
    gp.pVertexInputState = &vi;
    gp.pInputAssemblyState = &ia;
    gp.pViewportState = &vp;
    gp.pRasterizationState = &ra;
    gp.pMultisampleState = &ms;
    gp.pDepthStencilState = &ds;
    gp.pColorBlendState = &cb;
    gp.pDynamicState = &dy;
    gp.layout = disposicion_tuberia_;
    gp.renderPass = pase_;
    const VkResult r = vkCreateGraphicsPipelines(dev_, VK_NULL_HANDLE, 1, &gp, nullptr, &tuberia_);
    // The modules are needed only while the pipeline is created and are released whether or not it
    // succeeded.
    vkDestroyShaderModule(dev_, sv, nullptr);
    vkDestroyShaderModule(dev_, sf, nullptr);
    if (r != VK_SUCCESS) return fallo("no se pudo crear la tubería de dibujo", {texto_vk(r)});
    return {};
  }

  // Returns the first memory type that the resource allows and that has every requested property;
  // failing that, the first allowed type; failing that, 0. Example: bits 0b0110 with the
  // properties only on type 2 give 2.
  std::uint32_t tipo_memoria(std::uint32_t bits, VkMemoryPropertyFlags props) const {
    for (std::uint32_t i = 0; i < memoria_.memoryTypeCount; ++i)
      if ((bits & (1u << i)) && (memoria_.memoryTypes[i].propertyFlags & props) == props) return i;
    for (std::uint32_t i = 0; i < memoria_.memoryTypeCount; ++i)
      if (bits & (1u << i)) return i;
    return 0;
  }

  // On failure returns an empty Bufer (null b and tam 0), which callers check through .b.
  Bufer crear_bufer(VkDeviceSize tam, VkBufferUsageFlags uso, VkMemoryPropertyFlags props) {
    Bufer b;
    b.tam = tam;
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = tam;
    bi.usage = uso;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (vkCreateBuffer(dev_, &bi, nullptr, &b.b) != VK_SUCCESS) return {};
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(dev_, b.b, &req);
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = tipo_memoria(req.memoryTypeBits, props);
    if (vkAllocateMemory(dev_, &ai, nullptr, &b.m) != VK_SUCCESS) {
      vkDestroyBuffer(dev_, b.b, nullptr);
      return {};
    }
    vkBindBufferMemory(dev_, b.b, b.m, 0);
    return b;
  }

  void destruir_bufer(Bufer& b) {
    if (b.b) vkDestroyBuffer(dev_, b.b, nullptr);
    if (b.m) vkFreeMemory(dev_, b.m, nullptr);
    b = {};
  }

  // Copies every draw list into the shared vertex and index buffers. A buffer that is too small is
  // replaced with one twice the need and never shrinks, so a slowly growing UI does not reallocate
  // each frame: with the default 20-byte vertex, 1,000 vertices give a 40,000-byte buffer.
  Resultado<void> subir_vertices(ImDrawData* d) {
    if (!d || d->TotalVtxCount == 0) return {};
    const VkDeviceSize tv = VkDeviceSize(d->TotalVtxCount) * sizeof(ImDrawVert);
    const VkDeviceSize ti = VkDeviceSize(d->TotalIdxCount) * sizeof(ImDrawIdx);
    constexpr VkMemoryPropertyFlags kVisible =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    if (vertices_.tam < tv) {
      destruir_bufer(vertices_);
      vertices_ = crear_bufer(tv * 2, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, kVisible);
    }
    if (indices_.tam < ti) {
      destruir_bufer(indices_);
      indices_ = crear_bufer(ti * 2, VK_BUFFER_USAGE_INDEX_BUFFER_BIT, kVisible);
    }
    if (!vertices_.b || !indices_.b) return fallo("sin memoria para los vértices");
    void* pv = nullptr;
    void* pi = nullptr;
    // The whole buffers are mapped and the lists are written back to back, in the same order
    // grabar later counts its base offsets.
    vkMapMemory(dev_, vertices_.m, 0, vertices_.tam, 0, &pv);
    vkMapMemory(dev_, indices_.m, 0, indices_.tam, 0, &pi);
    auto* v = static_cast<ImDrawVert*>(pv);
    auto* i = static_cast<ImDrawIdx*>(pi);
    for (int n = 0; n < d->CmdListsCount; ++n) {
      const ImDrawList* l = d->CmdLists[n];
      std::memcpy(v, l->VtxBuffer.Data, std::size_t(l->VtxBuffer.Size) * sizeof(ImDrawVert));
      std::memcpy(i, l->IdxBuffer.Data, std::size_t(l->IdxBuffer.Size) * sizeof(ImDrawIdx));
      v += l->VtxBuffer.Size;
      i += l->IdxBuffer.Size;
    }
    vkUnmapMemory(dev_, vertices_.m);
    vkUnmapMemory(dev_, indices_.m);
    return {};
  }

  // Binds the pipeline and buffers once, then sets a scissor and binds a texture for each draw
  // command.
  void grabar(ImDrawData* d) {
    if (!d || d->TotalVtxCount == 0) return;
    vkCmdBindPipeline(cmd_, VK_PIPELINE_BIND_POINT_GRAPHICS, tuberia_);
    VkDeviceSize cero = 0;
    vkCmdBindVertexBuffers(cmd_, 0, 1, &vertices_.b, &cero);
    vkCmdBindIndexBuffer(cmd_, indices_.b, 0,
                         sizeof(ImDrawIdx) == 2 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
    // Scale from ImGui's display points to swapchain pixels; a 1280-point display on a 2560-pixel
    // extent gives 2.
    const float fx = d->DisplaySize.x > 0 ? float(extension_.width) / d->DisplaySize.x : 1.0f;
    const float fy = d->DisplaySize.y > 0 ? float(extension_.height) / d->DisplaySize.y : 1.0f;
    VkViewport vp{0, 0, float(extension_.width), float(extension_.height), 0, 1};
    vkCmdSetViewport(cmd_, 0, 1, &vp);
    float pc[4];
    // Scale 2 / size and translation −1 − position × scale; for a 1280-point display at position 0
    // that is 0.0015625 and −1, so x = 0 maps to −1 and x = 1280 to +1.
    pc[0] = 2.0f / d->DisplaySize.x;
    pc[1] = 2.0f / d->DisplaySize.y;
    pc[2] = -1.0f - d->DisplayPos.x * pc[0];
    pc[3] = -1.0f - d->DisplayPos.y * pc[1];
    vkCmdPushConstants(cmd_, disposicion_tuberia_, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof pc, pc);
    int base_v = 0, base_i = 0;
    for (int n = 0; n < d->CmdListsCount; ++n) {
      const ImDrawList* l = d->CmdLists[n];
      for (const ImDrawCmd& c : l->CmdBuffer) {
        // User callbacks are skipped, not run.
        if (c.UserCallback) continue;
        // The clip rectangle is moved to framebuffer pixels and clamped to the extent; an empty
        // result is skipped, as a scissor cannot have a negative size.
        const float x0 = std::max((c.ClipRect.x - d->DisplayPos.x) * fx, 0.0f);
        const float y0 = std::max((c.ClipRect.y - d->DisplayPos.y) * fy, 0.0f);
        const float x1 = std::min((c.ClipRect.z - d->DisplayPos.x) * fx, float(extension_.width));
        const float y1 = std::min((c.ClipRect.w - d->DisplayPos.y) * fy, float(extension_.height));
        if (x1 <= x0 || y1 <= y0) continue;
        VkRect2D tijera{{int32_t(x0), int32_t(y0)}, {uint32_t(x1 - x0), uint32_t(y1 - y0)}};
        vkCmdSetScissor(cmd_, 0, 1, &tijera);
        auto* t = static_cast<TexturaVk*>(c.GetTexID());
        // A command with no texture uses the font atlas; with no atlas either, the command is
        // dropped.
        if (!t) t = static_cast<TexturaVk*>(fuentes_);
        if (!t) continue;
        vkCmdBindDescriptorSets(cmd_, VK_PIPELINE_BIND_POINT_GRAPHICS, disposicion_tuberia_, 0, 1,
                                &t->descriptor, 0, nullptr);
        // Offsets are relative to each list, so the indices and vertices of earlier lists are
        // added, matching how subir_vertices packed them.
        vkCmdDrawIndexed(cmd_, c.ElemCount, 1, c.IdxOffset + std::uint32_t(base_i),
                         std::int32_t(c.VtxOffset) + base_v, 0);
      }
      base_v += l->VtxBuffer.Size;
      base_i += l->IdxBuffer.Size;
    }
  }

  // A layout transition for the single mip level and layer of a colour image.
  void barrera(VkCommandBuffer cb, VkImage img, VkImageLayout de, VkImageLayout a, VkAccessFlags acceso_de,
               VkAccessFlags acceso_a, VkPipelineStageFlags etapa_de, VkPipelineStageFlags etapa_a) {
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.oldLayout = de;
    b.newLayout = a;
    b.srcAccessMask = acceso_de;
    b.dstAccessMask = acceso_a;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = img;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cb, etapa_de, etapa_a, 0, 0, nullptr, 0, nullptr, 1, &b);
  }

  // Moves the image to transfer-source layout, copies the whole extent into the buffer as tightly
  // packed rows, and returns it to the present layout that presentation expects.
  void copiar_imagen(VkImage img, VkBuffer destino) {
    barrera(cmd_, img, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
            VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {extension_.width, extension_.height, 1};
    vkCmdCopyImageToBuffer(cmd_, img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, destino, 1, &region);
    barrera(cmd_, img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
            VK_ACCESS_TRANSFER_READ_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT,
            VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
  }

  // Turns the swapchain's pixel order into RGBA: for BGRA formats the R and B bytes are swapped.
  // Alpha is forced to 255. A mapping failure yields an empty Imagen.
  Imagen leer_bufer(const Bufer& b) {
    Imagen img{extension_.width, extension_.height, {}};
    img.pixeles.resize(std::size_t(img.ancho) * img.alto * 4);
    void* p = nullptr;
    if (vkMapMemory(dev_, b.m, 0, VK_WHOLE_SIZE, 0, &p) != VK_SUCCESS) return {};
    const auto* s = static_cast<const std::uint8_t*>(p);
    const bool bgra = formato_ == VK_FORMAT_B8G8R8A8_UNORM || formato_ == VK_FORMAT_B8G8R8A8_SRGB;
    for (std::size_t i = 0; i < img.pixeles.size(); i += 4) {
      img.pixeles[i + 0] = s[i + (bgra ? 2 : 0)];
      img.pixeles[i + 1] = s[i + 1];
      img.pixeles[i + 2] = s[i + (bgra ? 0 : 2)];
      img.pixeles[i + 3] = 255;  // the window is opaque
    }
    vkUnmapMemory(dev_, b.m);
    return img;
  }

  void subir(TexturaVk& t, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
             const std::uint8_t* rgba, bool nueva) {
    // The staging size is w × h × 4, e.g. 8,192 bytes for a 64 × 32 patch.
    const VkDeviceSize tam = VkDeviceSize(w) * h * 4;
    Bufer temp = crear_bufer(tam, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                             VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    // If the staging buffer cannot be made, the upload is dropped and the texture keeps its
    // previous texels.
    if (!temp.b) return;
    void* p = nullptr;
    vkMapMemory(dev_, temp.m, 0, tam, 0, &p);
    std::memcpy(p, rgba, std::size_t(tam));
    vkUnmapMemory(dev_, temp.m);

    // The frame in flight may sample this texture: let it finish first.
    vkWaitForFences(dev_, 1, &cerca_, VK_TRUE, UINT64_MAX);
    // A one-shot buffer leaves cmd_ untouched; it is freed once the queue has drained.
    VkCommandBufferAllocateInfo ca{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ca.commandPool = pool_cmd_;
    ca.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ca.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    vkAllocateCommandBuffers(dev_, &ca, &cb);
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &bi);
    // An update keeps the existing texels outside the region by transitioning from the shader-read
    // layout, while a new image starts from UNDEFINED.
    barrera(cb, t.imagen, nueva ? VK_IMAGE_LAYOUT_UNDEFINED : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
            VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageOffset = {std::int32_t(x), std::int32_t(y), 0};
    region.imageExtent = {w, h, 1};
    vkCmdCopyBufferToImage(cb, temp.b, t.imagen, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    barrera(cb, t.imagen, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
            VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
            VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    vkEndCommandBuffer(cb);
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    vkQueueSubmit(cola_, 1, &si, VK_NULL_HANDLE);
    // Waiting for the queue finishes the upload before returning, so the staging buffer can be
    // freed at once.
    vkQueueWaitIdle(cola_);
    vkFreeCommandBuffers(dev_, pool_cmd_, 1, &cb);
    destruir_bufer(temp);
  }

  SDL_Window* ventana_ = nullptr;
  VkInstance instancia_ = VK_NULL_HANDLE;
  VkSurfaceKHR superficie_ = VK_NULL_HANDLE;
  VkPhysicalDevice fisico_ = VK_NULL_HANDLE;
  std::uint32_t lado_maximo_ = 0;
  VkPhysicalDeviceMemoryProperties memoria_{};
  std::uint32_t familia_ = 0;
  VkDevice dev_ = VK_NULL_HANDLE;
  VkQueue cola_ = VK_NULL_HANDLE;
  VkCommandPool pool_cmd_ = VK_NULL_HANDLE;
  // Reset and re-recorded by each dibujar call.
  VkCommandBuffer cmd_ = VK_NULL_HANDLE;
  // Reused every frame; the fence wait at the start of dibujar means the previous submit that
  // waited on it has finished.
  VkSemaphore sem_imagen_ = VK_NULL_HANDLE;
  // One per swapchain image: a presentation may still wait on it when the next frame starts.
  std::vector<VkSemaphore> sem_listo_;
  VkFence cerca_ = VK_NULL_HANDLE;
  VkSampler muestreador_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout disposicion_ = VK_NULL_HANDLE;
  VkDescriptorPool pool_descriptores_ = VK_NULL_HANDLE;
  VkPipelineLayout disposicion_tuberia_ = VK_NULL_HANDLE;
  VkPipeline tuberia_ = VK_NULL_HANDLE;
  VkRenderPass pase_ = VK_NULL_HANDLE;
  // Starts UNDEFINED, so the first rehacer_swapchain sees a format change and builds the render
  // pass.
  VkFormat formato_ = VK_FORMAT_UNDEFINED;
  VkSwapchainKHR swapchain_ = VK_NULL_HANDLE;
  VkExtent2D extension_{};
  bool transferible_ = false;
  // Set when acquire or present reports a stale or suboptimal swapchain; read at the start of the
  // next dibujar.
  bool rehacer_ = false;
  std::vector<VkImage> imagenes_;
  std::vector<VkImageView> vistas_;
  std::vector<VkFramebuffer> framebuffers_;
  Bufer vertices_, indices_;
  // The font atlas texture, also the fallback for draw commands without a texture.
  ImTextureID fuentes_ = nullptr;
};

}  // namespace

// Construction does no Vulkan work; the instance and device come only with iniciar.
std::unique_ptr<Renderizador> crear_renderizador_vulkan() { return std::make_unique<RenderVulkan>(); }

}  // namespace kv::ui
