#pragma once
// Helpers for the boat state tests: a simulated clock, sentence builders with
// checksums, and a runner for scenario tables (lines with their arrival times
// and the report fields expected at given instants).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state.h"
#include "nmea_builder.h"

namespace zelvar::testutil {

// The simulated clock: instants as seconds after a fixed base.
inline const Instant kBase = Instant::fromParts(1'717'200'000'000'000'000, 5'000'000'000'000);
inline Instant at(double secs) {
  return kBase + Duration(static_cast<std::int64_t>(std::llround(secs * 1e9)));
}

// "$" + body + "*hh" (or without the checksum).
inline std::string nmea(std::string_view body, bool checksum = true, char prefix = '$') {
  if (checksum) return withChecksum(body, prefix);
  std::string out(1, prefix);
  out += body;
  return out;
}

// NMEA coordinate fields "ddmm.mmmmmm,N" / "dddmm.mmmmmm,E".
inline std::string coord(double deg, bool isLat) {
  char hemi = isLat ? (deg < 0 ? 'S' : 'N') : (deg < 0 ? 'W' : 'E');
  double a = std::fabs(deg);
  int d = static_cast<int>(a);
  double m = (a - d) * 60;
  char buf[40];
  std::snprintf(buf, sizeof buf, isLat ? "%02d%09.6f,%c" : "%03d%09.6f,%c", d, m, hemi);
  return buf;
}

// The UTC time field for 12:00:00 plus secs, with two decimals.
inline std::string hms(double secs) {
  long cs = std::lround(secs * 100) + 12L * 3600 * 100;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02ld%02ld%02ld.%02ld", cs / 360000 % 24, cs / 6000 % 60,
                cs / 100 % 60, cs % 100);
  return buf;
}

struct Rmc {
  std::string talker = "GP";
  std::string clock = "120000.00";
  double lat = 54.3, lon = 10.15;
  std::string status = "A";
  std::string sog = "5.5";
  std::string cog = "54.7";
  std::string date = "010624";
  std::string var = "";
  std::string varDir = "";
  std::string mode = "";  // with a mode, the sentence has 12 fields
  bool checksum = true;
};
inline std::string line(const Rmc& r) {
  std::string b = r.talker + "RMC," + r.clock + "," + r.status + "," + coord(r.lat, true) + "," +
                  coord(r.lon, false) + "," + r.sog + "," + r.cog + "," + r.date + "," + r.var +
                  "," + r.varDir;
  if (!r.mode.empty()) b += "," + r.mode;
  return nmea(b, r.checksum);
}

struct Gga {
  std::string talker = "GP";
  std::string clock = "120000.00";
  double lat = 54.3, lon = 10.15;
  std::string quality = "1";
  std::string sats = "08";
  std::string hdop = "0.9";
};
inline std::string line(const Gga& g) {
  return nmea(g.talker + "GGA," + g.clock + "," + coord(g.lat, true) + "," + coord(g.lon, false) +
              "," + g.quality + "," + g.sats + "," + g.hdop + ",12.0,M,41.0,M,,");
}

// An RMC of talker at time t (the clock field moves with t), at a position.
inline std::string rmcAt(std::string_view talker, double t, double lat = 54.3, double lon = 10.15) {
  Rmc r;
  r.talker = talker;
  r.clock = hms(t);
  r.lat = lat;
  r.lon = lon;
  return line(r);
}
inline std::string ggaAt(std::string_view talker, double t, double lat = 54.3, double lon = 10.15,
                         std::string quality = "1") {
  Gga g;
  g.talker = talker;
  g.clock = hms(t);
  g.lat = lat;
  g.lon = lon;
  g.quality = std::move(quality);
  return line(g);
}

// One row of a scenario: at t, ingest the line (when not empty), then check
// the report (when status is given).
struct Row {
  double t;
  std::string line;
  const char* status = nullptr;
  const char* reason = nullptr;
  std::optional<std::string> source = std::nullopt;  // expected Source ("" = absent)
};

inline void run(State& s, const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    if (!r.line.empty()) s.ingest(r.line, at(r.t));
    if (!r.status) continue;
    SCOPED_TRACE(testing::Message() << "at t=" << r.t << " after \"" << r.line << "\"");
    PositionJSON p = s.position(at(r.t));
    EXPECT_EQ(p.Status, r.status);
    if (r.reason) {
      EXPECT_EQ(p.Reason, r.reason);
    }
    if (r.source) {
      if (r.source->empty()) {
        EXPECT_FALSE(p.Source.has_value());
      } else {
        EXPECT_EQ(p.Source.value_or("(none)"), *r.source);
      }
    }
  }
}

// A state set up as a running, connected NMEA input.
inline void connect(State& s, double t = -100) {
  s.setConfigured(true);
  s.setInput("network");
  s.setConn(true, "Connected to 127.0.0.1:10110", at(t));
}

}  // namespace zelvar::testutil
