// The RFC 3339 date-time parser. The difference of a parsed time and any
// other (here the extremes) must fit the clock, and the same instant written
// in UTC must parse to the same time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "fuzz_common.h"
#include "signalk.h"

using namespace zelvar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<UtcTime> t = parseRFC3339(text);
  if (!t) return 0;
  using namespace std::chrono;
  static const UtcTime first = *parseRFC3339("1823-11-12T00:06:23Z");
  static const UtcTime last = *parseRFC3339("2116-02-20T23:53:37.999999999Z");
  ZELVAR_FUZZ_CHECK(*t >= first && *t <= last);
  // Overflow here is reported by UndefinedBehaviorSanitizer.
  volatile auto span = (*t - first).count() + (last - *t).count();
  (void)span;
  auto day = floor<days>(*t);
  year_month_day ymd(day);
  hh_mm_ss hms(floor<nanoseconds>(*t - day));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%09lldZ", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), long(hms.hours().count()),
                long(hms.minutes().count()), long(hms.seconds().count()),
                static_cast<long long>(hms.subseconds().count()));
  std::optional<UtcTime> again = parseRFC3339(buf);
  ZELVAR_FUZZ_CHECK(again == t);
  return 0;
}
