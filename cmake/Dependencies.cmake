# Third-party headers and system libraries, for Linux and the mingw-w64 build.
find_package(Threads REQUIRED)
add_library(zelvar_deps INTERFACE)
target_compile_definitions(zelvar_deps INTERFACE BOOST_ASIO_NO_DEPRECATED)

if(WIN32)
  # The cross compiler must see the Boost and nlohmann headers but never the
  # rest of the Linux include folder: a folder of two symlinks does that.
  set(_shim ${CMAKE_BINARY_DIR}/include-shim)
  file(MAKE_DIRECTORY ${_shim})
  foreach(_d boost nlohmann)
    if(NOT EXISTS ${_shim}/${_d})
      file(CREATE_LINK /usr/include/${_d} ${_shim}/${_d} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(zelvar_deps SYSTEM INTERFACE ${_shim})
  # BOOST_SYSTEM_USE_UTF8: Boost's error texts (and so Asio's) come from
  # FormatMessageW turned into UTF-8, not from the ANSI code page.
  target_compile_definitions(zelvar_deps INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX
    BOOST_SYSTEM_USE_UTF8)
  target_link_libraries(zelvar_deps INTERFACE
    ws2_32 mswsock iphlpapi shell32 ole32 uuid secur32 crypt32 Threads::Threads)
else()
  find_package(Boost 1.81.0 CONFIG REQUIRED COMPONENTS headers)
  find_package(nlohmann_json 3 REQUIRED)
  find_package(OpenSSL REQUIRED)
  target_link_libraries(zelvar_deps INTERFACE
    Boost::headers nlohmann_json::nlohmann_json OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
endif()

# Asio and Beast are header-only: every source that uses them compiles their
# non-template parts once more. With ZELVAR_ASIO_LIB they are compiled once,
# into a library of their own (their separate compilation mode), which the
# test command's sanitizer build uses to build quicker.
option(ZELVAR_ASIO_LIB "Compile Asio and Beast once, in a library of their own" OFF)
if(ZELVAR_ASIO_LIB)
  set(_asio_src ${CMAKE_BINARY_DIR}/zelvar_asio.cpp)
  file(CONFIGURE OUTPUT ${_asio_src} CONTENT
    "#include <boost/asio/impl/src.hpp>\n#include <boost/asio/ssl/impl/src.hpp>\n#include <boost/beast/src.hpp>\n")
  add_library(zelvar_asio STATIC ${_asio_src})
  target_compile_definitions(zelvar_deps INTERFACE
    BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
  target_link_libraries(zelvar_asio PRIVATE zelvar_deps)
  target_link_libraries(zelvar_deps INTERFACE zelvar_asio)
endif()
