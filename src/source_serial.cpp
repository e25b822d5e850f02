// The serial input: a GPS on a USB or RS-232 port. Opens the port (8 data
// bits, no parity, one stop bit, no flow control), finds the baud rate when
// it is set to automatic, cuts what arrives into lines like the TCP input and
// hands them to the State; reopens the port after it disappears.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "nmea.h"
#include "platform/serial.h"
#include "source_internal.h"

namespace asio = boost::asio;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace zelvar {

namespace {
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr Duration kMaxRetry = 4s;
using clock = std::chrono::steady_clock;

// One read that gives up at the deadline (timed_out) or when tok is
// cancelled (operation_aborted).
asio::awaitable<std::tuple<error_code, std::size_t>> readUntil(asio::serial_port& port, CancelPtr tok,
                                                             asio::mutable_buffer b,
                                                             clock::time_point deadline) {
  if (tok->cancelled()) co_return std::tuple{error_code(asio::error::operation_aborted), std::size_t{0}};
  asio::steady_timer timer(port.get_executor());
  timer.expires_at(deadline);
  auto r = co_await (port.async_read_some(b, kNoThrow) || timer.async_wait(kNoThrow) || waitCancelled(tok));
  if (r.index() == 0) {
    auto [ec, n] = std::get<0>(r);
    // A serial port has no end of stream: a read of nothing means the
    // device went away.
    if (!ec && n == 0) ec = asio::error::eof;
    co_return std::tuple{ec, n};
  }
  if (r.index() == 1) co_return std::tuple{error_code(asio::error::timed_out), std::size_t{0}};
  co_return std::tuple{error_code(asio::error::operation_aborted), std::size_t{0}};
}

bool isChecksummed(std::string_view line) {
  Sentence s;
  return parseSentence(line, s) && s.Checked;
}

}  // namespace

std::string serialOpenMessage(const error_code& ec, std::string_view device) {
  std::string d(device);
  switch (platform::classifySerialError(ec)) {
    case platform::serialErr::notThere:
      return d + " is not there. Plug the GPS in, or choose another port.";
    case platform::serialErr::inUse:
      return d + " is in use by another program.";
    case platform::serialErr::denied:
      return "This program may not open " + d +
             ". On Linux, add your user to the \"dialout\" group and log in again.";
    case platform::serialErr::other:
      break;
  }
  return "Can't open " + d + " (" + ec.message() + ")";
}

std::string serialSilentMessage(std::string_view device, int baud) {
  return "No data on " + std::string(device) + " at " + std::to_string(baud) + " baud.";
}

error_code openSerial(asio::serial_port& port, const std::string& device) {
  error_code ec;
  port.open(platform::serialOpenPath(device), ec);
  if (ec) return ec;
  ec = platform::claimSerialPort(port);
  using sp = asio::serial_port_base;
  if (!ec) port.set_option(sp::character_size(8), ec);
  if (!ec) port.set_option(sp::parity(sp::parity::none), ec);
  if (!ec) port.set_option(sp::stop_bits(sp::stop_bits::one), ec);
  if (!ec) port.set_option(sp::flow_control(sp::flow_control::none), ec);
  if (ec) {
    error_code ignored;
    port.close(ignored);
  }
  return ec;
}

asio::awaitable<BaudSearch> findBaud(asio::serial_port& port, CancelPtr tok, Duration window) {
  BaudSearch out;
  std::array<char, kReadSize> buf;
  for (int baud : kSerialBauds) {
    error_code ec;
    port.set_option(asio::serial_port_base::baud_rate(static_cast<unsigned>(baud)), ec);
    if (ec) {
      out.ec = ec;
      co_return out;
    }
    platform::flushSerialInput(port);
    // Two checksummed sentences in a row: noise at the wrong speed can
    // frame one by chance, hardly two.
    LineSplitter split;
    int good = 0;
    bool first = true;
    auto deadline = clock::now() + window;
    while (good < 2) {
      auto [rec, n] = co_await readUntil(port, tok, asio::buffer(buf), deadline);
      if (n > 0) out.sawBytes = true;
      split.feed(buf.data(), n, [&](std::string_view text, std::size_t) {
        // The first line at a new speed may have begun at the old one.
        if (std::exchange(first, false)) return;
        good = isChecksummed(text) ? good + 1 : 0;
      });
      if (rec == asio::error::timed_out) break;
      if (rec) {
        out.ec = rec;
        co_return out;
      }
    }
    if (good >= 2) {
      out.baud = baud;
      co_return out;
    }
  }
  co_return out;
}

asio::awaitable<error_code> readSerial(Source& src, CancelPtr tok, asio::serial_port& port,
                                       const std::string& device, int baud, bool automatic,
                                       Duration silence) {
  State& st = src.state();
  auto deadline = clock::now() + silence;
  bool quiet = false;
  auto read = [&](asio::mutable_buffer b) -> asio::awaitable<std::tuple<error_code, std::size_t>> {
    for (;;) {
      auto [ec, n] = co_await readUntil(port, tok, b, deadline);
      if (ec != asio::error::timed_out) co_return std::tuple{ec, n};
      // Silence: say so; with a chosen speed keep listening, with automatic
      // baud look for the speed again (the GPS may have been set to another).
      st.setConn(false, serialSilentMessage(device, baud));
      quiet = true;
      if (automatic) co_return std::tuple{ec, n};
      deadline = clock::now() + silence;
    }
  };
  auto beforeRead = [&] { deadline = clock::now() + silence; };
  Instant arrived;
  const std::string reading = "Reading " + device + " at " + std::to_string(baud) + " baud";
  auto line = [&](std::string_view text, std::size_t n) {
    if (n > 0) {
      arrived = Instant::now();
      if (std::exchange(quiet, false)) st.setConn(true, reading);
      return;
    }
    st.ingest(text, arrived);
  };
  st.setConn(true, reading);
  co_return co_await readLines(read, beforeRead, line);
}

asio::awaitable<void> runSerial(Source& src, CancelPtr tok, Config cfg, SerialTimings t) {
  State& st = src.state();
  auto ex = co_await asio::this_coro::executor;
  const std::string& dev = cfg.Device;
  Duration retry = 1s;
  while (!tok->cancelled()) {
    if (!st.hasDetail()) st.setConn(false, "Opening " + dev + " ...");
    asio::serial_port port(ex);
    error_code ec = openSerial(port, dev);
    if (ec) {
      st.setConn(false, serialOpenMessage(ec, dev));
      co_await sleepCtx(tok, retry);
      if (retry < kMaxRetry) retry *= 2;
      continue;
    }
    retry = 1s;
    int baud = cfg.Baud;
    bool searched = false;
    for (;;) {
      if (cfg.Baud == 0) {
        // A message from a failed search stays on show during the next.
        if (!std::exchange(searched, true)) st.setConn(false, "Looking for the baud rate of " + dev + " ...");
        BaudSearch found = co_await findBaud(port, tok, t.window);
        ec = found.ec;
        if (ec) break;
        if (found.baud == 0) {
          st.setConn(false, found.sawBytes
                                ? dev + " sends data, but no NMEA sentences at any common baud rate. "
                                        "Choose the GPS's baud rate, or check the cable."
                                : "No data on " + dev + " at any common baud rate. Check that the GPS "
                                                        "is switched on.");
          if (tok->cancelled()) break;
          continue;
        }
        baud = found.baud;
      } else {
        port.set_option(asio::serial_port_base::baud_rate(static_cast<unsigned>(baud)), ec);
        if (ec) break;
      }
      ec = co_await readSerial(src, tok, port, dev, baud, cfg.Baud == 0, t.silence);
      if (ec != asio::error::timed_out) break;
    }
    {
      error_code ignored;
      port.close(ignored);
    }
    if (tok->cancelled()) co_return;
    // The port went away mid-stream (a USB adapter unplugged): try again
    // after a second, then with the back-off of a failed open.
    st.setConn(false, "Lost " + dev + ", reopening (" + ec.message() + ")");
    co_await sleepCtx(tok, 1s);
  }
}

}  // namespace zelvar
