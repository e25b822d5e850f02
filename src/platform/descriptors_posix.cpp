#include "platform/descriptors.h"

#include <sys/resource.h>

#include <limits>

namespace zelvar::platform {

std::size_t raiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // An unlimited hard limit is not always accepted as the soft one (macOS
    // caps it): then the soft limit stays as it was.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > std::numeric_limits<int>::max())
    return static_cast<std::size_t>(std::numeric_limits<int>::max());
  return static_cast<std::size_t>(lim.rlim_cur);
}

}  // namespace zelvar::platform
