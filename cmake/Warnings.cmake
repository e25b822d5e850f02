# Compiler flags shared by every target of the project.
add_library(zelvar_flags INTERFACE)
target_compile_options(zelvar_flags INTERFACE -Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports a false mismatched new/delete inside Asio's coroutine frames.
  target_compile_options(zelvar_flags INTERFACE -Wno-mismatched-new-delete)
  # GCC 12 at -O2 reports impossible overlaps inside std::string copies
  # ("accessing 9223372036854775810 or more bytes"), a known false positive.
  target_compile_options(zelvar_flags INTERFACE -Wno-restrict)
endif()
if(ZELVAR_WERROR)
  target_compile_options(zelvar_flags INTERFACE -Werror)
endif()

if(ZELVAR_SANITIZE)
  string(REPLACE ";" "," _san "${ZELVAR_SANITIZE}")
  set(_sanflags -fsanitize=${_san} -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND _san MATCHES "undefined")
    # clang 14 cannot instrument coroutine frames with the function check.
    # Its vptr check tests memory through a pipe, so it misreports every
    # object as invalid while descriptors are used up (as a server test does
    # on purpose); GCC's sanitizer builds keep that check.
    list(APPEND _sanflags -fno-sanitize=function -fno-sanitize=vptr)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND _san MATCHES "thread")
    # Asio's fenced blocks use std::atomic_thread_fence, which TSan does not
    # model; its hand-offs between threads go through mutexes, which it does.
    list(APPEND _sanflags -Wno-tsan)
  endif()
  add_compile_options(${_sanflags})
  add_link_options(-fsanitize=${_san})
endif()
