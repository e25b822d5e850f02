#include "timebase.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace zelvar {

Instant Instant::now() {
  auto wall = std::chrono::system_clock::now().time_since_epoch();
  auto mono = std::chrono::steady_clock::now().time_since_epoch();
  return fromParts(std::chrono::duration_cast<Duration>(wall).count(),
                   std::chrono::duration_cast<Duration>(mono).count());
}

std::string localHMS(const Instant& t) {
  // std::localtime shares one buffer; the lock keeps concurrent callers apart.
  static std::mutex mu;
  std::time_t secs = static_cast<std::time_t>(t.wallNs() / 1000000000);
  if (t.wallNs() < 0 && t.wallNs() % 1000000000 != 0) --secs;
  int h = 0, m = 0, s = 0;
  {
    std::lock_guard lock(mu);
    if (const std::tm* tm = std::localtime(&secs)) {
      h = tm->tm_hour;
      m = tm->tm_min;
      s = tm->tm_sec;
    }
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", h, m, s);
  return buf;
}

}  // namespace zelvar
