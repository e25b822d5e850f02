# zelvar_embed_assets(<target> BASE <dir> FILES <file>...)
# Compiles files into <target>: a build step writes them as byte arrays into a
# generated C++ source (plain C++, so GCC, clang and mingw-w64 take it alike)
# and adds it to the target. The source is written again whenever one of the
# files or the generator changes. The files are named by their paths relative
# to BASE, with forward slashes ("fonts/inter-400.woff2"); src/assets.h reads
# the table.
set(_zelvar_embed_gen ${CMAKE_CURRENT_LIST_DIR}/EmbedAssetsGen.cmake)

function(zelvar_embed_assets target)
  cmake_parse_arguments(A "" "BASE" "FILES" ${ARGN})
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.cpp)
  set(_deps)
  foreach(_f ${A_FILES})
    list(APPEND _deps ${A_BASE}/${_f})
  endforeach()
  # A list cannot cross the command line as it is: "|" separates the names.
  string(REPLACE ";" "|" _names "${A_FILES}")
  add_custom_command(
    OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -DBASE=${A_BASE} -DNAMES=${_names} -DOUT=${_out} -P ${_zelvar_embed_gen}
    DEPENDS ${_deps} ${_zelvar_embed_gen}
    COMMENT "Embedding ${target} files from ${A_BASE}"
    VERBATIM)
  target_sources(${target} PRIVATE ${_out})
endfunction()
