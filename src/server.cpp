// The HTTP/1.1 server on Boost.Beast and the single-instance probe client.
// This is the only place that speaks HTTP on the wire; the routes and
// handlers (server_handlers.cpp) see only HttpRequest and HttpResponse.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "server.h"
#include "version.h"
#include "text.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace zelvar {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A header must arrive whole within this time; nothing else is timed.
constexpr auto kHeaderTimeout = std::chrono::seconds(5);
// Large enough for the cookies that browsers send to localhost.
constexpr std::uint32_t kHeaderLimit = 1024 * 1024;
// A longer body is not read to its end: the connection is closed after the
// reply instead.
constexpr std::uint64_t kDiscardLimit = 256 * 1024;
// How much a connection buffers ahead (pipelined requests) while a handler
// runs.
constexpr std::size_t kAheadLimit = 64 * 1024;
constexpr std::size_t kReadChunk = 4096;
// After our side closed, unread input is drained this long so that the
// client sees the reply rather than a reset.
constexpr auto kLinger = std::chrono::milliseconds(500);

// Errors of the request parser that mean a malformed request (as opposed to
// a connection that ended).
bool isMalformed(const error_code& ec) {
  static const auto& httpCategory = http::make_error_code(http::error::bad_method).category();
  return ec.category() == httpCategory && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

// Accept failures that pass: out of descriptors or memory for a moment, or a
// connection that died in the queue.
bool transientAcceptError(const error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == asio::error::no_descriptors || ec == errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::interrupted || ec == asio::error::try_again ||
         ec == asio::error::would_block || ec == asio::error::timed_out ||
         ec == errc::protocol_error || ec == asio::error::network_down ||
         ec == asio::error::network_unreachable || ec == asio::error::host_unreachable ||
         ec == asio::error::no_protocol_option || ec == errc::operation_not_supported;
}

struct Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buf;
  std::array<char, 8192> chunk{};
};

// Watches the connection while a handler runs, so that the request's token
// is cancelled when the client goes away. Bytes that arrive meanwhile (a
// pipelined request) are kept in the connection's buffer.
struct Watch {
  Watch(Conn& c_, CancelPtr cancel_) : c(c_), cancel(std::move(cancel_)), done(c_.stream.get_executor()) {
    done.expires_at(asio::steady_timer::time_point::max());
  }
  Conn& c;
  CancelPtr cancel;
  asio::steady_timer done;  // set to the past once the handler has finished
  bool finished = false;
};

asio::awaitable<void> runHandler(const RequestHandler& handler, HttpRequest req, HttpResponse& out,
                                 Watch& w) {
  try {
    out = co_await handler(std::move(req));
  } catch (...) {
    out = HttpResponse{};
    writeError(out, 500, "500 Internal Server Error");
  }
  w.finished = true;
  error_code ig;
  w.c.stream.socket().cancel(ig);
  // Ends a pending wait and makes a later one complete at once.
  w.done.expires_at(asio::steady_timer::time_point::min());
}

asio::awaitable<void> watchClient(Watch& w) {
  while (!w.finished) {
    if (w.c.buf.size() < kAheadLimit) {
      auto [ec, n] = co_await w.c.stream.async_read_some(w.c.buf.prepare(kReadChunk), kTuple);
      w.c.buf.commit(n);
      if (w.finished) break;
      if (!ec) continue;
      w.cancel->cancel();
    }
    co_await w.done.async_wait(kTuple);
  }
}

// Closes our side; unread input is drained for a moment first, so that the
// client reads the reply instead of a reset.
asio::awaitable<void> closeGracefully(Conn& c) {
  error_code ig;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ig);
  c.stream.expires_after(kLinger);
  for (;;) {
    auto [ec, n] = co_await c.stream.async_read_some(asio::buffer(c.chunk), kTuple);
    if (ec) break;
  }
  c.stream.socket().close(ig);
}

http::response<http::string_body> toBeast(HttpResponse& r, unsigned version, bool keepAlive,
                                          bool head) {
  http::response<http::string_body> out;
  out.version(11);
  out.result(static_cast<unsigned>(r.status));
  for (const auto& [n, v] : r.headers) out.insert(n, v);
  if (!keepAlive)
    out.set(http::field::connection, "close");
  else if (version == 10)
    out.set(http::field::connection, "keep-alive");
  bool bodyAllowed = !(r.status / 100 == 1 || r.status == 204 || r.status == 304);
  if (bodyAllowed) out.content_length(r.body.size());
  // HEAD gets the headers of GET, body length included, and no body.
  if (bodyAllowed && !head) out.body() = std::move(r.body);
  return out;
}

// Writes a reply; for HEAD only its header.
asio::awaitable<error_code> writeReply(Conn& c, http::response<http::string_body>& out, bool head) {
  http::response_serializer<http::string_body> sr(out);
  if (head) {
    auto [ec, n] = co_await http::async_write_header(c.stream, sr, kTuple);
    co_return ec;
  }
  auto [ec, n] = co_await http::async_write(c.stream, sr, kTuple);
  co_return ec;
}

// The server's own answer to a request it cannot serve; the connection is
// closed after it.
asio::awaitable<void> refuse(Conn& c, int status, std::string_view text) {
  HttpResponse r;
  writeError(r, status, text);
  auto out = toBeast(r, 11, false, false);
  co_await writeReply(c, out, false);
  co_await closeGracefully(c);
}

// Turns an absolute-form target (http://host/path) into its path; the host
// of the target then replaces the Host header. False when malformed.
bool absoluteForm(HttpRequest& req) {
  std::string_view t = req.target;
  std::size_t skip = 0;
  if (t.size() >= 7 && equalFold(t.substr(0, 7), "http://"))
    skip = 7;
  else if (t.size() >= 8 && equalFold(t.substr(0, 8), "https://"))
    skip = 8;
  else
    return true;
  std::string_view rest = t.substr(skip);
  std::size_t slash = rest.find_first_of("/?");
  std::string authority(rest.substr(0, slash));
  if (authority.empty() || authority.find('@') != std::string::npos) return false;
  std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (path[0] == '?') path.insert(0, "/");
  bool replaced = false;
  for (auto& [n, v] : req.headers) {
    if (equalFold(n, "Host")) {
      v = authority;
      replaced = true;
    }
  }
  if (!replaced) req.headers.emplace_back("Host", authority);
  req.target = std::move(path);
  return true;
}

asio::awaitable<void> session(tcp::socket sock, std::shared_ptr<const RequestHandler> handler) {
  Conn c(std::move(sock));
  bool first = true;
  for (;;) {
    if (!first && c.buf.size() == 0) {
      // Between requests a connection may stay idle for as long as the
      // client likes; the header clock starts with the next request's first
      // byte.
      c.stream.expires_never();
      auto [ec, n] = co_await c.stream.async_read_some(c.buf.prepare(kReadChunk), kTuple);
      if (ec) break;
      c.buf.commit(n);
    }
    first = false;

    http::request_parser<http::empty_body> hp;
    hp.header_limit(kHeaderLimit);
    hp.body_limit(boost::none);  // the body is limited below, as it is read
    c.stream.expires_after(kHeaderTimeout);
    auto [hec, hn] = co_await http::async_read_header(c.stream, c.buf, hp, kTuple);
    c.stream.expires_never();
    if (hec) {
      if (hec == http::error::header_limit)
        co_await refuse(c, 431, "431 Request Header Fields Too Large");
      else if (isMalformed(hec))
        co_await refuse(c, 400, "400 Bad Request");
      break;
    }

    const auto& h = hp.get();
    const unsigned version = h.version();  // the parser takes 1.0 and 1.1 only
    HttpRequest req;
    req.method = std::string(h.method_string());
    req.target = std::string(h.target());
    int hosts = 0;
    for (const auto& f : h) {
      req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      if (equalFold(f.name_string(), "Host")) ++hosts;
    }
    // HTTP/1.1 requires exactly one Host header; the guard relies on it.
    if (hosts > 1 || (hosts == 0 && version >= 11) || !absoluteForm(req)) {
      co_await refuse(c, 400, "400 Bad Request");
      break;
    }
    bool keepAlive = h.keep_alive();
    const bool head = req.method == "HEAD";
    const bool expectContinue = version >= 11 && equalFold(h[http::field::expect], "100-continue");

    // The body: the first kBodyLimit bytes are kept, the rest is discarded;
    // past kDiscardLimit reading stops and the connection closes after the
    // reply.
    if (!hp.is_done()) {
      if (expectContinue) {
        http::response<http::empty_body> cont{http::status::continue_, 11};
        auto [ec, n] = co_await http::async_write(c.stream, cont, kTuple);
        if (ec) break;
      }
      http::request_parser<http::buffer_body> bp(std::move(hp));
      bp.body_limit(boost::none);
      std::uint64_t total = 0;
      bool failed = false;
      while (!bp.is_done()) {
        bp.get().body().data = c.chunk.data();
        bp.get().body().size = c.chunk.size();
        auto [ec, n] = co_await http::async_read(c.stream, c.buf, bp, kTuple);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
          if (isMalformed(ec)) co_await refuse(c, 400, "400 Bad Request");
          failed = true;
          break;
        }
        std::size_t got = c.chunk.size() - bp.get().body().size;
        std::size_t room = kBodyLimit - std::min(kBodyLimit, req.body.size());
        req.body.append(c.chunk.data(), std::min(got, room));
        total += got;
        if (!bp.is_done() && total > kDiscardLimit) {
          keepAlive = false;
          break;
        }
      }
      if (failed) break;
    }

    HttpResponse res;
    {
      Watch w(c, Cancel::make());
      req.cancel = w.cancel;
      co_await (runHandler(*handler, std::move(req), res, w) && watchClient(w));
    }

    auto out = toBeast(res, version, keepAlive, head);
    error_code wec = co_await writeReply(c, out, head);
    if (wec) break;
    if (!keepAlive) {
      co_await closeGracefully(c);
      co_return;
    }
  }
  error_code ig;
  c.stream.socket().shutdown(tcp::socket::shutdown_both, ig);
  c.stream.socket().close(ig);
}

asio::awaitable<void> guardedSession(tcp::socket sock, std::shared_ptr<const RequestHandler> handler) {
  try {
    co_await session(std::move(sock), std::move(handler));
  } catch (...) {
    // Out of memory or the like: this connection ends, the others go on.
  }
}

}  // namespace

asio::awaitable<error_code> serveHttp(tcp::acceptor& acceptor, RequestHandler handler) {
  auto shared = std::make_shared<const RequestHandler>(std::move(handler));
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    // Each connection runs on its own strand of the pool.
    asio::any_io_executor strand = asio::make_strand(acceptor.get_executor());
    auto [ec, sock] = co_await acceptor.async_accept(strand, kTuple);
    if (!ec) {
      backoff = std::chrono::milliseconds(0);
      asio::co_spawn(strand, guardedSession(std::move(sock), shared), asio::detached);
      continue;
    }
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return error_code{};
    if (!transientAcceptError(ec)) co_return ec;
    // Out of descriptors, for example: wait and try again (5 ms, doubling up
    // to 1 s) rather than stop serving.
    backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                   : std::min(backoff * 2, std::chrono::milliseconds(1000));
    asio::steady_timer t(acceptor.get_executor(), backoff);
    auto [tec] = co_await t.async_wait(kTuple);
    if (tec == asio::error::operation_aborted) co_return error_code{};
  }
}

asio::awaitable<error_code> serve(App& app, tcp::acceptor& acceptor) {
  App* a = &app;
  co_return co_await serveHttp(acceptor, [a](HttpRequest req) { return a->routes(std::move(req)); });
}

namespace {

asio::awaitable<std::pair<std::string, bool>> ping(int port) {
  const std::pair<std::string, bool> notFound{"", false};
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // One deadline for connect, request and reply together.
  stream.expires_after(std::chrono::milliseconds(1500));
  tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  auto [cec] = co_await stream.async_connect(ep, kTuple);
  if (cec) co_return notFound;

  http::request<http::empty_body> req{http::verb::get, "/api/ping", 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::user_agent, std::string(kProgramId) + "/" + kVersion);
  req.set(http::field::connection, "close");
  auto [wec, wn] = co_await http::async_write(stream, req, kTuple);
  if (wec) co_return notFound;

  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.body_limit(1024 * 1024);
  auto [rec, rn] = co_await http::async_read(stream, buf, p, kTuple);
  error_code ig;
  stream.socket().close(ig);
  if (rec) co_return notFound;

  // The reply must be an object of strings only; the status is not looked at.
  std::optional<nlohmann::json> v = parseFirstValue(p.get().body());
  if (!v || !v->is_object()) co_return notFound;
  for (const auto& [k, m] : v->items())
    if (!m.is_string()) co_return notFound;
  auto app = v->find("app");
  if (app == v->end() || app->get<std::string>() != kProgramId) co_return notFound;
  auto ver = v->find("version");
  co_return std::pair<std::string, bool>{ver == v->end() ? "" : ver->get<std::string>(), true};
}

}  // namespace

asio::awaitable<std::pair<std::string, bool>> runningVersion(int port) {
  // The stream's deadline timer and its reads must not run on two threads
  // of the pool at once: the probe runs on a strand of its own.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, ping(port), asio::use_awaitable);
}

}  // namespace zelvar
