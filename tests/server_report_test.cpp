// The diagnostic report, "/api/report", through App::routes on a real State,
// ConfigStore and Source: its sections and their order, its headers, its
// size bound, the method and the guard, and that no form of the token gets
// into it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "nmea_builder.h"
#include "platform/osname.h"
#include "server.h"
#include "text.h"
#include "version.h"

using namespace zelvar;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Position in degrees and minutes: 5418.000000,N is 54 degrees 18 minutes, so 54 + 18/60 = 54.3,
// the "lat: 54.3" the report must show. The A marks the fix as valid.
const std::string kRmc = testutil::withChecksum("GPRMC,120000.00,A,5418.000000,N,01009.000000,E,5.5,54.7,010624,,");
// The same fix one second earlier. Sent first, it lets kRmc arrive as a position whose clock has
// moved on.
const std::string kRmcBefore =
    testutil::withChecksum("GPRMC,115959.00,A,5418.000000,N,01009.000000,E,5.5,54.7,010624,,");

// Runs the real App on one thread: nothing in ioc proceeds unless drive() runs it. Members are
// destroyed in reverse order, so app, whose Source works on ioc's executor, goes before ioc.
class ReportTest : public ::testing::Test {
 protected:
  ReportTest() {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("zelvar-report-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir);
    auto state = std::make_unique<State>();
    // Source is given the State by reference before the pointer moves into App. Moving a
    // unique_ptr leaves the object where it is, so the reference stays good.
    auto src = std::make_unique<Source>(*state, ioc.get_executor());
    app = std::make_unique<App>(10190, std::make_unique<ConfigStore>((dir / "config.json").string()),
                                std::move(state), std::move(src));
  }
  // Stop() is a coroutine and finishes only while ioc runs, so it is driven here, before the
  // members are destroyed. The error_code form of remove_all keeps a failed removal from throwing
  // out of the destructor.
  ~ReportTest() override {
    auto f = asio::co_spawn(ioc, app->src->Stop(), asio::use_future);
    drive(f);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  template <class F>
  void drive(F& f) {
    // Polls the future without blocking and runs at most one handler per turn, waiting up to 20 ms
    // for it. An io_context that ran out of work is stopped and would return at once; restart()
    // makes it usable again.
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ioc.restart();
      ioc.run_one_for(std::chrono::milliseconds(20));
    }
  }
  // The default Host is the App's own address, which passes the guard. An exception thrown in the
  // handler comes out of f.get() and fails the test.
  HttpResponse call(std::string method, std::vector<std::pair<std::string, std::string>> headers = {
                                            {"Host", "127.0.0.1:10190"}}) {
    HttpRequest r;
    r.method = std::move(method);
    r.target = "/api/report";
    r.headers = std::move(headers);
    auto f = asio::co_spawn(ioc, app->routes(std::move(r)), asio::use_future);
    drive(f);
    return f.get();
  }
  // Puts settings straight into memory under the lock App uses for them; no file is written and no
  // input starts.
  void save(Config c) {
    std::unique_lock lock(app->cfgMu);
    app->cfg = std::move(c);
    app->hasCfg = true;
  }

  fs::path dir;
  asio::io_context ioc;
  std::unique_ptr<App> app;
};

// The heading lines, in order.
std::vector<std::string> headings(const std::string& text) {
  std::vector<std::string> out;
  // A last line without a line feed ends at text.size(); at then becomes size + 1, which ends the
  // loop.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view l(text.data() + at, end - at);
    if (l.starts_with("== ")) out.emplace_back(l);
    at = end + 1;
  }
  return out;
}

// Keeps the first ten characters of the UTC text, the date part used in the report's file name.
std::string utcDate(const Instant& t) { return utcMillisText(UtcTime(Duration(t.wallNs()))).substr(0, 10); }

}  // namespace

TEST_F(ReportTest, SectionsInOrderWithTheirContent) {
  save(Config{"tcp", "192.168.1.20", 10110});
  app->started = Instant::now() - 3725s;
  app->state->setConfigured(true);
  // One fixed moment for all the events below, so that the exact times expected in the report can
  // be worked out from it.
  const Instant now = Instant::now();
  app->state->setConn(false, "192.168.1.20:10110 refused the connection.", now - 30min);
  app->state->setConn(false, "An old error", now - 2h);  // older than an hour
  // Statuses that say what the input is doing are no errors.
  app->state->setConn(false, "Connecting to 192.168.1.20:10110 ...", now - 25min);
  app->state->setConn(false, "Listening on UDP port 10110, waiting for data from 10.0.0.5", now - 24min);
  app->state->setConn(false, "Paused while the connection is being tested", now - 23min);
  app->state->setConn(true, "Connected to 192.168.1.20:10110", now - 20s);
  // Asking for the position is what records a status change. Asked before the first sentence, it
  // leaves the no_data entry looked for further down.
  app->state->position(now - 10s);  // a first entry of the history
  app->state->ingest(kRmcBefore, now - 1s);
  app->state->ingest(kRmc, now);
  // Device bytes: control characters and invalid UTF-8.
  app->state->ingest("$GPXXX,\x01\x1b[2J,\xff\xfe\xc3(,end", now);

  // Taken on both sides of the call because the UTC date may change during it; either date is then
  // right.
  const Instant before = Instant::now();
  HttpResponse r = call("GET");
  const Instant after = Instant::now();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  const std::string disposition(r.header("Content-Disposition"));
  EXPECT_TRUE(disposition == "attachment; filename=\"zelvar-gps-bridge-report-" + utcDate(before) + ".txt\"" ||
              disposition == "attachment; filename=\"zelvar-gps-bridge-report-" + utcDate(after) + ".txt\"")
      << disposition;
  EXPECT_TRUE(isValidUtf8(r.body));
  // Where char is signed, the bytes of non-ASCII UTF-8 are negative and would fail the comparison
  // without the cast.
  for (char c : r.body) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 32) << int(c);

  EXPECT_EQ(headings(r.body), (std::vector<std::string>{
                                  "== Program ==",
                                  "== Operating system ==",
                                  "== Start ==",
                                  "== Settings ==",
                                  "== Position report ==",
                                  "== Devices ==",
                                  "== Status history (newest first) ==",
                                  "== Counters ==",
                                  "== Connection errors of the last hour (newest first) ==",
                                  "== Received lines (the last 500, oldest first) ==",
                              }));
  const std::string& b = r.body;
  auto has = [&](const std::string& s) { return b.find(s) != std::string::npos; };
  EXPECT_TRUE(has("\n== Program ==\nZelvar GPS bridge " + std::string(kVersion) + " (zelvar-gps-bridge)\n"));
  EXPECT_TRUE(has("\n== Operating system ==\n" + std::string(kOSName) + "\n"));
  EXPECT_TRUE(has("Started: " + utcMillisText(UtcTime(Duration(app->started.wallNs()))) + "\n"));
  // 3725 s is 3600 + 120 + 5. The second form allows for the clock reaching the next second before
  // the report is built.
  EXPECT_TRUE(has("Uptime: 1 h 2 min 5 s\n") || has("Uptime: 1 h 2 min 6 s\n"));
  EXPECT_TRUE(has("Saved: yes\nprotocol: tcp\nhost: 192.168.1.20\nport: 10110\nAccess token stored: no\n"));
  EXPECT_TRUE(has("Position address: http://127.0.0.1:10190/position\n"));
  EXPECT_TRUE(has("\nstatus: live\n"));
  EXPECT_TRUE(has("\nlat: 54.3\n"));
  EXPECT_TRUE(has("\n== Devices ==\nGP | RMC | position 0.0 s old | Used for the position\n"));
  // Newest first: live after no data.
  const std::size_t live = b.find("  live / ok  Receiving GPS position. (GP RMC)\n");
  EXPECT_NE(live, std::string::npos);
  const std::size_t noData = b.find("  no_data / ");
  EXPECT_NE(noData, std::string::npos);
  // A missing entry gives npos, the largest value, which would pass this comparison; hence the
  // separate check of noData above.
  EXPECT_LT(live, noData);
  // The two RMC lines count as sentences. The device line has no checksum and counts as bad, yet
  // it is still listed among the received lines.
  EXPECT_TRUE(has("Sentences: 2\nBad lines: 1\n"));
  EXPECT_TRUE(has("Sentence types (last 30 s): RMC\n"));
  // The error of the last hour with its time, not the older one.
  EXPECT_TRUE(has(utcMillisText(UtcTime(Duration((now - 30min).wallNs()))) +
                  "  192.168.1.20:10110 refused the connection.\n"));
  EXPECT_FALSE(has("An old error"));
  EXPECT_FALSE(has("Connecting to"));
  EXPECT_FALSE(has("Listening on"));
  EXPECT_FALSE(has("Paused while"));
  // The lines oldest first with their arrival, sanitised as the page shows them.
  const std::string nowAt = utcMillisText(UtcTime(Duration(now.wallNs())));
  // The control bytes 01 and 1B and the invalid bytes FF, FE and C3 are gone; the printable
  // characters around them, "[2J" and "(", stay.
  EXPECT_TRUE(has(utcMillisText(UtcTime(Duration((now - 1s).wallNs()))) + "  " + kRmcBefore + "\n" + nowAt + "  " +
                  kRmc + "\n" + nowAt + "  $GPXXX,[2J,(,end\n"));
}

// A state full to every bound: 500 lines of 1,000 bytes, 200 errors of the
// longest detail kept. The report stays within 256 KB and says what it cut.
TEST_F(ReportTest, BoundedWhenEveryPartIsFull) {
  // A long host, the highest port and a 4,000-character token make the settings part large as
  // well.
  save(Config{"signalk", std::string(200, 'h') + ".example", 65535, std::string(4000, 't')});
  const Instant now = Instant::now();
  app->state->setConfigured(true);
  // Each error changes the status twice: the history fills as well.
  for (int i = 0; i < 250; ++i) {
    // The number stands first so that it survives the cutting of the 3,000-character text and
    // shows which errors were kept. 250 rounds go beyond the 200 errors held.
    app->state->setConnCode(std::to_string(i) + " " + std::string(3000, 'e'), "access_denied", now - 1s);
    app->state->position(now - 1s);
    app->state->setConn(true, "Connected", now - 1s);
    app->state->position(now - 1s);
  }
  for (int i = 0; i < 500; ++i) app->state->ingest(std::to_string(i) + " " + std::string(1000, 'x'), now);

  HttpResponse r = call("GET");
  ASSERT_EQ(r.status, 200);
  RecordProperty("report_bytes", static_cast<int>(r.body.size()));
  // The limit is 256 * 1024 = 262,144 bytes, the figure the notes about left-out entries give.
  EXPECT_LE(r.body.size(), kReportLimit);
  for (const char* what : {"connection errors", "changes"})
    EXPECT_NE(r.body.find(std::string(" older ") + what + " left out: the report is limited to 262,144 bytes)\n"),
              std::string::npos)
        << what;
  // The newest of each are kept.
  EXPECT_NE(r.body.find("  249 eeee"), std::string::npos);
  EXPECT_NE(r.body.find("  499 xxxx"), std::string::npos);
  EXPECT_EQ(headings(r.body).back(), "== Received lines (the last 500, oldest first) ==");
}

TEST_F(ReportTest, GetOnly) {
  for (const char* m : {"POST", "HEAD", "PUT", "DELETE", "get"}) {
    SCOPED_TRACE(m);
    // With a JSON content type the POST gets past the guard, which would otherwise answer 415
    // before the method is looked at. Lower-case "get" is refused since method names are compared
    // exactly.
    HttpResponse r = call(m, {{"Host", "127.0.0.1:10190"}, {"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "method not allowed\n");
    EXPECT_EQ(r.header("Allow"), "GET");
  }
}

TEST_F(ReportTest, BehindTheGuard) {
  struct Case {
    const char* legend;
    // A list of pairs, not a map, so that one name can occur twice: in "two origins" the first
    // Origin alone would pass, and the second must still cause the refusal.
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"own page", {{"Host", "127.0.0.1:10190"}, {"Origin", "http://127.0.0.1:10190"}}, 200},
      {"foreign host", {{"Host", "evil.example:10190"}}, 403},
      {"foreign origin", {{"Host", "127.0.0.1:10190"}, {"Origin", "http://evil.example"}}, 403},
      {"two origins", {{"Host", "localhost:10190"}, {"Origin", "http://localhost:10190"}, {"Origin", "null"}}, 403},
  };
  app->state->ingest(kRmc, Instant::now());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    HttpResponse r = call("GET", c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.body, "forbidden\n");
      // A refused request must not be offered as a download either.
      EXPECT_EQ(r.header("Content-Disposition"), "");
    }
  }
}

// The token is not written, and where outside text quotes it (a server's
// message, a line a device sent) no form of it survives.
TEST_F(ReportTest, NoFormOfTheToken) {
  struct Case {
    // The base64 text is without padding. In the first token no character needs escaping, so its
    // URL form equals the token; the second has characters such as @ and /, which become %40 and
    // %2F.
    std::string token, base64, urlEncoded;
  } cases[] = {
      {"s3cr3t-token-ABCDEFGH-0123456789", "czNjcjN0LXRva2VuLUFCQ0RFRkdILTAxMjM0NTY3ODk",
       "s3cr3t-token-ABCDEFGH-0123456789"},
      {"p@ss/w+rd=?&x y", "cEBzcy93K3JkPT8meCB5", "p%40ss%2Fw%2Brd%3D%3F%26x%20y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    save(Config{"signalk", "127.0.0.1", 3000, c.token});
    const Instant now = Instant::now();
    // Quotes the token in each form outside text could carry, including its first eight characters
    // alone, as a server might shorten it.
    app->state->setConnCode("The server answered: bad token " + c.token + ", Basic " + c.base64 + "==, ?token=" +
                                c.urlEncoded + ", prefix " + c.token.substr(0, 8),
                            "access_denied", now);
    app->state->ingest("$GPTXT," + c.token + "," + c.base64 + "," + c.urlEncoded, now);
    HttpResponse r = call("GET");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("Access token stored: yes\n"), std::string::npos);
    // Shows that the quoting texts did reach the report with the token replaced. Without this, the
    // searches below would also pass on a report that had dropped them.
    EXPECT_NE(r.body.find("[hidden]"), std::string::npos);
    for (const std::string& form : {c.token, c.token.substr(0, 8), c.base64, c.urlEncoded})
      EXPECT_EQ(r.body.find(form), std::string::npos) << form << "\n" << r.body;
  }
}
