// The NMEA connection test against small devices on loopback: every row of
// the data and gps tables, the UDP advice and sender filter, a port held by
// another socket, the byte counter under a flood, the early finish, and the
// pause rule of the test endpoint.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nmea_builder.h"
#include "probe.h"
#include "refusing_port.h"

using namespace zelvar;
namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Two lines of a GPS that moves north-east, one fix per call: RMC and GGA
// (8 satellites) for fix i, 0.2 s apart in the receiver's clock.
std::string movingFix(int i) {
  int cs = i * 20;  // hundredths of a second since 12:00:00
  char t[32];
  std::snprintf(t, sizeof t, "12%02d%02d.%02d", cs / 6000 % 60, cs / 100 % 60, cs % 100);
  char lat[32], lon[32];
  std::snprintf(lat, sizeof lat, "5418.%06d", 100 * i);
  std::snprintf(lon, sizeof lon, "01009.%06d", 100 * i);
  std::string rmc = testutil::withChecksum(std::string("GPRMC,") + t + ",A," + lat + ",N," + lon + ",E,5.5,45.0,010624,,");
  std::string gga = testutil::withChecksum(std::string("GPGGA,") + t + "," + lat + ",N," + lon + ",E,1,08,0.9,10.0,M,0.0,M,,");
  return rmc + "\r\n" + gga + "\r\n";
}

const std::string kHeadingOnly = testutil::withChecksum("HEHDT,123.4,T") + "\r\n";

// A TCP device on 127.0.0.1 that serves one connection with a script on a
// thread of its own (blocking calls). The script should end once the test
// closes the connection.
class Device {
 public:
  explicit Device(std::function<void(tcp::socket&)> script)
      : acc_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port_ = acc_.local_endpoint().port();
    th_ = std::thread([this, script = std::move(script)] {
      tcp::socket s(io_);
      error_code ec;
      acc_.accept(s, ec);
      if (!ec && !stop_) script(s);
    });
  }
  ~Device() {
    // Unblocks an accept that is still waiting.
    stop_ = true;
    error_code ec;
    tcp::socket poke(io_);
    poke.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_)), ec);
    th_.join();
  }
  int port() const { return port_; }

  // Script pieces.
  static void untilClosed(tcp::socket& s) {
    char b[4096];
    error_code ec;
    while (!ec) s.read_some(asio::buffer(b), ec);
  }
  static bool send(tcp::socket& s, const std::string& bytes) {
    error_code ec;
    asio::write(s, asio::buffer(bytes), ec);
    return !ec;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acc_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

class ProbeTest : public ::testing::Test {
 protected:
  ProbeTest() : work_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ProbeTest() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  struct Outcome {
    bool ok = false;
    std::vector<Step> steps;
    double seconds = 0;
    const Step& reach() const { return steps.at(0); }
    const Step& data() const { return steps.at(1); }
    const Step& gps() const { return steps.at(2); }
  };

  // Runs one test on a strand of the pool, as the HTTP request's task does;
  // the test's token ends after `limit`.
  Outcome probe(Config cfg, Duration limit = 20s, std::vector<std::string> ips = {}) {
    auto strand = asio::make_strand(io_);
    CancelPtr tok = Cancel::make()->childWithDeadline(strand, limit);
    auto t0 = Clock::now();
    auto f = asio::co_spawn(strand, runProbe(tok, std::move(cfg), std::move(ips)), asio::use_future);
    auto [ok, steps] = f.get();
    Outcome o{ok, std::move(steps), std::chrono::duration<double>(Clock::now() - t0).count()};
    EXPECT_EQ(o.steps.size(), 3u);
    return o;
  }

  static Config tcpAt(int port) { return Config{"tcp", "127.0.0.1", port, ""}; }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

int freeUdpPort() {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return s.local_endpoint().port();
}

}  // namespace

TEST(ProbeRules, TestPauses) {
  struct Case {
    const char* legend;
    Config saved;
    bool hasSaved;
    Config tested;
    bool pauses;
  } cases[] = {
      {"nothing saved", Config{"tcp", "a", 1, ""}, false, Config{"tcp", "a", 1, ""}, false},
      {"same TCP device", Config{"tcp", "a", 1, ""}, true, Config{"tcp", "a", 1, ""}, true},
      {"another TCP device", Config{"tcp", "a", 1, ""}, true, Config{"tcp", "b", 2, ""}, true},
      {"UDP, same port", Config{"udp", "", 10110, ""}, true, Config{"udp", "x", 10110, ""}, true},
      {"UDP, another port", Config{"udp", "", 10110, ""}, true, Config{"udp", "", 2000, ""}, false},
      {"Signal K while TCP runs", Config{"tcp", "a", 1, ""}, true, Config{"signalk", "a", 1, ""}, false},
      {"Signal K, same server", Config{"signalk", "a", 3000, ""}, true, Config{"signalk", "a", 3000, ""}, false},
      {"TCP while UDP runs", Config{"udp", "", 10110, ""}, true, Config{"tcp", "a", 10110, ""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    EXPECT_EQ(testPauses(c.saved, c.hasSaved, c.tested), c.pauses);
  }
}

TEST(ProbeRules, ResultJSON) {
  ProbeResult r{false, {Step{"reach", "Reach the NMEA device", "ok", "Connected to <a>&b."},
                        Step{"data", "Receive NMEA data", "fail", "x"},
                        Step{"gps", "Find a GPS position", "skipped", ""}}};
  std::string out;
  JsonWriter w(out);
  writeProbeJSON(w, r);
  EXPECT_EQ(out,
            R"({"ok":false,"steps":[{"id":"reach","title":"Reach the NMEA device","status":"ok",)"
            R"("msg":"Connected to \u003ca\u003e\u0026b."},{"id":"data","title":"Receive NMEA data",)"
            R"("status":"fail","msg":"x"},{"id":"gps","title":"Find a GPS position","status":"skipped","msg":""}]})");
}

TEST_F(ProbeTest, RefusedConnection) {
  testutil::RefusingPort closed;
  const int port = closed.port();
  Outcome o = probe(tcpAt(port));
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.reach().Title, "Reach the NMEA device");
  EXPECT_EQ(o.reach().Status, "fail");
  EXPECT_EQ(o.reach().Msg, "127.0.0.1:" + std::to_string(port) +
                               " refused the connection. Check the port number, and that the NMEA device's "
                               "network output is enabled.");
  for (const Step* s : {&o.data(), &o.gps()}) {
    EXPECT_EQ(s->Status, "skipped");
    EXPECT_EQ(s->Msg, "");
  }
}

// The rows of the data table that end without a position; the test's token
// ends after 1.8 s (as the endpoint's time-out would), so the waited
// seconds read 2.
TEST_F(ProbeTest, DataRows) {
  const std::string binary = [] {
    std::string b;
    for (int i = 0; i < 3000; ++i) b += static_cast<char>((i * 7919) % 256 | 0x80);
    return b;
  }();
  struct Case {
    const char* legend;
    std::function<void(tcp::socket&)> script;
    std::string status, msg;
    double atMost;  // seconds
  } cases[] = {
      {"accepts and sends nothing", Device::untilClosed, "fail",
       "Connected, but nothing was received in 2 seconds. Check that the NMEA device is sending data to its "
       "network port.",
       5},
      {"accepts and closes at once", [](tcp::socket& s) { s.close(); }, "fail",
       "The device closed the connection without sending anything.", 1},
      {"bytes that are not text",
       [&](tcp::socket& s) {
         Device::send(s, binary);
         Device::untilClosed(s);
       },
       "fail",
       "Data is arriving (3000 bytes) but it doesn't look like NMEA 0183 text. Check the port number and the "
       "NMEA device's output format.",
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    Device dev(c.script);
    Outcome o = probe(tcpAt(dev.port()), 1800ms);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.reach().Status, "ok");
    EXPECT_EQ(o.reach().Msg, "Connected to 127.0.0.1:" + std::to_string(dev.port()) + ".");
    EXPECT_EQ(o.data().Status, c.status);
    EXPECT_EQ(o.data().Msg, c.msg);
    EXPECT_EQ(o.gps().Status, "skipped");
    EXPECT_LT(o.seconds, c.atMost);
  }
}

// A test whose asker goes away after 1 s says it was interrupted; it does
// not blame the device that has sent nothing, or the GPS that has sent one
// fix, as the time-out would.
TEST_F(ProbeTest, AbandonedTestSaysSoInsteadOfAVerdict) {
  struct Case {
    const char* legend;
    std::function<void(tcp::socket&)> script;
    const char* dataStatus;
  } cases[] = {
      {"nothing sent", Device::untilClosed, "fail"},
      {"one fix sent",
       [](tcp::socket& s) {
         Device::send(s, testutil::withChecksum("GPRMC,120000.00,A,5418.000,N,01009.000,E,5.5,54.7,010624,,") + "\r\n");
         Device::untilClosed(s);
       },
       "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    Device dev(c.script);
    auto strand = asio::make_strand(io_);
    CancelPtr asker = Cancel::make();
    CancelPtr tok = asker->childWithDeadline(strand, 20s);
    auto f = asio::co_spawn(strand, runProbe(tok, tcpAt(dev.port()), {}, asker), asio::use_future);
    std::this_thread::sleep_for(1s);
    asker->cancel();
    auto [ok, steps] = f.get();
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_FALSE(ok);
    EXPECT_EQ(steps[0].Status, "ok");
    EXPECT_EQ(steps[1].Status, c.dataStatus);
    const Step& cut = steps[1].Status == "fail" ? steps[1] : steps[2];
    EXPECT_EQ(cut.Status, "fail");
    EXPECT_EQ(cut.Msg, "The test was interrupted.");
  }
}

TEST_F(ProbeTest, MovingGpsFinishesAfterAboutFourSeconds) {
  Device dev([](tcp::socket& s) {
    for (int i = 0; i < 100 && Device::send(s, movingFix(i)); ++i) std::this_thread::sleep_for(200ms);
  });
  Outcome o = probe(tcpAt(dev.port()));
  EXPECT_TRUE(o.ok);
  EXPECT_GE(o.seconds, 3.9);
  EXPECT_LT(o.seconds, 7);  // well before the 10 s
  EXPECT_EQ(o.data().Status, "ok");
  // About 20 fixes of two sentences in 4 s; the count depends on the timing.
  EXPECT_TRUE(o.data().Msg.ends_with(" NMEA sentences in 4 seconds (GGA, RMC).")) << o.data().Msg;
  EXPECT_EQ(o.gps().Status, "ok");
  EXPECT_TRUE(o.gps().Msg.starts_with("Position 54.30")) << o.gps().Msg;
  EXPECT_TRUE(o.gps().Msg.ends_with(", 8 satellites (from GPRMC).")) << o.gps().Msg;
}

TEST_F(ProbeTest, GpsRows) {
  std::string fixes;
  for (int i = 0; i < 5; ++i) fixes += movingFix(i);
  struct Case {
    const char* legend;
    std::function<void(tcp::socket&)> script;
    std::string dataEnd, gpsMsg;
  } cases[] = {
      {"sentences without a position",
       [](tcp::socket& s) {
         for (int i = 0; i < 20 && Device::send(s, kHeadingOnly); ++i) std::this_thread::sleep_for(100ms);
         Device::untilClosed(s);
       },
       "(HDT).",
       "Other boat data is arriving, but no GPS position. Is your GPS or chartplotter turned on? If it is, check "
       "that the NMEA device passes GPS data to its network port."},
      {"closes after some sentences",
       [&](tcp::socket& s) { Device::send(s, fixes); },
       "(GGA, RMC).",
       "The device closed the connection before the test finished. It may allow only a limited number of "
       "connections; close other programs that use it, or try UDP."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    Device dev(c.script);
    Outcome o = probe(tcpAt(dev.port()), 2s);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.data().Status, "ok");
    EXPECT_TRUE(o.data().Msg.ends_with(c.dataEnd)) << o.data().Msg;
    EXPECT_EQ(o.gps().Status, "fail");
    EXPECT_EQ(o.gps().Msg, c.gpsMsg);
  }
}

// A device that sends far faster than lines are taken: the reader drops
// lines beyond the queue, but every byte counts.
TEST_F(ProbeTest, FloodCountsEveryByte) {
  std::string chunk;
  while (chunk.size() < (1u << 20)) chunk += "this is not nmea at all\r\n";
  const std::size_t total = 4 * chunk.size();
  Device dev([&](tcp::socket& s) {
    for (int i = 0; i < 4; ++i) Device::send(s, chunk);
  });
  Outcome o = probe(tcpAt(dev.port()));
  EXPECT_EQ(o.data().Msg, "Data is arriving (" + std::to_string(total) +
                              " bytes) but it doesn't look like NMEA 0183 text. Check the port number and the "
                              "NMEA device's output format.");
  EXPECT_LT(o.seconds, 5);  // the device closed after sending: the wait ends at once
}

TEST_F(ProbeTest, UdpAdvice) {
  struct Case {
    const char* legend;
    std::vector<std::string> ips;
    std::string inParens;
  } cases[] = {
      {"two addresses", {"192.168.1.20", "10.0.0.5"}, " (192.168.1.20 or 10.0.0.5)"},
      {"no address", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    int port = freeUdpPort();
    Outcome o = probe(Config{"udp", "", port, ""}, 1s, c.ips);
    EXPECT_EQ(o.reach().Title, "Listen for UDP data");
    EXPECT_EQ(o.reach().Msg, "Listening on UDP port " + std::to_string(port) + ".");
    EXPECT_EQ(o.data().Status, "fail");
    EXPECT_EQ(o.data().Msg, "No UDP packets arrived in 1 seconds. In the NMEA device's settings, add a UDP output "
                            "that sends to this computer" +
                                c.inParens + ", port " + std::to_string(port) +
                                ". If your firewall asks, allow incoming connections.");
  }
}

TEST_F(ProbeTest, UdpPortHeldByAnotherSocket) {
  asio::io_context io;
  udp::socket holder(io, udp::endpoint(asio::ip::address_v4::any(), 0));
  int port = holder.local_endpoint().port();
  Outcome o = probe(Config{"udp", "", port, ""});
  EXPECT_EQ(o.reach().Status, "fail");
  EXPECT_TRUE(o.reach().Msg.starts_with("Can't listen on UDP port " + std::to_string(port) + ": ")) << o.reach().Msg;
  EXPECT_TRUE(o.reach().Msg.ends_with(". Another program on this computer may be using it.")) << o.reach().Msg;
  EXPECT_LT(o.seconds, 1);
}

// Datagrams from 127.0.0.2 to a test that accepts only 127.0.0.1 are
// dropped unseen; from 127.0.0.1 they make a position.
TEST_F(ProbeTest, UdpSenderFilter) {
  for (const char* from : {"127.0.0.2", "127.0.0.1"}) {
    SCOPED_TRACE(from);
    const bool accepted = std::string_view(from) == "127.0.0.1";
    int port = freeUdpPort();
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      asio::io_context io;
      udp::socket s(io, udp::endpoint(asio::ip::make_address(from), 0));
      udp::endpoint to(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
      for (int i = 0; i < 100 && !stop; ++i) {
        error_code ec;
        s.send_to(asio::buffer(movingFix(i)), to, 0, ec);
        std::this_thread::sleep_for(200ms);
      }
    });
    Outcome o = probe(Config{"udp", "127.0.0.1", port, ""}, accepted ? 20s : 2s);
    stop = true;
    sender.join();
    if (accepted) {
      EXPECT_TRUE(o.ok) << o.data().Msg << " / " << o.gps().Msg;
      EXPECT_TRUE(o.gps().Msg.ends_with(", 8 satellites (from GPRMC).")) << o.gps().Msg;
    } else {
      EXPECT_TRUE(o.data().Msg.starts_with("No UDP packets arrived in 2 seconds.")) << o.data().Msg;
    }
  }
}

// When the test returns, its socket is closed: the port can be bound again
// at once, and a TCP device sees its connection end.
TEST_F(ProbeTest, NothingLeftOpen) {
  int port = freeUdpPort();
  probe(Config{"udp", "", port, ""}, 300ms);
  asio::io_context io;
  udp::socket again(io);
  error_code ec;
  again.open(udp::v4(), ec);
  again.bind(udp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port)), ec);
  EXPECT_FALSE(ec) << ec.message();

  std::atomic<bool> ended{false};
  {
    Device dev([&](tcp::socket& s) {
      Device::untilClosed(s);
      ended = true;
    });
    probe(tcpAt(dev.port()), 300ms);
    auto deadline = Clock::now() + 2s;
    while (!ended && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ended);
  }
}
