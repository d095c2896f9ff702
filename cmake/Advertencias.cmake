# Warnings and sanitizers, in one place for every target.
add_library(kv_opciones INTERFACE)
target_compile_options(kv_opciones INTERFACE
  -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wcast-align
  -Wno-missing-field-initializers
  $<$<BOOL:${KIVOTEL_WERROR}>:-Werror>)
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
