// Signal K answers: the navigation reader (parseNavigation, then the reader
// that feeds the State and its heading memory) and the discovery reader,
// on the same body. An answer is read twice, as the first and as a later
// poll, so the heading memory's paths run too.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_common.h"
#include "signalk.h"
#include "state.h"

using namespace zelvar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  skNavResult r = parseNavigation(body);
  if (r.err) {
    ZELVAR_FUZZ_CHECK(r.err->code == "server_error");
    ZELVAR_FUZZ_CHECK(!r.nav.havePos);
  } else {
    const Fix& f = r.nav.fix;
    ZELVAR_FUZZ_CHECK(std::isfinite(f.Lat) && std::isfinite(f.Lon) && std::fabs(f.Lat) <= 90 &&
                      std::fabs(f.Lon) <= 180);
    if (f.Sog) ZELVAR_FUZZ_CHECK(*f.Sog >= 0 && *f.Sog <= 200);
    if (f.Cog) ZELVAR_FUZZ_CHECK(*f.Cog >= 0 && *f.Cog <= 360.01);
    State st;
    st.setConfigured(true);
    skReader reader(st);
    reader.accept(fuzz::kStart, r.nav);
    reader.accept(fuzz::kStart + std::chrono::seconds(2), r.nav);
    (void)st.position(fuzz::kStart + std::chrono::seconds(2));
  }
  (void)parseDiscovery(200, body);
  return 0;
}
