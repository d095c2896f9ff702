# kv_cabeceras(<target> <folder>): makes the headers of <folder> reachable as "<name>/x.h"
# (<name> being the folder's own name) to <target> and to the targets that link it, and to no
# other: a build-tree folder of its own holds one symbolic link <name> -> <folder>, and that
# folder is the target's PUBLIC include directory. An include of a library that is not linked
# then fails to build.
function(kv_cabeceras objetivo carpeta)
  get_filename_component(nombre ${carpeta} NAME)
  set(dir ${CMAKE_BINARY_DIR}/incluir/${nombre})
  file(MAKE_DIRECTORY ${dir})
  file(CREATE_LINK ${carpeta} ${dir}/${nombre} SYMBOLIC)
  target_include_directories(${objetivo} PUBLIC ${dir})
endfunction()
