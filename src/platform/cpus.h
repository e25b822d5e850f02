#pragma once
// How many processors this process may run on.

namespace zelvar::platform {

// The processors the process is allowed to use (its affinity), which can be
// fewer than the machine has: a program started pinned to two cores gets 2.
// At least 1.
unsigned usableProcessors();

}  // namespace zelvar::platform
