#include "platform/memory.h"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zelvar::platform {

void releaseFreeMemory() {
#if defined(__GLIBC__)
  // glibc keeps what the threads free in their arenas; this gives every
  // whole free page inside them back to the system.
  malloc_trim(0);
#endif
}

}  // namespace zelvar::platform
