# System libraries, all from Debian packages (scripts/instalar).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(FMT REQUIRED IMPORTED_TARGET fmt)
find_package(nlohmann_json 3 REQUIRED)

# Standalone Asio is header-only.
add_library(kv_asio INTERFACE)
target_compile_definitions(kv_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(kv_asio INTERFACE Threads::Threads)

# HTTP client (directory lookups and registration).
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
