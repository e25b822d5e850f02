// The parts of the heading fusion that need the talkers of the boat state:
// the heading intake of a sentence, the claims of a GPS talker, and the
// choice and output of the heading.
#include <array>
#include <climits>

#include "state.h"
#include "state_time.h"

namespace zelvar {

namespace {
constexpr Duration kClaimAge = 10s;      // how long a fix kind claims its talker
constexpr Duration kStartupWindow = 5s;  // after the first choice, a better source may take over
constexpr Duration kManualBlock = 10s;   // the block of a THS that said manual or simulator

constexpr unsigned bit(FixKind k) { return 1u << static_cast<unsigned>(k); }
unsigned bits(std::initializer_list<FixKind> kinds) {
  unsigned m = 0;
  for (FixKind k : kinds) m |= bit(k);
  return m;
}

// The fix kinds a talker claims: those of its records younger than 10 s.
unsigned claimedKinds(const talker& t, const Instant& now) {
  unsigned m = 0;
  for (const auto& [typ, rec] : t.recs) {
    unsigned k = static_cast<unsigned>(rec.fix.Kind);
    if (k < 32 && sinceInline(now, rec.at) < kClaimAge) m |= 1u << k;
  }
  return m;
}

bool blockedNow(const headingState& hdg, std::string_view id, const Instant& now) {
  if (hdg.blocked.empty()) return false;
  auto it = hdg.blocked.find(id);
  return it != hdg.blocked.end() && it->second.active(now);
}

// Equality of short texts, compared in line.
bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The record of a key. The map holds at most 32 short keys: a walk with
// in-line comparisons is cheaper than a search that calls memcmp per node.
const Heading* findRec(const headingState& hdg, const headingKey& key) {
  for (const auto& [k, h] : hdg.recs)
    if (sameText(k.talker, key.talker) && sameText(k.typ, key.typ)) return &h;
  return nullptr;
}

// The lower priority number wins, then the smaller talker id.
bool better(const headingKey& a, const headingKey& b) {
  int pa = headingPriority(a.typ).value_or(INT_MAX), pb = headingPriority(b.typ).value_or(INT_MAX);
  if (pa != pb) return pa < pb;
  return a.talker < b.talker;
}
}  // namespace

// The claims of the talkers as seen at one instant. A heading step asks for
// the same few talkers again and again (once per record, and for allDemo);
// within the step the talkers do not change, so each is judged once.
class State::claimMemo {
 public:
  claimMemo(const State& s, const Instant& now) : s_(s), now_(now) {}
  unsigned kinds(std::string_view id) {
    if (id.empty()) return 0;
    for (std::size_t i = 0; i < n_; ++i)
      if (same(e_[i], id)) return e_[i].kinds;
    auto it = s_.talkers.find(id);
    return put(id, it == s_.talkers.end() ? 0 : claimedKinds(it->second, now_));
  }
  // Every talker heard within 10 s claims simulated fixes, and there is one.
  bool allDemo() {
    bool any = false;
    for (const auto& [id, t] : s_.talkers) {
      if (id.empty() || sinceInline(now_, t.at) >= kClaimAge) continue;
      if (!(kindsOf(id, t) & bit(fixSimulated))) return false;
      any = true;
    }
    return any;
  }

 private:
  // Plain entries, left uninitialised until used: the memo is built for
  // every sentence. Each keeps a copy of its id, as the texts it is asked
  // about (such as the key of the current choice) may change during a step.
  struct entry {
    char id[15];
    unsigned char len;
    unsigned kinds;
  };
  static constexpr std::size_t kSize = 48;  // the talkers of 32 records and 16 more
  static bool same(const entry& e, std::string_view id) {
    return sameText(std::string_view(e.id, e.len), id);
  }
  unsigned kindsOf(std::string_view id, const talker& t) {
    for (std::size_t i = 0; i < n_; ++i)
      if (same(e_[i], id)) return e_[i].kinds;
    return put(id, claimedKinds(t, now_));
  }
  unsigned put(std::string_view id, unsigned k) {
    if (n_ < kSize && id.size() <= sizeof(entry::id)) {
      entry& e = e_[n_++];
      std::char_traits<char>::copy(e.id, id.data(), id.size());
      e.len = static_cast<unsigned char>(id.size());
      e.kinds = k;
    }
    return k;
  }
  const State& s_;
  const Instant& now_;
  entry e_[kSize];
  std::size_t n_ = 0;
};

bool State::claimsLocked(std::string_view id, const Instant& now,
                         std::initializer_list<FixKind> kinds) {
  if (id.empty()) return false;
  auto it = talkers.find(id);
  return it != talkers.end() && (claimedKinds(it->second, now) & bits(kinds)) != 0;
}

bool State::allDemoLocked(const Instant& now) { return claimMemo(*this, now).allDemo(); }

void State::headingInputLocked(const Sentence& s, bool chosenTalker, const Instant& now) {
  // Heading input and variation are taken from checksummed sentences only.
  if (s.Checked) {
    hdg.ingest(s.Talker, s.Type, s.Fields, now);
    if (chosenTalker && s.Type == "RMC" && !blockedNow(hdg, s.Talker, now)) {
      // $GPRMC,...,003.1,W,A*.. : fields 9 and 10 are the magnetic variation.
      if (auto v = nonZero(signedAngle(field(s.Fields, 9), field(s.Fields, 10)))) {
        hdg.vari = v;
        if (hdg.variFrom != s.Talker) hdg.variFrom.assign(s.Talker);
      }
    }
  }
  claimMemo memo(*this, now);
  bool magOnly = false;
  headingStepLocked(now, memo, magOnly);  // only moves the choice
}

std::optional<double> State::usableLocked(const headingKey& key, const Instant& now,
                                          bool& magOnly) {
  const Heading* h = findRec(hdg, key);
  if (!h) return std::nullopt;
  claimMemo memo(*this, now);
  return usableLocked(key, *h, now, memo, magOnly);
}

std::optional<double> State::usableLocked(const headingKey& key, const Heading& h,
                                          const Instant& now, claimMemo& memo,
                                          bool& magOnly) {
  if (sinceInline(now, h.at) >= key.fresh()) return std::nullopt;
  if (blockedNow(hdg, key.talker, now)) return std::nullopt;
  unsigned claimed = memo.kinds(key.talker);
  if (claimed & bit(fixSimulated)) return std::nullopt;  // the device's own position is simulated
  if (h.True) return h.True;
  std::optional<double> v = hdg.vari;
  // A device whose position is typed in by hand may carry a typed-in
  // variation too; the GPS's variation is trusted instead.
  if (h.Vari && !(claimed & bit(fixManual))) v = h.Vari;
  std::optional<double> out = sum(h.Mag, v);
  if (!out) magOnly = true;
  return out;
}

const Heading* State::headingStepLocked(const Instant& now, claimMemo& memo,
                                        bool& magOnlyOut) {
  bool magOnly = false;
  if (hdg.vari) {
    auto b = hdg.blocked.find(hdg.variFrom);
    bool manualBlock = b != hdg.blocked.end() && b->second.active(now) && b->second.dur == kManualBlock;
    if (manualBlock || (memo.kinds(hdg.variFrom) & (bit(fixSimulated) | bit(fixManual))))
      hdg.vari.reset();
  }
  // When every GPS on the network is a simulator, no heading is given at all.
  if (memo.allDemo()) {
    magOnlyOut = false;
    return nullptr;
  }

  const Heading* curRec = nullptr;
  if (hdg.cur) {
    const Heading* h = findRec(hdg, *hdg.cur);
    if (h && usableLocked(*hdg.cur, *h, now, memo, magOnly))
      curRec = h;
    else
      hdg.cur.reset();
  }
  if (!curRec || sinceInline(now, hdg.first) < kStartupWindow) {
    for (const auto& [key, h] : hdg.recs) {
      if (&h == curRec || !usableLocked(key, h, now, memo, magOnly)) continue;
      if (!curRec || better(key, *hdg.cur)) {
        hdg.cur = key;
        curRec = &h;
      }
    }
  }
  magOnlyOut = curRec ? false : magOnly;
  if (!curRec) return nullptr;
  if (!hdg.first.isSet()) hdg.first = now;
  return curRec;
}

std::pair<std::optional<double>, bool> State::headingLocked(const Instant& now) {
  claimMemo memo(*this, now);
  bool magOnly = false;
  const Heading* h = headingStepLocked(now, memo, magOnly);
  if (!h) return {std::nullopt, magOnly};
  bool ignored = false;
  return {tidy(usableLocked(*hdg.cur, *h, now, memo, ignored)), false};
}

}  // namespace zelvar
