# Debian's hardening (what `dpkg-buildflags` gives with hardening=+all) for every target of an
# optimized build: fortified libc calls, stack protector, full RELRO with immediate binding,
# and position-independent executables. Left out of Debug builds (fortification needs
# optimization) and of the sanitizer builds, whose run-time checks go further and clash with it.
option(KIVOTEL_ENDURECER "Build with Debian's hardening flags (optimized builds without sanitizers)" ON)

if(KIVOTEL_ENDURECER AND NOT KIVOTEL_SANITIZE AND NOT KIVOTEL_TSAN AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wformat
    -Werror=format-security)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported()
endif()
