// A stand-in for slow name servers, for tests only (POSIX). Linked into a test
// program or loaded with LD_PRELOAD, it takes over getaddrinfo for names of
// the form
//   slowdns-<ms>.test        waits <ms> milliseconds, then finds 127.0.0.1
//   slowdns-<ms>-none.test   waits <ms> milliseconds, then finds nothing
// and hands every other name to the system's getaddrinfo.
#include <dlfcn.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

namespace {

using getaddrinfoFn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

getaddrinfoFn next() {
  static getaddrinfoFn fn = reinterpret_cast<getaddrinfoFn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return fn;
}

// The delay and outcome a test name asks for; false for any other name.
bool slowName(std::string_view n, long& ms, bool& none) {
  constexpr std::string_view pre = "slowdns-", post = ".test", noneTag = "-none";
  if (n.size() <= pre.size() + post.size() || n.substr(0, pre.size()) != pre ||
      n.substr(n.size() - post.size()) != post)
    return false;
  std::string_view mid = n.substr(pre.size(), n.size() - pre.size() - post.size());
  none = mid.size() > noneTag.size() && mid.substr(mid.size() - noneTag.size()) == noneTag;
  if (none) mid.remove_suffix(noneTag.size());
  if (mid.empty()) return false;
  ms = 0;
  for (char c : mid) {
    if (c < '0' || c > '9') return false;
    ms = ms * 10 + (c - '0');
  }
  return true;
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  long ms = 0;
  bool none = false;
  if (node && slowName(node, ms, none)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (none) return EAI_NONAME;
    return next()("127.0.0.1", service, hints, res);
  }
  return next()(node, service, hints, res);
}
