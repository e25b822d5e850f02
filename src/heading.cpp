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

// The decoders below are called through kHeadingDecoders, which gives each at
// least its type's fewest fields.

// HDT and HDM: a heading and its unit, "T" or "M". An empty heading (or no
// fields at all) says the device has none at the moment.
ParsedHeading parseHDTorHDM(std::span<const std::string_view> f, bool isTrue) {
  ParsedHeading r;
  const std::string_view f0 = field(f, 0);
  if (f0.empty()) {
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

// $GNHDT,244.17,T*1F
ParsedHeading parseHDT(std::span<const std::string_view> f) { return parseHDTorHDM(f, true); }

// $APHDM,218.598,M*3C
ParsedHeading parseHDM(std::span<const std::string_view> f) { return parseHDTorHDM(f, false); }

// $GNTHS,244.17,A*1D: true heading and a mode indicator; only "A"
// (autonomous) gives a heading, every other mode says there is none to trust.
ParsedHeading parseTHS(std::span<const std::string_view> f) {
  ParsedHeading r;
  if (f[1].size() != 1) return r;
  r.mode = f[1];
  if (f[1] != "A" || f[0].empty()) {
    r.ok = true;
    return r;
  }
  r.reading.True = optNum(f[0], 0, 360);
  r.ok = r.reading.True.has_value();
  return r;
}

// $SDHDG,228.5,,,1.3,E*3A: magnetic sensor heading, deviation, E/W,
// variation, E/W.
ParsedHeading parseHDG(std::span<const std::string_view> f) {
  ParsedHeading r;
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

// A heading sentence type (without talker), its priority in the heading
// choice (lower wins), the fewest data fields it is decoded from, and its
// decoder.
struct HeadingDecoder {
  std::string_view type;
  int priority;
  std::size_t minFields;
  ParsedHeading (*decode)(std::span<const std::string_view>);
};

constexpr HeadingDecoder kHeadingDecoders[] = {
    {"HDT", 0, 0, parseHDT},
    {"THS", 1, 2, parseTHS},
    {"HDG", 2, 5, parseHDG},
    {"HDM", 3, 0, parseHDM},
};

const HeadingDecoder* headingDecoder(std::string_view type) {
  for (const HeadingDecoder& d : kHeadingDecoders)
    if (type == d.type) return &d;
  return nullptr;
}

// Other types and shorter sentences are not ok.
ParsedHeading decode(const HeadingDecoder* d, std::span<const std::string_view> fields) {
  if (!d || fields.size() < d->minFields) return {};
  return d->decode(fields);
}

// a - b, saturated at the limits of a duration.
Duration subSat(Duration a, Duration b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a.count(), b.count(), &out)) return a > b ? Duration::max() : Duration::min();
  return Duration(out);
}

}  // namespace

ParsedHeading parseHeading(std::string_view type, std::span<const std::string_view> fields) {
  return decode(headingDecoder(type), fields);
}

std::optional<int> headingPriority(std::string_view typ) {
  if (const HeadingDecoder* d = headingDecoder(typ)) return d->priority;
  // The Signal K headings rank below every sentence.
  if (typ == "SKtrue") return 4;
  if (typ == "SKmag") return 5;
  return std::nullopt;
}

void headingState::ingest(std::string_view talker, std::string_view typ,
                          std::span<const std::string_view> fields, const Instant& now) {
  if (talker.empty()) return;
  ParsedHeading p = decode(headingDecoder(typ), fields);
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
