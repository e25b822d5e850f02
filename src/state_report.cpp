// The position report: status, reason and message, the chosen position with
// its extras, and the verdict of a connection test.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "state.h"

namespace zelvar {

namespace {
constexpr Duration kRecordMaxAge = 10s;  // age limit of a chosen record
// message() prints this number as the age of a last known position. It repeats kRecordMaxAge in
// seconds, so the two have to change together.
constexpr int kRecordMaxAgeSecs = 10;
constexpr Duration kRecent = 5s;         // receiving, fresh, grace and bad-line horizon

struct reasonText {
  std::string_view reason;
  std::string_view general;
  std::string_view signalk;  // empty: the general wording
  bool lastKnown;            // followed by the last-known-position sentence
};

// message() looks for an exact match of the reason, so a new reason needs a row here or an entry
// in kNotConnected; otherwise its message is empty.
constexpr reasonText kReasons[] = {
    {"ok", "Receiving GPS position.", "", false},
    {"link_lost", "The connection was just lost; reconnecting.", "", true},
    {"data_paused", "Data from the boat network has paused.", "The Signal K server is not answering.",
     true},
    {"gps_paused", "Boat data is arriving, but GPS updates have stopped.",
     "The position on the Signal K server has stopped updating.", true},
    {"not_configured",
     "Not set up yet. Choose your GPS source on the settings page, test it, then save.", "", false},
    {"waiting", "Connected. Waiting for GPS data.", "", false},
    {"no_data",
     "Connected, but no data is arriving. Check that your instruments are turned on and that the "
     "NMEA device sends data to its network port.",
     "Connected, but the Signal K server has stopped answering properly.", false},
    {"not_nmea",
     "Data is arriving, but it isn't readable NMEA 0183. Check the port number and the NMEA "
     "device's output format.",
     "", false},
    {"corrupt_data",
     "Most of the data is arriving damaged. Check the NMEA device's wiring and the speed (baud) "
     "settings of its inputs.",
     "", false},
    {"no_gps_sentences",
     "Other boat data is arriving, but no GPS position. Is your GPS or chartplotter turned on? If "
     "it is, check that the NMEA device passes GPS data to its network port.",
     "The Signal K server has no GPS position. Is your GPS or chartplotter turned on and connected "
     "to the server?",
     false},
    {"no_satellite_fix",
     "The GPS is on but has no satellite fix yet. Check that its antenna has a clear view of the "
     "sky, and wait a few minutes.",
     "", false},
    {"gps_time_stuck",
     "The GPS keeps repeating the same old position. Turn the GPS or chartplotter off and on "
     "again.",
     "The position on the Signal K server is old and not being updated. Is your GPS or "
     "chartplotter turned on and connected to the server?",
     false},
    {"position_jump",
     "The GPS position jumped unrealistically far and is being checked. If this continues, the GPS "
     "signal may be disturbed.",
     "", false},
    {"zero_position",
     "The GPS is sending an empty position (0, 0). It may still be starting up; if this continues, "
     "turn it off and on again.",
     "", false},
    {"simulated",
     "The GPS is sending a simulated position. Turn off demo or simulator mode on your "
     "chartplotter or GPS.",
     "", false},
    {"manual",
     "The GPS is sending a position that was typed in by hand, not measured. Switch it back to "
     "automatic positioning.",
     "", false},
    {"estimated",
     "The GPS has lost its satellites and is only estimating the position. Check that its antenna "
     "has a clear view of the sky.",
     "", false},
};

// Reasons whose message is "Not connected. " and the connection text.
constexpr std::array<std::string_view, 4> kNotConnected{"disconnected", "not_signalk",
                                                        "access_denied", "server_error"};

}  // namespace

std::string utcMillisText(const UtcTime& t) {
  using namespace std::chrono;
  // floor goes to the earlier day even before 1970, where a plain cast would round towards zero.
  // Half a second before the epoch becomes day -1 with 86,399,500 ms left, which prints as
  // 23:59:59.500.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  auto ns = (t - day).count();  // within the day, never negative
  // Digits below a millisecond are cut off, not rounded, so a time never moves into the next
  // second.
  std::int64_t ms = ns / 1'000'000;
  // For example, 45,319,500 ms into the day gives hour 12, minute 755 % 60 = 35, second 45,319 %
  // 60 = 19 and fraction 500.
  int h = static_cast<int>(ms / 3'600'000), m = static_cast<int>(ms / 60'000 % 60),
      s = static_cast<int>(ms / 1000 % 60), frac = static_cast<int>(ms % 1000);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), h, m, s, frac);
  return buf;
}

double roundTo(int n, double v) {
  double p = std::pow(10.0, n);
  return std::round(v * p) / p;
}

// detail matters only for the reasons in kNotConnected, and hasChoice only for rows marked
// lastKnown. An unknown reason gives an empty text.
std::string message(std::string_view reason, std::string_view detail, std::string_view input,
                    bool hasChoice) {
  for (std::string_view r : kNotConnected) {
    if (r != reason) continue;
    std::string out = "Not connected. ";
    out += detail.empty() ? std::string_view("Connecting ...") : detail;
    return out;
  }
  for (const reasonText& t : kReasons) {
    if (t.reason != reason) continue;
    std::string out(input == "signalk" && !t.signalk.empty() ? t.signalk : t.general);
    if (t.lastKnown && hasChoice) {
      out += " Showing the last known position (up to ";
      out += std::to_string(kRecordMaxAgeSecs);
      out += " seconds old).";
    }
    return out;
  }
  return {};
}

void writePositionJSON(JsonWriter& w, const PositionJSON& p) {
  w.beginObject();
  writePositionMembers(w, p);
  w.endObject();
}

// Writes the members without the braces, so the caller must have an object open. This lets
// writeChosenPositionJSON add its own members to the same object.
void writePositionMembers(JsonWriter& w, const PositionJSON& p) {
  w.member("status", p.Status);
  w.member("reason", p.Reason);
  w.member("message", p.Message);
  w.member("connected", p.Connected);
  w.member("receiving", p.Receiving);
  w.member("valid", p.Valid);
  w.member("lat", p.Lat);
  w.member("lon", p.Lon);
  w.member("sog_kn", p.SogKn);
  w.member("cog", p.Cog);
  w.member("heading", p.Heading);
  w.member("satellites", p.Satellites);
  w.member("hdop", p.Hdop);
  w.member("fix_quality", p.FixQuality);
  w.member("fix_time", p.FixTime);
  w.member("age_ms", p.AgeMs);
  w.member("source", p.Source);
  w.member("input", p.Input);
}

void writeDeviceJSON(JsonWriter& w, const DeviceJSON& d) {
  w.beginObject();
  w.member("talker", d.Talker);
  w.member("types", d.Types);
  w.member("position_age_ms", d.PositionAgeMs);
  w.member("verdict", d.Verdict);
  w.endObject();
}

void writeHistoryJSON(JsonWriter& w, const HistoryJSON& h) {
  w.beginObject();
  w.member("at", h.At);
  w.member("status", h.Status);
  w.member("reason", h.Reason);
  w.member("message", h.Message);
  w.member("talker", h.Talker);
  w.member("type", h.Type);
  w.endObject();
}

namespace {
// The text cut to at most n bytes, not inside a UTF-8 sequence.
std::string_view cutUtf8(std::string_view s, std::size_t n) {
  // Past this test s[n] exists, so the loop may look at the first byte to be dropped. While that
  // is a continuation byte the cut moves back: for the bytes 61 C3 A9 and n = 2 it moves to 1 and
  // leaves only 61, not half a character.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}
}  // namespace

// Adds an entry only when the status or reason differs from the newest one; a new talker or
// message alone adds none. The ring grows to kHistoryKept entries, after which the oldest is
// overwritten. The caller holds mu.
void State::noteHistoryLocked(const PositionJSON& p, const std::optional<choice>& c,
                              const Instant& now) {
  // Asked at every report: the newest entry is found without a division.
  const std::size_t n = historyRing.size();
  if (n > 0) {
    // In a full ring historyHead is the oldest entry, so the newest lies just before it: head 3
    // gives index 2, and head 0 wraps to n - 1. While the ring still fills, head 0 gives the last
    // entry added.
    const historyEntry& last = historyRing[(historyHead == 0 ? n : historyHead) - 1];
    // The stored texts are cut to 16 and 32 bytes, so a longer status or reason would never match
    // here and would add an entry at every report.
    if (last.reason == p.Reason && last.status == p.Status) return;
  }
  historyEntry* e;
  if (n < kHistoryKept) {
    if (historyRing.capacity() == 0) historyRing.reserve(kHistoryKept);
    // Room for the longest texts at once: later changes into this entry
    // reuse it.
    e = &historyRing.emplace_back();
    e->status.reserve(16);
    e->reason.reserve(32);
    e->message.reserve(kHistoryText);
    e->type.reserve(16);
    e->talker.reserve(16);
  } else {
    e = &historyRing[historyHead];
    // The next entry is now the oldest. historyLocked counts back from this index, so it has to
    // move on with each overwrite.
    historyHead = (historyHead + 1) % kHistoryKept;
  }
  e->wallNs = now.wallNs();
  e->status.assign(cutUtf8(p.Status, 16));
  e->reason.assign(cutUtf8(p.Reason, 32));
  e->message.assign(cutUtf8(p.Message, kHistoryText));
  // A reused entry still holds the talker and type of an older event, so they are cleared when
  // there is no choice.
  if (!c) {
    e->talker.clear();
    e->type.clear();
  } else {
    e->talker.assign(c->id.empty() ? std::string_view("Signal K") : cutUtf8(c->id, 16));
    e->type.assign(cutUtf8(c->typ, 16));
  }
}

// Returns copies, newest first, and at most as many as are kept.
std::vector<HistoryJSON> State::historyLocked(std::size_t count) const {
  const std::size_t n = historyRing.size();
  count = std::min(count, n);
  std::vector<HistoryJSON> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Adding n before subtracting keeps the unsigned index from wrapping below zero. With n = 5
    // and head 2 the order is 1, 0, 4, 3, 2. An empty ring never gets here, as count is then 0.
    const historyEntry& e = historyRing[(historyHead + n - 1 - i) % n];
    out.push_back({utcMillisText(UtcTime(Duration(e.wallNs))), e.status, e.reason, e.message,
                   e.talker, e.type});
  }
  return out;
}

std::vector<HistoryJSON> State::history() {
  std::lock_guard lock(mu);
  return historyLocked(kHistoryKept);
}

// Collects the records that can supply satellites, HDOP and fix quality, all from the first talker
// that has any. The pointers lead into talkers, so they may be used only while mu is held and the
// records stay unchanged.
std::vector<const Fix*> State::detailsLocked(const std::optional<choice>& c, const Instant& now) {
  std::vector<const Fix*> out;
  auto gather = [&](std::string_view id, const talker& t) {
    // Without a choice no talker counts as other, so records of any fix kind are accepted and
    // satellite data can be shown before there is a position.
    bool other = c && c->id != id;
    // The order is a ranking, since positionLocked keeps the first value it finds for each detail.
    for (std::string_view typ : {"GGA", "GNS", "SignalK"}) {
      auto it = t.recs.find(typ);
      if (it == t.recs.end()) continue;
      const record& r = it->second;
      if (since(now, r.at) >= kRecordMaxAge) continue;
      if (other && r.fix.Kind != fixGPS) continue;
      out.push_back(&r.fix);
    }
    return !out.empty();
  };
  // The talker chosen last first, then the others in ID order.
  if (auto it = talkers.find(current); it != talkers.end() && gather(it->first, it->second))
    return out;
  for (const auto& [id, t] : talkers)
    if (id != current && gather(id, t)) return out;
  return out;
}

// The first matching test wins, so their order is the priority of the reasons. Valid, Connected
// and Receiving must already be set in report; its other fields are not read.
std::pair<std::string, std::string> State::statusLocked(const std::optional<choice>& c,
                                                        std::string_view reason,
                                                        const Instant& now,
                                                        const PositionJSON& report) {
  const Duration d = since(now, connAt);
  if (!configured) return {"disconnected", "not_configured"};
  if (report.Valid) {
    // A position that is still valid is kept as "holding" when the link or the data stops, so
    // these cases come before the plain connection faults.
    if (!report.Connected) return {"holding", "link_lost"};
    if (!report.Receiving) return {"holding", "data_paused"};
    // A choice aged exactly 5 s is still live; an older one is held until chooseLocked no longer
    // picks it.
    if (c && c->age > kRecent) return {"holding", "gps_paused"};
    return {"live", "ok"};
  }
  if (!report.Connected) {
    if (!code.empty()) return {"disconnected", code};
    return {"disconnected", "disconnected"};
  }
  if (report.Receiving) {
    // The comparison is strict: counts of 4 and 4 leave the reason as it is, while 4 and 5 give
    // corrupt_data. It stands before the grace period, so damage is reported even on a new
    // connection.
    if (reason == "no_gps_sentences" && window.count(now) < badWindow.count(now))
      return {"no_fix", "corrupt_data"};
    // A new connection gets a few seconds before a missing position is a fault.
    if (d < kRecent && (reason == "no_gps_sentences" || reason == "gps_time_stuck"))
      return {"no_fix", "waiting"};
    return {"no_fix", std::string(reason)};
  }
  // From here on the link is up but no recent sentence came. Damage is tested first, so
  // corrupt_data wins when both instants are recent.
  if (since(now, lastDamaged) < kRecent) return {"no_data", "corrupt_data"};
  if (since(now, lastBad) < kRecent) return {"no_data", "not_nmea"};
  // Silence becomes a fault once the connection is 5 s old; before that it counts as waiting.
  if (d >= kRecent) return {"no_data", "no_data"};
  return {"no_data", "waiting"};
}

// Builds the whole report, and is more than a read: headingLocked may move the heading choice and
// noteHistoryLocked may add an entry. The caller holds mu.
PositionJSON State::positionLocked(const Instant& now) {
  PositionJSON p;
  p.Connected = connected;
  // A sentence heard just before the link dropped does not count as receiving.
  p.Receiving = connected && lastSentence.isSet() && since(now, lastSentence) < kRecent;

  choiceResult cr = chooseLocked(now);
  if (cr.pick) {
    const choice& c = *cr.pick;
    const Fix& f = c.rec->fix;
    p.Valid = true;
    // Seven decimals of a degree are about a centimetre of latitude.
    p.Lat = roundTo(7, f.Lat);
    p.Lon = roundTo(7, f.Lon);
    p.AgeMs = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(c.age).count());
    // The talker ID and sentence type are joined, so "GP" and "RMC" give "GPRMC".
    std::string src(c.id);
    src += c.typ;
    p.Source = std::move(src);
    // A Signal K record carries its own speed and course; for other types they are taken from the
    // RMC record of the same talker.
    if (c.typ == "SignalK") {
      p.SogKn = f.Sog;
      p.Cog = f.Cog;
    } else if (auto t = talkers.find(c.id); t != talkers.end()) {
      // A position from GGA still shows the speed and course of the same
      // talker's RMC.
      auto rmc = t->second.recs.find("RMC");
      if (rmc != t->second.recs.end() && rmc->second.fix.Kind == fixGPS &&
          since(now, rmc->second.freshAt) < kRecordMaxAge) {
        p.SogKn = rmc->second.fix.Sog;
        p.Cog = rmc->second.fix.Cog;
      }
    }
    if (f.Time) p.FixTime = utcMillisText(*f.Time);
  }

  // Asked for even without a position, as the heading does not depend on one.
  p.Heading = headingLocked(now).first;

  if (p.Cog) {
    // 359.996 rounds to 360.00, which is reported as 0.
    double x = std::fmod(std::round(norm360(*p.Cog) * 100), 36000.0);
    p.Cog = roundTo(2, x / 100);
  }

  for (const Fix* f : detailsLocked(cr.pick, now)) {
    // Each detail is filled on its own, so a value the GGA record lacks can still come from the
    // GNS record.
    if (!p.Satellites) p.Satellites = f->Sats;
    if (!p.Hdop) p.Hdop = f->Hdop;
    if (!p.FixQuality) p.FixQuality = f->Quality;
  }

  // Has to follow the filling of Valid, Connected and Receiving, which decide the status.
  auto [status, reason] = statusLocked(cr.pick, cr.reason, now, p);
  p.Status = std::move(status);
  p.Reason = std::move(reason);
  p.Message = message(p.Reason, detail, input, cr.pick.has_value());
  if (configured && !input.empty()) p.Input = input;
  // Comes last because the entry copies the finished status, reason and message.
  noteHistoryLocked(p, cr.pick, now);
  return p;
}

PositionJSON State::position(const Instant& now) {
  std::lock_guard lock(mu);
  return positionLocked(now);
}

// Judges a connection test: it passes only with a live position, so one that is merely held fails.
// The report goes through positionLocked and is therefore noted in the history as well.
std::pair<PositionJSON, bool> State::verdict(const Instant& now) {
  std::lock_guard lock(mu);
  connAt = Instant();  // a test gets no grace period
  PositionJSON report = positionLocked(now);
  // The report does not carry the choice itself, so it is made again for the same instant.
  choiceResult cr = chooseLocked(now);
  if (!cr.pick) return {report, false};
  // Passing false for hasChoice leaves out the sentence about showing the last known position.
  report.Message = message(report.Reason, {}, input, false);
  bool ok = report.Reason == "ok";
  return {report, ok};
}

}  // namespace zelvar
