#pragma once
// Reading and writing multicast DNS messages (RFC 1035 wire format with the
// DNS-SD record types): bounded, so that a hostile answer on the boat network
// costs at most one message's worth of work and memory.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelvar::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePTR = 12;
inline constexpr std::uint16_t kTypeTXT = 16;
inline constexpr std::uint16_t kTypeSRV = 33;

// A name as its labels, bytes as sent ("vm", "_http", "_tcp", "local").
using Name = std::vector<std::string>;

struct Record {
  Name name;
  std::uint16_t type = 0;
  std::uint32_t ttl = 0;
  Name target;                    // PTR: the name pointed to; SRV: the host
  std::uint16_t port = 0;         // SRV
  std::vector<std::string> txt;   // TXT: its strings
  std::array<std::uint8_t, 4> a{}; // A
};

struct Message {
  std::uint16_t id = 0;
  bool response = false;          // the QR bit
  // Records of the answer, authority and additional sections, in order; only
  // class IN (the cache-flush bit ignored) and the types above; others skipped.
  std::vector<Record> records;
};

// Reads one message; "" and out filled, or what is wrong with it.
// Refused: over 9000 bytes, over 512 records, a label over 63 bytes, a name
// over 255 bytes in wire form, a compression pointer that does not point
// before the labels already read (at most 64 per name), and anything whose
// counts or lengths run past the bytes that hold it.
std::string parseMessage(std::span<const std::uint8_t> bytes, Message& out);

// A query with one PTR question (class IN) per name, given dotted
// ("_signalk-http._tcp.local"); unicastResponse sets the QU bit of each.
// The ID and flags are 0 and names are not compressed. A name that cannot be
// sent (no labels, an empty label, a label over 63 bytes, over 255 bytes)
// is left out, and so is one that would take the query past 9000 bytes.
std::vector<std::uint8_t> ptrQuery(std::span<const std::string_view> names, bool unicastResponse);

// Names equal as DNS compares them: ASCII letters without regard to case.
bool sameName(const Name& a, const Name& b);
// The dotted form for display; a label's dots and backslashes escaped as "\." and "\\".
std::string dotted(const Name& n);
// The labels of a dotted name (no escapes); for the fixed service types.
Name parseDotted(std::string_view dottedName);

}  // namespace zelvar::dns
