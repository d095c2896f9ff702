#include "captura/jpeg.h"

// libjpeg needs FILE and size_t declared before its header.
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <new>

#include "captura/escala.h"

namespace kv::captura {

namespace {

// Errors leave the library by longjmp back into the wrapper's frame, which holds nothing
// with a destructor between the setjmp and the library calls; C++ exceptions never cross
// the library.
struct ErrorJpeg {
  jpeg_error_mgr pub;
  std::jmp_buf salto;
  bool avisos_son_errores = false;
};

[[noreturn]] void salir_con_error(j_common_ptr c) {
  auto* e = reinterpret_cast<ErrorJpeg*>(c->err);
  std::longjmp(e->salto, 1);
}

void emitir_mensaje(j_common_ptr c, int nivel) {
  auto* e = reinterpret_cast<ErrorJpeg*>(c->err);
  // Level -1 is a warning: corrupt or truncated data that the library would paper over.
  if (nivel < 0 && e->avisos_son_errores) std::longjmp(e->salto, 1);
}

void sin_salida(j_common_ptr) {}

void preparar_errores(ErrorJpeg& e, bool avisos_son_errores) {
  jpeg_std_error(&e.pub);
  e.pub.error_exit = salir_con_error;
  e.pub.emit_message = emitir_mensaje;
  e.pub.output_message = sin_salida;
  e.avisos_son_errores = avisos_son_errores;
}

// The output goes into a buffer kept by the coder across tiles.
struct DestinoVector {
  jpeg_destination_mgr pub;
  std::vector<std::uint8_t>* buffer;
};

void iniciar_destino(j_compress_ptr c) {
  auto* d = reinterpret_cast<DestinoVector*>(c->dest);
  d->pub.next_output_byte = d->buffer->data();
  d->pub.free_in_buffer = d->buffer->size();
}

boolean vaciar_destino(j_compress_ptr c) {
  auto* d = reinterpret_cast<DestinoVector*>(c->dest);
  const std::size_t usado = d->buffer->size();
  bool sin_memoria = false;
  try {
    d->buffer->resize(usado * 2);
  } catch (...) {
    sin_memoria = true;
  }
  // Left by longjmp only once the exception is finished with.
  if (sin_memoria) {
    c->err->msg_code = JERR_OUT_OF_MEMORY;
    c->err->error_exit(reinterpret_cast<j_common_ptr>(c));
  }
  d->pub.next_output_byte = d->buffer->data() + usado;
  d->pub.free_in_buffer = d->buffer->size() - usado;
  return TRUE;
}

void terminar_destino(j_compress_ptr) {}

// A 64 × 64 tile never comes near this; the buffer only grows for pathological content.
constexpr std::size_t BUFFER_INICIAL = 64 * 1024;

// Rows handed to the library per call: a tile's height.
constexpr JDIMENSION FILAS_POR_LLAMADA = 64;

// Decoding limits: what a tile can need, with room to spare; larger pictures may use a few
// bytes per accepted pixel on top.
constexpr long MEMORIA_DECODIFICADOR = 16L * 1024 * 1024;
constexpr int MAX_BARRIDOS = 64;

void vigilar_barridos(j_common_ptr c) {
  if (!c->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  if (d->input_scan_number > MAX_BARRIDOS) {
    c->err->msg_code = JERR_NOT_COMPILED;
    c->err->error_exit(c);
  }
}

}  // namespace

struct CodificadorJpeg::Impl {
  jpeg_compress_struct c{};
  ErrorJpeg error{};
  DestinoVector destino{};
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(BUFFER_INICIAL);
  JSAMPROW filas[FILAS_POR_LLAMADA]{};
};

CodificadorJpeg::CodificadorJpeg() : i_(std::make_unique<Impl>()) {
  preparar_errores(i_->error, false);
  i_->c.err = &i_->error.pub;
  jpeg_create_compress(&i_->c);
  i_->destino.pub.init_destination = iniciar_destino;
  i_->destino.pub.empty_output_buffer = vaciar_destino;
  i_->destino.pub.term_destination = terminar_destino;
  i_->destino.buffer = &i_->buffer;
  i_->c.dest = &i_->destino.pub;
}

CodificadorJpeg::~CodificadorJpeg() { jpeg_destroy_compress(&i_->c); }

bool CodificadorJpeg::codificar(const std::uint8_t* rgba, std::size_t paso, std::uint32_t ancho,
                                std::uint32_t alto, std::uint8_t calidad, std::vector<std::uint8_t>& salida,
                                Croma croma) {
  if (ancho == 0 || alto == 0 || ancho > LADO_MAXIMO_JPEG || alto > LADO_MAXIMO_JPEG) return false;
  Impl& i = *i_;
  j_compress_ptr c = &i.c;
  if (setjmp(i.error.salto)) {
    jpeg_abort_compress(c);
    return false;
  }
  c->image_width = ancho;
  c->image_height = alto;
  c->input_components = 4;
  c->in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(c);
  jpeg_set_colorspace(c, JCS_YCbCr);
  const int q = calidad < 1 ? 1 : (calidad > 100 ? 100 : calidad);
  jpeg_set_quality(c, q, TRUE);  // force_baseline: every entry within 1 … 255
  // Everything that shapes the bytes is set here, whatever the defaults of the library.
  c->optimize_coding = FALSE;
  c->arith_code = FALSE;
  c->restart_interval = 0;
  c->restart_in_rows = 0;
  c->smoothing_factor = 0;
  c->dct_method = JDCT_ISLOW;
  c->CCIR601_sampling = FALSE;
  c->write_JFIF_header = TRUE;
  c->write_Adobe_marker = FALSE;
  c->scan_info = nullptr;
  c->num_scans = 0;
  const int muestreo = croma == Croma::SegunCalidad && q < 90 ? 2 : 1;
  c->comp_info[0].h_samp_factor = muestreo;
  c->comp_info[0].v_samp_factor = muestreo;
  for (int k = 1; k < 3; ++k) {
    c->comp_info[k].h_samp_factor = 1;
    c->comp_info[k].v_samp_factor = 1;
  }
  jpeg_start_compress(c, TRUE);
  // At most one tile's height of rows per call.
  while (c->next_scanline < c->image_height) {
    const JDIMENSION y = c->next_scanline;
    const JDIMENSION n = std::min<JDIMENSION>(FILAS_POR_LLAMADA, c->image_height - y);
    for (JDIMENSION f = 0; f < n; ++f) i.filas[f] = const_cast<JSAMPROW>(rgba + std::size_t(y + f) * paso);
    jpeg_write_scanlines(c, i.filas, n);
  }
  jpeg_finish_compress(c);
  const std::size_t n = i.buffer.size() - i.destino.pub.free_in_buffer;
  salida.assign(i.buffer.begin(), i.buffer.begin() + static_cast<std::ptrdiff_t>(n));
  return true;
}

struct DecodificadorJpeg::Impl {
  jpeg_decompress_struct d{};
  ErrorJpeg error{};
  jpeg_progress_mgr progreso{};
  JSAMPROW filas[FILAS_POR_LLAMADA]{};
};

DecodificadorJpeg::DecodificadorJpeg() : i_(std::make_unique<Impl>()) {
  preparar_errores(i_->error, true);
  i_->d.err = &i_->error.pub;
  jpeg_create_decompress(&i_->d);
  i_->progreso.progress_monitor = vigilar_barridos;
  i_->d.progress = &i_->progreso;
}

DecodificadorJpeg::~DecodificadorJpeg() { jpeg_destroy_decompress(&i_->d); }

bool DecodificadorJpeg::decodificar(std::span<const std::uint8_t> jpeg, std::uint32_t max_ancho,
                                    std::uint32_t max_alto, ImagenRgba& salida) {
  if (jpeg.empty() || max_ancho == 0 || max_alto == 0) return false;
  max_ancho = std::min(max_ancho, LADO_MAXIMO_JPEG);
  max_alto = std::min(max_alto, LADO_MAXIMO_JPEG);
  Impl& i = *i_;
  j_decompress_ptr d = &i.d;
  i.d.mem->max_memory_to_use = std::max<long>(MEMORIA_DECODIFICADOR, 8L * max_ancho * max_alto);
  if (setjmp(i.error.salto)) {
    jpeg_abort_decompress(d);
    return false;
  }
  jpeg_mem_src(d, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  if (jpeg_read_header(d, TRUE) != JPEG_HEADER_OK || d->image_width == 0 || d->image_height == 0 ||
      d->image_width > max_ancho || d->image_height > max_alto) {
    jpeg_abort_decompress(d);
    return false;
  }
  const std::uint32_t w = d->image_width, h = d->image_height;
  // Sized between the two library phases, so that nothing inside a longjmp region allocates
  // or throws; a tile's scratch picture keeps its buffer from one tile to the next.
  try {
    preparar(salida, w, h);
  } catch (...) {
    jpeg_abort_decompress(d);
    return false;
  }
  if (setjmp(i.error.salto)) {
    jpeg_abort_decompress(d);
    return false;
  }
  d->out_color_space = JCS_EXT_RGBA;
  d->dct_method = JDCT_ISLOW;
  d->scale_num = 1;
  d->scale_denom = 1;
  d->buffered_image = FALSE;
  d->raw_data_out = FALSE;
  d->quantize_colors = FALSE;
  jpeg_start_decompress(d);
  if (d->output_components != 4 || d->output_width != w || d->output_height != h) {
    jpeg_abort_decompress(d);
    return false;
  }
  while (d->output_scanline < h) {
    const JDIMENSION y = d->output_scanline;
    const JDIMENSION n = std::min<JDIMENSION>(FILAS_POR_LLAMADA, h - y);
    for (JDIMENSION f = 0; f < n; ++f) i.filas[f] = salida.pixeles.data() + std::size_t(y + f) * w * 4;
    if (jpeg_read_scanlines(d, i.filas, n) == 0) {
      jpeg_abort_decompress(d);
      return false;
    }
  }
  jpeg_finish_decompress(d);
  return true;
}

CodificadorJpeg& codificador_del_hilo() {
  thread_local CodificadorJpeg c;
  return c;
}

DecodificadorJpeg& decodificador_del_hilo() {
  thread_local DecodificadorJpeg d;
  return d;
}

}  // namespace kv::captura
