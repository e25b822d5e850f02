#pragma once
// A GPS on a pseudo-terminal for the serial tests. A pty has no real baud
// rate, so the device reads the speed the bridge set on the port (the master
// side sees the termios of the other side) and sends NMEA only when that
// speed is the GPS's, random bytes otherwise: just as a real UART garbles a
// stream read at the wrong speed.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "nmea_builder.h"

namespace zelvar::testing {

namespace fs = std::filesystem;
using testutil::withChecksum;

// The lines of one moment of a 5 Hz GPS with a fix off Washington: RMC,
// GGA, GSA; centis counts hundredths of a second from 12:00:00.
inline std::string ptyBurst(long centis) {
  char t[32];
  std::snprintf(t, sizeof t, "12%02ld%02ld.%02ld", (centis / 6000) % 60, (centis / 100) % 60, centis % 100);
  return withChecksum(std::string("GPRMC,") + t + ",A,3854.5087,N,07726.4523,W,0.0,0.0,241011,10.5,W,A") + "\r\n" +
         withChecksum(std::string("GPGGA,") + t + ",3854.5087,N,07726.4523,W,1,10,2.0,268.8,M,-33.9,M,,") + "\r\n" +
         withChecksum("GPGSA,A,3,03,07,08,11,13,16,19,23,24,28,,,3.6,2.0,3.0") + "\r\n";
}

inline speed_t speedOf(int baud) {
  switch (baud) {
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
  }
  return B0;
}

// A GPS on a pty: `baud` 0 sends only noise, -1 sends nothing. The port is
// reached through a link in a private folder, so that a device that comes
// back under another pty number keeps its name, as a USB adapter's
// /dev/serial/by-id name does.
class PtyGps {
 public:
  PtyGps(const fs::path& link, int baud) : link_(link), baud_(baud) {
    char name[128];
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    fs::remove(link_);
    fs::create_symlink(name, link_);
    // What the bridge does not read is dropped, as a UART's buffer
    // overflows, rather than holding up the device.
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    th_ = std::thread([this] { loop(); });
  }
  ~PtyGps() { unplug(); }
  // The device goes away: its pty closes and the name disappears.
  void unplug() {
    if (stop_.exchange(true)) return;
    th_.join();
    std::error_code ec;
    fs::remove(link_, ec);
    ::close(master_);
    ::close(slave_);
  }
  int lines() const { return sent_; }

 private:
  void loop() {
    std::mt19937 rnd(7);
    const auto t0 = std::chrono::steady_clock::now();
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (baud_ < 0) continue;
      termios t{};
      ::tcgetattr(master_, &t);
      if (baud_ > 0 && cfgetispeed(&t) == speedOf(baud_)) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        std::string l = ptyBurst(static_cast<long>(ms.count() / 200 * 20));
        if (writeAll(l)) sent_ += 3;
      } else {
        // What a UART makes of a stream at the wrong speed, now and then
        // with the framing characters of a sentence.
        std::string noise;
        for (int k = 0; k < 240; ++k) noise.push_back(static_cast<char>(rnd() % 256));
        noise += "$GP*\r\n";
        (void)!::write(master_, noise.data(), noise.size());
      }
    }
  }
  // At the right speed the sentences go out whole, as a GPS sends them: a
  // bridge slowed down by a loaded machine gets them late, never cut (a cut
  // line would count as a bad one). Gives up after a second.
  bool writeAll(const std::string& s) {
    std::size_t done = 0;
    for (int waits = 0; done < s.size() && waits < 100 && !stop_; ) {
      ssize_t n = ::write(master_, s.data() + done, s.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      pollfd p{master_, POLLOUT, 0};
      ::poll(&p, 1, 10);
      ++waits;
    }
    return done == s.size();
  }
  fs::path link_;
  int baud_;
  int master_ = -1, slave_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread th_;
};

}  // namespace zelvar::testing
