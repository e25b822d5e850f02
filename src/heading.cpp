#include "heading.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace zelvar {

double norm360(double x) { return std::fmod(std::fmod(x, 360.0) + 360.0, 360.0); }

std::optional<double> sum(std::optional<double> a, std::optional<double> b) {
  if (!a || !b) return std::nullopt;
  return norm360(*a + *b);
}

std::optional<double> signedAngle(std::string_view value, std::string_view direction) {
  // A sign in the value itself is no direction: "-2.5" lies outside 0..180.
  auto v = optNum(value, 0, 180);
  if (!v || direction.size() != 1) return std::nullopt;
  if (direction[0] == 'E') return *v;
  if (direction[0] == 'W') return -*v;
  return std::nullopt;
}

std::optional<double> nonZero(std::optional<double> a) {
  if (!a || *a == 0) return std::nullopt;
  return a;
}

std::optional<double> tidy(std::optional<double> x) {
  if (!x) return std::nullopt;
  // 359.96 rounds to 3600 tenths, which is 0.0 again.
  return std::fmod(std::round(norm360(*x) * 10), 3600.0) / 10;
}

namespace {

// $HEHDT,271.0,T*2D (and $HCHDM,12.0,M): heading, "T" or "M".
ParsedHeading parseHDTorHDM(std::span<const std::string_view> f, bool isTrue) {
  ParsedHeading r;
  const std::string_view f0 = field(f, 0);
  if (f0.empty()) {  // the device has no heading at the moment
    r.ok = true;
    return r;
  }
  if (field(f, 1) != (isTrue ? "T" : "M")) return r;
  auto h = optNum(f0, 0, 360);
  if (!h) return r;
  (isTrue ? r.reading.True : r.reading.Mag) = h;
  r.ok = true;
  return r;
}

// $INTHS,45.0,A*1D: true heading and a mode indicator; only "A" (autonomous)
// gives a heading, every other mode says there is none to trust.
ParsedHeading parseTHS(std::span<const std::string_view> f) {
  ParsedHeading r;
  const std::string_view f0 = field(f, 0), f1 = field(f, 1);
  if (f1.size() != 1) return r;
  r.mode = f1;
  if (f1 != "A") {
    r.ok = true;
    return r;
  }
  if (f0.empty()) {
    r.ok = true;
    return r;
  }
  r.reading.True = optNum(f0, 0, 360);
  r.ok = r.reading.True.has_value();
  return r;
}

// $SDHDG,229.8,,,1.3,E*36: magnetic sensor heading, deviation, E/W,
// variation, E/W.
ParsedHeading parseHDG(std::span<const std::string_view> f) {
  ParsedHeading r;
  if (f.size() < 5) return r;
  if (f[0].empty()) {
    r.ok = true;
    return r;
  }
  auto m = optNum(f[0], 0, 360);
  if (!m) return r;
  // Many devices write a zero deviation with a placeholder direction; only a
  // deviation that is there and not zero needs a readable direction.
  auto dev = parseNum(f[1]);
  if (!f[1].empty() && !(dev && *dev == 0)) {
    auto d = signedAngle(f[1], f[2]);
    if (!d) return r;
    m = sum(m, d);
  }
  r.reading.Mag = m;
  r.reading.Vari = nonZero(signedAngle(f[3], f[4]));
  r.ok = true;
  return r;
}

// a - b, saturated at the limits of a duration.
Duration subSat(Duration a, Duration b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a.count(), b.count(), &out)) return a > b ? Duration::max() : Duration::min();
  return Duration(out);
}

// The decoder of a heading sentence type given by its priority.
ParsedHeading parseByPriority(int priority, std::span<const std::string_view> fields) {
  switch (priority) {
    case 0: return parseHDTorHDM(fields, true);   // HDT
    case 1: return parseTHS(fields);              // THS
    case 2: return parseHDG(fields);              // HDG
    case 3: return parseHDTorHDM(fields, false);  // HDM
    default: return {};
  }
}
}  // namespace

ParsedHeading parseHeading(std::string_view type, std::span<const std::string_view> fields) {
  return parseByPriority(headingPriority(type).value_or(-1), fields);
}

std::optional<int> headingPriority(std::string_view typ) {
  // Asked for every sentence: the length and the letters rule out most types
  // before any text is compared.
  switch (typ.size()) {
    case 3:
      if (typ[0] == 'H' && typ[1] == 'D') {
        if (typ[2] == 'T') return 0;
        if (typ[2] == 'G') return 2;
        if (typ[2] == 'M') return 3;
      } else if (typ == "THS") {
        return 1;
      }
      return std::nullopt;
    case 5:
      if (typ == "SKmag") return 5;
      return std::nullopt;
    case 6:
      if (typ == "SKtrue") return 4;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

void headingState::ingest(std::string_view talker, std::string_view typ,
                          std::span<const std::string_view> fields, const Instant& now) {
  if (talker.empty()) return;
  const std::optional<int> priority = headingPriority(typ);
  if (!priority) return;
  ParsedHeading p = parseByPriority(*priority, fields);
  if (!p.ok) return;
  if (!p.mode.empty()) {
    if (p.mode == "A") {
      if (auto it = blocked.find(talker); it != blocked.end()) blocked.erase(it);
    } else if (p.mode == "M" || p.mode == "S") {
      block(talker, 10s, now);  // manual or simulator: the device's data is made up
    } else {
      block(talker, 5s, now);
    }
  }
  set(talker, typ, now, std::move(p.reading));
}

void headingState::block(std::string_view talker, Duration dur, const Instant& now) {
  std::erase_if(blocked, [&](const auto& kv) { return !kv.second.active(now); });
  auto it = blocked.find(talker);
  if (it != blocked.end()) {
    // A shorter block never shortens a running longer one.
    if (dur < subSat(it->second.dur, since(now, it->second.at))) return;
    it->second = headingBlock{now, dur};
    return;
  }
  if (blocked.size() >= maxBlocked) return;
  blocked.emplace(std::string(talker), headingBlock{now, dur});
}

void headingState::lower(const Instant& at) {
  if (!at.isSet()) {
    lowValid_ = false;
    return;
  }
  if (at.wallNs() < lowWall_) lowWall_ = at.wallNs();
  if (at.hasMono() && at.monoNs() < lowMono_) lowMono_ = at.monoNs();
}

void headingState::purge(const Instant& now) {
  // No record is older than the bound, and none lives less than 5 s: while
  // the bound is younger than that, nothing can have run out.
  if (lowValid_ && since(now, Instant::fromParts(lowWall_, lowMono_)) < 5s) return;
  lowWall_ = lowMono_ = std::numeric_limits<std::int64_t>::max();
  lowValid_ = true;
  for (auto it = recs.begin(); it != recs.end();) {
    if (since(now, it->second.at) >= it->first.fresh()) {
      it = recs.erase(it);
      ++gen_;
    } else {
      lower(it->second.at);
      ++it;
    }
  }
}

void headingState::set(std::string_view talker, std::string_view typ, const Instant& now,
                       Heading h) {
  purge(now);
  if (!h.True && !h.Mag) {
    if (auto it = recs.find(headingKeyView{talker, typ}); it != recs.end()) {
      recs.erase(it);
      ++gen_;
    }
    return;
  }
  auto it = recs.find(headingKeyView{talker, typ});
  if (it == recs.end()) {
    if (recs.size() >= maxRecs) return;
    // Talker ids and types are short, so the key's strings stay in their
    // small buffers and building it does not allocate.
    it = recs.emplace(headingKey{std::string(talker), std::string(typ)}, Heading{}).first;
  }
  h.at = now;
  it->second = std::move(h);
  lower(now);
}

namespace {
// Equality of short texts, compared in line.
bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}
}  // namespace

const Heading* headingState::find(const headingKey& key) const {
  if (const auto* e = last_.entry;
      e && last_.gen == gen_ && sameText(e->first.talker, key.talker) && sameText(e->first.typ, key.typ))
    return &e->second;
  auto it = recs.find(key);
  if (it == recs.end()) return nullptr;
  last_.entry = &*it;
  last_.gen = gen_;
  return &it->second;
}

headingState newHeadingState() { return headingState{}; }

}  // namespace zelvar
