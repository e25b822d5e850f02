#include "platform/descriptors.h"

namespace zelvar::platform {

// Windows has no per-process limit on sockets to raise (the C runtime's
// limit on its own file streams does not apply to them); what bounds them
// is memory. The bridge then allows itself this many, far beyond what a
// browser and a few programs on the same computer open.
std::size_t raiseDescriptorLimit() { return 16384; }

}  // namespace zelvar::platform
