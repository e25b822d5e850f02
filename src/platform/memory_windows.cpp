#include "platform/memory.h"

#include <malloc.h>

namespace zelvar::platform {

// The C runtime's heap decommits large free ranges on its own; _heapmin
// lets go of the rest that it can.
void releaseFreeMemory() { _heapmin(); }

}  // namespace zelvar::platform
