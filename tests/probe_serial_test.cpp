// The connection test of the serial input against a GPS on a pty.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "probe.h"
#include "pty_gps.h"

using namespace zelvar;
using zelvar::testing::PtyGps;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

class SerialProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zelvar-probe-serial-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    fs::remove_all(dir_);
  }
  ProbeOutcome probe(int baud) {
    Config c;
    c.Protocol = "serial";
    c.Device = gps();
    c.Baud = baud;
    auto strand = asio::make_strand(io_);
    CancelPtr tok = Cancel::make()->childWithDeadline(strand, 20s);
    return asio::co_spawn(strand, runProbe(tok, c, {}), asio::use_future).get();
  }
  std::string gps() const { return (dir_ / "gps").string(); }

  fs::path dir_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

}  // namespace

TEST_F(SerialProbe, FindsTheBaudThePositionAndFreesThePort) {
  PtyGps dev(gps(), 38400);
  auto [ok, steps] = probe(0);
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].Title, "Open the serial port");
  EXPECT_EQ(steps[0].Msg, "Opened " + gps() + ".");
  EXPECT_EQ(steps[1].Status, "ok") << steps[1].Msg;
  EXPECT_NE(steps[1].Msg.find(" at 38400 baud ("), std::string::npos) << steps[1].Msg;
  EXPECT_EQ(steps[2].Status, "ok") << steps[2].Msg;
  EXPECT_TRUE(ok);
  // The port is free again: another program can claim it.
  int fd = ::open(gps().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

TEST_F(SerialProbe, FailuresOfEachStep) {
  {
    SCOPED_TRACE("missing port");
    auto [ok, steps] = probe(4800);
    EXPECT_FALSE(ok);
    EXPECT_EQ(steps[0].Status, "fail");
    EXPECT_EQ(steps[0].Msg, gps() + " is not there. Plug the GPS in, or choose another port.");
    EXPECT_EQ(steps[1].Status, "skipped");
  }
  {
    SCOPED_TRACE("noise at every speed");
    PtyGps dev(gps(), 0);
    auto [ok, steps] = probe(0);
    EXPECT_EQ(steps[0].Status, "ok");
    EXPECT_EQ(steps[1].Status, "fail");
    EXPECT_EQ(steps[1].Msg, "Data is arriving on " + gps() +
                                ", but no NMEA sentences at any common baud rate. Choose the GPS's baud rate, or "
                                "check the cable.");
    EXPECT_EQ(steps[2].Status, "skipped");
  }
  {
    SCOPED_TRACE("wrong chosen speed");
    PtyGps dev(gps(), 38400);
    auto [ok, steps] = probe(4800);
    EXPECT_EQ(steps[1].Status, "fail");
    EXPECT_NE(steps[1].Msg.find("doesn't look like NMEA 0183 text at 4800 baud"), std::string::npos) << steps[1].Msg;
  }
  {
    SCOPED_TRACE("held by another program");
    PtyGps dev(gps(), 4800);
    int fd = ::open(gps().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    auto [ok, steps] = probe(4800);
    EXPECT_EQ(steps[0].Msg, gps() + " is in use by another program.");
    ::close(fd);
  }
}

TEST(SerialProbePause, OnlyATestOfTheSavedPortPausesTheInput) {
  Config saved{"serial", "", 10110, "", "COM3", 0};
  EXPECT_TRUE(testPauses(saved, true, Config{"serial", "", 10110, "", "COM3", 4800}));
  EXPECT_FALSE(testPauses(saved, true, Config{"serial", "", 10110, "", "COM4", 0}));
  EXPECT_FALSE(testPauses(saved, false, Config{"serial", "", 10110, "", "COM3", 0}));
  EXPECT_FALSE(testPauses(saved, true, Config{"tcp", "b", 10110, "", "", 0}));
}
