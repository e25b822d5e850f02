#include "platform/memory.h"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zelvar::platform {

void setupAllocator() {
#if defined(__GLIBC__)
  // glibc keeps small freed blocks (of up to about 128 bytes) on lists of
  // their own without merging them. malloc_trim merges them first, but the
  // free space that this leaves at the end of a thread's arena stays with the
  // process: glibc shortens only the main arena from there. After a burst of
  // connections that was up to 1 MB per event loop, depending on the order
  // in which the blocks were freed. Without those lists every free merges at
  // once, and an arena gives its free end back to the system as it forms.
  // The per-thread cache in front of them stays, and keeps small blocks fast.
  mallopt(M_MXFAST, 0);
  // An arena gives its free end back once it reaches the trim threshold. By
  // default glibc raises that threshold to twice the size of any large block
  // freed, so that one 1 MB buffer would let every arena keep up to 2 MB;
  // set, it stays at its default.
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
#endif
}

void releaseFreeMemory() {
#if defined(__GLIBC__)
  // glibc keeps freed memory in per-thread arenas; this gives back every
  // whole free page inside every arena and the free end of the main one.
  // The other arenas give their free ends back as they form (see
  // setupAllocator).
  malloc_trim(0);
#endif
}

}  // namespace zelvar::platform
