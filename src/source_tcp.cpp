// The TCP input: connects to the NMEA device, cuts what it sends into lines
// and hands them to the State; reconnects after every failure.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "platform/keepalive.h"
#include "source_internal.h"

namespace asio = boost::asio;
using boost::system::error_code;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace zelvar {

namespace {
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// Keep-alive: first probe after 10 s of quiet, then every 5 s, 3 probes.
constexpr int kKeepIdle = 10, kKeepInterval = 5, kKeepCount = 3;

}  // namespace

std::string dialAddress(std::string_view host, int port) {
  std::string a;
  if (host.find(':') != std::string_view::npos) {
    a.append("[").append(host).append("]");
  } else {
    a.append(host);
  }
  a.append(":").append(std::to_string(port));
  return a;
}

asio::awaitable<error_code> connectTCP(tcp::socket& sock, CancelPtr tok, const std::string& host, int port,
                                       Duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (tok->cancelled()) co_return asio::error::operation_aborted;

  // An address written as such needs no lookup (also one with an IPv6 zone).
  std::vector<tcp::endpoint> eps;
  error_code aec;
  auto literal = asio::ip::make_address(host, aec);
  if (!aec) {
    eps.emplace_back(literal, static_cast<unsigned short>(port));
  } else {
    auto [ec, addrs] = co_await lookupHost(tok, host, false, timeout);
    if (ec) co_return ec;
    for (const auto& a : addrs) eps.emplace_back(a, static_cast<unsigned short>(port));
  }

  asio::steady_timer timer(ex);
  timer.expires_at(deadline);
  // Every branch is non-throwing: `||` waits for the first branch that
  // completes without an exception, so a throwing connect would lose against
  // the timer.
  auto r = co_await (asio::async_connect(sock, eps, kNoThrow) || timer.async_wait(kNoThrow) ||
                     waitCancelled(tok));
  if (r.index() == 1) co_return asio::error::timed_out;
  if (r.index() == 2) co_return asio::error::operation_aborted;
  auto ec = std::get<0>(std::get<0>(r));
  if (ec) co_return ec;
  // Keep-alive is a help, not a condition: a platform that refuses it still
  // gets the read deadline.
  (void)platform::enableKeepAlive(sock, kKeepIdle, kKeepInterval, kKeepCount);
  co_return error_code{};
}

namespace {
std::string connectionLost(const error_code& ec) { return "Connection lost, reconnecting (" + ec.message() + ")"; }

// A reset (or abort) can only end a connection that had been established: a
// device that accepts and at once resets can do so before the connect step
// has seen its connection complete, and the reset then comes back as the
// connect's own result.
bool lostAfterConnect(const error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::connection_aborted;
}
}  // namespace

asio::awaitable<std::pair<std::string, bool>> readTCP(Source& src, CancelPtr tok, std::shared_ptr<tcp::socket> conn,
                                                      Duration readDeadline) {
  State& st = src.state();
  // The watcher: cancelling the token closes the connection (on the input's
  // loop), so that a read that waits fails at once.
  std::weak_ptr<tcp::socket> weak = conn;
  CancelRegistration reg = tok->onCancel([weak, ex = conn->get_executor()] {
    asio::post(ex, [weak] {
      if (auto c = weak.lock()) {
        error_code ignored;
        c->close(ignored);
      }
    });
  });

  // The read deadline is a time stamp that the before-read step moves on;
  // one timer per connection checks it, so a read costs no timer of its own.
  auto deadline = std::chrono::steady_clock::now() + readDeadline;
  auto ex = co_await asio::this_coro::executor;
  auto watchDeadline = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(ex);
    for (;;) {
      timer.expires_at(deadline);
      auto [ec] = co_await timer.async_wait(kNoThrow);
      if (ec) co_return;  // cancelled: the reading ended first
      if (std::chrono::steady_clock::now() >= deadline) co_return;
    }
  };

  // While the device keeps sending, a read that filled the buffer is
  // usually followed by more data waiting: take it at once, without a round
  // through the event loop. After a short read the socket is most likely
  // empty, so the next read goes straight to the event loop, without a read
  // call of its own that would only find it empty (the event loop still
  // tries one before it waits: a quiet feed costs two read calls per line,
  // not three). Every 16th read goes through the event loop anyway, so the
  // loop's other work (the watcher's close, the deadline) gets its turn; a
  // cancelled token ends the reading at once.
  error_code nbErr;
  conn->non_blocking(true, nbErr);
  unsigned quickReads = 0;
  bool filled = false;
  auto read = [&](asio::mutable_buffer b) -> asio::awaitable<std::tuple<error_code, std::size_t>> {
    if (tok->cancelled()) co_return std::tuple{error_code(asio::error::operation_aborted), std::size_t{0}};
    if (!nbErr && filled && ++quickReads % 16 != 0) {
      error_code ec;
      std::size_t n = conn->read_some(b, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) {
        filled = n == b.size();
        co_return std::tuple{ec, n};
      }
    }
    auto r = co_await conn->async_read_some(b, kNoThrow);
    filled = std::get<1>(r) == b.size();
    co_return r;
  };
  auto beforeRead = [&] { deadline = std::chrono::steady_clock::now() + readDeadline; };
  // The clock is read once per read (the byte-count call); each line of it
  // gets its own instant from there, later lines strictly younger, which
  // spares a clock reading per line at high line rates.
  LineClock clock;
  auto line = [&](std::string_view text, std::size_t n) {
    if (n > 0) {
      clock.read(Instant::now());
      return;
    }
    st.ingest(text, clock.line());
  };
  auto r = co_await (readLines(read, beforeRead, line) || watchDeadline());
  reg.reset();
  if (r.index() == 1) co_return std::pair{std::string(), true};
  error_code ec = std::get<0>(r);
  if (ec == asio::error::eof) co_return std::pair{std::string("The device closed the connection, reconnecting"), false};
  co_return std::pair{connectionLost(ec), false};
}

asio::awaitable<void> runTCP(Source& src, CancelPtr tok, Config cfg, TcpTimings t) {
  State& st = src.state();
  auto ex = co_await asio::this_coro::executor;
  const std::string addr = dialAddress(cfg.Host, cfg.Port);
  Duration retry = t.pause;
  bool timedOut = false;
  while (!tok->cancelled()) {
    // While an error text is on show it stays during the next attempts.
    if (!timedOut && !st.hasDetail()) st.setConn(false, "Connecting to " + addr + " ...");
    auto conn = std::make_shared<tcp::socket>(ex);
    error_code ec = co_await connectTCP(*conn, tok, cfg.Host, cfg.Port, t.connect);
    if (ec && lostAfterConnect(ec)) {
      conn.reset();
      if (tok->cancelled()) co_return;
      st.setConn(false, connectionLost(ec));
      co_await sleepCtx(tok, t.pause);
      retry = t.pause;
      timedOut = false;
      continue;
    }
    if (ec) {
      conn.reset();
      if (tok->cancelled()) co_return;
      st.setConn(false, friendlyNetErr(ec, addr));
      co_await sleepCtx(tok, retry);
      if (retry < t.maxRetry) retry = std::min(retry * 2, t.maxRetry);
      timedOut = false;
      continue;
    }
    st.setConn(true, "Connected to " + addr);
    auto [msg, to] = co_await readTCP(src, tok, conn, t.readDeadline);
    timedOut = to;
    error_code ignored;
    conn->close(ignored);
    conn.reset();
    if (tok->cancelled()) co_return;
    if (!timedOut) {
      st.setConn(false, std::move(msg));
      co_await sleepCtx(tok, t.pause);
    }
    retry = t.pause;
  }
}

}  // namespace zelvar
