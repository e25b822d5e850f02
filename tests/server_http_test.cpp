// The HTTP server on a real loopback socket: request framing and the
// server's own replies, HEAD, keep-alive, the header time-out (and no other),
// body limits, concurrency, many idle connections, accept failures, the
// client-gone token, half-closed connections, and the single-instance probe
// runningVersion.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#if __has_include(<sys/resource.h>)
#include <sys/resource.h>
#include <unistd.h>
#define ZELVAR_HAVE_RLIMIT 1
#endif

#if defined(__SANITIZE_ADDRESS__)
#define ZELVAR_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELVAR_ASAN 1
#endif
#endif
#if defined(ZELVAR_ASAN)
// From the sanitizer runtime (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

#include "loops.h"
#include "server.h"
#include "refusing_port.h"
#include "version.h"

using namespace zelvar;
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return v;
    return "";
  }
  bool has(std::string_view name) const {
    for (const auto& h : headers)
      if (h.first == name) return true;
    return false;
  }
};

// A blocking test client on its own io_context; every wait is bounded.
class Client {
 public:
  explicit Client(int port, bool connectNow = true) : s_(io_), port_(port) {
    s_.open(tcp::v4());
    if (connectNow) connect();
  }
  // Needs no new file descriptor: the socket is open already.
  void connect() {
    s_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_)));
  }

  // Starts writing raw bytes; the write goes on while replies are read.
  void send(std::string raw) {
    auto data = std::make_shared<std::string>(std::move(raw));
    asio::async_write(s_, asio::buffer(*data), [data](error_code, std::size_t) {});
  }

  // Starts writing bytes that the caller keeps alive until the client ends.
  void sendRef(const std::string& raw) {
    asio::async_write(s_, asio::buffer(raw), [](error_code, std::size_t) {});
  }

  // Reads one reply. For HEAD (or a reply with no body) no body is read.
  std::optional<Reply> read(bool head = false, std::chrono::milliseconds timeout = 5000ms) {
    auto deadline = Clock::now() + timeout;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(deadline)) return std::nullopt;
    Reply r;
    std::string head_ = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    std::size_t lineEnd = head_.find("\r\n");
    std::string statusLine = head_.substr(0, lineEnd);
    if (statusLine.rfind("HTTP/1.", 0) != 0) return std::nullopt;
    r.status = std::stoi(statusLine.substr(9, 3));
    std::size_t pos = lineEnd == std::string::npos ? head_.size() : lineEnd + 2;
    while (pos < head_.size()) {
      std::size_t e = head_.find("\r\n", pos);
      if (e == std::string::npos) e = head_.size();
      std::string line = head_.substr(pos, e - pos);
      std::size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
      pos = e + 2;
    }
    if (head || r.status / 100 == 1 || r.status == 204 || r.status == 304) return r;
    std::string cl = r.header("Content-Length");
    if (cl.empty()) {
      while (fill(deadline)) {
      }
      r.body = std::move(buf_);
      buf_.clear();
      return r;
    }
    std::size_t n = std::stoul(cl);
    while (buf_.size() < n)
      if (!fill(deadline)) return std::nullopt;
    r.body = buf_.substr(0, n);
    buf_.erase(0, n);
    return r;
  }

  // True when the server closes the connection within the time, sending
  // nothing more.
  bool closedWithin(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    std::size_t before = buf_.size();
    while (fill(deadline)) {
    }
    return eof_ && buf_.size() == before;
  }
  bool eof() const { return eof_; }
  std::string& buffered() { return buf_; }
  // Writes raw bytes whole, then ends the client's side (a half-close).
  void sendAndEnd(const std::string& raw) {
    asio::write(s_, asio::buffer(raw));
    s_.shutdown(tcp::socket::shutdown_send);
  }
  void close() {
    error_code ig;
    s_.close(ig);
  }

 private:
  // Reads more bytes; false on end of stream, error or deadline.
  bool fill(Clock::time_point deadline) {
    if (eof_) return false;
    char tmp[65536];
    error_code ec = asio::error::would_block;
    std::size_t got = 0;
    s_.async_read_some(asio::buffer(tmp), [&](error_code e, std::size_t n) {
      ec = e;
      got = n;
    });
    io_.restart();
    auto left = deadline - Clock::now();
    io_.run_for(left > 0s ? std::chrono::duration_cast<std::chrono::milliseconds>(left) : 0ms);
    if (ec == asio::error::would_block) {  // timed out: cancel and collect the read
      s_.cancel();
      io_.restart();
      io_.run();
      buf_.append(tmp, got);
      return false;
    }
    buf_.append(tmp, got);
    if (ec) {
      eof_ = true;
      return false;
    }
    return true;
  }

  asio::io_context io_;
  tcp::socket s_;
  int port_;
  std::string buf_;
  bool eof_ = false;
};

std::string get(const std::string& target, int port, const std::string& method = "GET",
                const std::string& extra = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n";
}

std::string postJSON(const std::string& target, int port, const std::string& body, const std::string& extra = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "\r\n" + body;
}

// Bytes of heap in use, or nullopt where the platform does not tell.
std::optional<std::size_t> heapInUse() {
#if defined(ZELVAR_ASAN)
  return __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#else
  return std::nullopt;
#endif
}

void raiseFileLimit() {
#ifdef ZELVAR_HAVE_RLIMIT
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 8192) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &rl);
  }
#endif
}

// As the program runs: the input task and the accepting on one event loop,
// the connections on two others.
class HttpTest : public ::testing::Test {
 protected:
  HttpTest() {
    raiseFileLimit();
    // The App listens on its own acceptor; its port is the App's port.
    auto& acc = newAcceptor();
    port = acc.local_endpoint().port();
    auto state = std::make_unique<State>();
    auto src = std::make_unique<Source>(*state, loops.executor(0));
    dir = std::filesystem::temp_directory_path() / ("zelvar-http-" + std::to_string(port));
    app = std::make_unique<App>(port, std::make_unique<ConfigStore>((dir / "config.json").string()),
                                std::move(state), std::move(src));
    served = asio::co_spawn(loops.executor(0), serveHttp(acc, app->handler(), loops.executors(1)), asio::use_future);
    loops.start();
  }

  ~HttpTest() override {
    for (auto& a : acceptors) closeAcceptor(*a);
    if (served.valid()) served.wait_for(5s);
    loops.stop();
    acceptors.clear();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  tcp::acceptor& newAcceptor() {
    acceptors.push_back(
        std::make_unique<tcp::acceptor>(loops.executor(0), tcp::endpoint(asio::ip::address_v4::loopback(), 0)));
    return *acceptors.back();
  }

  // Closing goes through the loop that the serving task runs on.
  void closeAcceptor(tcp::acceptor& a) {
    asio::post(loops.executor(0), [&a] { a.close(); });
  }

  // A second server with a handler of the test's own; answers its port.
  int startServer(RequestHandler h, std::future<error_code>* out = nullptr, std::size_t maxConnections = SIZE_MAX) {
    auto& a = newAcceptor();
    auto f = asio::co_spawn(loops.executor(0), serveHttp(a, std::move(h), loops.executors(1), maxConnections),
                            asio::use_future);
    if (out) *out = std::move(f);
    return a.local_endpoint().port();
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(loops.executor(1), std::move(a), asio::use_future).get();
  }

  // The App outlives the loops: what is still queued on them when they are
  // destroyed may refer to it.
  std::filesystem::path dir;
  std::unique_ptr<App> app;
  int port = 0;
  std::future<error_code> served;
  eventLoops loops{3};
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
};

// Echoes what the handler saw: method, target, body size and body.
RequestHandler echo() {
  return [](HttpRequest r) -> asio::awaitable<HttpResponse> {
    HttpResponse w;
    w.body = r.method + " " + r.target + " " + std::to_string(r.body.size()) + " " + std::string(r.header("Host")) +
             "|" + r.body.substr(0, 64);
    co_return w;
  };
}

}  // namespace

TEST_F(HttpTest, PositionOverTheWire) {
  Client c(port);
  c.send(get("/position", port, "GET", "Origin: https://zelvar.example\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  std::vector<std::pair<std::string, std::string>> cors = {
      {"Access-Control-Allow-Origin", "*"},          {"Access-Control-Allow-Methods", "GET, OPTIONS"},
      {"Access-Control-Allow-Headers", "*"},         {"Access-Control-Allow-Private-Network", "true"},
      {"Access-Control-Max-Age", "600"},             {"Cache-Control", "no-store"},
      {"Content-Type", "application/json; charset=utf-8"}};
  ASSERT_GE(r->headers.size(), cors.size());
  EXPECT_EQ(std::vector(r->headers.begin(), r->headers.begin() + 7), cors);
  EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(json::parse(r->body)["reason"], "not_configured");
  EXPECT_EQ(r->body.back(), '\n');
  const std::string getBody = r->body;

  // Same connection: HEAD has the GET headers and length but no body; the
  // next reply starts right after its header.
  c.send(get("/position", port, "HEAD"));
  auto h = c.read(/*head=*/true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->header("Content-Length"), std::to_string(getBody.size()));
  EXPECT_EQ(h->header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(h->header("Access-Control-Allow-Origin"), "*");

  c.send(get("/position", port, "OPTIONS", "Access-Control-Request-Private-Network: true\r\n"));
  auto o = c.read();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->status, 204);
  EXPECT_FALSE(o->has("Content-Length"));
  EXPECT_EQ(o->header("Access-Control-Allow-Private-Network"), "true");

  // Any method token reaches the handler.
  c.send(get("/position", port, "get"));
  auto l = c.read();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->status, 405);
  EXPECT_EQ(l->body, "method not allowed\n");
  EXPECT_EQ(l->header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(l->header("X-Content-Type-Options"), "nosniff");

  c.send(get("/position.json", port));
  auto j = c.read();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->body, getBody);
  EXPECT_TRUE(c.buffered().empty());
}

TEST_F(HttpTest, GuardRedirectAndHeadOfErrors) {
  struct Case {
    const char* legend;
    std::string raw;
    int status;
    std::string body, location;
  } cases[] = {
      {"exact Host", get("/api/ping", port), 200, "{\"app\":\"zelvar-gps-bridge\",\"version\":\"" + std::string(kVersion) + "\"}\n", ""},
      {"Host compared exactly", "GET /api/ping HTTP/1.1\r\nHost: LOCALHOST:" + std::to_string(port) + "\r\n\r\n",
       403, "forbidden\n", ""},
      {"foreign page", get("/api/status", port, "GET", "Origin: http://evil.example\r\n"), 403, "forbidden\n", ""},
      {"absolute target names the host", "GET http://127.0.0.1:" + std::to_string(port) +
           "/api/ping HTTP/1.1\r\nHost: evil.example\r\n\r\n", 200, "", ""},
      {"absolute target with a foreign host", "GET http://evil.example:" + std::to_string(port) +
           "/api/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n", 403, "forbidden\n", ""},
      {"unclean path", get("/a/../api/ping?x=1", port), 301, "", "/api/ping?x=1"},
      {"fonts folder", get("/fonts", port), 301, "", "/fonts/"},
      {"catch-all", get("/position/", port), 404, "404 page not found\n", ""},
      {"text form refused", "POST /api/config HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}", 415, "expected application/json\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    Client cl(port);
    cl.send(c.raw);
    auto r = cl.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body);
    }
    if (!c.location.empty()) {
      EXPECT_EQ(r->header("Location"), c.location);
    }
  }
  // HEAD of a plain-text error: its headers and length, no body.
  Client cl(port);
  cl.send("HEAD /api/ping HTTP/1.1\r\nHost: evil.example\r\n\r\n");
  auto r = cl.read(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->header("Content-Length"), "10");
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  cl.send(get("/api/ping", port));
  auto p = cl.read();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 200);
}

TEST_F(HttpTest, MalformedRequestsGet400AndClose) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  struct Case {
    const char* legend;
    std::string raw;
    int status;
    bool closes;
  } cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", 400, true},
      {"no version", "GET /\r\n\r\n", 400, true},
      {"bad version", "GET / HTTP/x.y\r\n" + host + "\r\n", 400, true},
      {"HTTP/2 request line", "GET / HTTP/2.0\r\n" + host + "\r\n", 400, true},
      {"header without colon", "GET / HTTP/1.1\r\n" + host + "NoColon\r\n\r\n", 400, true},
      {"no Host in HTTP/1.1", "GET /position HTTP/1.1\r\n\r\n", 400, true},
      {"two Host headers", "GET /api/ping HTTP/1.1\r\nHost: evil.example\r\n" + host + "\r\n", 400, true},
      {"length and chunked together", "POST /api/ping HTTP/1.1\r\n" + host +
           "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, true},
      {"bad chunk", "POST /api/ping HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400, true},
      {"bad escape is the router's answer", "GET /%zz HTTP/1.1\r\n" + host + "\r\n", 400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    Client cl(port);
    cl.send(c.raw);
    auto r = cl.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    if (c.closes) {
      EXPECT_EQ(r->header("Connection"), "close");
      EXPECT_TRUE(cl.closedWithin(2000ms));
    } else {
      cl.send(get("/api/ping", port));
      EXPECT_TRUE(cl.read());
    }
  }
}

// Requests that HTTP/1.1 says how to answer: each is answered (never left
// waiting), with the replies listed, and the connection closes or goes on.
TEST_F(HttpTest, RequestsAreAnsweredAsHttp11Says) {
  const std::string ps = std::to_string(port);
  const std::string host = "Host: 127.0.0.1:" + ps + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    const char* legend;
    std::string raw;
    std::vector<int> statuses;  // the replies, in order
    bool closes;
    std::string header = "", value = "";  // on the last reply
  } cases[] = {
      {"refused Expect gets the refusal, not 100", "POST /api/config HTTP/1.1\r\nHost: evil.example\r\n" + json +
           "Content-Length: 2\r\nExpect: 100-continue\r\n\r\n", {403}, true, "Connection", "close"},
      {"Expect on a text form gets 415, not 100", "POST /api/ping HTTP/1.1\r\n" + host +
           "Content-Type: text/plain\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n", {415}, true},
      {"accepted Expect still gets 100", postJSON("/api/ping", port, "{}", "Expect: 100-continue\r\n"), {100, 200},
       false},
      {"chunk lines ending in a bare LF", "POST /api/ping HTTP/1.1\r\n" + host + json +
           "Transfer-Encoding: chunked\r\n\r\n2\n{}\n0\n\n", {400}, true},
      {"header lines ending in a bare LF", "GET /api/ping HTTP/1.1\n" + host.substr(0, host.size() - 2) + "\n\n",
       {400}, true},
      {"last coding identity", "POST /api/ping HTTP/1.1\r\n" + host + json + "Transfer-Encoding: identity\r\n\r\n",
       {400}, true},
      {"last coding gzip", "POST /api/ping HTTP/1.1\r\n" + host + json +
           "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", {400}, true},
      {"last coding gzip, in a second field", "POST /api/ping HTTP/1.1\r\n" + host + json +
           "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n0\r\n\r\n", {400}, true},
      {"HTTP/1.0 with Transfer-Encoding is served, then closed", "POST /api/ping HTTP/1.0\r\n" + host + json +
           "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", {200}, true},
      {"CRLF before a request", "\r\n\r\n" + get("/api/ping", port), {200}, false},
      {"CRLF after a body", postJSON("/api/ping", port, "{}") + "\r\n" + get("/api/ping", port), {200, 200}, false},
      {"405 of the position", get("/position", port, "PUT"), {405}, false, "Allow", "GET, HEAD, OPTIONS"},
      {"405 of the settings", get("/api/config", port, "DELETE"), {405}, false, "Allow", "GET, POST"},
      {"405 of the test", get("/api/test", port), {405}, false, "Allow", "POST"},
      {"405 of the check", get("/api/check", port), {405}, false, "Allow", "POST"},
      {"405 of the ports", postJSON("/api/ports", port, "{}"), {405}, false, "Allow", "GET"},
      {"empty Host", "GET /api/ping HTTP/1.1\r\nHost: \r\n\r\n", {400}, true},
      {"empty Host, unguarded", "GET /position HTTP/1.1\r\nHost:\r\n\r\n", {400}, true},
      {"two values in one Host", "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:" + ps + ", evil.example\r\n\r\n", {400},
       true},
      {"two Origin headers", get("/api/status", port, "GET", "Origin: http://127.0.0.1:" + ps +
           "\r\nOrigin: http://evil.example\r\n"), {403}, false},
      {"a media type that only begins like JSON", "POST /api/ping HTTP/1.1\r\n" + host +
           "Content-Type: application/jsonfoo\r\nContent-Length: 2\r\n\r\n{}", {415}, false},
      {"JSON with parameters", "POST /api/ping HTTP/1.1\r\n" + host +
           "Content-Type: application/json ; charset=utf-8\r\nContent-Length: 2\r\n\r\n{}", {200}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    Client cl(port);
    cl.send(c.raw);
    // Each case on its own: one left unanswered does not end the others.
    [&] {
      std::optional<Reply> r;
      for (int status : c.statuses) {
        r = cl.read(false, 3000ms);
        ASSERT_TRUE(r) << "no reply";
        EXPECT_EQ(r->status, status);
      }
      if (!c.header.empty()) {
        EXPECT_EQ(r->header(c.header), c.value);
      }
      if (c.closes) {
        EXPECT_TRUE(cl.closedWithin(2000ms));
      } else {
        cl.send(get("/api/ping", port));
        auto next = cl.read(false, 3000ms);
        ASSERT_TRUE(next) << "no reply on the same connection";
        EXPECT_EQ(next->status, 200);
      }
    }();
  }
}

TEST_F(HttpTest, OversizedHeaderGets431AndClose) {
  Client cl(port);
  cl.send("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Big: " +
          std::string(1100 * 1024, 'a') + "\r\n\r\n");
  auto r = cl.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
  EXPECT_TRUE(cl.closedWithin(3000ms));

  // A large but bounded header (cookies) is fine.
  Client ok(port);
  ok.send(get("/api/ping", port, "GET", "Cookie: " + std::string(60 * 1024, 'c') + "\r\n"));
  auto r2 = ok.read();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 200);
}

TEST_F(HttpTest, HeaderFieldOf64KiBOrMoreGets431) {
  // Under the header limit as a whole, but one line too long.
  for (std::size_t size : {64u * 1024, 200u * 1024}) {
    SCOPED_TRACE(size);
    Client cl(port);
    cl.send("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Big: " +
            std::string(size, 'a') + "\r\n\r\n");
    auto r = cl.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_TRUE(cl.closedWithin(3000ms));
  }
  // Many fields that are each below the line limit are fine.
  Client ok(port);
  std::string many;
  for (int i = 0; i < 10; ++i) many += "X-F" + std::to_string(i) + ": " + std::string(60 * 1024, 'f') + "\r\n";
  ok.send(get("/api/ping", port, "GET", many));
  auto r = ok.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(HttpTest, LargeRequestsLeaveNoMemoryBehindOnIdleConnections) {
  auto before = heapInUse();
  if (!before) GTEST_SKIP() << "this platform does not report heap use";
  // Each connection sends one request with a 1 MB target, gets its answer
  // and stays open, idle.
  std::vector<std::unique_ptr<Client>> kept;
  const int n = 24;
  for (int i = 0; i < n; ++i) {
    auto c = std::make_unique<Client>(port);
    c->send(get("/api/ping?" + std::string(1000 * 1000, 'q'), port));
    auto r = c->read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
    kept.push_back(std::move(c));
  }
  std::this_thread::sleep_for(100ms);
  auto after = heapInUse();
  // Held before: a megabyte per connection.
  EXPECT_LT(*after, *before + 4u * 1024 * 1024) << "held: " << (*after - *before);
  // The connections still work.
  kept[0]->send(get("/api/ping", port));
  EXPECT_TRUE(kept[0]->read());
  kept[n - 1]->send(get("/position", port));
  EXPECT_TRUE(kept[n - 1]->read());
}

TEST_F(HttpTest, StalledLargeHeadersTogetherStayWithinABudget) {
  auto before = heapInUse();
  if (!before) GTEST_SKIP() << "this platform does not report heap use";
  // 120 connections each send 900 KB of header and stall: together more
  // than the server holds for large headers, so some get 431 at once.
  std::string part = "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (int f = 0; f < 15; ++f) part += "X-F" + std::to_string(f) + ": " + std::string(60 * 1000, 'h') + "\r\n";
  asio::io_context io;
  struct peer {
    explicit peer(asio::io_context& io) : s(io) {}
    tcp::socket s;
    std::array<char, 512> reply{};
    std::size_t got = 0;
  };
  std::vector<std::unique_ptr<peer>> peers;
  for (int i = 0; i < 120; ++i) {
    auto p = std::make_unique<peer>(io);
    p->s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
    asio::async_write(p->s, asio::buffer(part), [](error_code, std::size_t) {});
    p->s.async_read_some(asio::buffer(p->reply), [q = p.get()](error_code, std::size_t n) { q->got = n; });
    peers.push_back(std::move(p));
  }
  // Until the first refusal (the budget is spent then), at most 30 s on a
  // slow machine.
  auto refused = [&] {
    int n = 0;
    for (auto& p : peers)
      if (std::string_view(p->reply.data(), p->got).rfind("HTTP/1.1 431 ", 0) == 0) ++n;
    return n;
  };
  for (auto end = Clock::now() + 30s; refused() == 0 && Clock::now() < end;) io.run_for(50ms);
  auto peak = heapInUse();
  EXPECT_GT(refused(), 0);
  // The server's share: the budget of 64 MiB, what each connection may hold
  // below it, and some slack.
  EXPECT_LT(*peak, *before + 80u * 1024 * 1024) << "held: " << (*peak - *before);
  // Others are still served meanwhile.
  Client other(port);
  other.send(get("/position", port));
  auto r = other.read(false, 2000ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(HttpTest, HttpTenClosesUnlessKeptAlive) {
  Client a(port);
  a.send("GET /position HTTP/1.0\r\n\r\n");  // no Host needed in HTTP/1.0
  auto r = a.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(a.closedWithin(2000ms));

  Client b(port);
  b.send("GET /position HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto r1 = b.read();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->header("Connection"), "keep-alive");
  b.send("GET /position HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_TRUE(b.read());

  Client c(port);
  c.send(get("/position", port, "GET", "Connection: close\r\n"));
  ASSERT_TRUE(c.read());
  EXPECT_TRUE(c.closedWithin(2000ms));
}

TEST_F(HttpTest, BodiesAreReadThroughTheLimit) {
  int echoPort = startServer(echo());
  // A body under the limit arrives whole; pipelined requests are answered in
  // order.
  {
    Client c(echoPort);
    c.send(postJSON("/a", echoPort, "{\"x\":1}") + get("/b", echoPort, "BREW") + get("/c", echoPort, "M-SEARCH"));
    auto a = c.read(), b = c.read(), d = c.read();
    ASSERT_TRUE(a && b && d);
    EXPECT_EQ(a->body, "POST /a 7 127.0.0.1:" + std::to_string(echoPort) + "|{\"x\":1}");
    EXPECT_EQ(b->body.substr(0, 9), "BREW /b 0");
    EXPECT_EQ(d->body.substr(0, 13), "M-SEARCH /c 0");
  }
  // A longer body is cut at 16384 bytes; the connection goes on.
  {
    Client c(echoPort);
    c.send(postJSON("/long", echoPort, std::string(20000, 'y')));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.substr(0, 16), "POST /long 16384");
    c.send(get("/next", echoPort));
    auto n = c.read();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->body.substr(0, 11), "GET /next 0");
  }
  // Chunked bodies are decoded.
  {
    Client c(echoPort);
    c.send("POST /chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "POST /chunked 7 x|{\"a\":1}");
  }
  // Expect: 100-continue gets its interim reply before the body is sent.
  {
    Client c(echoPort);
    c.send("POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
    auto cont = c.read();
    ASSERT_TRUE(cont);
    EXPECT_EQ(cont->status, 100);
    c.send("{}");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "POST /e 2 x|{}");
  }
  // A huge body is not read to its end: the reply comes, then the close.
  {
    Client c(echoPort);
    c.send("POST /huge HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n\r\n" + std::string(1024 * 1024, 'z'));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.substr(0, 16), "POST /huge 16384");
    EXPECT_EQ(r->header("Connection"), "close");
  }
}

TEST_F(HttpTest, SettingsFormOverTheWire) {
  // 20,000 bytes of form: refused as unreadable, and the connection stays.
  Client c(port);
  std::string big = R"({"protocol":"tcp","host":")" + std::string(20000, 'h') + R"(","port":10110})";
  c.send(postJSON("/api/config", port, big));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "{\"error\":\"Could not read the settings.\"}\n");
  // A valid object followed by other text: read, then validated.
  c.send(postJSON("/api/config", port, R"({"protocol":"tcp","host":"","port":10110} and more)"));
  auto v = c.read();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->status, 400);
  EXPECT_EQ(v->body, "{\"error\":\"Enter the NMEA device's IP address.\"}\n");
  c.send(get("/api/config", port));
  auto g = c.read();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->body, "{\"config\":{\"protocol\":\"\",\"host\":\"\",\"port\":0},\"saved\":false}\n");
}

// The 5 s header time-out, and no other: a silent or slow header is cut; an
// idle kept-alive connection and a slow handler are not.
TEST_F(HttpTest, OnlyTheHeaderIsTimed) {
  std::atomic<bool> slowStarted{false};
  int echoPort = startServer([&](HttpRequest r) -> asio::awaitable<HttpResponse> {
    HttpResponse w;
    if (r.target == "/slow") {
      slowStarted = true;
      asio::steady_timer t(co_await asio::this_coro::executor, 6s);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    w.body = "done " + r.target;
    co_return w;
  });

  auto t0 = Clock::now();
  auto silent = std::async(std::launch::async, [&] {
    Client c(port);
    bool closed = c.closedWithin(8000ms);
    return std::make_pair(closed, Clock::now() - t0);
  });
  auto partial = std::async(std::launch::async, [&] {
    Client c(port);
    c.send("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n");
    bool closed = c.closedWithin(8000ms);
    return std::make_pair(closed, Clock::now() - t0);
  });
  auto idle = std::async(std::launch::async, [&] {
    Client c(port);
    c.send(get("/api/ping", port));
    if (!c.read()) return false;
    std::this_thread::sleep_for(6500ms);
    c.send(get("/api/ping", port));
    auto r = c.read();
    return r && r->status == 200;
  });
  auto slow = std::async(std::launch::async, [&] {
    Client c(echoPort);
    c.send(get("/slow", echoPort));
    auto r = c.read(false, 10000ms);
    return r && r->body == "done /slow";
  });
  // While the slow handler runs, others are answered at once.
  while (!slowStarted) std::this_thread::sleep_for(10ms);
  auto q0 = Clock::now();
  Client q(echoPort);
  q.send(get("/quick", echoPort));
  auto qr = q.read();
  ASSERT_TRUE(qr);
  EXPECT_EQ(qr->body, "done /quick");
  EXPECT_LT(Clock::now() - q0, 1s);

  auto [silentClosed, silentAt] = silent.get();
  EXPECT_TRUE(silentClosed);
  EXPECT_GT(silentAt, 4500ms);
  EXPECT_LT(silentAt, 7000ms);
  auto [partialClosed, partialAt] = partial.get();
  EXPECT_TRUE(partialClosed);
  EXPECT_GT(partialAt, 4500ms);
  EXPECT_LT(partialAt, 7000ms);
  EXPECT_TRUE(idle.get());
  EXPECT_TRUE(slow.get());
}

TEST_F(HttpTest, ManyIdleConnectionsHinderNoOne) {
  std::vector<std::unique_ptr<Client>> kept, silent;
  for (int i = 0; i < 500; ++i) {
    auto c = std::make_unique<Client>(port);
    c->send(get("/api/ping", port));
    ASSERT_TRUE(c->read()) << i;
    kept.push_back(std::move(c));
  }
  for (int i = 0; i < 100; ++i) silent.push_back(std::make_unique<Client>(port));
  auto t0 = Clock::now();
  for (const char* path : {"/position", "/api/ping"}) {
    Client c(port);
    c.send(get(path, port));
    auto r = c.read(false, 2000ms);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_LT(Clock::now() - t0, 1s);
  // The kept-alive ones still work.
  kept[0]->send(get("/api/ping", port));
  EXPECT_TRUE(kept[0]->read());
  kept[499]->send(get("/position", port));
  EXPECT_TRUE(kept[499]->read());
}

// At the limit a newcomer takes the place of the connection idle longest,
// then of a stalled body, however long that one has waited; with every
// connection busy it is refused, and served again once one has ended.
TEST_F(HttpTest, AtTheLimitIdleConnectionsGoFirstThenStalledBodies) {
  int p = startServer(
      [](HttpRequest r) -> asio::awaitable<HttpResponse> {
        if (r.target == "/hold") co_await waitCancelled(r.cancel);
        HttpResponse w;
        w.body = "done " + r.target;
        co_return w;
      },
      nullptr, 4);
  // The oldest: a body that stalls after its header has been read.
  Client body(p);
  body.send("POST /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p) +
            "\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
  auto cont = body.read();
  ASSERT_TRUE(cont);
  ASSERT_EQ(cont->status, 100);
  body.send("12");
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 2; ++i) {
    idle.push_back(std::make_unique<Client>(p));
    idle.back()->send(get("/x", p));
    ASSERT_TRUE(idle.back()->read()) << i;
  }
  std::vector<std::unique_ptr<Client>> held;
  auto hold = [&] {
    held.push_back(std::make_unique<Client>(p));
    held.back()->send(get("/hold", p));
  };
  hold();  // the limit is reached: 1 body, 2 idle, 1 busy
  hold();
  EXPECT_TRUE(idle[0]->closedWithin(3000ms));
  EXPECT_FALSE(idle[1]->closedWithin(100ms));
  EXPECT_FALSE(body.closedWithin(100ms));
  hold();
  EXPECT_TRUE(idle[1]->closedWithin(3000ms));
  EXPECT_FALSE(body.closedWithin(100ms));
  hold();
  EXPECT_TRUE(body.closedWithin(3000ms));
  Client refused(p);
  refused.send(get("/x", p));
  EXPECT_TRUE(refused.closedWithin(3000ms));
  // A busy connection ends (its handler sees the client go): room again.
  held[0]->close();
  std::optional<Reply> r;
  for (int i = 0; i < 100 && !r; ++i) {
    Client c(p);
    c.send(get("/x", p));
    r = c.read();
    if (!r) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done /x");
}

TEST_F(HttpTest, ClientGoneCancelsTheRequestToken) {
  std::promise<bool> seen;
  auto seenF = seen.get_future();
  int echoPort = startServer([&](HttpRequest r) -> asio::awaitable<HttpResponse> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, 10s);
    auto res = co_await (waitCancelled(r.cancel) || t.async_wait(asio::as_tuple(asio::use_awaitable)));
    seen.set_value(res.index() == 0 && r.cancel->cancelled());
    co_return HttpResponse{};
  });
  auto t0 = Clock::now();
  {
    Client c(echoPort);
    c.send(get("/wait", echoPort));
    std::this_thread::sleep_for(200ms);
    c.close();
  }
  ASSERT_EQ(seenF.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(seenF.get());
  EXPECT_LT(Clock::now() - t0, 3s);
}

// A client that ends its side after its requests gets its replies, and then
// the server closes the connection too, also when a handler that watches for
// the client going away saw that end first.
TEST_F(HttpTest, HalfClosedConnectionIsClosedAfterItsLastReply) {
  int echoPort = startServer([](HttpRequest r) -> asio::awaitable<HttpResponse> {
    using namespace asio::experimental::awaitable_operators;
    if (r.target == "/watch") {
      asio::steady_timer t(co_await asio::this_coro::executor, 5s);
      co_await (waitCancelled(r.cancel) || t.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
    HttpResponse w;
    w.body = "done " + r.target;
    co_return w;
  });
  const std::vector<std::vector<std::string>> cases = {{"/plain"}, {"/watch"}, {"/watch", "/plain"}};
  for (const auto& paths : cases) {
    Client c(echoPort);
    std::string raw;
    for (const auto& p : paths) raw += get(p, echoPort);
    c.sendAndEnd(raw);
    for (const auto& p : paths) {
      auto r = c.read();
      ASSERT_TRUE(r) << p;
      EXPECT_EQ(r->body, "done " + p);
    }
    EXPECT_TRUE(c.closedWithin(3000ms)) << paths.size() << " requests, the first " << paths[0];
  }
}

TEST_F(HttpTest, ServeEndsCleanlyWhenTheAcceptorCloses) {
  std::future<error_code> f;
  startServer(echo(), &f);
  closeAcceptor(*acceptors.back());
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(f.get());
}

#ifdef ZELVAR_HAVE_RLIMIT
// Out of file descriptors: accepting fails for a while, serving goes on.
TEST_F(HttpTest, AcceptSurvivesRunningOutOfDescriptors) {
  Client warm(port);  // connected and served before the limit bites
  // The server has accepted and started this connection before the
  // descriptors run out: UBSan's type check opens a pipe the first time it
  // meets a type and, without a descriptor, reports an invalid vptr.
  warm.send(get("/api/ping", port));
  ASSERT_TRUE(warm.read());
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(std::make_unique<Client>(port, /*connectNow=*/false));
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // Use up every descriptor below a low limit.
  int next = dup(0);
  ASSERT_GE(next, 0);
  close(next);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(next + 4);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = dup(0)) >= 0;) fillers.push_back(fd);
  // The connections complete in the listen queue; accepting them fails.
  for (auto& w : waiting) {
    w->connect();
    w->send(get("/api/ping", port));
  }
  std::this_thread::sleep_for(300ms);
  for (int fd : fillers) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  for (auto& w : waiting) {
    auto r = w->read(false, 5000ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_NE(served.wait_for(0s), std::future_status::ready);
  warm.send(get("/api/ping", port));
  EXPECT_TRUE(warm.read());
}
#endif

// ---- runningVersion ----

TEST_F(HttpTest, RunningVersionFindsTheBridge) {
  auto [version, found] = run(runningVersion(port));
  EXPECT_TRUE(found);
  EXPECT_EQ(version, kVersion);
}

TEST_F(HttpTest, RunningVersionReplies) {
  struct Case {
    const char* legend;
    int status;
    std::string body;
    bool found;
    std::string version;
  } cases[] = {
      {"older bridge", 200, R"({"app":"zelvar-gps-bridge","version":"0.3.1"})", true, "0.3.1"},
      {"no version member", 200, R"({"app":"zelvar-gps-bridge"})", true, ""},
      {"empty version", 200, R"({"app":"zelvar-gps-bridge","version":""})", true, ""},
      {"status not looked at", 500, R"({"app":"zelvar-gps-bridge","version":"0.4.0"})", true, "0.4.0"},
      {"text after the object", 200, R"({"app":"zelvar-gps-bridge","version":"0.4.0"} x)", true, "0.4.0"},
      {"version as a number", 200, R"({"app":"zelvar-gps-bridge","version":4})", false, ""},
      {"another member not a string", 200, R"({"app":"zelvar-gps-bridge","version":"0.4.0","n":1})", false, ""},
      {"another program", 200, R"({"app":"something-else","version":"0.4.0"})", false, ""},
      {"app in other case", 200, R"({"app":"Zelvar-GPS-Bridge","version":"0.4.0"})", false, ""},
      {"not JSON", 200, "hello", false, ""},
      {"an array", 200, R"(["zelvar-gps-bridge"])", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    int p = startServer([&c](HttpRequest r) -> asio::awaitable<HttpResponse> {
      HttpResponse w;
      w.status = c.status;
      w.body = r.target == "/api/ping" && r.method == "GET" ? c.body : "wrong request";
      co_return w;
    });
    auto [version, found] = run(runningVersion(p));
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(version, c.version);
  }
}

TEST_F(HttpTest, RunningVersionGivesUp) {
  // Nothing listens: at once.
  testutil::RefusingPort closed;
  auto t0 = Clock::now();
  EXPECT_FALSE(run(runningVersion(closed.port())).second);
  EXPECT_LT(Clock::now() - t0, 1s);

  // A program that accepts but never answers: 1.5 s.
  tcp::acceptor mute(loops.executor(1), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  int mutePort = mute.local_endpoint().port();
  t0 = Clock::now();
  EXPECT_FALSE(run(runningVersion(mutePort)).second);
  auto took = Clock::now() - t0;
  EXPECT_GT(took, 1400ms);
  EXPECT_LT(took, 3000ms);

  // One that reads the request and never answers: 1.5 s as well.
  int stallPort = startServer([](HttpRequest) -> asio::awaitable<HttpResponse> {
    asio::steady_timer t(co_await asio::this_coro::executor, 5s);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return HttpResponse{};
  });
  t0 = Clock::now();
  EXPECT_FALSE(run(runningVersion(stallPort)).second);
  took = Clock::now() - t0;
  EXPECT_GT(took, 1400ms);
  EXPECT_LT(took, 3000ms);
}

// On several single-threaded loops (as the program runs): the connections go
// to the loops in turn, and all requests of one connection are handled on the
// thread of its loop, never on the accepting one.
TEST_F(HttpTest, ConnectionsGoToTheLoopsInTurnAndStayOnTheirThread) {
  asio::io_context accepting(1);
  auto acceptWork = asio::make_work_guard(accepting);
  tcp::acceptor acc(accepting, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> loopWork;
  std::vector<asio::any_io_executor> executors;
  std::vector<std::thread> loopThreads;
  for (int i = 0; i < 2; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    loopWork.push_back(asio::make_work_guard(*loops.back()));
    executors.push_back(loops.back()->get_executor());
  }
  for (auto& l : loops) loopThreads.emplace_back([&ctx = *l] { ctx.run(); });
  const std::set<std::thread::id> loopIds{loopThreads[0].get_id(), loopThreads[1].get_id()};

  std::mutex mu;
  std::map<std::string, std::vector<std::thread::id>> seen;  // connection -> threads of its requests
  RequestHandler h = [&](HttpRequest r) -> asio::awaitable<HttpResponse> {
    {
      std::lock_guard g(mu);
      seen[r.target.substr(0, r.target.find('/', 1))].push_back(std::this_thread::get_id());
    }
    HttpResponse w;
    w.body = r.target;
    co_return w;
  };
  auto served = asio::co_spawn(accepting, serveHttp(acc, h, executors), asio::use_future);
  std::thread acceptThread([&] { accepting.run(); });
  const int p = acc.local_endpoint().port();

  // Four connections, open at the same time, each with pipelined requests.
  std::vector<std::unique_ptr<Client>> clients;
  for (int n = 0; n < 4; ++n) {
    clients.push_back(std::make_unique<Client>(p));
    const std::string c = "/c" + std::to_string(n);
    clients.back()->send(get(c + "/a", p) + get(c + "/b", p));
    for (const auto& want : {c + "/a", c + "/b"}) {
      auto r = clients.back()->read();
      ASSERT_TRUE(r) << want;
      EXPECT_EQ(r->body, want);
    }
  }
  clients.clear();

  asio::post(accepting, [&] { acc.close(); });
  EXPECT_EQ(served.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(served.get());
  acceptWork.reset();
  acceptThread.join();
  loopWork.clear();
  for (auto& t : loopThreads) t.join();

  std::lock_guard g(mu);
  ASSERT_EQ(seen.size(), 4u);
  std::vector<std::thread::id> byConn;
  for (int n = 0; n < 4; ++n) {
    const auto& ids = seen["/c" + std::to_string(n)];
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], ids[1]) << "a connection moved between threads";
    byConn.push_back(ids[0]);
  }
  for (auto id : byConn) EXPECT_TRUE(loopIds.count(id)) << "a request ran outside the loops' threads";
  // In turn: the first and the third connection share a loop, the second
  // and the fourth the other.
  EXPECT_NE(byConn[0], byConn[1]);
  EXPECT_EQ(byConn[0], byConn[2]);
  EXPECT_EQ(byConn[1], byConn[3]);
}
