// "/api/test" and "/api/check" through the real HTTP server on a loopback
// port: the check's rules, refused forms, the busy reply, the pause and
// resume of the running input around a test, a client that goes away, a
// save that waits for a test, and reconnect during a test.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "nmea_builder.h"
#include "loops.h"
#include "server.h"
#include "refusing_port.h"

using namespace zelvar;
namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kPaused = "Paused while the connection is being tested";
const char* const kBusy = R"({"error":"Another test or save is already running. Try again in a moment."})";

struct Reply {
  int status = 0;
  std::string body;
};

// One request on a connection of its own, read until the server closes it
// (the request asks for that); on a thread, so a test can wait for it.
class Request {
 public:
  Request(int port, const std::string& method, const std::string& target, const std::string& body) : sock_(io_) {
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    sock_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
    asio::write(sock_, asio::buffer(raw));
    reply_ = std::async(std::launch::async, [this] {
      std::string all;
      error_code ec;
      asio::read(sock_, asio::dynamic_buffer(all), ec);
      Reply r;
      if (all.rfind("HTTP/1.1 ", 0) == 0) r.status = std::stoi(all.substr(9, 3));
      auto p = all.find("\r\n\r\n");
      if (p != std::string::npos) r.body = all.substr(p + 4);
      while (!r.body.empty() && r.body.back() == '\n') r.body.pop_back();
      return r;
    });
  }
  ~Request() {
    abandon();
    if (reply_.valid()) reply_.wait();
  }
  bool answeredWithin(std::chrono::milliseconds d) { return reply_.wait_for(d) == std::future_status::ready; }
  Reply get() { return reply_.get(); }
  // The client says it sends no more, and still reads.
  void halfClose() {
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
  }
  // The client goes away before the answer.
  void abandon() {
    std::call_once(closed_, [this] {
      error_code ec;
      sock_.shutdown(tcp::socket::shutdown_both, ec);
    });
  }

 private:
  asio::io_context io_;
  tcp::socket sock_;
  std::future<Reply> reply_;
  std::once_flag closed_;
};

int freeUdpPort() {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return s.local_endpoint().port();
}

bool udpPortTaken(int port) {
  asio::io_context io;
  udp::socket s(io);
  error_code ec;
  s.open(udp::v4(), ec);
  s.bind(udp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port)), ec);
  return ec == asio::error::address_in_use;
}

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class ProbeHttpTest : public ::testing::Test {
 protected:
  // As the program runs: the input task and the accepting on one event loop,
  // the connections on two others.
  ProbeHttpTest() : acc_(loops_.executor(0), tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port_ = acc_.local_endpoint().port();
    dir_ = std::filesystem::temp_directory_path() / ("zelvar-probe-http-" + std::to_string(port_));
    auto state = std::make_unique<State>();
    auto src = std::make_unique<Source>(*state, loops_.executor(0));
    app_ = std::make_unique<App>(port_, std::make_unique<ConfigStore>((dir_ / "config.json").string()),
                                 std::move(state), std::move(src));
    served_ = asio::co_spawn(loops_.executor(0), serveHttp(acc_, app_->handler(), loops_.executors(1)),
                             asio::use_future);
    loops_.start();
  }
  ~ProbeHttpTest() override {
    run(app_->stopInputs());
    asio::post(loops_.executor(0), [this] { acc_.close(); });
    served_.wait_for(5s);
    loops_.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(loops_.executor(1), std::move(a), asio::use_future).get();
  }

  Reply call(const std::string& method, const std::string& target, const std::string& body = "") {
    Request r(port_, method, target, body);
    return r.get();
  }
  static std::string form(const std::string& protocol, const std::string& host, int port) {
    return json{{"protocol", protocol}, {"host", host}, {"port", port}}.dump();
  }
  void setSaved(Config c) {
    std::unique_lock lock(app_->cfgMu);
    app_->cfg = std::move(c);
    app_->hasCfg = true;
  }
  std::string detail() { return app_->state->snapshot(Instant::now()).detail; }

  eventLoops loops_{3};
  tcp::acceptor acc_;
  int port_ = 0;
  std::filesystem::path dir_;
  std::unique_ptr<App> app_;
  std::future<error_code> served_;
};

}  // namespace

TEST_F(ProbeHttpTest, CheckRules) {
  struct Case {
    const char* legend;
    std::optional<Config> saved;
    std::string method, body;
    int status;
    std::string reply;
  } cases[] = {
      {"https address", std::nullopt, "POST", form("signalk", "https://boat.local", 3000), 200,
       R"({"https":true,"keeps_token":false})"},
      {"same server, other letter case", Config{"signalk", "boat.local", 3000, "tok"}, "POST",
       form("signalk", "BOAT.LOCAL", 3000), 200, R"({"https":false,"keeps_token":true})"},
      {"other port", Config{"signalk", "boat.local", 3000, "tok"}, "POST", form("signalk", "boat.local", 3001), 200,
       R"({"https":false,"keeps_token":false})"},
      {"other protocol", Config{"signalk", "boat.local", 3000, "tok"}, "POST", form("tcp", "boat.local", 3000), 200,
       R"({"https":false,"keeps_token":false})"},
      {"saved without token", Config{"signalk", "boat.local", 3000, ""}, "POST", form("signalk", "boat.local", 3000),
       200, R"({"https":false,"keeps_token":false})"},
      {"refused settings", Config{"signalk", "boat.local", 3000, "tok"}, "POST", form("signalk", "boat.local", 0),
       200, R"({"https":false,"keeps_token":false})"},
      {"not JSON", std::nullopt, "POST", "protocol=tcp", 400, R"({"error":"Could not read the settings."})"},
      {"wrong member type", std::nullopt, "POST", R"({"port":"3000"})", 400,
       R"({"error":"Could not read the settings."})"},
      {"20 KB body", std::nullopt, "POST", R"({"protocol":"tcp","host":")" + std::string(20000, 'a') + R"("})", 400,
       R"({"error":"Could not read the settings."})"},
      {"GET", std::nullopt, "GET", "", 405, "method not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    if (c.saved) setSaved(*c.saved);
    Reply r = call(c.method, "/api/check", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    // The check changes nothing.
    if (c.saved) {
      EXPECT_EQ(app_->saved().first.Token, c.saved->Token);
    }
  }
}

TEST_F(ProbeHttpTest, RefusedFormsChangeNothing) {
  const int udpPort = freeUdpPort();
  Config saved{"udp", "", udpPort, ""};
  setSaved(saved);
  run(app_->src->Start(saved));
  ASSERT_TRUE(waitUntil([&] { return detail().starts_with("Listening on UDP port"); }, 2s));
  const std::string before = detail();
  struct Case {
    const char* legend;
    std::string body;
    std::string error;
  } cases[] = {
      {"https address", form("tcp", "https://10.0.0.1", 10110), "That doesn't look like an IP address or host name."},
      {"Signal K over https", form("signalk", "https://boat.local", 3000),
       "Only http is supported, not https. Use the Signal K server's plain http address and port (usually 3000)."},
      {"bad port", form("tcp", "10.0.0.1", 70000), "The port must be a number between 1 and 65535."},
      {"host with spaces", form("tcp", "my boat", 10110), "That doesn't look like an IP address or host name."},
      {"20 KB body", R"({"protocol":"udp","host":")" + std::string(20000, 'a') + R"(","port":1})",
       "Could not read the settings."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    Reply r = call("POST", "/api/test", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, (json{{"error", c.error}}.dump()));
    EXPECT_EQ(detail(), before);
  }
  EXPECT_EQ(call("GET", "/api/test").status, 405);
  EXPECT_EQ(detail(), before);
}

TEST_F(ProbeHttpTest, BusyLockAnswers409AtOnce) {
  ASSERT_TRUE(app_->opMu.try_lock());
  auto t0 = Clock::now();
  Reply r = call("POST", "/api/test", form("tcp", "127.0.0.1", 10110));
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, kBusy);
  app_->opMu.unlock();
}

TEST_F(ProbeHttpTest, ResultBodyOverTheWire) {
  testutil::RefusingPort refusing;
  const int closed = refusing.port();
  Reply r = call("POST", "/api/test", form("tcp", "127.0.0.1", closed));
  ASSERT_EQ(r.status, 200);
  const std::string addr = "127.0.0.1:" + std::to_string(closed);
  EXPECT_EQ(r.body, R"({"ok":false,"steps":[{"id":"reach","title":"Reach the NMEA device","status":"fail","msg":")" +
                        addr +
                        R"( refused the connection. Check the port number, and that the NMEA device's network output )"
                        R"(is enabled."},{"id":"data","title":"Receive NMEA data","status":"skipped","msg":""},)"
                        R"({"id":"gps","title":"Find a GPS position","status":"skipped","msg":""}]})");
}

// A client that half-closes its socket after sending the request has gone
// away as far as the test knows: the test ends and, if the reply reaches the
// client at all, it says the test was interrupted, not that the device (which
// sends nothing) failed.
TEST_F(ProbeHttpTest, HalfClosedClientGetsNoVerdictOnTheDevice) {
  tcp::acceptor silent(loops_.executor(0), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  Request test(port_, "POST", "/api/test", form("tcp", "127.0.0.1", silent.local_endpoint().port()));
  std::this_thread::sleep_for(1s);
  test.halfClose();
  ASSERT_TRUE(test.answeredWithin(5s));
  Reply r = test.get();
  ASSERT_EQ(r.status, 200) << r.body;
  json body = json::parse(r.body);
  EXPECT_EQ(body["steps"][0]["status"], "ok");
  EXPECT_EQ(body["steps"][1]["status"], "fail");
  EXPECT_EQ(body["steps"][1]["msg"], "The test was interrupted.");
  EXPECT_EQ(body["steps"][2]["status"], "skipped");
}

// A test of the running UDP input's port pauses it; meanwhile a second test
// gets 409 and reconnect gives up; when the client goes away the test ends
// within about a second and the input listens on its port again, with the
// boat state kept.
TEST_F(ProbeHttpTest, PausedInputResumesWhenTheClientGoesAway) {
  const int udpPort = freeUdpPort();
  Config saved{"udp", "", udpPort, ""};
  setSaved(saved);
  run(app_->src->Start(saved));
  const std::string listening = "Listening on UDP port " + std::to_string(udpPort) + ", waiting for data";
  ASSERT_TRUE(waitUntil([&] { return detail() == listening; }, 2s));
  app_->state->ingest(testutil::withChecksum("HEHDT,123.4,T"), Instant::now());

  auto test = std::make_unique<Request>(port_, "POST", "/api/test", form("udp", "", udpPort));
  ASSERT_TRUE(waitUntil([&] { return detail() == kPaused; }, 2s)) << detail();
  EXPECT_FALSE(app_->src->running());

  Reply second = call("POST", "/api/test", form("tcp", "127.0.0.1", 10110));
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, kBusy);
  EXPECT_FALSE(run(app_->reconnect()));
  EXPECT_EQ(detail(), kPaused);
  EXPECT_FALSE(test->answeredWithin(200ms));

  auto t0 = Clock::now();
  test->abandon();
  ASSERT_TRUE(waitUntil([&] { return detail() == listening; }, 3s)) << detail();
  EXPECT_LT(Clock::now() - t0, 1500ms);
  EXPECT_TRUE(app_->src->running());
  EXPECT_EQ(app_->state->counts().first, 1u);  // the boat state was not cleared
  // The lock is free again.
  EXPECT_TRUE(run(app_->reconnect()));
}

// A test of the device the backup holds pauses the backup, not the main
// input, and the backup resumes when the test ends; a test of another port
// touches neither.
TEST_F(ProbeHttpTest, TestOfTheBackupsPortPausesTheBackupOnly) {
  const int mainPort = freeUdpPort(), backupPort = freeUdpPort();
  ASSERT_NE(mainPort, backupPort);
  Config saved{"udp", "", mainPort, ""};
  saved.Backup = std::make_shared<const Config>(Config{"udp", "", backupPort, ""});
  setSaved(saved);
  run(app_->startInputs(saved));
  auto backupDetail = [&] { return app_->backupState->snapshot(Instant::now()).detail; };
  const std::string listening = "Listening on UDP port " + std::to_string(backupPort) + ", waiting for data";
  ASSERT_TRUE(waitUntil([&] { return backupDetail() == listening; }, 2s)) << backupDetail();

  auto test = std::make_unique<Request>(port_, "POST", "/api/test", form("udp", "", backupPort));
  ASSERT_TRUE(waitUntil([&] { return backupDetail() == kPaused; }, 2s)) << backupDetail();
  EXPECT_FALSE(app_->backupSrc->running());
  EXPECT_TRUE(app_->src->running());
  EXPECT_NE(detail(), kPaused);
  test->abandon();
  ASSERT_TRUE(waitUntil([&] { return backupDetail() == listening; }, 3s)) << backupDetail();
  EXPECT_TRUE(app_->backupSrc->running());

  const int other = freeUdpPort();
  auto quiet = std::make_unique<Request>(port_, "POST", "/api/test", form("udp", "", other));
  EXPECT_FALSE(quiet->answeredWithin(300ms));
  EXPECT_EQ(backupDetail(), listening);
  EXPECT_TRUE(app_->backupSrc->running());
  EXPECT_TRUE(app_->src->running());
  quiet->abandon();
}

// A UDP test on another port does not touch the input, and a save that
// arrives meanwhile waits for the test.
TEST_F(ProbeHttpTest, SaveWaitsForATestThatDoesNotPause) {
  const int inputPort = freeUdpPort();
  Config saved{"udp", "", inputPort, ""};
  setSaved(saved);
  run(app_->src->Start(saved));
  const std::string listening = "Listening on UDP port " + std::to_string(inputPort) + ", waiting for data";
  ASSERT_TRUE(waitUntil([&] { return detail() == listening; }, 2s));

  const int testPort = freeUdpPort();
  auto test = std::make_unique<Request>(port_, "POST", "/api/test", form("udp", "", testPort));
  // The test listens there (binding it here any earlier could take the port
  // from the test).
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(udpPortTaken(testPort));
  EXPECT_EQ(detail(), listening);
  EXPECT_TRUE(app_->src->running());

  auto save = std::make_unique<Request>(port_, "POST", "/api/config", form("udp", "", inputPort));
  EXPECT_FALSE(save->answeredWithin(500ms));
  test->abandon();
  ASSERT_TRUE(save->answeredWithin(3000ms));
  EXPECT_EQ(save->get().status, 200);
  EXPECT_TRUE(waitUntil([&] { return !udpPortTaken(testPort); }, 2s));
}
