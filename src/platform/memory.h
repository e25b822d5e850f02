#pragma once
// Handing freed heap memory back to the operating system.

namespace zelvar::platform {

// Gives the free memory that the allocator keeps back to the system where
// the allocator does not do so by itself. Takes a moment: call it after a
// burst of work, not per request.
void releaseFreeMemory();

}  // namespace zelvar::platform
