// The per-device verdicts and the history of the report's status: built
// lines on a simulated clock, each verdict read from the reasons the choice
// computes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "state.h"
#include "state_testutil.h"
#include "capture_replay.h"

using namespace zelvar;
using namespace zelvar::testutil;

namespace {

struct Fed {
  double t;
  std::string line;
};

// Lines of talker every second from `from` to `to` s, made by make(t).
template <class Make>
std::vector<Fed> everySecond(double from, double to, Make make) {
  std::vector<Fed> v;
  for (double t = from; t <= to + 1e-9; t += 1) v.push_back({t, make(t)});
  return v;
}

std::vector<Fed> join(std::initializer_list<std::vector<Fed>> parts) {
  std::vector<Fed> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  std::stable_sort(v.begin(), v.end(), [](const Fed& a, const Fed& b) { return a.t < b.t; });
  return v;
}

using Verdicts = std::vector<std::pair<std::string, std::string>>;  // talker, verdict

Verdicts verdicts(const std::vector<DeviceJSON>& ds) {
  Verdicts v;
  for (const auto& d : ds) v.emplace_back(d.Talker, d.Verdict);
  return v;
}

std::string rmcMode(std::string talker, double t, std::string mode) {
  Rmc r;
  r.talker = std::move(talker);
  r.clock = hms(t);
  r.mode = std::move(mode);
  return line(r);
}

// 900 m and 10 km north of the default position, in degrees of latitude
// (1 degree is 111,194.9 m on the sphere of distance).
constexpr double k900m = 900 / 111194.92664455873;
constexpr double k10km = 10000 / 111194.92664455873;

TEST(Devices, VerdictPerTalker) {
  struct Case {
    const char* legend;
    std::vector<Fed> lines;
    double now;
    Verdicts want;
  } cases[] = {
      {"the first of two equal talkers is used; it stays while its fix is fresh",
       join({everySecond(0, 5, [](double t) { return rmcAt("GP", t); }),
             everySecond(0.5, 5.5, [](double t) { return rmcAt("GN", t); })}),
       5.6,
       {{"GP", "Used for the position"},
        {"GN", "Not used: another GPS is better (the one in use stays while its fix is fresh)"}}},
      {"a better sentence type wins between fresh talkers",
       join({everySecond(0, 5, [](double t) { return rmcAt("GP", t); }),
             everySecond(0.5, 5.5, [](double t) { return ggaAt("GN", t); })}),
       5.6,
       {{"GP", "Used for the position"}, {"GN", "Not used: another GPS is better (RMC beats GGA)"}}},
      {"a fresh fix beats a stale one: GP's clock stays at 1 s from then on",
       join({everySecond(0, 8, [](double t) { return rmcAt("GP", t < 1 ? t : 1); }),
             everySecond(0.5, 7.5, [](double t) { return rmcAt("GN", t); })}),
       8.2,
       {{"GN", "Used for the position"},
        {"GP", "Not used: another GPS is better (a fresh fix beats one 7.2 s old)"}}},
      {"of two stale fixes the younger wins",
       join({everySecond(0, 9, [](double t) { return rmcAt("GP", t < 2 ? t : 2); }),
             everySecond(0.5, 9.5, [](double t) { return rmcAt("GN", t < 1 ? t : 1); })}),
       9.6,
       {{"GP", "Used for the position"},
        {"GN", "Not used: another GPS is better (a fix 7.6 s old beats one 8.1 s old)"}}},
      // The state does not rank GGA fix qualities: a DGPS fix (2) from a
      // second talker does not take over from the GPS fix (1) in use.
      {"a better GGA quality is no reason: the one in use stays",
       join({everySecond(0, 5, [](double t) { return ggaAt("GP", t); }),
             everySecond(0.5, 5.5, [](double t) { return ggaAt("GN", t, 54.3, 10.15, "2"); })}),
       5.6,
       {{"GP", "Used for the position"},
        {"GN", "Not used: another GPS is better (the one in use stays while its fix is fresh)"}}},
      {"simulated, manual and estimated modes of RMC; a simulator's GGA quality 8",
       join({everySecond(0, 3, [](double t) { return rmcMode("GA", t, "S"); }),
             everySecond(0, 3, [](double t) { return rmcMode("GB", t, "M"); }),
             everySecond(0, 3, [](double t) { return rmcMode("GL", t, "E"); }),
             everySecond(0, 3, [](double t) { return ggaAt("II", t, 54.3, 10.15, "8"); }),
             everySecond(0, 3, [](double t) { return rmcMode("GP", t, "A"); })}),
       3.5,
       {{"GP", "Used for the position"},
        {"GA", "Refused: simulated positions (mode S)"},
        {"GB", "Refused: manual positions (mode M)"},
        {"GL", "Refused: estimated positions (mode E)"},
        {"II", "Refused: simulated positions (mode S)"}}},
      {"void RMC, a stopped clock, a position of 0, 0, and one gone quiet",
       join({everySecond(0, 12, [](double t) {
               Rmc r;
               r.talker = "GA";
               r.clock = hms(t);
               r.status = "V";
               return line(r);
             }),
             everySecond(0, 12, [](double) { return rmcAt("GB", 0); }),
             everySecond(0, 12, [](double t) { return ggaAt("GL", t, 0.00005, -0.00003); }),
             everySecond(0, 1, [](double t) { return rmcAt("GN", t); })}),
       12.5,
       {{"GA", "Refused: no satellite fix"},
        {"GB", "Refused: its clock has stopped"},
        {"GL", "Refused: position 0, 0"},
        {"GN", "Refused: no recent position"}}},
      // Fixes at 10 and 11 s are farther than 100 kn and 300 m from the one
      // at 0 s, whose record is no longer recent: the jump is the reason.
      {"a jump of 10 km",
       {{0, rmcAt("GP", 0)}, {10, rmcAt("GP", 10, 54.3 + k10km)}, {11, rmcAt("GP", 11, 54.3 + k10km)}},
       11.5,
       {{"GP", "Refused: position jumped 10.0 km"}}},
      {"a jump under 1 km is given in metres (the limit after 10 s is 814 m)",
       {{0, rmcAt("GP", 0)}, {10, rmcAt("GP", 10, 54.3 + k900m)}},
       10.5,
       {{"GP", "Refused: position jumped 900 m"}}},
      {"talkers of headings only: the chosen record's type, else the talker's best",
       {{0, rmcAt("GP", 0)}, {0.1, nmea("HEHDT,271.0,T")}, {0.2, nmea("HCHDG,101.1,0.5,E,3.1,W")},
        {1, rmcAt("GP", 1)}, {1.1, nmea("HEHDT,271.2,T")}, {1.2, nmea("HCHDG,101.3,0.5,E,3.1,W")}},
       1.5,
       {{"GP", "Used for the position"}, {"HC", "Heading source (HDG)"}, {"HE", "Heading source (HDT)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    State s;
    connect(s);
    for (const auto& f : c.lines) s.ingest(f.line, at(f.t));
    EXPECT_EQ(verdicts(s.devices(at(c.now))), c.want);
  }
}

TEST(Devices, TypesAgesAndSignalK) {
  State s;
  connect(s);
  s.ingest(rmcAt("GP", 0), at(0));
  s.ingest(ggaAt("GP", 0), at(0.1));
  s.ingest(nmea("GPHDT,90.0,T"), at(0.2));
  s.ingest(nmea("HEHDT,91.0,T"), at(0.3));
  auto ds = s.devices(at(1.5));
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[0].Talker, "GP");
  EXPECT_EQ(ds[0].Types, (std::vector<std::string>{"GGA", "HDT", "RMC"}));
  EXPECT_EQ(ds[0].PositionAgeMs, 1400);
  EXPECT_EQ(ds[1].Talker, "HE");
  EXPECT_EQ(ds[1].Types, std::vector<std::string>{"HDT"});
  EXPECT_FALSE(ds[1].PositionAgeMs.has_value());
  // The heading record is no longer usable after 5 s: HE is then a talker
  // of no position, its types listed, as every talker's, for 30 s.
  ds = s.devices(at(30));
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[0].Types, (std::vector<std::string>{"GGA", "HDT", "RMC"}));
  EXPECT_EQ(ds[0].Verdict, "Refused: no recent position");
  EXPECT_EQ(ds[0].PositionAgeMs, 29900);
  EXPECT_EQ(ds[1].Talker, "HE");
  EXPECT_EQ(ds[1].Types, std::vector<std::string>{"HDT"});
  EXPECT_EQ(ds[1].Verdict, "Not used: no position sentences");
  EXPECT_FALSE(ds[1].PositionAgeMs.has_value());
  EXPECT_EQ(s.devices(at(30.05)).at(0).Types, (std::vector<std::string>{"GGA", "HDT"}));
  EXPECT_EQ(s.devices(at(30.35)).size(), 1u);

  State sk;
  sk.setConfigured(true);
  sk.setInput("signalk");
  sk.setConn(true, "Connected", at(-100));
  Fix f;
  f.Kind = fixGPS;
  f.Lat = 54.3;
  f.Lon = 10.15;
  for (int t = 0; t < 3; ++t) {
    f.Clock = "2024-06-01T12:00:0" + std::to_string(t) + ".000Z";
    sk.ingestSignalK(&f, true, at(t));
  }
  ds = sk.devices(at(2.5));
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].Talker, "Signal K");
  EXPECT_EQ(ds[0].Types, std::vector<std::string>{"SignalK"});
  EXPECT_EQ(ds[0].Verdict, "Used for the position");
  EXPECT_EQ(sk.snapshot(at(2.5)).history.at(0).Talker, "Signal K");
}

// ---- real captures ----

// The devices of a capture replayed at its own pace up to `upTo` s after its
// first line, read at that instant.
std::vector<DeviceJSON> devicesOfCapture(const std::string& name, double upTo) {
  const std::vector<std::string> lines =
      replay::dataLines(replay::readFile(std::string(ZELVAR_TESTDATA) + "/nmea/" + name + ".log"));
  EXPECT_FALSE(lines.empty()) << name;
  State s;
  connect(s);
  const Duration until = Duration(std::llround(upTo * 1e9));
  for (const auto& step : replay::pacedPlan(lines))
    if (step.at <= until) s.ingest(*step.line, kBase + step.at);
  return s.devices(kBase + until);
}

TEST(Devices, VerdictsOfRealCaptures) {
  const std::string used = "Used for the position";
  const std::string inUse = "Not used: another GPS is better (the one in use stays while its fix is fresh)";
  struct Case {
    const char* capture;
    double at;
    const char* why;  // what in the capture makes the verdicts so
    Verdicts want;
  } cases[] = {
      {"telit-pls83-w", 5,
       "the same fix as GPGGA/GPRMC and GAGGA/GARMC; GPGGA leads each epoch, so GP's clock is\n"
       "seen to move first and GP stays while fresh; GN sends GNGNS only; BD and GL send GSV only",
       {{"GP", used},
        {"GA", inUse},
        {"GN", "Not used: another GPS is better (RMC beats GNS)"},
        {"BD", "Not used: no position sentences"},
        {"GL", "Not used: no position sentences"}}},
      {"telit-pls83-w", 16,
       "after the end every fix is stale. The last epoch (043548, from 9 s) has 12 lines spread\n"
       "over its second: GARMC, the 7th, is the youngest; GPRMC, the 6th, 1/12 s older (the\n"
       "ages alike to the tenth are given in milliseconds); GNGNS, the 3rd, older still",
       {{"GA", used},
        {"GN", "Not used: another GPS is better (a fix 6.5 s old beats one 6.8 s old)"},
        {"GP", "Not used: another GPS is better (a fix 6.500 s old beats one 6.583 s old)"},
        {"BD", "Not used: no position sentences"},
        {"GL", "Not used: no position sentences"}}},
      {"nmea-rtk", 2,
       "10 Hz GNGGA/GNRMC for 1 s (132819.60 to 132820.50), then GPGGA/GPRMC: GN's last fix is\n"
       "1.1 s old, so GN stays",
       {{"GN", used}, {"GP", inUse}}},
      {"nmea-rtk", 6, "GN's last fix (132820.50) is now over 5 s old; GP's are fresh",
       {{"GP", used}, {"GN", "Not used: another GPS is better (a fresh fix beats one 5.0 s old)"}}},
      {"skytraq-PX1172RH_DS", 2,
       "GPGGA leads each 1 s epoch and is chosen first; GN sends RMC, GLL, HDT and THS, and its\n"
       "better type does not take over from the GP in use; GA, GB and GL send GSV only",
       {{"GP", used},
        {"GN", inUse},
        {"GA", "Not used: no position sentences"},
        {"GB", "Not used: no position sentences"},
        {"GL", "Not used: no position sentences"}}},
      {"ericsson-gru04-02-70sec", 3,
       "GNGLL/GNGNS every second; one GPGGA (213715), whose clock was never seen to move",
       {{"GN", used}, {"GP", "Refused: its clock has stopped"}}},
      {"ericsson-gru04-02-70sec", 13, "the next GPGGA comes a minute later (213815); GL sent GSV",
       {{"GN", used}, {"GP", "Refused: no recent position"}, {"GL", "Not used: no position sentences"}}},
      {"quectel-eg25-g-2", 2, "GPRMC and GPGGA; GN sends GNGNS only; GA and GL send GSV only",
       {{"GP", used},
        {"GN", "Not used: another GPS is better (RMC beats GNS)"},
        {"GA", "Not used: no position sentences"},
        {"GL", "Not used: no position sentences"}}},
      {"bundg_zeus_9", 2,
       "GPRMC/GPGGA/GPGLL from the plotter, SDHDG at 10 Hz; II sends XDR and WI wind only, after\n"
       "the talkers of positions and headings",
       {{"GP", used},
        {"SD", "Heading source (HDG)"},
        {"II", "Not used: no position sentences"},
        {"WI", "Not used: no position sentences"}}},
      {"saab-r4", 2, "GPRMC/GPGGA/GPGLL, HEHDT from the heading sensor, and the AIS's !AIVDM/!AIVDO",
       {{"GP", used}, {"HE", "Heading source (HDT)"}, {"AI", "Not used: no position sentences"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.capture << " at +" << c.at << " s: " << c.why);
    EXPECT_EQ(verdicts(devicesOfCapture(c.capture, c.at)), c.want);
  }
  // The heading sentences of a position talker are among its types.
  auto sky = devicesOfCapture("skytraq-PX1172RH_DS", 2);
  ASSERT_EQ(sky.size(), 5u);
  EXPECT_EQ(sky[1].Types, (std::vector<std::string>{"GLL", "GSA", "HDT", "RMC", "THS", "VTG", "ZDA"}));
  EXPECT_EQ(sky[0].Types, (std::vector<std::string>{"GGA", "GSV"}));
  EXPECT_EQ(sky[2].Types, std::vector<std::string>{"GSV"});
  // Every type a talker sent is listed, not only its positions and headings;
  // a talker without positions has no position age. The proprietary
  // sentences of a capture ($PGRME...) are no device.
  auto zeus = devicesOfCapture("bundg_zeus_9", 2);
  ASSERT_EQ(zeus.size(), 4u);
  EXPECT_EQ(zeus[0].Types, (std::vector<std::string>{"AAM", "APB", "BOD", "GGA", "GLC", "GLL", "GSA",
                                                     "GSV", "RMB", "RMC", "VTG", "XTE", "ZDA"}));
  EXPECT_EQ(zeus[1].Types, (std::vector<std::string>{"DBT", "DPT", "HDG", "MTW", "VHW", "VLW"}));
  EXPECT_EQ(zeus[2].Types, std::vector<std::string>{"XDR"});
  EXPECT_EQ(zeus[3].Types, (std::vector<std::string>{"MWD", "MWV"}));
  EXPECT_FALSE(zeus[2].PositionAgeMs.has_value());
  EXPECT_FALSE(zeus[3].PositionAgeMs.has_value());
}

// The types per talker are bounded: 32 talkers of 24 types each. At the
// bound a new talker or type is not listed; once the held ones are older
// than 30 s they make room again.
TEST(Devices, TypesPerTalkerAreBounded) {
  State s;
  connect(s);
  auto talkerName = [](int i) { return std::string{static_cast<char>('A' + i / 26), static_cast<char>('A' + i % 26)}; };
  auto typeName = [](int k) { return std::string{'X', static_cast<char>('A' + k / 26), static_cast<char>('A' + k % 26)}; };
  for (int k = 0; k < 25; ++k) s.ingest(nmea("GP" + typeName(k) + ",1"), at(0.01 * k));
  for (int i = 0; i < 33; ++i) s.ingest(nmea(talkerName(i) + "XDR,C,1.0,C,AIR"), at(1 + 0.01 * i));
  s.ingest(rmcAt("GP", 2), at(2));  // a talker of positions: its record is listed beyond the bound
  s.ingest(nmea("PGRME,15.0,M,45.0,M,25.0,M"), at(2.1));
  std::vector<DeviceJSON> ds = s.devices(at(2.5));
  ASSERT_EQ(ds.size(), 32u);
  EXPECT_EQ(ds[0].Talker, "GP");
  std::vector<std::string> gpTypes;
  for (int k = 0; k < 24; ++k) gpTypes.push_back(typeName(k));
  gpTypes.push_back("RMC");
  std::sort(gpTypes.begin(), gpTypes.end());
  EXPECT_EQ(ds[0].Types, gpTypes);
  // GP holds one place: of the others the 32nd and 33rd are left out.
  for (int i = 0; i < 31; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ds[static_cast<std::size_t>(i) + 1].Talker, talkerName(i));
    EXPECT_EQ(ds[static_cast<std::size_t>(i) + 1].Types, std::vector<std::string>{"XDR"});
    EXPECT_EQ(ds[static_cast<std::size_t>(i) + 1].Verdict, "Not used: no position sentences");
  }
  // Over 30 s on, GP's 25th type and the 33rd talker find room.
  s.ingest(nmea("GP" + typeName(24) + ",1"), at(31.5));
  s.ingest(nmea(talkerName(32) + "XDR,C,1.0,C,AIR"), at(31.6));
  ds = s.devices(at(32.5));
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[0].Talker, "GP");
  EXPECT_EQ(ds[0].Types, std::vector<std::string>{typeName(24)});
  EXPECT_EQ(ds[1].Talker, talkerName(32));
  EXPECT_EQ(ds[1].Verdict, "Not used: no position sentences");
}

// ---- history ----

TEST(History, KeepsTheNewest200ChangesInOrder) {
  State s;
  connect(s);
  // Every report alternates: live while the GP clock moves, no_fix (void
  // RMC) otherwise; the same report twice is one change.
  int changes = 0;
  for (int i = 0; i < 250; ++i) {
    double t = i;
    Rmc r;
    r.clock = hms(t);
    r.status = i % 2 ? "V" : "A";
    s.ingest(line(r), at(t));
    s.position(at(t + 0.1));
    s.position(at(t + 0.2));
    ++changes;
  }
  ASSERT_EQ(changes, 250);
  // The first 50 reports are older than the last 200 (the first of all was
  // gps_time_stuck, as the clock had not moved yet).
  std::vector<HistoryJSON> h = s.history();
  ASSERT_EQ(h.size(), State::kHistoryKept);
  for (std::size_t k = 0; k < h.size(); ++k) {
    const int i = 249 - static_cast<int>(k);  // newest first
    SCOPED_TRACE(k);
    EXPECT_EQ(h[k].At, utcMillisText(UtcTime(Duration(at(i + 0.1).wallNs()))));
    EXPECT_EQ(h[k].Status, i % 2 ? "no_fix" : "live");
    EXPECT_EQ(h[k].Reason, i % 2 ? "no_satellite_fix" : "ok");
    EXPECT_EQ(h[k].Talker, i % 2 ? "" : "GP");
    EXPECT_EQ(h[k].Type, i % 2 ? "" : "RMC");
    EXPECT_FALSE(h[k].Message.empty());
  }
  // The status read-out holds the newest 20 of them.
  Snapshot snap = s.snapshot(at(249.3));
  ASSERT_EQ(snap.history.size(), State::kHistoryShown);
  for (std::size_t k = 0; k < snap.history.size(); ++k) EXPECT_EQ(snap.history[k].At, h[k].At);
}

}  // namespace
