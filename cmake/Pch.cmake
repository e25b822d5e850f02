# Precompiled headers (ZELVAR_PCH): the Asio and nlohmann/json headers, parsed
# once per build instead of once per source. Loading a precompiled header
# costs about a second, so a source gets it only when it includes a Boost or
# nlohmann header itself (the sources that instantiate those templates); the
# others compile as before. One small target makes the header and the others
# reuse it, so the flags that matter to it (sanitizers, definitions) must be
# the same for all: -Winvalid-pch makes a header that cannot be used a
# warning, and so an error with ZELVAR_WERROR, instead of a slow build.
option(ZELVAR_PCH "Precompile the Asio and nlohmann/json headers" OFF)

if(ZELVAR_PCH)
  set(_pch_src ${CMAKE_BINARY_DIR}/pch/empty.cpp)
  file(CONFIGURE OUTPUT ${_pch_src} CONTENT "")
  add_library(zelvar_pch OBJECT ${_pch_src})
  target_link_libraries(zelvar_pch PRIVATE zelvar_deps zelvar_flags)
  target_precompile_headers(zelvar_pch PRIVATE
    <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
    <boost/asio/connect.hpp> <boost/asio/detached.hpp> <boost/asio/executor_work_guard.hpp>
    <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/io_context.hpp>
    <boost/asio/ip/tcp.hpp> <boost/asio/ip/udp.hpp> <boost/asio/post.hpp> <boost/asio/read.hpp>
    <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/this_coro.hpp>
    <boost/asio/use_awaitable.hpp> <boost/asio/use_future.hpp> <boost/asio/write.hpp>
    <nlohmann/json.hpp>)
endif()

# zelvar_pch(<target>): the precompiled headers for those sources of <target>
# that include Boost or nlohmann headers themselves.
function(zelvar_pch target)
  if(ZELVAR_PCH)
    # Sources may still be added after this call: look at them once the
    # folder's CMakeLists.txt is done (a deferred call reads its arguments
    # only then, so they are written into it now).
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _zelvar_pch_apply [[${target}]])")
  endif()
endfunction()

function(_zelvar_pch_apply target)
  get_target_property(_srcs ${target} SOURCES)
  get_target_property(_dir ${target} SOURCE_DIR)
  set(_uses OFF)
  foreach(_s ${_srcs})
    cmake_path(ABSOLUTE_PATH _s BASE_DIRECTORY ${_dir})
    set(_hit "")
    if(EXISTS ${_s})
      file(STRINGS ${_s} _hit REGEX "^#include <(boost|nlohmann)/" LIMIT_COUNT 1)
    endif()
    if(_hit)
      set(_uses ON)
    else()
      set_source_files_properties(${_s} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  if(_uses)
    target_precompile_headers(${target} REUSE_FROM zelvar_pch)
    target_compile_options(${target} PRIVATE -Winvalid-pch)
  endif()
endfunction()
