#include "platform/memory.h"

#include <malloc.h>

namespace zelvar::platform {

// The C runtime's heap has nothing to set.
void setupAllocator() {}

// The C runtime's heap gives back what it can on its own; _heapmin lets go
// of unused blocks at the end of the heap.
void releaseFreeMemory() { _heapmin(); }

}  // namespace zelvar::platform
