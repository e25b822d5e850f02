// The console: the one writer of console lines, the colour decision, the
// banner and the status-report loop.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/console.h"
#include "server.h"
#include "shell_internal.h"
#include "text.h"

namespace zelvar {

namespace {
std::mutex& consoleMu() {
  static std::mutex mu;
  return mu;
}

std::string colored(std::string_view code, std::string_view text, bool color) {
  if (!color) return std::string(text);
  std::string s = "\x1b[";
  s += code;
  s += 'm';
  s += text;
  s += "\x1b[0m";
  return s;
}
}  // namespace

void consoleWrite(std::string_view text) {
  std::lock_guard g(consoleMu());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void exitNow(int code) {
  // Holding the console lock keeps any line that another task is writing
  // whole, and no new one starts.
  consoleMu().lock();
  std::fflush(stdout);
  std::_Exit(code);
}

bool useColorFrom(const char* noColor, const char* term, bool charDevice,
                  const std::function<bool()>& enable) {
  if (noColor && *noColor) return false;
  if (term && std::strcmp(term, "dumb") == 0) return false;
  if (!charDevice) return false;
  return enable();
}

bool useColor() {
  return useColorFrom(std::getenv("NO_COLOR"), std::getenv("TERM"), platform::stdoutIsCharDevice(),
                      [] { return platform::enableColor(); });
}

std::string bannerText(int port, std::string_view settingsPage, bool color) {
  const std::string rule(60, '-');
  std::string b;
  b += colored("1", std::string(kProgramName) + " " + kVersion, color) + "\n";
  b += rule + "\n";
  b += colored("1", "COPY THIS INTO ZELVAR, as the URL for live boat location:", color) + "\n";
  b += "\n";
  b += "   " + colored("1;97;44", " http://127.0.0.1:" + std::to_string(port) + "/position ", color) +
       "\n";
  b += "\n";
  b += "Settings page: " + std::string(settingsPage) + "\n";
  b += "\n";
  b += colored("1;33", "Keep this window open while you use Zelvar.", color) + "\n";
  b += "Closing it stops the boat location. The browser tab can be closed.\n";
  b += rule + "\n";
  return b;
}

void printBanner(int port, std::string_view settingsPage, bool color) {
  consoleWrite(bannerText(port, settingsPage, color));
}

std::vector<std::string> reportTracker::step(const Snapshot& snap, const Instant& now) {
  std::vector<std::string> lines;
  std::string hms;
  auto stamp = [&] {
    if (hms.empty()) hms = localHMS(now);
    return "[" + hms + "] ";
  };
  const PositionJSON& p = snap.report;
  // An empty message has nothing to say; it is never printed, so it never
  // becomes the last message printed either.
  if (!p.Message.empty() && p.Message != lastMessage_) {
    lastMessage_ = p.Message;
    lines.push_back(stamp() + withoutControls(p.Message) + "\n");
  }
  if (since(now, lastOk_) < kOkEvery) return lines;
  lastOk_ = now;
  if (p.Valid && p.Lat && p.Lon) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "OK  %.5f, %.5f  (%.0f sentences/s)\n", *p.Lat, *p.Lon, snap.rate);
    lines.push_back(stamp() + buf);
  }
  return lines;
}

boost::asio::awaitable<void> reportLoop(App& app) {
  reportTracker tracker(Instant::now());
  ticker tick(co_await boost::asio::this_coro::executor, std::chrono::seconds(1));
  for (;;) {
    co_await tick.wait();
    Instant now = Instant::now();
    Snapshot snap = app.state->snapshot(now);
    for (const auto& line : tracker.step(snap, now)) consoleWrite(line);
  }
}

}  // namespace zelvar
