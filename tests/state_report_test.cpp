// The position report: the status rows, the messages, the rounding and
// formats of its members, the extras, the JSON form and the test verdict.
#include <gtest/gtest.h>

#include <cmath>

#include "state.h"
#include "state_testutil.h"

using namespace zelvar;
using namespace zelvar::testutil;
using namespace std::chrono;

namespace {
const std::string kLastKnown = " Showing the last known position (up to 10 seconds old).";

void addFix(State& s, std::string_view id, std::string_view type, double t, const Fix& f) {
  std::lock_guard lock(s.mu);
  s.addFixLocked(id, type, at(t), f);
}
Fix gpsFix(std::string clock) {
  Fix f;
  f.Kind = fixGPS;
  f.Lat = 54.3;
  f.Lon = 10.15;
  f.Clock = std::move(clock);
  return f;
}
}  // namespace

TEST(Status, TheFourteenRows) {
  struct Case {
    const char* legend;
    bool configured = true;
    bool valid = false, connected = true, receiving = true;
    double age = 1;  // of the choice, when valid
    const char* reason = "no_gps_sentences";
    const char* code = "";
    double connAgo = 100;  // < 0: connAt unset
    int good = 5, badLines = 0;  // window entries within 5 s
    double damagedAgo = -1, badAgo = -1;  // < 0: unset
    const char* status;
    const char* want;
  } cases[] = {
      {.legend = "1 not configured, whatever else holds", .configured = false, .valid = true,
       .reason = "", .status = "disconnected", .want = "not_configured"},
      {.legend = "2 valid, not connected", .valid = true, .connected = false, .receiving = false,
       .reason = "", .status = "holding", .want = "link_lost"},
      {.legend = "3 valid, not receiving", .valid = true, .receiving = false, .reason = "",
       .status = "holding", .want = "data_paused"},
      {.legend = "4 valid, choice older than 5 s", .valid = true, .age = 5.001, .reason = "",
       .status = "holding", .want = "gps_paused"},
      {.legend = "5 valid, 5 s old is still fresh", .valid = true, .age = 5, .reason = "",
       .status = "live", .want = "ok"},
      {.legend = "6 not connected with a code", .connected = false, .receiving = false,
       .code = "access_denied", .status = "disconnected", .want = "access_denied"},
      {.legend = "7 not connected", .connected = false, .receiving = false,
       .status = "disconnected", .want = "disconnected"},
      {.legend = "7 not connected outweighs a recent bad line", .connected = false,
       .receiving = false, .damagedAgo = 1, .status = "disconnected", .want = "disconnected"},
      {.legend = "8 more bad lines than good, no GPS sentences", .good = 2, .badLines = 3,
       .status = "no_fix", .want = "corrupt_data"},
      {.legend = "8 also within the grace", .connAgo = 1, .good = 2, .badLines = 3,
       .status = "no_fix", .want = "corrupt_data"},
      {.legend = "8 not with as many good as bad", .good = 3, .badLines = 3, .status = "no_fix",
       .want = "no_gps_sentences"},
      {.legend = "8 only for no_gps_sentences", .reason = "no_satellite_fix", .good = 1,
       .badLines = 9, .status = "no_fix", .want = "no_satellite_fix"},
      {.legend = "9 grace for no_gps_sentences", .connAgo = 4.9, .status = "no_fix",
       .want = "waiting"},
      {.legend = "9 grace for gps_time_stuck", .reason = "gps_time_stuck", .connAgo = 4.9,
       .status = "no_fix", .want = "waiting"},
      {.legend = "9 no grace for other reasons", .reason = "simulated", .connAgo = 1,
       .status = "no_fix", .want = "simulated"},
      {.legend = "10 receiving, after the grace", .reason = "gps_time_stuck", .connAgo = 5,
       .status = "no_fix", .want = "gps_time_stuck"},
      {.legend = "10 receiving, connAt unset", .connAgo = -1, .status = "no_fix",
       .want = "no_gps_sentences"},
      {.legend = "11 damaged line within 5 s", .receiving = false, .damagedAgo = 4.9,
       .badAgo = 4.9, .status = "no_data", .want = "corrupt_data"},
      {.legend = "12 damaged 5 s ago, bad line within 5 s", .receiving = false,
       .damagedAgo = 5, .badAgo = 4, .status = "no_data", .want = "not_nmea"},
      {.legend = "13 bad line 5 s ago, connected 5 s", .receiving = false, .connAgo = 5,
       .badAgo = 5, .status = "no_data", .want = "no_data"},
      {.legend = "13 connAt unset", .receiving = false, .connAgo = -1, .status = "no_data",
       .want = "no_data"},
      {.legend = "14 connected less than 5 s", .receiving = false, .connAgo = 4.9,
       .status = "no_data", .want = "waiting"},
  };
  const double now = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    State s;
    s.configured = c.configured;
    s.connected = c.connected;
    s.code = c.code;
    if (c.connAgo >= 0) s.connAt = at(now - c.connAgo);
    for (int i = 0; i < c.good; ++i) s.window.append(at(now - 6 + i * 0.01));  // one too old
    for (int i = 0; i < c.good; ++i) s.window.append(at(now - 1));
    for (int i = 0; i < c.badLines; ++i) s.badWindow.append(at(now - 2));
    if (c.damagedAgo >= 0) s.lastDamaged = at(now - c.damagedAgo);
    if (c.badAgo >= 0) s.lastBad = at(now - c.badAgo);
    record rec;
    std::optional<choice> ch;
    if (c.valid) ch = choice{"GP", "RMC", 0, &rec, Duration(static_cast<std::int64_t>(c.age * 1e9))};
    PositionJSON r;
    r.Valid = c.valid;
    r.Connected = c.connected;
    r.Receiving = c.receiving;
    std::lock_guard lock(s.mu);
    auto [status, reason] = s.statusLocked(ch, c.reason, at(now), r);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(reason, c.want);
  }
}

TEST(Message, Table) {
  struct Case {
    const char* reason;
    const char* network;
    const char* signalk;  // nullptr: the same as network
    bool lastKnown = false;
  } cases[] = {
      {"ok", "Receiving GPS position.", nullptr},
      {"link_lost", "The connection was just lost; reconnecting.", nullptr, true},
      {"data_paused", "Data from the boat network has paused.",
       "The Signal K server is not answering.", true},
      {"gps_paused", "Boat data is arriving, but GPS updates have stopped.",
       "The position on the Signal K server has stopped updating.", true},
      {"not_configured",
       "Not set up yet. Choose your GPS source on the settings page, test it, then save.", nullptr},
      {"waiting", "Connected. Waiting for GPS data.", nullptr},
      {"no_data",
       "Connected, but no data is arriving. Check that your instruments are turned on and that the "
       "NMEA device sends data to its network port.",
       "Connected, but the Signal K server has stopped answering properly."},
      {"not_nmea",
       "Data is arriving, but it isn't readable NMEA 0183. Check the port number and the NMEA "
       "device's output format.",
       nullptr},
      {"corrupt_data",
       "Most of the data is arriving damaged. Check the NMEA device's wiring and the speed (baud) "
       "settings of its inputs.",
       nullptr},
      {"no_gps_sentences",
       "Other boat data is arriving, but no GPS position. Is your GPS or chartplotter turned on? If "
       "it is, check that the NMEA device passes GPS data to its network port.",
       "The Signal K server has no GPS position. Is your GPS or chartplotter turned on and "
       "connected to the server?"},
      {"no_satellite_fix",
       "The GPS is on but has no satellite fix yet. Check that its antenna has a clear view of the "
       "sky, and wait a few minutes.",
       nullptr},
      {"gps_time_stuck",
       "The GPS keeps repeating the same old position. Turn the GPS or chartplotter off and on "
       "again.",
       "The position on the Signal K server is old and not being updated. Is your GPS or "
       "chartplotter turned on and connected to the server?"},
      {"position_jump",
       "The GPS position jumped unrealistically far and is being checked. If this continues, the "
       "GPS signal may be disturbed.",
       nullptr},
      {"zero_position",
       "The GPS is sending an empty position (0, 0). It may still be starting up; if this "
       "continues, turn it off and on again.",
       nullptr},
      {"simulated",
       "The GPS is sending a simulated position. Turn off demo or simulator mode on your "
       "chartplotter or GPS.",
       nullptr},
      {"manual",
       "The GPS is sending a position that was typed in by hand, not measured. Switch it back to "
       "automatic positioning.",
       nullptr},
      {"estimated",
       "The GPS has lost its satellites and is only estimating the position. Check that its "
       "antenna has a clear view of the sky.",
       nullptr},
      {"unknown_code", "", nullptr},
      {"", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    std::string sk = c.signalk ? c.signalk : c.network;
    EXPECT_EQ(message(c.reason, "some detail", "network", false), c.network);
    EXPECT_EQ(message(c.reason, "some detail", "", false), c.network);
    EXPECT_EQ(message(c.reason, "some detail", "signalk", false), sk);
    std::string tail = c.lastKnown ? kLastKnown : "";
    EXPECT_EQ(message(c.reason, "", "network", true), c.network + tail);
    EXPECT_EQ(message(c.reason, "", "signalk", true), sk + tail);
  }
  for (const char* r : {"disconnected", "not_signalk", "access_denied", "server_error"}) {
    SCOPED_TRACE(r);
    EXPECT_EQ(message(r, "", "network", false), "Not connected. Connecting ...");
    EXPECT_EQ(message(r, "Access denied (401).", "signalk", true),
              "Not connected. Access denied (401).");
  }
}

TEST(RoundTo, HalvesAwayFromZero) {
  struct Case {
    int n;
    double v, want;
  } cases[] = {
      {0, 2.5, 3},        {0, -2.5, -3},         {1, 0.25, 0.3},     {1, -0.25, -0.3},
      {2, 54.125, 54.13}, {7, 54.3, 54.3},       {7, 10.123456749, 10.1234567},
      {7, -10.12345675000001, -10.1234568},      {0, 0.49999, 0},    {2, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " " << c.v);
    EXPECT_DOUBLE_EQ(roundTo(c.n, c.v), c.want);
  }
}

TEST(Report, LiveRmcPosition) {
  State s;
  connect(s);
  Rmc r{.clock = "123519.50", .lat = 54.123456789, .lon = -10.987654321, .sog = "5.45",
        .cog = "054.7", .date = "010624"};
  s.ingest(line(r), at(0));
  r.clock = "123520.50";
  s.ingest(line(r), at(1));
  PositionJSON p = s.position(at(2.2345678));
  EXPECT_EQ(p.Status, "live");
  EXPECT_EQ(p.Reason, "ok");
  EXPECT_EQ(p.Message, "Receiving GPS position.");
  EXPECT_TRUE(p.Connected && p.Receiving && p.Valid);
  EXPECT_EQ(p.Lat, 54.1234568);
  EXPECT_EQ(p.Lon, -10.9876543);
  EXPECT_EQ(p.SogKn, 5.45);
  EXPECT_EQ(p.Cog, 54.7);
  EXPECT_EQ(p.FixTime, "2024-06-01T12:35:20.500Z");
  EXPECT_EQ(p.AgeMs, 1234);  // truncated
  EXPECT_EQ(p.Source, "GPRMC");
  EXPECT_EQ(p.Input, "network");
  EXPECT_FALSE(p.Heading || p.Satellites || p.Hdop || p.FixQuality);
}

TEST(Report, FixTimeFormat) {
  struct Case {
    const char* legend;
    UtcTime t;
    const char* want;
  } cases[] = {
      {"milliseconds truncated",
       UtcTime(sys_days{2024y / June / 1} + 12h + 35min + 19s + 500999999ns),
       "2024-06-01T12:35:19.500Z"},
      {"whole second", UtcTime(sys_days{2094y / March / 23} + 23h + 59min + 59s),
       "2094-03-23T23:59:59.000Z"},
      {"almost the next second", UtcTime(sys_days{2000y / January / 1} + 999999999ns),
       "2000-01-01T00:00:00.999Z"},
      {"before 1970", UtcTime(sys_days{1969y / December / 31} + 23h + 59min + 59s + 1ms),
       "1969-12-31T23:59:59.001Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    State s;
    Fix f = gpsFix("");  // no clock text: moved on at once
    f.Time = c.t;
    addFix(s, "", "SignalK", 0, f);
    EXPECT_EQ(s.position(at(0)).FixTime, c.want);
  }
  // From RMC: time and date fields; without a date no time.
  State s;
  s.ingest(line(Rmc{.clock = "235959", .date = "311224"}), at(-1));
  s.ingest(line(Rmc{.clock = "235960", .date = "311224"}), at(0));
  EXPECT_EQ(s.position(at(0)).FixTime, "2025-01-01T00:00:00.000Z");
  s.ingest(line(Rmc{.clock = "120000", .date = ""}), at(1));
  EXPECT_FALSE(s.position(at(1)).FixTime.has_value());
}

TEST(Report, AgeMsIsTruncatedAndNeverNegative) {
  State s;
  s.ingest(rmcAt("GP", -1), at(9));
  s.ingest(rmcAt("GP", 0), at(10));
  EXPECT_EQ(s.position(at(10.0019999)).AgeMs, 1);
  EXPECT_EQ(s.position(at(10)).AgeMs, 0);
  EXPECT_EQ(s.position(at(9.5)).AgeMs, 0);  // an instant before the fix
  EXPECT_EQ(s.position(at(19.9999)).AgeMs, 9999);
}

TEST(Report, CourseRounding) {
  struct Case {
    const char* cog;
    std::optional<double> want;
  } cases[] = {
      {"359.996", 0},  {"359.994", 359.99}, {"360", 0},   {"360.0", 0},
      {"0.004", 0},    {"0.006", 0.01},     {"54.125", 54.13},
      {"", std::nullopt}, {"360.1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cog);
    State s;
    s.ingest(line(Rmc{.clock = "115959.00", .cog = c.cog}), at(-1));
    s.ingest(line(Rmc{.cog = c.cog}), at(0));
    EXPECT_EQ(s.position(at(0)).Cog, c.want);
  }
  // Signal K course too.
  State s;
  Fix f = gpsFix("");  // no clock text: moved on at once
  f.Cog = 359.9951;
  f.Sog = 3.2;
  addFix(s, "", "SignalK", 0, f);
  PositionJSON p = s.position(at(0));
  EXPECT_EQ(p.Cog, 0);
  EXPECT_EQ(p.SogKn, 3.2);
  EXPECT_EQ(p.Source, "SignalK");
}

TEST(Report, SpeedAndCourseOfAGgaChoiceComeFromTheRmc) {
  State s;
  connect(s);
  const std::string stuckRmc = line(Rmc{.clock = "120000", .sog = "6.1", .cog = "90"});
  s.ingest(stuckRmc, at(0));
  for (int i = 1; i <= 7; ++i) s.ingest(ggaAt("GP", i), at(i));
  s.ingest(stuckRmc, at(7));
  PositionJSON p = s.position(at(7));
  EXPECT_EQ(p.Source, "GPGGA");  // the RMC is 7 s old, the GGA fresh
  EXPECT_EQ(p.SogKn, 6.1);
  EXPECT_EQ(p.Cog, 90);
  for (int i = 8; i <= 10; ++i) s.ingest(ggaAt("GP", i), at(i));
  s.ingest(stuckRmc, at(10));
  p = s.position(at(10));
  EXPECT_EQ(p.Source, "GPGGA");
  EXPECT_FALSE(p.SogKn || p.Cog);  // the RMC has not moved on for 10 s
}

TEST(Report, ExtrasFromTheTalkers) {
  struct Case {
    const char* legend;
    std::vector<std::string> lines;
    std::optional<int> sats;
    std::optional<double> hdop;
    std::optional<int> quality;
  } cases[] = {
      {"a second talker's measured GGA when the chosen one sends RMC only",
       {rmcAt("GP", -1), rmcAt("GP", 0), line(Gga{.talker = "GN", .sats = "07", .hdop = "1.2"})}, 7, 1.2, 1},
      {"a second talker without a fix supplies nothing",
       {rmcAt("GP", -1), rmcAt("GP", 0), line(Gga{.talker = "GN", .quality = "0", .sats = "00"})}, std::nullopt,
       std::nullopt, std::nullopt},
      {"the chosen talker's GGA first, then its GNS for what the GGA lacks",
       {rmcAt("GP", -1), rmcAt("GP", 0), line(Gga{.sats = "09", .hdop = ""}),
        nmea("GPGNS,120000,5418.000,N,01009.000,E,AA,12,0.7,10,40,,"),
        line(Gga{.talker = "GN", .sats = "05", .hdop = "3"})},
       9, 0.7, 1},
      {"the chosen talker before a smaller ID",
       {rmcAt("GP", -1), rmcAt("GP", 0), line(Gga{.talker = "GP", .sats = "10"}),
        line(Gga{.talker = "GA", .sats = "04"})},
       10, 0.9, 1},
      {"without a choice, whatever the fix kind",
       {line(Gga{.quality = "0", .sats = "00", .hdop = "99.9"})}, 0, 99.9, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    State s;
    for (const auto& l : c.lines) s.ingest(l, at(0));
    PositionJSON p = s.position(at(1));
    EXPECT_EQ(p.Satellites, c.sats);
    EXPECT_EQ(p.Hdop, c.hdop);
    EXPECT_EQ(p.FixQuality, c.quality);
  }
  // Without a choice, the talker chosen last goes first; records 10 s old
  // or older are left out.
  State s;
  s.ingest(ggaAt("GN", -1), at(-1));
  s.ingest(ggaAt("GN", 0), at(0));  // GN chosen
  s.ingest(line(Gga{.talker = "GA", .quality = "0", .sats = "03"}), at(10));
  s.ingest(line(Gga{.talker = "GN", .quality = "0", .sats = "02"}), at(10));
  EXPECT_EQ(s.position(at(11)).Satellites, 2);
  EXPECT_EQ(s.position(at(20)).Satellites, std::nullopt);
}

TEST(Report, ScenariosOfTheConnection) {
  State fresh;
  fresh.setConfigured(true);
  PositionJSON p = fresh.position(at(0));
  EXPECT_EQ(p.Status, "disconnected");
  EXPECT_EQ(p.Reason, "disconnected");
  EXPECT_EQ(p.Message, "Not connected. Connecting ...");
  EXPECT_FALSE(p.Input.has_value());  // no input kind set
  fresh.setConn(false, "Could not connect to 127.0.0.1:10110: connection refused.", at(0));
  EXPECT_EQ(fresh.position(at(0)).Message,
            "Not connected. Could not connect to 127.0.0.1:10110: connection refused.");

  State unset;
  unset.setInput("network");
  unset.setConn(true, "x", at(0));
  unset.ingest(rmcAt("GP", -1), at(-1));
  unset.ingest(rmcAt("GP", 0), at(0));
  p = unset.position(at(0));
  EXPECT_EQ(p.Reason, "not_configured");
  EXPECT_TRUE(p.Valid);
  EXPECT_FALSE(p.Input.has_value());  // not configured

  State s;
  connect(s, 0);
  run(s, {
             {2, "", "no_data", "waiting"},
             {5, "", "no_data", "no_data"},
             {6, "hello there", "no_data", "not_nmea"},
             {7, "$GPRMC,123519,A,4807.038,N*00", "no_data", "corrupt_data"},
             {12, "", "no_data", "no_data"},
         });

  State g;
  connect(g, 0);
  run(g, {
             {1, nmea("GPVTG,,T,,M,,N,,K,N"), "no_fix", "waiting"},
             {5, nmea("GPVTG,,T,,M,,N,,K,N"), "no_fix", "no_gps_sentences"},
             {5.1, "junk 1", "no_fix", "no_gps_sentences"},
             {5.2, "junk 2", "no_fix", "no_gps_sentences"},  // 2 good, 2 bad in 5 s
             {5.3, "junk 3", "no_fix", "corrupt_data"},      // 2 good, 3 bad
             {6.1, "", "no_fix", "corrupt_data"},            // 1 good, 3 bad
             {10.1, "", "no_data", "not_nmea"},              // no longer receiving
         });
}

TEST(Report, HoldingAndTheLastKnownPosition) {
  State s;
  connect(s);
  s.ingest(rmcAt("GP", -1), at(-1));
  s.ingest(rmcAt("GP", 0), at(0));
  s.setConn(false, "Connection lost, reconnecting (reset by peer).", at(1));
  PositionJSON p = s.position(at(1));
  EXPECT_EQ(p.Status, "holding");
  EXPECT_EQ(p.Reason, "link_lost");
  EXPECT_EQ(p.Message, "The connection was just lost; reconnecting." + kLastKnown);
  EXPECT_TRUE(p.Valid);

  State k;
  connect(k);
  k.setInput("signalk");
  k.ingest(rmcAt("GP", -1), at(-1));
  k.ingest(rmcAt("GP", 0), at(0));
  p = k.position(at(5.5));
  EXPECT_EQ(p.Reason, "data_paused");
  EXPECT_EQ(p.Message, "The Signal K server is not answering." + kLastKnown);
  EXPECT_EQ(p.Input, "signalk");
  p = k.position(at(10));
  EXPECT_EQ(p.Status, "no_data");
  EXPECT_EQ(p.Reason, "no_data");
  EXPECT_EQ(p.Message, "Connected, but the Signal K server has stopped answering properly.");
}

// A receiver that repeats one fix from the moment it connects has never
// shown a live position: it waits through the grace of a new connection and
// is then stuck, never valid, however often it reconnects. A working 1 Hz
// receiver is live at its second sentence.
TEST(Report, AClockNeverSeenToMoveIsNeverLive) {
  const std::string rmc = nmea("GPRMC,030405.00,A,5930.0000,N,01030.0000,E,5.0,45.0,020126,,,A");
  const std::string gga = nmea("GPGGA,030405.00,5930.0000,N,01030.0000,E,1,08,0.9,12.0,M,41.0,M,,");
  State s;
  connect(s, 0);
  for (double t = 0; t <= 20; t += 0.5) {
    SCOPED_TRACE(t);
    if (std::fmod(t, 1) == 0) {
      s.ingest(rmc, at(t));
      s.ingest(gga, at(t));
    }
    PositionJSON p = s.position(at(t));
    EXPECT_FALSE(p.Valid);
    EXPECT_EQ(p.Status, "no_fix");
    EXPECT_EQ(p.Reason, t < 5 ? "waiting" : "gps_time_stuck");
  }

  State r;
  connect(r, 0);
  for (double t = 0; t <= 40; t += 0.5) {
    SCOPED_TRACE(t);
    if (t > 0 && std::fmod(t, 8) == 0) {
      r.setConn(false, "Connection lost, reconnecting (reset by peer).", at(t));
      r.setConn(true, "Connected to 127.0.0.1:10110", at(t));
    }
    if (std::fmod(t, 1) == 0) {
      r.ingest(rmc, at(t));
      r.ingest(gga, at(t));
    }
    EXPECT_FALSE(r.position(at(t)).Valid);
  }

  State w;
  connect(w, 0);
  w.ingest(rmcAt("GP", 0.2), at(0.2));
  EXPECT_EQ(w.position(at(0.2)).Reason, "waiting");
  w.ingest(rmcAt("GP", 1.2), at(1.2));
  PositionJSON p = w.position(at(1.2));
  EXPECT_EQ(p.Status, "live");
  EXPECT_EQ(p.Source, "GPRMC");
}

TEST(Report, WritesJsonInDeclaredOrderWithNulls) {
  PositionJSON empty;
  empty.Status = "disconnected";
  empty.Reason = "not_configured";
  empty.Message = "Not set up yet.";
  std::string out;
  JsonWriter w(out);
  writePositionJSON(w, empty);
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(out,
            R"({"status":"disconnected","reason":"not_configured","message":"Not set up yet.",)"
            R"("connected":false,"receiving":false,"valid":false,"lat":null,"lon":null,)"
            R"("sog_kn":null,"cog":null,"heading":null,"satellites":null,"hdop":null,)"
            R"("fix_quality":null,"fix_time":null,"age_ms":null,"source":null,"input":null})");

  State s;
  connect(s);
  s.ingest(line(Gga{.clock = "123518.50", .lat = 54.5, .lon = -3.25}), at(-1));
  s.ingest(line(Rmc{.clock = "123518.50", .lat = 54.5, .lon = -3.25}), at(-1));
  s.ingest(line(Gga{.clock = "123519.50", .lat = 54.5, .lon = -3.25, .sats = "08", .hdop = "0.9"}), at(0));
  s.ingest(line(Rmc{.clock = "123519.50", .lat = 54.5, .lon = -3.25, .sog = "5.5",
                    .cog = "54.7"}),
           at(0));
  s.ingest(nmea("HEHDT,271.04,T"), at(0.5));
  out.clear();
  JsonWriter w2(out);
  writePositionJSON(w2, s.position(at(1)));
  EXPECT_EQ(out,
            R"({"status":"live","reason":"ok","message":"Receiving GPS position.",)"
            R"("connected":true,"receiving":true,"valid":true,"lat":54.5,"lon":-3.25,)"
            R"("sog_kn":5.5,"cog":54.7,"heading":271,"satellites":8,"hdop":0.9,)"
            R"("fix_quality":1,"fix_time":"2024-06-01T12:35:19.500Z","age_ms":1000,)"
            R"("source":"GPRMC","input":"network"})");
}

TEST(Verdict, ClockTextNotSeenToMoveIsStuck) {
  State s;
  connect(s);
  const std::string same = rmcAt("GP", 0);
  s.ingest(same, at(0));
  s.ingest(same, at(1));
  auto [r2, ok2] = s.verdict(at(1));
  EXPECT_EQ(r2.Status, "no_fix");
  EXPECT_EQ(r2.Reason, "gps_time_stuck");
  EXPECT_EQ(r2.Message, "The GPS keeps repeating the same old position. Turn the GPS or "
                        "chartplotter off and on again.");
  EXPECT_FALSE(ok2);
  // connAt stays unset afterwards.
  EXPECT_FALSE(s.connAt.isSet());

  // A clock that moves on is fine.
  State m;
  connect(m);
  m.ingest(rmcAt("GP", 0), at(0));
  m.ingest(rmcAt("GP", 3), at(3));
  EXPECT_TRUE(m.verdict(at(3)).second);
}

TEST(Verdict, NoGraceAndNoLastKnownSentence) {
  State s;
  connect(s, 0);
  // Connected 1 s ago, nothing arriving: a report would say "waiting".
  EXPECT_EQ(s.position(at(1)).Reason, "waiting");
  auto [r, ok] = s.verdict(at(1));
  EXPECT_EQ(r.Reason, "no_data");
  EXPECT_FALSE(ok);

  State h;
  connect(h);
  h.ingest(rmcAt("GP", 0), at(0));
  h.ingest(rmcAt("GP", 1), at(1));
  auto [hr, hok] = h.verdict(at(6.5));
  EXPECT_EQ(hr.Reason, "data_paused");
  EXPECT_EQ(hr.Message, "Data from the boat network has paused.");
  EXPECT_FALSE(hok);
}
