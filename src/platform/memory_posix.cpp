#include "platform/memory.h"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zelvar::platform {

void releaseFreeMemory() {
#if defined(__GLIBC__)
  // glibc keeps freed memory in per-thread arenas; this gives back every
  // whole free page of every arena.
  malloc_trim(0);
#endif
}

}  // namespace zelvar::platform
