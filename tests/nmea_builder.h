#pragma once
// Builds NMEA 0183 lines for tests and benchmarks.

#include <cstdio>
#include <string>
#include <string_view>

namespace zelvar::testutil {

// prefix + body + "*hh" with the correct checksum (upper-case hex).
inline std::string withChecksum(std::string_view body, char prefix = '$') {
  unsigned x = 0;
  for (char c : body) x ^= static_cast<unsigned char>(c);
  char hex[4];
  std::snprintf(hex, sizeof hex, "*%02X", x);
  // Appended piece by piece: GCC 12 at -O2 warns falsely (-Wrestrict) about
  // chains of string operator+.
  std::string out(1, prefix);
  out.append(body).append(hex);
  return out;
}

}  // namespace zelvar::testutil
