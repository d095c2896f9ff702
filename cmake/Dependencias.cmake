# System libraries, all from Debian packages (scripts/instalar).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
# Build-time tools: Python draws the pictures and cuts the icon font; glslang compiles the
# Vulkan shaders.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
# The icon font is cut with fontTools (python3-fonttools, installed for the system's Python). A
# Python met first in PATH (pyenv, a venv) may lack it: then the system's python3 is taken.
execute_process(COMMAND ${Python3_EXECUTABLE} -c "import fontTools" RESULT_VARIABLE kv_sin_fonttools
  OUTPUT_QUIET ERROR_QUIET)
if(NOT kv_sin_fonttools EQUAL 0)
  find_program(KIVOTEL_PYTHON3_SISTEMA python3 NO_SYSTEM_ENVIRONMENT_PATH NO_CMAKE_ENVIRONMENT_PATH)
  if(KIVOTEL_PYTHON3_SISTEMA)
    set(Python3_EXECUTABLE ${KIVOTEL_PYTHON3_SISTEMA})
  endif()
endif()
message(STATUS "Python for the build's pictures and fonts: ${Python3_EXECUTABLE}")
find_program(KIVOTEL_GLSLANG NAMES glslangValidator glslang REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(FMT REQUIRED IMPORTED_TARGET fmt)
find_package(nlohmann_json 3 REQUIRED)

# Standalone Asio is header-only.
add_library(kv_asio INTERFACE)
target_compile_definitions(kv_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(kv_asio INTERFACE Threads::Threads)
# Asio decides between aligned_alloc/free and operator new/delete from a libstdc++ macro that
# is only visible once a standard header was included; a file that includes <asio.hpp> first
# would pick the other pair, and memory allocated by one file would be freed by the other.
target_compile_definitions(kv_asio INTERFACE ASIO_HAS_STD_ALIGNED_ALLOC=1)

# The server: directory storage and its event-driven HTTP front.
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(MICROHTTPD REQUIRED IMPORTED_TARGET libmicrohttpd)

# Window shell: SDL2, Dear ImGui (with its SDL2 and OpenGL 3 backends), Vulkan, OpenGL,
# stb_image for PNG, Xlib for XInitThreads.
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
pkg_check_modules(VULKAN REQUIRED IMPORTED_TARGET vulkan)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
set(OpenGL_GL_PREFERENCE GLVND)
find_package(OpenGL REQUIRED)

# HTTP client (directory lookups and registration).
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)

# QUIC (ngtcp2 0.12 with its GnuTLS crypto helper) and GnuTLS, used only inside src/transporte;
# the relay's TCP/TLS channel, shared with the server, needs GnuTLS alone.
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls gnutls)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)

# Remote input (XTest). XCB: the clipboard service (XFixes for owner changes) and screen capture
# (MIT-SHM, RandR, and DAMAGE with XFixes regions), each on its own connection.
pkg_check_modules(XTST REQUIRED IMPORTED_TARGET xtst)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-xfixes xcb-shm xcb-randr xcb-damage)
# The JPEG codec of the screen tiles and the assistant's screenshot: libjpeg (libjpeg-turbo).
pkg_check_modules(JPEG REQUIRED IMPORTED_TARGET libjpeg)
