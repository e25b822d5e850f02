// The console: the one writer of console lines, the colour decision, the
// banner and the status-report loop.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/console.h"
#include "server.h"
#include "shell_internal.h"
#include "text.h"

namespace zelvar {

namespace {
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

consoleQueue::consoleQueue(std::function<void(std::string_view)> sink, std::size_t maxTexts)
    : sink_(std::move(sink)), maxTexts_(maxTexts < 1 ? 1 : maxTexts), thread_([this] { run(); }) {}

consoleQueue::~consoleQueue() {
  {
    std::lock_guard g(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void consoleQueue::write(std::string_view text) {
  {
    std::lock_guard g(mu_);
    if (texts_.size() >= maxTexts_) {
      texts_.pop_front();
      ++dropped_;
    }
    texts_.emplace_back(text);
  }
  wake_.notify_one();
}

bool consoleQueue::flush(std::chrono::milliseconds timeout) {
  std::unique_lock g(mu_);
  return idle_.wait_for(g, timeout, [&] { return texts_.empty() && !writing_; });
}

void consoleQueue::run() {
  std::unique_lock g(mu_);
  for (;;) {
    wake_.wait(g, [&] { return stop_ || !texts_.empty(); });
    if (texts_.empty()) return;  // stopping, and everything is written
    std::string batch;
    if (dropped_ > 0) {
      batch = "(" + std::to_string(dropped_) + " console lines were not shown)\n";
      dropped_ = 0;
    }
    for (const auto& t : texts_) batch += t;
    texts_.clear();
    writing_ = true;
    g.unlock();
    sink_(batch);
    g.lock();
    writing_ = false;
    if (texts_.empty()) idle_.notify_all();
  }
}

namespace {
// Made at the first line and never destroyed: the process ends with
// exitNow (or returns from main after flushing) while tasks may still write.
consoleQueue& console() {
  static consoleQueue* q = new consoleQueue([](std::string_view text) { platform::writeStdout(text); });
  return *q;
}
}  // namespace

void consoleWrite(std::string_view text) { console().write(text); }

bool consoleFlush(std::chrono::milliseconds timeout) { return console().flush(timeout); }

void exitNow(int code) {
  // The last lines ("Stopping.", a fatal message) should be seen, but a
  // console that takes no output must not keep the process alive.
  consoleFlush(std::chrono::seconds(2));
  platform::restoreConsole();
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

std::string bannerInput(const Config& c, bool saved) {
  if (!saved || c.Protocol != "serial") return {};
  return "GPS: serial port " + c.Device + ", " +
         (c.Baud == 0 ? std::string("automatic baud rate") : std::to_string(c.Baud) + " baud");
}

std::string bannerText(int port, std::string_view settingsPage, bool color, std::string_view input) {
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
  if (!input.empty()) b += std::string(input) + "\n";
  b += "\n";
  b += colored("1;33", "Keep this window open while you use Zelvar.", color) + "\n";
  b += "Closing it stops the boat location. The browser tab can be closed.\n";
  b += rule + "\n";
  return b;
}

void printBanner(int port, std::string_view settingsPage, bool color, std::string_view input) {
  consoleWrite(bannerText(port, settingsPage, color, input));
}

std::string statusLine(std::string_view text, const Instant& now) {
  return "[" + localHMS(now) + "] " + withoutControls(text) + "\n";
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
  // Only a live position is OK: one held after the link or the data was
  // lost still has its message line.
  if (p.Status == "live" && p.Lat && p.Lon) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "OK  %.5f, %.5f  (%.0f sentences/s)\n", *p.Lat, *p.Lon, snap.rate);
    lines.push_back(stamp() + buf);
  }
  return lines;
}

std::string readerTracker::startText(std::string_view origin) {
  return "Zelvar is reading the position (from " + std::string(origin) + ").";
}

std::string readerTracker::stopText() {
  return "Zelvar has stopped reading the position (no read for 30 seconds).";
}

std::vector<std::string> readerTracker::step(const std::vector<ReadTable::Reader>& readers, const Instant& now) {
  std::vector<std::string> lines;
  // An origin that left the table (10 minutes unread, or pushed out) is new
  // again when it comes back.
  std::erase_if(reading_, [&](const std::string& o) {
    return std::none_of(readers.begin(), readers.end(), [&](const auto& r) { return r.origin == o; });
  });
  bool any = false;
  for (auto it = readers.rbegin(); it != readers.rend(); ++it) {  // oldest first
    if (since(now, it->last) >= kQuiet) continue;
    any = true;
    if (std::find(reading_.begin(), reading_.end(), it->origin) != reading_.end()) continue;
    reading_.push_back(it->origin);
    lines.push_back(statusLine(startText(it->origin), now));
  }
  if (!any && !reading_.empty()) {
    reading_.clear();
    lines.push_back(statusLine(stopText(), now));
  }
  return lines;
}

std::vector<std::string> deviceTracker::step(const Snapshot& snap, const Instant& now) {
  std::vector<std::string> lines;
  const auto& ds = snap.devices;
  // The used device comes first in the list.
  if (ds.empty() || ds[0].Verdict != "Used for the position" || !snap.report.Source) return lines;
  const std::string& used = ds[0].Talker;
  if (used == last_) return lines;
  if (last_.empty()) {
    last_ = used;
    return lines;
  }
  std::string pair = std::min(used, last_) + "\n" + std::max(used, last_);
  std::erase_if(told_, [&](const auto& e) { return since(now, e.second) >= kPairEvery; });
  // A device that comes back within 10 s is told once the 10 s are over.
  if (std::any_of(told_.begin(), told_.end(), [&](const auto& e) { return e.first == pair; }))
    return lines;
  // The source is the talker and the type; the Signal K input's is the type alone.
  std::string_view type = *snap.report.Source;
  if (type.starts_with(used)) type.remove_prefix(used.size());
  std::string text = "Position now from " + used + " (" + std::string(type) + ")";
  for (const auto& d : ds) {
    if (d.Talker != last_) continue;
    for (std::string_view lead : {"Refused: ", "Not used: "}) {
      if (!d.Verdict.starts_with(lead)) continue;
      std::string v = d.Verdict;
      v[0] = static_cast<char>(v[0] - 'A' + 'a');
      text += ", " + last_ + " " + v;
    }
  }
  lines.push_back(statusLine(text, now));
  told_.emplace_back(std::move(pair), now);
  last_ = used;
  return lines;
}

boost::asio::awaitable<void> reportLoop(App& app, ticker& tick) {
  reportTracker tracker(Instant::now());
  readerTracker reading;
  deviceTracker device;
  for (;;) {
    co_await tick.wait();
    Instant now = Instant::now();
    Snapshot snap = app.state->briefSnapshot(now);
    // The choice between the inputs is made here too, so that a switch is
    // told even while nobody reads "/position".
    app.choose(snap.report, nullptr, now);
    for (const auto& line : tracker.step(snap, now)) consoleWrite(line);
    for (const auto& line : device.step(snap, now)) consoleWrite(line);
    for (const auto& line : reading.step(app.readers.list(now), now)) consoleWrite(line);
  }
}

}  // namespace zelvar
