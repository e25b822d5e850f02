#include "heading.h"

#include <cmath>
#include <cstdint>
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

struct priorityEntry {
  std::string_view typ;
  int prio;
};
constexpr priorityEntry kPriority[] = {
    {"HDT", 0}, {"THS", 1}, {"HDG", 2}, {"HDM", 3}, {"SKtrue", 4}, {"SKmag", 5},
};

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

}  // namespace

ParsedHeading parseHeading(std::string_view type, std::span<const std::string_view> fields) {
  if (type == "HDT") return parseHDTorHDM(fields, true);
  if (type == "HDM") return parseHDTorHDM(fields, false);
  if (type == "THS") return parseTHS(fields);
  if (type == "HDG") return parseHDG(fields);
  return {};
}

std::optional<int> headingPriority(std::string_view typ) {
  // Asked for every sentence: the first letter rules out most types before
  // any text is compared.
  if (typ.empty() || (typ[0] != 'H' && typ[0] != 'T' && typ[0] != 'S')) return std::nullopt;
  for (const auto& e : kPriority)
    if (e.typ == typ) return e.prio;
  return std::nullopt;
}

void headingState::ingest(std::string_view talker, std::string_view typ,
                          std::span<const std::string_view> fields, const Instant& now) {
  if (talker.empty() || !headingPriority(typ)) return;
  ParsedHeading p = parseHeading(typ, fields);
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

void headingState::set(std::string_view talker, std::string_view typ, const Instant& now,
                       Heading h) {
  std::erase_if(recs, [&](const auto& kv) { return since(now, kv.second.at) >= kv.first.fresh(); });
  // Talker ids and types are short, so the key's strings stay in their small
  // buffers and building it does not allocate.
  headingKey key{std::string(talker), std::string(typ)};
  if (!h.True && !h.Mag) {
    recs.erase(key);
    return;
  }
  auto it = recs.find(key);
  if (it == recs.end()) {
    if (recs.size() >= maxRecs) return;
    it = recs.emplace(std::move(key), Heading{}).first;
  }
  h.at = now;
  it->second = std::move(h);
}

headingState newHeadingState() { return headingState{}; }

}  // namespace zelvar
