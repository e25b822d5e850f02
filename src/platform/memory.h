#pragma once
// Handing freed heap memory back to the operating system.

namespace zelvar::platform {

// Returns the free memory that the allocator keeps (in all its arenas) to
// the system where the allocator can do so; does nothing elsewhere. Takes a
// moment: call it after a burst of work, not per request.
void releaseFreeMemory();

}  // namespace zelvar::platform
