#version 450 core
layout(location = 0) in vec2 posicion;
layout(location = 1) in vec2 uv;
layout(location = 2) in vec4 color;
layout(push_constant) uniform Constantes { vec2 escala; vec2 traslado; } pc;
out gl_PerVertex { vec4 gl_Position; };
layout(location = 0) out vec4 color_salida;
layout(location = 1) out vec2 uv_salida;
void main() {
  color_salida = color;
  uv_salida = uv;
  gl_Position = vec4(posicion * pc.escala + pc.traslado, 0.0, 1.0);
}
