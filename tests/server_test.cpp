// The local web service without a socket: the routing table, the local-only
// guard, the JSON and plain-text replies, and the position, ping, status and
// settings handlers, called through App::routes on a real State, ConfigStore
// and Source.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/osname.h"
#include "platform/serial.h"
#include "server.h"
#include "text.h"
#include "nmea_builder.h"
#include "version.h"

using namespace zelvar;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// "$" + body + "*hh".
std::string nmea(const std::string& body) { return testutil::withChecksum(body); }

// Latitude 5418.000000,N is 54 degrees 18 minutes, or 54.3; longitude 01009.000000,E is 10 degrees
// 9 minutes, or 10.15. The last two fields, the magnetic variation, are empty.
const std::string kRmc = nmea("GPRMC,120000.00,A,5418.000000,N,01009.000000,E,5.5,54.7,010624,,");
// The same receiver a second earlier: after it, kRmc is a position whose
// clock has moved on.
const std::string kRmcBefore = nmea("GPRMC,115959.00,A,5418.000000,N,01009.000000,E,5.5,54.7,010624,,");

// Binding to port 0 lets the system pick an unused port. The socket closes on return, so the
// number can then be bound by the UDP input under test.
int freeUdpPort() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

// A fresh folder for each test, named from two random numbers so that test processes running side
// by side don't share a settings file. Removal uses the error_code form because a destructor must
// not throw.
struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("zelvar-server-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Headers passed in replace the default completely, so a caller that passes its own list must
// include a Host or the guard answers 403.
HttpRequest request(std::string method, std::string target,
                    std::vector<std::pair<std::string, std::string>> headers = {{"Host", "127.0.0.1:10190"}},
                    std::string body = "") {
  HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// Carries what the guard wants of a POST from the program's own page: our Host, the Origin that
// matches it, and a JSON content type. Tests of the settings handler can then fail only in the
// handler itself.
HttpRequest post(std::string target, std::string body) {
  return request("POST", std::move(target),
                 {{"Host", "127.0.0.1:10190"},
                  {"Origin", "http://127.0.0.1:10190"},
                  {"Content-Type", "application/json"}},
                 std::move(body));
}

// Names of the members of a JSON object text, in written order.
std::vector<std::string> memberOrder(const std::string& text) {
  // A parsed json object keeps its members sorted by name, so the written order has to be caught
  // while parsing. The callback sees keys in text order, and depth 1 is the outermost object:
  // {"b":{"x":1},"a":2} gives b, a and not x.
  std::vector<std::string> names;
  json::parser_callback_t cb = [&](int depth, json::parse_event_t ev, json& parsed) {
    if (ev == json::parse_event_t::key && depth == 1) names.push_back(parsed.get<std::string>());
    // Keeps the value just parsed; false would drop it from the result.
    return true;
  };
  // Text that isn't JSON throws here, which fails the calling test.
  json parsed = json::parse(text, cb);
  (void)parsed;
  return names;
}

// Builds an App on a real State, Source and ConfigStore and calls its routes as coroutines, with
// no socket in between. Everything runs on the test's own thread: handlers and input tasks advance
// only inside run(), drive() or runFor(), so between those calls a test can look at the App's
// state undisturbed.
class ServerTest : public ::testing::Test {
 protected:
  // The port is part of what the guard accepts as Host and Origin, so a derived fixture can ask
  // for another one.
  ServerTest(int port = 10190) { makeApp(port, dir.path / "config.json"); }

  // Separate from the constructor so that a test can replace the App with one whose settings path
  // differs.
  void makeApp(int port, const fs::path& cfgPath) {
    auto state = std::make_unique<State>();
    // Takes the State by reference, so it has to be made before the pointer is moved into App. The
    // object itself does not move.
    auto src = std::make_unique<Source>(*state, ioc.get_executor());
    app = std::make_unique<App>(port, std::make_unique<ConfigStore>(cfgPath.string()), std::move(state),
                                std::move(src));
  }

  // Inputs started by a save or a reconnect are still running at this point. They are stopped
  // while app and ioc exist, because the members are destroyed right after this body.
  ~ServerTest() override {
    if (app) run(app->stopInputs());
  }

  // Starts the coroutine on ioc, runs ioc until it has finished and returns its result. An
  // exception from the coroutine is rethrown by get() and fails the test.
  template <class T>
  T run(asio::awaitable<T> a) {
    auto f = asio::co_spawn(ioc, std::move(a), asio::use_future);
    drive(f);
    return f.get();
  }
  // Chosen over the template for coroutines without a result, as a plain function wins over an
  // equally good template. get() is still called, for the sake of exceptions.
  void run(asio::awaitable<void> a) {
    auto f = asio::co_spawn(ioc, std::move(a), asio::use_future);
    drive(f);
    f.get();
  }
  template <class F>
  void drive(F& f) {
    // Loops until the future is ready, one handler at a time. It has no time limit: a coroutine
    // waiting for something that only the test can release would keep it here for good.
    // SaveWaitsForTheOperationLock therefore doesn't use it until the lock is free.
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ioc.restart();
      ioc.run_one_for(std::chrono::milliseconds(20));
    }
  }
  // Runs the pool for a while (an input task may be running).
  void runFor(std::chrono::milliseconds d) {
    // restart() is needed because an earlier run may have left ioc stopped. run_for() returns
    // early when no work is left, so d is an upper limit.
    ioc.restart();
    ioc.run_for(d);
  }

  HttpResponse call(HttpRequest r) { return run(app->routes(std::move(r))); }

  // Changes the settings in memory only, without the store and without starting an input. With
  // withCfg false the values are there but count as not saved, which the "nothing saved" case of
  // the token test needs.
  void save(Config c, bool withCfg = true) {
    std::unique_lock lock(app->cfgMu);
    app->cfg = std::move(c);
    app->hasCfg = withCfg;
  }

  // The order of these three matters at the end: app is destroyed first, then ioc, and the folder
  // is removed last, when nothing can write into it any more.
  TempDir dir;
  asio::io_context ioc;
  std::unique_ptr<App> app;
};

// In the order the reply must carry them, since PositionMethods compares the first six headers as
// a list.
const std::vector<std::pair<std::string, std::string>> kCors = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "GET, OPTIONS"},
    {"Access-Control-Allow-Headers", "*"},
    {"Access-Control-Allow-Private-Network", "true"},
    {"Access-Control-Max-Age", "600"},
    {"Cache-Control", "no-store"},
};

}  // namespace

// ---- replies ----

TEST(Replies, WriteJSONAndWriteError) {
  HttpResponse r;
  // Set to another value beforehand to show that writeJSON replaces it where it stands:
  // Cache-Control stays first in the list and is not added a second time.
  r.set("Cache-Control", "no-cache");
  r.set("X-Other", "kept");
  writeJSON(r, 201, R"({"a":1})", true);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "{\"a\":1}\n");
  // Earlier values are replaced in place; other headers stay.
  std::vector<std::pair<std::string, std::string>> want = {
      {"Cache-Control", "no-store"}, {"X-Other", "kept"}, {"Content-Type", "application/json; charset=utf-8"}};
  EXPECT_EQ(r.headers, want);

  HttpResponse bad;
  // With false as the last argument the text given is dropped and a fixed JSON error goes out with
  // status 500, although the caller asked for 200. A half-written object thus never reaches the
  // page.
  writeJSON(bad, 200, "{\"a\":", false);
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "{\"error\":\"internal error\"}\n");

  // The header set before is kept, so an error reply from the position route can still be read by
  // a page of another origin. No Cache-Control is added here.
  HttpResponse e;
  e.set("Access-Control-Allow-Origin", "*");
  writeError(e, 405, "method not allowed");
  EXPECT_EQ(e.status, 405);
  EXPECT_EQ(e.body, "method not allowed\n");
  std::vector<std::pair<std::string, std::string>> wantE = {
      {"Access-Control-Allow-Origin", "*"},
      {"Content-Type", "text/plain; charset=utf-8"},
      {"X-Content-Type-Options", "nosniff"}};
  EXPECT_EQ(e.headers, wantE);
}

// ---- guard ----

TEST_F(ServerTest, GuardTable) {
  struct Case {
    const char* legend;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    // Compared only for refusals; rows with status 200 leave it empty and are checked against the
    // ping reply instead.
    std::string body;
  } cases[] = {
      {"own address", "GET", {{"Host", "127.0.0.1:10190"}}, 200, ""},
      {"localhost name", "GET", {{"Host", "localhost:10190"}}, 200, ""},
      {"name compared exactly", "GET", {{"Host", "LOCALHOST:10190"}}, 403, "forbidden\n"},
      {"rebound foreign name", "GET", {{"Host", "evil.example:10190"}}, 403, "forbidden\n"},
      {"bare address needs port 80", "GET", {{"Host", "127.0.0.1"}}, 403, "forbidden\n"},
      {"other port", "GET", {{"Host", "127.0.0.1:10191"}}, 403, "forbidden\n"},
      {"no Host", "GET", {}, 403, "forbidden\n"},
      {"own page", "GET", {{"Host", "127.0.0.1:10190"}, {"Origin", "http://127.0.0.1:10190"}}, 200, ""},
      {"own page by name", "GET", {{"Host", "localhost:10190"}, {"Origin", "http://localhost:10190"}}, 200, ""},
      {"origin must match the Host as sent", "GET",
       {{"Host", "127.0.0.1:10190"}, {"Origin", "http://localhost:10190"}}, 403, "forbidden\n"},
      {"other site, even for GET", "GET", {{"Host", "127.0.0.1:10190"}, {"Origin", "https://evil.example"}}, 403,
       "forbidden\n"},
      {"https origin of our own address", "GET",
       {{"Host", "127.0.0.1:10190"}, {"Origin", "https://127.0.0.1:10190"}}, 403, "forbidden\n"},
      {"empty Origin passes", "GET", {{"Host", "127.0.0.1:10190"}, {"Origin", ""}}, 200, ""},
      {"null Origin", "GET", {{"Host", "127.0.0.1:10190"}, {"Origin", "null"}}, 403, "forbidden\n"},
      {"POST without content type", "POST", {{"Host", "127.0.0.1:10190"}}, 415, "expected application/json\n"},
      {"POST as text", "POST", {{"Host", "127.0.0.1:10190"}, {"Content-Type", "text/plain"}}, 415,
       "expected application/json\n"},
      {"POST JSON with charset", "POST",
       {{"Host", "127.0.0.1:10190"}, {"Content-Type", "application/json; charset=utf-8"}}, 200, ""},
      {"content type prefix is case-sensitive", "POST",
       {{"Host", "127.0.0.1:10190"}, {"Content-Type", "Application/JSON"}}, 415, "expected application/json\n"},
      {"Host checked before content type", "POST", {{"Host", "evil.example:10190"}}, 403, "forbidden\n"},
      {"only POST is checked for JSON", "PUT", {{"Host", "127.0.0.1:10190"}}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    // Ping answers whatever the method, so a status other than 200 can come only from the guard.
    HttpResponse r = call(request(c.method, "/api/ping", c.headers));
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    } else {
      EXPECT_EQ(r.body, "{\"app\":\"zelvar-gps-bridge\",\"version\":\"" + std::string(kVersion) + "\"}\n");
    }
  }
}

// Clients leave the port out of Host when it is 80, the default for http. The bare names must
// therefore be accepted on this port, though GuardTable has them refused on 10190.
class ServerPort80Test : public ServerTest {
 protected:
  ServerPort80Test() : ServerTest(80) {}
};

TEST_F(ServerPort80Test, BareNamesOnPort80) {
  for (const char* host : {"localhost", "127.0.0.1", "localhost:80", "127.0.0.1:80"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(call(request("GET", "/api/status", {{"Host", host}})).status, 200);
  }
  // The port of the other fixture is a foreign one here.
  EXPECT_EQ(call(request("GET", "/api/status", {{"Host", "localhost:10190"}})).status, 403);
  // The Origin leaves out the default port in the same way, and still matches the bare Host.
  EXPECT_EQ(call(request("GET", "/api/status", {{"Host", "localhost"}, {"Origin", "http://localhost"}})).status,
            200);
}

// ---- routes ----

TEST_F(ServerTest, RoutingTable) {
  // The rows show the path being split from the query, decoded and then cleaned.
  // "/a/../api/ping?x=y" loses "a/.." and is redirected to "/api/ping" with "?x=y" put back;
  // "/api/%70ing" is already clean once decoded and is answered directly. A ".." above the root is
  // dropped, and a trailing slash survives the cleaning.
  struct Case {
    const char* legend;
    std::string method, target;
    int status;
    std::string location;  // for redirects
  } cases[] = {
      {"position", "GET", "/position", 200, ""},
      {"second name", "GET", "/position.json", 200, ""},
      {"query ignored", "GET", "/position?x=1", 200, ""},
      {"trailing slash is not the position", "GET", "/position/", 404, ""},
      {"unknown path", "GET", "/nothing", 404, ""},
      {"fonts folder", "GET", "/fonts/a.woff2", 404, ""},
      {"check, empty form", "POST", "/api/check", 400, ""},
      {"test, empty form", "POST", "/api/test", 400, ""},
      {"ping with slash falls to the page", "GET", "/api/ping/", 404, ""},
      {"status", "GET", "/api/status", 200, ""},
      {"config", "GET", "/api/config", 200, ""},
      {"escaped path is decoded", "GET", "/api/%70ing", 200, ""},
      {"bad escape", "GET", "/%zz", 400, ""},
      {"not a path", "GET", "api/ping", 400, ""},
      {"fonts without slash", "GET", "/fonts", 301, "/fonts/"},
      {"fonts without slash, query kept", "GET", "/fonts?v=2", 301, "/fonts/?v=2"},
      {"cleaned to fonts", "GET", "/./fonts", 301, "/fonts/"},
      {"doubled slash", "GET", "//api/ping", 301, "/api/ping"},
      {"dot-dot, query kept", "GET", "/a/../api/ping?x=y", 301, "/api/ping?x=y"},
      {"dot segment", "GET", "/./x", 301, "/x"},
      {"dot-dot above the root", "GET", "/../x", 301, "/x"},
      {"up to the root", "GET", "/x/..", 301, "/"},
      {"trailing slash kept", "GET", "/a//b/", 301, "/a/b/"},
      {"escapes written back", "GET", "/a%20b/./c", 301, "/a%20b/c"},
      {"redirect for any method", "POST", "/fonts", 301, "/fonts/"},
      {"server-wide OPTIONS", "OPTIONS", "*", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    // Sent with each row, whatever its method. Without the content type the POST rows would stop
    // at the guard with 415 and never reach the 400 or 301 they are meant to show.
    auto headers = std::vector<std::pair<std::string, std::string>>{{"Host", "127.0.0.1:10190"},
                                                                    {"Content-Type", "application/json"}};
    HttpResponse r = call(request(c.method, c.target, headers));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n");
    }
    if (c.status == 301) {
      EXPECT_EQ(r.header("Location"), c.location);
    }
  }
}

TEST_F(ServerTest, RedirectPageForGetOnly) {
  HttpResponse g = call(request("GET", "/fonts"));
  EXPECT_EQ(g.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(g.body, "<a href=\"/fonts/\">Moved Permanently</a>.\n\n");
  // Redirects apply to other methods too, but the short HTML page is for GET: here there is a
  // Location, no body and no content type. header() gives an empty text for a header that isn't
  // set.
  HttpResponse p = call(request("DELETE", "//x"));
  EXPECT_EQ(p.status, 301);
  EXPECT_EQ(p.header("Location"), "/x");
  EXPECT_TRUE(p.body.empty());
  EXPECT_EQ(p.header("Content-Type"), "");
}

TEST_F(ServerTest, EveryRouteButPositionIsGuarded) {
  // Host and Origin agree with each other, as they would for a name that was made to point at this
  // computer. Agreement is not enough; the Host itself must be ours.
  std::vector<std::pair<std::string, std::string>> foreign = {{"Host", "evil.example:10190"},
                                                              {"Origin", "http://evil.example:10190"}};
  // Includes paths that would end in 404. They give 403 as well, so the guard comes before the
  // search for a route and a foreign page can't find out which paths exist.
  for (const char* path : {"/", "/nothing", "/position/", "/fonts/a.woff2", "/favicon.ico", "/api/ping",
                           "/api/status", "/api/report", "/api/config", "/api/check", "/api/test", "/api/ports"}) {
    SCOPED_TRACE(path);
    HttpResponse r = call(request("GET", path, foreign));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "forbidden\n");
  }
  // The position is meant to be read by pages of other sites, so these two names answer in spite
  // of the foreign Host and Origin.
  for (const char* path : {"/position", "/position.json"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(call(request("GET", path, foreign)).status, 200);
  }
}

// ---- position ----

TEST_F(ServerTest, PositionMethods) {
  // Connected, then two sentences a second apart, so that the reply holds a real position instead
  // of the empty report given without data.
  app->state->setConn(true, "");
  app->state->ingest(kRmcBefore, Instant::now() - 1s);
  app->state->ingest(kRmc, Instant::now());

  struct Case {
    const char* legend;
    std::string method;
    int status;
  } cases[] = {
      {"read", "GET", 200},         {"headers only", "HEAD", 200}, {"preflight", "OPTIONS", 204},
      {"post", "POST", 405},        {"lower-case get", "get", 405}, {"delete", "DELETE", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    // A foreign Host and Origin on purpose: the position route has to answer them. The last header
    // is what a browser sends in a preflight before a public page may reach a local address.
    HttpResponse r = call(request(c.method, "/position",
                                  {{"Host", "zelvar.example"}, {"Origin", "https://zelvar.example"},
                                   {"Access-Control-Request-Private-Network", "true"}}));
    EXPECT_EQ(r.status, c.status);
    // Must stop the test on failure, since the next line takes six headers from the start and
    // would run past a shorter list.
    ASSERT_GE(r.headers.size(), kCors.size());
    EXPECT_EQ(std::vector(r.headers.begin(), r.headers.begin() + 6), kCors);
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    if (c.status == 204) {
      // Six CORS headers plus X-Content-Type-Options make seven: the preflight reply has no
      // content type, in keeping with its empty body.
      EXPECT_EQ(r.headers.size(), kCors.size() + 1);
      EXPECT_TRUE(r.body.empty());
    } else if (c.status == 405) {
      EXPECT_EQ(r.body, "method not allowed\n");
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    } else {
      // HEAD comes through this branch too, so at the level of App::routes it has the same body as
      // GET.
      EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
      ASSERT_FALSE(r.body.empty());
      EXPECT_EQ(r.body.back(), '\n');
      // The same report that the State gives for this moment.
      std::string want;
      JsonWriter w(want);
      // Without a backup: the main input in use.
      writeChosenPositionJSON(w, app->state->position(Instant::now()), FailoverPick{});
      json got = json::parse(r.body), exp = json::parse(want);
      // The two reports are made at slightly different moments, so the age may differ by some
      // milliseconds; the other members must be equal.
      got.erase("age_ms");
      exp.erase("age_ms");
      EXPECT_EQ(got, exp);
      // Comparing json objects ignores the order of members, so the order is compared on the
      // texts.
      EXPECT_EQ(memberOrder(r.body), memberOrder(want));
      // Rules out that two reports without a position were found equal.
      EXPECT_FALSE(got["lat"].is_null());
    }
  }
}

// ---- ping ----

TEST_F(ServerTest, PingAnswersAnyMethod) {
  // BREW is no standard method and "get" is in the wrong case: ping doesn't look at the method at
  // all. The content type is there for the POST, which the guard would refuse without it.
  for (const char* m : {"GET", "HEAD", "POST", "BREW", "get"}) {
    SCOPED_TRACE(m);
    HttpResponse r = call(request(m, "/api/ping", {{"Host", "localhost:10190"}, {"Content-Type", "application/json"}}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"app\":\"zelvar-gps-bridge\",\"version\":\"" + std::string(kVersion) + "\"}\n");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  }
}

// ---- status ----

TEST_F(ServerTest, StatusBeforeAnySave) {
  // PATCH shows that the status handler, unlike the settings handler, has no list of methods.
  HttpResponse r = call(request("PATCH", "/api/status"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  // The written order is part of what is tested, so a new member of the status reply has to be
  // entered here at its place.
  std::vector<std::string> order = {"app", "version", "os", "config", "has_token", "configured", "detail",
                                    "position", "sentences_per_sec", "sentences_total", "bad_lines", "types",
                                    "recent", "local_ips", "position_url", "heading_no_variation",
                                    "recent_at", "readers", "devices", "history", "in_use",
                                    "in_use_message", "backup"};
  EXPECT_EQ(memberOrder(r.body), order);
  // Checked on the raw text because the whole run of members matters: config ends after port, with
  // no token member, and has_token follows directly.
  EXPECT_NE(r.body.find(R"("config":{"protocol":"","host":"","port":0},"has_token":false,"configured":false,)"),
            std::string::npos)
      << r.body;
  json s = json::parse(r.body);
  EXPECT_EQ(s["in_use"], "main");
  EXPECT_EQ(s["in_use_message"], "");
  EXPECT_TRUE(s["backup"].is_null());
  EXPECT_EQ(s["app"], "Zelvar GPS bridge");
  EXPECT_EQ(s["version"], kVersion);
  EXPECT_EQ(s["os"], kOSName);
  EXPECT_EQ(s["types"], json::array());
  EXPECT_EQ(s["recent"], json::array());
  EXPECT_TRUE(s["local_ips"].is_array());
  EXPECT_EQ(s["sentences_total"], 0);
  EXPECT_EQ(s["sentences_per_sec"], 0);
  EXPECT_EQ(s["position_url"], "http://127.0.0.1:10190/position");
  EXPECT_EQ(s["heading_no_variation"], false);
  EXPECT_EQ(s["recent_at"], json::array());
  EXPECT_EQ(s["readers"], json::array());
  EXPECT_EQ(s["position"]["reason"], "not_configured");
  EXPECT_EQ(s["devices"], json::array());
  // The report of this very reply is the first change kept.
  ASSERT_EQ(s["history"].size(), 1u) << s["history"];
  EXPECT_EQ(s["history"][0]["status"], "disconnected");
  EXPECT_EQ(s["history"][0]["reason"], "not_configured");
  EXPECT_EQ(s["history"][0]["talker"], "");
  EXPECT_EQ(s["history"][0]["type"], "");
  // rfind(text, 0) gives 0 only when the address starts with the text. Loopback addresses and IPv6
  // ones, recognised by their colon, must not be listed. On a computer without a network the list
  // may be empty and the loop checks nothing.
  for (const auto& ip : s["local_ips"]) {
    EXPECT_NE(ip.get<std::string>().rfind("127.", 0), 0u) << ip;
    EXPECT_EQ(ip.get<std::string>().find(':'), std::string::npos) << ip;
  }
}

// The status reply shows the newest 20 changes of the report, newest first,
// and the talkers held with their verdicts.
TEST_F(ServerTest, StatusShowsTheNewestTwentyChangesAndTheDevices) {
  State& st = *app->state;
  st.setConfigured(true);
  st.setInput("network");
  // 30 changes: not connected, then connected and waiting, in turn.
  for (int i = 0; i < 30; ++i) {
    // Even numbers disconnect with a text holding the number, odd ones connect. Two neighbours
    // thus always differ, so each round counts as a change, and the number tells later which one
    // was kept.
    if (i % 2 == 0)
      st.setConn(false, "Can't connect " + std::to_string(i));
    else
      st.setConn(true, "Connected");
    // The change is recorded when the position is asked for, not by setConn. Without this call the
    // 30 rounds would leave no trace in the history.
    st.position(Instant::now());
  }
  // The V marks the fix as not valid: the device GP is known and heard, but it has no position to
  // give.
  st.ingest(nmea("GPRMC,120000.00,V,,,,,,,010624,,"), Instant::now());
  HttpResponse r = call(request("GET", "/api/status"));
  ASSERT_EQ(r.status, 200);
  json s = json::parse(r.body);
  const json& h = s["history"];
  // 31 changes have happened, the 30 above and the one made by this reply, of which 20 are shown.
  ASSERT_EQ(h.size(), 20u) << h;
  // The reply's own report is the newest change: receiving, no fix.
  EXPECT_EQ(h[0]["status"], s["position"]["status"]);
  EXPECT_EQ(h[0]["reason"], "no_satellite_fix");
  EXPECT_EQ(h[0]["message"], s["position"]["message"]);
  // Entry 0 was checked above. For k = 1 the change is number 29, for k = 19 it is number 11, the
  // oldest one shown.
  for (std::size_t k = 1; k < h.size(); ++k) {
    SCOPED_TRACE(k);
    // Change 29 (connected) comes second, then 28 (not connected) ...
    const int i = 30 - static_cast<int>(k);
    EXPECT_EQ(h[k]["status"], i % 2 == 0 ? "disconnected" : "no_data");
    EXPECT_EQ(h[k]["reason"], i % 2 == 0 ? "disconnected" : "waiting");
    if (i % 2 == 0) {
      EXPECT_EQ(h[k]["message"], "Not connected. Can't connect " + std::to_string(i));
    }
    // The times are texts of one fixed form, so comparing them as text compares the moments. Equal
    // ones are allowed, since several changes can fall within one millisecond.
    EXPECT_LE(h[k]["at"].get<std::string>(), h[k - 1]["at"].get<std::string>());
    EXPECT_EQ(h[k]["talker"], "");
    EXPECT_EQ(h[k]["type"], "");
  }
  ASSERT_EQ(s["devices"].size(), 1u) << s["devices"];
  EXPECT_TRUE(s["devices"][0]["position_age_ms"].is_number_integer());
  // The members in their order, and "history" after "devices".
  EXPECT_NE(r.body.find(R"("devices":[{"talker":"GP","types":["RMC"],"position_age_ms":)"), std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find(R"(,"verdict":"Refused: no satellite fix"}],"history":[{"at":")"), std::string::npos)
      << r.body;
}

// Reads of "/position" (GET and HEAD, not the preflight) show in the status
// reply, each origin as text with <, > and & escaped.
TEST_F(ServerTest, StatusNamesTheReadersOfThePosition) {
  const auto hostOnly = std::vector<std::pair<std::string, std::string>>{{"Host", "127.0.0.1:10190"}};
  // Copies the list and adds the Origin to the copy, so hostOnly stays fit for the read that has
  // no Origin.
  auto withOrigin = [&](std::string o) {
    auto h = hostOnly;
    h.emplace_back("Origin", std::move(o));
    return h;
  };
  call(request("GET", "/position", withOrigin("https://app.zelvar.example")));
  call(request("OPTIONS", "/position", withOrigin("https://preflight.example")));
  call(request("HEAD", "/position.json", withOrigin("https://app.zelvar.example")));
  // Holds markup and a control character, as a program that isn't a browser could send them.
  call(request("GET", "/position", withOrigin("https://x.example/<img src=x>&\x07")));
  call(request("GET", "/position", hostOnly));

  HttpResponse r = call(request("GET", "/api/status"));
  json s = json::parse(r.body);
  // Four reads by three readers; the preflight adds none. The last to read comes first, so the
  // request without an Origin is at 0 and the first site, which read by GET and then by HEAD, at
  // 2.
  ASSERT_EQ(s["readers"].size(), 3u) << r.body;
  EXPECT_EQ(s["readers"][0]["origin"], "a program on this computer");
  EXPECT_EQ(s["readers"][0]["reads_last_minute"], 1);
  // Parsing turns the escapes back into < and >, so the text reads as sent, apart from the control
  // character 07, which is gone.
  EXPECT_EQ(s["readers"][1]["origin"], "https://x.example/<img src=x>&");
  EXPECT_EQ(s["readers"][2]["origin"], "https://app.zelvar.example");
  EXPECT_EQ(s["readers"][2]["reads_last_minute"], 2);
  EXPECT_NE(r.body.find(R"("readers":[{"origin":"a program on this computer","last_read_ms":)"), std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find(R"(,"reads_last_minute":1},)"), std::string::npos) << r.body;
  for (const auto& rd : s["readers"]) EXPECT_GE(rd["last_read_ms"].get<std::int64_t>(), 0);
  // In the reply as sent the < must be escaped, so that the name can't start a tag if it ends up
  // in HTML.
  EXPECT_EQ(r.body.find("<img"), std::string::npos);
}

// The name appears in the status reply and in the report, so its spelling is fixed for each
// platform tested here. Other platforms get the lower-case check alone.
TEST(ServerOS, LowerCaseName) {
  std::string os = kOSName;
  for (char c : os) EXPECT_FALSE(c >= 'A' && c <= 'Z');
#if defined(__linux__)
  EXPECT_EQ(os, "linux");
#elif defined(_WIN32)
  EXPECT_EQ(os, "windows");
#endif
}

TEST_F(ServerTest, StatusWithDataAndTokenHidden) {
  const std::string token = "s3cret-T0ken-value";
  save(Config{"signalk", "boat.local", 3000, token});
  app->state->setConfigured(true);
  app->state->setConn(true, "");
  Instant now = Instant::now();
  app->state->ingest(kRmcBefore, now - 1s);
  app->state->ingest(kRmc, now);
  // Counted as a bad line and not as a sentence, yet kept among the recent lines, so a user can
  // see what the device really sends.
  app->state->ingest("garbage line", now);

  HttpResponse r = call(request("GET", "/api/status"));
  ASSERT_EQ(r.status, 200);
  // Searched in the raw reply, so the token would be found in whatever member it turned up.
  EXPECT_EQ(r.body.find(token), std::string::npos);
  json s = json::parse(r.body);
  EXPECT_EQ(s["config"], json::parse(R"({"protocol":"signalk","host":"boat.local","port":3000})"));
  EXPECT_EQ(s["has_token"], true);
  EXPECT_EQ(s["configured"], true);
  EXPECT_EQ(s["sentences_total"], 2);
  EXPECT_EQ(s["bad_lines"], 1);
  EXPECT_EQ(s["types"], json::array({"RMC"}));
  EXPECT_EQ(s["recent"], json::array({kRmcBefore, kRmc, "garbage line"}));
  EXPECT_FALSE(s["position"]["lat"].is_null());
  // Each line's arrival, in UTC with milliseconds.
  const std::string nowAt = utcMillisText(UtcTime(Duration(now.wallNs())));
  // One time per line, at the same index as in "recent"; the last two lines arrived at the same
  // moment and have equal times.
  EXPECT_EQ(s["recent_at"], json::array({utcMillisText(UtcTime(Duration((now - 1s).wallNs()))), nowAt, nowAt}));

  // Nor in the settings reply.
  HttpResponse g = call(request("GET", "/api/config"));
  EXPECT_EQ(g.body, "{\"config\":{\"protocol\":\"signalk\",\"host\":\"boat.local\",\"port\":3000},\"saved\":true}\n");
}

// Every reply stays valid UTF-8 when its texts come from outside in another
// encoding: an operating-system message in the ANSI code page (as a Windows
// error text in French would arrive) and raw device bytes in the recent
// lines.
TEST_F(ServerTest, RepliesStayValidUtf8) {
  // The byte E9 is an accented e in the Western European code page. In UTF-8 it would start a
  // sequence of three bytes, but the p after it can't continue one, so the byte is invalid there.
  const std::string ansi = "Nom de r\xE9pertoire non valide";
  // The bytes EF BF BD are U+FFFD, the replacement character. It takes the place of the one bad
  // byte, and the text around it stays.
  const std::string fixed = "Nom de r\xEF\xBF\xBDpertoire non valide";
  save(Config{"tcp", "10.0.0.5", 10110, ""});
  app->state->setConfigured(true);
  app->state->setConn(false, "Connection lost, reconnecting (" + ansi + ")");
  // Invalid bytes from the other direction, the device. They reach the status reply through the
  // list of recent lines.
  app->state->ingest("\xFF\xFE binary \xC3", Instant::now());

  for (const char* path : {"/position", "/api/status"}) {
    SCOPED_TRACE(path);
    HttpResponse r = call(request("GET", path));
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(isValidUtf8(r.body)) << r.body;
    // Both replies quote the connection's text, so both must hold the repaired form; a reply that
    // had merely dropped the text would not pass.
    EXPECT_NE(r.body.find(fixed), std::string::npos) << r.body;
    json j = json::parse(r.body);  // would throw on invalid UTF-8
    EXPECT_TRUE(j.is_object());
  }

  // Plain-text errors don't go through the JSON writer, so their repair is checked separately.
  HttpResponse e;
  writeError(e, 500, "Web server stopped: " + ansi);
  EXPECT_EQ(e.body, "Web server stopped: " + fixed + "\n");
}

// ---- settings ----

TEST_F(ServerTest, ConfigGetBeforeSave) {
  // Before the first save the settings have empty values and "saved" is false, by which a page can
  // tell this state from stored settings.
  HttpResponse r = call(request("GET", "/api/config"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"config\":{\"protocol\":\"\",\"host\":\"\",\"port\":0},\"saved\":false}\n");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
}

TEST_F(ServerTest, ConfigOtherMethods) {
  // HEAD is refused here, though the position route takes it. POST is missing from the list
  // because it is the save.
  for (const char* m : {"PUT", "HEAD", "get", "DELETE"}) {
    SCOPED_TRACE(m);
    HttpResponse r = call(request(m, "/api/config"));
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "method not allowed\n");
  }
}

TEST_F(ServerTest, ReadConfigBodyTable) {
  // Long enough to take the settings object past the size the handler reads. Put inside the object
  // it makes the form unreadable; the same amount of text after a complete object does no harm.
  const std::string longHost(20000, 'a');
  // Reused with text added behind it: reading stops at the end of the first JSON value, so what
  // follows isn't looked at, be it a brace, a NUL or 20,000 characters.
  const std::string valid = R"({"protocol":"tcp","host":"10.0.0.5","port":10110})";
  struct Case {
    const char* legend;
    std::string body;
    std::string message;  // empty: read, then the settings below
    Config want;
  } cases[] = {
      {"empty body", "", "Could not read the settings.", {}},
      {"not JSON", "protocol=tcp", "Could not read the settings.", {}},
      {"not an object", "[1,2]", "Could not read the settings.", {}},
      {"null", "null", "Could not read the settings.", {}},
      {"cut object", R"({"protocol":"tcp",)", "Could not read the settings.", {}},
      {"port as a string", R"({"protocol":"tcp","host":"10.0.0.5","port":"10110"})",
       "Could not read the settings.", {}},
      {"port with a fraction", R"({"protocol":"tcp","host":"10.0.0.5","port":10110.5})",
       "Could not read the settings.", {}},
      {"flag of the wrong type", R"({"protocol":"tcp","host":"10.0.0.5","port":1,"clear_token":"yes"})",
       "Could not read the settings.", {}},
      {"object longer than the limit", R"({"protocol":"tcp","host":")" + longHost + R"(","port":10110})",
       "Could not read the settings.", {}},
      {"valid", valid, "", {"tcp", "10.0.0.5", 10110, ""}},
      {"text after the value is not read", valid + " trailing {garbage", "", {"tcp", "10.0.0.5", 10110, ""}},
      {"value within the limit, body beyond it", valid + std::string(20000, 'x'), "", {"tcp", "10.0.0.5", 10110, ""}},
      {"names without regard to case, unknown ignored",
       R"({"PROTOCOL":"udp","Host":"","Port":2000,"extra":[1,{"a":2}]})", "", {"udp", "", 2000, ""}},
      {"normalised by validation", R"({"protocol":" TCP ","host":"http://192.168.1.50:10110/","port":0})", "",
       {"tcp", "192.168.1.50", 10110, ""}},
      {"tcp keeps no token", R"({"protocol":"tcp","host":"10.0.0.5","port":10110,"token":"abc"})", "",
       {"tcp", "10.0.0.5", 10110, ""}},
      {"refused by validation", R"({"protocol":"nmea","host":"boat.local","port":10110})",
       "Choose a GPS source.", {}},
      {"missing members", "{}", "Choose a GPS source.", {}},
      {"nested too deeply in an ignored member",
       R"({"protocol":"tcp","host":"10.0.0.5","port":10110,"x":)" + std::string(5000, '[') +
           std::string(5000, ']') + "}",
       "Could not read the settings.", {}},
      {"a NUL after the value is not read", valid + std::string(1, '\0') + "{", "", {"tcp", "10.0.0.5", 10110, ""}},
      {"port beyond any number", R"({"protocol":"tcp","host":"10.0.0.5","port":1e400})",
       "Could not read the settings.", {}},
      // Found by fuzzing: white space that trimming does not reach until the
      // scheme or the path is cut off; saved, it came back changed.
      {"line feed behind the scheme", R"({"protocol":"tcp","host":"http:\u000A16","port":10110})",
       "That doesn't look like an IP address or host name.", {}},
      {"form feed before the path", R"({"protocol":"tcp","host":"http://boat\f/a","port":10110})",
       "That doesn't look like an IP address or host name.", {}},
      {"em space before the path", R"({"protocol":"tcp","host":"http:.\u2003/19","port":10110})",
       "That doesn't look like an IP address or host name.", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    // Called directly instead of through the route, so that the settings read can be examined and
    // an accepted form neither writes the file nor starts an input.
    auto [cfg, msg] = app->readConfigBody(post("/api/config", c.body));
    EXPECT_EQ(msg, c.message);
    // After a refusal only the message counts; the settings that come with it are not looked at.
    if (c.message.empty()) {
      EXPECT_EQ(cfg.Protocol, c.want.Protocol);
      EXPECT_EQ(cfg.Host, c.want.Host);
      EXPECT_EQ(cfg.Port, c.want.Port);
      EXPECT_EQ(cfg.Token, c.want.Token);
    }
  }
}

TEST_F(ServerTest, StoredTokenKeptOnlyForTheSameServer) {
  struct Case {
    const char* legend;
    Config saved;
    bool hasSaved;
    std::string form;
    std::string token;
  } cases[] = {
      {"same server, empty field", {"signalk", "boat.local", 3000, "T1"}, true,
       R"({"protocol":"signalk","host":"boat.local","port":3000})", "T1"},
      {"host in other case", {"signalk", "boat.local", 3000, "T1"}, true,
       R"({"protocol":"signalk","host":"BOAT.LOCAL","port":3000})", "T1"},
      {"address pasted with scheme and port", {"signalk", "boat.local", 3000, "T1"}, true,
       R"({"protocol":"signalk","host":"http://boat.local:3000/","port":0})", "T1"},
      {"clear asked", {"signalk", "boat.local", 3000, "T1"}, true,
       R"({"protocol":"signalk","host":"boat.local","port":3000,"clear_token":true})", ""},
      {"other port", {"signalk", "boat.local", 3000, "T1"}, true,
       R"({"protocol":"signalk","host":"boat.local","port":3001})", ""},
      {"other host", {"signalk", "boat.local", 3000, "T1"}, true,
       R"({"protocol":"signalk","host":"other.local","port":3000})", ""},
      {"new token replaces", {"signalk", "boat.local", 3000, "T1"}, true,
       R"({"protocol":"signalk","host":"boat.local","port":3000,"token":"T2"})", "T2"},
      {"saved input is not Signal K", {"tcp", "boat.local", 3000, "T1"}, true,
       R"({"protocol":"signalk","host":"boat.local","port":3000})", ""},
      {"form is not Signal K", {"signalk", "boat.local", 3000, "T1"}, true,
       R"({"protocol":"tcp","host":"boat.local","port":3000})", ""},
      {"nothing saved", {"signalk", "boat.local", 3000, "T1"}, false,
       R"({"protocol":"signalk","host":"boat.local","port":3000})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    // Sets the saved settings anew for each row, so no row depends on the one before.
    save(c.saved, c.hasSaved);
    auto [cfg, msg] = app->readConfigBody(post("/api/config", c.form));
    EXPECT_EQ(msg, "");
    EXPECT_EQ(cfg.Token, c.token);
  }
}

TEST_F(ServerTest, SaveRefusedForms) {
  HttpResponse r = call(post("/api/config", R"({"protocol":"tcp","host":"x","port":"1"})"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"Could not read the settings.\"}\n");
  r = call(post("/api/config", R"({"protocol":"tcp","host":"","port":10110})"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"Enter the NMEA device's IP address.\"}\n");
  // A refused form must leave no trace, neither a file nor settings in memory.
  EXPECT_FALSE(fs::exists(dir.path / "config.json"));
  EXPECT_FALSE(app->saved().second);
}

// ---- the backup GPS's settings ----

TEST_F(ServerTest, BackupSettingsTable) {
  // The three main inputs are written without the outer braces, so that body() can add a backup
  // member behind them.
  const std::string tcpMain = R"("protocol":"tcp","host":"10.0.0.5","port":10110)";
  const std::string udpMain = R"("protocol":"udp","host":"","port":10110)";
  const std::string serialMain = R"("protocol":"serial","device":"/dev/ttyUSB0","baud":4800)";
  // An empty backup leaves the member out altogether, which is a different form from "backup":
  // null. Both must mean that there is no backup.
  auto body = [](const std::string& main, const std::string& backup) {
    return "{" + main + (backup.empty() ? "" : ",\"backup\":" + backup) + "}";
  };
  // The rows follow the checks in order: first the main input by its own rules, then the backup by
  // the same rules with "Backup GPS: " before the message, then whether both are one input, and
  // last whether they would need the same UDP port or serial port. Two UDP inputs on port 10110
  // with different senders are not the same input, but both would have to listen on that port. TCP
  // and Signal K at one address are allowed, as the protocols differ.
  struct Case {
    const char* legend;
    std::string body;
    std::string message;  // empty: accepted
    std::string backup;   // accepted: the backup's short name, empty for none
  } cases[] = {
      {"no backup", body(tcpMain, ""), "", ""},
      {"backup null", body(tcpMain, "null"), "", ""},
      {"serial backup", body(tcpMain, R"({"protocol":"serial","device":"/dev/pts/7","baud":0})"), "", "/dev/pts/7"},
      {"backup normalised as the main is",
       body(tcpMain, R"({"protocol":" TCP ","host":"http://10.0.0.6:2000/","port":0})"), "", "10.0.0.6:2000"},
      {"another TCP port of the same device", body(tcpMain, R"({"protocol":"tcp","host":"10.0.0.5","port":2000})"),
       "", "10.0.0.5:2000"},
      {"UDP backup beside a UDP main on another port", body(udpMain, R"({"protocol":"udp","host":"","port":2000})"),
       "", "UDP port 2000"},
      {"a Signal K server where the main is TCP, same address",
       body(tcpMain, R"({"protocol":"signalk","host":"10.0.0.5","port":10110})"), "", "10.0.0.5:10110"},
      {"not an object", body(tcpMain, R"("serial")"), "Could not read the settings.", ""},
      {"member of the wrong type", body(tcpMain, R"({"protocol":"tcp","host":"10.0.0.6","port":"1"})"),
       "Could not read the settings.", ""},
      {"backup failing a main rule", body(tcpMain, R"({"protocol":"tcp","host":"","port":10110})"),
       "Backup GPS: Enter the NMEA device's IP address.", ""},
      {"backup without a source", body(tcpMain, "{}"), "Backup GPS: Choose a GPS source.", ""},
      {"backup with a bad serial port", body(tcpMain, R"({"protocol":"serial","device":"/etc/passwd"})"),
       "Backup GPS: That doesn't look like a serial port. Choose one from the list, for example COM3 or "
       "/dev/ttyUSB0.",
       ""},
      {"the main rule's message comes first", body(R"("protocol":"tcp","host":"","port":1)", "{}"),
       "Enter the NMEA device's IP address.", ""},
      {"same TCP input", body(tcpMain, R"({"protocol":"tcp","host":"10.0.0.5","port":10110})"),
       "The backup GPS is the same input as the main one. Choose another device for the backup.", ""},
      {"same TCP input, written otherwise",
       body(R"("protocol":"tcp","host":"boat.local","port":10110)", R"({"protocol":"tcp","host":"http://BOAT.local:10110"})"),
       "The backup GPS is the same input as the main one. Choose another device for the backup.", ""},
      {"same serial input", body(serialMain, R"({"protocol":"serial","device":"/dev/ttyUSB0","baud":4800})"),
       "The backup GPS is the same input as the main one. Choose another device for the backup.", ""},
      {"same UDP input", body(udpMain, R"({"protocol":"udp","host":"","port":10110})"),
       "The backup GPS is the same input as the main one. Choose another device for the backup.", ""},
      {"same UDP port, other sender", body(udpMain, R"({"protocol":"udp","host":"10.0.0.9","port":10110})"),
       "The main input and the backup GPS would both listen on UDP port 10110. Choose another port for one of "
       "them.",
       ""},
      {"same serial port, other baud", body(serialMain, R"({"protocol":"serial","device":"/dev/ttyUSB0","baud":0})"),
       "The main input and the backup GPS would both use the serial port /dev/ttyUSB0. Choose another port for "
       "the backup.",
       ""},
      {"same COM port written in lower case",
       body(R"("protocol":"serial","device":"COM3","baud":4800)", R"({"protocol":"serial","device":"com3","baud":9600})"),
       "The main input and the backup GPS would both use the serial port COM3. Choose another port for the "
       "backup.",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    auto [cfg, msg] = app->readConfigBody(post("/api/config", c.body));
    EXPECT_EQ(msg, c.message);
    // A refused form has no backup worth checking.
    if (!c.message.empty()) continue;
    if (c.backup.empty()) {
      EXPECT_EQ(cfg.Backup, nullptr);
    } else {
      ASSERT_NE(cfg.Backup, nullptr);
      EXPECT_EQ(inputName(*cfg.Backup), c.backup);
      // A backup has no backup of its own; the nesting ends after one level.
      EXPECT_EQ(cfg.Backup->Backup, nullptr);
    }
  }
  // A refused backup refuses the save: nothing is written.
  HttpResponse r = call(post("/api/config", body(tcpMain, R"({"protocol":"tcp","host":"10.0.0.5","port":10110})")));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body)["error"],
            "The backup GPS is the same input as the main one. Choose another device for the backup.");
  EXPECT_FALSE(fs::exists(dir.path / "config.json"));
}

TEST_F(ServerTest, BackupTokenKeptClearedAndNeverShown) {
  const std::string secret = "backup-secret-token";
  // Has the address and port of the backup used below but another protocol, so the two count as
  // different inputs and the form is accepted.
  Config main{"tcp", "127.0.0.1", 9, ""};
  // Gives a copy of the main settings with the backup attached. The backup is held by a shared
  // pointer to const, so copies of a Config share it and none can change it for the others.
  auto withBackup = [&](Config b) {
    Config c = main;
    c.Backup = std::make_shared<const Config>(std::move(b));
    return c;
  };
  struct Case {
    const char* legend;
    std::string backup;  // the form's backup object
    std::string token;   // the backup's token after reading
  } cases[] = {
      {"same server, empty field", R"({"protocol":"signalk","host":"127.0.0.1","port":9})", secret},
      {"same server, host in other case", R"({"protocol":"signalk","host":"http://127.0.0.1:9/"})", secret},
      {"clear asked", R"({"protocol":"signalk","host":"127.0.0.1","port":9,"clear_token":true})", ""},
      {"clearing the main token leaves it", R"({"protocol":"signalk","host":"127.0.0.1","port":9})", secret},
      {"other port", R"({"protocol":"signalk","host":"127.0.0.1","port":10})", ""},
      {"new token replaces", R"({"protocol":"signalk","host":"127.0.0.1","port":9,"token":"T2"})", "T2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    save(withBackup({"signalk", "127.0.0.1", 9, secret}));
    // Found by the start of the legend, so renaming that row would change what it tests. In that
    // row clear_token stands in the outer object and must clear the main token only, while the
    // backup keeps its own.
    const bool clearMain = std::string(c.legend).starts_with("clearing");
    auto [cfg, msg] = app->readConfigBody(post(
        "/api/config", R"({"protocol":"tcp","host":"127.0.0.1","port":9,)" +
                           std::string(clearMain ? R"("clear_token":true,)" : "") + R"("backup":)" + c.backup + "}"));
    ASSERT_EQ(msg, "");
    ASSERT_NE(cfg.Backup, nullptr);
    EXPECT_EQ(cfg.Backup->Token, c.token);
  }
  // The main's stored token never goes to the backup, even for the same
  // server.
  save({"signalk", "127.0.0.1", 9, secret});
  auto [cfg, msg] = app->readConfigBody(post(
      "/api/config", R"({"protocol":"tcp","host":"127.0.0.1","port":9,"backup":{"protocol":"signalk","host":"127.0.0.1","port":9}})"));
  // Checked before the next line follows the Backup pointer: a refused form would leave nothing
  // there to look at.
  ASSERT_EQ(msg, "");
  EXPECT_EQ(cfg.Backup->Token, "");

  // Saved: the file holds it, no reply, status or report shows it.
  HttpResponse r = call(post("/api/config", R"({"protocol":"tcp","host":"127.0.0.1","port":9,"backup":)"
                                            R"({"protocol":"signalk","host":"127.0.0.1","port":9,"token":")" +
                                                secret + "\"}}"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"config\":{\"protocol\":\"tcp\",\"host\":\"127.0.0.1\",\"port\":9,\"backup\":"
                    "{\"protocol\":\"signalk\",\"host\":\"127.0.0.1\",\"port\":9}},\"ok\":true}\n");
  // The token has to be in memory, for the running input, and in the file, for the next start. The
  // replies above and below must not contain it.
  ASSERT_NE(app->saved().first.Backup, nullptr);
  EXPECT_EQ(app->saved().first.Backup->Token, secret);
  auto [loaded, ok] = app->store->Load();
  ASSERT_TRUE(ok);
  ASSERT_NE(loaded.Backup, nullptr);
  EXPECT_EQ(loaded.Backup->Token, secret);
  HttpResponse g = call(request("GET", "/api/config"));
  EXPECT_EQ(g.body, "{\"config\":{\"protocol\":\"tcp\",\"host\":\"127.0.0.1\",\"port\":9,\"backup\":"
                    "{\"protocol\":\"signalk\",\"host\":\"127.0.0.1\",\"port\":9}},\"saved\":true}\n");
  // The status, the report and the position are built from different parts of the program, so each
  // is searched for the token and for its first eight characters alone.
  for (const char* path : {"/api/status", "/api/report", "/position"}) {
    SCOPED_TRACE(path);
    HttpResponse s = call(request("GET", path));
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.body.find(secret), std::string::npos);
    EXPECT_EQ(s.body.find(secret.substr(0, 8)), std::string::npos);
  }

  // A save without a backup removes it, from the file too.
  r = call(post("/api/config", R"({"protocol":"tcp","host":"127.0.0.1","port":9})"));
  ASSERT_EQ(r.status, 200);
  // The form replaces the settings as a whole: an absent backup means remove it, not keep it as an
  // empty token field would.
  EXPECT_EQ(app->saved().first.Backup, nullptr);
  EXPECT_EQ(app->store->Load().first.Backup, nullptr);
  g = call(request("GET", "/api/config"));
  EXPECT_EQ(g.body, "{\"config\":{\"protocol\":\"tcp\",\"host\":\"127.0.0.1\",\"port\":9},\"saved\":true}\n");
}

TEST_F(ServerTest, FileWithAnUnusableBackupLoadsTheMainInput) {
  // As someone could have edited it by hand. A mistake in the backup must not cost the user the
  // main input, so Load succeeds in each row and reports the backup's fault separately.
  const std::string mainText = R"("protocol": "tcp", "host": "10.0.0.5", "port": 10110)";
  struct Case {
    const char* legend;
    std::string backup;
    std::string why;  // the end of the problem text; empty: the backup is used
  } cases[] = {
      {"good backup", R"({"protocol": "serial", "device": "/dev/ttyUSB1", "baud": 4800})", ""},
      {"backup null", "null", ""},
      {"backup of the wrong type", R"("COM3")", "Its \"backup\" member is not a settings object."},
      {"member of the wrong type", R"({"protocol": "tcp", "host": 5})", "Its \"backup\" member is not a settings object."},
      {"backup failing a main rule", R"({"protocol": "tcp", "host": "10.0.0.6", "port": 70000})",
       "Backup GPS: The port must be a number between 1 and 65535."},
      {"same as the main", R"({"protocol": "tcp", "host": "10.0.0.5", "port": 10110})",
       "The backup GPS is the same input as the main one. Choose another device for the backup."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before Load reads it. Opening with trunc removes the text of the previous row.
    std::ofstream(dir.path / "config.json", std::ios::trunc) << "{" << mainText << ", \"backup\": " << c.backup << "}";
    std::string problem, backupProblem;
    // Two separate texts: problem for the file or the main input, backupProblem for the backup
    // alone. The first stays empty in all rows, since only the backup is faulty.
    auto [cfg, ok] = app->store->Load(&problem, &backupProblem);
    EXPECT_TRUE(ok);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(cfg.Host, "10.0.0.5");
    if (c.why.empty()) {
      EXPECT_EQ(backupProblem, "");
      // "null" is no fault: there is no backup and no message either.
      EXPECT_EQ(cfg.Backup != nullptr, c.backup != "null");
    } else {
      EXPECT_EQ(cfg.Backup, nullptr);
      EXPECT_EQ(backupProblem, "The backup GPS in the settings file " + (dir.path / "config.json").string() +
                                   " is left out; the main input runs as saved. " + c.why);
    }
  }
  // As written by a save: the backup after the main members, the same form.
  Config c{"tcp", "10.0.0.5", 10110, ""};
  c.Backup = std::make_shared<const Config>(Config{"serial", "", 10110, "", "COM4", 0});
  // The file has device and baud only for a serial input, so the TCP main goes without them and
  // the backup has both. An empty token isn't written. The backup's members are indented by four
  // spaces, two more than the main ones.
  EXPECT_EQ(configFileText(c), "{\n  \"protocol\": \"tcp\",\n  \"host\": \"10.0.0.5\",\n  \"port\": 10110,\n"
                               "  \"backup\": {\n    \"protocol\": \"serial\",\n    \"host\": \"\",\n"
                               "    \"port\": 10110,\n    \"device\": \"COM4\",\n    \"baud\": 0\n  }\n}");
}

TEST_F(ServerTest, PortsListForGetOnly) {
  HttpResponse r = call(request("GET", "/api/ports"));
  ASSERT_EQ(r.status, 200);
  nlohmann::json j = nlohmann::json::parse(r.body);
  ASSERT_TRUE(j["ports"].is_array());
  for (const auto& p : j["ports"]) {
    EXPECT_TRUE(p["device"].is_string());
    EXPECT_TRUE(p["description"].is_string());
  }
  // Compared with a direct call, since the ports depend on the computer. Where there are none,
  // both counts are 0 and the test still passes.
  EXPECT_EQ(j["ports"].size(), platform::listSerialPorts().size());
  // The content type takes the POST past the guard; the 405 then comes from the route itself.
  EXPECT_EQ(call(request("POST", "/api/ports", {{"Host", "127.0.0.1:10190"}, {"Content-Type", "application/json"}}))
                .status,
            405);
}

TEST_F(ServerTest, SerialSettingsSavedAndShownWithTheirMembers) {
  // Saved through the form as any other source; the members come after the
  // existing ones, and only for the serial input.
  HttpResponse r = call(post("/api/config", R"({"protocol":"serial","device":" com7 ","baud":4800})"));
  ASSERT_EQ(r.status, 200) << r.body;
  // " com7 " has been trimmed and put in upper case, and the port has its default of 10110 though
  // the form didn't send one.
  EXPECT_EQ(r.body,
            "{\"config\":{\"protocol\":\"serial\",\"host\":\"\",\"port\":10110,\"device\":\"COM7\","
            "\"baud\":4800},\"ok\":true}\n");
  nlohmann::json st = nlohmann::json::parse(call(request("GET", "/api/status")).body);
  EXPECT_EQ(st["config"]["device"], "COM7");
  EXPECT_EQ(st["config"]["baud"], 4800);
  // Refused for the characters after COM3. The form is otherwise complete, as baud may be left
  // out.
  r = call(post("/api/config", R"({"protocol":"serial","device":"COM3 & calc"})"));
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("doesn't look like a serial port"), std::string::npos) << r.body;
}

TEST_F(ServerTest, SaveWritesRestartsAndClears) {
  // Data from the old input: a save clears it.
  app->state->setConn(true, "");
  app->state->ingest(kRmc, Instant::now());
  const int port = freeUdpPort();
  // UDP uses no token, so the one sent here is dropped without an error, and " UDP " is normalised
  // as in the other forms.
  HttpResponse r = call(post("/api/config", R"({"protocol":" UDP ","host":"","port":)" + std::to_string(port) +
                                                R"(,"token":"dropped"})"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"config\":{\"protocol\":\"udp\",\"host\":\"\",\"port\":" + std::to_string(port) +
                        "},\"ok\":true}\n");
  auto [cfg, isSaved] = app->saved();
  EXPECT_TRUE(isSaved);
  EXPECT_EQ(cfg.Protocol, "udp");
  EXPECT_EQ(cfg.Port, port);
  // Reads the file back, to show that the save reached the disk and not just the memory.
  auto [loaded, ok] = app->store->Load();
  EXPECT_TRUE(ok);
  EXPECT_EQ(loaded.Port, port);

  // The save's reply doesn't wait for the input to be listening. The input's task needs ioc to run
  // before it opens its socket and sets the text checked below.
  runFor(std::chrono::milliseconds(200));
  Snapshot s = app->state->snapshot(Instant::now());
  // The sentence sent before the save is gone, so a position from the old device can't pass for
  // one from the new input.
  EXPECT_EQ(s.total, 0u);
  EXPECT_TRUE(s.recent.empty());
  EXPECT_EQ(s.detail, "Listening on UDP port " + std::to_string(port) + ", waiting for data");

  // The same settings again: the input restarts, the state is cleared again.
  app->state->ingest(kRmc, Instant::now());
  r = call(post("/api/config", R"({"protocol":"udp","host":"","port":)" + std::to_string(port) + "}"));
  ASSERT_EQ(r.status, 200);
  // Looked at without running ioc again: the clearing belongs to the save itself and is done when
  // the reply is there.
  EXPECT_EQ(app->state->snapshot(Instant::now()).total, 0u);

  HttpResponse g = call(request("GET", "/api/config"));
  EXPECT_EQ(g.body, "{\"config\":{\"protocol\":\"udp\",\"host\":\"\",\"port\":" + std::to_string(port) +
                        "},\"saved\":true}\n");
}

TEST_F(ServerTest, SaveWithTokenNeverShowsIt) {
  // A Signal K server on a loopback port where nothing listens.
  const std::string token = "very-secret-token";
  HttpResponse r = call(post("/api/config", R"({"protocol":"signalk","host":"127.0.0.1","port":9,"token":")" +
                                                token + "\"}"));
  // Nothing answers on that port, yet the save succeeds: it stores the settings and starts the
  // input without waiting for a connection.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"config\":{\"protocol\":\"signalk\",\"host\":\"127.0.0.1\",\"port\":9},\"ok\":true}\n");
  EXPECT_EQ(app->saved().first.Token, token);
  // Saving again with an empty field keeps it.
  r = call(post("/api/config", R"({"protocol":"signalk","host":"127.0.0.1","port":9})"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(app->saved().first.Token, token);
  HttpResponse s = call(request("GET", "/api/status"));
  EXPECT_EQ(s.body.find(token), std::string::npos);
  // The page learns that a token is stored, which is all it needs in order to show the empty field
  // correctly.
  EXPECT_EQ(json::parse(s.body)["has_token"], true);
}

TEST_F(ServerTest, SaveFailureKeepsEverything) {
  // A settings path below a regular file cannot be written, even by root.
  std::ofstream(dir.path / "file") << "x";
  // Replaces the fixture's App. The folder the settings would go into is a regular file, so it
  // can't be created.
  makeApp(10190, dir.path / "file" / "config.json");
  save(Config{"tcp", "10.0.0.5", 10110, ""});
  std::vector<std::string> notes;
  // Collects what the program would print on its console, to compare it with the text sent to the
  // page.
  app->note = [&](std::string_view text) { notes.emplace_back(text); };
  HttpResponse r = call(post("/api/config", R"({"protocol":"udp","host":"","port":2000})"));
  EXPECT_EQ(r.status, 500);
  json body = json::parse(r.body);
  std::string err = body["error"];
  // It says where, on the page and on the console alike.
  const std::string prefix = "Could not save the settings in " + (dir.path / "file").string() + ": ";
  // Only the beginning is fixed. What follows is the operating system's reason, whose wording
  // differs between systems, so the next check just asks that there is some.
  ASSERT_EQ(err.rfind(prefix, 0), 0u) << err;
  EXPECT_GT(err.size(), prefix.size());
  EXPECT_EQ(notes, std::vector<std::string>{err});
  auto [cfg, isSaved] = app->saved();
  // The old settings are still the current ones: a failed write must not leave memory and file
  // saying different things.
  EXPECT_EQ(cfg.Protocol, "tcp");
  EXPECT_TRUE(isSaved);
  // A lock left held after the failure would block each later save. A successful try takes the
  // lock, so it is released again below.
  EXPECT_TRUE(app->opMu.try_lock()) << "opMu must be free again";
  app->opMu.unlock();
}

TEST_F(ServerTest, SaveWaitsForTheOperationLock) {
  const int port = freeUdpPort();
  ASSERT_TRUE(app->opMu.try_lock());  // a test is running
  // Started by hand and not through call(), which would wait for the reply and never return while
  // this test holds the lock.
  auto f = asio::co_spawn(ioc, app->routes(post("/api/config", R"({"protocol":"udp","host":"","port":)" +
                                                                     std::to_string(port) + "}")),
                          asio::use_future);
  runFor(std::chrono::milliseconds(200));
  // After 200 ms of running there is still no reply, and nothing has been saved: the handler waits
  // for the lock before it changes anything.
  EXPECT_NE(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE(app->saved().second);
  app->opMu.unlock();  // the test ends
  // With the lock free, the waiting request goes on to its normal end; it was delayed and not
  // refused.
  drive(f);
  EXPECT_EQ(f.get().status, 200);
  EXPECT_TRUE(app->saved().second);
}

// ---- reconnect ----

TEST_F(ServerTest, Reconnect) {
  // Lock held: gives up at once and changes nothing.
  ASSERT_TRUE(app->opMu.try_lock());
  // Unlike a save, a reconnect doesn't wait for the lock. False tells the caller that it was
  // skipped.
  EXPECT_FALSE(run(app->reconnect()));
  app->opMu.unlock();

  // Nothing saved: takes the lock, starts nothing.
  app->state->setConn(false, "idle");
  EXPECT_TRUE(run(app->reconnect()));
  runFor(std::chrono::milliseconds(100));
  // The text set above is untouched, so no input has been started; one would have replaced it with
  // its own.
  EXPECT_EQ(app->state->snapshot(Instant::now()).detail, "idle");

  // Saved settings: the input restarts and the boat state is kept.
  const int port = freeUdpPort();
  save(Config{"udp", "", port, ""});
  app->state->ingest(kRmc, Instant::now());
  EXPECT_TRUE(run(app->reconnect()));
  runFor(std::chrono::milliseconds(200));
  Snapshot s = app->state->snapshot(Instant::now());
  // The sentence from before the restart still counts. This is the difference from a save, which
  // sets the total back to 0: here the input is the same one, so what is known of the boat stays
  // valid.
  EXPECT_EQ(s.total, 1u);
  EXPECT_EQ(s.detail, "Listening on UDP port " + std::to_string(port) + ", waiting for data");
  // And the lock is free again.
  ASSERT_TRUE(app->opMu.try_lock());
  app->opMu.unlock();
}
