// The boat state against a plain model of its rules: a slow, literal
// transcription of the intake, the talker choice, the report and the heading
// fusion, fed the same random streams of lines and connection events as the
// State. Every report, snapshot and verdict must come out the same. The
// model shares only the pure decoders (framing, position and heading
// sentences, angle operations) and since().
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "heading.h"
#include "nmea.h"
#include "state.h"
#include "state_testutil.h"

using namespace zelvar;
using namespace zelvar::testutil;

namespace model {

bool olderThan(const Instant& now, const Instant& t, Duration d) { return since(now, t) > d; }
bool within(const Instant& now, const Instant& t, Duration d) { return since(now, t) < d; }

std::string sanitizeText(std::string_view s) {
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 32 && u <= 126) out.push_back(c);
    if (out.size() == 200) break;
  }
  return out;
}

std::vector<Instant> trim5s(std::vector<Instant> l, const Instant& now) {
  std::size_t i = 0;
  while (i < l.size() && since(now, l[i]) > 5s) ++i;
  l.erase(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(i));
  return l;
}

double roundTo(int n, double v) {
  double p = std::pow(10.0, n);
  return std::round(v * p) / p;
}

double distance(double lat1, double lon1, double lat2, double lon2) {
  const double r = 0.017453292519943295;
  double p1 = lat1 * r, p2 = lat2 * r, l1 = lon1 * r, l2 = lon2 * r;
  double a = std::pow(std::sin((p2 - p1) / 2), 2) +
             std::cos(p1) * std::cos(p2) * std::pow(std::sin((l2 - l1) / 2), 2);
  return 12742000 * std::asin(std::min(1.0, std::sqrt(a)));
}

struct Rec {
  Fix fix;
  Instant at, freshAt, first;
  bool moved = false;
};

struct Talker {
  std::map<std::string, Rec> recs;
  Instant at, posAt;
  double lat = 0, lon = 0;
  int pendN = 0;
  Instant pendFrom, pendAt;
  double pLat = 0, pLon = 0;
  Instant jumpAt, zeroAt;

  bool near(const Instant& now, const Instant& t, double rLat, double rLon, double la, double lo) {
    return distance(rLat, rLon, la, lo) <=
           51.44444444444444 * std::max(0.0, seconds(since(now, t))) + 300;
  }
  bool plausible(const Instant& now, double la, double lo) {
    bool jump = posAt.isSet() && since(now, posAt) < 60s && !near(now, posAt, lat, lon, la, lo);
    if (jump) {
      if (pendN == 0 || since(now, pendAt) > 60s || !near(now, pendAt, pLat, pLon, la, lo)) {
        pendN = 0;
        pendFrom = now;
      }
      pendN += 1;
      pLat = la;
      pLon = lo;
      pendAt = now;
      if (pendN < 3 || since(now, pendFrom) < 5s) return false;
      for (auto it = recs.begin(); it != recs.end();)
        it = it->second.fix.Kind == fixGPS ? recs.erase(it) : std::next(it);
    }
    pendN = 0;
    jumpAt = Instant();
    lat = la;
    lon = lo;
    posAt = now;
    return true;
  }
};

const std::vector<std::string> kRanking{"RMC", "GGA", "GLL", "GNS", "SignalK"};

struct Choice {
  std::string id, typ;
  int rank = 0;
  Rec* rec = nullptr;
  Duration age{};
  bool fresh() const { return age <= 5s; }
};

struct Picked {
  std::optional<Choice> c;
  std::string reason;
};

Picked pick(Talker& t, const std::string& id, const Instant& now) {
  const std::pair<FixKind, const char*> bad[] = {
      {fixSimulated, "simulated"}, {fixManual, "manual"}, {fixEstimated, "estimated"}};
  for (auto [k, reason] : bad)
    for (auto& [typ, r] : t.recs)
      if (r.fix.Kind == k && within(now, r.at, 10s)) return {std::nullopt, reason};
  if (auto it = t.recs.find("RMC");
      it != t.recs.end() && it->second.fix.Kind == fixNone && within(now, it->second.at, 10s))
    return {std::nullopt, "no_satellite_fix"};
  std::string reason;
  std::optional<Choice> best;
  for (int rank = 0; rank < 5; ++rank) {
    auto it = t.recs.find(kRanking[static_cast<std::size_t>(rank)]);
    if (it == t.recs.end() || !within(now, it->second.at, 10s)) continue;
    Rec& r = it->second;
    if (r.fix.Kind == fixGPS) {
      Duration age = since(now, r.freshAt);
      if (r.moved && age < 10s) {
        if (!best || (best->age > 5s && age < best->age)) best = Choice{id, it->first, rank, &r, age};
      } else {
        reason = "gps_time_stuck";
      }
    } else if (reason.empty()) {
      reason = "no_satellite_fix";
    }
  }
  if (best) return {best, ""};
  if (t.jumpAt.isSet() && within(now, t.jumpAt, 10s)) return {std::nullopt, "position_jump"};
  if (t.zeroAt.isSet() && within(now, t.zeroAt, 10s)) return {std::nullopt, "zero_position"};
  return {std::nullopt, reason};
}

struct HKey {
  std::string talker, typ;
  Duration fresh() const { return talker.empty() ? 8s : 5s; }
  auto operator<=>(const HKey&) const = default;
  bool operator==(const HKey&) const = default;
};
struct Block {
  Instant at;
  Duration dur{};
  bool active(const Instant& now) const { return since(now, at) < dur; }
};

int prio(const std::string& typ) {
  static const std::map<std::string, int> p{{"HDT", 0}, {"THS", 1},    {"HDG", 2},
                                            {"HDM", 3}, {"SKtrue", 4}, {"SKmag", 5}};
  auto it = p.find(typ);
  return it == p.end() ? -1 : it->second;
}

struct HState {
  std::map<HKey, Heading> recs;
  std::map<std::string, Block> blocked;
  std::optional<double> vari;
  std::string variFrom;
  std::optional<HKey> cur;
  Instant first;

  void block(const std::string& talker, Duration dur, const Instant& now) {
    for (auto it = blocked.begin(); it != blocked.end();)
      it = !it->second.active(now) ? blocked.erase(it) : std::next(it);
    auto it = blocked.find(talker);
    if (it != blocked.end() && dur < it->second.dur - since(now, it->second.at)) return;
    if (it == blocked.end() && blocked.size() >= 16) return;
    blocked[talker] = Block{now, dur};
  }
  void set(const std::string& talker, const std::string& typ, const Instant& now, Heading h) {
    for (auto it = recs.begin(); it != recs.end();)
      it = since(now, it->second.at) >= it->first.fresh() ? recs.erase(it) : std::next(it);
    HKey k{talker, typ};
    if (!h.True && !h.Mag) {
      recs.erase(k);
      return;
    }
    if (!recs.count(k) && recs.size() >= 32) return;
    h.at = now;
    recs[k] = h;
  }
  void ingest(const std::string& talker, const std::string& typ,
              std::span<const std::string_view> fields, const Instant& now) {
    if (prio(typ) < 0 || talker.empty()) return;
    ParsedHeading p = parseHeading(typ, fields);
    if (!p.ok) return;
    if (!p.mode.empty()) {
      if (p.mode == "A")
        blocked.erase(talker);
      else if (p.mode == "M" || p.mode == "S")
        block(talker, 10s, now);
      else
        block(talker, 5s, now);
    }
    set(talker, typ, now, p.reading);
  }
};

struct Model {
  bool configured = false, connected = false;
  Instant connAt;
  std::string detail, code, input;
  std::map<std::string, Talker> talkers;
  std::string current;
  HState hdg;
  Instant lastSentence, lastBad, lastDamaged;
  std::vector<Instant> badWindow, window;
  std::uint64_t total = 0, bad = 0;
  std::map<std::string, Instant> types;
  std::vector<std::string> recent;

  void reset() {
    connected = false;
    detail.clear();
    code.clear();
    current.clear();
    talkers.clear();
    types.clear();
    hdg = HState{};
    lastSentence = lastBad = lastDamaged = Instant();
    badWindow.clear();
    window.clear();
    recent.clear();
    total = bad = 0;
  }
  void setConn(bool c, std::string d, const Instant& now) {
    if (c && !connected) connAt = now;
    connected = c;
    detail = std::move(d);
    code.clear();
  }
  void setConnCode(std::string d, std::string c) {
    connected = false;
    detail = std::move(d);
    code = std::move(c);
  }

  void ingest(const std::string& line, const Instant& now) {
    static const std::regex damaged(R"([$!][A-Z0-9]{3,10},|\*[0-9A-Fa-f]{2}[ \t\r\n\f]*$)");
    bool blank = std::all_of(line.begin(), line.end(), [](char c) {
      return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    });
    if (blank) return;
    std::string san = sanitizeText(line);
    if (!san.empty()) {
      recent.push_back(san);
      while (recent.size() > 15) recent.erase(recent.begin());
    }
    Sentence s;
    if (!parseSentence(line, s)) {
      bad += 1;
      lastBad = now;
      if (std::regex_search(line, damaged)) lastDamaged = now;
      badWindow.push_back(now);
      badWindow = trim5s(badWindow, now);
      return;
    }
    total += 1;
    lastSentence = now;
    window.push_back(now);
    window = trim5s(window, now);
    for (auto it = types.begin(); it != types.end();)
      it = olderThan(now, it->second, 60s) ? types.erase(it) : std::next(it);
    if (types.size() < 200) types[std::string(s.Type)] = now;
    if (s.Prefix != '$') return;
    bool own = false;
    if (auto fix = parseFix(s.Type, s.Fields)) {
      bool taken = addFix(std::string(s.Talker), std::string(s.Type), now, *fix);
      Picked c = choose(now);
      own = taken && fix->Kind == fixGPS && c.c && c.c->id == s.Talker;
    }
    headingInput(s, own, now);
  }

  bool addFix(const std::string& id, const std::string& type, const Instant& now, const Fix& fix) {
    for (auto it = talkers.begin(); it != talkers.end();)
      it = olderThan(now, it->second.at, 60s) ? talkers.erase(it) : std::next(it);
    auto it = talkers.find(id);
    if (it == talkers.end()) {
      if (talkers.size() == 16) return false;
      it = talkers.emplace(id, Talker{}).first;
    }
    Talker& t = it->second;
    t.at = now;
    if (fix.Kind == fixGPS) {
      if (std::abs(fix.Lat) < 0.0001 && std::abs(fix.Lon) < 0.0001) {
        t.zeroAt = now;
        return false;
      }
      if (!t.plausible(now, fix.Lat, fix.Lon)) {
        t.jumpAt = now;
        return false;
      }
    }
    auto rit = t.recs.find(type);
    if (rit == t.recs.end()) {
      Rec r;
      r.first = now;
      rit = t.recs.emplace(type, r).first;
    }
    Rec& r = rit->second;
    if (fix.Clock.empty() || (r.at.isSet() && fix.Clock != r.fix.Clock)) r.moved = true;
    if (!r.at.isSet() || fix.Clock.empty() || fix.Clock != r.fix.Clock || fix.Kind != r.fix.Kind)
      r.freshAt = now;
    r.fix = fix;
    r.at = now;
    return true;
  }

  Picked choose(const Instant& now) {
    std::set<std::string> reasons;
    std::optional<Choice> best;
    for (auto& [id, t] : talkers) {
      Picked p = pick(t, id, now);
      if (!p.c) {
        reasons.insert(p.reason);
        continue;
      }
      const Choice& n = *p.c;
      bool replace = false;
      if (!best) {
        replace = true;
      } else if (n.fresh() != best->fresh()) {
        replace = n.fresh();
      } else if (!n.fresh()) {
        replace = n.age < best->age;
      } else if ((n.id == current) != (best->id == current)) {
        replace = n.id == current;
      } else {
        replace = n.rank < best->rank;
      }
      if (replace) best = n;
    }
    if (best) {
      current = best->id;
      return {best, ""};
    }
    for (const char* r : {"simulated", "manual", "estimated", "gps_time_stuck", "position_jump",
                          "zero_position", "no_satellite_fix"})
      if (reasons.count(r)) return {std::nullopt, r};
    return {std::nullopt, "no_gps_sentences"};
  }

  // --- heading ---
  bool claims(const std::string& id, const Instant& now, std::initializer_list<FixKind> kinds) {
    if (id.empty()) return false;
    auto it = talkers.find(id);
    if (it == talkers.end()) return false;
    for (auto& [typ, r] : it->second.recs)
      if (std::find(kinds.begin(), kinds.end(), r.fix.Kind) != kinds.end() &&
          since(now, r.at) < 10s)
        return true;
    return false;
  }
  bool allDemo(const Instant& now) {
    bool any = false;
    for (auto& [id, t] : talkers) {
      if (id.empty() || since(now, t.at) >= 10s) continue;
      if (!claims(id, now, {fixSimulated})) return false;
      any = true;
    }
    return any;
  }
  std::optional<double> usable(const HKey& k, const Instant& now, bool& magOnly) {
    auto it = hdg.recs.find(k);
    if (it == hdg.recs.end()) return std::nullopt;
    const Heading& h = it->second;
    if (since(now, h.at) >= k.fresh()) return std::nullopt;
    if (auto b = hdg.blocked.find(k.talker); b != hdg.blocked.end() && b->second.active(now))
      return std::nullopt;
    if (claims(k.talker, now, {fixSimulated})) return std::nullopt;
    if (h.True) return h.True;
    std::optional<double> v = hdg.vari;
    if (h.Vari && !claims(k.talker, now, {fixManual})) v = h.Vari;
    auto out = sum(h.Mag, v);
    if (!out) magOnly = true;
    return out;
  }
  std::pair<std::optional<double>, bool> heading(const Instant& now) {
    bool magOnly = false;
    if (hdg.vari) {
      auto b = hdg.blocked.find(hdg.variFrom);
      if ((b != hdg.blocked.end() && b->second.active(now) && b->second.dur == 10s) ||
          claims(hdg.variFrom, now, {fixSimulated, fixManual}))
        hdg.vari.reset();
    }
    if (allDemo(now)) return {std::nullopt, false};
    if (hdg.cur && !usable(*hdg.cur, now, magOnly)) hdg.cur.reset();
    if (!hdg.cur || since(now, hdg.first) < 5s) {
      for (auto& [k, h] : hdg.recs) {
        if (!usable(k, now, magOnly)) continue;
        if (!hdg.cur || prio(k.typ) < prio(hdg.cur->typ) ||
            (prio(k.typ) == prio(hdg.cur->typ) && k.talker < hdg.cur->talker))
          hdg.cur = k;
      }
    }
    if (!hdg.cur) return {std::nullopt, magOnly};
    if (!hdg.first.isSet()) hdg.first = now;
    bool ignored = false;
    return {tidy(usable(*hdg.cur, now, ignored)), false};
  }
  void headingInput(const Sentence& s, bool own, const Instant& now) {
    if (s.Checked) {
      hdg.ingest(std::string(s.Talker), std::string(s.Type), s.Fields, now);
      auto b = hdg.blocked.find(std::string(s.Talker));
      bool blocked = b != hdg.blocked.end() && b->second.active(now);
      if (s.Type == "RMC" && own && !blocked) {
        auto v = nonZero(signedAngle(field(s.Fields, 9), field(s.Fields, 10)));
        if (v) {
          hdg.vari = v;
          hdg.variFrom = std::string(s.Talker);
        }
      }
    }
    heading(now);
  }

  // --- report ---
  std::vector<Fix> details(const std::optional<Choice>& c, const Instant& now) {
    std::vector<std::string> ids{current};
    for (auto& [id, t] : talkers)
      if (id != current) ids.push_back(id);
    for (const auto& id : ids) {
      auto it = talkers.find(id);
      if (it == talkers.end()) continue;
      std::vector<Fix> out;
      for (const char* typ : {"GGA", "GNS", "SignalK"}) {
        auto r = it->second.recs.find(typ);
        if (r == it->second.recs.end() || since(now, r->second.at) >= 10s) continue;
        if (c && c->id != id && r->second.fix.Kind != fixGPS) continue;
        out.push_back(r->second.fix);
      }
      if (!out.empty()) return out;
    }
    return {};
  }

  static std::string fixTime(const UtcTime& t) {
    using namespace std::chrono;
    auto ms = floor<milliseconds>(t);
    auto day = floor<days>(ms);
    year_month_day ymd{day};
    hh_mm_ss<milliseconds> tod{ms - day};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%03ldZ",
                  static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), static_cast<long>(tod.hours().count()),
                  static_cast<long>(tod.minutes().count()), static_cast<long>(tod.seconds().count()),
                  static_cast<long>(tod.subseconds().count()));
    return buf;
  }

  std::string message(const std::string& reason, const std::string& det, bool choice) {
    if (reason == "disconnected" || reason == "not_signalk" || reason == "access_denied" ||
        reason == "server_error")
      return "Not connected. " + (det.empty() ? std::string("Connecting ...") : det);
    // Only whether the general or the Signal K wording and the last-known
    // tail are picked is modelled here; the texts are checked elsewhere.
    std::string m = zelvar::message(reason, det, input == "signalk" ? "signalk" : "network", false);
    bool last = reason == "link_lost" || reason == "data_paused" || reason == "gps_paused";
    if (last && choice) m += " Showing the last known position (up to 10 seconds old).";
    return m;
  }

  std::pair<std::string, std::string> status(const std::optional<Choice>& c,
                                             const std::string& reason, const Instant& now,
                                             const PositionJSON& p) {
    Duration d = since(now, connAt);
    if (!configured) return {"disconnected", "not_configured"};
    if (p.Valid && !p.Connected) return {"holding", "link_lost"};
    if (p.Valid && !p.Receiving) return {"holding", "data_paused"};
    if (p.Valid && c->age > 5s) return {"holding", "gps_paused"};
    if (p.Valid) return {"live", "ok"};
    if (!p.Connected && !code.empty()) return {"disconnected", code};
    if (!p.Connected) return {"disconnected", "disconnected"};
    if (p.Receiving && reason == "no_gps_sentences" &&
        trim5s(window, now).size() < trim5s(badWindow, now).size())
      return {"no_fix", "corrupt_data"};
    if (p.Receiving && d < 5s && (reason == "no_gps_sentences" || reason == "gps_time_stuck"))
      return {"no_fix", "waiting"};
    if (p.Receiving) return {"no_fix", reason};
    if (lastDamaged.isSet() && since(now, lastDamaged) < 5s) return {"no_data", "corrupt_data"};
    if (lastBad.isSet() && since(now, lastBad) < 5s) return {"no_data", "not_nmea"};
    if (d >= 5s) return {"no_data", "no_data"};
    return {"no_data", "waiting"};
  }

  PositionJSON position(const Instant& now) {
    PositionJSON p;
    p.Connected = connected;
    p.Receiving = connected && lastSentence.isSet() && since(now, lastSentence) < 5s;
    Picked cr = choose(now);
    if (cr.c) {
      const Choice& c = *cr.c;
      const Fix& f = c.rec->fix;
      p.Valid = true;
      p.Lat = roundTo(7, f.Lat);
      p.Lon = roundTo(7, f.Lon);
      p.AgeMs = std::max<std::int64_t>(0, c.age.count() / 1000000);
      p.Source = c.id + c.typ;
      if (c.typ == "SignalK") {
        p.SogKn = f.Sog;
        p.Cog = f.Cog;
      } else {
        auto& recs = talkers.at(c.id).recs;
        auto r = recs.find("RMC");
        if (r != recs.end() && r->second.fix.Kind == fixGPS && since(now, r->second.freshAt) < 10s) {
          p.SogKn = r->second.fix.Sog;
          p.Cog = r->second.fix.Cog;
        }
      }
      if (f.Time) p.FixTime = fixTime(*f.Time);
    }
    p.Heading = heading(now).first;
    if (p.Cog) {
      double x = std::round(norm360(*p.Cog) * 100);
      x = std::fmod(x, 36000);
      p.Cog = roundTo(2, x / 100);
    }
    for (const Fix& f : details(cr.c, now)) {
      if (!p.Satellites && f.Sats) p.Satellites = f.Sats;
      if (!p.Hdop && f.Hdop) p.Hdop = f.Hdop;
      if (!p.FixQuality && f.Quality) p.FixQuality = f.Quality;
    }
    std::tie(p.Status, p.Reason) = status(cr.c, cr.reason, now, p);
    p.Message = message(p.Reason, detail, cr.c.has_value());
    if (configured && !input.empty()) p.Input = input;
    return p;
  }

  std::pair<PositionJSON, bool> verdict(const Instant& now) {
    connAt = Instant();
    PositionJSON r = position(now);
    Picked c = choose(now);
    if (!c.c) return {r, false};
    r.Message = message(r.Reason, "", false);
    return {r, r.Reason == "ok"};
  }

  double rate(const Instant& now) {
    std::vector<Instant> in;
    for (const Instant& e : window)
      if (since(now, e) <= 5s) in.push_back(e);
    if (in.size() < 2) return 0;
    double span = seconds(since(in.back(), in.front()));
    if (!(span > 0)) return 0;
    return std::min(static_cast<double>(in.size() - 1) / span, static_cast<double>(in.size()));
  }
  std::vector<std::string> typesAt(const Instant& now, Duration maxAge) {
    std::vector<std::string> out;
    for (auto& [t, a] : types)
      if (since(now, a) <= maxAge) out.push_back(t);
    return out;
  }
  bool steady(const Instant& now) {
    Picked c = choose(now);
    return c.c && c.c->fresh() && c.c->rec->moved;
  }
};

}  // namespace model

namespace {

std::string describe(const PositionJSON& p) {
  std::string jsonText;
  JsonWriter w(jsonText);
  writePositionJSON(w, p);
  return jsonText;
}

// A random stream of what a boat network sends, with a few talkers whose
// clocks move on or stick, whose positions drift, jump or sit at 0, 0, and
// whose kinds change; heading sentences of every type and mode; junk, damaged
// lines and encapsulated sentences; and connection changes.
class Stream {
 public:
  // A wide stream also uses many talker IDs and sentence types, to reach the
  // limits of 16 talkers, 200 types, 32 heading records and 16 blocks.
  Stream(std::uint32_t seed, bool wide) : rng_(seed), wide_(wide) {}

  double uni() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
  int num(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  template <class T>
  const T& of(const std::vector<T>& v) {
    return v[static_cast<std::size_t>(num(static_cast<int>(v.size())))];
  }

  struct Gps {
    double lat, lon;
    int clock = 0;
  };

  std::string talker() {
    if (wide_ && uni() < 0.5) {
      std::string t(2, 'A');
      t[0] = static_cast<char>('A' + num(5));
      t[1] = static_cast<char>('A' + num(6));
      return t;
    }
    return of<std::string>({"GP", "GN", "GL", "II", "IN", "HE", ""});
  }

  Gps& gps(const std::string& t) {
    auto it = gps_.find(t);
    if (it == gps_.end())
      it = gps_.emplace(t, Gps{54 + uni(), 10 + uni(), num(1000)}).first;
    return it->second;
  }

  std::string clockOf(Gps& g) {
    if (uni() < 0.7) g.clock += 1;  // else the clock sticks
    int c = g.clock % 86400;
    char buf[32];
    if (uni() < 0.05) return "";
    std::snprintf(buf, sizeof buf, "%02d%02d%02d.%02d", c / 3600, c / 60 % 60, c % 60, num(3) * 25);
    return buf;
  }

  void place(Gps& g) {
    double r = uni();
    if (r < 0.04) {
      g.lat += (uni() - 0.5) * 0.5;  // a jump of kilometres
      g.lon += (uni() - 0.5) * 0.5;
    } else if (r < 0.06) {
      g.lat = (uni() - 0.5) * 0.0001;  // a zero position, mostly
      g.lon = (uni() - 0.5) * 0.0001;
    } else if (r < 0.07) {
      g.lat = 54 + uni();
      g.lon = 10 + uni();
    } else {
      g.lat += (uni() - 0.5) * 0.001;
      g.lon += (uni() - 0.5) * 0.001;
    }
  }

  std::string position(const std::string& t) {
    Gps& g = gps(t);
    if (uni() < 0.3) place(g);
    std::string clk = clockOf(g);
    std::string lat = coord(g.lat, true), lon = coord(g.lon, false);
    if (uni() < 0.03) lat = ",";
    std::string addr = t.empty() ? "" : t;
    int which = num(10);
    std::string body;
    if (which < 4) {
      std::string status = uni() < 0.85 ? "A" : "V";
      std::string mode = of<std::string>({"", "", "", "A", "D", "E", "M", "S", "N"});
      std::string var = uni() < 0.4 ? of<std::string>({"3.1,W", "0.0,E", "7.5,E", ",", "2,X"}) : ",";
      char cog[16];
      std::snprintf(cog, sizeof cog, "%.3f", uni() < 0.1 ? 359.99 + uni() * 0.01 : uni() * 360);
      body = addr + "RMC," + clk + "," + status + "," + lat + "," + lon + "," +
             std::to_string(num(100) / 10.0).substr(0, 4) + "," + (uni() < 0.1 ? "" : cog) + "," +
             of<std::string>({"010624", "311299", "", "230394"}) + "," + var;
      if (!mode.empty()) body += "," + mode;
    } else if (which < 7) {
      std::string q = of<std::string>({"1", "1", "1", "2", "0", "6", "7", "8", "9", ""});
      body = addr + "GGA," + clk + "," + lat + "," + lon + "," + q + "," +
             std::to_string(num(14)) + "," + of<std::string>({"0.9", "1.4", "", "2000"}) +
             ",12.0,M,41.0,M,,";
    } else if (which < 8) {
      body = addr + "GLL," + lat + "," + lon + "," + clk + "," + (uni() < 0.9 ? "A" : "V") +
             (uni() < 0.5 ? "," + of<std::string>({"A", "E", "S", "N"}) : "");
    } else {
      body = addr + "GNS," + clk + "," + lat + "," + lon + "," +
             of<std::string>({"AA", "AN", "NN", "AE", "AS", "EM", "R", ""}) + "," +
             std::to_string(num(20)) + ",0.8,10,40,,";
    }
    return body;
  }

  std::string headingLine(const std::string& t) {
    std::string addr = t.empty() ? "" : t;
    char deg[16];
    std::snprintf(deg, sizeof deg, "%.2f", uni() < 0.05 ? 359.97 : uni() * 360);
    switch (num(6)) {
      case 0:
        return addr + "HDT," + (uni() < 0.1 ? "" : deg) + ",T";
      case 1:
        return addr + "HDM," + deg + ",M";
      case 2:
        return addr + "HDG," + (uni() < 0.05 ? "" : deg) + "," +
               of<std::string>({",", "0,X", "2.5,E", "1.0,W"}) + "," +
               of<std::string>({",", "7.1,W", "0.0,E", "3.3,E"});
      default:
        return addr + "THS," + (uni() < 0.1 ? "" : deg) + "," +
               of<std::string>({"A", "A", "A", "S", "M", "E", "V"});
    }
  }

  std::string lineFor() {
    double r = uni();
    if (r < 0.03) return of<std::string>({"", "   ", "\t \r\n"});
    if (r < 0.06) return of<std::string>({"hello there", "\x01\x02", "junk $GPX,1", "abc*1F \r"});
    if (r < 0.08) return "$GPRMC,123519,A,4807.038,N*00";
    if (r < 0.09) return nmea("AIVDM,1,1,,A,13aEOK?P00PD2wVMdLDRhgvL289?,0*26", true, '!');
    if (r < 0.10) return nmea("GPVTG,,T,,M,,N,,K,N");
    if (wide_ && r < 0.4) return nmea("P" + std::to_string(1000 + num(300)) + ",1,2");
    std::string t = talker();
    std::string body = r < (wide_ ? 0.6 : 0.7) ? position(t) : headingLine(t);
    return nmea(body, uni() < 0.93);
  }

  std::mt19937 rng_;
  bool wide_;
  std::map<std::string, Gps> gps_;
};

auto members(const PositionJSON& p) {
  return std::tie(p.Status, p.Reason, p.Message, p.Connected, p.Receiving, p.Valid, p.Lat, p.Lon,
                  p.SogKn, p.Cog, p.Heading, p.Satellites, p.Hdop, p.FixQuality, p.FixTime,
                  p.AgeMs, p.Source, p.Input);
}

template <class Where>
void expectSame(const PositionJSON& got, const PositionJSON& want, Where where) {
  if (members(got) != members(want)) {
    ADD_FAILURE() << where() << "\n got:  " << describe(got) << "\n want: " << describe(want);
  }
}

}  // namespace

// Random streams through the State and the model of its rules: the same
// reports, snapshots and verdicts at every step.
TEST(Review, StateFollowsTheModelOnRandomStreams) {
  int mismatches = 0;
  for (std::uint32_t seed = 1; seed <= 9 && mismatches == 0; ++seed) {
    Stream g(seed, seed % 3 == 0);
    const int steps = g.wide_ ? 4000 : 1500;
    State s;
    model::Model m;
    // Both clocks start together; a "sleep" moves the wall clock on alone.
    std::int64_t mono = 5'000'000'000'000, wall = 1'717'200'000'000'000'000;
    std::vector<std::string> log;
    for (int step = 0; step < steps; ++step) {
      double r = g.uni();
      // A wide stream runs fast, so that 200 types and 32 heading records
      // are reached within their age limits.
      std::int64_t dt = g.wide_ && g.uni() < 0.97 ? g.num(50) * 1'000'000LL
                        : r < 0.6 ? g.num(400) * 1'000'000LL
                        : r < 0.95 ? g.num(2000) * 1'000'000LL
                        : r < 0.99 ? g.num(12000) * 1'000'000LL
                                   : 61'000'000'000LL;
      mono += dt;
      wall += dt;
      if (g.uni() < 0.005) wall += 7'000'000'000LL;   // asleep
      if (g.uni() < 0.002) wall -= 30'000'000'000LL;  // the clock set back
      const Instant now = Instant::fromParts(wall, mono);
      std::string what;
      double e = g.uni();
      if (e < 0.01) {
        bool c = g.uni() < 0.7;
        std::string d = c ? "Connected to 127.0.0.1:10110" : g.uni() < 0.5 ? "" : "Connection lost.";
        s.setConn(c, d, now);
        m.setConn(c, d, now);
        what = "setConn " + std::to_string(c) + " " + d;
      } else if (e < 0.012) {
        s.setConnCode("Access denied (401).", "access_denied");
        m.setConnCode("Access denied (401).", "access_denied");
        what = "setConnCode";
      } else if (e < 0.015) {
        std::string in = g.uni() < 0.5 ? "signalk" : "network";
        s.setInput(in);
        m.input = in;
        what = "setInput " + in;
      } else if (e < 0.016) {
        s.reset();
        m.reset();
        what = "reset";
      } else if (e < 0.02) {
        bool c = g.uni() < 0.9;
        s.setConfigured(c);
        m.configured = c;
        what = "setConfigured " + std::to_string(c);
      } else if (e < 0.025) {
        // A Signal K reading stored as a fix and as headings.
        Fix f;
        f.Kind = g.uni() < 0.8 ? fixGPS : fixNone;
        f.Lat = 54.5 + g.uni() * 0.001;
        f.Lon = 10.5;
        f.Clock = std::to_string(g.num(3));
        f.Sog = g.uni() * 10;
        f.Cog = g.uni() < 0.2 ? 359.999 : g.uni() * 360;
        f.Sats = g.num(12);
        Heading h;
        if (g.uni() < 0.5)
          h.True = g.uni() * 360;
        else
          h.Mag = g.uni() * 360;
        if (g.uni() < 0.3) h.Vari = -2.0;
        std::string typ = h.True ? "SKtrue" : "SKmag";
        {
          std::lock_guard lock(s.mu);
          s.addFixLocked("", "SignalK", now, f);
          s.chooseLocked(now);
          s.hdg.set("", typ, now, h);
        }
        m.addFix("", "SignalK", now, f);
        m.choose(now);
        m.hdg.set("", typ, now, h);
        what = "signalk " + f.Clock;
      } else {
        std::string l = g.lineFor();
        s.ingest(l, now);
        m.ingest(l, now);
        what = "ingest " + l;
      }
      log.push_back(what);
      if (log.size() > 12) log.erase(log.begin());

      // Built only when a check fails.
      auto where = [&] {
        std::string w = "seed " + std::to_string(seed) + " step " + std::to_string(step) +
                        ", last events:";
        for (const auto& l : log) w += "\n  " + l;
        return w;
      };
      double q = g.uni();
      if (q < 0.6) {
        expectSame(s.position(now), m.position(now), where);
      } else if (q < 0.9) {
        Snapshot snap = s.snapshot(now);
        PositionJSON want = m.position(now);
        bool magOnly = m.heading(now).second;
        expectSame(snap.report, want, where);
        EXPECT_EQ(snap.magOnly, magOnly) << where();
        EXPECT_EQ(snap.recent, m.recent) << where();
        EXPECT_EQ(snap.total, m.total) << where();
        EXPECT_EQ(snap.bad, m.bad) << where();
        EXPECT_EQ(snap.detail, m.detail) << where();
        EXPECT_EQ(snap.types, m.typesAt(now, 30s)) << where();
        EXPECT_DOUBLE_EQ(snap.rate, m.rate(now)) << where();
      } else if (q < 0.95) {
        EXPECT_EQ(s.steady(now), m.steady(now)) << where();
        EXPECT_EQ(s.typesSeen(now), m.typesAt(now, 24h)) << where();
        EXPECT_EQ(s.hasDetail(), !m.connected && !m.detail.empty()) << where();
      } else if (q < 0.96) {
        auto [gr, gok] = s.verdict(now);
        auto [wr, wok] = m.verdict(now);
        expectSame(gr, wr, where);
        EXPECT_EQ(gok, wok) << where();
      }
      if (::testing::Test::HasFailure()) {
        ++mismatches;
        break;
      }
    }
  }
}
