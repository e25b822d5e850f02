#pragma once
// The pieces of the NMEA inputs that the connection test and the unit tests
// use: the line splitter of the TCP input, the datagram splitter and sender
// filter of the UDP input, the dial address, and the inputs themselves.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>
#include <memory>

#include "cancel.h"
#include "config.h"
#include "lookup.h"
#include "source.h"
#include "state.h"
#include "text.h"
#include "timebase.h"

namespace zelvar {

// Longest line the TCP input passes on, its terminator not counted.
inline constexpr std::size_t kMaxLine = 1024;
// Size of one read of the TCP input.
inline constexpr std::size_t kReadSize = 4096;
// What takes the place of a line longer than kMaxLine.
inline constexpr std::string_view kLineMarker = "(line too long, skipped)";

// "[host]:port" when host holds a colon (IPv6), otherwise "host:port".
std::string dialAddress(std::string_view host, int port);

// Cuts a byte stream into lines: every CR or LF ends a line, empty lines are
// dropped, a line longer than kMaxLine becomes kLineMarker and its bytes up
// to the next CR or LF are dropped. State carries over between reads.
class LineSplitter {
 public:
  // Works through one read of n bytes. line(text, 0) is called for each
  // complete line and for each marker.
  template <class Line>
  void feed(const char* data, std::size_t n, Line&& line) {
    const char* p = data;
    const char* const end = data + n;
    // The next CR and the next LF, each found with one vectorised memchr and
    // looked for again only once passed.
    const char* cr = find(p, end, '\r');
    const char* lf = find(p, end, '\n');
    while (p != end) {
      const char* t = cr < lf ? cr : lf;
      if (t == end) {
        // No terminator in the rest of this read: keep the bytes for the
        // next one, or give the marker once the line has grown too long.
        if (!skipping_) pending_.append(p, end);
        bool tooLong = pending_.size() > kMaxLine;
        if (tooLong || skipping_) line(kLineMarker, std::size_t{0});
        if (tooLong) {
          skipping_ = true;
          pending_.clear();
        }
        return;
      }
      std::size_t i = static_cast<std::size_t>(t - p);
      if (!skipping_) {
        if (pending_.size() + i <= kMaxLine) {
          if (pending_.empty()) {
            // The common case: the whole line is in this read.
            if (i > 0) line(std::string_view(p, i), std::size_t{0});
          } else {
            pending_.append(p, t);
            line(std::string_view(pending_), std::size_t{0});
          }
        } else {
          line(kLineMarker, std::size_t{0});
        }
      }
      pending_.clear();
      skipping_ = false;
      p = t + 1;
      if (cr < p) cr = find(p, end, '\r');
      if (lf < p) lf = find(p, end, '\n');
    }
  }

  // Drops a pending part (the stream ended before its terminator).
  void clear() {
    pending_.clear();
    skipping_ = false;
  }

 private:
  static const char* find(const char* p, const char* end, char c) {
    const void* hit = std::memchr(p, c, static_cast<std::size_t>(end - p));
    return hit ? static_cast<const char*>(hit) : end;
  }
  std::string pending_;
  bool skipping_ = false;
};

// Arrival instants for the lines of one stream. A read's lines all arrived
// by the instant of that read; each gets that instant moved on by 1 ns per
// line before it in the read, and never less than 1 ns after the line
// before it (on each clock), so a later line is always strictly younger
// than an earlier one, however the stream was cut into reads. A wall clock
// set back by more than a second is taken as it is.
class LineClock {
 public:
  // A read gave its bytes at `at`.
  void read(const Instant& at) {
    next_ = at;
    if (!last_.isSet()) return;
    std::int64_t mono = std::max(at.monoNs(), last_.monoNs() + 1);
    std::int64_t wall = at.wallNs();
    if (wall <= last_.wallNs() && last_.wallNs() - wall < 1'000'000'000) wall = last_.wallNs() + 1;
    next_ = Instant::fromParts(wall, mono);
  }
  // The instant of the read's next line.
  Instant line() {
    last_ = next_;
    next_ = next_ + Duration(1);
    return last_;
  }

 private:
  Instant next_;
  Instant last_;
};

// Reads with read(buffer) -> awaitable<tuple<error_code, size_t>> until it
// gives an error (end of stream counts as one) and returns that error. Calls
// beforeRead() before every read, then line("", n) after every read of n > 0
// bytes, then line(text, 0) for every line of those bytes. One buffer of
// kReadSize bytes serves the whole stream.
template <class Reader, class BeforeRead, class Line>
boost::asio::awaitable<boost::system::error_code> readLines(Reader&& read, BeforeRead&& beforeRead,
                                                            Line&& line) {
  std::array<char, kReadSize> buf;
  LineSplitter split;
  for (;;) {
    beforeRead();
    auto [ec, n] = co_await read(boost::asio::buffer(buf));
    if (n > 0) {
      line(std::string_view(), n);
      split.feed(buf.data(), n, line);
    }
    if (ec) co_return ec;
  }
}

// Splits one datagram at every LF (n LFs give n + 1 pieces), removes the CRs
// at the end of each piece and ingests each piece at `at`.
void ingestDatagram(State& state, std::string_view bytes, const Instant& at);

// The set of IPv4 address texts a sender filter accepts.
using SenderSet = std::set<std::string, std::less<>>;

// The sender filter for host: none for an empty host, otherwise the texts of
// the host's IPv4 addresses. The lookup gives up after 5 s or when tok is
// cancelled.
boost::asio::awaitable<std::pair<std::optional<SenderSet>, boost::system::error_code>> senderFilter(
    CancelPtr tok, std::string host);

// Opens a TCP connection to host:port with a time-out; an attempt ends at
// once when tok is cancelled (operation_aborted). Keep-alive is switched on.
boost::asio::awaitable<boost::system::error_code> connectTCP(boost::asio::ip::tcp::socket& sock,
                                                             CancelPtr tok, const std::string& host,
                                                             int port, Duration timeout);

// The waits of the TCP input. The program runs on these values; the tests
// shorten them.
struct TcpTimings {
  Duration connect = 5s;        // a connection attempt gives up
  Duration readDeadline = 15s;  // nothing arrived: reconnect
  Duration pause = 1s;          // after a lost connection; the first wait after a failed attempt
  Duration maxRetry = 4s;       // the waits after failed attempts double up to this
};

// The waits of the UDP input. The program runs on these values; the tests
// shorten them.
struct UdpTimings {
  Duration read = 2s;           // longest wait for a datagram before the checks below run
  Duration silence = 10s;       // quiet after data that is shown as "No UDP data"
  Duration resolveEvery = 10s;  // a host name's addresses are looked up again
  Duration retry = 3s;          // after a failed lookup or a port that can't be bound
  Duration socketRetry = 1s;    // after the listening socket failed
};

// The inputs. Each returns only when tok is cancelled.
boost::asio::awaitable<void> runTCP(Source& src, CancelPtr tok, Config cfg, TcpTimings t = {});
boost::asio::awaitable<void> runUDP(Source& src, CancelPtr tok, Config cfg, UdpTimings t = {});

// Reads one open connection until it ends: (message, timed out). The message
// is empty when nothing arrived for the read deadline.
boost::asio::awaitable<std::pair<std::string, bool>> readTCP(
    Source& src, CancelPtr tok, std::shared_ptr<boost::asio::ip::tcp::socket> conn, Duration readDeadline);

// Reads one listening socket until it fails or tok is cancelled.
boost::asio::awaitable<void> readUDP(Source& src, CancelPtr tok,
                                     std::shared_ptr<boost::asio::ip::udp::socket> sock,
                                     std::optional<SenderSet> filter, const Config& cfg, const UdpTimings& t);

// The serial input. Each wait has a length that the tests shorten.
struct SerialTimings {
  Duration window = 2s;   // how long automatic baud listens at each speed
  Duration silence = 5s;  // quiet that counts as "no data"
};
// Opens the port for this program alone, 8 data bits, no parity, one stop
// bit, no flow control (the speed is set afterwards).
boost::system::error_code openSerial(boost::asio::serial_port& port, const std::string& device);
// The user's message for a failed open of device.
std::string serialOpenMessage(const boost::system::error_code& ec, std::string_view device);
std::string serialSilentMessage(std::string_view device, int baud);

struct BaudSearch {
  int baud = 0;           // 0: no speed gave two checksummed sentences in a row
  bool sawBytes = false;  // something arrived at some speed
  boost::system::error_code ec;  // the port failed or tok was cancelled
};
// Tries the speeds of kSerialBauds in order, listening window at each.
boost::asio::awaitable<BaudSearch> findBaud(boost::asio::serial_port& port, CancelPtr tok, Duration window);

// Runs until tok is cancelled.
boost::asio::awaitable<void> runSerial(Source& src, CancelPtr tok, Config cfg, SerialTimings t = {});

}  // namespace zelvar
