// The intake of one Signal K reading into the boat state.

#include <cstdio>
#include <mutex>
#include <string>

#include "state.h"
#include "text.h"

namespace zelvar {

namespace {
constexpr std::string_view kSkType = "SignalK";
constexpr std::size_t kMaxTalkersHere = 16;  // the talker limit of addFixLocked
}  // namespace

void State::ingestSignalK(const Fix* fix, bool moved, const Instant& now) {
  std::lock_guard lock(mu);
  // Every answer counts as one sentence for the rate and the counters.
  acceptLocked(now);

  std::string line = localHMS(now);
  if (!fix) {
    line += "  no position";
    addRecentLocked(line, now);
    return;
  }
  noteTypeLocked(kSkType, now);
  if (fix->Kind != fixNone) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "  %.6f, %.6f  time ", fix->Lat, fix->Lon);
    line += buf;
    line += sanitize(fix->Clock);
  } else {
    line += "  position not available";
  }
  addRecentLocked(line, now);

  if (moved || fix->Kind != fixGPS) {
    addFixLocked("", kSkType, now, *fix);
    chooseLocked(now);
    return;
  }

  // A GPS position whose timestamp has not changed since the reader began:
  // the server may be repeating the last value of a silent receiver. Store it
  // as a fix whose time is stuck (freshAt an hour back) without the checks of
  // addFixLocked, until the timestamp moves on.
  auto it = talkers.find(std::string_view{});
  if (it == talkers.end()) {
    if (talkers.size() >= kMaxTalkersHere) return;
    it = talkers.emplace(std::string(), talker{}).first;
  }
  talker& t = it->second;
  t.at = now;
  auto rit = t.recs.find(kSkType);
  if (rit != t.recs.end() && rit->second.fix.Kind == fixGPS && since(now, rit->second.freshAt) < 10s)
    return;  // a fresh GPS record stays
  Instant first = now;
  if (rit != t.recs.end() && rit->second.fix.Clock == fix->Clock) first = rit->second.first;
  record r;
  r.fix = *fix;
  r.at = now;
  r.freshAt = now - 1h;
  r.first = first;
  r.moved = false;
  t.recs.insert_or_assign(std::string(kSkType), std::move(r));
}

}  // namespace zelvar
