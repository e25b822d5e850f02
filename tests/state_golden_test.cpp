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

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

using namespace zelvar;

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
  const char* note;    // what the reader should see; lines separated by '\n'
};

// The captures of the golden set. Left out, and why:
//  - TODO
const Capture kCaptures[] = {
    {"GPSmap-76S", "TODO", Replay::Paced, "TODO"},
    {"ac12", "TODO", Replay::Paced, "TODO"},
    {"ais-nmea", "TODO", Replay::Paced, "TODO"},
    {"ait250", "TODO", Replay::Paced, "TODO"},
    {"april6_2019", "TODO", Replay::Paced, "TODO"},
    {"beidou-bd", "TODO", Replay::Paced, "TODO"},
    {"bt451", "TODO", Replay::Paced, "TODO"},
    {"bundg_zeus_9", "TODO", Replay::Paced, "TODO"},
    {"ericsson-gru04-02-70sec", "TODO", Replay::Paced, "TODO"},
    {"firefly-II", "TODO", Replay::Paced, "TODO"},
    {"furuno_gl_ga", "TODO", Replay::Paced, "TODO"},
    {"garmin-10x", "TODO", Replay::Paced, "TODO"},
    {"garmin-geko201", "TODO", Replay::Paced, "TODO"},
    {"gp-320fw-2019-04-07-coldboot", "TODO", Replay::Paced, "TODO"},
    {"hemi", "TODO", Replay::Paced, "TODO"},
    {"hp58534a", "TODO", Replay::Paced, "TODO"},
    {"humminbird-M37", "TODO", Replay::Paced, "TODO"},
    {"iTrek", "TODO", Replay::Paced, "TODO"},
    {"isync", "TODO", Replay::Paced, "TODO"},
    {"magellan-ec10", "TODO", Replay::Paced, "TODO"},
    {"meinberg-gps164", "TODO", Replay::Paced, "TODO"},
    {"myguide-3100", "TODO", Replay::Paced, "TODO"},
    {"nmea-rtk", "TODO", Replay::Paced, "TODO"},
    {"polarx2", "TODO", Replay::Paced, "TODO"},
    {"pypilot", "TODO", Replay::Paced, "TODO"},
    {"quectel", "TODO", Replay::Paced, "TODO"},
    {"quectel-eg25-g-2", "TODO", Replay::Paced, "TODO"},
    {"saab-r4", "TODO", Replay::Paced, "TODO"},
    {"skytraq", "TODO", Replay::Paced, "TODO"},
    {"skytraq-PX1172RH_DS", "TODO", Replay::Paced, "TODO"},
    {"sl869", "TODO", Replay::Paced, "TODO"},
    {"telit-pls83-w", "TODO", Replay::Paced, "TODO"},
    {"tnt-revolution", "TODO", Replay::Paced, "TODO"},
    {"triton400", "TODO", Replay::Paced, "TODO"},
    {"ublox-lea-4h", "TODO", Replay::Paced, "TODO"},
    {"ublox-neo-m9n-nmea", "TODO", Replay::Paced, "TODO"},
    {"unicore-um621", "TODO", Replay::Paced, "TODO"},
};

// --- reading a capture ---------------------------------------------------------

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The lines as the TCP input hands them over: every CR or LF ends a line and
// empty lines are not passed on. gpsd's "#" annotation lines are not device
// output and are left out.
std::vector<std::string> dataLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\r' && text[i] != '\n') continue;
    if (i > start && text[start] != '#') out.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

// --- replay plans --------------------------------------------------------------

struct Timed {
  Duration at;  // after the first line
  const std::string* line;
};

constexpr Duration kLineStep = 100ms;

std::vector<Timed> every100msPlan(const std::vector<std::string>& lines) {
  std::vector<Timed> plan;
  for (std::size_t i = 0; i < lines.size(); ++i)
    plan.push_back({kLineStep * static_cast<long>(i), &lines[i]});
  return plan;
}

// The time of day of hhmmss[.s...] in seconds; empty when the field does not
// read.
std::optional<double> timeOfDay(std::string_view f) {
  if (f.size() < 6) return std::nullopt;
  for (std::size_t i = 0; i < 6; ++i)
    if (f[i] < '0' || f[i] > '9') return std::nullopt;
  double frac = 0;
  if (f.size() > 7 && f[6] == '.') {
    double scale = 0.1;
    for (std::size_t i = 7; i < f.size(); ++i, scale /= 10) {
      if (f[i] < '0' || f[i] > '9') return std::nullopt;
      frac += (f[i] - '0') * scale;
    }
  } else if (f.size() != 6) {
    return std::nullopt;
  }
  auto two = [&](std::size_t i) { return (f[i] - '0') * 10 + (f[i + 1] - '0'); };
  return two(0) * 3600.0 + two(2) * 60.0 + two(4) + frac;
}

// The log's own pace. The position sentences (RMC, GGA, GLL, GNS with a
// correct or no checksum) carry the receiver's clock: a new epoch begins at
// a position sentence whose time differs from the epoch's, or at one whose
// talker and type the epoch already holds (a receiver sends each once per
// cycle, so a repeat with the same or an empty time is the next cycle). An
// epoch lasts until the next one's time; when that step is not forward and at
// most kMaxStep (time going backwards, spliced logs, empty times), it lasts
// the capture's usual period instead: the median forward step, 1 s when there
// is none. The lines of an epoch are spread evenly over it.
constexpr double kMaxStep = 10.0;

std::vector<Timed> pacedPlan(const std::vector<std::string>& lines) {
  struct Epoch {
    std::optional<double> tod;
    std::set<std::string> keys;
    std::vector<std::size_t> lines;
  };
  std::vector<Epoch> epochs(1);
  Sentence s;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (parseSentence(lines[i], s) && s.Prefix == '$' &&
        (s.Type == "RMC" || s.Type == "GGA" || s.Type == "GLL" || s.Type == "GNS")) {
      std::optional<double> tod = timeOfDay(field(s.Fields, s.Type == "GLL" ? 4 : 0));
      std::string key = std::string(s.Talker) + std::string(s.Type);
      Epoch& cur = epochs.back();
      bool fresh = (tod && cur.tod && *tod != *cur.tod) || cur.keys.count(key) > 0;
      if (fresh) epochs.emplace_back();
      Epoch& e = epochs.back();
      if (!e.tod) e.tod = tod;
      e.keys.insert(key);
    }
    epochs.back().lines.push_back(i);
  }
  // Steps between epochs with readable times (midnight wraps forward).
  auto step = [&](std::size_t e) -> std::optional<double> {
    if (e + 1 >= epochs.size() || !epochs[e].tod || !epochs[e + 1].tod) return std::nullopt;
    double d = *epochs[e + 1].tod - *epochs[e].tod;
    if (d < -43200) d += 86400;
    if (d <= 0 || d > kMaxStep) return std::nullopt;
    return d;
  };
  std::vector<double> steps;
  for (std::size_t e = 0; e < epochs.size(); ++e)
    if (auto d = step(e)) steps.push_back(*d);
  double period = 1.0;
  if (!steps.empty()) {
    std::sort(steps.begin(), steps.end());
    period = steps[steps.size() / 2];
  }
  std::vector<Timed> plan;
  double t = 0;
  for (std::size_t e = 0; e < epochs.size(); ++e) {
    double len = step(e).value_or(period);
    const auto& ls = epochs[e].lines;
    for (std::size_t j = 0; j < ls.size(); ++j) {
      double at = t + len * static_cast<double>(j) / static_cast<double>(ls.size());
      plan.push_back({Duration(std::llround(at * 1e9)), &lines[ls[j]]});
    }
    t += len;
  }
  return plan;
}

const char* ruleText(Replay r) {
  switch (r) {
    case Replay::Paced:
      return "at the log's own pace: epochs by the time field of RMC/GGA/GLL/GNS (a repeated\n"
             "#   talker+type also starts one); an epoch lasts until the next epoch's time, or the\n"
             "#   usual period (median step) when that step is not forward or over 10 s; the lines\n"
             "#   of an epoch evenly spread over it";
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
       "# Samples: every 5 s after the first line (every 1 s when the replay is shorter than 30 s),\n"
       "#   at the last line, and 6 s and 11 s after it;\n"
       "#   each line: seconds after the first line, a label, and the /position JSON.\n"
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
  auto nmea = [](std::string body) {
    unsigned x = 0;
    for (char ch : body) x ^= static_cast<unsigned char>(ch);
    char sum[4];
    std::snprintf(sum, sizeof sum, "*%02X", x);
    return "$" + body + sum;
  };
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
