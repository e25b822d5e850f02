// Many things at once, the way the bridge really runs them: readers of
// "/position" and "/api/status" on many connections, saves that stop and
// start the input, and the wake loop's reconnects, on the program's event
// loops while NMEA devices send. Run under ThreadSanitizer by the test
// command; here it checks that every reply is whole and the last save wins.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loops.h"
#include "server.h"

using namespace zelvar;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

const std::string kRMC = "$GPRMC,125106,A,3854.5087,N,07726.4523,W,0.0,0.0,241011,10.5,W,A*2D";

// A device on 127.0.0.1 that sends one line every millisecond to every
// connection until it is destroyed.
class Device {
 public:
  Device() : acc_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port_ = acc_.local_endpoint().port();
    asio::co_spawn(io_, accept(), asio::detached);
    th_ = std::thread([this] { io_.run(); });
  }
  ~Device() {
    io_.stop();
    th_.join();
  }
  int port() const { return port_; }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, send(std::make_shared<tcp::socket>(std::move(s))), asio::detached);
    }
  }
  asio::awaitable<void> send(std::shared_ptr<tcp::socket> s) {
    asio::steady_timer t(io_);
    const std::string line = kRMC + "\r\n";
    for (;;) {
      auto [ec, n] = co_await asio::async_write(*s, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      t.expires_after(1ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  asio::io_context io_;
  tcp::acceptor acc_;
  int port_ = 0;
  std::thread th_;
};

// One request on a connection of its own; the status, or 0 on failure.
int request(int port, http::verb verb, const std::string& target, const std::string& body = "",
            std::string* out = nullptr) {
  try {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (!body.empty()) {
      req.set(http::field::content_type, "application/json");
      req.body() = body;
      req.prepare_payload();
    }
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    if (out) *out = res.body();
    return res.result_int();
  } catch (const std::exception&) {
    return 0;
  }
}

std::string form(int port) {
  return R"({"protocol":"tcp","host":"127.0.0.1","port":)" + std::to_string(port) + "}";
}

}  // namespace

TEST(Concurrency, RequestsSavesAndReconnectsWhileDevicesSend) {
  // As the program runs: the input task and the accepting on one event loop,
  // the connections on two others.
  eventLoops loops(3);
  tcp::acceptor acc(loops.executor(0), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const int port = acc.local_endpoint().port();
  auto dir = std::filesystem::temp_directory_path() / ("zelvar-conc-" + std::to_string(port));
  auto state = std::make_unique<State>();
  auto src = std::make_unique<Source>(*state, loops.executor(0));
  App app(port, std::make_unique<ConfigStore>((dir / "config.json").string()), std::move(state),
          std::move(src));
  auto served = asio::co_spawn(loops.executor(0), serveHttp(acc, app.handler(), loops.executors(1)), asio::use_future);
  loops.start();

  Device a, b;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, replies{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&, i] {
      const char* paths[] = {"/position", "/api/status", "/api/ping", "/api/config"};
      for (int k = 0; !stop; ++k) {
        std::string body;
        int st = request(port, http::verb::get, paths[(i + k) % 4], "", &body);
        if (st != 200 || body.empty()) ++bad;
        ++replies;
      }
    });
  }
  std::thread waker([&] {
    while (!stop) {
      asio::co_spawn(loops.executor(1), app.reconnect(), asio::use_future).wait();
      std::this_thread::sleep_for(20ms);
    }
  });
  int lastPort = 0;
  int saveFailures = 0;
  for (int i = 0; i < 30; ++i) {
    lastPort = i % 2 ? a.port() : b.port();
    if (request(port, http::verb::post, "/api/config", form(lastPort)) != 200) ++saveFailures;
    std::this_thread::sleep_for(30ms);
  }
  stop = true;
  for (auto& t : readers) t.join();
  waker.join();

  EXPECT_EQ(saveFailures, 0);
  EXPECT_EQ(bad.load(), 0) << "of " << replies.load();
  EXPECT_GT(replies.load(), 100);
  // The last save wins: its device feeds the state, its settings are stored.
  const std::string want = "Connected to 127.0.0.1:" + std::to_string(lastPort);
  bool connected = false;
  for (int i = 0; i < 200 && !connected; ++i) {
    std::string body;
    request(port, http::verb::get, "/api/status", "", &body);
    auto j = nlohmann::json::parse(body, nullptr, false);
    connected = j.is_object() && j.value("detail", "") == want;
    if (!connected) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(connected) << want;
  std::ifstream f(dir / "config.json");
  std::string file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(file.find("\"port\": " + std::to_string(lastPort)), std::string::npos) << file;

  asio::co_spawn(loops.executor(1), app.src->Stop(), asio::use_future).wait();
  asio::post(loops.executor(0), [&] { acc.close(); });
  served.wait_for(5s);
  loops.stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
