# Warnings and sanitizers, in one place for every target.
add_library(kv_opciones INTERFACE)
target_compile_options(kv_opciones INTERFACE
  -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wcast-align
  -Wno-missing-field-initializers
  $<$<BOOL:${KIVOTEL_WERROR}>:-Werror>)
# GCC 12 takes an Asio coroutine frame (allocated by Asio, freed by the frame's own operator
# delete, correctly) for a mismatched new/delete; later GCCs do not.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(kv_opciones INTERFACE -Wno-mismatched-new-delete)
endif()
# Asserts stay on in every build type: they guard invariants, not debug aids.
target_compile_options(kv_opciones INTERFACE -UNDEBUG)
target_compile_definitions(kv_opciones INTERFACE _GLIBCXX_ASSERTIONS)

if(KIVOTEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KIVOTEL_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
