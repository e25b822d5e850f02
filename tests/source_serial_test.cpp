// The serial input against pseudo-terminals (see pty_gps.h for how a wrong
// baud rate shows on a pty).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial.h"
#include "pty_gps.h"
#include "source.h"
#include "source_internal.h"
#include "state.h"

using namespace zelvar;
using zelvar::testing::PtyGps;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

class SerialInput : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zelvar-serial-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    loop_ = std::thread([this] { ctx_.run(); });
  }
  void TearDown() override {
    stop();
    work_.reset();
    ctx_.stop();
    loop_.join();
    fs::remove_all(dir_);
  }
  void start(const std::string& device, int baud) {
    Config c;
    c.Protocol = "serial";
    c.Device = device;
    c.Baud = baud;
    tok_ = Cancel::make();
    done_ = asio::co_spawn(ctx_, runSerial(src_, tok_, c, SerialTimings{400ms, 1s}),
                           asio::use_future);
  }
  void stop() {
    if (!tok_) return;
    tok_->cancel();
    EXPECT_EQ(done_.wait_for(2s), std::future_status::ready) << "the input ends at once when cancelled";
    tok_.reset();
  }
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
  std::string gps() const { return (dir_ / "gps").string(); }

  fs::path dir_;
  // One thread, as the program's input loop.
  asio::io_context ctx_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ctx_);
  std::thread loop_;
  State st_;
  Source src_{st_, ctx_.get_executor()};
  CancelPtr tok_;
  std::future<void> done_;
};

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

TEST_F(SerialInput, AutomaticBaudFindsTheSpeedAndNeverLocksOntoNoise) {
  for (int baud : {4800, 38400, 115200}) {
    SCOPED_TRACE(baud);
    st_.reset();
    PtyGps dev(gps(), baud);
    auto t0 = Clock::now();
    start(gps(), 0);
    const std::string reading = "Reading " + gps() + " at " + std::to_string(baud) + " baud";
    ASSERT_TRUE(waitFor([&] { return conn() == std::pair{true, reading}; }, 25s)) << conn().second;
    ASSERT_TRUE(waitFor([&] { return st_.counts().first >= 3; }, 3s));
    std::printf("automatic baud found %d in %.2f s\n", baud, secs(Clock::now() - t0));
    // Nothing of the noise heard while searching was taken as data.
    EXPECT_EQ(st_.counts().second, 0u);
    stop();
  }
}

TEST_F(SerialInput, NoiseAtEverySpeedIsReportedNotTakenForData) {
  PtyGps dev(gps(), 0);
  start(gps(), 0);
  const std::string msg = gps() +
                          " sends data, but no NMEA sentences at any common baud rate. Choose the GPS's "
                          "baud rate, or check the cable.";
  ASSERT_TRUE(waitFor([&] { return detailIs(msg); }, 10s)) << conn().second;
  EXPECT_EQ(st_.counts().first, 0u);
}

TEST_F(SerialInput, SilentPortIsReportedForAutomaticAndChosenSpeeds) {
  PtyGps dev(gps(), -1);
  start(gps(), 0);
  ASSERT_TRUE(waitFor([&] { return detailIs("No data on " + gps() + " at any common baud rate. Check that the GPS is switched on."); }, 10s))
      << conn().second;
  stop();
  start(gps(), 4800);
  ASSERT_TRUE(waitFor([&] { return detailIs("No data on " + gps() + " at 4800 baud."); }, 4s)) << conn().second;
  EXPECT_FALSE(conn().first);
}

TEST_F(SerialInput, PortVanishingMidStreamIsReopenedWhenItComesBack) {
  auto dev = std::make_unique<PtyGps>(gps(), 4800);
  start(gps(), 4800);
  const std::string reading = "Reading " + gps() + " at 4800 baud";
  ASSERT_TRUE(waitFor([&] { return st_.counts().first >= 3; }, 5s)) << conn().second;
  EXPECT_EQ(conn(), std::pair(true, reading));
  dev->unplug();
  ASSERT_TRUE(waitFor([&] { return conn().second.rfind("Lost " + gps() + ", reopening (", 0) == 0; }, 3s))
      << conn().second;
  ASSERT_TRUE(waitFor([&] { return detailIs(gps() + " is not there. Plug the GPS in, or choose another port."); }, 4s))
      << conn().second;
  // Plugged in again (under a new pty): live within the back-off.
  auto n = st_.counts().first;
  auto t0 = Clock::now();
  dev = std::make_unique<PtyGps>(gps(), 4800);
  ASSERT_TRUE(waitFor([&] { return st_.counts().first > n; }, 8s)) << conn().second;
  std::printf("port back to data: %.2f s\n", secs(Clock::now() - t0));
  EXPECT_EQ(conn(), std::pair(true, reading));
}

TEST_F(SerialInput, PortHeldByAnotherProgramIsReportedUntilReleased) {
  PtyGps dev(gps(), 4800);
  int other = ::open(gps().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  start(gps(), 4800);
  ASSERT_TRUE(waitFor([&] { return detailIs(gps() + " is in use by another program."); }, 3s)) << conn().second;
  ::close(other);
  ASSERT_TRUE(waitFor([&] { return st_.counts().first >= 2; }, 8s)) << conn().second;
}

TEST_F(SerialInput, MissingPortIsNotThereAndRetried) {
  start((dir_ / "nothing").string(), 0);
  ASSERT_TRUE(waitFor([&] { return detailIs((dir_ / "nothing").string() + " is not there. Plug the GPS in, or choose another port."); }, 3s))
      << conn().second;
}

TEST(SerialPortList, ByIdNamesDescribeTheirDevices) {
  fs::path root = fs::temp_directory_path() / ("zelvar-serial-dev-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "serial" / "by-id");
  for (const char* n : {"ttyUSB0", "ttyACM3", "ttyS0", "sda"}) std::ofstream(root / n).put('x');
  fs::create_symlink("../../ttyUSB0", root / "serial" / "by-id" / "usb-u-blox_GNSS_receiver-if00");
  auto ports = platform::listSerialPorts(root.string());
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& p : ports) got.emplace_back(p.device, p.description);
  std::vector<std::pair<std::string, std::string>> want = {
      {(root / "serial/by-id/usb-u-blox_GNSS_receiver-if00").string(), "usb-u-blox_GNSS_receiver-if00"},
      {(root / "ttyACM3").string(), ""},
      {(root / "ttyUSB0").string(), "usb-u-blox_GNSS_receiver-if00"},
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  fs::remove_all(root);
  EXPECT_TRUE(platform::listSerialPorts(root.string()).empty()) << "a missing folder lists nothing";
}
