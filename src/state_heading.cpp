// The parts of the heading fusion that need the talkers of the boat state:
// the heading intake of a sentence, the claims of a GPS talker, and the
// choice and output of the heading.
#include <array>
#include <climits>
#include <cstdint>

#include "state.h"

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

// The fix kinds a talker claims: those of its records younger than 10 s
// (young tells that of an arrival).
unsigned claimedKinds(const talker& t, const YoungerThan& young) {
  unsigned m = 0;
  for (const auto& [typ, rec] : t.recs) {
    unsigned k = static_cast<unsigned>(rec.fix.Kind);
    if (k < 32 && young(rec.at)) m |= 1u << k;
  }
  return m;
}

// Whether a record younger than 10 s has a kind of mask: the kind is tested
// first, as most records have none of the kinds asked about.
bool claimsAny(const talker& t, unsigned mask, const YoungerThan& young) {
  for (const auto& [typ, rec] : t.recs) {
    unsigned k = static_cast<unsigned>(rec.fix.Kind);
    if (k < 32 && (mask >> k & 1u) && young(rec.at)) return true;
  }
  return false;
}

bool blockedNow(const headingState& hdg, std::string_view id, const Instant& now) {
  if (hdg.blocked.empty()) return false;
  auto it = hdg.blocked.find(id);
  return it != hdg.blocked.end() && it->second.active(now);
}

// The record of a key.
const Heading* findRec(const headingState& hdg, const headingKey& key) { return hdg.find(key); }

// Equality of short texts, compared in line.
bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The lower priority number wins, then the smaller talker id.
bool better(const headingKey& a, const headingKey& b) {
  int pa = headingPriority(a.typ).value_or(INT_MAX), pb = headingPriority(b.typ).value_or(INT_MAX);
  if (pa != pb) return pa < pb;
  return a.talker < b.talker;
}
}  // namespace

// The claims of the talkers as seen at one instant. A heading step asks
// about a few talkers, and in a walk over all records about the talkers of
// the records again and again; within the step the talkers do not change,
// so during a walk each is judged once.
class State::claimMemo {
 public:
  claimMemo(const State& s, const Instant& now) : s_(s), young_(now, kClaimAge) {}
  // Whether the talker of id claims one of the fix kinds of mask (slot: the
  // role of the talker, for the look-up).
  bool claims(std::string_view id, unsigned mask, std::size_t slot) {
    if (id.empty()) return false;
    for (std::size_t i = 0; i < n_; ++i)
      if (sameText(std::string_view(e_[i].id, e_[i].len), id)) return (e_[i].kinds & mask) != 0;
    const auto* e = s_.findTalkerLocked(id, slot);
    if (!e) return false;
    if (!remember_) return claimsAny(e->second, mask, young_);
    return (put(e->first, claimedKinds(e->second, young_)) & mask) != 0;
  }
  // From here on the kinds of each talker asked about are kept.
  void remember() { remember_ = true; }
  // Every talker heard within 10 s claims simulated fixes, and there is one.
  bool allDemo() const {
    bool any = false;
    for (const auto& [id, t] : s_.talkers) {
      if (id.empty() || !young_(t.at)) continue;
      if (!claimsAny(t, bit(fixSimulated), young_)) return false;
      any = true;
    }
    return any;
  }

 private:
  // Plain entries, left uninitialised until used: the memo is built for
  // every sentence. Each views the key of its talker in the map, which stays
  // put while the memo lives (the texts it is asked about, such as the key
  // of the current choice, may change during a step).
  struct entry {
    const char* id;
    std::size_t len;
    unsigned kinds;
  };
  static constexpr std::size_t kSize = 48;  // the talkers of 32 records and 16 more
  unsigned put(const std::string& id, unsigned k) {
    if (n_ < kSize) e_[n_++] = entry{id.data(), id.size(), k};
    return k;
  }
  const State& s_;
  const YoungerThan young_;
  bool remember_ = false;
  entry e_[kSize];
  std::size_t n_ = 0;
};

bool State::claimsLocked(std::string_view id, const Instant& now,
                         std::initializer_list<FixKind> kinds) {
  if (id.empty()) return false;
  auto it = talkers.find(id);
  return it != talkers.end() && (claimedKinds(it->second, YoungerThan(now, kClaimAge)) & bits(kinds)) != 0;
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
  if (since(now, h.at) >= key.fresh()) return std::nullopt;
  if (!hdg.blocked.empty() && blockedNow(hdg, key.talker, now)) return std::nullopt;
  // The slot only says where the look-up of the talker is remembered.
  const std::size_t slot = hdg.cur && &key == &*hdg.cur ? slotChosenHeading : slotOther;
  // The device's own position is simulated.
  if (memo.claims(key.talker, bit(fixSimulated), slot)) return std::nullopt;
  if (h.True) return h.True;
  std::optional<double> v = hdg.vari;
  // A device whose position is typed in by hand may carry a typed-in
  // variation too; the GPS's variation is trusted instead.
  if (h.Vari && !memo.claims(key.talker, bit(fixManual), slot)) v = h.Vari;
  std::optional<double> out = sum(h.Mag, v);
  if (!out) magOnly = true;
  return out;
}

const Heading* State::headingStepLocked(const Instant& now, claimMemo& memo,
                                        bool& magOnlyOut) {
  bool magOnly = false;
  if (hdg.vari) {
    bool manualBlock = false;
    if (!hdg.blocked.empty()) {
      auto b = hdg.blocked.find(hdg.variFrom);
      manualBlock = b != hdg.blocked.end() && b->second.active(now) && b->second.dur == kManualBlock;
    }
    if (manualBlock || memo.claims(hdg.variFrom, bit(fixSimulated) | bit(fixManual), slotVariation))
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
  if (!curRec || since(now, hdg.first) < kStartupWindow) {
    memo.remember();  // the records' talkers are asked about one after another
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
