#pragma once
// Handing freed heap memory back to the operating system.

namespace zelvar::platform {

// Sets the allocator up so that releaseFreeMemory can give back everything a
// burst freed; call it once at start-up, before any thread is made. Does
// nothing where the allocator needs no setting.
void setupAllocator();

// Returns the free memory that the allocator keeps (in all its arenas) to
// the system where the allocator can do so; does nothing elsewhere. Takes a
// moment: call it after a burst of work, not per request.
void releaseFreeMemory();

}  // namespace zelvar::platform
