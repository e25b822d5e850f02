# What makes two Release builds of the same commit byte for byte the same,
# wherever the source and build folders are: the version header, the commit's
# time in place of the build's, and no folder names or link times in the
# program.

# The commit's time: SOURCE_DATE_EPOCH when it is set (scripts/release.sh
# sets it), else the commit's own time from git, else the time of this
# configure (a copy of the source without its history).
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ZELVAR_SOURCE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
    OUTPUT_VARIABLE ZELVAR_SOURCE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _git_rc ERROR_QUIET)
  if(NOT _git_rc EQUAL 0 OR NOT ZELVAR_SOURCE_EPOCH MATCHES "^[0-9]+$")
    string(TIMESTAMP ZELVAR_SOURCE_EPOCH "%s" UTC)
  endif()
endif()
# string(TIMESTAMP) reads SOURCE_DATE_EPOCH in place of the clock.
set(_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${ZELVAR_SOURCE_EPOCH})
string(TIMESTAMP ZELVAR_SOURCE_YEAR "%Y" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${_saved_epoch}")

# src/version.h takes the version from this header.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/zelvar_version.h CONTENT
  "#pragma once\n// Written by CMake from the project's VERSION.\n#define ZELVAR_VERSION \"${PROJECT_VERSION}\"\n")
target_include_directories(zelvar_deps INTERFACE ${PROJECT_BINARY_DIR}/generated)

# Release builds name files relative to the source and build folders (in
# __FILE__ and anything else the compiler writes down). GCC tries the last
# map first, so the build folder, which may lie inside the source folder,
# comes second. Debug builds keep whole paths for the debugger.
set(_rel "$<CONFIG:Release,MinSizeRel>")
add_compile_options(
  "$<${_rel}:-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.>"
  "$<${_rel}:-ffile-prefix-map=${PROJECT_BINARY_DIR}=build>")
if(WIN32)
  # The PE header's time stamp is the link time unless told otherwise.
  add_link_options(-Wl,--no-insert-timestamp)
endif()

# zelvar_link_map(<target>): the linker writes <target>.map beside the build,
# which names the static libraries that went into the program
# (scripts/check-notices.py reads it).
function(zelvar_link_map target)
  target_link_options(${target} PRIVATE "-Wl,-Map=${PROJECT_BINARY_DIR}/${target}.map")
endfunction()
