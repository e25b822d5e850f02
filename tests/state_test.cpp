// The boat state core: line intake, counters, recent lines, sentence types,
// the 5-s windows, the connection setters and reset.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <random>
#include <thread>

#include "json.h"
#include "state.h"
#include "text.h"
#include <tuple>
#include "state_testutil.h"

using namespace zelvar;
using namespace zelvar::testutil;

namespace {
const std::string kRmc = nmea("GPRMC,123519.00,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W");
// The same receiver a second earlier: after it, kRmc has moved on.
const std::string kRmcBefore = nmea("GPRMC,123518.00,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W");
}

TEST(Ingest, EmptyAndBlankLinesChangeNothing) {
  State s;
  for (std::string_view l : {"", "   ", " \t \t", "\r\n", "\xc2\xa0 "}) s.ingest(l, at(1));
  EXPECT_EQ(s.counts(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  Snapshot snap = s.snapshot(at(1));
  EXPECT_TRUE(snap.recent.empty());
  EXPECT_EQ(s.window.count(at(1)), 0u);
  EXPECT_EQ(s.badWindow.count(at(1)), 0u);
  EXPECT_FALSE(s.lastBad.isSet());
}

TEST(Ingest, RecentLinesAreSanitisedAndBounded) {
  struct Case {
    const char* legend;
    std::string line;
    std::vector<std::string> recent;
    std::uint64_t bad;
  } cases[] = {
      {"300 printable characters keep their first 200", std::string(300, 'x'),
       {std::string(200, 'x')}, 1},
      {"control and high bytes are left out, the line as received (not trimmed)",
       "  $GP\x01RMC\xc3\xa9,1\r\n", {"  $GPRMC,1"}, 1},
      {"only control characters: counted as bad, nothing kept", "\x01\x02\x1b\x7f", {}, 1},
      {"a DEL and a high byte further in", "0123456789abcdefghij\x7fKLM\xffNOPQRSTUVWXYZ",
       {"0123456789abcdefghijKLMNOPQRSTUVWXYZ"}, 1},
      {"200 kept bytes counted after a control byte",
       std::string(150, 'a') + "\x1f" + std::string(100, 'b'),
       {std::string(150, 'a') + std::string(50, 'b')}, 1},
      {"an accepted sentence is kept as sent", kRmc + "\r\n", {kRmc}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    State s;
    s.ingest(c.line, at(1));
    EXPECT_EQ(s.snapshot(at(1)).recent, c.recent);
    EXPECT_EQ(s.counts().second, c.bad);
  }
}

TEST(Ingest, RecentKeepsTheLast15OldestFirst) {
  State s;
  for (int i = 1; i <= 16; ++i) s.ingest("line " + std::to_string(i), at(i));
  // A line with nothing printable must not take the place of the oldest.
  s.ingest("\x01\x02", at(17));
  std::vector<std::string> want;
  for (int i = 2; i <= 16; ++i) want.push_back("line " + std::to_string(i));
  EXPECT_EQ(s.snapshot(at(17)).recent, want);
  for (int i = 17; i <= 40; ++i) s.ingest("line " + std::to_string(i), at(i));
  std::vector<std::string> recent = s.snapshot(at(40)).recent;
  ASSERT_EQ(recent.size(), 15u);
  EXPECT_EQ(recent.front(), "line 26");
  EXPECT_EQ(recent.back(), "line 40");
}

// The report reads all 500 kept lines; the status still its newest 15. A
// line longer than a slot reads back as the whole line would have.
TEST(Ingest, ReportKeepsTheLast500WithTheirArrival) {
  State s;
  std::vector<std::string> sent;
  auto feed = [&](std::string line, double t) {
    s.ingest(line, at(t));
    sent.push_back(std::move(line));
  };
  for (int i = 1; i <= 510; ++i) feed("line " + std::to_string(i), i);
  const std::string mixed = std::string(150, 'a') + "\x01\xc3\xa9" + std::string(200, 'b');
  for (std::string line : {std::string(256, 'c'), std::string(257, 'd'), mixed,
                           std::string(900, '\x02') + "tail", std::string(1000, 'e')})
    feed(line, 511);
  Snapshot r = s.reportSnapshot(at(511));
  ASSERT_EQ(r.recent.size(), State::kRecentLines);
  ASSERT_EQ(r.recentAt.size(), State::kRecentLines);
  const std::size_t first = sent.size() - State::kRecentLines;
  for (std::size_t i = 0; i < r.recent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.recent[i], sanitize(sent[first + i]));
  }
  EXPECT_EQ(r.recent.front(), "line 16");
  EXPECT_EQ(r.recentAt.front(), utcMillisText(UtcTime(Duration(at(16).wallNs()))));
  EXPECT_EQ(r.recent[sent.size() - 3 - first], std::string(150, 'a') + std::string(50, 'b'));
  EXPECT_EQ(r.recent.back(), std::string(200, 'e'));

  Snapshot st = s.snapshot(at(511));
  ASSERT_EQ(st.recent.size(), State::kStatusLines);
  EXPECT_EQ(st.recent, std::vector<std::string>(r.recent.end() - 15, r.recent.end()));
  EXPECT_EQ(st.recentAt, std::vector<std::string>(r.recentAt.end() - 15, r.recentAt.end()));
  EXPECT_TRUE(st.errors.empty());
}

TEST(Ingest, RejectedLinesAndTheDamagedPattern) {
  struct Case {
    const char* legend;
    std::string line;
    bool damaged;
  } cases[] = {
      {"plain words", "hello world, this is not NMEA", false},
      {"GGA with a wrong checksum",
       "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*48", true},
      {"tab inside an RMC", "$GPRMC,1\t23519,A*11", true},
      {"a start and an address in lower case", "$gprmc,123519,A", false},
      {"ends with a checksum and white space", "garbage*4F \r\n", true},
      {"too short after the start", "$GP,*1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    State s;
    s.ingest(c.line, at(3));
    EXPECT_EQ(s.counts(), (std::pair<std::uint64_t, std::uint64_t>{0, 1}));
    EXPECT_EQ(s.lastBad, at(3));
    EXPECT_EQ(s.lastDamaged.isSet(), c.damaged);
    EXPECT_EQ(s.badWindow.count(at(3)), 1u);
    EXPECT_EQ(s.window.count(at(3)), 0u);
    EXPECT_FALSE(s.lastSentence.isSet());
    EXPECT_TRUE(s.types.empty());
  }
}

TEST(LooksDamaged, Table) {
  struct Case {
    const char* line;
    bool want;
  } cases[] = {
      {"$GPRMC,", true},
      {"noise!AIVDM,1,1", true},
      {"$ABC,", true},                    // 3 address characters
      {"$AB,", false},                    // 2
      {"$ABCDEFGHIJ,", true},             // 10
      {"$ABCDEFGHIJK,", false},           // 11: the comma does not follow 3..10
      {"$$GPGGA,", true},                 // the second start character begins a match
      {"$GP RMC,", false},
      {"$gprmc,", false},
      {"$GPRMC", false},
      {"xx$GPRMC.,$GPGGA,", true},        // a later start character matches
      {"abc*0A", true},
      {"abc*0a\t\r\n\f ", true},
      {"abc*0G", false},
      {"abc*0A x", false},
      {"abc*0A\v", false},                // vertical tab is not pattern white space
      {"*FF", true},
      {"*F", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(looksDamaged(c.line), c.want);
  }
}

TEST(Ingest, EncapsulatedSentenceOnlyCounts) {
  State s;
  s.ingest(nmea("AIVDM,1,1,,A,13aG?P0P00PD;88MD5MTDww@2D7k,0", true, '!'), at(2));
  EXPECT_EQ(s.counts(), (std::pair<std::uint64_t, std::uint64_t>{1, 0}));
  EXPECT_EQ(s.typesSeen(at(2)), std::vector<std::string>{"VDM"});
  EXPECT_EQ(s.lastSentence, at(2));
  EXPECT_TRUE(s.talkers.empty());
  EXPECT_TRUE(s.hdg.recs.empty());
  // A "!" sentence with a heading type gives no heading either.
  s.ingest(nmea("HEHDT,271.04,T", true, '!'), at(3));
  EXPECT_TRUE(s.hdg.recs.empty());
}

TEST(Ingest, PositionSentenceReachesTheTalkers) {
  State s;
  s.ingest(kRmcBefore, at(0));
  s.ingest(kRmc, at(1));
  ASSERT_EQ(s.talkers.count("GP"), 1u);
  EXPECT_EQ(s.talkers.at("GP").recs.count("RMC"), 1u);
  EXPECT_EQ(s.current, "GP");
  // A sentence without a position still counts and notes its type.
  s.ingest(nmea("GPVTG,084.4,T,,M,022.4,N,041.5,K,A"), at(1.5));
  EXPECT_EQ(s.counts().first, 3u);
  EXPECT_EQ(s.typesSeen(at(2)), (std::vector<std::string>{"RMC", "VTG"}));
}

TEST(Types, AgeOutAfter60sAndListBy30s) {
  State s;
  s.ingest(nmea("GPGSV,1,1,00"), at(0));
  s.ingest(nmea("GPVTG,,T,,M,,N,,K,N"), at(29));
  s.ingest(nmea("PGRME,15.0,M,45.0,M,25.0,M"), at(31));
  // At 60: GSV seen 60 s ago is kept (not more than 60 s).
  s.ingest(nmea("GPZDA,120000,01,06,2024,00,00"), at(60));
  EXPECT_EQ(s.typesSeen(at(60)), (std::vector<std::string>{"GSV", "PGRME", "VTG", "ZDA"}));
  // 30-s list at 60: VTG (31 s ago) is left out, PGRME (29 s) is in.
  EXPECT_EQ(s.snapshot(at(60)).types, (std::vector<std::string>{"PGRME", "ZDA"}));
  // The next accepted sentence at 61 removes GSV (61 s old).
  s.ingest(nmea("GPZDA,120001,01,06,2024,00,00"), at(61));
  EXPECT_EQ(s.types.count("GSV"), 0u);
  EXPECT_EQ(s.typesSeen(at(61)), (std::vector<std::string>{"PGRME", "VTG", "ZDA"}));
  // A rejected line purges nothing.
  s.ingest("junk", at(100));
  EXPECT_EQ(s.types.size(), 3u);
  s.ingest(nmea("GPZDA,120002,01,06,2024,00,00"), at(100));
  EXPECT_EQ(s.typesSeen(at(100)), (std::vector<std::string>{"ZDA"}));
}

TEST(Types, PurgeKeepsWorkingWhenTheOldestIsRefreshed) {
  // The purge scans only when its lower bound has expired; a refreshed entry
  // must neither be dropped nor hide an entry that did expire.
  State s;
  s.ingest(nmea("GPAAA,1"), at(0));
  s.ingest(nmea("GPBBB,1"), at(10));
  for (int t = 20; t <= 65; t += 5) s.ingest(nmea("GPAAA,1"), at(t));
  EXPECT_EQ(s.typesSeen(at(65)), (std::vector<std::string>{"AAA", "BBB"}));
  s.ingest(nmea("GPAAA,1"), at(70.5));  // BBB now 60.5 s old
  EXPECT_EQ(s.typesSeen(at(70.5)), std::vector<std::string>{"AAA"});
  s.ingest(nmea("GPCCC,1"), at(131));  // AAA 60.5 s old
  EXPECT_EQ(s.typesSeen(at(131)), std::vector<std::string>{"CCC"});
}

TEST(Types, At200TypesNoNewOneIsAdded) {
  State s;
  auto typeName = [](int i) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "T%03d", i);
    return std::string(buf);
  };
  for (int i = 0; i < 200; ++i) s.ingest(nmea(typeName(i) + ",1"), at(i * 0.1));
  s.ingest(nmea("ZZZZ,1"), at(21));
  EXPECT_EQ(s.types.size(), 200u);
  EXPECT_EQ(s.types.count("ZZZZ"), 0u);
  // At the limit a type already held is not refreshed either.
  s.ingest(nmea("T000,1"), at(50));
  EXPECT_EQ(s.types.at("T000"), at(0));
  // Once the old ones are more than 60 s old they are purged, and new types
  // are recorded again.
  s.ingest(nmea("ZZZZ,1"), at(81));
  EXPECT_EQ(s.types.count("ZZZZ"), 1u);
  EXPECT_LT(s.types.size(), 200u);
}

TEST(Snapshot, RateOfAcceptedSentences) {
  State s;
  for (int i = 0; i <= 10; ++i) s.ingest(nmea("GPZDA,1"), at(i * 0.5));
  s.ingest("junk line", at(4));  // rejected lines do not count
  EXPECT_DOUBLE_EQ(s.snapshot(at(5)).rate, 2.0);
  // Later, only the last one is within 5 s.
  EXPECT_EQ(s.snapshot(at(9.9)).rate, 0.0);
  State one;
  one.ingest(nmea("GPZDA,1"), at(1));
  EXPECT_EQ(one.snapshot(at(1)).rate, 0.0);

  // The lines of one read arrive 1 ns apart: the rate never exceeds what
  // arrived within a second.
  struct Burst {
    const char* legend;
    std::vector<double> reads;  // seconds
    int lines;                  // per read
    double want;
  } bursts[] = {
      {"an RMC and a GGA in one read", {0}, 2, 2.0},
      {"100 lines in one read", {0}, 100, 100.0},
      {"two reads of two lines 0.5 s apart", {0, 0.5}, 2, 4.0},
      {"one read of two lines a second for 5 s", {0, 1, 2, 3, 4}, 2, 2.25},
  };
  for (const auto& b : bursts) {
    SCOPED_TRACE(b.legend);
    State r;
    for (double t : b.reads)
      for (int i = 0; i < b.lines; ++i) r.ingest(nmea("GPZDA,1"), at(t) + Duration(i));
    EXPECT_NEAR(r.snapshot(at(b.reads.back() + 0.5)).rate, b.want, 1e-6);
  }

  // The rate takes the entries within 5 s wherever they stand in the window.
  // Clock set back by 30 s after the second line, computer asleep for 7 s
  // (wall clock only) after the fourth: the third and fourth lines are now
  // more than 5 s old by the wall clock, the first two are not.
  State clk;
  const Instant t0 = at(0);
  const Instant lines[] = {t0 - 500ms, t0, (t0 + 1s).wallShifted(-30s),
                           (t0 + 2s).wallShifted(-30s), (t0 + 3500ms).wallShifted(-23s)};
  for (const Instant& t : lines) clk.ingest(nmea("GPZDA,1"), t);
  const Instant now = (t0 + 4s).wallShifted(-23s);
  EXPECT_EQ(since(now, lines[2]), 10s);
  EXPECT_EQ(since(now, lines[3]), 9s);
  // Three lines within 5 s, 4 s from the first to the last of them.
  EXPECT_DOUBLE_EQ(clk.snapshot(now).rate, 0.5);
}

TEST(Snapshot, CarriesTheReadOut) {
  State s;
  connect(s);
  s.ingest(kRmcBefore, at(-1));
  s.ingest(kRmc, at(0));
  s.ingest("junk", at(0.5));
  s.ingest(nmea("HEHDM,12,M"), at(1));
  Snapshot snap = s.snapshot(at(1));
  EXPECT_EQ(snap.report.Status, "live");
  EXPECT_EQ(snap.detail, "Connected to 127.0.0.1:10110");
  EXPECT_EQ(snap.total, 3u);
  EXPECT_EQ(snap.bad, 1u);
  EXPECT_EQ(snap.types, (std::vector<std::string>{"HDM", "RMC"}));
  EXPECT_EQ(snap.recent.size(), 4u);
  EXPECT_EQ(snap.recent[2], "junk");
  // The HDM is made true with the variation of the chosen GPS's RMC (3.1 W).
  EXPECT_FALSE(snap.magOnly);
  EXPECT_EQ(snap.report.Heading, 8.9);
  // The copy does not change with the state.
  s.ingest("more", at(2));
  EXPECT_EQ(snap.recent.size(), 4u);
}

TEST(Connection, DetailsNeverCarryControlCharacters) {
  // A detail may quote a host, a server's or the system's text.
  struct Case {
    const char* legend;
    std::string in, want;
  } cases[] = {
      {"line feed, CR and an escape sequence", "Can't find 127.0.0.1\nFAKE\r\x1b[31mRED.",
       "Can't find 127.0.0.1FAKE[31mRED."},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "ab"},
      {"UTF-8 is kept", "Zo\xc3\xab", "Zo\xc3\xab"},
      {"plain text unchanged", "Connected to 127.0.0.1:10110", "Connected to 127.0.0.1:10110"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    State s;
    s.setConn(false, c.in, at(1));
    EXPECT_EQ(s.detail, c.want);
    s.setConnCode(c.in, "access_denied");
    EXPECT_EQ(s.detail, c.want);
  }
}

// Each change to not connected is noted with its detail, code and instant;
// a retry failing the same way is not a change.
TEST(Connection, ErrorLogOfTheLastHour) {
  State s;
  s.setConn(false, "Connecting to 127.0.0.1:10110 ...", at(1));
  s.setConn(false, "127.0.0.1:10110 refused the connection.", at(2));
  s.setConn(false, "127.0.0.1:10110 refused the connection.", at(3));
  s.setConnCode("Access denied", "access_denied", at(4));
  s.setConnCode("Access denied", "access_denied", at(5));
  s.setConnCode("Access denied", "other_code", at(6));
  s.setConn(true, "Connected", at(7));
  s.setConn(false, "Connection lost\n\x1b[2J", at(8));  // as the status shows it
  s.setConn(false, "", at(9));
  s.reset();  // a save does not hide what went before
  std::vector<std::tuple<Instant, std::string, std::string>> want = {
      {at(8), "Connection lost[2J", ""},
      {at(6), "Access denied", "other_code"},
      {at(4), "Access denied", "access_denied"},
      {at(2), "127.0.0.1:10110 refused the connection.", ""},
      {at(1), "Connecting to 127.0.0.1:10110 ...", ""},
  };
  auto got = [&](const Instant& now) {
    std::lock_guard lock(s.mu);
    std::vector<std::tuple<Instant, std::string, std::string>> out;
    for (const ConnError& e : s.connErrorsLocked(now, 1h)) out.emplace_back(e.at, e.detail, e.code);
    return out;
  };
  EXPECT_EQ(got(at(10)), want);
  EXPECT_EQ(s.reportSnapshot(at(10)).errors.size(), want.size());
  // An hour later the first ones are past.
  EXPECT_EQ(got(at(3603)).size(), 3u);
  EXPECT_TRUE(got(at(3609)).empty());

  // Bounded: the last 200, each detail cut at a whole character.
  State b;
  for (int i = 0; i < 250; ++i) b.setConn(false, "error " + std::to_string(i), at(i));
  b.setConn(false, std::string(999, 'x') + "\xc3\xa9" + std::string(500, 'y'), at(250));
  std::lock_guard lock(b.mu);
  std::vector<ConnError> all = b.connErrorsLocked(at(250), 1h);
  ASSERT_EQ(all.size(), State::kConnErrors);
  EXPECT_EQ(all.front().detail, std::string(999, 'x'));
  EXPECT_EQ(all[1].detail, "error 249");
  EXPECT_EQ(all.back().detail, "error 51");
}

TEST(Connection, SettersAndReset) {
  State s;
  s.setConn(true, "a", at(1));
  s.setConn(true, "b", at(2));
  EXPECT_EQ(s.connAt, at(1));  // the first change to connected stays
  EXPECT_EQ(s.detail, "b");
  s.setConnCode("Access denied", "access_denied");
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.code, "access_denied");
  EXPECT_TRUE(s.hasDetail());
  s.setConn(false, "", at(3));
  EXPECT_TRUE(s.code.empty());
  EXPECT_FALSE(s.hasDetail());
  s.setConn(true, "c", at(4));
  EXPECT_EQ(s.connAt, at(4));
  EXPECT_FALSE(s.hasDetail());  // connected
  // The overload without an instant stamps the current time.
  s.setConn(false, "x");
  Instant before = Instant::now();
  s.setConn(true, "y");
  EXPECT_GE(since(s.connAt, before), Duration::zero());

  s.setConfigured(true);
  s.setInput("network");
  s.setConn(true, "z", at(5));
  Instant keptConnAt = s.connAt;
  s.ingest(kRmcBefore, at(5.5));
  s.ingest(kRmc, at(6));
  ASSERT_EQ(s.current, "GP");
  s.ingest("junk", at(6));
  s.ingest(nmea("HEHDT,271.0,T"), at(6));
  s.reset();
  EXPECT_TRUE(s.configured);
  EXPECT_EQ(s.input, "network");
  EXPECT_EQ(s.connAt, keptConnAt);
  EXPECT_FALSE(s.connected);
  EXPECT_TRUE(s.detail.empty());
  EXPECT_TRUE(s.current.empty());
  EXPECT_TRUE(s.talkers.empty());
  EXPECT_TRUE(s.types.empty());
  EXPECT_TRUE(s.hdg.recs.empty());
  EXPECT_FALSE(s.hdg.cur.has_value());
  EXPECT_FALSE(s.lastSentence.isSet() || s.lastBad.isSet() || s.lastDamaged.isSet());
  EXPECT_EQ(s.counts(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(s.window.count(at(6)), 0u);
  EXPECT_EQ(s.badWindow.count(at(6)), 0u);
  EXPECT_TRUE(s.snapshot(at(6)).recent.empty());
  // After reset the types purge still works from scratch.
  s.ingest(nmea("GPZDA,1"), at(7));
  s.ingest(nmea("GPGSV,1"), at(100));
  EXPECT_EQ(s.typesSeen(at(100)), std::vector<std::string>{"GSV"});
}

TEST(Last5s, DropsOnlyTheLeadingOldEntries) {
  std::vector<Instant> in{at(0), at(1), at(4.9), at(6), at(10)};
  EXPECT_EQ(last5s(in, at(10)), (std::vector<Instant>{at(6), at(10)}));
  EXPECT_EQ(last5s(in, at(5.9)), (std::vector<Instant>{at(1), at(4.9), at(6), at(10)}));
  EXPECT_TRUE(last5s(in, at(15.1)).empty());
  // Only a prefix is removed: an old entry after a young one stays.
  std::vector<Instant> outOfOrder{at(9), at(1)};
  EXPECT_EQ(last5s(outOfOrder, at(10)).size(), 2u);
}

// The rate window against the plain definition: the list trimmed with last5s
// at every append.
namespace {
struct Plain {
  std::vector<Instant> list;
  void append(const Instant& now) {
    list.push_back(now);
    list = last5s(std::move(list), now);
  }
  std::size_t count(const Instant& now) const { return last5s(list, now).size(); }
  double rate(const Instant& now) const {
    std::vector<Instant> l;
    for (const Instant& e : list)
      if (since(now, e) <= 5s) l.push_back(e);
    if (l.size() < 2) return 0;
    double span = seconds(since(l.back(), l.front()));
    if (!(span > 0)) return 0;
    return std::min(static_cast<double>(l.size() - 1) / span, static_cast<double>(l.size()));
  }
};
}  // namespace

TEST(RateWindow, ExactUpTo1000LinesPerSecond) {
  std::mt19937 rng(7);
  RateWindow w;
  Plain p;
  double t = 0;
  // Bursts at up to 1000 lines/s with pauses between them, and reads both
  // right after an append and after a quiet stretch.
  for (int burst = 0; burst < 40; ++burst) {
    // Lines 1 ms (1000 a second) to 200 ms apart, with some jitter.
    double stepS = burst % 4 == 0 ? 0.001 : std::uniform_real_distribution<double>(0.001, 0.2)(rng);
    int n = std::uniform_int_distribution<int>(1, 7000)(rng);
    for (int i = 0; i < n; ++i) {
      t += stepS * (burst % 4 == 0 ? 1.0 : std::uniform_real_distribution<double>(1, 1.5)(rng));
      w.append(at(t));
      p.append(at(t));
    }
    for (double later : {0.0, 0.0005, 2.5, 4.999, 5.0, 5.0011, 7.0}) {
      Instant now = at(t + later);
      ASSERT_EQ(w.count(now), p.count(now)) << "burst " << burst << " +" << later;
      ASSERT_DOUBLE_EQ(w.rate(now), p.rate(now)) << "burst " << burst << " +" << later;
    }
    t += std::uniform_real_distribution<double>(0, 6)(rng);
  }
  w.clear();
  EXPECT_EQ(w.count(at(t)), 0u);
  EXPECT_EQ(w.rate(at(t)), 0.0);
}

TEST(RateWindow, AccurateAt100000LinesPerSecond) {
  RateWindow w;
  const double step = 1e-5;
  const int n = 800'000;  // 8 s at 100,000 lines/s
  for (int i = 0; i < n; ++i) w.append(at(i * step));
  Instant now = at((n - 1) * step);
  // Exactly: the entries of the last 5 s, 500,001 of them, 100,000 a second.
  double count = static_cast<double>(w.count(now));
  EXPECT_NEAR(count, 500'001, 500'001 * 0.005);
  EXPECT_NEAR(w.rate(now), 100'000, 100'000 * 0.001);
  // Half a second later fewer remain; after 5 s of silence none.
  EXPECT_NEAR(static_cast<double>(w.count(now + 500ms)), 450'000, 450'000 * 0.005);
  EXPECT_EQ(w.count(now + 5001ms), 0u);
  // The window goes on working after the flood, exactly again at a low rate.
  Plain p;
  for (int i = 0; i < 3000; ++i) {
    Instant t = now + 10s + Duration(i * 2'000'000LL);
    w.append(t);
    p.append(t);
  }
  Instant end = now + 10s + Duration(2999 * 2'000'000LL);
  EXPECT_EQ(w.count(end), p.count(end));
  EXPECT_DOUBLE_EQ(w.rate(end), p.rate(end));
}

TEST(Concurrency, InputsAndReadersShareTheLock) {
  // Two inputs feed the state while the endpoints read it; every operation
  // takes the lock itself (run under ThreadSanitizer in the TSan build).
  State s;
  connect(s);
  constexpr int kLines = 3000;
  auto input = [&](std::string talker) {
    for (int i = 0; i < kLines; ++i) {
      s.ingest(rmcAt(talker, i * 0.01), at(i * 0.01));
      s.ingest("noise", at(i * 0.01));
    }
  };
  std::atomic<bool> done{false};
  auto reader = [&] {
    std::string out;
    while (!done) {
      out.clear();
      JsonWriter w(out);
      writePositionJSON(w, s.position(at(15)));
      Snapshot snap = s.snapshot(at(15));
      EXPECT_LE(snap.recent.size(), 15u);
      s.steady(at(15));
      s.verdict(at(15));
      s.setConn(true, "x", at(1));
    }
  };
  std::thread r1(reader), r2(reader);
  std::thread w1(input, "GP"), w2(input, "GN");
  w1.join();
  w2.join();
  done = true;
  r1.join();
  r2.join();
  EXPECT_EQ(s.counts(), (std::pair<std::uint64_t, std::uint64_t>{2 * kLines, 2 * kLines}));
}

// The console's once-a-second read-out: the same report and rate as the full
// snapshot, without the copies it does not use.
TEST(Snapshot, BriefOneHasTheFullReportAndRate) {
  State s;
  s.setConn(true, "Connected to 127.0.0.1:10110", at(0));
  for (int i = 0; i < 20; ++i) s.ingest(kRmc, at(0.1 * i));
  s.ingest("$GPGGA,garbage", at(2.0));
  auto json = [](const PositionJSON& p) {
    std::string out;
    JsonWriter w(out);
    writePositionJSON(w, p);
    return out;
  };
  for (double t : {2.0, 4.5, 12.0}) {
    SCOPED_TRACE(t);
    Snapshot full = s.snapshot(at(t));
    Snapshot brief = s.briefSnapshot(at(t));
    EXPECT_EQ(json(brief.report), json(full.report));
    EXPECT_EQ(brief.rate, full.rate);
    EXPECT_TRUE(brief.recent.empty());
    EXPECT_TRUE(brief.types.empty());
  }
}
