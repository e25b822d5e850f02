// The NMEA connection test over TCP and UDP. A reader task takes the bytes
// from the connection or socket and offers their lines to a bounded queue;
// the test itself feeds them into a State of its own and, at the end, words
// the three steps from what that State holds.

#include "probe.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "signalk_probe.h"
#include "source.h"
#include "source_internal.h"
#include "state.h"

namespace asio = boost::asio;
using boost::system::error_code;
using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace zelvar {

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr Duration kConnectTimeout = 5s;
constexpr Duration kEarliest = 4s;
constexpr Duration kLatest = 10s;
constexpr std::size_t kQueueLines = 512;
constexpr std::size_t kDatagramSize = 65536;
constexpr Duration kBaudWindow = 1500ms;

// What the reader task and the test share. The reader never waits for room:
// a line that finds the queue full is dropped (its bytes still count).
struct probeLink {
  explicit probeLink(const asio::any_io_executor& ex) : wake(ex, 1) {}

  std::mutex mu;
  std::deque<std::string> lines;  // at most kQueueLines
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<bool> closed{false};  // the TCP reading ended on its own
  std::atomic<bool> ended{false};   // the reader has finished; no more lines come
  // One pending wake-up at most: the test drains the whole queue on every
  // wake, so a wake that finds the slot taken is not needed.
  asio::experimental::concurrent_channel<void(error_code)> wake;
  std::shared_ptr<DoneSignal> done = std::make_shared<DoneSignal>();  // the reader task has ended

  void offer(std::string_view line) {
    {
      std::lock_guard g(mu);
      if (lines.size() >= kQueueLines) return;
      lines.emplace_back(line);
    }
    (void)wake.try_send(error_code{});
  }
  void finish() {
    ended = true;
    (void)wake.try_send(error_code{});
  }
  std::deque<std::string> take() {
    std::deque<std::string> out;
    std::lock_guard g(mu);
    out.swap(lines);
    return out;
  }
};

// Closes the I/O object on its own executor when tok is cancelled.
template <class Sock>
CancelRegistration closeOnCancel(const CancelPtr& tok, const std::shared_ptr<Sock>& s) {
  std::weak_ptr<Sock> weak = s;
  return tok->onCancel([weak, ex = s->get_executor()] {
    asio::post(ex, [weak] {
      if (auto p = weak.lock()) {
        error_code ignored;
        p->close(ignored);
      }
    });
  });
}

// Feeds the lines of a stream (a TCP connection or a serial port) to the
// test until the stream ends or the test's token closes it. No read
// deadline: the test's own limits end the wait.
template <typename Stream, typename Read>
asio::awaitable<void> streamReader(std::shared_ptr<probeLink> link, CancelPtr inner,
                                   std::shared_ptr<Stream> stream, Read read) {
  CancelRegistration closer = closeOnCancel(inner, stream);
  auto line = [&](std::string_view text, std::size_t n) {
    if (n > 0) {
      link->bytes += n;
      return;
    }
    if (!text.empty()) link->offer(text);
  };
  co_await readLines(read, [] {}, line);
  if (!inner->cancelled()) link->closed = true;
  closer.reset();
  error_code ignored;
  stream->close(ignored);
}

asio::awaitable<void> tcpReader(std::shared_ptr<probeLink> link, CancelPtr inner,
                                std::shared_ptr<tcp::socket> conn) {
  auto read = [conn](asio::mutable_buffer b) { return conn->async_read_some(b, kNoThrow); };
  co_await streamReader(std::move(link), std::move(inner), conn, read);
}

asio::awaitable<void> serialReader(std::shared_ptr<probeLink> link, CancelPtr inner,
                                   std::shared_ptr<asio::serial_port> port) {
  auto read = [port](asio::mutable_buffer b) -> asio::awaitable<std::tuple<error_code, std::size_t>> {
    auto [ec, n] = co_await port->async_read_some(b, kNoThrow);
    // A serial port has no end of stream: nothing read means it went away.
    if (!ec && n == 0) ec = asio::error::eof;
    co_return std::tuple{ec, n};
  };
  co_await streamReader(std::move(link), std::move(inner), port, read);
}

asio::awaitable<void> udpReader(std::shared_ptr<probeLink> link, CancelPtr inner,
                                std::shared_ptr<udp::socket> sock, std::optional<SenderSet> filter) {
  CancelRegistration closer = closeOnCancel(inner, sock);
  std::vector<char> buf(kDatagramSize);
  udp::endpoint sender;
  for (;;) {
    auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), sender, kNoThrow);
    if (ec) break;  // also when the closer closed the socket
    if (filter && filter->find(sender.address().to_string()) == filter->end()) continue;
    link->bytes += n;
    splitDatagram(std::string_view(buf.data(), n), [&](std::string_view piece) {
      if (!piece.empty()) link->offer(piece);
    });
  }
  closer.reset();
  error_code ignored;
  sock->close(ignored);
}

// Starts a reader task on ex; whatever way it ends, the link is finished
// and its done signal raised.
template <class Reader>
void startReader(const asio::any_io_executor& ex, const std::shared_ptr<probeLink>& link, Reader reader) {
  asio::co_spawn(ex, std::move(reader), [link](std::exception_ptr) {
    link->finish();
    link->done->raise();
  });
}

std::string fmt(const char* f, auto... args) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, f, args...);
  if (n < 0) return {};
  return std::string(buf, static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1);
}

std::string joined(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += sep;
    out += list[i];
  }
  return out;
}

std::string udpAdvice(long long s, const std::vector<std::string>& ips, int port) {
  std::string m = fmt("No UDP packets arrived in %lld seconds. In the NMEA device's settings, add a UDP output "
                      "that sends to this computer",
                      s);
  if (!ips.empty()) m += " (" + joined(ips, " or ") + ")";
  m += fmt(", port %d. If your firewall asks, allow incoming connections.", port);
  return m;
}

void fail(Step& step, std::string msg) {
  step.Status = "fail";
  step.Msg = std::move(msg);
}

void pass(Step& step, std::string msg) {
  step.Status = "ok";
  step.Msg = std::move(msg);
}

// One NMEA test: its settings and three steps, and the link through which
// the reader task, once the device is reached, hands over what it reads.
struct nmeaTest {
  nmeaTest(const asio::any_io_executor& executor, CancelPtr token, Config settings)
      : tok(std::move(token)),
        cfg(std::move(settings)),
        isUDP(cfg.Protocol == "udp"),
        isSerial(cfg.Protocol == "serial"),
        baud(cfg.Baud),
        steps(initialSteps(isSerial ? "Open the serial port" : isUDP ? "Listen for UDP data" : "Reach the NMEA device",
                           "Receive NMEA data")),
        ex(executor),
        // The connection or socket and its reader live on a strand of their
        // own, so the closer's close never runs beside a read.
        ioEx(asio::make_strand(ex)),
        link(std::make_shared<probeLink>(ex)),
        inner(tok->child()) {}

  Step& reach() { return steps[0]; }
  Step& data() { return steps[1]; }
  Step& gps() { return steps[2]; }
  ProbeOutcome outcome() {
    const bool ok = reach().Status == "ok" && data().Status == "ok" && gps().Status == "ok";
    return ProbeOutcome{ok, std::move(steps)};
  }

  CancelPtr tok;
  Config cfg;
  bool isUDP, isSerial;
  int baud;  // the configured rate; 0 (Automatic) until one is found
  std::vector<Step> steps;
  asio::any_io_executor ex, ioEx;
  std::shared_ptr<probeLink> link;
  CancelPtr inner;  // ends the reader, which then closes what it reads
  State st;         // fed only by this test
};

// Opens the serial port and, for Automatic, finds its baud rate first.
asio::awaitable<bool> reachSerial(nmeaTest& t) {
  const std::string& device = t.cfg.Device;
  auto port = std::make_shared<asio::serial_port>(t.ioEx);
  error_code ec = openSerial(*port, device);
  if (ec) {
    fail(t.reach(), serialOpenMessage(ec, device));
    co_return false;
  }
  pass(t.reach(), "Opened " + device + ".");
  if (t.baud == 0) {
    BaudSearch found = co_await findBaud(*port, t.inner, kBaudWindow);
    if (found.baud == 0) {
      error_code ignored;
      port->close(ignored);
      if (found.ec && found.ec != asio::error::operation_aborted)
        fail(t.data(), "Lost " + device + " during the test (" + found.ec.message() + "). Check the cable or USB plug.");
      else if (found.sawBytes)
        fail(t.data(), "Data is arriving on " + device +
                           ", but no NMEA sentences at any common baud rate. Choose the GPS's baud rate, or check "
                           "the cable.");
      else
        fail(t.data(), "Nothing was received on " + device +
                           " at any common baud rate. Check that the GPS is switched on and connected.");
      co_return false;
    }
    t.baud = found.baud;
  } else {
    port->set_option(asio::serial_port_base::baud_rate(static_cast<unsigned>(t.baud)), ec);
  }
  startReader(t.ioEx, t.link, serialReader(t.link, t.inner, port));
  co_return true;
}

// Connects to the NMEA device over TCP.
asio::awaitable<bool> reachTCP(nmeaTest& t) {
  const std::string addr = dialAddress(t.cfg.Host, t.cfg.Port);
  auto conn = std::make_shared<tcp::socket>(t.ioEx);
  error_code ec = co_await connectTCP(*conn, t.inner, t.cfg.Host, t.cfg.Port, kConnectTimeout);
  if (ec) {
    error_code ignored;
    conn->close(ignored);
    fail(t.reach(), friendlyNetErr(ec, addr));
    co_return false;
  }
  pass(t.reach(), "Connected to " + addr + ".");
  startReader(t.ioEx, t.link, tcpReader(t.link, t.inner, conn));
  co_return true;
}

// Listens on the UDP port, for the configured sender only when one is set.
asio::awaitable<bool> reachUDP(nmeaTest& t) {
  auto [filter, fec] = co_await senderFilter(t.inner, t.cfg.Host);
  if (fec) {
    fail(t.reach(), friendlyNetErr(fec, t.cfg.Host));
    co_return false;
  }
  const std::string port = std::to_string(t.cfg.Port);
  auto sock = std::make_shared<udp::socket>(t.ioEx);
  error_code ec;
  sock->open(udp::v4(), ec);
  if (!ec) sock->bind(udp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(t.cfg.Port)), ec);
  if (ec) {
    error_code ignored;
    sock->close(ignored);
    fail(t.reach(), "Can't listen on UDP port " + port + ": " + ec.message() +
                        ". Another program on this computer may be using it.");
    co_return false;
  }
  pass(t.reach(), "Listening on UDP port " + port + ".");
  startReader(t.ioEx, t.link, udpReader(t.link, t.inner, sock, std::move(filter)));
  co_return true;
}

// The first step: reaches the device and starts the reader. False when the
// reader does not run; the failed step then says why.
asio::awaitable<bool> reachDevice(nmeaTest& t) {
  bool reading;
  if (t.isSerial)
    reading = co_await reachSerial(t);
  else if (t.isUDP)
    reading = co_await reachUDP(t);
  else
    reading = co_await reachTCP(t);
  if (!reading) t.inner->cancel();
  co_return reading;
}

// Feeds what the reader hands over into the test's State until the position
// is steady from kEarliest on, kLatest has passed, the reader has ended or
// the test's token ends. Answers when the wait began.
asio::awaitable<Instant> feedLines(nmeaTest& t) {
  State& st = t.st;
  st.setConfigured(true);
  st.setConn(true, "");
  const Instant start = Instant::now();
  const auto startMono = std::chrono::steady_clock::now();
  asio::steady_timer timer(t.ex);
  bool pastEarliest = false;  // the 4-s mark has passed (the timer now waits for 10 s)
  timer.expires_at(startMono + kEarliest);
  for (;;) {
    // Read before taking: once the reader has ended, this take holds every
    // line it offered.
    const bool ended = t.link->ended;
    // Everything queued so far; the lines of one wake-up share its instant.
    std::deque<std::string> batch = t.link->take();
    if (!batch.empty()) {
      Instant now = Instant::now();
      for (const std::string& l : batch) st.ingest(l, now);
      if (since(now, start) >= kEarliest && st.steady(now)) break;
    }
    if (ended || t.tok->cancelled()) break;
    auto r = co_await (t.link->wake.async_receive(kNoThrow) || timer.async_wait(kNoThrow) || waitCancelled(t.tok));
    if (r.index() == 1) {
      if (pastEarliest) break;  // 10 s
      pastEarliest = true;
      if (st.steady(Instant::now())) break;
      timer.expires_at(startMono + kLatest);
    } else if (r.index() == 2) {
      break;
    }
  }
  co_return start;
}

// The end of the wait for data, which the last step words its answer from.
struct received {
  Instant at;
  bool closed = false;  // the TCP connection or serial port ended by then
};

// The second step: waits for data and words what arrived. The last step
// follows only when this one passed.
asio::awaitable<received> receiveData(nmeaTest& t, const std::vector<std::string>& localIPs) {
  const Instant start = co_await feedLines(t);
  const Instant now = Instant::now();
  const std::uint64_t n = t.st.counts().first;
  const std::uint64_t b = t.link->bytes;
  const bool closed = t.link->closed;
  const double secs = seconds(since(now, start));
  long long s = std::llround(secs);  // half up
  if (s < 1) s = 1;

  const std::string atBaud = t.isSerial ? fmt(" at %d baud", t.baud) : std::string();
  Step& data = t.data();
  if (t.isSerial && b == 0) {
    fail(data, fmt("Nothing was received on %s in %lld seconds%s. Check that the GPS is switched on and connected.",
                   t.cfg.Device.c_str(), s, atBaud.c_str()));
  } else if (t.isSerial && n == 0) {
    fail(data, fmt("Data is arriving (%llu bytes) but it doesn't look like NMEA 0183 text%s. Choose the GPS's baud "
                   "rate, or Automatic.",
                   static_cast<unsigned long long>(b), atBaud.c_str()));
  } else if (b == 0 && t.isUDP) {
    fail(data, udpAdvice(s, localIPs, t.cfg.Port));
  } else if (b == 0 && closed) {
    fail(data, "The device closed the connection without sending anything.");
  } else if (b > 0 && n == 0) {
    fail(data, fmt("Data is arriving (%llu bytes) but it doesn't look like NMEA 0183 text. Check the port number "
                   "and the NMEA device's output format.",
                   static_cast<unsigned long long>(b)));
  } else if (b > 0) {
    pass(data, fmt("%llu NMEA sentences in %.0f seconds%s (%s).", static_cast<unsigned long long>(n), secs,
                   atBaud.c_str(), joined(t.st.typesSeen(now), ", ").c_str()));
  } else {
    fail(data, fmt("Connected, but nothing was received in %lld seconds. Check that the NMEA device is sending "
                   "data to its network port.",
                   s));
  }
  co_return received{now, closed};
}

// The last step: whether the data held a usable GPS position and the device
// stayed until the end.
void findPosition(nmeaTest& t, const received& end) {
  auto [report, ok] = t.st.verdict(end.at);
  Step& gps = t.gps();
  if (end.closed && t.isSerial) {
    fail(gps, "Lost " + t.cfg.Device + " before the test finished. Check the cable or USB plug.");
  } else if (end.closed) {
    fail(gps, "The device closed the connection before the test finished. It may allow only a limited number of "
              "connections; close other programs that use it, or try UDP.");
  } else if (!ok) {
    fail(gps, report.Message);
  } else {
    std::string msg = fmt("Position %.5f, %.5f", report.Lat.value_or(0), report.Lon.value_or(0));
    if (report.Satellites) msg += fmt(", %d satellites", *report.Satellites);
    msg += " (from " + report.Source.value_or("") + ").";
    pass(gps, std::move(msg));
  }
}

// A test that was abandoned before it could judge the device says so: its
// first failed step, which the cancellation cut short, is no verdict.
ProbeOutcome unlessAbandoned(ProbeOutcome out, const CancelPtr& abandoned) {
  if (out.first || !abandoned || !abandoned->cancelled()) return out;
  for (Step& s : out.second) {
    if (s.Status != "fail") continue;
    s.Msg = "The test was interrupted.";
    break;
  }
  return out;
}

}  // namespace

bool testPauses(const Config& saved, bool hasSaved, const Config& tested) {
  if (!hasSaved || saved.Protocol != tested.Protocol) return false;
  // A serial port is open for one program at a time.
  return tested.Protocol == "tcp" || (tested.Protocol == "udp" && saved.Port == tested.Port) ||
         (tested.Protocol == "serial" && saved.Device == tested.Device);
}

void writeProbeJSON(JsonWriter& w, const ProbeResult& r) {
  w.beginObject();
  w.member("ok", r.OK);
  w.key("steps").beginArray();
  for (const Step& s : r.Steps) {
    w.beginObject();
    w.member("id", s.ID).member("title", s.Title).member("status", s.Status).member("msg", s.Msg);
    w.endObject();
  }
  w.endArray();
  w.endObject();
}

asio::awaitable<ProbeOutcome> runProbe(CancelPtr tok, Config cfg, std::vector<std::string> localIPs,
                                       CancelPtr abandoned) {
  if (cfg.Protocol == "signalk") co_return unlessAbandoned(co_await probeSignalK(tok, std::move(cfg)), abandoned);

  nmeaTest t(co_await asio::this_coro::executor, std::move(tok), std::move(cfg));
  if (!co_await reachDevice(t)) co_return unlessAbandoned(t.outcome(), abandoned);
  const received end = co_await receiveData(t, localIPs);
  if (t.data().Status == "ok") findPosition(t, end);
  ProbeOutcome out = unlessAbandoned(t.outcome(), abandoned);

  // Nothing stays open: the closer closes the connection or socket, and the
  // reader is waited for, so the port is free again when the test answers.
  t.inner->cancel();
  co_await t.link->done->wait(asio::use_awaitable);
  co_return out;
}

}  // namespace zelvar
