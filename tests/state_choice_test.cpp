// Talker tracking, the jump and zero filters, the reasons of a talker and the
// choice among talkers.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "state.h"
#include "state_testutil.h"

using namespace zelvar;
using namespace zelvar::testutil;

namespace {
constexpr double kP = 54.3, kPLon = 10.15;
// Degrees of latitude for a distance in metres on the sphere of the filter.
constexpr double northBy(double metres) { return metres / 111194.92664455873; }

struct Picked {
  bool has = false;
  std::string id, typ, reason;
  Duration age{};
  double lat = 0;
};

Picked choose(State& s, double t) {
  std::lock_guard lock(s.mu);
  choiceResult r = s.chooseLocked(at(t));
  Picked p;
  p.reason = r.reason;
  if (r.pick) {
    p.has = true;
    p.id = r.pick->id;
    p.typ = r.pick->typ;
    p.age = r.pick->age;
    p.lat = r.pick->rec->fix.Lat;
    EXPECT_TRUE(p.reason.empty());
  }
  return p;
}

bool addFix(State& s, std::string_view id, std::string_view type, double t, FixKind kind,
            std::string clock, double lat = kP, double lon = kPLon) {
  Fix f;
  f.Kind = kind;
  f.Lat = lat;
  f.Lon = lon;
  f.Clock = std::move(clock);
  std::lock_guard lock(s.mu);
  return s.addFixLocked(id, type, at(t), f);
}
}  // namespace

TEST(Distance, Haversine) {
  EXPECT_NEAR(distance(0, 0, 0, 1), 111194.93, 0.01);
  EXPECT_NEAR(distance(kP, kPLon, kP + northBy(1000), kPLon), 1000, 1e-6);
  EXPECT_EQ(distance(kP, kPLon, kP, kPLon), 0);
  EXPECT_NEAR(distance(0, 0, 0, 180), 12742000 * 3.141592653589793 / 2, 1);  // antipodes
}

TEST(Choice, ZeroPositionIsRefusedAndReported) {
  State s;
  s.ingest(rmcAt("GP", 0, 0.00005, -0.00003), at(0));
  EXPECT_TRUE(s.talkers.at("GP").recs.empty());
  EXPECT_EQ(choose(s, 0).reason, "zero_position");
  EXPECT_EQ(choose(s, 9.9).reason, "zero_position");
  EXPECT_EQ(choose(s, 10).reason, "no_gps_sentences");
  // Just outside the zero box the first fix is taken wherever it is.
  s.ingest(rmcAt("GP", 10.5, 0.001, 0), at(10.5));
  s.ingest(rmcAt("GP", 11, 0.001, 0), at(11));
  EXPECT_TRUE(choose(s, 11).has);
  // Another talker's choice outweighs the zero of this one.
  s.ingest(rmcAt("GN", 12, 0, 0), at(12));
  EXPECT_EQ(choose(s, 12).id, "GP");
  // Fixes that do not claim a measured position are stored at 0, 0.
  s.ingest(nmea("GLGGA,120000,,,,,0,00,99.9,,M,,M,,"), at(13));
  EXPECT_EQ(s.talkers.at("GL").recs.count("GGA"), 1u);
}

TEST(Choice, JumpIsRefusedUntilConfirmedOnTheSixthFix) {
  State s;
  connect(s);
  const double q = kP + northBy(1000);
  s.ingest(rmcAt("GP", 0), at(0));
  s.ingest(rmcAt("GP", 0.1, kP + northBy(200)), at(0.1));  // 200 m in 0.1 s: taken
  EXPECT_NEAR(choose(s, 0.1).lat, kP + northBy(200), 1e-7);
  s.ingest(ggaAt("GP", 0.1, kP + northBy(200)), at(0.1));
  for (int i = 1; i <= 5; ++i) {
    double t = 0.1 + i;
    s.ingest(rmcAt("GP", t, q), at(t));
    SCOPED_TRACE(t);
    EXPECT_TRUE(s.talkers.at("GP").jumpAt.isSet());
    Picked p = choose(s, t);
    ASSERT_TRUE(p.has);  // the earlier position stays in use while fresh
    EXPECT_NEAR(p.lat, kP + northBy(200), 1e-7);
  }
  EXPECT_EQ(s.talkers.at("GP").pendN, 5);
  // The non-GPS records stay at a confirmation; add one to see it.
  s.ingest(nmea("GPGLL,,,,,120005.10,V,N"), at(5.1));
  // The sixth, 5 s after the first of the run, is taken; the old measured
  // records are gone and the new place is reported.
  s.ingest(rmcAt("GP", 6.1, q), at(6.1));
  const talker& t = s.talkers.at("GP");
  EXPECT_FALSE(t.jumpAt.isSet());
  EXPECT_EQ(t.pendN, 0);
  EXPECT_EQ(t.recs.count("GGA"), 0u);
  EXPECT_EQ(t.recs.count("GLL"), 1u);
  ASSERT_EQ(t.recs.count("RMC"), 1u);
  EXPECT_EQ(t.recs.at("RMC").first, at(6.1));
  EXPECT_FALSE(t.recs.at("RMC").moved);
  // The new record is shown once its clock has moved on.
  EXPECT_EQ(s.position(at(6.1)).Reason, "gps_time_stuck");
  s.ingest(rmcAt("GP", 7.1, q), at(7.1));
  PositionJSON p = s.position(at(7.1));
  EXPECT_EQ(p.Status, "live");
  EXPECT_NEAR(p.Lat.value_or(0), q, 1e-7);
}

TEST(Choice, JumpIsReportedWhenNoOtherChoiceExists) {
  State s;
  connect(s);
  s.ingest(rmcAt("GP", -0.5), at(-0.5));
  s.ingest(rmcAt("GP", 0), at(0));
  // 1 km after 1 s: the limit is 351.4 m.
  s.ingest(rmcAt("GP", 1, kP + northBy(1000)), at(1));
  EXPECT_TRUE(s.talkers.at("GP").jumpAt.isSet());
  // Just within the limit after the jump: taken, and the jump is forgotten.
  State t;
  t.ingest(rmcAt("GP", 0), at(0));
  t.ingest(rmcAt("GP", 1, kP + northBy(351)), at(1));
  EXPECT_FALSE(t.talkers.at("GP").jumpAt.isSet());
  EXPECT_NEAR(choose(t, 1).lat, kP + northBy(351), 1e-7);

  // The record of the old place ages out while the new place is refused.
  run(s, {
             {2, rmcAt("GP", 2, kP + northBy(5000)), "live", "ok", "GPRMC"},
             {5.5, rmcAt("GP", 5.5, kP + northBy(9000)), "holding", "gps_paused"},
             {9.5, rmcAt("GP", 9.5, kP - northBy(9000)), "holding", "gps_paused"},
             {10, rmcAt("GP", 10, kP + northBy(20000)), "no_fix", "position_jump", ""},
             {19.9, nmea("GPVTG,,T,,M,,N,,K,N"), "no_fix", "position_jump"},
             {20, nmea("GPVTG,,T,,M,,N,,K,N"), "no_fix", "no_gps_sentences"},
         });
}

// Runs of fixes of one talker after a first one at 0 s at kP: which are
// taken, which refused as jumps.
TEST(Choice, JumpRunsAreTakenOnlyOnceConfirmed) {
  struct fixStep {
    double t;
    std::string clock;
    double metresNorth;  // of kP
    bool taken;
    int pendN = -1;  // the refused fixes counted afterwards (-1: not checked)
  };
  struct Case {
    const char* legend;
    std::vector<fixStep> steps;
  };
  std::vector<Case> cases;
  {
    // 10 km north and south in turn: never three that agree.
    Case c{"disagreeing jumps are never taken within 60 s", {}};
    for (int i = 1; i < 60; ++i)
      c.steps.push_back({double(i), std::to_string(i), i % 2 ? 10000.0 : -10000.0, false, 1});
    // 60 s after the last taken position the talker no longer jumps.
    c.steps.push_back({60, "60", 10000, true});
    cases.push_back(std::move(c));
  }
  {
    // Three agree within 5 s, still refused until 5 s have passed.
    Case c{"fast agreeing jumps: taken once 5 s have passed", {}};
    for (int i = 0; i < 10; ++i) c.steps.push_back({1 + i * 0.5, std::to_string(i), 50000, false});
    c.steps.push_back({6, "x", 50000, true});
    cases.push_back(std::move(c));
  }
  cases.push_back({"slow agreeing jumps: 5 s pass after two, the third confirms",
                   {{1, "1", 50000, false}, {7, "7", 50000, false}, {8, "8", 50000, true}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    State s;
    EXPECT_TRUE(addFix(s, "GP", "RMC", 0, fixGPS, "0"));
    for (const auto& f : c.steps) {
      SCOPED_TRACE(f.t);
      EXPECT_EQ(addFix(s, "GP", "RMC", f.t, fixGPS, f.clock, kP + northBy(f.metresNorth)), f.taken);
      if (f.pendN >= 0) {
        EXPECT_EQ(s.talkers.at("GP").pendN, f.pendN);
      }
    }
  }
}

TEST(Choice, ReasonsOfOneTalker) {
  struct Case {
    const char* legend;
    std::vector<std::string> lines;
    const char* reason;  // nullptr: a choice of that source
    const char* source = nullptr;
  } cases[] = {
      {"valid RMC and GGA with quality 8", {rmcAt("GP", 0), ggaAt("GP", 0, kP, kPLon, "8")},
       "simulated"},
      {"RMC in simulator mode", {line(Rmc{.clock = "120000", .mode = "S"})}, "simulated"},
      {"GGA quality 7 beside a valid RMC", {rmcAt("GP", 0), ggaAt("GP", 0, kP, kPLon, "7")},
       "manual"},
      {"RMC void with mode E", {line(Rmc{.status = "V", .mode = "E"})}, "estimated"},
      {"GGA quality 6", {ggaAt("GP", 0, kP, kPLon, "6")}, "estimated"},
      {"simulated outweighs manual",
       {ggaAt("GP", 0, kP, kPLon, "7"), line(Rmc{.mode = "S"})}, "simulated"},
      {"RMC void", {line(Rmc{.status = "V"})}, "no_satellite_fix"},
      {"RMC void outweighs a GGA that claims a fix", {line(Rmc{.status = "V"}), ggaAt("GP", 0)},
       "no_satellite_fix"},
      {"GGA quality 0 only", {ggaAt("GP", 0, kP, kPLon, "0")}, "no_satellite_fix"},
      {"GLL valid, its clock moved",
       {nmea("GPGLL,5418.000,N,01009.000,E,115959.00,A,A"),
        nmea("GPGLL,5418.000,N,01009.000,E,120000.00,A,A")},
       nullptr, "GPGLL"},
      {"GLL valid, its clock not yet seen to move",
       {nmea("GPGLL,5418.000,N,01009.000,E,120000.00,A,A"),
        nmea("GPGLL,5418.000,N,01009.000,E,120000.00,A,A")},
       "gps_time_stuck"},
      {"GGA and GLL: GGA ranks first",
       {nmea("GPGLL,5418.000,N,01009.000,E,115959.00,A,A"), ggaAt("GP", -1),
        nmea("GPGLL,5418.000,N,01009.000,E,120000.00,A,A"), ggaAt("GP", 0)},
       nullptr, "GPGGA"},
      {"a GGA without fix beside a valid GLL",
       {nmea("GPGLL,5418.000,N,01009.000,E,0,A,A"), nmea("GPGLL,5418.000,N,01009.000,E,1,A,A"),
        ggaAt("GP", 0, kP, kPLon, "0")},
       nullptr, "GPGLL"},
      {"nothing but other sentences", {nmea("GPVTG,,T,,M,,N,,K,N")}, "no_gps_sentences"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    State s;
    for (const auto& l : c.lines) s.ingest(l, at(0));
    Picked p = choose(s, 1);
    if (c.reason) {
      EXPECT_FALSE(p.has);
      EXPECT_EQ(p.reason, c.reason);
      // Reasons have a horizon of 10 s.
      EXPECT_EQ(choose(s, 10).reason, "no_gps_sentences");
    } else {
      ASSERT_TRUE(p.has);
      EXPECT_EQ(p.id + p.typ, c.source);
    }
  }
}

TEST(Choice, SimulatedTalkerIsNeverChosenAndOthersAre) {
  State s;
  s.ingest(rmcAt("GP", -0.5), at(-0.5));
  s.ingest(rmcAt("GP", 0), at(0));
  s.ingest(line(Rmc{.talker = "EC", .clock = "1", .mode = "S"}), at(0.5));
  Picked p = choose(s, 1);
  EXPECT_EQ(p.id, "GP");
  // With only the simulator left, its reason wins over the stale GP.
  EXPECT_EQ(choose(s, 10.6).reason, "no_gps_sentences");
  s.ingest(line(Rmc{.talker = "EC", .clock = "2", .mode = "S"}), at(10.7));
  EXPECT_EQ(choose(s, 10.8).reason, "simulated");
}

TEST(Choice, ClockThatStopsIsStuckAndRecoversAtOnce) {
  State s;
  connect(s);
  const std::string same = rmcAt("GP", 0);
  run(s, {
             {-1, rmcAt("GP", -1), nullptr},
             {0, same, "live", "ok", "GPRMC"},
             {3, same, "live", "ok"},
             {5, same, "live", "ok"},
             {6, same, "holding", "gps_paused", "GPRMC"},
             {9.9, same, "holding", "gps_paused"},
             {10, same, "no_fix", "gps_time_stuck", ""},
             {11, same, "no_fix", "gps_time_stuck"},
             {12, rmcAt("GP", 12), "live", "ok", "GPRMC"},
         });
  EXPECT_EQ(choose(s, 12).age, Duration::zero());
}

TEST(Choice, RecordFreshnessAndMoved) {
  State s;
  addFix(s, "GP", "RMC", 0, fixGPS, "A");
  const record& r = s.talkers.at("GP").recs.at("RMC");
  EXPECT_EQ(r.first, at(0));
  EXPECT_EQ(r.freshAt, at(0));
  EXPECT_FALSE(r.moved);
  addFix(s, "GP", "RMC", 1, fixGPS, "A");  // same clock: not fresher
  EXPECT_EQ(r.freshAt, at(0));
  EXPECT_EQ(r.at, at(1));
  EXPECT_FALSE(r.moved);
  addFix(s, "GP", "RMC", 2, fixNone, "A");  // kind changed: fresher, not moved
  EXPECT_EQ(r.freshAt, at(2));
  EXPECT_FALSE(r.moved);
  addFix(s, "GP", "RMC", 3, fixNone, "B");  // clock moved
  EXPECT_EQ(r.freshAt, at(3));
  EXPECT_TRUE(r.moved);
  EXPECT_EQ(r.first, at(0));
  // A fix without clock text moves on every time, also the first one.
  addFix(s, "GP", "GGA", 4, fixGPS, "");
  EXPECT_TRUE(s.talkers.at("GP").recs.at("GGA").moved);
}

// The fixes of the next tests carry no clock text, so that each counts as
// moved on when it arrives.
TEST(Choice, RankThenIdThenStickiness) {
  // Neither chosen before: the better-ranked type wins; equal ranks go to
  // the smaller ID.
  State s;
  addFix(s, "GN", "GGA", 0, fixGPS, "");
  addFix(s, "GP", "RMC", 0, fixGPS, "");
  EXPECT_EQ(choose(s, 0.5).id, "GP");
  State t;
  addFix(t, "GP", "RMC", 0, fixGPS, "");
  addFix(t, "GN", "RMC", 0, fixGPS, "");
  EXPECT_EQ(choose(t, 0.5).id, "GN");
  EXPECT_EQ(t.current, "GN");

  // Once chosen, a talker stays chosen while fresh, against a better rank.
  State u;
  for (int i = 0; i <= 4; ++i) u.ingest(ggaAt("II", i), at(i));
  EXPECT_EQ(u.current, "II");
  for (double tt = 0.5; tt <= 9; tt += 1) u.ingest(rmcAt("GP", tt), at(tt));
  EXPECT_EQ(choose(u, 4.5).id + choose(u, 4.5).typ, "IIGGA");
  EXPECT_EQ(choose(u, 9).id, "II");    // II's fix is 5 s old: still fresh
  EXPECT_EQ(choose(u, 9.1).id, "GP");  // 5.1 s: stale
  for (int i = 10; i <= 12; ++i) u.ingest(ggaAt("II", i), at(i));
  EXPECT_EQ(choose(u, 12.5).id, "GP");  // now GP is the current one
}

TEST(Choice, EmptyTalkerIdCountsAsCurrentBeforeAnyChoice) {
  State s;
  addFix(s, "", "GGA", 0, fixGPS, "");
  addFix(s, "GP", "RMC", 0, fixGPS, "");
  Picked p = choose(s, 1);
  EXPECT_TRUE(p.has);
  EXPECT_EQ(p.id, "");
}

TEST(Choice, FreshBeatsStaleAndTheYoungerStaleWins) {
  State s;
  addFix(s, "BB", "RMC", 0, fixGPS, "");
  EXPECT_EQ(choose(s, 1).id, "BB");
  addFix(s, "AA", "RMC", 3, fixGPS, "");
  EXPECT_EQ(choose(s, 4).id, "BB");    // both fresh, BB current
  EXPECT_EQ(choose(s, 6).id, "AA");    // BB 6 s: stale; AA 3 s: fresh
  addFix(s, "BB", "RMC", 7, fixGPS, "");
  EXPECT_EQ(choose(s, 7.5).id, "AA");   // both fresh again, AA now current
  EXPECT_EQ(choose(s, 12.6).id, "BB");  // both stale: BB (5.6 s) younger than AA (9.6 s)
  // A stale candidate of a talker is passed over for a younger one of the
  // same talker, but a fresh better-ranked one stays.
  State t;
  addFix(t, "GP", "RMC", 0, fixGPS, "");
  addFix(t, "GP", "GGA", 6, fixGPS, "");
  Picked p = choose(t, 7);
  EXPECT_EQ(p.typ, "GGA");
  EXPECT_EQ(p.age, 1s);
  addFix(t, "GP", "RMC", 7, fixGPS, "");
  EXPECT_EQ(choose(t, 7.5).typ, "RMC");
}

TEST(Choice, NoTalkersOrOnlyOldRecordsGiveNoGpsSentences) {
  State s;
  EXPECT_EQ(choose(s, 0).reason, "no_gps_sentences");
  addFix(s, "GP", "RMC", 0, fixGPS, "1");
  EXPECT_EQ(choose(s, 10).reason, "no_gps_sentences");
  addFix(s, "GN", "RMC", 5, fixGPS, "1");
  addFix(s, "GN", "RMC", 14, fixGPS, "1");  // its time stuck for 9 s
  EXPECT_EQ(choose(s, 15).reason, "gps_time_stuck");
}

TEST(Choice, SixteenTalkersAtMostAndSilentOnesAreForgotten) {
  State s;
  std::vector<std::string> ids;
  for (char c = 'A'; c < 'A' + 16; ++c) ids.push_back(std::string("A") + c);
  for (const auto& id : ids) s.ingest(rmcAt(id, 0), at(0));
  EXPECT_EQ(s.talkers.size(), 16u);
  s.ingest(rmcAt("ZZ", 1), at(1));
  EXPECT_EQ(s.talkers.count("ZZ"), 0u);
  for (std::size_t i = 1; i < ids.size(); ++i) s.ingest(rmcAt(ids[i], 30), at(30));
  s.ingest(rmcAt("ZZ", 60), at(60));  // AA silent for 60 s: not yet more than 60
  EXPECT_EQ(s.talkers.count("ZZ"), 0u);
  s.ingest(rmcAt("ZZ", 60.5), at(60.5));
  EXPECT_EQ(s.talkers.count("AA"), 0u);
  EXPECT_EQ(s.talkers.count("ZZ"), 1u);
  EXPECT_EQ(s.talkers.size(), 16u);
  // A refused fix keeps its talker alive.
  State t;
  addFix(t, "GP", "RMC", 0, fixGPS, "1");
  addFix(t, "GP", "RMC", 50, fixGPS, "2", 0, 0);
  addFix(t, "GN", "RMC", 100, fixGPS, "1");
  EXPECT_EQ(t.talkers.count("GP"), 1u);
  addFix(t, "GN", "RMC", 110.1, fixGPS, "2");
  EXPECT_EQ(t.talkers.count("GP"), 0u);
}

TEST(Choice, SteadyWantsAFreshRecordThatMoved) {
  State s;
  EXPECT_FALSE(s.steady(at(0)));
  s.ingest(rmcAt("GP", 0), at(0));
  EXPECT_FALSE(s.steady(at(0)));  // first fix: not moved yet
  s.ingest(rmcAt("GP", 1), at(1));
  EXPECT_TRUE(s.steady(at(1)));
  EXPECT_TRUE(s.steady(at(6)));
  EXPECT_FALSE(s.steady(at(6.1)));  // stale
}

TEST(Choice, JumpFilterMatchesTheDistanceFormula) {
  // Positions around the limit, anywhere on the globe (the date line and
  // high latitudes included): taken exactly when the haversine distance is
  // within 100 knots plus 300 m.
  std::mt19937 rng(3);
  auto u = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  int taken = 0, refused = 0;
  for (int i = 0; i < 20000; ++i) {
    double lat = u(-89, 89), lon = i % 10 == 0 ? u(179.9, 180) : u(-180, 180);
    double dt = u(0, 59.9);
    double limit = 51.44444444444444 * dt + 300;
    double dlat = u(-1.5, 1.5) * limit / 111195;
    double dlon = u(-1.5, 1.5) * limit / (111195 * std::cos(lat * 0.017453292519943295));
    double lat2 = std::clamp(lat + dlat, -90.0, 90.0), lon2 = lon + dlon;
    if (lon2 > 180) lon2 -= 360;
    talker t;
    t.posAt = at(0);
    t.lat = lat;
    t.lon = lon;
    bool want = distance(lat, lon, lat2, lon2) <= limit;
    ASSERT_EQ(t.plausible(at(dt), lat2, lon2), want) << lat << "," << lon << " -> " << lat2 << ","
                                                     << lon2 << " after " << dt;
    (want ? taken : refused)++;
  }
  EXPECT_GT(taken, 1000);
  EXPECT_GT(refused, 1000);
}
