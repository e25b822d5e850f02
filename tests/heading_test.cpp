// Heading sentences, angle operations and the per-talker heading records
// (blocks, freshness, bounds); a robustness loop over mutated real sentences.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "heading.h"
#include "nmea.h"

#include "alloc_counter.h"
#include "nmea_builder.h"

using namespace zelvar;


namespace {

constexpr std::int64_t kSec = 1'000'000'000;
const Instant t0 = Instant::fromParts(1'700'000'000 * kSec, 1000 * kSec);

std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto c = s.find(',');
    out.push_back(s.substr(0, c));
    if (c == std::string_view::npos) return out;
    s.remove_prefix(c + 1);
  }
}

std::vector<std::string> readLines(const std::string& name) {
  std::ifstream in(std::string(ZELVAR_TESTDATA) + "/nmea/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < all.size()) {
    auto nl = all.find('\n', from);
    if (nl == std::string::npos) nl = all.size();
    lines.push_back(all.substr(from, nl - from));
    from = nl + 1;
  }
  return lines;
}

using opt = std::optional<double>;

void expectAngle(const opt& got, const opt& want, const char* what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(got.has_value(), want.has_value());
  if (got) {
    EXPECT_NEAR(*got, *want, 1e-9);
  }
}

// Feeds "fields" of one type from a talker, as the intake does.
void feed(headingState& hs, std::string_view talker, std::string_view typ, std::string_view fields,
          const Instant& now) {
  auto f = split(fields);
  hs.ingest(talker, typ, f, now);
}

const Heading* rec(const headingState& hs, const std::string& talker, const std::string& typ) {
  auto it = hs.recs.find(headingKey{talker, typ});
  return it == hs.recs.end() ? nullptr : &it->second;
}

}  // namespace

TEST(ParseHeading, Table) {
  struct Case {
    const char* legend;
    const char* type;
    const char* fields;  // nullptr: no fields at all
    bool ok;
    opt tru, mag, vari;
    const char* mode;
  } cases[] = {
      {"HDT", "HDT", "270.5,T", true, 270.5, {}, {}, ""},
      {"HDT without heading", "HDT", ",T", true, {}, {}, {}, ""},
      {"HDT without fields", "HDT", nullptr, true, {}, {}, {}, ""},
      {"HDT without heading, any unit", "HDT", ",X", true, {}, {}, {}, ""},
      {"HDT with unit M", "HDT", "270.5,M", false, {}, {}, {}, ""},
      {"HDT with no unit field", "HDT", "270.5", false, {}, {}, {}, ""},
      {"HDT 361", "HDT", "361,T", false, {}, {}, {}, ""},
      {"HDT 360", "HDT", "360,T", true, 360, {}, {}, ""},
      {"HDT negative", "HDT", "-1,T", false, {}, {}, {}, ""},
      {"HDT with exponent", "HDT", "2e2,T", false, {}, {}, {}, ""},
      {"HDT -0 is 0", "HDT", "-0,T", true, 0, {}, {}, ""},
      {"HDM", "HDM", "12,M", true, {}, 12, {}, ""},
      {"HDM with unit T", "HDM", "12,T", false, {}, {}, {}, ""},
      {"HDG with west variation", "HDG", "101.1,,,7.1,W", true, {}, 101.1, -7.1, ""},
      {"HDG zero deviation ignored with its direction", "HDG", "101.1,0,X,,", true, {}, 101.1, {}, ""},
      {"HDG -0 deviation ignored too", "HDG", "101.1,-0,X,,", true, {}, 101.1, {}, ""},
      {"HDG east deviation added", "HDG", "101.1,2.5,E,7.1,W", true, {}, 103.6, -7.1, ""},
      {"HDG west deviation subtracted", "HDG", "101.1,2.5,W,,", true, {}, 98.6, {}, ""},
      {"HDG deviation wraps past 360", "HDG", "359,2,E,,", true, {}, 1, {}, ""},
      {"HDG 360 without deviation stays 360", "HDG", "360,,,,", true, {}, 360, {}, ""},
      {"HDG bad deviation direction", "HDG", "101.1,2.5,X,,", false, {}, {}, {}, ""},
      {"HDG signed deviation", "HDG", "101.1,-2.5,E,,", false, {}, {}, {}, ""},
      {"HDG deviation not a number", "HDG", "101.1,abc,E,,", false, {}, {}, {}, ""},
      {"HDG deviation beyond 180", "HDG", "101.1,181,E,,", false, {}, {}, {}, ""},
      {"HDG zero variation", "HDG", "101.1,,,0.0,E", true, {}, 101.1, {}, ""},
      {"HDG bad variation direction", "HDG", "101.1,,,7.1,X", true, {}, 101.1, {}, ""},
      {"HDG only four fields", "HDG", "101.1,0,E,7.1", false, {}, {}, {}, ""},
      {"HDG without heading", "HDG", ",2.5,X,7.1,Q", true, {}, {}, {}, ""},
      {"HDG heading beyond 360", "HDG", "360.5,,,,", false, {}, {}, {}, ""},
      {"THS autonomous", "THS", "45.0,A", true, 45, {}, {}, "A"},
      {"THS simulator", "THS", "45.0,S", true, {}, {}, {}, "S"},
      {"THS estimated, heading not a number", "THS", "abc,E", true, {}, {}, {}, "E"},
      {"THS autonomous without heading", "THS", ",A", true, {}, {}, {}, "A"},
      {"THS autonomous, heading not a number", "THS", "abc,A", false, {}, {}, {}, ""},
      {"THS two-letter mode", "THS", "45.0,AA", false, {}, {}, {}, ""},
      {"THS without mode field", "THS", "45.0", false, {}, {}, {}, ""},
      {"THS empty mode", "THS", "45.0,", false, {}, {}, {}, ""},
      {"other type", "VTG", "45.0,T", false, {}, {}, {}, ""},
      {"longer type", "GPHDT", "45.0,T", false, {}, {}, {}, ""},
      {"lower-case type", "hdt", "45.0,T", false, {}, {}, {}, ""},
      {"Signal K type is no sentence", "SKtrue", "45.0,T", false, {}, {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    std::vector<std::string_view> f;
    if (c.fields) f = split(c.fields);
    auto p = parseHeading(c.type, f);
    EXPECT_EQ(p.ok, c.ok);
    if (!p.ok) continue;
    expectAngle(p.reading.True, c.tru, "True");
    expectAngle(p.reading.Mag, c.mag, "Mag");
    expectAngle(p.reading.Vari, c.vari, "Vari");
    EXPECT_EQ(p.mode, c.mode);
    EXPECT_TRUE(p.reading.src.empty());
    EXPECT_FALSE(p.reading.at.isSet());
  }
}

TEST(Angles, Operations) {
  struct N {
    double in, want;
  } norms[] = {{-10, 350}, {370, 10}, {360, 0}, {-360, 0}, {-0.5, 359.5}, {0, 0},
               {720.25, 0.25}, {-1e-20, 0}, {-0.0, 0}, {1e12 + 90, std::fmod(1e12 + 90, 360)}};
  for (const auto& n : norms) {
    SCOPED_TRACE(n.in);
    const double got = norm360(n.in);
    EXPECT_NEAR(got, n.want, 1e-9);
    EXPECT_GE(got, 0);
    EXPECT_LT(got, 360);
  }

  expectAngle(sum(350.0, 20.0), 10.0, "350 + 20");
  expectAngle(sum(10.0, -20.0), 350.0, "10 - 20");
  expectAngle(sum(std::nullopt, 20.0), std::nullopt, "absent + 20");
  expectAngle(sum(20.0, std::nullopt), std::nullopt, "20 + absent");

  struct S {
    const char* legend;
    const char* v;
    const char* d;
    opt want;
  } signs[] = {
      {"west is negative", "7.1", "W", -7.1},
      {"east is positive", "7.1", "E", 7.1},
      {"180 is the limit", "180", "E", 180},
      {"lower-case w", "7.1", "w", {}},
      {"empty direction", "7.1", "", {}},
      {"two-letter direction", "7.1", "EW", {}},
      {"other letter", "7.1", "N", {}},
      {"beyond 180", "181", "E", {}},
      {"sign in the value", "-2.5", "E", {}},
      {"empty value", "", "E", {}},
      {"value with exponent", "1e1", "E", {}},
  };
  for (const auto& s : signs) expectAngle(signedAngle(s.v, s.d), s.want, s.legend);

  expectAngle(nonZero(0.0), std::nullopt, "zero");
  expectAngle(nonZero(-0.0), std::nullopt, "minus zero");
  expectAngle(nonZero(std::nullopt), std::nullopt, "absent");
  expectAngle(nonZero(-7.1), -7.1, "non-zero");
}

TEST(Angles, Tidy) {
  struct T {
    double in, want;
  } cases[] = {{359.96, 0.0}, {-0.04, 0.0}, {360, 0.0}, {12.34, 12.3}, {12.36, 12.4},
               {0.05, 0.1}, {271.04, 271.0}, {-10, 350}, {725.56, 5.6}, {359.94, 359.9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = tidy(c.in);
    ASSERT_TRUE(got);
    EXPECT_DOUBLE_EQ(*got, c.want);
    EXPECT_FALSE(std::signbit(*got));
  }
  EXPECT_EQ(tidy(std::nullopt), std::nullopt);
}

TEST(Angles, Priority) {
  struct P {
    const char* typ;
    std::optional<int> want;
  } cases[] = {{"HDT", 0}, {"THS", 1}, {"HDG", 2}, {"HDM", 3}, {"SKtrue", 4}, {"SKmag", 5},
               {"RMC", {}}, {"hdt", {}}, {"", {}}, {"SKTRUE", {}}, {"GPHDT", {}}};
  for (const auto& p : cases) {
    SCOPED_TRACE(p.typ);
    EXPECT_EQ(headingPriority(p.typ), p.want);
  }
}

TEST(HeadingState, IngestStoresAndRemoves) {
  headingState hs = newHeadingState();
  EXPECT_TRUE(hs.recs.empty() && hs.blocked.empty() && !hs.vari && hs.variFrom.empty() && !hs.cur &&
              !hs.first.isSet());

  feed(hs, "HE", "HDT", "271.04,T", t0);
  const Heading* r = rec(hs, "HE", "HDT");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->True, 271.04);
  EXPECT_EQ(r->at, t0);

  // Ignored: an empty talker, a type that is not heading input, a sentence
  // that does not decode. The record stays as it was.
  feed(hs, "", "HDT", "10,T", t0 + 1s);
  feed(hs, "HE", "VTG", "10,T", t0 + 1s);
  feed(hs, "HE", "SKtrue", "10,T", t0 + 1s);
  feed(hs, "HE", "HDT", "abc,T", t0 + 1s);
  feed(hs, "HE", "HDT", "10,M", t0 + 1s);
  EXPECT_EQ(hs.recs.size(), 1u);
  EXPECT_EQ(rec(hs, "HE", "HDT")->at, t0);

  // A newer reading replaces the record.
  feed(hs, "HE", "HDT", "272,T", t0 + 2s);
  EXPECT_EQ(rec(hs, "HE", "HDT")->True, 272.0);
  EXPECT_EQ(rec(hs, "HE", "HDT")->at, t0 + 2s);

  // HDG keeps its magnetic heading and variation in one record.
  feed(hs, "HE", "HDG", "101.1,,,7.1,W", t0 + 2s);
  EXPECT_EQ(rec(hs, "HE", "HDG")->Mag, 101.1);
  EXPECT_EQ(rec(hs, "HE", "HDG")->Vari, -7.1);

  // A reading without angles: the device has no heading now.
  feed(hs, "HE", "HDT", ",T", t0 + 3s);
  EXPECT_FALSE(rec(hs, "HE", "HDT"));
  EXPECT_TRUE(rec(hs, "HE", "HDG"));
}

TEST(HeadingState, RecordsAgeOut) {
  headingState hs;
  feed(hs, "HE", "HDT", "10,T", t0);
  Heading sk;
  sk.True = 20;
  sk.src = "nmea0183.GP";
  hs.set("", "SKtrue", t0, sk);
  ASSERT_TRUE(rec(hs, "", "SKtrue"));
  EXPECT_EQ(rec(hs, "", "SKtrue")->src, "nmea0183.GP");

  feed(hs, "GP", "HDM", "5,M", t0 + 4999ms);
  EXPECT_TRUE(rec(hs, "HE", "HDT")) << "4.999 s old NMEA record";
  feed(hs, "GP", "HDM", "5,M", t0 + 5s);
  EXPECT_FALSE(rec(hs, "HE", "HDT")) << "5 s old NMEA record";
  EXPECT_TRUE(rec(hs, "", "SKtrue")) << "5 s old Signal K record";
  feed(hs, "GP", "HDM", "5,M", t0 + 7999ms);
  EXPECT_TRUE(rec(hs, "", "SKtrue"));
  feed(hs, "GP", "HDM", "5,M", t0 + 8s);
  EXPECT_FALSE(rec(hs, "", "SKtrue")) << "8 s old Signal K record";
  EXPECT_TRUE(rec(hs, "GP", "HDM"));

  // A computer that slept: the wall clock moved on, the monotonic one did not.
  Heading one;
  one.True = 1;
  hs.set("GP", "HDT", (t0 + 8s).wallShifted(1h), one);
  EXPECT_FALSE(rec(hs, "GP", "HDM"));
}

TEST(HeadingState, ThsModesBlockTalkers) {
  headingState hs;
  feed(hs, "IN", "THS", "45,A", t0);
  ASSERT_TRUE(rec(hs, "IN", "THS"));
  EXPECT_TRUE(hs.blocked.empty());

  // Simulator: 10 s, and the THS record goes (no angle).
  feed(hs, "IN", "THS", "45,S", t0 + 1s);
  ASSERT_EQ(hs.blocked.count("IN"), 1u);
  EXPECT_EQ(hs.blocked.at("IN").at, t0 + 1s);
  EXPECT_EQ(hs.blocked.at("IN").dur, 10s);
  EXPECT_FALSE(rec(hs, "IN", "THS"));
  EXPECT_TRUE(hs.blocked.at("IN").active(t0 + 10999ms));
  EXPECT_FALSE(hs.blocked.at("IN").active(t0 + 11s));

  // Autonomous with an unreadable heading changes nothing.
  feed(hs, "IN", "THS", "abc,A", t0 + 2s);
  EXPECT_EQ(hs.blocked.count("IN"), 1u);
  // A shorter block does not shorten the running one (9 s left > 5 s).
  feed(hs, "IN", "THS", "45,E", t0 + 2s);
  EXPECT_EQ(hs.blocked.at("IN").at, t0 + 1s);
  EXPECT_EQ(hs.blocked.at("IN").dur, 10s);
  // ... but outlasts it once less is left (4 s left < 5 s).
  feed(hs, "IN", "THS", "45,E", t0 + 7s);
  EXPECT_EQ(hs.blocked.at("IN").at, t0 + 7s);
  EXPECT_EQ(hs.blocked.at("IN").dur, 5s);
  // Manual renews to 10 s.
  feed(hs, "IN", "THS", "45,M", t0 + 8s);
  EXPECT_EQ(hs.blocked.at("IN").at, t0 + 8s);
  EXPECT_EQ(hs.blocked.at("IN").dur, 10s);

  // Autonomous with a readable heading ends the block at once.
  feed(hs, "IN", "THS", "46,A", t0 + 9s);
  EXPECT_EQ(hs.blocked.count("IN"), 0u);
  EXPECT_EQ(rec(hs, "IN", "THS")->True, 46.0);

  // Other modes (here "V") block for 5 s; expired blocks are dropped.
  feed(hs, "GN", "THS", "46,V", t0 + 10s);
  EXPECT_EQ(hs.blocked.at("GN").dur, 5s);
  hs.block("HE", 5s, t0 + 15s);
  EXPECT_EQ(hs.blocked.count("GN"), 0u);
  EXPECT_EQ(hs.blocked.count("HE"), 1u);
}

TEST(HeadingState, Bounds) {
  headingState hs;
  const auto id = [](int i) { return std::string{char('A' + i / 26), char('A' + i % 26)}; };
  // 16 blocked talkers; the 17th is not recorded, an existing one renews.
  for (int i = 0; i < 17; ++i) hs.block(id(i), 10s, t0);
  EXPECT_EQ(hs.blocked.size(), 16u);
  EXPECT_EQ(hs.blocked.count(id(16)), 0u);
  hs.block(id(0), 10s, t0 + 1s);
  EXPECT_EQ(hs.blocked.at(id(0)).at, t0 + 1s);
  // Once the others have run out there is room again.
  hs.block(id(16), 10s, t0 + 10500ms);
  EXPECT_EQ(hs.blocked.size(), 2u);
  EXPECT_EQ(hs.blocked.count(id(16)), 1u);

  // 32 records; a 33rd key is dropped, existing keys still update.
  for (int i = 0; i < 33; ++i) feed(hs, id(i), "HDT", "1,T", t0);
  EXPECT_EQ(hs.recs.size(), 32u);
  EXPECT_FALSE(rec(hs, id(32), "HDT"));
  feed(hs, id(0), "HDT", "2,T", t0 + 1s);
  EXPECT_EQ(rec(hs, id(0), "HDT")->True, 2.0);
  // Removing one makes room.
  feed(hs, id(1), "HDT", ",T", t0 + 1s);
  feed(hs, id(32), "HDT", "3,T", t0 + 1s);
  EXPECT_EQ(rec(hs, id(32), "HDT")->True, 3.0);
  EXPECT_EQ(hs.recs.size(), 32u);
}

// Real captures: every heading sentence decodes, and the intake keeps one
// record per talker and type. Counts taken from the files with grep.
TEST(HeadingState, RealCaptures) {
  struct Case {
    const char* file;
    const char* type;
    int sentences, withAngle;
    double last;  // the last angle in the file
  } cases[] = {
      {"hemi.log", "HDT", 215, 4, 274.11},
      {"bundg_zeus_9.log", "HDG", 1457, 1457, 233.4},
      {"pypilot.log", "HDM", 7, 7, 218.652},
      {"skytraq-PX1172RH_DS.log", "THS", 9, 9, 244.67},
      {"saab-r4.log", "HDT", 12, 12, 4.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto lines = readLines(c.file);
    Sentence s;
    headingState hs;
    int n = 0, angles = 0;
    opt last;
    Instant now = t0;
    for (const auto& l : lines) {
      if (!parseSentence(l, s) || !s.Checked || s.Type != c.type) continue;
      now = now + 100ms;
      auto p = parseHeading(s.Type, s.Fields);
      ASSERT_TRUE(p.ok) << l;
      ++n;
      if (p.reading.True || p.reading.Mag) {
        ++angles;
        last = p.reading.True ? p.reading.True : p.reading.Mag;
      }
      hs.ingest(s.Talker, s.Type, s.Fields, now);
    }
    EXPECT_EQ(n, c.sentences);
    EXPECT_EQ(angles, c.withAngle);
    ASSERT_TRUE(last);
    EXPECT_NEAR(*last, c.last, 1e-9);
    EXPECT_LE(hs.recs.size(), 1u);
  }
  // B&G: HDG with an east variation of 1.3 degrees.
  Sentence s;
  ASSERT_TRUE(parseSentence("$SDHDG,229.8,,,1.3,E*36", s));
  auto p = parseHeading(s.Type, s.Fields);
  EXPECT_EQ(p.reading.Mag, 229.8);
  EXPECT_EQ(p.reading.Vari, 1.3);
}

// The steady state of the intake: framing, the position decoder and the
// heading records allocate nothing per line.
TEST(HeadingState, NoAllocationPerLine) {
  std::vector<std::string> lines;
  for (const char* f : {"saab-r4.log", "bundg_zeus_9.log", "skytraq-PX1172RH_DS.log"})
    for (auto& l : readLines(f)) lines.push_back(std::move(l));
  Sentence s;
  headingState hs;
  Instant now = t0;
  auto run = [&] {
    int headings = 0;
    for (const auto& l : lines) {
      now = now + 100us;  // both passes well within the 5 s a record stays fresh
      if (!parseSentence(l, s) || s.Prefix != '$') continue;
      (void)parseFix(s.Type, s.Fields);
      if (s.Checked && headingPriority(s.Type)) {
        hs.ingest(s.Talker, s.Type, s.Fields, now);
        ++headings;
      }
    }
    return headings;
  };
  const int warm = run();
  const long before = testutil::allocationCount();
  const int again = run();
  const long allocs = testutil::allocationCount() - before;
  EXPECT_EQ(warm, 12 + 1457 + 18);
  EXPECT_EQ(again, warm);
  EXPECT_EQ(allocs, 0);
  const long probeFrom = testutil::allocationCount();
  std::string probe(100, 'x');  // the counter does see allocations
  EXPECT_GT(testutil::allocationCount(), probeFrom);
}

TEST(Robustness, HostileHeadings) {
  const std::string tenK(10000, '9');
  std::string thousand = "HEHDT,1.5,T";
  for (int i = 0; i < 998; ++i) thousand += ",x";
  struct Case {
    const char* legend;
    std::string line;
    bool ok;
  } cases[] = {
      {"1,000 fields", testutil::withChecksum(thousand), true},
      {"10,000-character heading", testutil::withChecksum("HEHDT," + tenK + ",T"), false},
      {"10,000-character unit", testutil::withChecksum("HEHDT,1," + tenK), false},
      {"10,000-character THS mode", testutil::withChecksum("INTHS,1," + std::string(10000, 'A')), false},
      {"10,000-character variation", testutil::withChecksum("HCHDG,1,,," + tenK + ",E"), true},
      {"everything empty HDG", testutil::withChecksum("HCHDG,,,,,"), true},
      {"everything empty THS", testutil::withChecksum("INTHS,,"), false},
      {"heading +.5", testutil::withChecksum("HEHDT,+.5,T"), true},
      {"heading 9999.9999", testutil::withChecksum("HEHDT,9999.9999,T"), false},
      {"heading inf", testutil::withChecksum("HEHDT,inf,T"), false},
      {"heading nan", testutil::withChecksum("HEHDT,nan,T"), false},
      {"variation NN", testutil::withChecksum("HCHDG,1,,,5,NN"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    Sentence s;
    ASSERT_TRUE(parseSentence(c.line, s));
    auto p = parseHeading(s.Type, s.Fields);
    EXPECT_EQ(p.ok, c.ok);
    headingState hs;
    hs.ingest(s.Talker, s.Type, s.Fields, t0);
    EXPECT_LE(hs.recs.size(), 1u);
  }
}

namespace {

// Deterministic across platforms: only the engine's raw output is used (the
// standard distributions differ between libraries).
struct Rng {
  std::mt19937 g{20240601};
  std::size_t below(std::size_t n) { return n ? g() % n : 0; }
};

const char* const kTokens[] = {"", "-0", "+.5", ".", "1.", "9999.9999", "NN", "1e5", "inf", "nan",
                               "0x1A", "310299", "999999", "360", "-360", "180.0", "A", "V", "S",
                               "M", "E", "W", "T", "*", "$", "!", "99999999999999999999999"};
const char kChars[] = ",*$!.-+0123456789ANSEWVTMHDGRCL \t\r\x01\x7f\x80\xff";

std::string mutate(std::string line, const std::vector<std::string>& pool, Rng& r) {
  const std::size_t steps = 1 + r.below(4);
  for (std::size_t k = 0; k < steps; ++k) {
    switch (r.below(7)) {
      case 0:  // one byte replaced by any byte
        if (!line.empty()) line[r.below(line.size())] = static_cast<char>(r.below(256));
        break;
      case 1:  // a meaningful character inserted
        line.insert(r.below(line.size() + 1), 1, kChars[r.below(sizeof kChars - 1)]);
        break;
      case 2:  // a byte deleted
        if (!line.empty()) line.erase(r.below(line.size()), 1);
        break;
      case 3:  // cut off
        line.resize(r.below(line.size() + 1));
        break;
      case 4: {  // spliced with another line
        const std::string& o = pool[r.below(pool.size())];
        line = line.substr(0, r.below(line.size() + 1)) + o.substr(r.below(o.size() + 1));
        break;
      }
      case 5: {  // one field replaced by a hostile token
        auto commas = std::count(line.begin(), line.end(), ',');
        if (commas == 0) break;
        std::size_t which = r.below(static_cast<std::size_t>(commas));
        std::size_t from = 0;
        for (std::size_t i = 0; i <= which; ++i) from = line.find(',', from) + 1;
        std::size_t to = line.find_first_of(",*", from);
        if (to == std::string::npos) to = line.size();
        line.replace(from, to - from, kTokens[r.below(std::size(kTokens))]);
        break;
      }
      case 6:  // a field made huge
        line.insert(r.below(line.size() + 1), std::string(r.below(3000), kChars[r.below(14)]));
        break;
    }
  }
  // Half the time, repair the checksum so that the decoders see the line.
  if (r.below(2) == 0) {
    auto start = line.find_first_of("$!");
    auto star = line.rfind('*');
    if (start != std::string::npos && star != std::string::npos && star > start) {
      line = line.substr(0, start) + testutil::withChecksum(line.substr(start + 1, star - start - 1), line[start]);
    }
  }
  return line;
}

}  // namespace

TEST(Robustness, MutatedRealSentences) {
  std::vector<std::string> pool;
  for (const char* f : {"saab-r4.log", "bundg_zeus_9.log", "hemi.log", "skytraq-PX1172RH_DS.log",
                        "pypilot.log", "nmea-rtk.log", "gp-320fw-2019-04-07-coldboot.log",
                        "garmin-geko201.log", "unicore-um621.log", "ais-nmea.log"})
    for (auto& l : readLines(f))
      if (!l.empty() && l[0] != '#') pool.push_back(std::move(l));
  ASSERT_GT(pool.size(), 5000u);

  Rng r;
  Sentence s;
  headingState hs;
  Instant now = t0;
  int framed = 0, fixes = 0, headings = 0, violations = 0;
  std::string firstViolation;
  auto violated = [&](const std::string& line, const char* what) {
    if (violations++ == 0) firstViolation = std::string(what) + ": " + line.substr(0, 200);
  };
  for (int i = 0; i < 60000; ++i) {
    const std::string line = mutate(pool[r.below(pool.size())], pool, r);
    now = now + std::chrono::milliseconds(r.below(300));
    if (!parseSentence(line, s)) continue;
    ++framed;
    const char* lo = line.data();
    const char* hi = line.data() + line.size();
    if (s.Prefix != '$' && s.Prefix != '!') violated(line, "prefix");
    if (!(s.Talker.empty() || s.Talker.size() == 2) || s.Type.size() < 3 || s.Type.size() > 10)
      violated(line, "address");
    for (auto f : s.Fields)
      if (f.find(',') != std::string_view::npos || (!f.empty() && (f.data() < lo || f.data() + f.size() > hi)))
        violated(line, "field");

    if (auto fix = parseFix(s.Type, s.Fields)) {
      ++fixes;
      if (fix->Kind < fixNone || fix->Kind > fixSimulated) violated(line, "kind");
      if (!(std::abs(fix->Lat) <= 90 && std::abs(fix->Lon) <= 180)) violated(line, "position");
      if (fix->Sog && !(*fix->Sog >= 0 && *fix->Sog <= 200)) violated(line, "sog");
      if (fix->Cog && !(*fix->Cog >= 0 && *fix->Cog <= 360)) violated(line, "cog");
      if (fix->Quality && !(*fix->Quality >= 0 && *fix->Quality <= 99)) violated(line, "quality");
      if (fix->Sats && !(*fix->Sats >= 0 && *fix->Sats <= 200)) violated(line, "sats");
      if (fix->Hdop && !(*fix->Hdop >= 0 && *fix->Hdop <= 1000)) violated(line, "hdop");
      if (fix->Time) {
        using namespace std::chrono;
        if (*fix->Time < sys_days{year{2000} / 1 / 1} || *fix->Time >= sys_days{year{2100} / 2 / 1})
          violated(line, "time");
      }
    }

    auto p = parseHeading(s.Type, s.Fields);
    if (p.ok) {
      ++headings;
      if (p.reading.True && !(*p.reading.True >= 0 && *p.reading.True <= 360)) violated(line, "true");
      if (p.reading.Mag && !(*p.reading.Mag >= 0 && *p.reading.Mag <= 360)) violated(line, "mag");
      if (p.reading.Vari && !(*p.reading.Vari != 0 && std::abs(*p.reading.Vari) <= 180))
        violated(line, "vari");
      if (p.mode.size() > 1) violated(line, "mode");
    }
    // Every talker id the mutations make up lands in the bounded maps.
    hs.ingest(s.Talker, s.Type, s.Fields, now);
    if (hs.recs.size() > 32 || hs.blocked.size() > 16) violated(line, "bounds");
  }
  EXPECT_EQ(violations, 0) << firstViolation;
  // The loop reached the decoders, not only the framing.
  EXPECT_GT(framed, 15000);
  EXPECT_GT(fixes, 500);
  EXPECT_GT(headings, 500);
}
