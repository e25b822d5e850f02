// The Signal K navigation reader: decoding of the vessel's navigation object
// and its hand-over to the State.

#include "signalk.h"
#include "text.h"

#include <array>
#include <chrono>
#include <cmath>
#include <mutex>
#include <type_traits>

namespace zelvar {

using nlohmann::json;

const skError errNoNavData{"", "no navigation data"};

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRadToDeg = 180.0 / kPi;
constexpr double kMsToKn = 1.9438444924406046;
constexpr double kMaxHeadingRad = 2 * kPi + 0.001;

const skError errUnreadable{"server_error",
                            "The Signal K server sent an unreadable answer. Try restarting it."};

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}


double round2(double v) { return std::round(v * 100) / 100; }

}  // namespace

std::optional<UtcTime> parseRFC3339(std::string_view s) {
  // 2014-08-15T19:00:03.055Z, 2024-06-01T14:35:19+02:00
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  std::size_t i = 19;
  std::int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    std::size_t n = i - start;
    if (n == 0 || n > 9) return std::nullopt;
    for (std::size_t k = start; k < i; ++k) frac = frac * 10 + (s[k] - '0');
    for (std::size_t k = n; k < 9; ++k) frac *= 10;
  }
  if (i >= s.size()) return std::nullopt;
  std::int64_t offset = 0;  // seconds east of UTC
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // Whole seconds first, and only times within 2^62 ns (about 146 years) of
  // 1970: the nanosecond clock holds no more than twice that, and the
  // difference of any two such times must fit it too. An earlier or later
  // time (before November 1823, after February 2116) is no usable time.
  const std::int64_t secs = std::int64_t{sys_days(ymd).time_since_epoch().count()} * 86400 +
                            h * 3600 + mi * 60 + sec - offset;
  constexpr std::int64_t kLimit = (std::int64_t{1} << 62) / 1'000'000'000 - 1;
  if (secs > kLimit || secs < -kLimit) return std::nullopt;
  return UtcTime(nanoseconds(secs * 1'000'000'000 + frac));
}

std::optional<double> skLeaf::number() const {
  if (!Value || !Value->is_number()) return std::nullopt;
  double v = Value->get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<UtcTime> skLeaf::time() const { return parseRFC3339(Timestamp); }

bool skLeaf::near(const skLeaf& other, double limit) const {
  auto a = time(), b = other.time();
  if (!a || !b) return false;
  double diff = std::chrono::duration<double>(*a - *b).count();
  return std::fabs(diff) <= limit;
}

namespace {
template <class J>
skLeaf leafFrom(J* j) {
  skLeaf leaf;
  if (!j || !j->is_object()) return leaf;
  std::string ts, src;
  if (!readMember(*j, "timestamp", ts) || !readMember(*j, "$source", src)) return leaf;
  if (J* v = const_cast<J*>(findMember(*j, "value"))) {
    if constexpr (std::is_const_v<J>)
      leaf.Value = *v;
    else
      leaf.Value = std::move(*v);
  }
  leaf.Timestamp = std::move(ts);
  leaf.Source = std::move(src);
  return leaf;
}
}  // namespace

skLeaf skLeafFrom(const json* j) { return leafFrom(j); }
skLeaf skLeafTake(json* j) { return leafFrom(j); }

std::optional<double> scaled(std::optional<double> value, double factor, double low, double high) {
  if (!value) return std::nullopt;
  double v = factor * *value;
  if (v < low || v > high) return std::nullopt;
  return round2(v);
}

std::optional<skMethod> skMethodOf(std::string_view text) {
  struct entry {
    std::string_view text;
    skMethod m;
  };
  static constexpr std::array<entry, 10> table{{
      {"no GPS", {fixNone, 0}},
      {"GNSS Fix", {fixGPS, 1}},
      {"DGNSS fix", {fixGPS, 2}},
      {"Precise GNSS", {fixGPS, 3}},
      {"RTK fixed integer", {fixGPS, 4}},
      {"RTK float", {fixGPS, 5}},
      {"Estimated (DR) mode", {fixEstimated, 6}},
      {"Manual input", {fixManual, 7}},
      {"Simulator mode", {fixSimulated, 8}},
      {"Error", {fixNone, 0}},
  }};
  for (const auto& e : table)
    if (e.text == text) return e.m;
  return std::nullopt;
}

namespace {

std::optional<skMethod> methodOf(const skLeaf& leaf) {
  if (!leaf.Value || !leaf.Value->is_string()) return std::nullopt;
  return skMethodOf(leaf.Value->get_ref<const std::string&>());
}

// The members of the navigation object that the reader looks at; everything
// else (meta data, per-source "values", satellites in view) is dropped while
// parsing, so a large answer costs little memory.
bool wantedTop(std::string_view k) {
  return k == "position" || k == "headingTrue" || k == "headingMagnetic" ||
         k == "magneticVariation" || k == "gnss" || k == "speedOverGround" ||
         k == "courseOverGroundTrue";
}
bool wantedGnss(std::string_view k) {
  return k == "satellites" || k == "horizontalDilution" || k == "methodQuality";
}
bool wantedLeafMember(std::string_view k) {
  return equalFold(k, "value") || equalFold(k, "timestamp") || equalFold(k, "$source");
}

// Latitude and longitude of a position value; false when the value is
// neither an object nor null, or either member is of another type.
bool readLatLon(const json& v, std::optional<double>& lat, std::optional<double>& lon) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (auto [name, out] : {std::pair{"latitude", &lat}, std::pair{"longitude", &lon}}) {
    const json* m = findMember(v, name);
    if (!m || m->is_null()) continue;
    if (!m->is_number()) return false;
    double d = m->get<double>();
    if (!std::isfinite(d)) return false;
    *out = d;
  }
  return true;
}

}  // namespace

skNavResult parseNavigation(std::string_view body, const Cancel* cancel) {
  skNavResult r;
  // Which depth-1 member and which leaf member the reader is in, to filter
  // the members below them. No array element is ever read: a leaf's value
  // is a number, a text or an object, so an array value stays as an empty
  // array.
  std::string top, second;
  JsonReadOptions opts;
  opts.cancel = cancel;
  opts.keep = [&](int depth, const std::string* k) {
    if (!k) return false;
    if (depth == 1) {
      top = *k;
      return wantedTop(*k);
    }
    if (depth == 2) {
      second = *k;
      return top == "gnss" ? wantedGnss(*k) : wantedLeafMember(*k);
    }
    if (top == "gnss") return depth == 3 && wantedLeafMember(*k);
    // Below a leaf only the coordinates of a position's value are read.
    return depth == 3 && top == "position" && equalFold(second, "value") &&
           (equalFold(*k, "latitude") || equalFold(*k, "longitude"));
  };
  std::optional<json> parsed = parseJson(body, opts);
  if (!parsed || !parsed->is_object()) {
    r.err = errUnreadable;
    return r;
  }
  json& doc = *parsed;
  // Top-level names are matched exactly; the members of a leaf without
  // regard to case.
  auto member = [](json& obj, const char* name) -> json* {
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
  };
  skNav& n = r.nav;
  n.trueLeaf = skLeafTake(member(doc, "headingTrue"));
  n.magLeaf = skLeafTake(member(doc, "headingMagnetic"));
  n.variLeaf = skLeafTake(member(doc, "magneticVariation"));
  json* gnss = member(doc, "gnss");
  if (gnss && !gnss->is_object()) gnss = nullptr;
  if (gnss) n.methodLeaf = skLeafTake(member(*gnss, "methodQuality"));
  auto method = methodOf(n.methodLeaf);
  n.mode = method ? method->kind : fixGPS;

  skLeaf pos = skLeafTake(member(doc, "position"));
  if (!pos.Value) return r;
  n.havePos = true;
  n.fix.Clock = pos.Timestamp;
  n.fix.Time = pos.time();
  std::optional<double> lat, lon;
  if (!readLatLon(*pos.Value, lat, lon)) {
    n.havePos = false;
    return r;
  }
  if (lat && lon && std::fabs(*lat) <= 90 && std::fabs(*lon) <= 180) {
    n.fix.Kind = fixGPS;
    n.fix.Lat = *lat;
    n.fix.Lon = *lon;
  }

  skLeaf sog = skLeafTake(member(doc, "speedOverGround"));
  if (sog.near(pos, 10)) n.fix.Sog = scaled(sog.number(), kMsToKn, 0, 200);
  skLeaf cog = skLeafTake(member(doc, "courseOverGroundTrue"));
  if (cog.near(pos, 10)) n.fix.Cog = scaled(cog.number(), 57.29577951308232, 0, 360.01);
  if (gnss) {
    skLeaf sats = skLeafTake(member(*gnss, "satellites"));
    if (sats.near(pos, 30)) {
      auto v = sats.number();
      if (v && *v >= 0 && *v <= 200) n.fix.Sats = static_cast<int>(*v);  // truncated
    }
    skLeaf hdop = skLeafTake(member(*gnss, "horizontalDilution"));
    if (hdop.near(pos, 30)) n.fix.Hdop = scaled(hdop.number(), 1, 0, 1000);
  }
  if (method && n.methodLeaf.Source == pos.Source && n.methodLeaf.near(pos, 10)) {
    n.fix.Quality = method->q;
    if (method->kind != fixGPS) n.fix.Kind = method->kind;
  }
  return r;
}

boost::asio::awaitable<skNavResult> skFetch(CancelPtr tok, Config cfg) {
  skAnswer a = co_await skGet(tok, cfg, "/signalk/v1/api/vessels/self/navigation");
  if (a.err) co_return skNavResult{{}, std::move(a.err)};
  if (a.status == 200) co_return parseNavigation(a.body, tok.get());
  // A server without navigation data answers 404 here; ask whether it is a
  // Signal K server at all.
  skDiscovery d = co_await skDiscover(tok, cfg);
  if (d.err) co_return skNavResult{{}, std::move(d.err)};
  co_return skNavResult{{}, errNoNavData};
}

// ---------------------------------------------------------------- headings

bool skHeadings::sameSource(const skLeaf& leaf, const skNav& rec, FixKind kind) const {
  return rec.mode == kind && leaf.Source == rec.methodLeaf.Source && rec.methodLeaf.near(leaf, 10);
}

void skHeadings::accept(headingState& hdg, const Instant& now, const skNav& rec) {
  if (auto v = rec.variLeaf.number();
      v && *v != 0 && std::fabs(*v) <= kPi && !sameSource(rec.variLeaf, rec, fixSimulated) &&
      !sameSource(rec.variLeaf, rec, fixManual))
    lastVari = rec.variLeaf;
  takeHeading(hdg, now, rec, "SKtrue", rec.trueLeaf, true);
  takeHeading(hdg, now, rec, "SKmag", rec.magLeaf, false);
}

void skHeadings::takeHeading(headingState& hdg, const Instant& now, const skNav& rec,
                             std::string_view type, const skLeaf& leaf, bool isTrue) {
  // A heading from a device that says its position is simulated is not
  // trusted, and its earlier record goes.
  if (sameSource(leaf, rec, fixSimulated)) {
    auto it = hdg.recs.find(headingKey{"", std::string(type)});
    if (it != hdg.recs.end() && it->second.src == leaf.Source) hdg.set("", type, now, Heading{});
    return;
  }
  auto n = leaf.number();
  if (n && leaf.time() && std::fabs(*n) <= kMaxHeadingRad) {
    auto it = seen.find(type);
    bool first = it == seen.end();
    bool unchanged = !first && it->second == leaf.Timestamp;
    if (first)
      seen.emplace(std::string(type), leaf.Timestamp);
    else
      it->second = leaf.Timestamp;
    // A first sighting, or a value the server merely repeats, stores nothing.
    if (first || unchanged) return;
    Heading h;
    double deg = norm360(*n * kRadToDeg);
    if (isTrue)
      h.True = deg;
    else
      h.Mag = deg;
    if (auto v = lastVari.number(); v && lastVari.near(leaf, 60)) h.Vari = *v * kRadToDeg;
    h.src = leaf.Source;
    hdg.set("", type, now, std::move(h));
    return;
  }
  if (auto it = seen.find(type); it != seen.end()) seen.erase(it);
  hdg.set("", type, now, Heading{});
}

// ---------------------------------------------------------------- reader

void skReader::accept(const Instant& now, const skNav& rec) {
  {
    std::lock_guard g(state.mu);
    hd.accept(state.hdg, now, rec);
  }
  if (!rec.havePos) {
    state.ingestSignalK(nullptr, false, now);
    return;
  }
  if (firstClock.empty())
    firstClock = rec.fix.Clock;
  else if (rec.fix.Clock != firstClock)
    clockMoved = true;
  state.ingestSignalK(&rec.fix, clockMoved, now);
}

void skReader::restart() {
  firstClock.clear();
  clockMoved = false;
  hd = skHeadings{};
}

}  // namespace zelvar
