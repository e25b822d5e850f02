#include "platform/netif.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

namespace zelvar::platform {

std::vector<netInterface> listInterfaces(bool& ok) {
  std::vector<netInterface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    ok = false;
    return out;
  }
  ok = true;
  // getifaddrs gives one entry per address; group them by interface name in
  // the order the interfaces first appear.
  std::vector<std::string> names;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    std::string name = a->ifa_name ? a->ifa_name : "";
    std::size_t idx = 0;
    while (idx < names.size() && names[idx] != name) ++idx;
    if (idx == names.size()) {
      names.push_back(name);
      out.emplace_back();
    }
    netInterface& ni = out[idx];
    ni.up = ni.up || (a->ifa_flags & IFF_UP) != 0;
    ni.loopback = ni.loopback || (a->ifa_flags & IFF_LOOPBACK) != 0;
    ni.multicast = ni.multicast || (a->ifa_flags & IFF_MULTICAST) != 0;
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
      ni.addrs.emplace_back(b, b + 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&sin6->sin6_addr);
      ni.addrs.emplace_back(b, b + 16);
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace zelvar::platform
