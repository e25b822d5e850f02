#pragma once
// How many files and sockets the process may hold open at once.

#include <cstddef>

namespace zelvar::platform {

// Raises the process's own limit of open descriptors as far as the system
// lets it (the soft limit to the hard one) and returns the number the
// process may then hold open at once: files, sockets and pollers together.
std::size_t raiseDescriptorLimit();

}  // namespace zelvar::platform
