// Per-talker tracking of position fixes, the jump filter, and the choice of
// the talker and sentence whose position is shown.
#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "state.h"

namespace zelvar {

namespace {
// Position sentence types, best first; the index is the rank.
constexpr std::array<std::string_view, 5> kRanking{"RMC", "GGA", "GLL", "GNS", "SignalK"};

constexpr std::size_t kMaxTalkers = 16;
constexpr Duration kTalkerMaxAge = 60s;  // silence after which a talker is forgotten
constexpr Duration kRecordMaxAge = 10s;  // horizon of records and reasons
constexpr Duration kFreshAge = 5s;       // a choice at most this old is fresh
constexpr Duration kConfirmSpan = 5s;    // a new place needs agreeing fixes over this long
constexpr int kConfirmCount = 3;         // ... and at least this many of them
constexpr double kMaxSpeed = 51.44444444444444;  // 100 knots, in m/s
constexpr double kSlack = 300;                   // metres allowed on top

// Reasons of chooseLocked without a choice, most serious first.
constexpr std::array<std::string_view, 7> kReasonOrder{
    "simulated",     "manual",        "estimated",       "gps_time_stuck",
    "position_jump", "zero_position", "no_satellite_fix"};

// The rank of a position sentence type; -1 for other types. Asked for every
// record of every talker: the letters are tested one by one.
int rankOf(std::string_view typ) {
  switch (typ.size()) {
    case 3:
      if (typ[0] == 'R') return typ[1] == 'M' && typ[2] == 'C' ? 0 : -1;
      if (typ[0] != 'G') return -1;
      if (typ[1] == 'G' && typ[2] == 'A') return 1;
      if (typ[1] == 'L' && typ[2] == 'L') return 2;
      if (typ[1] == 'N' && typ[2] == 'S') return 3;
      return -1;
    case 7:
      return typ == kRanking[4] ? 4 : -1;
    default:
      return -1;
  }
}

// Equality of talker ids (and other short texts): two letters as one
// comparison, others in line.
bool sameId(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.size() == 2) {
    std::uint16_t x, y;
    std::memcpy(&x, a.data(), 2);
    std::memcpy(&y, b.data(), 2);
    return x == y;
  }
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

bool within(const Instant& now, const Instant& t, Duration limit) { return since(now, t) < limit; }
bool isFresh(const choice& c) { return c.age <= kFreshAge; }

// The rule by which choice a is preferred to choice b, in the order the
// choice applies them; none when b stays (ties too: the talker earlier in ID
// order, seen first, wins). Kept in line: the choice asks it for every pair
// of talkers, and a call per pair costs a report of 16 talkers 6%.
enum class preferred { none, fresh, younger, inUse, rank };
[[gnu::always_inline]] inline preferred prefers(const choice& a, const choice& b, std::string_view current) {
  bool aFresh = isFresh(a), bFresh = isFresh(b);
  if (aFresh != bFresh) return aFresh ? preferred::fresh : preferred::none;
  if (!aFresh) return a.age < b.age ? preferred::younger : preferred::none;
  // Stay with the talker chosen last while it is fresh.
  bool aCur = sameId(a.id, current), bCur = sameId(b.id, current);
  if (aCur != bCur) return aCur ? preferred::inUse : preferred::none;
  return a.rank < b.rank ? preferred::rank : preferred::none;
}

// Whether (lat, lon) can be reached from a reference position taken at t.
bool near(const Instant& now, const Instant& t, double refLat, double refLon, double lat,
          double lon) {
  double secs = std::max(0.0, seconds(since(now, t)));
  double limit = kMaxSpeed * secs + kSlack;
  // Most fixes lie close to the last: the great-circle distance is at most
  // the way along the meridian and then the parallel, R(|dlat| + |dlon|), so
  // when that is clearly within the limit the haversine is not needed.
  constexpr double kRadius = 6371000.0, kRad = 0.017453292519943295;
  double bound = kRadius * kRad * (std::abs(lat - refLat) + std::abs(lon - refLon));
  if (bound * (1 + 1e-9) < limit) return true;
  return distance(refLat, refLon, lat, lon) <= limit;
}
}  // namespace

record& recordMap::at(std::string_view type) {
  if (auto it = find(type); it != end()) return it->second;
  throw std::out_of_range("recordMap::at");
}

const record& recordMap::at(std::string_view type) const {
  if (auto it = find(type); it != end()) return it->second;
  throw std::out_of_range("recordMap::at");
}

std::pair<recordMap::iterator, bool> recordMap::emplace(std::string type, record r) {
  auto pos = std::find_if(v_.begin(), v_.end(), [&](const value_type& e) { return !idLess{}(e.first, type); });
  if (pos != v_.end() && !idLess{}(type, pos->first)) return {&*pos, false};
  // Room for the five types at once, so that a talker's records are laid
  // out once.
  if (v_.capacity() == 0) {
    const auto at = pos - v_.begin();
    v_.reserve(kRanking.size());
    pos = v_.begin() + at;
  }
  pos = v_.insert(pos, value_type(std::move(type), std::move(r)));
  return {&*pos, true};
}

std::pair<recordMap::iterator, bool> recordMap::insert_or_assign(std::string type, record r) {
  auto [it, added] = emplace(std::move(type), record{});
  it->second = std::move(r);
  return {it, added};
}

double distance(double lat1, double lon1, double lat2, double lon2) {
  constexpr double kRad = 0.017453292519943295;
  double p1 = lat1 * kRad, p2 = lat2 * kRad;
  double sp = std::sin((p2 - p1) / 2), sl = std::sin((lon2 - lon1) * kRad / 2);
  double a = sp * sp + std::cos(p1) * std::cos(p2) * sl * sl;
  return 12742000.0 * std::asin(std::min(1.0, std::sqrt(a)));
}

bool talker::plausible(const Instant& now, double newLat, double newLon) {
  bool jump = within(now, posAt, kTalkerMaxAge) && !near(now, posAt, lat, lon, newLat, newLon);
  if (jump) {
    // Only a refused position costs the haversine here.
    jumpM = distance(lat, lon, newLat, newLon);
    if (pendN == 0 || since(now, pendAt) > kTalkerMaxAge ||
        !near(now, pendAt, pLat, pLon, newLat, newLon)) {
      pendN = 0;
      pendFrom = now;
    }
    ++pendN;
    pLat = newLat;
    pLon = newLon;
    pendAt = now;
    if (pendN < kConfirmCount || since(now, pendFrom) < kConfirmSpan) return false;
    // The new place is confirmed: the measured records of the old place go,
    // so that the next ones start anew.
    erase_if(recs, [](const auto& kv) { return kv.second.fix.Kind == fixGPS; });
  }
  pendN = 0;
  jumpAt = Instant();
  lat = newLat;
  lon = newLon;
  posAt = now;
  return true;
}

choiceResult talker::pick(std::string_view id, const Instant& now) {
  return pick(id, now, YoungerThan(now, kRecordMaxAge));
}

choiceResult talker::pick(std::string_view id, const Instant& now, const YoungerThan& recent) {
  // One pass over the records younger than 10 s: the kinds they claim, and
  // the records of the ranked types by rank.
  unsigned kinds = 0;
  std::array<record*, kRanking.size()> byRank{};
  for (auto& [typ, rec] : recs) {
    if (!recent(rec.at)) continue;
    unsigned k = static_cast<unsigned>(rec.fix.Kind);
    if (k < 32) kinds |= 1u << k;
    if (int r = rankOf(typ); r >= 0) byRank[static_cast<std::size_t>(r)] = &rec;
  }
  // Simulated, manual and estimated fixes of any type disqualify the talker;
  // a void RMC outweighs the other types.
  if (kinds & (1u << fixSimulated)) return {std::nullopt, "simulated"};
  if (kinds & (1u << fixManual)) return {std::nullopt, "manual"};
  if (kinds & (1u << fixEstimated)) return {std::nullopt, "estimated"};
  if (byRank[0] && byRank[0]->fix.Kind == fixNone) return {std::nullopt, "no_satellite_fix"};

  std::string_view reason;
  int best = -1;  // the rank chosen so far
  Duration bestAge{};
  for (std::size_t rank = 0; rank < kRanking.size(); ++rank) {
    const record* rec = byRank[rank];
    if (!rec) continue;
    if (rec->fix.Kind == fixGPS) {
      Duration age = since(now, rec->freshAt);
      // A clock not yet seen to move may be a receiver repeating one old
      // fix from the moment it connected: no live position until it moves.
      if (rec->moved && age < kRecordMaxAge) {
        if (best < 0 || (bestAge > kFreshAge && age < bestAge)) {
          best = static_cast<int>(rank);
          bestAge = age;
        }
      } else {
        reason = "gps_time_stuck";
      }
    } else if (reason.empty()) {
      reason = "no_satellite_fix";
    }
  }
  // The type's text is the record's key, as a constant of the same text.
  if (best >= 0) {
    const auto b = static_cast<std::size_t>(best);
    return {choice{id, kRanking[b], best, byRank[b], bestAge}, {}};
  }
  if (within(now, jumpAt, kRecordMaxAge)) return {std::nullopt, "position_jump"};
  if (within(now, zeroAt, kRecordMaxAge)) return {std::nullopt, "zero_position"};
  return {std::nullopt, reason};
}

bool State::addFixLocked(std::string_view id, std::string_view type, const Instant& now,
                         const Fix& fix) {
  // Silent for more than 60 s: not younger than 60 s and 1 ns.
  const YoungerThan heard(now, kTalkerMaxAge + Duration(1));
  if (std::erase_if(talkers, [&](const auto& kv) { return !heard(kv.second.at); }) > 0) ++talkersGen_;
  auto it = talkers.find(id);
  if (it == talkers.end()) {
    if (talkers.size() >= kMaxTalkers) return false;
    it = talkers.emplace(std::string(id), talker{}).first;
  }
  talker& t = it->second;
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
    rit = t.recs.emplace(std::string(type), record{}).first;
    rit->second.first = now;
  }
  record& r = rit->second;
  bool noClock = fix.Clock.empty();
  bool clockMoved = !sameId(fix.Clock, r.fix.Clock);
  if (noClock || (r.at.isSet() && clockMoved)) r.moved = true;
  if (!r.at.isSet() || noClock || clockMoved || fix.Kind != r.fix.Kind) r.freshAt = now;
  r.fix = fix;
  r.at = now;
  return true;
}

const std::pair<const std::string, talker>* State::findTalkerLocked(std::string_view id,
                                                                    std::size_t slot) const {
  if (talkerCacheGen_ != talkersGen_) {
    talkerCache_.fill(nullptr);
    talkerCacheGen_ = talkersGen_;
  }
  const auto*& e = talkerCache_[slot % talkerCache_.size()];
  if (e && sameId(e->first, id)) return e;
  auto it = talkers.find(id);
  if (it == talkers.end()) return nullptr;
  e = &*it;
  return e;
}

choiceResult State::chooseLocked(const Instant& now) {
  std::optional<choice> best;
  unsigned reasons = 0;  // bit i: kReasonOrder[i] was given
  const YoungerThan recent(now, kRecordMaxAge);
  for (auto& [id, t] : talkers) {
    choiceResult r = t.pick(id, now, recent);
    if (!r.pick) {
      for (std::size_t i = 0; i < kReasonOrder.size(); ++i)
        if (kReasonOrder[i] == r.reason) reasons |= 1u << i;
      continue;
    }
    const choice& n = *r.pick;
    if (!best) {
      best = n;
      continue;
    }
    if (prefers(n, *best, current) != preferred::none) best = n;
  }
  if (best) {
    if (!sameId(current, best->id)) current.assign(best->id);
    return {best, {}};
  }
  for (std::size_t i = 0; i < kReasonOrder.size(); ++i)
    if (reasons & (1u << i)) return {std::nullopt, kReasonOrder[i]};
  return {std::nullopt, "no_gps_sentences"};
}

namespace {
std::string deviceName(std::string_view id) { return id.empty() ? "Signal K" : std::string(id); }

// "6.2 s": tenths, truncated; with digits digits after the point.
std::string secondsText(Duration d, int digits = 1) {
  const std::int64_t scale = digits == 1 ? 10 : 1000;
  const std::int64_t n = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / (1000 / scale));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%0*lld s", static_cast<long long>(n / scale), digits,
                static_cast<long long>(n % scale));
  return buf;
}

// "352 m" under 1 km, "1.4 km" under 100 km, "2380 km" beyond.
std::string distanceText(double m) {
  char buf[48];
  if (m < 999.5)
    std::snprintf(buf, sizeof buf, "%.0f m", m);
  else if (m < 99950)
    std::snprintf(buf, sizeof buf, "%.1f km", m / 1000);
  else
    std::snprintf(buf, sizeof buf, "%.0f km", m / 1000);
  return buf;
}

// The verdict of a talker that pick gave no choice, from its reason.
std::string refusedText(std::string_view reason, const talker& t) {
  if (reason == "simulated") return "Refused: simulated positions (mode S)";
  if (reason == "manual") return "Refused: manual positions (mode M)";
  if (reason == "estimated") return "Refused: estimated positions (mode E)";
  if (reason == "no_satellite_fix") return "Refused: no satellite fix";
  if (reason == "gps_time_stuck") return "Refused: its clock has stopped";
  if (reason == "position_jump") return "Refused: position jumped " + distanceText(t.jumpM);
  if (reason == "zero_position") return "Refused: position 0, 0";
  return "Refused: no recent position";  // no record younger than 10 s
}

// The verdict of a talker with a choice of its own that lost to the used one:
// the rule of the choice that decided.
std::string notUsedText(const choice& used, const choice& other) {
  std::string why;
  switch (prefers(used, other, used.id)) {
    case preferred::fresh:
      why = "a fresh fix beats one " + secondsText(other.age) + " old";
      break;
    case preferred::younger: {
      // Fixes of one epoch differ by less than a tenth: then in milliseconds.
      int digits = secondsText(used.age) == secondsText(other.age) ? 3 : 1;
      why = "a fix " + secondsText(used.age, digits) + " old beats one " + secondsText(other.age, digits) +
            " old";
      break;
    }
    case preferred::inUse:
    case preferred::rank:
      // Both fresh: the one in use stays; the better type would win anyway.
      if (used.rank < other.rank)
        why = std::string(used.typ) + " beats " + std::string(other.typ);
      else
        why = "the one in use stays while its fix is fresh";
      break;
    case preferred::none:
      why = "as good, and " + deviceName(used.id) + " comes first by talker ID";
      break;
  }
  return "Not used: another GPS is better (" + why + ")";
}
}  // namespace

std::vector<DeviceJSON> State::devicesLocked(const Instant& now) {
  constexpr Duration kTypesAge = 30s;  // the horizon of the types of the status reply
  const choiceResult used = chooseLocked(now);
  const YoungerThan recent(now, kRecordMaxAge);
  std::vector<std::pair<std::string_view, DeviceJSON>> out;
  out.reserve(talkers.size());
  for (auto& [id, t] : talkers) {
    DeviceJSON d;
    d.Talker = deviceName(id);
    // Its records too: the Signal K one, and any beyond the bound of sentTypes.
    sentTypes.recent(id, now, d.Types);
    for (const auto& [typ, rec] : t.recs)
      if (since(now, rec.at) <= kTypesAge) d.Types.push_back(typ);
    d.PositionAgeMs = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(since(now, t.at)).count());
    choiceResult r = t.pick(id, now, recent);
    if (!r.pick)
      d.Verdict = refusedText(r.reason, t);
    else if (used.pick && sameId(used.pick->id, id))
      d.Verdict = "Used for the position";
    else if (used.pick)
      d.Verdict = notUsedText(*used.pick, *r.pick);
    out.emplace_back(id, std::move(d));
  }
  // Heading records that are still usable: their types join their talker's;
  // a talker of heading sentences only is the heading source of the chosen
  // heading record, or else of its best one.
  const std::size_t positionTalkers = out.size();
  for (const auto& rec : hdg.recs) {
    const headingKey& key = rec.first;
    if (since(now, rec.second.at) >= key.fresh()) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return sameId(e.first, key.talker); });
    if (it == out.end()) {
      DeviceJSON d;
      d.Talker = deviceName(key.talker);
      out.emplace_back(key.talker, std::move(d));
      it = out.end() - 1;
    }
    it->second.Types.push_back(key.typ);
  }
  for (auto it = out.begin() + static_cast<std::ptrdiff_t>(positionTalkers); it != out.end(); ++it) {
    sentTypes.recent(it->first, now, it->second.Types);
    std::string_view best;
    if (hdg.cur && sameId(hdg.cur->talker, it->first)) {
      best = hdg.cur->typ;
    } else {
      for (const auto& [key, h] : hdg.recs) {
        if (!sameId(key.talker, it->first) || since(now, h.at) >= key.fresh()) continue;
        if (best.empty() || headingPriority(key.typ).value_or(INT_MAX) < headingPriority(best).value_or(INT_MAX))
          best = key.typ;
      }
    }
    it->second.Verdict = "Heading source (" + std::string(best) + ")";
  }
  for (auto& [id, d] : out) {
    std::sort(d.Types.begin(), d.Types.end());
    d.Types.erase(std::unique(d.Types.begin(), d.Types.end()), d.Types.end());
  }
  std::sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
    bool aUsed = used.pick && sameId(used.pick->id, a.first);
    bool bUsed = used.pick && sameId(used.pick->id, b.first);
    if (aUsed != bUsed) return aUsed;
    return idLess{}(a.first, b.first);
  });
  std::vector<DeviceJSON> devices;
  devices.reserve(out.size());
  for (auto& e : out) devices.push_back(std::move(e.second));
  // The talkers of other sentences only, after those of positions and
  // headings.
  std::vector<std::string> others = sentTypes.talkers(now);
  std::erase_if(others, [&](const std::string& id) {
    return std::any_of(out.begin(), out.end(), [&](const auto& e) { return sameId(e.first, id); });
  });
  std::sort(others.begin(), others.end(), idLess{});
  for (std::string& id : others) {
    DeviceJSON d;
    sentTypes.recent(id, now, d.Types);
    std::sort(d.Types.begin(), d.Types.end());
    d.Talker = std::move(id);
    d.Verdict = "Not used: no position sentences";
    devices.push_back(std::move(d));
  }
  return devices;
}

std::vector<DeviceJSON> State::devices(const Instant& now) {
  std::lock_guard lock(mu);
  return devicesLocked(now);
}

bool State::steady(const Instant& now) {
  std::lock_guard lock(mu);
  choiceResult r = chooseLocked(now);
  return r.pick && isFresh(*r.pick) && r.pick->rec->moved;
}

}  // namespace zelvar
