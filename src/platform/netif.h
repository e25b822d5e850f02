#pragma once
// Network-interface enumeration.

#include <cstdint>
#include <vector>

namespace zelvar {

// One network interface as the platform lists it.
struct netInterface {
  bool up = false;
  bool loopback = false;
  // Each interface address as 4 (IPv4) or 16 (IPv6) bytes.
  std::vector<std::vector<std::uint8_t>> addrs;
  bool multicast = false;  // it can send and receive multicast
};

namespace platform {

// The computer's network interfaces with their flags and interface addresses,
// in the order the system lists them; ok is false when listing failed.
std::vector<netInterface> listInterfaces(bool& ok);

}  // namespace platform
}  // namespace zelvar
