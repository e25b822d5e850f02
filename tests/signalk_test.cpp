// The Signal K module: the navigation reader (decoding, staleness, headings),
// the client's URL and redirect rules, its classification of failures
// against a scripted fake server, and the polling input's failure counting.
#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>

#if __has_include(<spawn.h>)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// POSIX leaves the declaration of environ to the program. The fake server is started with it, so
// it inherits the environment of the test, PATH included.
extern char** environ;
// Set only where processes can be spawned. Elsewhere a FakeServer never becomes ready, and the
// tests that need one skip, or fail when CI is "true".
#define ZELVAR_CAN_SPAWN 1
#endif

#include "signalk.h"
#include "signalk_input.h"
#include "source.h"
#include "state_testutil.h"
#include "refusing_port.h"

namespace asio = boost::asio;
using namespace zelvar;
using namespace zelvar::testutil;
using json = nlohmann::json;

namespace {

// Reads the bytes as they are, without newline conversion. A file that cannot be opened gives an
// empty string, which then shows up as a JSON error in the caller.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Position timestamps: 2024-06-01T12:00:00Z plus secs.
std::string ts(double secs) {
  using namespace std::chrono;
  // Rounded to whole milliseconds, the precision of the printed text. ts(-11) gives 11:59:49.000
  // and ts(10.001) gives 12:00:10.001.
  auto t = sys_days(year(2024) / 6 / 1) + hours(12) +
           milliseconds(static_cast<std::int64_t>(std::llround(secs * 1000)));
  // The date is taken with floor, so the time of day left over is never negative, even for
  // negative secs.
  auto day = floor<days>(t);
  hh_mm_ss hms(t - day);
  year_month_day ymd(day);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%03ldZ", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), long(hms.hours().count()),
                long(hms.minutes().count()), long(hms.seconds().count()),
                long(hms.subseconds().count()));
  return buf;
}

// The shape that Signal K gives each value. The default source is that of the position in fullNav,
// so a test passes another source only when it wants a second device.
json leaf(json value, const std::string& t, const std::string& src = "gps.1") {
  return {{"meta", {{"units", "x"}}}, {"value", value}, {"timestamp", t}, {"$source", src}};
}

// A navigation answer from one device, everything stamped at position time 0.
json fullNav() {
  // The table below relies on these figures: 5.0 m/s becomes 9.72 knots, 3.14159 rad becomes 180.0
  // degrees, and 12.7 satellites become 12.
  return {
      {"position", leaf({{"latitude", 59.5}, {"longitude", 24.5}}, ts(0))},
      {"speedOverGround", leaf(5.0, ts(0))},
      {"courseOverGroundTrue", leaf(3.14159, ts(0))},
      {"gnss",
       {{"satellites", leaf(12.7, ts(0))},
        {"horizontalDilution", leaf(0.9, ts(0))},
        {"methodQuality", leaf("GNSS Fix", ts(0))}}},
  };
}

// Goes through the text form, so the module's own reading of JSON is tested and not just the logic
// behind it. EXPECT is used because ASSERT cannot stand in a function that returns a value.
skNav parse(const json& body) {
  skNavResult r = parseNavigation(body.dump());
  EXPECT_FALSE(r.err) << r.err->msg;
  return r.nav;
}

// Runs an awaitable to its end on an io_context served by three threads, so
// that the client's strands are really exercised.
template <class T>
T runAll(asio::awaitable<T> a) {
  asio::io_context io;
  // Spawned before any thread calls run, since run returns at once on a context that has no work.
  auto fut = asio::co_spawn(io, std::move(a), asio::use_future);
  std::thread t1([&] { io.run(); }), t2([&] { io.run(); });
  // The calling thread is the third one. run returns when no work is left, which includes
  // coroutines that the awaitable spawned and detached.
  io.run();
  t1.join();
  t2.join();
  // An exception that left the awaitable is thrown again here, in the test's own thread.
  return fut.get();
}

}  // namespace

// ---------------------------------------------------------------- leaves

TEST(SignalKLeaf, RFC3339Times) {
  using namespace std::chrono;
  // Both offset rows lead back to this instant: 14:30 at +02:30 and 07:00 at -05:00 are noon in
  // UTC.
  auto noon = sys_days(year(2024) / 6 / 1) + hours(12);
  struct {
    const char* legend;
    const char* text;
    // Absent where the text must be refused. The row for 1970 expects UtcTime{}, a value of zero,
    // which is different from no value.
    std::optional<UtcTime> want;
  } cases[] = {
      {"Z", "2024-06-01T12:00:00Z", noon},
      {"milliseconds", "2024-06-01T12:00:00.055Z", noon + milliseconds(55)},
      {"nine digits", "2024-06-01T12:00:00.123456789Z", noon + nanoseconds(123456789)},
      {"ten digits", "2024-06-01T12:00:00.1234567891Z", std::nullopt},
      {"positive offset", "2024-06-01T14:30:00+02:30", noon},
      {"negative offset", "2024-06-01T07:00:00-05:00", noon},
      {"lower-case t and z", "2024-06-01t12:00:00z", noon},
      {"no zone", "2024-06-01T12:00:00", std::nullopt},
      {"date only", "2024-06-01", std::nullopt},
      {"31 April", "2024-04-31T12:00:00Z", std::nullopt},
      {"29 February of a leap year", "2024-02-29T12:00:00Z", sys_days(year(2024) / 2 / 29) + hours(12)},
      {"hour 24", "2024-06-01T24:00:00Z", std::nullopt},
      {"empty fraction", "2024-06-01T12:00:00.Z", std::nullopt},
      {"trailing text", "2024-06-01T12:00:00Zx", std::nullopt},
      {"empty", "", std::nullopt},
      // The clock counts nanoseconds in 64 bits (1677-09-21 to 2262-04-11);
      // times are kept within half of that so that differences fit too.
      {"year 9999", "9999-12-31T23:59:59Z", std::nullopt},
      {"year 2262", "2262-01-01T00:00:00Z", std::nullopt},
      {"year 0000", "0000-01-01T00:00:00Z", std::nullopt},
      {"year 1677", "1677-09-21T00:12:46Z", std::nullopt},
      {"after the last second", "2116-02-20T23:53:38Z", std::nullopt},
      {"the last second", "2116-02-20T23:53:37.999999999Z",
       sys_days(year(2116) / 2 / 20) + hours(23) + minutes(53) + std::chrono::seconds(37) + nanoseconds(999999999)},
      {"the first second", "1823-11-12T01:06:23+01:00", sys_days(year(1823) / 11 / 12) + minutes(6) + std::chrono::seconds(23)},
      {"before the first second", "1823-11-12T00:06:22Z", std::nullopt},
      {"year 1970 (an unset clock)", "1970-01-01T00:00:00Z", UtcTime{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    // The limits hold for the instant after its offset is taken off: 01:06:23+01:00 on 1823-11-12
    // is 00:06:23 UTC, the first second that is accepted.
    EXPECT_EQ(parseRFC3339(c.text), c.want);
  }
}

TEST(SignalKLeaf, NumberAndNear) {
  // A null pointer stands for a member that the server did not send, and gives a leaf without a
  // number.
  skLeaf a = skLeafFrom(nullptr);
  EXPECT_FALSE(a.number());
  json j = leaf(1.5, ts(0));
  skLeaf b = skLeafFrom(&j);
  EXPECT_EQ(b.number(), 1.5);
  // A leaf with a null value and one whose number is written as text are both read as having no
  // number, so neither is taken for 0 or converted.
  j["value"] = nullptr;
  EXPECT_FALSE(skLeafFrom(&j).number());
  j["value"] = "1.5";
  EXPECT_FALSE(skLeafFrom(&j).number());
  // A timestamp of the wrong type makes the whole leaf undecodable.
  j = {{"value", 1}, {"timestamp", 5}};
  // The value 1 would be usable by itself. It is dropped too because its timestamp is a number,
  // where a text is expected.
  EXPECT_FALSE(skLeafFrom(&j).Value);

  // b is stamped at 0 s, so each row is the distance itself. The limit is inclusive and holds in
  // both directions: 10 s and -10 s pass a limit of 10, and 10.001 s does not.
  for (auto [secs, limit, want] : {std::tuple{10.0, 10.0, true}, {10.001, 10.0, false},
                                   {-10.0, 10.0, true}, {30.0, 30.0, true}, {31.0, 30.0, false}}) {
    json k = leaf(0, ts(secs));
    EXPECT_EQ(skLeafFrom(&k).near(b, limit), want) << secs << " s, limit " << limit;
  }
  json bad = leaf(0, "yesterday");
  // A time that cannot be read is near nothing, even with a limit of a thousand million seconds.
  EXPECT_FALSE(skLeafFrom(&bad).near(b, 1e9));
  // The two ends of the times that parse: their difference fits the clock
  // (UndefinedBehaviorSanitizer would report an overflow).
  json first = leaf(0, "1823-11-12T00:06:23Z"), last = leaf(0, "2116-02-20T23:53:37Z");
  // The two times lie about 292 years or 9.2e9 s apart, which is below the first limit and above
  // the second. Swapping the two leaves covers both signs of the difference.
  EXPECT_TRUE(skLeafFrom(&first).near(skLeafFrom(&last), 1e10));
  EXPECT_FALSE(skLeafFrom(&last).near(skLeafFrom(&first), 1e9));
  // Times 550 years apart would overflow it: they do not parse.
  json early = leaf(0, "1700-01-01T00:00:00Z"), late = leaf(0, "2250-01-01T00:00:00Z");
  EXPECT_FALSE(skLeafFrom(&early).near(skLeafFrom(&late), 1e30));
}

TEST(SignalKLeaf, Scaled) {
  // The arguments after the value are the factor and the lowest and highest result allowed. An
  // absent value stays absent.
  EXPECT_EQ(scaled(std::nullopt, 1, 0, 10), std::nullopt);
  EXPECT_EQ(scaled(5.0, 1.9438444924406046, 0, 200), 9.72);
  EXPECT_EQ(scaled(0.0125, 1, 0, 1), 0.01);   // 1.25 rounds away from zero
  EXPECT_EQ(scaled(0.005, 1, 0, 1), 0.01);
  // The negative result, about -5.7 degrees, is below the range and gives nothing. It is not
  // wrapped round to 354.3.
  EXPECT_EQ(scaled(-0.1, 57.29577951308232, 0, 360.01), std::nullopt);
  // Rounded to two decimals this would be 200.00 and pass, so the range has to be tested before
  // the rounding.
  EXPECT_EQ(scaled(200.001, 1, 0, 200), std::nullopt);
  EXPECT_EQ(scaled(200.0, 1, 0, 200), 200.0);  // bounds are inclusive
}

// ---------------------------------------------------------------- parseNavigation

TEST(SignalKNavigation, Table) {
  using Mut = void (*)(json&);
  // Each row changes a complete answer in one respect and lists the whole outcome, so a change
  // that disturbs an unrelated field shows as well.
  struct Case {
    const char* legend;
    // Edits the answer from fullNav in place. The lambdas capture nothing, which is what lets them
    // convert to this plain function pointer.
    Mut mutate;
    // Says that a position leaf could be decoded, not that its coordinates are usable. Latitude 91
    // keeps this true with kind fixNone, while a latitude sent as text makes it false and leaves
    // the extras unread.
    bool havePos;
    // The kind given to the fix. The method text decides it only when it has the position's source
    // and lies within 10 s of it; otherwise valid coordinates count as fixGPS.
    FixKind kind;
    // Absent when the leaf lies more than 10 s from the position, holds no number or is out of
    // range.
    std::optional<double> sog, cog;
    // Satellites are allowed 30 s of distance from the position, more than the 10 s for speed and
    // course.
    std::optional<int> sats;
    std::optional<double> hdop;
    // Follows the same conditions as the kind, and is absent as well for a method text that is not
    // known. A simulator on another source therefore gives no quality 8.
    std::optional<int> quality;
    // What the method text says by itself, whatever its source or age. That is why the row with
    // the method 11 s away has kind fixGPS but mode fixManual.
    FixKind mode;
  };
  const std::optional<double> none;
  const std::optional<int> noneI;
  Case cases[] = {
      {"one device, everything fresh", [](json&) {}, true, fixGPS, 9.72, 180.0, 12, 0.9, 1, fixGPS},
      {"Simulator mode from the position's source",
       [](json& j) { j["gnss"]["methodQuality"]["value"] = "Simulator mode"; }, true, fixSimulated,
       9.72, 180.0, 12, 0.9, 8, fixSimulated},
      {"Simulator mode from another source",
       [](json& j) { j["gnss"]["methodQuality"] = leaf("Simulator mode", ts(0), "plotter.2"); }, true,
       fixGPS, 9.72, 180.0, 12, 0.9, noneI, fixSimulated},
      {"method 10 s from the position still applies",
       [](json& j) { j["gnss"]["methodQuality"] = leaf("Manual input", ts(10)); }, true, fixManual,
       9.72, 180.0, 12, 0.9, 7, fixManual},
      {"method 11 s from the position does not",
       [](json& j) { j["gnss"]["methodQuality"] = leaf("Manual input", ts(-11)); }, true, fixGPS,
       9.72, 180.0, 12, 0.9, noneI, fixManual},
      {"DGNSS fix keeps the GPS kind with quality 2",
       [](json& j) { j["gnss"]["methodQuality"]["value"] = "DGNSS fix"; }, true, fixGPS, 9.72, 180.0,
       12, 0.9, 2, fixGPS},
      {"Estimated (DR) mode", [](json& j) { j["gnss"]["methodQuality"]["value"] = "Estimated (DR) mode"; },
       true, fixEstimated, 9.72, 180.0, 12, 0.9, 6, fixEstimated},
      {"no GPS", [](json& j) { j["gnss"]["methodQuality"]["value"] = "no GPS"; }, true, fixNone, 9.72,
       180.0, 12, 0.9, 0, fixNone},
      {"method texts match case exactly", [](json& j) { j["gnss"]["methodQuality"]["value"] = "gnss fix"; },
       true, fixGPS, 9.72, 180.0, 12, 0.9, noneI, fixGPS},
      {"method that is not a text", [](json& j) { j["gnss"]["methodQuality"]["value"] = 1; }, true,
       fixGPS, 9.72, 180.0, 12, 0.9, noneI, fixGPS},
      {"speed 11 s older than the position", [](json& j) { j["speedOverGround"]["timestamp"] = ts(-11); },
       true, fixGPS, none, 180.0, 12, 0.9, 1, fixGPS},
      {"speed as text", [](json& j) { j["speedOverGround"]["value"] = "5"; }, true, fixGPS, none, 180.0,
       12, 0.9, 1, fixGPS},
      {"course of -0.1 rad is dropped, not normalised",
       [](json& j) { j["courseOverGroundTrue"]["value"] = -0.1; }, true, fixGPS, 9.72, none, 12, 0.9, 1,
       fixGPS},
      {"course of 2 pi rad is 360 degrees", [](json& j) { j["courseOverGroundTrue"]["value"] = 6.2831853; },
       true, fixGPS, 9.72, 360.0, 12, 0.9, 1, fixGPS},
      {"201 satellites", [](json& j) { j["gnss"]["satellites"]["value"] = 201; }, true, fixGPS, 9.72,
       180.0, noneI, 0.9, 1, fixGPS},
      {"satellites 30 s away count", [](json& j) { j["gnss"]["satellites"]["timestamp"] = ts(30); }, true,
       fixGPS, 9.72, 180.0, 12, 0.9, 1, fixGPS},
      {"satellites 31 s away do not", [](json& j) { j["gnss"]["satellites"]["timestamp"] = ts(31); },
       true, fixGPS, 9.72, 180.0, noneI, 0.9, 1, fixGPS},
      {"HDOP above 1000", [](json& j) { j["gnss"]["horizontalDilution"]["value"] = 1000.4; }, true,
       fixGPS, 9.72, 180.0, 12, none, 1, fixGPS},
      {"no gnss object", [](json& j) { j.erase("gnss"); }, true, fixGPS, 9.72, 180.0, noneI, none, noneI,
       fixGPS},
      {"gnss that is not an object", [](json& j) { j["gnss"] = 5; }, true, fixGPS, 9.72, 180.0, noneI,
       none, noneI, fixGPS},
      {"latitude 91: no valid position, extras still read",
       [](json& j) { j["position"]["value"]["latitude"] = 91; }, true, fixNone, 9.72, 180.0, 12, 0.9, 1,
       fixGPS},
      {"longitude missing", [](json& j) { j["position"]["value"].erase("longitude"); }, true, fixNone,
       9.72, 180.0, 12, 0.9, 1, fixGPS},
      {"position value null", [](json& j) { j["position"]["value"] = nullptr; }, true, fixNone, 9.72,
       180.0, 12, 0.9, 1, fixGPS},
      {"position value a text", [](json& j) { j["position"]["value"] = "59.5,24.5"; }, false, fixNone,
       none, none, noneI, none, noneI, fixGPS},
      {"latitude a text", [](json& j) { j["position"]["value"]["latitude"] = "59.5"; }, false, fixNone,
       none, none, noneI, none, noneI, fixGPS},
      {"position leaf without value", [](json& j) { j["position"].erase("value"); }, false, fixNone, none,
       none, noneI, none, noneI, fixGPS},
      {"no position", [](json& j) { j.erase("position"); }, false, fixNone, none, none, noneI, none, noneI,
       fixGPS},
      {"position time that does not parse: nothing is near it",
       [](json& j) { j["position"]["timestamp"] = "noon"; }, true, fixGPS, none, none, noneI, none, noneI,
       fixGPS},
      {"the same instant with an offset is near",
       [](json& j) { j["speedOverGround"]["timestamp"] = "2024-06-01T14:00:00+02:00"; }, true, fixGPS,
       9.72, 180.0, 12, 0.9, 1, fixGPS},
      {"leaf member names in other letter case",
       [](json& j) {
         // The position is rebuilt with its members in mixed case. They are found regardless of
         // case, while the name "position" one level up must match exactly, as the last row shows.
         j["position"] = {{"Value", {{"Latitude", 59.5}, {"LONGITUDE", 24.5}}},
                          {"TimeStamp", ts(0)},
                          {"$SOURCE", "gps.1"}};
       },
       true, fixGPS, 9.72, 180.0, 12, 0.9, 1, fixGPS},
      {"navigation member names are exact", [](json& j) { j["Position"] = j["position"]; j.erase("position"); },
       false, fixNone, none, none, noneI, none, noneI, fixGPS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    json body = fullNav();
    // Applied to a new copy of the full answer, so no row sees the changes of another.
    c.mutate(body);
    skNav n = parse(body);
    EXPECT_EQ(n.havePos, c.havePos);
    EXPECT_EQ(n.fix.Kind, c.kind);
    EXPECT_EQ(n.fix.Sog, c.sog);
    EXPECT_EQ(n.fix.Cog, c.cog);
    EXPECT_EQ(n.fix.Sats, c.sats);
    EXPECT_EQ(n.fix.Hdop, c.hdop);
    EXPECT_EQ(n.fix.Quality, c.quality);
    EXPECT_EQ(n.mode, c.mode);
    // Rows without usable coordinates must leave both at 0, so no half-read position gets through.
    // The "no GPS" row has mode fixNone and is left out, since the coordinates in its answer are
    // valid.
    if (n.fix.Kind == fixNone && n.mode != fixNone) {
      EXPECT_EQ(n.fix.Lat, 0);
      EXPECT_EQ(n.fix.Lon, 0);
    }
  }
}

TEST(SignalKNavigation, PositionFields) {
  skNav n = parse(fullNav());
  EXPECT_EQ(n.fix.Lat, 59.5);
  EXPECT_EQ(n.fix.Lon, 24.5);
  // Clock keeps the text as the server sent it, fraction included. Time is the parsed instant, so
  // it equals the one parsed from the shorter text below.
  EXPECT_EQ(n.fix.Clock, "2024-06-01T12:00:00.000Z");
  EXPECT_EQ(n.fix.Time, parseRFC3339("2024-06-01T12:00:00Z"));
  EXPECT_EQ(n.methodLeaf.Source, "gps.1");
}

TEST(SignalKNavigation, AnswersThatAreNotObjects) {
  // Includes valid JSON that is not an object, broken JSON, an empty body and two objects in a
  // row. All of them must end in the same message.
  for (const char* body : {"null", "[1,2]", "42", "\"x\"", "", "{", "{} {}", "<html></html>"}) {
    SCOPED_TRACE(body);
    skNavResult r = parseNavigation(body);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->code, "server_error");
    EXPECT_EQ(r.err->msg, "The Signal K server sent an unreadable answer. Try restarting it.");
    // Together with the error comes an empty record, so a caller that looks at nav anyway finds no
    // position in it.
    EXPECT_FALSE(r.nav.havePos);
    EXPECT_EQ(r.nav.mode, fixNone);  // an empty record
  }
  skNavResult empty = parseNavigation(" {} ");
  EXPECT_FALSE(empty.err);
  EXPECT_FALSE(empty.nav.havePos);
  // An empty object is a readable answer that has no data. It differs from an error by its mode:
  // fixGPS is the default when no method is sent, whereas the empty record above has fixNone.
  EXPECT_EQ(empty.nav.mode, fixGPS);
}

// Answers a hostile or broken server can send: deep nesting inside any leaf
// is refused before anything copies it, an out-of-range number only makes
// its own leaf absent, and huge answers cost time in proportion to their size.
TEST(SignalKNavigation, HostileAnswers) {
  const std::string good = fullNav().dump();
  // dump() writes no spaces, so the first and last characters are the braces. What remains can be
  // put behind another member to form a larger object.
  const std::string body = good.substr(1, good.size() - 2);  // members without braces
  // Arrays inside arrays, n levels deep. nested(3) is [[[]]].
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  for (const char* member : {"position", "headingTrue", "magneticVariation", "satellitesInView"}) {
    SCOPED_TRACE(member);
    // 160,000 levels in front of an otherwise good answer. The error must cover the whole answer,
    // so havePos is false although a complete position follows.
    std::string deep = std::string("{\"") + member + "\":{\"value\":" + nested(160'000) +
                       ",\"timestamp\":\"2024-01-01T00:00:00Z\"}," + body + "}";
    skNavResult r = parseNavigation(deep);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->code, "server_error");
    EXPECT_FALSE(r.nav.havePos);
  }
  {
    SCOPED_TRACE("moderate nesting in a value: only that leaf is unusable");
    std::string text = R"({"headingTrue":{"value":)" + nested(200) + R"(,"timestamp":"2024-01-01T00:00:00Z"},)" +
                       body + "}";
    skNavResult r = parseNavigation(text);
    // 200 levels are within what the reader accepts, so the answer as a whole is still used. An
    // array is no number, which makes just this heading unusable.
    ASSERT_FALSE(r.err);
    EXPECT_TRUE(r.nav.havePos);
    EXPECT_FALSE(r.nav.trueLeaf.number());
  }
  {
    SCOPED_TRACE("1e400 in a member the reader ignores");
    // 1e400 is too large for a double. It sits in a member that is not needed, so it must not cost
    // the boat its position.
    skNavResult r = parseNavigation(R"({"anchor":{"maxRadius":{"value":1e400}},)" + body + "}");
    ASSERT_FALSE(r.err);
    EXPECT_TRUE(r.nav.havePos);
    EXPECT_EQ(r.nav.fix.Lat, 59.5);
  }
  {
    SCOPED_TRACE("1e400 as the speed: only the speed is absent");
    json nav = fullNav();
    std::string text = nav.dump();
    // The eleven characters replaced are "value":5.0 with its quotes. The speed is the only leaf
    // with that value, so nothing else in the answer changes.
    text.replace(text.find("\"value\":5.0"), 11, "\"value\":1e400");
    skNavResult r = parseNavigation(text);
    ASSERT_FALSE(r.err);
    EXPECT_TRUE(r.nav.havePos);
    EXPECT_FALSE(r.nav.fix.Sog);
    EXPECT_TRUE(r.nav.fix.Cog);
  }
  {
    SCOPED_TRACE("1e400 as the latitude: no position");
    json nav = fullNav();
    std::string text = nav.dump();
    // The first 59.5 in the text is the latitude. Without a readable latitude there is no position
    // at all, unlike the speed above, which is simply left out.
    text.replace(text.find("59.5"), 4, "1e400");
    skNavResult r = parseNavigation(text);
    ASSERT_FALSE(r.err);
    EXPECT_FALSE(r.nav.havePos);
  }
  {
    // Quadratic reading took minutes for this; linear reading takes well
    // under a second even in a sanitizer build, so the bound below only
    // catches a return to quadratic cost.
    SCOPED_TRACE("a million members and a million empty objects");
    std::string text = "{\"satellitesInView\":{\"value\":[";
    for (int i = 0; i < 1'000'000; ++i) text += i ? ",{}" : "{}";
    text += "]},\"position\":{\"value\":{";
    // Each of these members ends with a comma, which is correct JSON because latitude and
    // longitude follow after the loop.
    for (int i = 0; i < 1'000'000; ++i) text += "\"m" + std::to_string(i) + "\":{},";
    text += "\"latitude\":1,\"longitude\":2},\"timestamp\":\"2024-01-01T00:00:00Z\"}}";
    auto started = std::chrono::steady_clock::now();
    skNavResult r = parseNavigation(text);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    ASSERT_FALSE(r.err);
    EXPECT_TRUE(r.nav.havePos);
    // Latitude comes after a million unknown members and must still be found.
    EXPECT_EQ(r.nav.fix.Lat, 1);
  }
  {
    SCOPED_TRACE("a cancelled poll stops reading");
    auto tok = Cancel::make();
    tok->cancel();
    // A string of 1,048,576 characters comes first, so there is a good deal to read before the
    // members that matter.
    std::string text = "{\"x\":\"" + std::string(1 << 20, 'a') + "\"," + body + "}";
    // The same text without a token parses, so the error in the next line can come only from the
    // cancelled token.
    EXPECT_FALSE(parseNavigation(text).err);
    EXPECT_TRUE(parseNavigation(text, tok.get()).err);
  }
}

TEST(SignalKNavigation, RealServerAnswers) {
  const std::string dir = std::string(ZELVAR_TESTDATA) + "/signalk/";
  {
    SCOPED_TRACE("NMEA 0183 sample: speed and course are hours away from the GLL position time");
    skNav n = parse(json::parse(readFile(dir + "navigation-sample.json")));
    EXPECT_TRUE(n.havePos);
    EXPECT_EQ(n.fix.Kind, fixGPS);
    EXPECT_DOUBLE_EQ(n.fix.Lat, 60.084266666666664);
    EXPECT_DOUBLE_EQ(n.fix.Lon, 23.538533333333334);
    EXPECT_EQ(n.fix.Clock, "2026-12-30T09:56:13.000Z");
    // The absent extras are the point here: the values are in the sample, but too far from the
    // position's time to describe the same moment.
    EXPECT_FALSE(n.fix.Sog);
    EXPECT_FALSE(n.fix.Cog);
    EXPECT_FALSE(n.fix.Sats);
    EXPECT_FALSE(n.fix.Quality);
    EXPECT_EQ(n.mode, fixGPS);
    EXPECT_FALSE(n.trueLeaf.Value);
  }
  {
    SCOPED_TRACE("NMEA 2000 sample");
    skNav n = parse(json::parse(readFile(dir + "navigation-n2k-sample.json")));
    EXPECT_EQ(n.fix.Kind, fixGPS);
    EXPECT_DOUBLE_EQ(n.fix.Lat, 59.7249198);
    EXPECT_DOUBLE_EQ(n.fix.Lon, 24.7366208);
    EXPECT_EQ(n.fix.Sog, 6.8);     // 3.5 m/s
    EXPECT_EQ(n.fix.Cog, 196.4);   // 3.4278 rad
    EXPECT_EQ(n.fix.Sats, 11);
    EXPECT_EQ(n.fix.Hdop, 0.8);
    EXPECT_EQ(n.fix.Quality, 1);   // "GNSS Fix" from the position's own source
    // The leaves keep the value as the server sent it, in radians. Turning a heading into degrees
    // is left to the step that stores it.
    EXPECT_EQ(n.trueLeaf.number(), 3.5448);
    EXPECT_EQ(n.trueLeaf.Source, "n2k-sample-data.160");
    EXPECT_EQ(n.variLeaf.number(), 0.1414);
    EXPECT_FALSE(n.magLeaf.Value);
  }
  {
    SCOPED_TRACE("both samples: the position comes from NMEA 0183, the GNSS method from NMEA 2000");
    skNav n = parse(json::parse(readFile(dir + "navigation-both-sample.json")));
    EXPECT_EQ(n.fix.Kind, fixGPS);
    EXPECT_DOUBLE_EQ(n.fix.Lat, 60.084266666666664);
    EXPECT_FALSE(n.fix.Quality);  // another $source
    EXPECT_FALSE(n.fix.Sats);     // 2014 against 2026
    EXPECT_FALSE(n.fix.Sog);
    EXPECT_EQ(n.mode, fixGPS);
  }
  // The first argument is the HTTP status. Server name and version are joined with a space into
  // one description.
  skDiscovery d = parseDiscovery(200, readFile(dir + "discovery-sample.json"));
  EXPECT_FALSE(d.err);
  EXPECT_EQ(d.desc, "signalk-server-node 2.23.0");
}

// ---------------------------------------------------------------- reader and State

namespace {

// Puts a reader in front of a real State that looks as if the input had just connected. The tests
// feed it answers and then look at the State from outside, as the rest of the program would.
struct ReaderFixture : ::testing::Test {
  State s;
  // Set up from s, so s has to stay declared before it.
  skReader rd{s};
  void SetUp() override {
    s.setConfigured(true);
    s.setInput("signalk");
    s.setConn(true, "Connected to Signal K at 127.0.0.1:3000", at(0));
  }
  // t is when the answer arrives on the simulated clock. The timestamps inside body are the
  // server's, and the tests move the two independently.
  void feed(double t, const json& body) { rd.accept(at(t), parse(body)); }
  // Copies the record while s.mu is held. Signal K data is filed under an empty talker and the
  // type SignalK; at() throws if nothing has been stored yet.
  record skRecord() {
    std::lock_guard g(s.mu);
    return s.talkers.at("").recs.at("SignalK");
  }
  // No value means that no record of this type exists. SKtrue and SKmag are kept apart, so each
  // can be checked by itself.
  std::optional<Heading> heading(const char* type) {
    std::lock_guard g(s.mu);
    auto it = s.hdg.recs.find(headingKey{"", type});
    if (it == s.hdg.recs.end()) return std::nullopt;
    return it->second;
  }
  std::string lastRecent() {
    std::lock_guard g(s.mu);
    // The Locked functions expect the caller to hold s.mu already, hence the guard just above.
    auto r = s.recentLocked();
    return r.empty() ? "" : r.back();
  }
};

// The smallest answer with a position. Its timestamp is the only thing the position tests need to
// vary.
json navAt(double posSecs, double lat = 59.5) {
  return {{"position", leaf({{"latitude", lat}, {"longitude", 24.5}}, ts(posSecs))}};
}

}  // namespace

TEST_F(ReaderFixture, StaleFirstTimestampUntilItMoves) {
  feed(0, navAt(0));
  EXPECT_EQ(lastRecent(), localHMS(at(0)) + "  59.500000, 24.500000  time 2024-06-01T12:00:00.000Z");
  record r = skRecord();
  // A first sighting cannot show whether the server is still getting data or repeating an old
  // value. The record is therefore dated an hour back, which keeps it too old to use.
  EXPECT_EQ(r.freshAt, at(0) - 1h);
  EXPECT_EQ(r.first, at(0));
  EXPECT_FALSE(r.moved);
  PositionJSON p = s.position(at(0.5));
  // The coordinates are valid, but the position is held back until the timestamp has moved once.
  EXPECT_FALSE(p.Valid);
  EXPECT_EQ(s.counts().first, 1u);

  // The server repeats the same timestamp: still stuck, and the record keeps
  // its first sighting.
  feed(2, navAt(0));
  r = skRecord();
  // The age is set again from the second answer, still an hour back, while first stays at the
  // first sighting.
  EXPECT_EQ(r.freshAt, at(2) - 1h);
  EXPECT_EQ(r.first, at(0));
  EXPECT_FALSE(s.position(at(2.5)).Valid);
  {
    std::lock_guard g(s.mu);
    // Only asks what would be chosen 11 s after the first sighting. Nothing is stored by it, so
    // the next answer can still arrive at 4 s.
    auto c = s.chooseLocked(at(11));
    EXPECT_FALSE(c.pick);
    EXPECT_EQ(c.reason, "gps_time_stuck");
  }

  // The timestamp moves: from now on every answer goes through the checks.
  feed(4, navAt(2));
  // The position's timestamp went from 0 to 2 s, which proves that it is live. The record counts
  // as fresh from this answer on.
  p = s.position(at(4.1));
  EXPECT_TRUE(p.Valid);
  EXPECT_EQ(p.Status, "live");
  EXPECT_EQ(p.Source, "SignalK");
  EXPECT_EQ(p.Lat, 59.5);
  EXPECT_TRUE(skRecord().moved);
  // All three answers are counted, the repeated one included.
  EXPECT_EQ(s.counts().first, 3u);
  EXPECT_EQ(s.typesSeen(at(4)), std::vector<std::string>{"SignalK"});
}

TEST_F(ReaderFixture, FreshRecordSurvivesRestart) {
  feed(0, navAt(0));
  feed(2, navAt(1));
  Instant freshAt = skRecord().freshAt;
  // The second answer moved the timestamp, so the record is dated with its arrival and not an hour
  // back.
  ASSERT_EQ(freshAt, at(2));
  // After an error the reader starts over; an unchanged timestamp then does
  // not push a fresh GPS record an hour back.
  rd.restart();
  feed(4, navAt(1));
  EXPECT_EQ(skRecord().freshAt, freshAt);
  EXPECT_TRUE(s.position(at(4.1)).Valid);
}

TEST_F(ReaderFixture, AnswersWithoutPosition) {
  feed(0, json::object());
  EXPECT_EQ(lastRecent(), localHMS(at(0)) + "  no position");
  EXPECT_TRUE(s.typesSeen(at(0)).empty());
  // An answer without a position still counts as an answer, which shows that the server is
  // talking.
  EXPECT_EQ(s.counts(), std::make_pair(std::uint64_t{1}, std::uint64_t{0}));
  {
    std::lock_guard g(s.mu);
    EXPECT_TRUE(s.talkers.empty());
  }

  // Latitude 91: no valid coordinates, but a fix of kind 0 is stored.
  feed(1, navAt(0, 91));
  EXPECT_EQ(lastRecent(), localHMS(at(1)) + "  position not available");
  // Latitude 91 stores a record without a fix, whereas the answer before it stored none. The State
  // can then tell a receiver without a position from one that is not there.
  EXPECT_EQ(skRecord().fix.Kind, fixNone);
  EXPECT_EQ(s.typesSeen(at(1)), std::vector<std::string>{"SignalK"});
  PositionJSON p = s.position(at(1.5));
  EXPECT_FALSE(p.Valid);

  // A position value that is a text counts as no position.
  json text = {{"position", leaf("59.5,24.5", ts(0))}};
  // A text is read as no position at all, so the recent line differs from that for latitude 91.
  feed(2, text);
  EXPECT_EQ(lastRecent(), localHMS(at(2)) + "  no position");
  EXPECT_EQ(s.counts().first, 3u);
}

TEST_F(ReaderFixture, MethodSimulatedBlocksPosition) {
  json body = fullNav();
  body["gnss"]["methodQuality"]["value"] = "Simulator mode";
  feed(0, body);
  // The position's timestamp moves with each answer, so staleness cannot be the reason for the
  // refusal. The method stays at 0 s, at most 2 s away and within its 10 s limit.
  body["position"]["timestamp"] = ts(1);
  feed(1, body);
  body["position"]["timestamp"] = ts(2);
  feed(2, body);
  PositionJSON p = s.position(at(2.1));
  EXPECT_FALSE(p.Valid);
  // The reason has to be the simulator, so that the user is told why a moving position is not
  // passed on.
  EXPECT_EQ(p.Reason, "simulated");
  EXPECT_EQ(p.FixQuality, 8);
}

TEST_F(ReaderFixture, HeadingStoredOnlyWhenItsTimestampMoves) {
  // Only the heading's timestamp and value change. The position stays at 0 s, since a heading
  // follows its own timestamp.
  auto withHeading = [](double hdgSecs, double rad) {
    json j = navAt(0);
    j["headingTrue"] = leaf(rad, ts(hdgSecs));
    return j;
  };
  feed(0, withHeading(0, 1.0));
  EXPECT_FALSE(heading("SKtrue"));  // the first sighting stores nothing
  feed(1, withHeading(0, 1.0));
  EXPECT_FALSE(heading("SKtrue"));  // nor does a repeated timestamp
  feed(2, withHeading(1, -1.0));
  ASSERT_TRUE(heading("SKtrue"));
  // -1.0 rad is -57.30 degrees, brought into the circle as 302.70. A heading is normalised, in
  // contrast to a course, which is dropped when negative.
  EXPECT_NEAR(*heading("SKtrue")->True, 302.70422048, 1e-6);
  EXPECT_EQ(heading("SKtrue")->src, "gps.1");
  EXPECT_EQ(s.position(at(2.1)).Heading, 302.7);
  // 8 s after it was stored the record is no longer used.
  EXPECT_FALSE(s.position(at(10.1)).Heading);

  feed(3, withHeading(2, 2.0));
  ASSERT_TRUE(heading("SKtrue"));
  // Out of range (more than 2 pi): the record goes at once, and the memory
  // of its timestamp with it.
  feed(4, withHeading(3, 7.0));
  // 7.0 rad is more than a full turn of 6.28, so it is an error and not an angle to wrap. The
  // earlier heading goes too, instead of being shown on.
  EXPECT_FALSE(heading("SKtrue"));
  // A good value again, but the timestamp memory is gone, so this one counts as a first sighting
  // and stores nothing. The next one, with a new timestamp, is stored.
  feed(5, withHeading(4, 2.0));
  EXPECT_FALSE(heading("SKtrue"));
  feed(6, withHeading(5, 2.0));
  EXPECT_TRUE(heading("SKtrue"));

  // After a restart the first answer is again a first sighting.
  rd.restart();
  feed(7, withHeading(6, 2.5));
  // Still the 2.0 rad stored at 6 s, about 114.59 degrees. The 2.5 rad that came after the restart
  // was only remembered by its timestamp.
  EXPECT_NEAR(*heading("SKtrue")->True, norm360(2.0 * 180 / 3.141592653589793), 1e-9);
}

TEST_F(ReaderFixture, MagneticHeadingAndVariation) {
  // The timestamps of heading and variation are separate arguments, because the distance between
  // the two decides whether the variation may be used.
  auto body = [](double hdgSecs, double variSecs, double vari) {
    json j = navAt(0);
    j["headingMagnetic"] = leaf(1.0, ts(hdgSecs));
    j["magneticVariation"] = leaf(vari, ts(variSecs));
    return j;
  };
  feed(0, body(0, 0, 0.05));
  feed(1, body(30, 0, 0.05));  // variation 30 s from the heading
  auto h = heading("SKmag");
  ASSERT_TRUE(h);
  // 1.0 rad is the magnetic heading by itself. The variation is stored beside it and added only
  // when the position is asked for.
  EXPECT_NEAR(*h->Mag, 57.29577951, 1e-6);
  ASSERT_TRUE(h->Vari);
  EXPECT_NEAR(*h->Vari, 2.86478897, 1e-6);
  // 57.30 and 2.86 degrees add up to a true heading of about 60.16. The sum goes through tidy
  // here, so it is compared in the same rounded form.
  EXPECT_EQ(s.position(at(1.1)).Heading, tidy(57.29577951308232 + 2.8647889756541161));

  // A variation of 0 is not taken: the earlier leaf stays in use.
  feed(2, body(31, 31, 0));
  ASSERT_TRUE(heading("SKmag"));
  EXPECT_TRUE(heading("SKmag")->Vari);

  // 61 s from the heading: no variation, so no heading, and the
  // magnetic-only flag shows why.
  feed(3, body(61, 0, 0.05));
  ASSERT_TRUE(heading("SKmag"));
  EXPECT_FALSE(heading("SKmag")->Vari);
  Snapshot snap = s.snapshot(at(3.1));
  // A magnetic heading without variation must not be shown as a true one. The position therefore
  // has no heading at all.
  EXPECT_FALSE(snap.report.Heading);
  EXPECT_TRUE(snap.magOnly);
}

TEST_F(ReaderFixture, SimulatorHeadingIsNotTrusted) {
  // Heading and method get the same timestamp in each answer, and the position stays at 0 s. The
  // source of the method is an argument, so the simulator can be this device or another one.
  auto body = [](double secs, const char* method, const std::string& methodSrc) {
    json j = fullNav();
    j["headingTrue"] = leaf(1.0, ts(secs));
    j["gnss"]["methodQuality"] = leaf(method, ts(secs), methodSrc);
    return j;
  };
  feed(0, body(0, "GNSS Fix", "gps.1"));
  // The second answer is needed because the first is only a sighting, so that there is a stored
  // heading for the simulator to remove.
  feed(1, body(1, "GNSS Fix", "gps.1"));
  ASSERT_TRUE(heading("SKtrue"));
  // The device now says its position is simulated: its heading record goes.
  feed(2, body(2, "Simulator mode", "gps.1"));
  // The heading comes from gps.1, the device that now reports a simulator, so even the record
  // stored earlier is removed.
  EXPECT_FALSE(heading("SKtrue"));
  feed(3, body(3, "Simulator mode", "gps.1"));
  EXPECT_FALSE(heading("SKtrue"));
  // A simulator on another device does not touch this one's heading (its
  // timestamp memory was left alone, so the next new one is stored).
  feed(4, body(4, "Simulator mode", "other.9"));
  EXPECT_TRUE(heading("SKtrue"));

  // A variation from the simulating device is not taken.
  json j = fullNav();
  j["magneticVariation"] = leaf(0.1, ts(0));
  j["gnss"]["methodQuality"]["value"] = "Simulator mode";
  // The heading part is used by itself here, without a State, so that lastVari can be looked at
  // directly.
  skHeadings hd;
  headingState hs;
  hd.accept(hs, at(0), parse(j));
  EXPECT_FALSE(hd.lastVari.Value);
  j["gnss"]["methodQuality"]["value"] = "GNSS Fix";
  hd.accept(hs, at(1), parse(j));
  // The same leaf with the same timestamp is taken as soon as the device stops reporting a
  // simulator, so the refusal leaves no mark on it.
  EXPECT_TRUE(hd.lastVari.Value);
}

// ---------------------------------------------------------------- URLs and redirects

TEST(SignalKClient, AddressesAndURLs) {
  // The display text is built for any input, so that an error message can show what was typed. The
  // URL is absent when host or port cannot form a valid one.
  struct {
    const char* host;
    int port;
    const char* display;
    std::optional<std::string> url;
  } cases[] = {
      {"192.168.1.20", 3000, "192.168.1.20:3000", "http://192.168.1.20:3000/signalk"},
      {"boat.local", 80, "boat.local:80", "http://boat.local:80/signalk"},
      {"fe80::1%eth0", 3000, "[fe80::1%eth0]:3000", "http://[fe80::1%25eth0]:3000/signalk"},
      {"fe80::1", 3000, "[fe80::1]:3000", "http://[fe80::1]:3000/signalk"},
      {"::1", 3000, "[::1]:3000", "http://[::1]:3000/signalk"},
      {"boat local", 3000, "boat local:3000", std::nullopt},
      {"boat/x", 3000, "boat/x:3000", std::nullopt},
      {"user@boat", 3000, "user@boat:3000", std::nullopt},
      {"fe80::zz", 3000, "[fe80::zz]:3000", std::nullopt},
      {"fe80::1%", 3000, "[fe80::1%]:3000", std::nullopt},
      {"", 3000, ":3000", std::nullopt},
      {"boat", 0, "boat:0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(skAddress(c.host, c.port), c.display);
    // The zone of an IPv6 address is written with %25 in the URL, because a bare percent sign
    // would start an escape there. The display text keeps the plain form.
    EXPECT_EQ(skURL(Config{"signalk", c.host, c.port, ""}, "/signalk"), c.url);
  }
}

TEST(SignalKClient, PortOf) {
  // A written port wins. Otherwise http stands for 80 and https for 443, with the scheme in any
  // letter case, and other schemes give an empty text. Colons in user info or in brackets are not
  // taken for the port.
  for (auto [url, port] : {std::pair{"http://10.0.0.1:8080/x", "8080"}, {"http://10.0.0.1/x", "80"},
                           {"HTTPS://boat", "443"}, {"ftp://boat/x", ""}, {"http://[fe80::1%25eth0]:3000/", "3000"},
                           {"https://[::1]/", "443"}, {"http://user:pw@boat:81/", "81"}}) {
    EXPECT_EQ(portOf(url), port) << url;
  }
}

TEST(SignalKClient, RedirectError) {
  // The address that was asked. A relative Location is resolved against it, and it supplies the
  // scheme for a Location that starts with two slashes.
  const std::string req = "http://192.168.1.20:3000/signalk/v1/api/vessels/self/navigation";
  // Builds the expected message for a target on another server. Only scheme, host and a written
  // port belong in it, so path, query and user info must be gone.
  auto elsewhere = [](const std::string& target) {
    return skError{"not_signalk",
                   "This address redirects to " + target +
                       ". If that is a Wi-Fi login page, log in to the network first. Otherwise check "
                       "the address and the port of your Signal K server (usually 3000)."};
  };
  // https on the configured host gives errHTTPS on any port. A page on the same host and port
  // gives errNotSignalK, and so does a Location that cannot be read. Any other target is named in
  // the message.
  struct {
    const char* legend;
    std::string location, request, host;
    skError want;
  } cases[] = {
      {"https on the same host", "https://192.168.1.20/", req, "192.168.1.20", errHTTPS},
      {"https on the same host, other port", "https://192.168.1.20:3443/x", req, "192.168.1.20", errHTTPS},
      {"host compared without regard to case", "HTTPS://Boat.Local/", "http://boat.local:3000/signalk",
       "boat.local", errHTTPS},
      {"IPv6 with a zone", "https://[fe80::1%25eth0]:3443/", "http://[fe80::1%25eth0]:3000/signalk",
       "fe80::1%eth0", errHTTPS},
      {"a page of the server itself", "/admin/", req, "192.168.1.20", errNotSignalK},
      {"a relative path", "admin/", req, "192.168.1.20", errNotSignalK},
      {"the same host and port written out", "http://192.168.1.20:3000/x", req, "192.168.1.20",
       errNotSignalK},
      {"port 80 written and implied", "http://boat/", "http://boat:80/signalk", "boat", errNotSignalK},
      {"another host", "http://10.0.0.1:8080/login", req, "192.168.1.20", elsewhere("http://10.0.0.1:8080")},
      {"the same host, another port", "http://192.168.1.20:8080/", req, "192.168.1.20",
       elsewhere("http://192.168.1.20:8080")},
      {"scheme-relative", "//10.0.0.1:81/x", req, "192.168.1.20", elsewhere("http://10.0.0.1:81")},
      {"user info is not shown", "http://user:pw@10.0.0.2/", req, "192.168.1.20", elsewhere("http://10.0.0.2")},
      {"https elsewhere", "https://portal.example/login?x=1", req, "192.168.1.20",
       elsewhere("https://portal.example")},
      {"no Location", "", req, "192.168.1.20", errNotSignalK},
      {"a space in the host", "http://exa mple/", req, "192.168.1.20", errNotSignalK},
      {"a port that is not a number", "http://10.0.0.1:80a/", req, "192.168.1.20", errNotSignalK},
      {"a control character", "http://10.0.0.1/\x01", req, "192.168.1.20", errNotSignalK},
      {"an unclosed bracket", "http://[fe80::1/", req, "192.168.1.20", errNotSignalK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    // The configured host is passed besides the request URL, because a zone looks different in the
    // two: %eth0 in the settings, %25eth0 in the URL.
    EXPECT_EQ(redirectError(c.location, c.request, c.host), c.want);
  }
  // The target is shown sanitised and cut to 200 characters.
  std::string longHost(300, 'a');
  skError e = redirectError("http://" + longHost + "\xc3\xa9/", req, "192.168.1.20");
  EXPECT_EQ(e.code, "not_signalk");
  EXPECT_NE(e.msg.find("redirects to http://aaa"), std::string::npos);
  EXPECT_EQ(e.msg.find(std::string(200, 'a')), std::string::npos);
  EXPECT_EQ(e.msg.find('\xc3'), std::string::npos);
}

// Three wordings that web servers use when plain HTTP reaches a TLS port. An ordinary "Bad
// Request" must not match, or a plain 400 would send the user looking for an HTTPS setting.
TEST(SignalKClient, MentionsHTTPSPort) {
  EXPECT_TRUE(mentionsHTTPSPort("Client sent an HTTP request to an HTTPS server.\n"));
  EXPECT_TRUE(mentionsHTTPSPort("<center>The plain HTTP request was sent to HTTPS port</center>"));
  EXPECT_TRUE(mentionsHTTPSPort("You're speaking plain HTTP to an SSL-enabled server port."));
  EXPECT_FALSE(mentionsHTTPSPort("Bad Request"));
  EXPECT_FALSE(mentionsHTTPSPort(""));
}

TEST(SignalKClient, NetErrorWording) {
  skError refused = skNetError(boost::asio::error::connection_refused, "192.168.1.20:3000");
  // The whole error is compared, code and text. A refusal points to the port, since the computer
  // did answer, while a timeout below points to the address and the network.
  EXPECT_EQ(refused, (skError{"disconnected",
                              "192.168.1.20:3000 refused the connection. Check the port number, and that "
                              "the Signal K server is running."}));
  skError timeout = skNetError(boost::asio::error::timed_out, "192.168.1.20:3000");
  EXPECT_EQ(timeout.msg,
            "No answer from 192.168.1.20:3000. Check the IP address, and that this computer is on the "
            "same network as the Signal K server.");
}

TEST(SignalKClient, Discovery) {
  auto doc = [](json endpoints, json server) {
    return json{{"endpoints", endpoints}, {"server", server}}.dump();
  };
  // The member v1 under endpoints is what marks a Signal K server. Only its presence counts, so
  // the row with null in its place passes too.
  json v1 = {{"v1", {{"version", "1.0"}}}};
  json srv = {{"id", "example-server"}, {"version", "1.2.3"}};
  struct {
    const char* legend;
    int status;
    std::string body;
    // An empty text is a valid result and means a server that does not name itself. It is not the
    // same as no value, which stands for an answer from something else.
    std::optional<std::string> desc;  // empty: errNotSignalK
  } cases[] = {
      {"a Signal K server", 200, doc(v1, srv), "example-server 1.2.3"},
      {"member names in other case", 200, json{{"Endpoints", v1}, {"SERVER", {{"ID", "x"}, {"Version", "2"}}}}.dump(),
       "x 2"},
      {"v1 of any JSON value", 200, doc({{"v1", nullptr}}, srv), "example-server 1.2.3"},
      {"no server member", 200, json{{"endpoints", v1}}.dump(), ""},
      {"server texts sanitised and trimmed", 200, doc(v1, {{"id", " a\tb "}, {"version", ""}}), "ab"},
      {"no v1", 200, doc({{"v2", 1}}, srv), std::nullopt},
      {"V1 is not v1", 200, doc({{"V1", 1}}, srv), std::nullopt},
      {"no endpoints", 200, json{{"server", srv}}.dump(), std::nullopt},
      {"endpoints not an object", 200, doc(json::array({"v1"}), srv), std::nullopt},
      {"server id a number", 200, doc(v1, {{"id", 5}}), std::nullopt},
      {"status 404", 404, doc(v1, srv), std::nullopt},
      {"not JSON", 200, "<html>router</html>", std::nullopt},
      {"trailing text", 200, doc(v1, srv) + "x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    // Names such as endpoints and server match in any letter case, but v1 does not. In the row
    // with the tab, " a\tb " becomes "ab": the tab is removed, the ends are trimmed, and the empty
    // version adds no space.
    skDiscovery d = parseDiscovery(c.status, c.body);
    if (c.desc) {
      EXPECT_FALSE(d.err);
      EXPECT_EQ(d.desc, *c.desc);
    } else {
      EXPECT_EQ(d.err, errNotSignalK);
    }
  }
}

// ---------------------------------------------------------------- against a fake server

namespace {

// The scripted fake server (tools/fake-signalk), started on free loopback
// ports, one per mode. Stopped when the object goes.
class FakeServer {
 public:
  explicit FakeServer(const std::vector<std::string>& args) {
#ifdef ZELVAR_CAN_SPAWN
    // out carries the tool's standard output to the test, in carries the test's end to the tool's
    // standard input. Index 0 is the reading end of each.
    int out[2], in[2];
    // Close-on-exec keeps these ends out of fake servers started later. One that inherited the
    // writing end of in would hold this tool's standard input open after the destructor has closed
    // it.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
    std::string tool = std::string(ZELVAR_GOLDEN) + "/../../tools/fake-signalk";
    // The writing end of the tool's standard input is kept open until the destructor, so that
    // input ends only when this object or the whole test process goes.
    std::vector<std::string> argv = {"python3", tool, "--stdin-eof-exit"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The pointers lead into the strings of argv, which must not change from here on. The list
    // ends with a null pointer, as the spawn call requires.
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copies made on descriptors 0 and 1 do not have the close-on-exec flag, so they are the
    // two pipe ends that stay open in the tool.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The test must give up its copies of the tool's ends. If out[1] stayed open here, the reading
    // loop below would never see the end of the output when the tool exits before READY.
    close(out[1]);
    close(in[0]);
    stdin_ = in[1];
    out_ = fdopen(out[0], "r");
    if (rc != 0) {
      // Marks that there is no process, so the destructor sends no signal. ready_ stays false,
      // which the tests check before they use a port.
      pid_ = -1;
      return;
    }
    char line[256];
    // Reads the tool's start-up lines. The constructor returns only once READY has come or the
    // output has ended, so after READY the ports are known.
    while (fgets(line, sizeof line, out_)) {
      std::string l(line);
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      if (l == "READY") {
        ready_ = true;
        break;
      }
      auto eq = l.find('=');
      // A line such as ok=40123 files port 40123 under the mode ok. Lines without an equals sign
      // are passed over.
      if (eq != std::string::npos) ports_[l.substr(0, eq)] = std::stoi(l.substr(eq + 1));
    }
#else
    (void)args;
#endif
  }
  ~FakeServer() {
#ifdef ZELVAR_CAN_SPAWN
    // The test matters beyond a failed start: kill with -1 would signal each process that the user
    // is allowed to signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      // Collects the exit status, so that ended servers do not pile up as zombies during the test
      // run.
      waitpid(pid_, &st, 0);
    }
    if (stdin_ >= 0) close(stdin_);
    if (out_) fclose(out_);
#endif
  }
  bool ready() const { return ready_; }
  // Throws for a mode that was not started, so a misspelt name ends the test instead of using a
  // wrong port.
  int port(const std::string& mode) const { return ports_.at(mode); }

 private:
  int pid_ = -1;
  int stdin_ = -1;
  FILE* out_ = nullptr;
  bool ready_ = false;
  std::map<std::string, int> ports_;
};

// In CI nothing may be skipped: the test command installs what this needs.
#define REQUIRE_FAKE(f)                                                                       \
  if (!(f).ready()) {                                                                         \
    if (const char* ci = std::getenv("CI"); ci && std::string_view(ci) == "true")             \
      FAIL() << "could not start tools/fake-signalk (needs python3 and openssl)";             \
    GTEST_SKIP() << "*** SKIPPED: could not start tools/fake-signalk (needs python3 and "     \
                    "openssl) ***";                                                           \
  }

Config cfgFor(int port, std::string token = "") { return Config{"signalk", "127.0.0.1", port, std::move(token)}; }


std::string fill(std::string text, const std::string& addr) {
  // Starts the search again after each replacement, so addr itself must not contain {addr}. The 6
  // is the length of that placeholder.
  for (std::size_t p; (p = text.find("{addr}")) != std::string::npos;) text.replace(p, 6, addr);
  return text;
}

}  // namespace

TEST(SignalKClient, ClassifiesEveryFailure) {
  const std::vector<std::string> modes = {
      "ok", "tls-alert", "tls", "https-400", "https-400-nginx", "bad-request", "redirect-https",
      "redirect-self", "redirect-elsewhere", "redirect-none", "401", "403", "503", "slow", "big",
      "endless", "drip", "endless-headers", "garbage", "close", "reset", "silent", "notjson", "nonav",
      "not-found"};
  // The modes are joined with commas into one argument, so a single process serves them all, each
  // on a port of its own.
  std::string modeArg;
  for (const auto& m : modes) modeArg += (modeArg.empty() ? "" : ",") + m;
  FakeServer fake({"--mode", modeArg});
  REQUIRE_FAKE(fake);

  enum Call { get, discover, fetch };
  const std::string kTimeout =
      "No answer from {addr}. Check the IP address, and that this computer is on the same network as "
      "the Signal K server.";
  const std::string kClosed = "The connection to {addr} was closed before it answered.";
  // One request and everything that must come of it. Code and message both empty mean success.
  struct Row {
    const char* mode;  // "" for a closed port
    Call call;
    std::string token;
    std::string code, msg;  // empty code: success
    // Compared only for rows that call skGet. A value of 0 means that no usable HTTP status was
    // received.
    int status;
    double maxSecs;
    // The lower bound proves for the slow modes that the client waited for its time limit, which
    // lies between 3.9 and 5.5 s, and did not fail early for another reason.
    double minSecs = 0;
    // The largest size_t stands for "not checked". The rows for too large answers expect exactly
    // kSkBodyLimit: the body is cut there and is no error.
    std::size_t bodySize = std::string::npos;
  };
  // The order matters in one place: the last check of the test takes the server's description from
  // row 0, so the discovery of "ok" has to stay first.
  std::vector<Row> rows = {
      {"ok", discover, "", "", "", 200, 1},
      {"ok", fetch, "", "", "", 200, 1},
      {"tls-alert", get, "", errHTTPS.code, errHTTPS.msg, 0, 1},
      {"tls", get, "", errHTTPS.code, errHTTPS.msg, 0, 1.5},
      {"https-400", get, "", errHTTPS.code, errHTTPS.msg, 400, 1},
      {"https-400-nginx", get, "", errHTTPS.code, errHTTPS.msg, 400, 1},
      {"bad-request", get, "", "", "", 400, 1},
      {"redirect-https", get, "", errHTTPS.code, errHTTPS.msg, 302, 1},
      {"redirect-self", get, "", errNotSignalK.code, errNotSignalK.msg, 302, 1},
      {"redirect-elsewhere", get, "", "not_signalk",
       "This address redirects to http://10.0.0.1:8080. If that is a Wi-Fi login page, log in to the "
       "network first. Otherwise check the address and the port of your Signal K server (usually 3000).",
       302, 1},
      {"redirect-none", get, "", errNotSignalK.code, errNotSignalK.msg, 302, 1},
      {"401", get, "", "access_denied",
       "The Signal K server requires an access token. Create one on the server and enter it in the "
       "settings.",
       401, 1},
      {"401", get, "wrong", "access_denied",
       "The Signal K server refused the access token. Check that it is complete, not expired, and "
       "allows reading.",
       401, 1},
      {"403", get, "", "access_denied",
       "The Signal K server requires an access token. Create one on the server and enter it in the "
       "settings.",
       403, 1},
      {"503", get, "", "server_error", "The Signal K server reports an internal error (503). Try restarting it.",
       503, 1},
      {"slow", get, "", "disconnected", kTimeout, 0, 5.5, 3.9},
      {"big", get, "", "", "", 200, 3, 0, kSkBodyLimit},
      {"endless", get, "", "", "", 200, 3, 0, kSkBodyLimit},
      {"drip", get, "", "disconnected", kTimeout, 0, 5.5, 3.9},
      {"endless-headers", get, "", errNotSignalK.code, errNotSignalK.msg, 0, 2},
      {"garbage", get, "", errNotSignalK.code, errNotSignalK.msg, 0, 1},
      {"close", get, "", "disconnected", kClosed, 0, 1},
      {"reset", get, "", "disconnected", kClosed, 0, 1},
      {"silent", get, "", "disconnected", kTimeout, 0, 5.5, 3.9},
      {"notjson", fetch, "", "server_error", "The Signal K server sent an unreadable answer. Try restarting it.",
       200, 1},
      {"nonav", fetch, "", errNoNavData.code, errNoNavData.msg, 200, 1},
      {"not-found", fetch, "", errNotSignalK.code, errNotSignalK.msg, 404, 1},
      {"", get, "", "disconnected",
       "{addr} refused the connection. Check the port number, and that the Signal K server is running.", 0, 1},
  };
  // Kept for the whole test, so that the port goes on refusing connections while the row for a
  // closed port runs.
  testutil::RefusingPort refusing;
  const int refusedPort = refusing.port();

  struct Got {
    skAnswer a;
    double secs = 0;
  };
  // Sized before anything starts. The rows run on three threads, and each writes only its own
  // element, which needs no lock as long as the vector does not grow.
  std::vector<Got> got(rows.size());
  // The row number is a parameter and so is copied into the coroutine. The rest is used by
  // reference and lives until runAll has returned, which is after the last row has ended.
  auto one = [&](std::size_t i) -> asio::awaitable<void> {
    const Row& r = rows[i];
    Config cfg = cfgFor(*r.mode ? fake.port(r.mode) : refusedPort, r.token);
    // Each row is timed by itself, from just before its request, because they all run at the same
    // time.
    auto t0 = std::chrono::steady_clock::now();
    auto tok = Cancel::make();
    if (r.call == get) {
      got[i].a = co_await skGet(tok, cfg, "/signalk/v1/api/vessels/self/navigation");
    } else if (r.call == discover) {
      skDiscovery d = co_await skDiscover(tok, cfg);
      got[i].a.err = d.err;
      // Fits a discovery into the same result as the other calls, so the checks below need no
      // separate branch. The description takes the place of the body.
      got[i].a.body = d.desc;
      got[i].a.status = 200;
    } else {
      skNavResult n = co_await skFetch(tok, cfg);
      got[i].a.err = n.err;
      // skFetch may succeed without a position. That is turned into an error here, so the "ok" row
      // passes only if a position was really read.
      if (!n.err && !n.nav.havePos) got[i].a.err = skError{"", "no position in the answer"};
    }
    got[i].secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  runAll([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // All rows at once: the slow ones overlap.
    for (std::size_t i = 0; i < rows.size(); ++i) asio::co_spawn(ex, one(i), asio::detached);
    // Ends while the rows are still under way. Their pending work keeps the context running, and
    // runAll returns when the last one is done.
    co_return;
  }());

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    const Got& g = got[i];
    SCOPED_TRACE(std::string(*r.mode ? r.mode : "closed port") + (r.token.empty() ? "" : " with a token"));
    std::string addr = "127.0.0.1:" + std::to_string(*r.mode ? fake.port(r.mode) : refusedPort);
    // Success includes the plain 400 of "bad-request": skGet passes that status on to its caller
    // and makes an error only of a 400 whose text speaks of HTTPS.
    if (r.code.empty() && r.msg.empty()) {
      EXPECT_FALSE(g.a.err) << g.a.err->msg;
      if (r.call == get) {
        EXPECT_EQ(g.a.status, r.status);
      }
    } else {
      ASSERT_TRUE(g.a.err);
      EXPECT_EQ(g.a.err->code, r.code);
      // The placeholder is filled in here because the port numbers are known only after the fake
      // server has started.
      EXPECT_EQ(g.a.err->msg, fill(r.msg, addr));
      if (r.call == get) {
        EXPECT_EQ(g.a.status, r.status);
      }
      // With an error the body must be empty, even where the server sent one, so a caller cannot
      // go on to read a login page as data.
      EXPECT_TRUE(g.a.body.empty());
    }
    if (r.bodySize != std::string::npos) {
      EXPECT_EQ(g.a.body.size(), r.bodySize);
    }
    // The upper bound catches a client that waits for its time limit although the failure was
    // already clear, as with a closed or refused connection.
    EXPECT_LE(g.secs, r.maxSecs);
    EXPECT_GE(g.secs, r.minSecs);
  }
  EXPECT_EQ(got[0].a.body, "fake-signalk 1.0.0");
}

TEST(SignalKClient, RequestHeaders) {
  FakeServer fake({"--mode", "ok"});
  REQUIRE_FAKE(fake);
  Config cfg = cfgFor(fake.port("ok"));
  auto [plain, withToken, log] = runAll([&]() -> asio::awaitable<std::tuple<skAnswer, skAnswer, skAnswer>> {
    auto tok = Cancel::make();
    // Sent one after the other, because the checks below find the requests by their place in the
    // server's log.
    skAnswer a = co_await skGet(tok, cfg, "/signalk");
    // A copy with a token, so that the first and last requests show that no authorization header
    // is sent without one.
    Config c2 = cfg;
    c2.Token = "secret-token.1";
    skAnswer b = co_await skGet(tok, c2, "/signalk/v1/api/vessels/self/navigation");
    // The fake answers this path with the requests it has received, this one included. That makes
    // three in the log.
    skAnswer l = co_await skGet(tok, cfg, "/__requests");
    co_return std::tuple{a, b, l};
  }());
  ASSERT_FALSE(plain.err);
  ASSERT_FALSE(withToken.err);
  EXPECT_EQ(withToken.status, 200);
  json reqs = json::parse(log.body);
  ASSERT_EQ(reqs.size(), 3u);
  json h0 = reqs[0]["headers"], h1 = reqs[1]["headers"];
  EXPECT_EQ(reqs[0]["path"], "/signalk");
  EXPECT_EQ(h0["accept"], "application/json");
  EXPECT_EQ(h0["host"], "127.0.0.1:" + std::to_string(fake.port("ok")));
  // The client asks for the connection to be closed after the answer, so each request has a
  // connection of its own.
  EXPECT_EQ(h0["connection"], "close");
  // No header at all, rather than one with an empty token.
  EXPECT_FALSE(h0.contains("authorization"));
  EXPECT_EQ(h1["authorization"], "Bearer secret-token.1");
}

TEST(SignalKClient, IPv6Loopback) {
  FakeServer fake({"--host", "::1", "--mode", "ok,redirect-https"});
  REQUIRE_FAKE(fake);
  // (Named configs: GCC 12 destroys a braced temporary inside co_await twice.)
  Config cfg{"signalk", "::1", fake.port("ok"), ""};
  Config toHTTPS{"signalk", "::1", fake.port("redirect-https"), ""};
  auto [d, redirect, log] = runAll([&]() -> asio::awaitable<std::tuple<skDiscovery, skAnswer, skAnswer>> {
    auto tok = Cancel::make();
    skDiscovery a = co_await skDiscover(tok, cfg);
    skAnswer b = co_await skGet(tok, toHTTPS, "/signalk");
    skAnswer l = co_await skGet(tok, cfg, "/__requests");
    co_return std::tuple{a, b, l};
  }());
  ASSERT_FALSE(d.err) << d.err->msg;
  EXPECT_EQ(d.desc, "fake-signalk 1.0.0");
  EXPECT_EQ(redirect.err, errHTTPS);  // https://[::1]:port/ is the configured host
  json reqs = json::parse(log.body);
  // The address stands in brackets in the Host header, as it does in a URL, because otherwise its
  // colons would run into the port.
  EXPECT_EQ(reqs[0]["headers"]["host"], "[::1]:" + std::to_string(fake.port("ok")));
}

TEST(SignalKClient, CallerCancelEndsRequestAtOnce) {
  FakeServer fake({"--mode", "silent,tls"});
  REQUIRE_FAKE(fake);
  // Set inside the coroutine through the reference and read after runAll has returned, when the
  // coroutine is over.
  double tlsSecs = 0;
  auto [secs, err, tlsOk, tlsPlain] = runAll([&]() -> asio::awaitable<std::tuple<double, std::optional<skError>, bool, bool>> {
    auto ex = co_await asio::this_coro::executor;
    auto tok = Cancel::make();
    asio::steady_timer t(ex, 300ms);
    // The handler holds its own copy of the pointer to the token, which keeps the token alive for
    // as long as the timer may fire.
    t.async_wait([tok](auto) { tok->cancel(); });
    auto t0 = std::chrono::steady_clock::now();
    // The "silent" server takes the connection and says nothing. Only the cancel after 300 ms can
    // end this call before the client's time limit of about 4 s.
    skAnswer a = co_await skGet(tok, cfgFor(fake.port("silent")), "/signalk");
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // A new token for each probe, because tok has been cancelled by now and would end the probe at
    // once.
    bool yes = co_await speaksTLS(Cancel::make(), "127.0.0.1:" + std::to_string(fake.port("tls")));
    t0 = std::chrono::steady_clock::now();
    bool no = co_await speaksTLS(Cancel::make(), "127.0.0.1:" + std::to_string(fake.port("silent")));
    tlsSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    co_return std::tuple{s, a.err, yes, no};
  }());
  // Well above the 300 ms of the timer and well below the time limit, so the end must have come
  // from the cancel.
  EXPECT_LT(secs, 1.0);
  EXPECT_EQ(err, errNotSignalK);  // callers ignore what a cancelled request gives
  EXPECT_TRUE(tlsOk);
  EXPECT_FALSE(tlsPlain);
  EXPECT_NEAR(tlsSecs, 2.2, 0.5);  // the TLS probe's own limit
}

// ---------------------------------------------------------------- polling input

namespace {

// The part of the State that a user sees of the connection. A run is checked by comparing the list
// of these with the expected one.
struct ConnView {
  bool connected;
  std::string detail, code;
  friend bool operator==(const ConnView&, const ConnView&) = default;
};
// Lets the test framework print the states in readable form when two lists differ.
std::ostream& operator<<(std::ostream& o, const ConnView& v) {
  return o << "{" << v.connected << ", \"" << v.detail << "\", \"" << v.code << "\"}";
}

// One run of the input against a fake, with the connection states it showed.
struct PollRun {
  std::string legend;
  // The second argument must be the name of the mode, because the test takes it from there to look
  // up the port.
  std::vector<std::string> fakeArgs;
  Duration runFor;
  std::unique_ptr<FakeServer> fake;
  State state;
  // Declared after state, which it works on, so it is destroyed before it.
  std::unique_ptr<Source> src;
  // Filled by the run's watcher thread, and read by the test only after that thread has been
  // joined.
  std::vector<ConnView> seen;
  std::vector<double> navTimes;  // when the fake received each navigation poll
  double stoppedAfter = 0;       // seconds from the stop to the end of the input
};

}  // namespace

TEST(SignalKInput, FailureCountingAndTiming) {
  const std::string nav = "/signalk/v1/api/vessels/self/navigation";
  std::vector<std::unique_ptr<PollRun>> runs;
  // Each run is held by a pointer, so it keeps its address while the list grows. Watchers and
  // coroutines hold on to that address later.
  auto add = [&](std::string legend, std::vector<std::string> args, Duration d) {
    auto r = std::make_unique<PollRun>();
    r->legend = std::move(legend);
    r->fakeArgs = std::move(args);
    r->runFor = d;
    runs.push_back(std::move(r));
  };
  // A quarter of the program's period (2 s) and half its least pause
  // (200 ms). A run lasts its polls and half a second.
  const SignalKTimings poll{.period = 500ms, .minPause = 100ms};
  // A run of 3 * p + 500ms ends at 2.0 s. That leaves room for polls at about 0, 0.5, 1.0 and 1.5
  // s, and so for the three gaps measured at the end.
  const Duration p = poll.period;
  // The answers take 100 ms, so that each state lasts long enough to be seen.
  add("one failure while connected passes unreported", {"--mode", "ok", "--fail", "2:503", "--delay", "0.1"},
      3 * p + 500ms);
  add("two failures in a row are shown", {"--mode", "ok", "--fail", "2,3:503", "--delay", "0.1"},
      3 * p + 500ms);
  add("a refused token is shown at once", {"--mode", "ok", "--fail", "2:401", "--delay", "0.1"},
      2 * p + 500ms);
  add("failures before the first success are shown", {"--mode", "ok", "--fail", "1,2:503", "--delay", "0.1"},
      2 * p + 500ms);
  // Answers that take longer than the period (a quarter more); three polls
  // take at least 1.45 s.
  add("a slow server is polled the least pause after each answer", {"--mode", "ok", "--delay", "0.625"},
      2500ms);
  add("no navigation data counts as connected", {"--mode", "nonav", "--delay", "0.1"},
      p + 500ms);
  add("a stop during a slow request writes nothing", {"--mode", "slow"},
      p);
  for (auto& r : runs) {
    // All servers are started before the first watcher. REQUIRE_FAKE may leave the test at this
    // point, and a std::thread destroyed without a join would end the program.
    r->fake = std::make_unique<FakeServer>(r->fakeArgs);
    REQUIRE_FAKE(*r->fake);
  }

  std::atomic<bool> done{false};
  std::vector<std::thread> watchers;
  for (auto& r : runs) {
    // The watcher looks every 5 ms and keeps a state only when it differs from the last one. A
    // state shorter than that can be missed, which is why the answers are delayed. The pointer is
    // copied, as the loop variable changes.
    watchers.emplace_back([&done, run = r.get()] {
      while (!done) {
        ConnView v;
        {
          // The three fields are copied under one lock, so they belong to the same moment. Read
          // one by one they could show a mix that never existed.
          std::lock_guard g(run->state.mu);
          v = {run->state.connected, run->state.detail, run->state.code};
        }
        // (The detail is empty only before the input has started.)
        if (!v.detail.empty() && (run->seen.empty() || !(run->seen.back() == v))) run->seen.push_back(v);
        std::this_thread::sleep_for(5ms);
      }
    });
  }

  asio::io_context io;
  for (auto& r : runs) {
    // Copied out of the run, and captured by value below, because the coroutine starts only after
    // this turn of the loop has ended.
    std::string mode = r->fakeArgs[1];
    r->src = std::make_unique<Source>(r->state, io.get_executor());
    asio::co_spawn(io, [&, run = r.get(), mode]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto tok = Cancel::make();
      Config cfg = cfgFor(run->fake->port(mode));
      asio::steady_timer t(ex, run->runFor);
      // Belongs to the coroutine. The handler below may refer to it, since the coroutine goes no
      // further than runSignalK until the cancel has come.
      std::chrono::steady_clock::time_point stopAt;
      t.async_wait([tok, &stopAt](auto) {
        // Taken before the cancel, so the time measured covers all that the input does to stop.
        stopAt = std::chrono::steady_clock::now();
        tok->cancel();
      });
      // Runs until the token is cancelled. The short timings are passed in here, so the test takes
      // seconds and still goes through the real loop.
      co_await runSignalK(*run->src, tok, cfg, poll);
      run->stoppedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopAt).count();
      // The log is fetched after the input has ended, so it holds all of the input's polls. tok is
      // cancelled by now, hence a new token.
      skAnswer log = co_await skGet(Cancel::make(), cfg, "/__requests");
      for (const auto& q : json::parse(log.body, nullptr, false))
        if (q["path"] == nav) run->navTimes.push_back(q["t"].get<double>());
    }, asio::detached);
  }
  std::thread t1([&] { io.run(); });
  io.run();
  t1.join();
  // Ten looks of the watchers, enough for them to pick up a state written just before the end.
  std::this_thread::sleep_for(50ms);
  done = true;
  // Only after these joins may the lists in seen be read without a lock.
  for (auto& w : watchers) w.join();

  auto addr = [](const PollRun& r, const std::string& mode) {
    return "127.0.0.1:" + std::to_string(r.fake->port(mode));
  };
  auto connecting = [&](const PollRun& r, const std::string& m) {
    return ConnView{false, "Connecting to " + addr(r, m) + " ...", ""};
  };
  auto connected = [&](const PollRun& r, const std::string& m) {
    return ConnView{true, "Connected to Signal K at " + addr(r, m), ""};
  };
  // Written out once, because the same error is expected in two runs: after two failures in a row,
  // and before the first success.
  const ConnView err503{false, "The Signal K server reports an internal error (503). Try restarting it.",
                        "server_error"};
  const ConnView denied{false,
                        "The Signal K server requires an access token. Create one on the server and "
                        "enter it in the settings.",
                        "access_denied"};
  // The states every run must have shown, in order.
  std::vector<std::vector<ConnView>> want = {
      {connecting(*runs[0], "ok"), connected(*runs[0], "ok")},
      {connecting(*runs[1], "ok"), connected(*runs[1], "ok"), err503, connected(*runs[1], "ok")},
      {connecting(*runs[2], "ok"), connected(*runs[2], "ok"), denied, connected(*runs[2], "ok")},
      {connecting(*runs[3], "ok"), err503, connected(*runs[3], "ok")},
      {connecting(*runs[4], "ok"), connected(*runs[4], "ok")},
      {connecting(*runs[5], "nonav"), connected(*runs[5], "nonav")},
      {connecting(*runs[6], "slow")},
  };
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(runs[i]->legend);
    // The lists must match exactly. The single 503 of run 0 leaves no trace, and the stopped run 6
    // stays at "Connecting". In run 3 the second failure repeats the first one's state, so it adds
    // no entry.
    EXPECT_EQ(runs[i]->seen, want[i]);
    // The stop has to cut off a request in progress. Waiting for the slow server's answer or for
    // the client's time limit would take longer than this.
    EXPECT_LT(runs[i]->stoppedAfter, 1.0);
  }

  // The distances between neighbours, one fewer than there are times. With no time or a single one
  // the result is empty, and the size checks below report it.
  auto gaps = [](const std::vector<double>& t) {
    std::vector<double> g;
    for (std::size_t i = 1; i < t.size(); ++i) g.push_back(t[i] - t[i - 1]);
    return g;
  };
  const double period = std::chrono::duration<double>(poll.period).count();
  const double pause = std::chrono::duration<double>(poll.minPause).count();
  {
    SCOPED_TRACE("fast server: one poll every period");
    // The index follows the order of the add calls above, so a new run should be added at the end.
    auto g = gaps(runs[0]->navTimes);
    ASSERT_GE(g.size(), 3u) << ::testing::PrintToString(runs[0]->navTimes);
    // Without the period the polls would come 200 ms apart (answer and least
    // pause); a loaded machine moves single polls either way.
    for (double x : g) {
      // With a period of 0.5 s the gaps may lie between 0.35 and 0.9 s. That excludes polling
      // after the least pause, at 0.2 s, as well as leaving out a whole period, at 1.0 s.
      EXPECT_GE(x, 0.7 * period);
      EXPECT_LE(x, 1.8 * period);
    }
  }
  {
    SCOPED_TRACE("answers longer than the period: the next poll the least pause after each");
    auto g = gaps(runs[4]->navTimes);
    ASSERT_GE(g.size(), 2u) << ::testing::PrintToString(runs[4]->navTimes);
    // 625 ms of answer and the least pause; a loaded machine adds to the
    // answer, never takes away. Waiting out a whole period after each answer
    // would give at least 1125 ms, no pause 625 ms.
    for (double x : g) {
      // In numbers, at least 0.675 s and less than 1.125 s. Half of the least pause is given away,
      // since the fake notes the arrival of a request and not the moment it was sent.
      EXPECT_GE(x, 0.625 + pause / 2);
      EXPECT_LT(x, 0.625 + period);
    }
  }
  {
    SCOPED_TRACE("no navigation data: the reader still counts the answers");
    // Asked before the lock is taken below, as counts() is called without s.mu throughout these
    // tests.
    EXPECT_GE(runs[5]->state.counts().first, 1u);
    std::lock_guard g(runs[5]->state.mu);
    // The first eight characters are the time of day in the form HH:MM:SS, which depends on when
    // the test runs.
    EXPECT_EQ(runs[5]->state.recentLocked().back().substr(8), "  no position");
  }
  {
    SCOPED_TRACE("stopped during a slow request");
    // The request that was cut off must not be counted as an answer, nor leave anything else
    // behind in the State.
    EXPECT_EQ(runs[6]->state.counts().first, 0u);
  }
}
