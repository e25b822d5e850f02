// The running input and the NMEA inputs: line splitting, datagram splitting,
// the dial address and sender filter, the Source lifecycle, and the TCP and
// UDP inputs against real loopback sockets.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "source.h"
#include "source_internal.h"
#include "state.h"
#include "nmea_builder.h"
#include "refusing_port.h"

using namespace zelvar;
namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Real sentences from the captures (valid checksums).
const std::string kGGA = "$GPGGA,125106,3854.5087,N,07726.4523,W,8,10,2.0,268.8,M,-33.9,M,,*7F";
const std::string kRMC = "$GPRMC,125106,V,3854.5087,N,07726.4523,W,0.0,0.0,241011,10.5,W,S*28";
const std::string kGSA = "$GPGSA,A,3,03,07,08,11,13,16,19,23,24,28,,,3.6,2.0,3.0*3A";

// ---------------------------------------------------------------- readLines

struct splitRun {
  std::vector<std::string> lines;  // lines and markers, in order
  std::vector<std::size_t> counts; // the byte counts, one per read
  int beforeReads = 0;
  error_code ec;
};

// Runs readLines over the given reads, then end of stream.
splitRun runReads(const std::vector<std::string>& reads) {
  asio::io_context ctx;
  splitRun out;
  std::size_t next = 0;
  auto read = [&](asio::mutable_buffer b) -> asio::awaitable<std::tuple<error_code, std::size_t>> {
    if (next == reads.size()) co_return std::tuple{error_code(asio::error::eof), std::size_t{0}};
    const std::string& r = reads[next++];
    EXPECT_LE(r.size(), b.size()) << "a read is at most the buffer";
    std::memcpy(b.data(), r.data(), r.size());
    co_return std::tuple{error_code(), r.size()};
  };
  auto before = [&] { ++out.beforeReads; };
  auto line = [&](std::string_view text, std::size_t n) {
    if (n > 0) {
      EXPECT_TRUE(text.empty());
      out.counts.push_back(n);
    } else {
      EXPECT_FALSE(text.empty()) << "empty lines are never passed on";
      out.lines.emplace_back(text);
    }
  };
  auto fut = asio::co_spawn(ctx, readLines(read, before, line), asio::use_future);
  ctx.run();
  out.ec = fut.get();
  return out;
}

const std::string M(kLineMarker);

TEST(ReadLines, Table) {
  std::string l1024(1024, 'a'), l1025(1025, 'b');
  std::string big(10000, 'x');  // ends with LF at byte 10,001 of the stream
  std::string bigStream = big + "\n" + kGGA + "\r\n";
  struct Case {
    const char* legend;
    std::vector<std::string> reads;
    std::vector<std::string> want;
  } cases[] = {
      {"CR LF then LF alone: two lines, no empty one", {kGGA + "\r\n" + kRMC + "\n"}, {kGGA, kRMC}},
      {"CR CR LF ends one line", {kGGA + "\r\r\n" + kRMC + "\r\r\n"}, {kGGA, kRMC}},
      {"CR alone ends a line", {kGGA + "\r" + kRMC + "\r"}, {kGGA, kRMC}},
      {"a sentence cut by a read boundary is one line",
       {kGGA.substr(0, 20), kGGA.substr(20) + "\r\n"}, {kGGA}},
      {"terminator split from its line (CR | LF)", {kGGA + "\r", "\n" + kRMC + "\r\n"}, {kGGA, kRMC}},
      {"exactly 1024 bytes passed on", {l1024 + "\n"}, {l1024}},
      {"1025 bytes give the marker", {l1025 + "\n"}, {M}},
      {"1024 bytes over several reads", {l1024.substr(0, 1000), l1024.substr(1000) + "\r\n"}, {l1024}},
      {"over the limit only at the terminator: marker once",
       {std::string(1000, 'c'), std::string(100, 'c') + "\n" + kGGA + "\n"}, {M, kGGA}},
      {"10,000 bytes in reads of 4096, 4096, 1809: marker twice, then the next line",
       {bigStream.substr(0, 4096), bigStream.substr(4096, 4096), bigStream.substr(8192, 1809),
        bigStream.substr(8192 + 1809)},
       {M, M, kGGA}},
      {"bytes after the last terminator dropped at end of stream", {kGGA + "\n" + "$GPRMC,12"}, {kGGA}},
      {"blank runs give nothing", {"\r\n\r\n\n\r"}, {}},
      {"bytes passed on unchanged", {"\x01\xff abc\t\n"}, {"\x01\xff abc\t"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    splitRun r = runReads(c.reads);
    EXPECT_EQ(r.lines, c.want);
    EXPECT_EQ(r.ec, asio::error::eof) << "end of stream is returned as the error";
  }
}

TEST(ReadLines, EverySplitPointGivesTheSameLines) {
  std::string stream = kGGA + "\r\n" + kRMC + "\n" + kGSA + "\r\r\n";
  for (std::size_t i = 0; i <= stream.size(); ++i) {
    for (std::size_t j = i; j <= stream.size(); j += 7) {
      SCOPED_TRACE("split at " + std::to_string(i) + " and " + std::to_string(j));
      splitRun r = runReads({stream.substr(0, i), stream.substr(i, j - i), stream.substr(j)});
      ASSERT_EQ(r.lines, (std::vector<std::string>{kGGA, kRMC, kGSA}));
    }
  }
}

TEST(ReadLines, BeforeReadAndByteCountsAccompanyEveryRead) {
  splitRun r = runReads({"abc", kGGA + "\n", "", "x\n"});
  // Four reads and the one that gave end of stream.
  EXPECT_EQ(r.beforeReads, 5);
  // The empty read gives no count.
  EXPECT_EQ(r.counts, (std::vector<std::size_t>{3, kGGA.size() + 1, 2}));
  EXPECT_EQ(r.lines, (std::vector<std::string>{"abc" + kGGA, "x"}));
}

// ------------------------------------------------------------ datagrams

// Two talkers' good fixes at different places; the later line comes from
// the talker that sorts second, so a tie in age would keep the first. No
// time field: each fix counts as moved on as it arrives.
const std::string kGNFix = testutil::withChecksum("GNRMC,,A,3854.5000,N,07726.4000,W,0.0,0.0,241011,,,A");
const std::string kGPFix = testutil::withChecksum("GPRMC,,A,3854.6000,N,07726.5000,W,0.0,0.0,241011,,,A");

// The lines of the given reads go through readLines and the line clock of
// the TCP input into a State; each read happens at its instant.
PositionJSON reportAfter(const std::vector<std::string>& reads, const std::vector<Instant>& at,
                         const Instant& now) {
  State st;
  st.setConn(true, "Connected");
  asio::io_context ctx;
  std::size_t next = 0;
  LineClock clock;
  auto read = [&](asio::mutable_buffer b) -> asio::awaitable<std::tuple<error_code, std::size_t>> {
    if (next == reads.size()) co_return std::tuple{error_code(asio::error::eof), std::size_t{0}};
    const std::string& r = reads[next];
    std::memcpy(b.data(), r.data(), r.size());
    clock.read(at[next++]);
    co_return std::tuple{error_code(), r.size()};
  };
  auto line = [&](std::string_view text, std::size_t n) {
    if (n == 0) st.ingest(text, clock.line());
  };
  auto fut = asio::co_spawn(ctx, readLines(read, [] {}, line), asio::use_future);
  ctx.run();
  fut.get();
  return st.position(now);
}

TEST(LineClock, TheSameBytesGiveTheSameReportsHoweverTheyAreCut) {
  const auto t = Instant::fromParts(1'700'000'000'000'000'000, 5'000'000'000);
  const std::string both = kGNFix + "\r\n" + kGPFix + "\r\n";
  struct cut {
    const char* legend;
    std::vector<std::string> reads;
    std::vector<Instant> at;
  };
  const std::vector<cut> cuts{
      {"one read", {both}, {t}},
      {"line by line, 2 ms apart", {kGNFix + "\r\n", kGPFix + "\r\n"}, {t, t + 2ms}},
      {"line by line, same clock reading", {kGNFix + "\r\n", kGPFix + "\r\n"}, {t, t}},
      {"cut inside the second line", {kGNFix + "\r\n$GP", kGPFix.substr(3) + "\r\n"}, {t, t + 1ms}},
  };
  // While both are fresh the first stays chosen; once both are older than
  // that, the younger one (the later line) is chosen.
  for (Duration after : {1s, 7s}) {
    const Instant now = t + after;
    const PositionJSON first = reportAfter(cuts[0].reads, cuts[0].at, now);
    ASSERT_TRUE(first.Lat.has_value());
    EXPECT_NEAR(*first.Lat, after == 1s ? 38.908333 : 38.91, 1e-5);
    for (const auto& c : cuts) {
      SCOPED_TRACE(std::string(c.legend) + " after " + std::to_string(after.count()) + " ns");
      PositionJSON r = reportAfter(c.reads, c.at, now);
      EXPECT_EQ(r.Status, first.Status);
      EXPECT_EQ(r.Reason, first.Reason);
      EXPECT_EQ(r.Lat, first.Lat);
      EXPECT_EQ(r.Lon, first.Lon);
      EXPECT_EQ(r.Source, first.Source);
    }
  }
}

TEST(LineClock, LaterLinesAreStrictlyYoungerOnBothClocks) {
  const auto t = Instant::fromParts(1'000'000'000'000, 1'000'000);
  struct step {
    const char* legend;
    Instant read;
    int lines;
  };
  // A coarse wall clock (the same reading for later reads), a monotonic
  // clock that did not move, and a wall clock set back by an hour.
  const std::vector<step> steps{{"first read", t, 3},
                                {"wall clock not moved", Instant::fromParts(t.wallNs(), t.monoNs() + 1000000), 2},
                                {"same readings again", t, 2},
                                {"wall clock set back an hour", t.wallShifted(-3600s) + 5ms, 2}};
  LineClock clock;
  Instant prev;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.legend);
    clock.read(s.read);
    for (int i = 0; i < s.lines; ++i) {
      Instant l = clock.line();
      if (prev.isSet()) {
        EXPECT_GT(l.monoNs(), prev.monoNs());
        if (std::string_view(s.legend) != "wall clock set back an hour") {
          EXPECT_GT(l.wallNs(), prev.wallNs());
        }
        const Instant later = l + 1s;
        EXPECT_LT(since(later, l), since(later, prev));
      }
      prev = l;
    }
  }
  // The set-back wall clock is taken as it is, not held an hour ahead.
  EXPECT_LT(prev.wallNs(), t.wallNs());
}

TEST(SplitDatagram, Table) {
  struct Case {
    const char* legend;
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"three CR LF sentences: three lines and one empty piece", kGGA + "\r\n" + kRMC + "\r\n" + kGSA + "\r\n",
       {kGGA, kRMC, kGSA, ""}},
      {"CR CR LF arrives without any CR", kGGA + "\r\r\n", {kGGA, ""}},
      {"last piece passed on without LF", kGGA + "\n" + kRMC, {kGGA, kRMC}},
      {"a CR inside a piece stays", "ab\rcd\r\n", {"ab\rcd", ""}},
      {"a lone CR does not split", kGGA + "\r" + kRMC, {kGGA + "\r" + kRMC}},
      {"empty datagram is one empty piece", "", {""}},
      {"no length limit", std::string(5000, 'z'), {std::string(5000, 'z')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    std::vector<std::string> got;
    splitDatagram(c.in, [&](std::string_view p) { got.emplace_back(p); });
    EXPECT_EQ(got, c.want);
  }
}

TEST(IngestDatagram, EachDatagramStandsAlone) {
  State st;
  Instant t = Instant::now();
  ingestDatagram(st, kGGA + "\r\n" + kRMC + "\r\n" + kGSA + "\r\n", t);
  EXPECT_EQ(st.counts(), (std::pair<std::uint64_t, std::uint64_t>{3, 0}));
  // The halves of a sentence split over two datagrams are never joined.
  ingestDatagram(st, kGGA.substr(0, 4), t);
  ingestDatagram(st, kGGA.substr(4) + "\r\n", t);
  EXPECT_EQ(st.counts(), (std::pair<std::uint64_t, std::uint64_t>{3, 2}));
}

// ------------------------------------------------- dial address, filter

TEST(DialAddress, Table) {
  EXPECT_EQ(dialAddress("fe80::1", 10110), "[fe80::1]:10110");
  EXPECT_EQ(dialAddress("fe80::1%eth0", 10110), "[fe80::1%eth0]:10110");
  EXPECT_EQ(dialAddress("192.168.1.5", 10110), "192.168.1.5:10110");
  EXPECT_EQ(dialAddress("gateway.local", 2000), "gateway.local:2000");
}

template <class T>
T runSync(asio::io_context& ctx, asio::awaitable<T> a) {
  auto fut = asio::co_spawn(ctx, std::move(a), asio::use_future);
  ctx.restart();
  ctx.run();
  return fut.get();
}

TEST(SenderFilter, EmptyHostIPv4AddressAndName) {
  asio::io_context ctx;
  auto tok = Cancel::make();
  auto [none, e1] = runSync(ctx, senderFilter(tok, ""));
  EXPECT_FALSE(e1);
  EXPECT_FALSE(none.has_value()) << "no host: no filter";

  auto [one, e2] = runSync(ctx, senderFilter(tok, "127.0.0.1"));
  EXPECT_FALSE(e2);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, SenderSet{"127.0.0.1"});

  // localhost comes from the hosts file; only IPv4 addresses are taken.
  auto [named, e3] = runSync(ctx, senderFilter(tok, "localhost"));
  ASSERT_FALSE(e3) << e3.message();
  ASSERT_TRUE(named.has_value());
  EXPECT_TRUE(named->count("127.0.0.1"));
  for (const auto& a : *named) EXPECT_EQ(a.find(':'), std::string::npos) << a;
}

TEST(SenderFilter, CancelledTokenEndsTheLookup) {
  asio::io_context ctx;
  auto tok = Cancel::make();
  tok->cancel();
  auto [f, ec] = runSync(ctx, senderFilter(tok, "localhost"));
  EXPECT_EQ(ec, asio::error::operation_aborted);
  EXPECT_FALSE(f.has_value());
}

// ----------------------------------------------------- real-socket fixture

// An event loop of one thread (as the program's input loop), a State and a
// Source on it, and a recorder of every change of (connected, detail).
class InputTest : public ::testing::Test {
 protected:
  InputTest() : src_(st_, ctx_.get_executor()) {}

  struct change {
    Clock::time_point at;
    bool connected;
    std::string detail;
  };

  void SetUp() override {
    loop_ = std::thread([this] { ctx_.run(); });
    recorder_ = std::thread([this] {
      bool first = true;
      change last{};
      while (!stopRec_) {
        change c{Clock::now(), false, ""};
        {
          std::lock_guard l(st_.mu);
          c.connected = st_.connected;
          c.detail = st_.detail;
        }
        if (first || c.connected != last.connected || c.detail != last.detail) {
          std::lock_guard l(recMu_);
          changes_.push_back(c);
          last = c;
          first = false;
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }

  void TearDown() override {
    stopInput();
    sync(src_.Stop());
    stopRec_ = true;
    recorder_.join();
    work_.reset();
    ctx_.stop();
    loop_.join();
  }

  void sync(asio::awaitable<void> a) { asio::co_spawn(ctx_, std::move(a), asio::use_future).get(); }

  // Runs the TCP or UDP input of c on the input loop with shortened waits,
  // as the Source would with the program's own, until stopInput().
  void startTCP(const Config& c, TcpTimings t) {
    tok_ = Cancel::make();
    done_ = asio::co_spawn(ctx_, runTCP(src_, tok_, c, t), asio::use_future);
  }
  void startUDP(const Config& c, UdpTimings t) {
    tok_ = Cancel::make();
    done_ = asio::co_spawn(ctx_, runUDP(src_, tok_, c, t), asio::use_future);
  }
  void stopInput() {
    if (!tok_) return;
    tok_->cancel();
    EXPECT_EQ(done_.wait_for(5s), std::future_status::ready) << "the input ends at once when cancelled";
    tok_.reset();
  }

  // Waits up to `limit` for pred(); true when it held.
  static bool waitFor(const std::function<bool()>& pred, Duration limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }

  std::pair<bool, std::string> conn() {
    std::lock_guard l(st_.mu);
    return {st_.connected, st_.detail};
  }
  bool detailIs(const std::string& d) { return conn().second == d; }
  std::vector<change> changes() {
    std::lock_guard l(recMu_);
    return changes_;
  }

  // A UDP port free right now, for an input to listen on. (A TCP port that
  // must refuse is held with testutil::RefusingPort instead.)
  static int freeUdpPort() {
    asio::io_context c;
    udp::socket s(c, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return s.local_endpoint().port();
  }

  asio::io_context ctx_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ctx_);
  std::thread loop_;
  State st_;
  Source src_;
  CancelPtr tok_;  // of an input started without the Source
  std::future<void> done_;
  std::thread recorder_;
  std::atomic<bool> stopRec_{false};
  std::mutex recMu_;
  std::vector<change> changes_;
};

// A TCP device on 127.0.0.1 with its own thread. Each accepted connection
// gets `send`, then is closed (closeAfterSend) or held open until the peer
// closes it. A device made with listen=false holds its port without
// listening (every attempt is refused) until listen().
class TcpDevice {
 public:
  explicit TcpDevice(int port, std::string send = "", bool closeAfterSend = false, bool reset = false,
                     bool listen = true)
      : send_(std::move(send)), close_(closeAfterSend), reset_(reset), acc_(ctx_) {
    bindPort(port);
    port_ = acc_.local_endpoint().port();
    if (listen) startListening();
    th_ = std::thread([this] { ctx_.run(); });
  }
  ~TcpDevice() {
    asio::post(ctx_, [this] {
      error_code ig;
      acc_.close(ig);
      for (auto& s : conns_) s->close(ig);
    });
    work_.reset();
    ctx_.stop();
    th_.join();
  }
  int port() const { return port_; }
  std::vector<Clock::time_point> accepts() {
    std::lock_guard l(mu_);
    return accepts_;
  }
  // Stops listening: later attempts are refused. The port stays held (a new
  // socket is bound to it at once), so no other program can take it.
  void closeListener() {
    onDeviceThread([this] {
      error_code ig;
      acc_.close(ig);
      bindPort(port_);
    });
  }
  // Listens (again), from now on sending `send` on each new connection.
  void listen(std::string send, bool closeAfterSend) {
    onDeviceThread([&] {
      send_ = std::move(send);
      close_ = closeAfterSend;
      startListening();
    });
  }
  void listen() {
    onDeviceThread([this] { startListening(); });
  }

 private:
  void bindPort(int port) {
    acc_.open(tcp::v4());
    acc_.set_option(tcp::acceptor::reuse_address(true));
    acc_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  }
  void startListening() {
    acc_.listen();
    asio::co_spawn(ctx_, acceptLoop(), asio::detached);
  }
  void onDeviceThread(const std::function<void()>& fn) {
    std::promise<void> p;
    asio::post(ctx_, [&] {
      fn();
      p.set_value();
    });
    p.get_future().get();
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      {
        std::lock_guard l(mu_);
        accepts_.push_back(Clock::now());
      }
      auto sp = std::make_shared<tcp::socket>(std::move(s));
      conns_.push_back(sp);
      asio::co_spawn(ctx_, serve(sp), asio::detached);
    }
  }
  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> s) {
    if (!send_.empty()) co_await asio::async_write(*s, asio::buffer(send_), asio::as_tuple(asio::use_awaitable));
    if (reset_) {
      // An abortive close: the peer sees the connection reset.
      error_code ig;
      s->set_option(asio::socket_base::linger(true, 0), ig);
      s->close(ig);
      co_return;
    }
    if (close_) {
      error_code ig;
      s->shutdown(tcp::socket::shutdown_send, ig);
      s->close(ig);
      co_return;
    }
    char b[256];
    for (;;) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ctx_);
  std::string send_;
  bool close_;
  bool reset_;
  tcp::acceptor acc_;
  int port_ = 0;
  std::vector<std::shared_ptr<tcp::socket>> conns_;
  std::thread th_;
  std::mutex mu_;
  std::vector<Clock::time_point> accepts_;
};

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ----------------------------------------------------------- lifecycle

using SourceTest = InputTest;

TEST_F(SourceTest, StopWhenIdleReturnsAtOnceAndTwiceIsHarmless) {
  auto t0 = Clock::now();
  sync(src_.Stop());
  sync(src_.Stop());
  EXPECT_LT(secs(Clock::now() - t0), 0.5);
  EXPECT_FALSE(src_.running());
}

TEST_F(SourceTest, RefusedSettingsStopTheOldInputClearTheStateAndRunNothing) {
  int port = freeUdpPort();
  sync(src_.Start(Config{"udp", "", port, ""}));
  ASSERT_TRUE(src_.running());
  st_.ingest(kGGA, Instant::now());
  ASSERT_EQ(st_.counts().first, 1u);

  sync(src_.Start(Config{"tcp", "192.168.1.5", 0, ""}));
  EXPECT_FALSE(src_.running()) << "no input task for refused settings";
  EXPECT_EQ(conn(), (std::pair<bool, std::string>{false, "The port must be a number between 1 and 65535."}));
  EXPECT_EQ(st_.counts().first, 0u) << "Start clears the state";
  std::lock_guard l(st_.mu);
  EXPECT_TRUE(st_.configured) << "configured keeps its earlier value";
  EXPECT_EQ(st_.input, "network");
}

TEST_F(SourceTest, ResumeKeepsTheStateStartClearsIt) {
  int port = freeUdpPort();
  Config c{"udp", "", port, ""};
  sync(src_.Start(c));
  st_.ingest(kGGA, Instant::now());
  st_.ingest("junk", Instant::now());
  sync(src_.Resume(c));
  EXPECT_TRUE(src_.running());
  EXPECT_EQ(st_.counts(), (std::pair<std::uint64_t, std::uint64_t>{1, 1}));
  EXPECT_EQ(st_.snapshot(Instant::now()).recent.size(), 2u);
  sync(src_.Start(c));
  EXPECT_EQ(st_.counts(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_TRUE(st_.snapshot(Instant::now()).recent.empty());
}

TEST_F(SourceTest, ProtocolIsChosenOnTheValidatedCopy) {
  struct Case {
    const char* legend;
    std::string protocol;
    std::string wantInput;
  } cases[] = {
      {"SignalK with a trailing blank", "SignalK ", "signalk"},
      {"UDP upper case", " UDP", "network"},
      {"tcp", "tcp", "network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    // A port that refuses: every input just keeps trying.
    testutil::RefusingPort closed;
    sync(src_.Start(Config{c.protocol, "127.0.0.1", closed.port(), ""}));
    EXPECT_TRUE(src_.running());
    {
      std::lock_guard l(st_.mu);
      EXPECT_EQ(st_.input, c.wantInput);
      EXPECT_TRUE(st_.configured);
    }
    sync(src_.Stop());
    EXPECT_FALSE(src_.running());
  }
}

TEST_F(SourceTest, StopWhileAReadWaitsEndsAtOnce) {
  TcpDevice dev(0);  // accepts and stays silent
  sync(src_.Start(Config{"tcp", "127.0.0.1", dev.port(), ""}));
  ASSERT_TRUE(waitFor([&] { return conn().first; }, 3s));
  auto t0 = Clock::now();
  sync(src_.Stop());
  EXPECT_LT(secs(Clock::now() - t0), 0.5) << "TCP";
  EXPECT_FALSE(src_.running());

  int port = freeUdpPort();
  sync(src_.Start(Config{"udp", "", port, ""}));
  ASSERT_TRUE(waitFor([&] { return conn().second.rfind("Listening", 0) == 0; }, 3s));
  t0 = Clock::now();
  sync(src_.Stop());
  EXPECT_LT(secs(Clock::now() - t0), 0.5) << "UDP";
  // The old socket is free again: the port can be bound at once.
  asio::io_context c;
  udp::socket s(c);
  error_code ec;
  s.open(udp::v4(), ec);
  s.bind(udp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port)), ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST_F(SourceTest, StopWhileDataFloodsInEndsAtOnce) {
  std::string flood;
  while (flood.size() < (32u << 20)) flood += kGGA + "\r\n";
  TcpDevice dev(0, flood);  // then holds the connection open
  sync(src_.Start(Config{"tcp", "127.0.0.1", dev.port(), ""}));
  ASSERT_TRUE(waitFor([&] { return st_.counts().first > 1000; }, 5s));
  auto t0 = Clock::now();
  sync(src_.Stop());
  EXPECT_LT(secs(Clock::now() - t0), 0.5);
  auto n = st_.counts().first;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(st_.counts().first, n) << "a stopped input writes nothing more";
}

// ------------------------------------------------------------ TCP input
// The timing tests run the input with its waits shortened (the program's own
// are 1, 2, 4, 4 s between refused attempts and 15 s of silence) and check
// their order and ratios.

using TcpInput = InputTest;

TEST_F(TcpInput, RefusedClosedAndRefusedAgainFollowTheRetryTimings) {
  // The device holds its port all through, listening or not, so that no
  // other test's listener can take the port between the phases.
  TcpDevice dev(0, kGGA + "\r\n" + kRMC + "\r\n", true, false, false);
  int port = dev.port();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  std::string refused = friendlyNetErr(asio::error::connection_refused, addr);
  ASSERT_EQ(refused.rfind(addr + " refused the connection.", 0), 0u) << refused;
  // A tenth of the program's waits: a pause of 100 ms, doubled up to 400 ms.
  const TcpTimings t{.pause = 100ms, .maxRetry = 400ms};
  const double p = secs(t.pause);

  auto t0 = Clock::now();
  startTCP(Config{"tcp", "127.0.0.1", port, ""}, t);
  ASSERT_TRUE(waitFor([&] { return detailIs(refused); }, 2s));

  // Refused attempts at 0, 1, 3, 7, 11 pauses (waits of 1, 2, 4, 4). A device
  // that starts listening at 9 is reached by the attempt at 11: with waits
  // that do not double it would be 10, with waits that do not stop at four
  // 15. A loaded machine only makes the attempts later.
  std::this_thread::sleep_until(t0 + 9 * t.pause);
  EXPECT_EQ(conn(), (std::pair<bool, std::string>{false, refused})) << "the error stays on show";
  dev.listen();
  ASSERT_TRUE(waitFor([&] { return !dev.accepts().empty(); }, 5s));
  double at = secs(dev.accepts()[0] - t0);
  EXPECT_GT(at, 10.5 * p);
  EXPECT_LT(at, 14 * p);

  // The device sent two lines and closed: closed text, then a pause, then an
  // attempt that is refused.
  dev.closeListener();
  const std::string closed = "The device closed the connection, reconnecting";
  ASSERT_TRUE(waitFor([&] { return detailIs(closed); }, 2s));
  auto closedSeen = Clock::now();
  EXPECT_EQ(st_.counts().first, 2u);
  ASSERT_TRUE(waitFor([&] { return detailIs(refused); }, 2s));
  auto refusedSeen = Clock::now();
  EXPECT_GT(secs(refusedSeen - closedSeen), 0.5 * p) << "a pause after the closed connection";
  // The wait after that attempt starts again at one pause, not four.
  dev.listen("", false);
  ASSERT_TRUE(waitFor([&] { return dev.accepts().size() == 2; }, 4s));
  double again = secs(dev.accepts()[1] - refusedSeen);
  EXPECT_GT(again, 0.5 * p);
  EXPECT_LT(again, 3 * p);
  ASSERT_TRUE(waitFor([&] { return conn() == std::pair<bool, std::string>{true, "Connected to " + addr}; }, 2s));

  // "Connecting to" shows only before the first attempt: never after the
  // first error.
  bool errorSeen = false;
  for (const auto& c : changes()) {
    if (c.detail == refused) errorSeen = true;
    if (errorSeen) {
      EXPECT_NE(c.detail.rfind("Connecting to", 0), 0u) << c.detail;
    }
  }
  EXPECT_TRUE(errorSeen);
}

TEST_F(TcpInput, SilentDeviceIsReconnectedAfterTheReadDeadlineWhileStatusStaysConnected) {
  TcpDevice dev(0);
  std::string connected = "Connected to 127.0.0.1:" + std::to_string(dev.port());
  // The program's pause (1 s) is longer than this deadline, which tells a
  // reconnect at once from one after a pause.
  const TcpTimings t{.readDeadline = 400ms};
  startTCP(Config{"tcp", "127.0.0.1", dev.port(), ""}, t);
  ASSERT_TRUE(waitFor([&] { return dev.accepts().size() == 1; }, 3s));
  ASSERT_TRUE(waitFor([&] { return conn().first; }, 2s));
  ASSERT_TRUE(waitFor([&] { return dev.accepts().size() == 2; }, 5s));
  auto a = dev.accepts();
  // Not before the deadline (less a little: the device may see its accept
  // after the input has begun to read), and at once after it.
  double gap = secs(a[1] - a[0]);
  EXPECT_GT(gap, secs(t.readDeadline) - 0.1);
  EXPECT_LT(gap, secs(t.readDeadline + t.pause / 2)) << "the reconnect waited a pause";
  // From the first connection on, the status never left "Connected to".
  bool seen = false;
  for (const auto& c : changes()) {
    if (c.connected) seen = true;
    if (seen) {
      EXPECT_EQ(std::pair(c.connected, c.detail), std::pair(true, connected));
    }
  }
  EXPECT_TRUE(seen);
}

TEST_F(TcpInput, LongLinesAndSplitsArriveAsTheSplitterCutsThem) {
  std::string data = kGGA + "\r\n" + std::string(5000, 'y') + "\n" + kRMC + "\n";
  TcpDevice dev(0, data, true);
  sync(src_.Start(Config{"tcp", "127.0.0.1", dev.port(), ""}));
  ASSERT_TRUE(waitFor([&] { return st_.counts().first == 2; }, 3s));
  auto snap = st_.snapshot(Instant::now());
  ASSERT_GE(snap.recent.size(), 3u);
  // The over-long line is counted as bad and shown as the marker.
  EXPECT_NE(std::find(snap.recent.begin(), snap.recent.end(), std::string(kLineMarker)), snap.recent.end());
  EXPECT_GE(snap.bad, 1u);
}

TEST_F(TcpInput, LinesOfOneReadKeepTheirOrderInAge) {
  // Both lines in one write: the later talker is younger, so once neither
  // is fresh it is the one chosen.
  TcpDevice dev(0, kGNFix + "\r\n" + kGPFix + "\r\n", true);
  sync(src_.Start(Config{"tcp", "127.0.0.1", dev.port(), ""}));
  ASSERT_TRUE(waitFor([&] { return st_.counts().first == 2; }, 3s));
  PositionJSON r = st_.position(Instant::now() + 7s);
  ASSERT_TRUE(r.Lat.has_value());
  EXPECT_NEAR(*r.Lat, 38.91, 1e-5);
}

TEST_F(TcpInput, ResetConnectionIsShownAsLost) {
  TcpDevice dev(0, kGGA + "\r\n", false, true);
  sync(src_.Start(Config{"tcp", "127.0.0.1", dev.port(), ""}));
  ASSERT_TRUE(waitFor([&] { return conn().second.rfind("Connection lost, reconnecting (", 0) == 0; }, 3s))
      << conn().second;
  std::string d = conn().second;
  EXPECT_EQ(d.back(), ')');
  EXPECT_GT(d.size(), std::string("Connection lost, reconnecting ()").size()) << "the error's text inside";
  EXPECT_FALSE(conn().first);
}

// ------------------------------------------------------------ UDP input

using UdpInput = InputTest;

void sendFrom(const std::string& from, int port, const std::string& data) {
  asio::io_context c;
  udp::socket s(c, udp::endpoint(asio::ip::make_address(from), 0));
  s.send_to(asio::buffer(data), udp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
}

// Whether a socket bound to `from` really sends from that address (Wine, for
// one, sends from 127.0.0.1 whatever the bind said).
bool sendsFrom(const std::string& from) {
  asio::io_context c;
  udp::socket rx(c, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  sendFrom(from, rx.local_endpoint().port(), "x");
  char b[8];
  udp::endpoint sender;
  rx.receive_from(asio::buffer(b), sender);
  return sender.address().to_string() == from;
}

#define REQUIRE_SENDER_127_0_0_2()                                                                  \
  if (!sendsFrom("127.0.0.2"))                                                                     \
  GTEST_SKIP() << "SKIPPED LOUDLY: this system does not send from 127.0.0.2, so two senders cannot " \
                  "be told apart here"

TEST_F(UdpInput, FilterDropsOtherSendersAndAcceptsItsOwn) {
  REQUIRE_SENDER_127_0_0_2();
  int port = freeUdpPort();
  std::string listening = "Listening on UDP port " + std::to_string(port) + ", waiting for data from 127.0.0.1";
  sync(src_.Start(Config{"udp", "127.0.0.1", port, ""}));
  ASSERT_TRUE(waitFor([&] { return detailIs(listening); }, 2s));
  for (int i = 0; i < 3; ++i) sendFrom("127.0.0.2", port, kGGA + "\r\n");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(conn(), (std::pair<bool, std::string>{false, listening})) << "dropped silently";
  EXPECT_EQ(st_.counts().first, 0u);

  sendFrom("127.0.0.1", port, kGGA + "\r\n" + kRMC + "\r\n");
  ASSERT_TRUE(waitFor([&] { return st_.counts().first == 2; }, 2s));
  EXPECT_EQ(conn(), (std::pair<bool, std::string>{true, "Receiving UDP data from 127.0.0.1"}));
}

TEST_F(UdpInput, HostNameFilterAcceptsItsAddresses) {
  int port = freeUdpPort();
  std::string listening = "Listening on UDP port " + std::to_string(port) + ", waiting for data from localhost";
  sync(src_.Start(Config{"udp", "localhost", port, ""}));
  ASSERT_TRUE(waitFor([&] { return detailIs(listening); }, 6s)) << conn().second;
  sendFrom("127.0.0.1", port, kGGA + "\n");
  ASSERT_TRUE(waitFor([&] { return conn().first; }, 2s));
  EXPECT_EQ(conn().second, "Receiving UDP data from 127.0.0.1");
}

TEST_F(UdpInput, AnySenderWithoutFilterAndSilenceWarningAfterTheQuietTime) {
  const std::string other = sendsFrom("127.0.0.2") ? "127.0.0.2" : "127.0.0.1";
  int port = freeUdpPort();
  std::string listening = "Listening on UDP port " + std::to_string(port) + ", waiting for data";
  // The program's ratio: a read waits a fifth of the quiet time.
  const UdpTimings t{.read = 60ms, .silence = 300ms};
  startUDP(Config{"udp", "", port, ""}, t);
  ASSERT_TRUE(waitFor([&] { return detailIs(listening); }, 2s));
  auto sent = Clock::now();  // taken before the send: the warning can only be later
  sendFrom(other, port, kGGA + "\r\n");
  ASSERT_TRUE(waitFor([&] { return conn().first; }, 2s));
  EXPECT_EQ(conn().second, "Receiving UDP data from " + other);

  // The warning keeps the program's own text.
  std::string warning = "No UDP data for 10 seconds. " + listening;
  ASSERT_TRUE(waitFor([&] { return detailIs(warning); }, 5s));
  double at = secs(Clock::now() - sent);
  EXPECT_GT(at, secs(t.silence));
  EXPECT_LT(at, 2 * secs(t.silence)) << "the check runs after every read, so soon after the quiet time";
  EXPECT_FALSE(conn().first);

  sendFrom("127.0.0.1", port, kRMC + "\n");
  ASSERT_TRUE(waitFor([&] { return conn().first; }, 2s));
  EXPECT_EQ(conn().second, "Receiving UDP data from 127.0.0.1");
}

TEST_F(UdpInput, PortHeldByAnotherSocketGivesTheListenMessageAndRetries) {
  int port = freeUdpPort();
  asio::io_context c;
  std::optional<udp::socket> holder(std::in_place, c, udp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port)));
  const UdpTimings t{.retry = 300ms};
  startUDP(Config{"udp", "", port, ""}, t);
  std::string prefix = "Can't listen on UDP port " + std::to_string(port) + ": ";
  ASSERT_TRUE(waitFor([&] { return conn().second.rfind(prefix, 0) == 0; }, 2s)) << conn().second;
  std::string d = conn().second;
  std::string tail = ". Another program may be using it.";
  ASSERT_GT(d.size(), prefix.size() + tail.size());
  EXPECT_EQ(d.substr(d.size() - tail.size()), tail);
  EXPECT_FALSE(conn().first);

  // Freed: the next try, at most one retry wait later, listens.
  holder.reset();
  auto freed = Clock::now();
  ASSERT_TRUE(waitFor([&] { return conn().second.rfind("Listening on UDP port", 0) == 0; }, 4s));
  EXPECT_LT(secs(Clock::now() - freed), 3 * secs(t.retry));
}

}  // namespace
