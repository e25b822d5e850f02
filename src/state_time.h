#pragma once
// Elapsed time for the per-line paths of the boat state: since() itself
// (timebase.h) is compiled in line; the name stays for these paths.

#include "timebase.h"

namespace zelvar {

inline Duration sinceInline(const Instant& a, const Instant& b) { return since(a, b); }

}  // namespace zelvar
