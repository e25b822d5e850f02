#pragma once
// The parts of the application shell that the tests reach: the command line,
// the console texts, the steps of the two background loops, and the exit
// paths.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "state.h"
#include "timebase.h"
#include "version.h"

namespace zelvar {

class App;

// ---- command line ----

struct Options {
  int port = kDefaultPort;
  bool noBrowser = false;
  std::string configDir;
};

struct CommandLine {
  enum Outcome { run, help, bad };
  Outcome outcome = run;
  Options opts;
  std::string error;  // for bad: what was wrong, one line without a line feed
};

// Reads the options: -port, -no-browser, -config-dir, each with one or two
// dashes, a value as the next argument or after "="; -h / -help ask for help.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// The usage text: every option with its type, help text and default.
std::string usageText();

// ---- texts of the start-up ----

// "http://127.0.0.1:<port>/"
std::string settingsAddress(int port);
// The message for a bridge of another version that holds the port.
std::string otherVersionMsg(std::string_view version);
// The message for a port that some other program holds.
std::string portInUseMsg(int port);
// What fatal shows before it waits for Enter.
std::string fatalText(std::string_view message);

// ---- console ----

// Writes text to standard output in one piece and flushes it. Every console
// line of the program goes through here, so lines of different tasks never
// mix.
void consoleWrite(std::string_view text);

// Flushes standard output and ends the process with status code at once;
// nothing is stopped or saved first.
[[noreturn]] void exitNow(int code);

// The colour decision from its inputs: NO_COLOR (null when unset), TERM (null
// when unset), whether standard output is a character device, and the switch
// that turns colour on (called only when the other tests pass).
bool useColorFrom(const char* noColor, const char* term, bool charDevice,
                  const std::function<bool()>& enable);
// Whether the banner may use colour, from the environment and the console.
bool useColor();

// The eleven lines of the banner.
// input, when not empty, names the GPS input on a line of its own (the
// serial input: "GPS: serial port COM3, automatic baud rate").
std::string bannerText(int port, std::string_view settingsPage, bool color, std::string_view input = {});
void printBanner(int port, std::string_view settingsPage, bool color, std::string_view input = {});
// The banner's input line for saved settings; empty for the network inputs.
std::string bannerInput(const Config& c, bool saved);

// ---- status report ----

// The decision of one tick of the status report, driven by the caller's
// clock.
class reportTracker {
 public:
  static constexpr Duration kOkEvery = 30s;
  explicit reportTracker(const Instant& start) : lastOk_(start) {}
  // The console lines for a snapshot taken at now, each ended by a line feed.
  std::vector<std::string> step(const Snapshot& snap, const Instant& now);

 private:
  std::string lastMessage_;
  Instant lastOk_;
};

// Prints the status lines every second; never returns.
boost::asio::awaitable<void> reportLoop(App& app);

// ---- wake loop ----

// The decision of one tick of the wake loop, driven by the caller's clock.
class wakeTracker {
 public:
  static constexpr Duration kPause = 10s;
  explicit wakeTracker(const Instant& start) : prevEnd_(start) {}
  // Whether this tick, at now, calls reconnect: a retry is due, or more than
  // 10 s passed since the previous tick's work ended.
  bool due(const Instant& now) const;
  // After the tick: whether reconnect was called and what it answered, and
  // the time the tick's work ended.
  void done(bool called, bool reconnected, const Instant& end);
  bool retrying() const { return retry_; }

 private:
  Instant prevEnd_;
  bool retry_ = false;
};

// Reconnects the input after a pause of the computer or a jump of the clock;
// never returns.
boost::asio::awaitable<void> wakeLoop(App& app);

// A ticker: wait() completes once per period, at a steady pace.
class ticker {
 public:
  ticker(boost::asio::any_io_executor ex, std::chrono::steady_clock::duration period);
  boost::asio::awaitable<void> wait();

 private:
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

// ---- fatal ----

// Shows message, waits for Enter (or the end of standard input) and ends the
// process with status 1. The waiting happens on the main thread, so the pool
// keeps serving meanwhile; the calling coroutine never resumes.
boost::asio::awaitable<void> fatal(std::string message);

}  // namespace zelvar
