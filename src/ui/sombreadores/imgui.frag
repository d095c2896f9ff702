#version 450 core
layout(location = 0) out vec4 salida;
layout(set = 0, binding = 0) uniform sampler2D textura;
layout(location = 0) in vec4 color;
layout(location = 1) in vec2 uv;
void main() { salida = color * texture(textura, uv); }
