// Heading fusion in the boat state: intake from sentences, the variation of
// the chosen GPS, blocks, claims of simulated and manual devices, the
// priority and the phases of the choice, and the rounding of the output.
#include <gtest/gtest.h>

#include "state.h"
#include "state_testutil.h"

using namespace zelvar;
using namespace zelvar::testutil;

namespace {
using Out = std::pair<std::optional<double>, bool>;

Out heading(State& s, double t) {
  std::lock_guard lock(s.mu);
  return s.headingLocked(at(t));
}

// An RMC of the talker with a magnetic variation, e.g. "3.1", "W".
std::string rmcVar(std::string_view talker, double t, std::string var, std::string dir,
                   bool checksum = true, std::string status = "A") {
  Rmc r;
  r.talker = talker;
  r.clock = hms(t);
  r.status = std::move(status);
  r.var = std::move(var);
  r.varDir = std::move(dir);
  r.checksum = checksum;
  return line(r);
}

Heading trueH(double deg) {
  Heading h;
  h.True = deg;
  return h;
}
Heading magH(double deg, double vari) {
  Heading h;
  h.Mag = deg;
  h.Vari = vari;
  return h;
}

void skSet(State& s, std::string_view typ, double t, Heading h) {
  std::lock_guard lock(s.mu);
  s.hdg.set("", typ, at(t), std::move(h));
}
}  // namespace

TEST(Heading, TrueHeadingNeedsAChecksum) {
  State s;
  s.ingest(nmea("HEHDT,271.04,T"), at(0));
  EXPECT_EQ(heading(s, 0), (Out{271.0, false}));
  EXPECT_EQ(s.position(at(0)).Heading, 271.0);
  State n;
  n.ingest(nmea("HEHDT,271.04,T", false), at(0));
  EXPECT_EQ(n.counts().first, 1u);  // accepted, but no heading
  EXPECT_EQ(heading(n, 0), (Out{std::nullopt, false}));
}

TEST(Heading, RecordsAgeOut) {
  State s;
  s.ingest(nmea("HEHDT,90.0,T"), at(0));
  EXPECT_EQ(heading(s, 4.999).first, 90.0);
  EXPECT_EQ(heading(s, 5).first, std::nullopt);
  State k;
  skSet(k, "SKtrue", 0, trueH(91.0));
  EXPECT_EQ(heading(k, 7.999).first, 91.0);
  EXPECT_EQ(heading(k, 8).first, std::nullopt);
  // A reading without angles removes its record at once.
  State r;
  r.ingest(nmea("HEHDT,90.0,T"), at(0));
  r.ingest(nmea("HEHDT,,T"), at(1));
  EXPECT_EQ(heading(r, 1).first, std::nullopt);
}

TEST(Heading, VariationSources) {
  struct Case {
    const char* legend;
    std::vector<std::string> lines;
    std::optional<double> want;
    bool magOnly = false;
  } cases[] = {
      {"HDG with its own variation", {nmea("HEHDG,101.1,,,7.1,W")}, 94.0},
      {"HDG without variation, the chosen GPS's RMC variation",
       {rmcAt("GP", -1), rmcVar("GP", 0, "3.1", "W"), nmea("HEHDG,101.1,,,,")}, 98.0},
      {"the HDG's own variation before the RMC's",
       {rmcAt("GP", -1), rmcVar("GP", 0, "3.1", "W"), nmea("HEHDG,101.1,,,7.1,E")}, 108.2},
      {"HDM and no variation anywhere", {nmea("HEHDM,12,M")}, std::nullopt, true},
      {"HDM and the chosen GPS's variation", {rmcAt("GP", -1), rmcVar("GP", 0, "3.1", "W"), nmea("HEHDM,12,M")},
       8.9},
      {"an RMC variation of a GPS that is not chosen",
       {rmcAt("GP", -1), rmcAt("GP", 0), rmcVar("GN", 0, "3.1", "W"), nmea("HEHDM,12,M")}, std::nullopt, true},
      {"an RMC variation without a GPS fix",
       {rmcAt("GP", -1), rmcVar("GP", 0, "3.1", "W", true, "V"), nmea("HEHDM,12,M")}, std::nullopt, true},
      {"an RMC variation without a checksum",
       {rmcAt("GP", -1), rmcVar("GP", 0, "3.1", "W", false), nmea("HEHDM,12,M")}, std::nullopt, true},
      {"a zero variation leaves the stored one",
       {rmcAt("GP", -1), rmcVar("GP", 0, "3.1", "W"), rmcVar("GP", 0.5, "0.0", "E"), nmea("HEHDM,12,M")}, 8.9},
      {"HDG of a talker whose fixes are manual: the RMC variation",
       {rmcAt("GP", -1), rmcVar("GP", 0, "3.1", "W"), nmea("IIGGA,120000,5418.000,N,01009.000,E,7,00,,,M,,M,,"),
        nmea("IIHDG,101.1,,,7.1,W")},
       98.0},
      {"the same without a stored variation: magnetic only",
       {nmea("IIGGA,120000,5418.000,N,01009.000,E,7,00,,,M,,M,,"), nmea("IIHDG,101.1,,,7.1,W")},
       std::nullopt, true},
      {"a Signal K magnetic heading with its variation", {}, 97.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    State s;
    for (const auto& l : c.lines) s.ingest(l, at(0));
    if (c.lines.empty()) skSet(s, "SKmag", 0, magH(100.0, -3.0));
    EXPECT_EQ(heading(s, 0.5), (Out{c.want, c.magOnly}));
    Snapshot snap = s.snapshot(at(0.5));
    EXPECT_EQ(snap.magOnly, c.magOnly);
    EXPECT_EQ(snap.report.Heading, c.want);
  }
}

TEST(Heading, VariationIsDroppedWhenItsGpsTurnsManual) {
  State s;
  s.ingest(rmcAt("GP", -1), at(-1));
  s.ingest(rmcVar("GP", 0, "3.1", "W"), at(0));
  s.ingest(nmea("HEHDM,100,M"), at(0));
  EXPECT_EQ(heading(s, 0).first, 96.9);
  // The stored variation has no age limit.
  s.ingest(nmea("HEHDM,100,M"), at(100));
  EXPECT_EQ(heading(s, 100).first, 96.9);
  s.ingest(ggaAt("GP", 100, 54.3, 10.15, "7"), at(100));
  EXPECT_EQ(heading(s, 100), (Out{std::nullopt, true}));
  EXPECT_FALSE(s.hdg.vari.has_value());
}

TEST(Heading, PriorityAndTalkerOrder) {
  struct Case {
    const char* legend;
    std::vector<std::string> lines;
    double want;
  } cases[] = {
      {"HDT before HDG of the same talker", {nmea("HEHDG,101.1,,,7.1,W"), nmea("HEHDT,50.0,T")},
       50.0},
      {"THS before HDG", {nmea("HEHDG,101.1,,,7.1,W"), nmea("HETHS,60.0,A")}, 60.0},
      {"HDG before HDM",
       {rmcAt("GP", -1), rmcVar("GP", 0, "3.1", "W"), nmea("HEHDM,12,M"), nmea("IIHDG,101.1,,,7.1,W")}, 94.0},
      {"two HDT from the start: the smaller ID", {nmea("HEHDT,20.0,T"), nmea("GPHDT,10.0,T")},
       10.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    State s;
    for (const auto& l : c.lines) s.ingest(l, at(0));
    EXPECT_EQ(heading(s, 0).first, c.want);
  }
  // NMEA true heading before Signal K's.
  State k;
  skSet(k, "SKtrue", 0, trueH(1.0));
  k.ingest(nmea("HEHDM,12,M"), at(0));
  k.ingest(nmea("HEHDT,30.0,T"), at(0));
  EXPECT_EQ(heading(k, 0).first, 30.0);
}

TEST(Heading, StartUpWindowThenHeld) {
  // Within 5 s of the first choice a better source takes over.
  State w;
  w.ingest(nmea("HEHDT,100.0,T"), at(0));
  EXPECT_EQ(heading(w, 0).first, 100.0);
  w.ingest(nmea("HEHDT,100.0,T"), at(3));
  w.ingest(nmea("GPHDT,200.0,T"), at(3));
  EXPECT_EQ(heading(w, 3).first, 200.0);

  // After it, the chosen record stays while usable.
  State s;
  for (int t = 0; t <= 14; ++t) {
    if (t <= 10) s.ingest(nmea("HEHDT,100.0,T"), at(t));
    if (t >= 6) s.ingest(nmea("GPHDT,200.0,T"), at(t));
    EXPECT_EQ(heading(s, t).first, 100.0) << t;
  }
  EXPECT_EQ(heading(s, 14.9).first, 100.0);
  // HE's record ages out at 15: GP at once, and no new start-up window.
  EXPECT_EQ(heading(s, 15).first, 200.0);
  s.ingest(nmea("HEHDT,100.0,T"), at(16));
  s.ingest(nmea("GPHDT,200.0,T"), at(16));
  EXPECT_EQ(heading(s, 16).first, 200.0);
  EXPECT_EQ(s.hdg.first, at(0));
  // After a reset the phases start again.
  s.reset();
  s.ingest(nmea("HEHDT,100.0,T"), at(30));
  s.ingest(nmea("GPHDT,200.0,T"), at(31));
  EXPECT_EQ(heading(s, 31).first, 200.0);
}

TEST(Heading, ThsModeSBlocksForTenSecondsAndDropsTheVariation) {
  State s;
  s.ingest(rmcAt("IN", -1), at(-1));
  s.ingest(rmcVar("IN", 0, "3.1", "W"), at(0));
  s.ingest(nmea("INTHS,45.0,A"), at(0));
  s.ingest(nmea("HEHDM,100,M"), at(0));
  EXPECT_EQ(heading(s, 0).first, 45.0);
  EXPECT_EQ(s.hdg.variFrom, "IN");

  s.ingest(nmea("INTHS,45.0,S"), at(1));
  EXPECT_EQ(s.hdg.recs.count(headingKey{"IN", "THS"}), 0u);
  EXPECT_FALSE(s.hdg.vari.has_value());
  EXPECT_EQ(heading(s, 1), (Out{std::nullopt, true}));  // only HE's HDM, no variation
  // IN's HDT is not used while it is blocked, nor its RMC variation taken.
  s.ingest(nmea("INHDT,46.0,T"), at(2));
  s.ingest(rmcVar("IN", 2, "3.1", "W"), at(2));
  EXPECT_FALSE(s.hdg.vari.has_value());
  EXPECT_EQ(heading(s, 2).first, std::nullopt);
  // A mode A with an unreadable heading changes nothing.
  s.ingest(nmea("INTHS,abc,A"), at(3));
  EXPECT_EQ(heading(s, 3).first, std::nullopt);
  // A mode E does not shorten the running 10-s block.
  s.ingest(nmea("INTHS,,E"), at(4));
  s.ingest(nmea("INHDT,46.0,T"), at(10.5));
  EXPECT_EQ(heading(s, 10.5).first, std::nullopt);
  EXPECT_EQ(heading(s, 11).first, 46.0);  // the block from 1 s has run out
}

TEST(Heading, ThsModeAEndsTheBlockAtOnce) {
  State s;
  s.ingest(nmea("INTHS,45.0,S"), at(0));
  s.ingest(nmea("INHDT,46.0,T"), at(1));
  EXPECT_EQ(heading(s, 1).first, std::nullopt);
  s.ingest(nmea("INTHS,47.0,A"), at(2));
  EXPECT_EQ(heading(s, 2).first, 46.0);  // HDT ranks before THS
}

TEST(Heading, ThsModeEBlocksForFiveSecondsAndKeepsTheVariation) {
  State s;
  s.ingest(rmcAt("IN", -1), at(-1));
  s.ingest(rmcVar("IN", 0, "3.1", "W"), at(0));
  s.ingest(nmea("INHDT,45.0,T"), at(0));
  s.ingest(nmea("HEHDM,100,M"), at(0));
  s.ingest(nmea("INTHS,45.0,E"), at(1));
  EXPECT_TRUE(s.hdg.vari.has_value());
  EXPECT_EQ(heading(s, 1).first, 96.9);  // IN's HDT blocked; HE's HDM with IN's variation
  // While blocked, IN's new variation is not taken.
  s.ingest(rmcVar("IN", 2, "5.0", "W"), at(2));
  EXPECT_EQ(s.hdg.vari, -3.1);
  s.ingest(nmea("HEHDM,100,M"), at(5.9));
  s.ingest(nmea("INHDT,44.0,T"), at(5.9));
  EXPECT_EQ(heading(s, 5.9).first, 96.9);
  {
    std::lock_guard lock(s.mu);
    bool magOnly = false;
    EXPECT_EQ(s.usableLocked(headingKey{"IN", "HDT"}, at(5.9), magOnly), std::nullopt);
    EXPECT_EQ(s.usableLocked(headingKey{"IN", "HDT"}, at(6), magOnly), 44.0);  // block over
    EXPECT_FALSE(magOnly);
  }
  // HE's HDM was chosen more than 5 s after the first choice: it stays.
  EXPECT_EQ(heading(s, 6).first, 96.9);
  // Any other mode blocks for 5 s too.
  State v;
  v.ingest(nmea("INTHS,,V"), at(0));
  v.ingest(nmea("INHDT,45.0,T"), at(4.5));
  EXPECT_EQ(heading(v, 4.9).first, std::nullopt);
  EXPECT_EQ(heading(v, 5).first, 45.0);
}

TEST(Heading, SimulatedGpsDevices) {
  State s;
  s.ingest(line(Rmc{.clock = "1", .mode = "S"}), at(0));  // GP: a simulator
  s.ingest(nmea("GPHDT,10.0,T"), at(0));
  s.ingest(nmea("HEHDT,20.0,T"), at(0));
  // Every GPS on the network is a simulator: no heading at all.
  EXPECT_EQ(heading(s, 0), (Out{std::nullopt, false}));
  // A real GPS appears: HE's compass is used, the simulator's records never.
  s.ingest(rmcAt("GN", 1), at(1));
  s.ingest(nmea("HEHDT,20.0,T"), at(1));
  s.ingest(nmea("GPHDT,10.0,T"), at(1));
  EXPECT_EQ(heading(s, 1).first, 20.0);
  // Talkers older than 10 s and the Signal K talker do not count for allDemo.
  State t;
  t.ingest(rmcAt("GN", 0), at(0));
  t.ingest(line(Rmc{.clock = "1", .mode = "S"}), at(5));
  {
    std::lock_guard lock(t.mu);
    EXPECT_FALSE(t.allDemoLocked(at(5)));
    EXPECT_TRUE(t.allDemoLocked(at(10)));
    Fix f;
    f.Kind = fixGPS;
    f.Lat = 1;
    f.Lon = 1;
    t.addFixLocked("", "SignalK", at(10), f);
    EXPECT_TRUE(t.allDemoLocked(at(10)));
    EXPECT_FALSE(t.allDemoLocked(at(15)));  // none within 10 s
    EXPECT_FALSE(t.claimsLocked("", at(10), {fixGPS}));
    EXPECT_TRUE(t.claimsLocked("GP", at(10), {fixManual, fixSimulated}));
    EXPECT_FALSE(t.claimsLocked("GP", at(15), {fixSimulated}));
    EXPECT_FALSE(t.claimsLocked("XX", at(10), {fixSimulated}));
  }
}

TEST(Heading, TidyOutput) {
  struct Case {
    const char* hdt;
    double want;
  } cases[] = {
      {"359.96", 0.0}, {"360", 0.0}, {"12.34", 12.3}, {"12.36", 12.4}, {"0.05", 0.1}, {"0", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hdt);
    State s;
    s.ingest(nmea(std::string("HEHDT,") + c.hdt + ",T"), at(0));
    EXPECT_EQ(heading(s, 0).first, c.want);
  }
  State k;
  skSet(k, "SKtrue", 0, trueH(-0.04));
  EXPECT_EQ(heading(k, 0).first, 0.0);
  // A magnetic heading of 360 made true stays within [0, 360).
  State m;
  m.ingest(nmea("HEHDG,360,,,0.04,E"), at(0));
  EXPECT_EQ(heading(m, 0).first, 0.0);
}
