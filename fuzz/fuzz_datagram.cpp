// The UDP input's datagram intake: the input is a series of datagrams
// separated by the two bytes FF FE (never found in NMEA text), fed at 100 ms
// steps; the pieces must cover each datagram exactly.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "source_internal.h"
#include "state.h"

using namespace zelvar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  State st;
  st.setConfigured(true);
  Instant now = fuzz::kStart;
  for (;;) {
    std::size_t sep = rest.find("\xff\xfe");
    std::string_view d = rest.substr(0, sep);
    // The pieces, joined again with LF, give back the datagram less the CRs
    // before each LF and at its end.
    std::string joined;
    std::size_t pieces = 0;
    splitDatagram(d, [&](std::string_view p) {
      if (pieces++) joined += '\n';
      joined += p;
      ZELVAR_FUZZ_CHECK(p.find('\n') == std::string_view::npos);
      ZELVAR_FUZZ_CHECK(p.empty() || p.back() != '\r');
    });
    std::string want;
    for (std::size_t i = 0; i < d.size(); ++i) {
      if (d[i] == '\r') {
        std::size_t j = i;
        while (j < d.size() && d[j] == '\r') ++j;
        if (j == d.size() || d[j] == '\n') {
          i = j - 1;
          continue;
        }
      }
      want += d[i];
    }
    ZELVAR_FUZZ_CHECK(joined == want);
    ingestDatagram(st, d, now);
    now = now + std::chrono::milliseconds(100);
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 2);
  }
  (void)st.position(now);
  (void)st.snapshot(now);
  return 0;
}
