#pragma once
// The parts of the application shell that the tests reach: the command line,
// the console texts, the steps of the two background loops, and the exit
// paths.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "config.h"
#include "server_readers.h"
#include "state.h"
#include "timebase.h"
#include "version.h"

namespace zelvar {

class App;
class ticker;

// ---- command line ----

struct Options {
  int port = kDefaultPort;
  bool noBrowser = false;
  std::string configDir;
};

struct CommandLine {
  enum Outcome { run, help, version, bad };
  Outcome outcome = run;
  Options opts;
  std::string error;  // for bad: what was wrong, one line without a line feed
};

// Reads the options: -port, -no-browser, -config-dir, each with one or two
// dashes, a value as the next argument or after "="; -h / -help ask for help,
// -version for the version. "/?" asks for help too, as Windows programs do.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// The usage text: every option with its type, help text and default.
std::string usageText();

// What -version prints: "Zelvar GPS bridge 0.5.0" and a line feed.
std::string versionText();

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

// Queues text for standard output, to be written in one piece by the console
// writer thread. Every console line of the program goes through here, so
// lines of different tasks never mix. Never waits for the console: a console
// that does not take output (a selection in a Windows console pauses it)
// holds up only that thread. While the queue is full the oldest lines are
// dropped and a line says how many.
void consoleWrite(std::string_view text);

// The queue behind consoleWrite: a thread of its own hands the queued texts
// to sink, one batch at a time, never holding the queue's lock while sink
// runs.
class consoleQueue {
 public:
  static constexpr std::size_t kMaxTexts = 500;
  explicit consoleQueue(std::function<void(std::string_view)> sink, std::size_t maxTexts = kMaxTexts);
  // Stops the thread after the queued texts are written; waits for sink.
  ~consoleQueue();
  consoleQueue(const consoleQueue&) = delete;
  consoleQueue& operator=(const consoleQueue&) = delete;

  void write(std::string_view text);
  bool flush(std::chrono::milliseconds timeout);

 private:
  void run();
  std::function<void(std::string_view)> sink_;
  std::size_t maxTexts_;
  std::mutex mu_;
  std::condition_variable wake_, idle_;
  std::deque<std::string> texts_;
  std::size_t dropped_ = 0;
  bool writing_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// Waits until the queued console text has been written, at most timeout;
// true when it was.
bool consoleFlush(std::chrono::milliseconds timeout);

// Writes what is queued for the console (waiting at most 2 s), restores the
// console's settings and ends the process with status code at once; nothing
// is stopped or saved first.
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

// "[hh:mm:ss] text" and a line feed, the time local, the text without control
// characters: the form of every time-stamped console line.
std::string statusLine(std::string_view text, const Instant& now);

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

// The console lines about the programs that read "/position": one when an
// origin starts reading, one when every read has stopped for 30 s.
class readerTracker {
 public:
  static constexpr Duration kQuiet = 30s;
  // The lines for the table's list at now, each ended by a line feed.
  std::vector<std::string> step(const std::vector<ReadTable::Reader>& readers, const Instant& now);
  // The two texts, without time and line feed.
  static std::string startText(std::string_view origin);
  static std::string stopText();

 private:
  std::vector<std::string> reading_;  // origins announced since the last stop
};

// The console line when the device used for the position changes: "Position
// now from GN (RMC), GP refused: no satellite fix" (the previous device's
// verdict, left out when it is gone), at most once per 10 s for the same pair
// of talkers. The first device used is not told: the status line is.
class deviceTracker {
 public:
  static constexpr Duration kPairEvery = 10s;
  // The lines for a snapshot taken at now, each ended by a line feed.
  std::vector<std::string> step(const Snapshot& snap, const Instant& now);

 private:
  std::string last_;  // the device last told of (or first used)
  // The pairs told within the last 10 s, each as its two talkers in order.
  std::vector<std::pair<std::string, Instant>> told_;
};

// Prints the status lines every second; never returns.
boost::asio::awaitable<void> reportLoop(App& app, ticker& tick);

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
boost::asio::awaitable<void> wakeLoop(App& app, ticker& tick);

// The first whole multiple of period on the steady clock after t (for a
// period of zero or less: t).
std::chrono::steady_clock::time_point nextMultiple(std::chrono::steady_clock::time_point t,
                                                   std::chrono::steady_clock::duration period);

// A ticker: wait() completes once per period, at a steady pace. Its ticks
// fall on whole multiples of the period on the steady clock, so tickers of
// one period tick together and wake the program once, not once each.
// A paused ticker gives one more tick (so that its loop sees the state it
// was paused in), then none until resume(): while nothing can change, the
// program is not woken at all.
class ticker {
 public:
  ticker(boost::asio::any_io_executor ex, std::chrono::steady_clock::duration period);
  // Answers true for the first tick after a pause.
  boost::asio::awaitable<bool> wait();
  // Call these on the ticker's executor, or pause() before the first wait().
  void pause();
  // Ticks again, from the next whole multiple of the period on.
  void resume();

 private:
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
  bool paused_ = false;
  bool tickedSincePause_ = false;
};

// ---- fatal ----

// Shows message, waits for Enter (or the end of standard input) and ends the
// process with status 1. The waiting happens on the main thread, so the loops
// keep serving meanwhile; the calling coroutine never resumes.
boost::asio::awaitable<void> fatal(std::string message);

}  // namespace zelvar
