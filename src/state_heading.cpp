// The parts of the heading fusion that need the talkers of the boat state:
// the heading intake of a sentence, the claims of a GPS talker, and the
// choice and output of the heading.
#include <climits>

#include "state.h"

namespace zelvar {

namespace {
constexpr Duration kClaimAge = 10s;      // how long a fix kind claims its talker
constexpr Duration kStartupWindow = 5s;  // after the first choice, a better source may take over
constexpr Duration kManualBlock = 10s;   // the block of a THS that said manual or simulator

bool claims(const talker& t, const Instant& now, std::initializer_list<FixKind> kinds) {
  for (const auto& [typ, rec] : t.recs) {
    if (since(now, rec.at) >= kClaimAge) continue;
    for (FixKind k : kinds)
      if (rec.fix.Kind == k) return true;
  }
  return false;
}

bool blockedNow(const headingState& hdg, std::string_view id, const Instant& now) {
  auto it = hdg.blocked.find(id);
  return it != hdg.blocked.end() && it->second.active(now);
}

// The lower priority number wins, then the smaller talker id.
bool better(const headingKey& a, const headingKey& b) {
  int pa = headingPriority(a.typ).value_or(INT_MAX), pb = headingPriority(b.typ).value_or(INT_MAX);
  if (pa != pb) return pa < pb;
  return a.talker < b.talker;
}
}  // namespace

bool State::claimsLocked(std::string_view id, const Instant& now,
                         std::initializer_list<FixKind> kinds) {
  if (id.empty()) return false;
  auto it = talkers.find(id);
  return it != talkers.end() && claims(it->second, now, kinds);
}

bool State::allDemoLocked(const Instant& now) {
  bool any = false;
  for (const auto& [id, t] : talkers) {
    if (id.empty() || since(now, t.at) >= kClaimAge) continue;
    if (!claims(t, now, {fixSimulated})) return false;
    any = true;
  }
  return any;
}

void State::headingInputLocked(const Sentence& s, bool chosenTalker, const Instant& now) {
  // Heading input and variation are taken from checksummed sentences only.
  if (s.Checked) {
    hdg.ingest(s.Talker, s.Type, s.Fields, now);
    if (s.Type == "RMC" && chosenTalker && !blockedNow(hdg, s.Talker, now)) {
      // $GPRMC,...,003.1,W,A*.. : fields 9 and 10 are the magnetic variation.
      if (auto v = nonZero(signedAngle(field(s.Fields, 9), field(s.Fields, 10)))) {
        hdg.vari = v;
        if (hdg.variFrom != s.Talker) hdg.variFrom.assign(s.Talker);
      }
    }
  }
  headingLocked(now);  // only moves the choice
}

std::optional<double> State::usableLocked(const headingKey& key, const Instant& now,
                                          bool& magOnly) {
  auto it = hdg.recs.find(key);
  if (it == hdg.recs.end()) return std::nullopt;
  const Heading& h = it->second;
  if (since(now, h.at) >= key.fresh()) return std::nullopt;
  if (blockedNow(hdg, key.talker, now)) return std::nullopt;
  if (claimsLocked(key.talker, now, {fixSimulated})) return std::nullopt;
  if (h.True) return h.True;
  std::optional<double> v = hdg.vari;
  // A device whose position is typed in by hand may carry a typed-in
  // variation too; the GPS's variation is trusted instead.
  if (h.Vari && !claimsLocked(key.talker, now, {fixManual})) v = h.Vari;
  std::optional<double> out = sum(h.Mag, v);
  if (!out) magOnly = true;
  return out;
}

std::pair<std::optional<double>, bool> State::headingLocked(const Instant& now) {
  bool magOnly = false;
  if (hdg.vari) {
    auto b = hdg.blocked.find(hdg.variFrom);
    bool manualBlock = b != hdg.blocked.end() && b->second.active(now) && b->second.dur == kManualBlock;
    if (manualBlock || claimsLocked(hdg.variFrom, now, {fixSimulated, fixManual})) hdg.vari.reset();
  }
  // When every GPS on the network is a simulator, no heading is given at all.
  if (allDemoLocked(now)) return {std::nullopt, false};

  if (hdg.cur && !usableLocked(*hdg.cur, now, magOnly)) hdg.cur.reset();
  if (!hdg.cur || since(now, hdg.first) < kStartupWindow) {
    for (const auto& [key, h] : hdg.recs) {
      if (!usableLocked(key, now, magOnly)) continue;
      if (!hdg.cur || better(key, *hdg.cur)) hdg.cur = key;
    }
  }
  if (!hdg.cur) return {std::nullopt, magOnly};
  if (!hdg.first.isSet()) hdg.first = now;
  bool ignored = false;
  return {tidy(usableLocked(*hdg.cur, now, ignored)), false};
}

}  // namespace zelvar
