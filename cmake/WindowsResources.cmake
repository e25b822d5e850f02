# Resources of the Windows program (icon, version information, manifest),
# compiled with windres, and a stripped Release build.
enable_language(RC)
set(_res ${PROJECT_SOURCE_DIR}/res/windows)

# The program icon: the same five images as the settings page's /favicon.ico,
# as uncompressed bitmaps, which every part of Windows reads, and a 256 px
# image as PNG for Explorer's large icons (scripts/make-icon.py draws them).
set(ZELVAR_ICON ${_res}/zelvar-gps-bridge.ico)

set(ZELVAR_VERSION_QUAD "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
set(ZELVAR_VERSION_QUAD_DOTS "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
set(ZELVAR_MANIFEST ${CMAKE_BINARY_DIR}/zelvar-gps-bridge.manifest)
configure_file(${_res}/zelvar-gps-bridge.manifest ${ZELVAR_MANIFEST} @ONLY)
configure_file(${_res}/zelvar-gps-bridge.rc.in ${CMAKE_BINARY_DIR}/zelvar-gps-bridge.rc @ONLY)

set(_rc ${CMAKE_BINARY_DIR}/zelvar-gps-bridge.rc)
set_source_files_properties(${_rc} PROPERTIES OBJECT_DEPENDS "${ZELVAR_ICON};${ZELVAR_MANIFEST}")
target_sources(zelvar-gps-bridge PRIVATE ${_rc})

# Release builds carry no symbols (most of the size is the static runtime's
# debug sections).
target_link_options(zelvar-gps-bridge PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)
