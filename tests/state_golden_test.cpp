// Golden runs over real NMEA 0183 captures: every line of a capture goes
// through State::ingest on a simulated clock, and the position report is
// taken at fixed instants and compared with tests/data/<capture>.chk.
//
// Each .chk starts with comment lines that say what the capture is, how it
// was replayed and what a reader should see in it; then one line per sample:
// the seconds after the first line, an optional label, and the /position JSON.
// The samples are read by a person before a golden file is kept: a changed
// golden file needs the same reading and a word of why in the commit.
//
// ZELVAR_REGEN_GOLDEN=1 rewrites the golden files instead of comparing;
// ZELVAR_GOLDEN_TRACE=1 prints every line with its simulated arrival.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "nmea.h"
#include "state.h"
#include "timebase.h"
#include "nmea_builder.h"
#include "capture_replay.h"

using namespace zelvar;
using namespace zelvar::replay;

namespace {

// How the lines of a capture are spread over simulated time.
enum class Replay {
  // At the log's own pace: lines are grouped into epochs by the time field of
  // the position sentences; see pacedPlan.
  Paced,
  // One line every 100 ms, for captures without a usable clock.
  Every100ms,
};

struct Capture {
  const char* name;    // file name in testdata/nmea without ".log"
  const char* device;  // one line
  Replay replay;
  const char* note;  // what the reader should see; lines separated by '\n'
};

// The captures of the golden set. Left out, because they show nothing that
// the set does not already show:
//  - GPSmap-76S: simulator mode (RMC "V"/"S", GGA 8), the same as garmin-geko201;
//  - tnt-revolution: a compass with proprietary sentences only: no position and
//    no heading input, the same report as pypilot;
//  - polarx2, quectel-eg25-g-2, ac12, furuno_gl_ga, ait250: plain stationary
//    fixes from RMC; their quirks (GNS beside RMC, ZDA out of step, "00"
//    satellites, AIS beside RMC) change nothing the report shows that
//    ublox-neo-m9n-nmea, ais-nmea and telit-pls83-w do not;
//  - triton400, iTrek: a merged or malformed line among good RMC fixes, as in
//    isync and gp-320fw-2019-04-07-coldboot.
const Capture kCaptures[] = {
    {"bundg_zeus_9", "B&G Zeus 2 9 chartplotter, sailing boat on the IJsselmeer (NL), 2018",
     Replay::Paced,
     "live from GPRMC near 52.85N 5.31E (the log's 5251.0N 00518.8E), moving SW at 5-6 kn,\n"
     "COG 225-241; satellites 12 and HDOP 0.6 from GPGGA. Heading 231-238: SDHDG (10 Hz)\n"
     "plus its own variation 1.3E (not the RMC's 1.4E). Wind, depth, route sentences change\n"
     "nothing. After the end: holding/data_paused with the youngest stale record (GPGLL,\n"
     "no fix_time, no heading), then no_data."},
    {"hemi", "Hemisphere GNSS heading receiver (Boston harbour), GGA/HDT/VTG/ZDA only",
     Replay::Paced,
     "95 s of no_satellite_fix: GGA with quality 0 and every other field empty (no time:\n"
     "epochs found by the repeated GGA, 2 Hz), fix_quality 0; $GPHDT,,T gives no heading.\n"
     "Then live from GPGGA at 42.3637N 71.0324W with satellites 0 then 4 (the device sends\n"
     "\"00\"), no SOG/COG/fix_time (no RMC); heading 274.1 from GPHDT only at the end."},
    {"skytraq-PX1172RH_DS", "SkyTraq PX1172RH_DS dual-antenna RTK/heading receiver, 2020",
     Replay::Paced,
     "live at 44.0687851N 121.314064W, fix quality 5 (RTK float), heading 244.2-244.7 from\n"
     "GNHDT (THS mode A gives the same). GGA comes as GPGGA, RMC as GNRMC: GP sends first,\n"
     "is chosen and stays chosen while fresh, so the live report has no SOG, COG or\n"
     "fix_time; at end+6s both are stale and the younger GNRMC shows (holding). The three\n"
     "gpsd JSON lines are bad lines and change nothing."},
    {"saab-r4", "Saab R4 AIS/GPS positioning system, 2011", Replay::Paced,
     "live from GPRMC (11 fields, no mode) at 50.2132N 8.11466W, 0.5 kn, COG 2-3; fix\n"
     "quality 2 from GPGGA, which leaves satellites and HDOP empty; heading 4.0-4.1 from\n"
     "HEHDT. !AIVDO/!AIVDM, PFEC, DTM and ROT only count. holding then no_data after the end."},
    {"pypilot", "pypilot autopilot: APHDM, APROT, APXDR only", Replay::Every100ms,
     "no position sentences at all: no_fix/no_gps_sentences while lines arrive, then\n"
     "no_data. No heading: APHDM is magnetic and nothing gives a variation."},
    {"ais-nmea", "GPS receiver stream with AIS (!AIVDM) mixed in, 2020", Replay::Paced,
     "live from GPRMC, stationary at 52.84229N 5.70582E (5250.537N 00542.349E), SOG near 0,\n"
     "no COG (empty field), satellites 9, HDOP about 1.0; the 183 AIS lines only count.\n"
     "After the end: holding with GPGLL (youngest stale record), then no_data."},
    {"garmin-geko201", "Garmin Geko 201 handheld in demo mode, 2005", Replay::Paced,
     "simulated the whole time (RMC status V with mode S, GGA quality 8): no position is\n"
     "shown, though the sentences carry one near Madrid; satellites 9, HDOP 2 and fix\n"
     "quality 8 still come from the talker's GGA. After the end: no_data."},
    {"gp-320fw-2019-04-07-coldboot",
     "GPS-320FW module fed by a satellite simulator, cold restart, many broken lines",
     Replay::Paced,
     "a real fix (RMC A, GGA 1) from simulated satellites, which no sentence can reveal,\n"
     "at 48.14999N 11.58466E: at +1 s and +2 s one fix of each type, none seen to move yet,\n"
     "so gps_time_stuck (connected 10 s before: no grace); live from 2.2 s (GGA 000345)\n"
     "until the restart at 2.9 s, between the samples.\n"
     "After the restart ($PLCS): no_satellite_fix, RMC V at 0,0 (not zero_position: the\n"
     "0,0 check is for measured fixes); extras drop to 0 satellites / quality 0 once the\n"
     "first quality-0 GGA frames. The merged, truncated and NUL-filled lines are bad lines."},
    {"isync", "Spectratime iSync rubidium oscillator (u-blox inside), packet collisions",
     Replay::Paced,
     "live from GPRMC at 41.89766N 87.64394W, SOG 0.05, fix quality 2, satellites 12; the\n"
     "$PTNTA injected into a GPGSV and the orphan fragment are bad lines and change nothing."},
    {"nmea-rtk", "Trimble receiver at 10 Hz, DGPS then RTK fixed, GN and GP talkers alternating",
     Replay::Paced,
     "41.57497N 93.75056W with fix quality 2 (DGPS), at the end 4 (RTK fixed). The receiver\n"
     "switches between GN and GP: the report keeps the talker it chose while that\n"
     "talker's last fix is at most 5 s old, so at each switch it shows that talker's last\n"
     "position, live, with age_ms growing (1050 ... 4050) until it goes stale. The RTK tail\n"
     "under GN is only seen at end+6s (holding). The splice 13:28:30 -> 13:38:59 is one step."},
    {"ericsson-gru04-02-70sec", "Ericsson GRU 04 02 timing receiver: GNS and GLL, no RMC",
     Replay::Paced,
     "live from GNGLL (GLL ranks before GNS) at 41.19332N 111.94247W; satellites 12-13\n"
     "and HDOP from GNGNS (mode AANN), no fix quality, SOG, COG or fix_time; the\n"
     "proprietary PERC/PTNL flood only counts."},
    {"unicore-um621", "Unicore UM621 GNSS+IMU module, Bend OR, 2024", Replay::Paced,
     "live from GNRMC at 44.06883N 121.31410W with 29 satellites, starts moving (SOG to 2.4),\n"
     "loses the fix for 4 epochs (no_satellite_fix) and regains it; on the first epoch\n"
     "back RMC comes before GGA, so the live report still shows the GGA of quality 0.\n"
     "$GYOACC and $SNRSTAT have valid checksums but no standard address; they only count."},
    {"ublox-neo-m9n-nmea", "u-blox NEO-M9N, four GNSS, 2020", Replay::Paced,
     "live from GNRMC at 38.11050N 122.62692W, stationary, fix quality 2, satellites 12;\n"
     "732 GSV lines from four constellations change nothing."},
    {"telit-pls83-w", "Telit PLS83-W, the same fix under GP and GA, lines ending CR CR LF",
     Replay::Paced,
     "live from GPRMC (GP sends first and stays chosen) at 43.55317N 1.46031E, satellites 5\n"
     "from GPGGA; at end+6s the younger stale GARMC shows with GAGGA's 1 satellite."},
    {"beidou-bd", "SiRF-TriG receiver with BeiDou (BD) and GLONASS, Shanghai, 2015", Replay::Paced,
     "no_satellite_fix while RMC is V (at +5 s GGA already has quality 1, but RMC's status\n"
     "wins), then live from GNRMC near 31.248N 121.587E, 7 satellites. The line with a\n"
     "leading space frames normally."},
    {"sl869", "Telit SL869 (GPS+GLONASS+QZSS), Sydney, 2012", Replay::Paced,
     "no_satellite_fix, then live from GPRMC near 33.680S 151.291E; the first live sample\n"
     "still shows the quality-0 GGA of the epoch before (RMC comes first); a 70 m settling\n"
     "step is taken (within the 100 kn + 300 m allowance)."},
    {"garmin-10x", "Garmin Mobile 10 laptop GPS taken indoors, 2010", Replay::Paced,
     "live at 41.72676N 83.63463W, then one dead-reckoning epoch (GGA quality 6, RMC V/E):\n"
     "estimated for the 10 s after it (the log skips 9 s there), then no_satellite_fix,\n"
     "then live again with 3-5 satellites."},
    {"humminbird-M37", "Humminbird Matrix 37 fishing system, talker IN, Connecticut River",
     Replay::Paced,
     "live from INRMC, a powerboat at 5.2 kn heading ENE from 44.4352N 71.6759W; RMC, GGA\n"
     "and GLL each carry their own second. The clock steps back 194124 -> 194111 and the\n"
     "position goes on: fix_time shows 19:41:11 again."},
    {"bt451", "BT-451 Bluetooth GPS (u-blox ANTARIS), three sessions spliced", Replay::Paced,
     "no_satellite_fix indoors (HDOP 99.99), then live at 55.79703N 23.56902E; the car\n"
     "session 1.9 km away (clock back by 52 min) is refused as a jump, and its 2.5 s are\n"
     "too short to confirm it, so the stationary position stays live with a growing age."},
    {"ublox-lea-4h", "u-blox LEA-4H module, Surrey BC, 2006", Replay::Paced,
     "no_satellite_fix, live from 3 satellites at 49.13089N 122.71996W (HDOP 10), then after\n"
     "the 66 s gap (one step here) the receiver's fix 885 m away is refused as a jump and\n"
     "never confirmed before the end. The reason reads no_satellite_fix meanwhile: the\n"
     "last RMC taken was the V one before the jump, and RMC V outweighs position_jump."},
    {"skytraq", "SkyTraq S2525F8-BD-RTK cold start, 2016", Replay::Paced,
     "no_satellite_fix throughout: RMC V, GGA 0 and GLL V, all at 0,0 (not zero_position),\n"
     "with 0 satellites and HDOP 0 from the GGA."},
    {"quectel", "Quectel EC25/EC21 modem GNSS, Auckland, 2020", Replay::Paced,
     "live from GPRMC at 36.74599S 174.73455E, then signal loss (RMC V and GGA 0 with\n"
     "empty time and position: no_satellite_fix, fix quality 0), then live again."},
    {"meinberg-gps164", "Meinberg GPS164 time-code generator: RMC only", Replay::Paced,
     "live at 47.7035N 12.0125E (minutes to 0.01 only, so ~18 m steps), no GGA extras;\n"
     "20 s of RMC V that still carry the position give no_satellite_fix; then live again.\n"
     "The device's date reads 2023-12-18 (the capture header says 2021)."},
    {"myguide-3100", "Typhoon MyGuide 3100 car GPS, 2011", Replay::Paced,
     "no_satellite_fix while RMC is V (its coordinates are not used; GGA has an empty\n"
     "quality field and gives nothing), then live at 56.2166N 3.1121W with HDOP 17.5."},
    {"magellan-ec10", "Magellan EC-10X, roof mounted, RMC every 2 s, lower-case checksums",
     Replay::Paced,
     "no_satellite_fix, live at 44.0926N 121.30663W (age alternates 0/1000 ms with the 2-s\n"
     "cadence), then no_satellite_fix again; lower-case hex checksums frame normally."},
    {"april6_2019", "Telit HE910 just after the April 2019 GPS week rollover", Replay::Paced,
     "three lines: an empty RMC, then live at 48.48334N 0.36669E; the rollover date field\n"
     "220899 reads as fix_time 2099-08-22 (two-digit years are 20yy)."},
    {"hp58534a", "HP 58534A GPS timing receiver: no checksums at all", Replay::Paced,
     "live from GPGGA at 33.81723S 18.73214E with 7 satellites: sentences without a\n"
     "checksum still give positions (only heading input needs one)."},
    {"firefly-II", "Firefly-IIa GPSDO (u-blox NEO-5Q), Los Gatos CA", Replay::Paced,
     "live from GPRMC at 37.2610N 121.9612W; every GGA has a wrong checksum, so satellites,\n"
     "HDOP and fix quality stay null."},
};

// gtest names a failing case by this.
void PrintTo(const Capture& c, std::ostream* os) { *os << c.name; }

const char* ruleText(Replay r) {
  switch (r) {
    case Replay::Paced:
      return "at the log's own pace: epochs by the time field of RMC/GGA/GLL/GNS\n"
             "#   (a repeated talker+type also starts one); an epoch lasts until the next\n"
             "#   epoch's time, or the usual period (median step) when that step is not\n"
             "#   forward or over 10 s; the lines of an epoch evenly spread over it";
    case Replay::Every100ms:
      return "one line every 100 ms (the capture has no usable clock)";
  }
  return "";
}

// --- the run -------------------------------------------------------------------

// 2024-06-01T00:00:00Z on the wall clock; any monotonic origin.
const Instant kFirstLine = Instant::fromParts(1'717'200'000'000'000'000, 7'000'000'000'000);
constexpr Duration kConnectedBefore = 10s;
constexpr Duration kSampleEvery = 5s;
constexpr Duration kShortCapture = 30s;  // shorter captures are sampled every second
constexpr Duration kSampleEveryShort = 1s;

std::string offsetText(Duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "+%.3f", seconds(d));
  return buf;
}

std::string sample(State& s, Duration at, const char* label) {
  std::string json;
  JsonWriter w(json);
  writePositionJSON(w, s.position(kFirstLine + at));
  std::string out = offsetText(at);
  if (label) {
    out += ' ';
    out += label;
  }
  out += ' ';
  out += json;
  return out;
}

// The samples of one capture, one per line.
std::vector<std::string> run(const Capture& c, const std::vector<std::string>& lines) {
  std::vector<Timed> plan = c.replay == Replay::Paced ? pacedPlan(lines) : every100msPlan(lines);
  State s;
  s.setConfigured(true);
  s.setInput("network");
  s.setConn(true, "Connected to test", kFirstLine - kConnectedBefore);
  if (const char* v = std::getenv("ZELVAR_GOLDEN_TRACE"); v && *v == '1')
    for (const auto& p : plan) std::printf("%s %s\n", offsetText(p.at).c_str(), p.line->c_str());
  std::vector<std::string> out;
  Duration end = plan.empty() ? Duration(0) : plan.back().at;
  std::size_t next = 0;
  auto feedTo = [&](Duration t) {
    while (next < plan.size() && plan[next].at <= t) {
      s.ingest(*plan[next].line, kFirstLine + plan[next].at);
      ++next;
    }
  };
  Duration every = end < kShortCapture ? kSampleEveryShort : kSampleEvery;
  for (Duration t = every; t < end; t += every) {
    feedTo(t);
    out.push_back(sample(s, t, nullptr));
  }
  feedTo(end);
  out.push_back(sample(s, end, "end"));
  out.push_back(sample(s, end + 6s, "end+6s"));
  out.push_back(sample(s, end + 11s, "end+11s"));
  return out;
}

std::string header(const Capture& c, std::size_t nLines) {
  std::string h;
  h += "# Golden run of the capture ";
  h += c.name;
  h += ".log (";
  h += std::to_string(nLines);
  h += " data lines)\n# Device: ";
  h += c.device;
  h += "\n# Replay: ";
  h += ruleText(c.replay);
  h += "\n# State: configured, input \"network\", connected 10 s before the first line;\n"
       "#   \"#\" lines of the capture left out, lines cut at CR or LF as the TCP input does.\n"
       "# Samples: every 5 s after the first line (every 1 s when the replay is shorter\n"
       "#   than 30 s), at the last line, and 6 s and 11 s after it;\n"
       "#   each line: seconds after the first line, a label (the last three only) and the\n"
       "#   /position JSON.\n"
       "# What to see:\n";
  std::string_view note = c.note;
  while (!note.empty()) {
    std::size_t nl = note.find('\n');
    h += "#   ";
    h += note.substr(0, nl);
    h += '\n';
    if (nl == std::string_view::npos) break;
    note.remove_prefix(nl + 1);
  }
  return h;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// What differs between two sample lines, member by member.
std::string memberDiff(const std::string& want, const std::string& got) {
  auto json = [](const std::string& l) -> std::optional<nlohmann::json> {
    std::size_t b = l.find('{');
    if (b == std::string::npos) return std::nullopt;
    return parseExactlyOne(std::string_view(l).substr(b));
  };
  auto a = json(want), b = json(got);
  if (!a || !b || !a->is_object() || !b->is_object()) return "";
  std::string out;
  for (auto it = a->begin(); it != a->end(); ++it) {
    auto other = b->find(it.key());
    std::string was = it.value().dump();
    std::string now = other == b->end() ? "(missing)" : other->dump();
    if (was != now) out += "      " + it.key() + ": " + was + " -> " + now + "\n";
  }
  for (auto it = b->begin(); it != b->end(); ++it)
    if (!a->contains(it.key())) out += "      " + it.key() + ": (missing) -> " + it->dump() + "\n";
  return out;
}

// A readable account of the differences, at most 12 sample lines.
std::string diff(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  std::string out;
  int shown = 0;
  std::size_t n = std::max(want.size(), got.size());
  for (std::size_t i = 0; i < n && shown < 12; ++i) {
    const std::string* w = i < want.size() ? &want[i] : nullptr;
    const std::string* g = i < got.size() ? &got[i] : nullptr;
    if (w && g && *w == *g) continue;
    ++shown;
    out += "  sample line " + std::to_string(i + 1) + ":\n";
    out += "    golden: " + (w ? *w : std::string("(none)")) + "\n";
    out += "    now:    " + (g ? *g : std::string("(none)")) + "\n";
    if (w && g) out += memberDiff(*w, *g);
  }
  if (want.size() != got.size())
    out += "  " + std::to_string(want.size()) + " golden sample lines, " +
           std::to_string(got.size()) + " now\n";
  return out;
}

bool regenerating() {
  const char* v = std::getenv("ZELVAR_REGEN_GOLDEN");
  return v && std::string_view(v) == "1";
}

class Golden : public testing::TestWithParam<Capture> {};

TEST_P(Golden, MatchesCheckFile) {
  const Capture& c = GetParam();
  std::string capture = std::string(ZELVAR_TESTDATA) + "/nmea/" + c.name + ".log";
  std::string chk = std::string(ZELVAR_GOLDEN) + "/" + c.name + ".chk";
  std::string text = readFile(capture);
  ASSERT_FALSE(text.empty()) << "cannot read " << capture;
  std::vector<std::string> lines = dataLines(text);
  std::vector<std::string> samples = run(c, lines);
  std::string head = header(c, lines.size());

  if (regenerating()) {
    std::ofstream out(chk, std::ios::binary | std::ios::trunc);
    out << head;
    for (const auto& l : samples) out << l << '\n';
    out.close();
    ASSERT_TRUE(out) << "cannot write " << chk;
    std::printf("rewrote %s: read it before keeping it\n", chk.c_str());
    return;
  }

  std::string stored = readFile(chk);
  ASSERT_FALSE(stored.empty()) << "no golden file " << chk
                               << "; make one with ZELVAR_REGEN_GOLDEN=1 and read it";
  std::vector<std::string> wantHead, want;
  for (auto& l : splitLines(stored)) (l.starts_with("#") ? wantHead : want).push_back(l);
  EXPECT_EQ(wantHead, splitLines(head))
      << chk << ": the header differs from the capture table (note, device or rule changed); "
      << "regenerate with ZELVAR_REGEN_GOLDEN=1";
  EXPECT_TRUE(want == samples) << c.name << ": the reports differ from " << chk << "\n"
                               << diff(want, samples)
                               << "If the change is intended, regenerate with "
                                  "ZELVAR_REGEN_GOLDEN=1, read the new file and say why.";
}

std::string paramName(const testing::TestParamInfo<Capture>& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Captures, Golden, testing::ValuesIn(kCaptures), paramName);

// The replay rules themselves, on small made-up logs: a golden file is only as
// good as the clock it was made with.
TEST(GoldenReplay, PacedFollowsTheReceiverClock) {
  auto nmea = [](std::string_view body) { return testutil::withChecksum(body); };
  std::vector<std::string> lines = {
      nmea("GPGSV,1,1,00"),  // before any clock
      nmea("GPRMC,120000,A,5400.0,N,01000.0,E,,,010624,,"),
      nmea("GPGGA,120000,5400.0,N,01000.0,E,1,08,0.9,1,M,1,M,,"),
      nmea("HEHDT,1.0,T"),
      nmea("GPRMC,120002,A,5400.0,N,01000.0,E,,,010624,,"),  // 2 s on
      nmea("GPRMC,120001,A,5400.0,N,01000.0,E,,,010624,,"),  // backwards: usual period
      nmea("GPRMC,,V,,,,,,,,,"),                             // empty time, a repeat
      nmea("GPRMC,,V,,,,,,,,,"),
  };
  std::vector<Timed> plan = pacedPlan(lines);
  ASSERT_EQ(plan.size(), lines.size());
  std::vector<double> at;
  for (const auto& p : plan) at.push_back(seconds(p.at));
  // Epochs: [GSV RMC GGA HDT] [RMC] [RMC] [RMC] [RMC]: the lines before the
  // first clock join the first epoch. 2 s is the only forward step, so it is
  // the usual period too.
  std::vector<double> want = {0, 0.5, 1, 1.5, 2, 4, 6, 8};
  ASSERT_EQ(at.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(at[i], want[i], 1e-6) << "line " << i;
}

TEST(GoldenReplay, LinesAreCutLikeTheTcpInput) {
  std::string text = "# header\r\n$A,1\r\n\r\n$B,2\r\r\n$C,3\n# mid\n$D,4";
  std::vector<std::string> want = {"$A,1", "$B,2", "$C,3", "$D,4"};
  EXPECT_EQ(dataLines(text), want);
}

}  // namespace
