#pragma once
// Elapsed time for the per-line paths of the boat state: the same result as
// since() (timebase.h), compiled in line, since a line asks it a few dozen
// times (windows, records, claims).

#include <cstdint>
#include <limits>

#include "timebase.h"

namespace zelvar {

inline Duration sinceInline(const Instant& a, const Instant& b) {
  if (!b.isSet()) return kForever;
  if (!a.isSet()) return Duration::min();
  auto diff = [](std::int64_t x, std::int64_t y) {
    std::int64_t r;
    if (__builtin_sub_overflow(x, y, &r))
      return x > y ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
  };
  std::int64_t wall = diff(a.wallNs(), b.wallNs());
  if (!a.hasMono() || !b.hasMono()) return Duration(wall);
  std::int64_t mono = diff(a.monoNs(), b.monoNs());
  return Duration(wall > mono ? wall : mono);
}

}  // namespace zelvar
