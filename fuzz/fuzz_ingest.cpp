// Line intake: framing, checksum, parseFix and parseHeading through
// State::ingest, one line per LF of the input, each arriving 0 to 2.55 s
// after the one before (the first byte of every line chooses), and the
// report read after every 16th line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_common.h"
#include "state.h"

using namespace zelvar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Slicer in(data, size);
  State st;
  st.setConfigured(true);
  st.setConn(true, "Connected to fuzz", fuzz::kStart);
  Instant now = fuzz::kStart;
  std::string_view rest = in.rest();
  for (unsigned n = 0; !rest.empty(); ++n) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    if (!line.empty()) now = now + Duration(static_cast<std::int64_t>(static_cast<std::uint8_t>(line[0])) * 10'000'000);
    st.ingest(line, now);
    if (n % 16 == 0) (void)st.position(now);
  }
  (void)st.snapshot(now);
  (void)st.typesSeen(now);
  (void)st.position(now + std::chrono::seconds(11));
  return 0;
}
