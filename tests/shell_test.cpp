// The application shell: command line, console texts, colour decision,
// banner, and the steps of the status-report and wake loops on a simulated
// clock.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <initializer_list>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "shell_internal.h"
#include "version.h"

namespace zelvar {
namespace {

// ---- command line ----

TEST(CommandLine, GoodLines) {
  // One row per command line: the arguments and the three option values they must give. A row that
  // leaves an option out expects that option's default, which is kDefaultPort, false or an empty
  // text.
  struct goodCase {
    const char* legend;
    std::vector<std::string> args;
    int port;
    bool noBrowser;
    std::string configDir;
  } cases[] = {
      {"no options: defaults", {}, kDefaultPort, false, ""},
      {"value as next argument", {"-port", "10191"}, 10191, false, ""},
      {"two dashes and =", {"--port=10192"}, 10192, false, ""},
      {"one dash and =", {"-port=10193"}, 10193, false, ""},
      {"two dashes, value as next argument", {"--port", "10194"}, 10194, false, ""},
      {"last one wins", {"-port", "1", "--port", "2"}, 2, false, ""},
      {"boolean alone is true", {"--no-browser"}, kDefaultPort, true, ""},
      {"boolean =false", {"-no-browser=false"}, kDefaultPort, false, ""},
      {"boolean =true", {"-no-browser=true"}, kDefaultPort, true, ""},
      {"boolean =0 after alone", {"-no-browser", "-no-browser=0"}, kDefaultPort, false, ""},
      {"text as next argument", {"--config-dir", "/tmp/z"}, kDefaultPort, false, "/tmp/z"},
      {"text after =, keeps later =", {"-config-dir=/a=b"}, kDefaultPort, false, "/a=b"},
      {"text may be empty", {"-config-dir="}, kDefaultPort, false, ""},
      {"text that looks like an option", {"-config-dir", "-port"}, kDefaultPort, false, "-port"},
      {"all three as the test harness gives them",
       {"--no-browser", "--port", "20000", "--config-dir", "/x"}, 20000, true, "/x"},
      {"end of options", {"-port", "3", "--"}, 3, false, ""},
  };
  // Each row is parsed from scratch, so "last one wins" is a rule about repeats within one line:
  // -port 1 followed by --port 2 gives 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    CommandLine r = parseCommandLine(c.args);
    // ASSERT returns from the whole test, so the option values are compared only for a line that
    // parsed, and a line that fails to parse ends the table there with its error text shown.
    ASSERT_EQ(r.outcome, CommandLine::run) << r.error;
    EXPECT_EQ(r.opts.port, c.port);
    EXPECT_EQ(r.opts.noBrowser, c.noBrowser);
    EXPECT_EQ(r.opts.configDir, c.configDir);
  }
}

TEST(CommandLine, HelpRequests) {
  // Only the first element spells out its type. The list takes its element type from that one, and
  // the others in bare braces are converted to it.
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"--help"}, {"-help"},
                                        {"-port", "5", "-h"}, {"/?"}}) {
    // The trace shows the last argument, which is the one that asks for help in each row. In
    // "-port 5 -h" a valid option before it must not hide the request.
    SCOPED_TRACE(args.back());
    EXPECT_EQ(parseCommandLine(args).outcome, CommandLine::help);
  }
}

TEST(CommandLine, VersionRequests) {
  for (std::vector<std::string> args : {std::vector<std::string>{"-version"}, {"--version"}, {"-port", "5", "--version"}}) {
    SCOPED_TRACE(args.back());
    EXPECT_EQ(parseCommandLine(args).outcome, CommandLine::version);
  }
  // Option names are matched whole: one letter more than --version makes an unknown option and not
  // a version request.
  EXPECT_EQ(parseCommandLine({"--versions"}).outcome, CommandLine::bad);
  EXPECT_EQ(versionText(), "Zelvar GPS bridge " + std::string(kVersion) + "\n");
}

// Messages name an option with one dash however it was typed, so --nobrowser is reported as
// -nobrowser and --port as -port. An argument with broken syntax, such as ---port=1, is quoted
// unchanged.
TEST(CommandLine, BadLines) {
  struct badCase {
    const char* legend;
    std::vector<std::string> args;
    const char* errorPart;  // a part of the one-line error text
  } cases[] = {
      {"unknown option", {"-x"}, "unknown option: -x"},
      {"unknown long option", {"--nobrowser"}, "unknown option: -nobrowser"},
      {"port not a number", {"--port", "abc"}, "invalid value \"abc\" for option -port"},
      {"port with trailing text", {"-port=10190x"}, "\"10190x\""},
      {"port 0", {"-port", "0"}, "1 to 65535"},
      {"port negative", {"-port", "-5"}, "1 to 65535"},
      {"port too large", {"-port", "70000"}, "1 to 65535"},
      {"port far too large", {"-port", "99999999999999999999"}, "1 to 65535"},
      {"port without value", {"-port"}, "option needs a value: -port"},
      {"text without value", {"--config-dir"}, "option needs a value: -config-dir"},
      {"bad boolean", {"-no-browser=maybe"}, "\"maybe\" for option -no-browser"},
      {"a boolean takes no separate value", {"-no-browser", "false"}, "unexpected argument: false"},
      {"positional argument", {"10191"}, "unexpected argument: 10191"},
      {"lone dash", {"-"}, "unexpected argument: -"},
      {"three dashes", {"---port=1"}, "bad option syntax: ---port=1"},
      {"empty name", {"-=1"}, "bad option syntax: -=1"},
      {"argument after --", {"--", "x"}, "unexpected argument: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    CommandLine r = parseCommandLine(c.args);
    EXPECT_EQ(r.outcome, CommandLine::bad);
    // Searching for a part lets a row pin down only what matters, for example the range "1 to
    // 65535", which the rows for 0, -5, 70000 and a number of twenty digits share.
    EXPECT_NE(r.error.find(c.errorPart), std::string::npos) << r.error;
    // The text must stay on one line even when the argument is quoted in it.
    EXPECT_EQ(r.error.find('\n'), std::string::npos);
  }
}

TEST(CommandLine, UsageListsEachOptionWithTypeHelpAndDefault) {
  // The whole text is compared, tabs and final newline included. The default port appears here as
  // the literal 10190, so a change of the default in the usage text must be made here as well.
  EXPECT_EQ(usageText(),
            "Usage: zelvar-gps-bridge [options]\n"
            "\n"
            "Options:\n"
            "  -config-dir string\n"
            "    \tfolder for the settings file (default: your user settings folder)\n"
            "  -no-browser\n"
            "    \tdo not open the settings page automatically\n"
            "  -port int\n"
            "    \tport for the settings page and the /position address (default 10190)\n"
            "  -version\n"
            "    \tprint the version and exit\n");
}

// ---- texts ----

TEST(Texts, StartUpMessages) {
  EXPECT_EQ(settingsAddress(10190), "http://127.0.0.1:10190/");
  EXPECT_EQ(otherVersionMsg("0.3.1"),
            "Version 0.3.1 of Zelvar GPS bridge is still running.\n"
            "Close its window, then start version " + std::string(kVersion) + " again.");
  // Without a known version number the first line changes its wording, so the sentence does not
  // end up with a gap where the number belongs.
  EXPECT_EQ(otherVersionMsg(""),
            "Another version of Zelvar GPS bridge is still running.\n"
            "Close its window, then start version " + std::string(kVersion) + " again.");
  EXPECT_EQ(portInUseMsg(10190),
            "Could not start: port 10190 is used by another program.\n"
            "Close that program and start Zelvar GPS bridge again.");
  // The message is set off by a newline before it and a blank line after it. There is no newline
  // at the end, so the cursor stays behind the prompt.
  EXPECT_EQ(fatalText("Web server stopped: x"),
            "\nWeb server stopped: x\n\nPress Enter to close this window.");
}

// ---- colour ----

// ---- console writer ----

// A console that takes no output (a selection in a Windows console window)
// holds up only the writer thread: writers return at once, the oldest lines
// give way when the queue is full, and a line says how many were dropped.
TEST(ConsoleQueue, BlockedConsoleNeverHoldsUpWriters) {
  // These four are declared before the queue's block because the sink uses them by reference from
  // the writer thread. They must still exist while the queue is being destroyed.
  std::mutex mu;
  std::condition_variable cv;
  bool inSink = false, release = false;
  std::string out;
  {
    consoleQueue q(
        [&](std::string_view text) {
          std::unique_lock g(mu);
          // Tells the test that the writer thread is inside the sink and holds line "a". Waiting
          // on cv gives up mu, so the test thread can take it to look at inSink and later to set
          // release.
          inSink = true;
          cv.notify_all();
          cv.wait(g, [&] { return release; });
          // The wait returns with mu held again, so this append is guarded by the same mutex as
          // the final comparison.
          out += text;
        },
        3);
    q.write("a\n");
    {
      std::unique_lock g(mu);
      // The next lines must not be written before "a" has left the queue. If it still took one of
      // the three places, six lines would compete for them and the count would be 3 dropped lines,
      // not 2.
      ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return inSink; }));
    }
    // Five lines for three places: b and c, the oldest, give way to e and f. What is left is d, e
    // and f, with 2 lines to report as dropped.
    for (const char* line : {"b\n", "c\n", "d\n", "e\n", "f\n"}) q.write(line);
    // The sink is still blocked, so flush must give up after its time limit and answer false
    // instead of waiting on.
    EXPECT_FALSE(q.flush(std::chrono::milliseconds(20)));
    {
      std::lock_guard g(mu);
      release = true;
    }
    cv.notify_all();
    // True means that everything queued has gone through the sink, so out is complete for the
    // comparison below.
    EXPECT_TRUE(q.flush(std::chrono::seconds(10)));
    // Declared after q, so the lock is released before q is destroyed at the end of the block.
    std::lock_guard g(mu);
    // The notice stands where the dropped lines would have been, between "a" and "d", so a reader
    // sees where the gap is.
    EXPECT_EQ(out, "a\n(2 console lines were not shown)\nd\ne\nf\n");
  }
}

TEST(ConsoleQueue, KeepsOrderAndWritesEverythingBeforeItEnds) {
  std::string out;
  std::mutex mu;
  {
    // No limit is given here, so the default applies. The result relies on that limit being large
    // enough to hold the 100 short lines if the writer thread falls behind.
    consoleQueue q([&](std::string_view text) {
      std::lock_guard g(mu);
      out += text;
    });
    for (int i = 0; i < 100; ++i) q.write(std::to_string(i) + "\n");
  }
  std::string want;
  for (int i = 0; i < 100; ++i) want += std::to_string(i) + "\n";
  // The queue went out of scope before this line, so its destructor must have written the rest and
  // ended the writer thread. That is why out is read here without mu.
  EXPECT_EQ(out, want);
}

TEST(Color, DecisionOrder) {
  // One row per mix of environment and terminal. A non-empty NO_COLOR, TERM equal to "dumb" and
  // output that is no terminal each settle the answer as false by themselves.
  struct colorCase {
    const char* legend;
    const char* noColor;
    const char* term;
    bool charDevice;
    bool enableAnswer;
    bool want;
    // Whether the terminal may be asked to switch colour on. When another rule has already said
    // no, the callback must not run, because switching would change a terminal that gets no
    // colour.
    bool enableCalled;
  } cases[] = {
      {"terminal, switch works", nullptr, "xterm", true, true, true, true},
      {"terminal, switch fails", nullptr, "xterm", true, false, false, true},
      {"TERM unset", nullptr, nullptr, true, true, true, true},
      {"NO_COLOR=1", "1", "xterm", true, true, false, false},
      {"NO_COLOR empty counts as unset", "", "xterm", true, true, true, true},
      {"TERM=dumb", nullptr, "dumb", true, true, false, false},
      {"TERM=dumber is not dumb", nullptr, "dumber", true, true, true, true},
      {"redirected to a file or pipe", nullptr, "xterm", false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    int calls = 0;
    // The callback stands in for the switch: it counts its calls and gives the row's answer, which
    // becomes the result when nothing earlier has decided.
    bool got = useColorFrom(c.noColor, c.term, c.charDevice, [&] {
      ++calls;
      return c.enableAnswer;
    });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(calls, c.enableCalled ? 1 : 0);
  }
}

// ---- banner ----

TEST(Banner, PlainByteForByte) {
  const std::string rule(60, '-');
  // The position address has four spaces before it and one after it. The trailing space is part of
  // the expected bytes, so an editor that strips it from the text breaks the comparison.
  EXPECT_EQ(bannerText(10190, "http://127.0.0.1:10190/", false),
            "Zelvar GPS bridge " + std::string(kVersion) + "\n" + rule +
                "\n"
                "COPY THIS INTO ZELVAR, as the URL for live boat location:\n"
                "\n"
                "    http://127.0.0.1:10190/position \n"
                "\n"
                "Settings page: http://127.0.0.1:10190/\n"
                "\n"
                "Keep this window open while you use Zelvar.\n"
                "Closing it stops the boat location. The browser tab can be closed.\n" +
                rule + "\n");
}

TEST(Banner, SerialInputIsNamed) {
  // A baud rate of 0 is worded as automatic, while any other rate is printed as a number, as in
  // the next check.
  EXPECT_EQ(bannerInput(Config{"serial", "", 10110, "", "COM3", 0}, true), "GPS: serial port COM3, automatic baud rate");
  EXPECT_EQ(bannerInput(Config{"serial", "", 10110, "", "/dev/ttyUSB0", 4800}, true),
            "GPS: serial port /dev/ttyUSB0, 4800 baud");
  // An empty answer means that the banner gets no input line. Here the input is not serial; in the
  // next check it is serial, but the second argument is false.
  EXPECT_EQ(bannerInput(Config{"tcp", "b", 10110, ""}, true), "");
  EXPECT_EQ(bannerInput(Config{"serial", "", 10110, "", "COM3", 0}, false), "");
  // The input line belongs directly under the settings address and before the blank line, so the
  // search text spans both lines and the empty one after them.
  const std::string text = bannerText(10190, "http://127.0.0.1:10190/", false, "GPS: serial port COM3, 4800 baud");
  EXPECT_NE(text.find("Settings page: http://127.0.0.1:10190/\nGPS: serial port COM3, 4800 baud\n\n"),
            std::string::npos)
      << text;
}

TEST(Banner, ColouredByteForByte) {
  const std::string rule(60, '-');
  // With the escape sequences taken out this is the same text as the plain banner. The address has
  // three spaces outside the coloured box and one inside, which together give the four of the
  // plain form.
  EXPECT_EQ(bannerText(8080, "http://127.0.0.1:8080/", true),
            "\x1b[1mZelvar GPS bridge " + std::string(kVersion) + "\x1b[0m\n" + rule +
                "\n"
                "\x1b[1mCOPY THIS INTO ZELVAR, as the URL for live boat location:\x1b[0m\n"
                "\n"
                "   \x1b[1;97;44m http://127.0.0.1:8080/position \x1b[0m\n"
                "\n"
                "Settings page: http://127.0.0.1:8080/\n"
                "\n"
                "\x1b[1;33mKeep this window open while you use Zelvar.\x1b[0m\n"
                "Closing it stops the boat location. The browser tab can be closed.\n" +
                rule + "\n");
}

// ---- simulated clock ----

constexpr std::int64_t kWall0 = 1'700'000'000'000'000'000;  // 2023-11-14
// 5,000 seconds in nanoseconds. The two clocks start from unrelated readings, so code that
// subtracts one from the other gets an absurd gap that a test will notice.
constexpr std::int64_t kMono0 = 5'000'000'000'000;

// Moves both clocks by the same amount from their start, so at(0.5) is 500,000,000 ns after at(0)
// on each. wallShifted is what makes them disagree. Rounding matters for values such as 69.9,
// whose product with 1e9 may fall just short of the whole number.
Instant at(double s) {
  auto ns = static_cast<std::int64_t>(std::llround(s * 1e9));
  return Instant::fromParts(kWall0 + ns, kMono0 + ns);
}

// Builds a line in the shape that the trackers print. The time comes from localHMS, so the
// expected text follows the time zone of the machine running the tests.
std::string stamped(const Instant& t, const std::string& text) {
  std::string s = "[";
  s += localHMS(t);
  s += "] ";
  s += text;
  s += "\n";
  return s;
}

// The parts one after the other.
template <class T>
std::vector<T> join(std::initializer_list<std::vector<T>> parts) {
  std::vector<T> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

// ---- status report ----

// A valid report is "live" unless another status is given.
Snapshot snap(const std::string& message, bool valid = false, double lat = 0, double lon = 0,
              double rate = 0, const char* status = nullptr) {
  Snapshot s;
  s.report.Message = message;
  s.report.Valid = valid;
  // A given status wins, which is how a row gets a valid position with the status "holding".
  // Without one the status follows valid.
  s.report.Status = status ? status : valid ? "live" : "no_fix";
  // An invalid report keeps the default coordinates, even if the caller passed some.
  if (valid) {
    s.report.Lat = lat;
    s.report.Lon = lon;
  }
  s.rate = rate;
  return s;
}

// One tick of the report loop: when it fired and the snapshot it read.
struct reportStep {
  Instant now;
  Snapshot s;
};

// Ticks every second from `from` to `to` s, each reading s.
std::vector<reportStep> everySecond(int from, int to, const Snapshot& s) {
  std::vector<reportStep> v;
  // Both ends are included: everySecond(1, 3600, s) gives 3600 ticks, the last at 3600 s.
  for (int t = from; t <= to; ++t) v.push_back({at(t), s});
  return v;
}

// The lines a tracker started at 0 s prints for the given ticks.
std::vector<std::string> reportLines(const std::vector<reportStep>& steps) {
  // One tracker lives through all the steps, because what it prints depends on the last message
  // and the time of the last OK test.
  reportTracker r(at(0));
  std::vector<std::string> out;
  for (const auto& st : steps)
    for (auto& l : r.step(st.s, st.now)) out.push_back(l);
  return out;
}

TEST(Report, PrintedLines) {
  const std::string kLost =
      "The connection was just lost; reconnecting. Showing the last known position (up to 10 seconds old).";
  // The monotonic clock reads 5 s after the start and the wall clock 65 s. An OK line is due after
  // 30 s, so it appears here only if the wall clock's larger step counts.
  const Instant jumped = at(5).wallShifted(60s);
  struct Case {
    const char* legend;
    std::vector<reportStep> steps;
    std::vector<std::string> want;
  } cases[] = {
      {"the same message for an hour prints once; A, B, B, A prints three times",
       join({everySecond(1, 3600, snap("Waiting for data.")),
             {{at(3601), snap("A")}, {at(3602), snap("B")}, {at(3603), snap("B")}, {at(3604), snap("A")}}}),
       {stamped(at(1), "Waiting for data."), stamped(at(3601), "A"), stamped(at(3602), "B"),
        stamped(at(3604), "A")}},
      {"lines carry no control characters",
       {{at(1), snap("Can't find a\nFAKE\r\x1b[31mRED.")}},
       {stamped(at(1), "Can't find aFAKE[31mRED.")}},
      {"an empty message never prints; a message after it does; going empty prints nothing",
       join({everySecond(1, 120, snap("")), {{at(121), snap("A")}, {at(122), snap("")}}}),
       {stamped(at(121), "A")}},
      {"the message line comes before the OK line",
       {{at(30), snap("Live.", true, 1, 2, 0.4)}},
       {stamped(at(30), "Live."), stamped(at(30), "OK  1.00000, 2.00000  (0 sentences/s)")}},
      // Five seconds later on the monotonic clock, but the wall clock jumped
      // a minute.
      {"a wall clock set forward counts as elapsed: the OK test is due",
       {{jumped, snap("", true, 1, 2, 3)}},
       {stamped(jumped, "OK  1.00000, 2.00000  (3 sentences/s)")}},
      {"a position held after the link was lost is no OK: only its message prints",
       {{at(30), snap(kLost, true, 1, 2, 0, "holding")}, {at(60), snap(kLost, true, 1, 2, 0, "holding")}},
       {stamped(at(30), kLost)}},
  };
  // The text part excludes newlines and regex_match covers the whole string, so each printed entry
  // must be exactly one line with its newline at the end.
  const std::regex shape(R"(\[\d\d:\d\d:\d\d\] [^\n]*\n)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    auto out = reportLines(c.steps);
    EXPECT_EQ(out, c.want);
    for (const auto& l : out) EXPECT_TRUE(std::regex_match(l, shape)) << l;
  }
}

// A snapshot whose devices are (talker, verdict) in order, the position
// from source (none when empty).
Snapshot devicesSnap(std::vector<std::pair<std::string, std::string>> devices, std::string source = "") {
  Snapshot s;
  // With no source given the report's field keeps its default, which stands for a tick on which no
  // device supplies the position.
  if (!source.empty()) s.report.Source = source;
  for (auto& [talker, verdict] : devices) {
    DeviceJSON d;
    d.Talker = talker;
    d.Verdict = verdict;
    s.devices.push_back(std::move(d));
  }
  return s;
}

// In the to-and-fro case the change at 2 s is told. Those at 3, 4 and 5 s fall within 10 s of it
// and stay silent. At 12 s the pair may be told again, and GP is then in use, so one line covers
// them all.
TEST(Report, DeviceChangeLines) {
  const std::string used = "Used for the position";
  // The source text is taken apart for the line: GPRMC is told as GP with RMC in brackets. The
  // other device's verdict is repeated after the comma with its first letter in lower case.
  const Snapshot gp = devicesSnap({{"GP", used}, {"GN", "Not used: another GPS is better (RMC beats GGA)"}}, "GPRMC");
  const Snapshot gn = devicesSnap({{"GN", used}, {"GP", "Refused: no satellite fix"}}, "GNGGA");
  const Snapshot gnAlone = devicesSnap({{"GN", used}}, "GNRMC");
  const Snapshot none = devicesSnap({{"GN", "Refused: its clock has stopped"}, {"GP", "Refused: no recent position"}});
  struct Case {
    const char* legend;
    std::vector<reportStep> steps;
    std::vector<std::string> want;
  } cases[] = {
      {"the first device used is not told; a change is, with the previous one's verdict",
       join({everySecond(1, 5, gp), everySecond(6, 8, gn)}),
       {stamped(at(6), "Position now from GN (GGA), GP refused: no satellite fix")}},
      {"a previous device that lost to the new one, and one that is gone",
       join({everySecond(1, 2, gn), everySecond(3, 4, gp), everySecond(5, 6, devicesSnap({{"GL", used}}, "GLGNS"))}),
       {stamped(at(3), "Position now from GP (RMC), GN not used: another GPS is better (RMC beats GGA)"),
        stamped(at(5), "Position now from GL (GNS)")}},
      {"no device for a while, then another: told against the last one used",
       join({everySecond(1, 2, gp), everySecond(3, 9, none), everySecond(10, 11, gnAlone)}),
       {stamped(at(10), "Position now from GN (RMC)")}},
      {"to and fro between two devices: once per 10 s for the pair, then the one in use",
       join({{{at(1), gp}, {at(2), gn}, {at(3), gp}, {at(4), gn}, {at(5), gp}}, everySecond(6, 13, gp)}),
       {stamped(at(2), "Position now from GN (GGA), GP refused: no satellite fix"),
        stamped(at(12), "Position now from GP (RMC), GN not used: another GPS is better (RMC beats GGA)")}},
      {"the Signal K input names its type alone",
       {{at(1), gnAlone}, {at(2), devicesSnap({{"Signal K", used}}, "SignalK")}},
       {stamped(at(2), "Position now from Signal K (SignalK)")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    // A new tracker for each case, since it remembers the device last used and when a pair was
    // last told.
    deviceTracker d;
    std::vector<std::string> out;
    for (const auto& st : c.steps)
      for (auto& l : d.step(st.s, st.now)) out.push_back(l);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Texts, OtherVersionIsPrintableOnly) {
  // The newline and the escape character are removed and the printable rest, "[2J", stays. Both
  // sides therefore give the same message.
  EXPECT_EQ(otherVersionMsg("9.9\n\x1b[2J"),
            otherVersionMsg("9.9[2J"));
  // Nothing is left of this version once its control characters are gone, so the wording for an
  // unknown version applies. Asking rfind at position 0 checks how the text begins.
  EXPECT_EQ(otherVersionMsg("\x1b\n").rfind("Another version", 0), 0u);
}

// The OK lines of ticks every second from 1 s on, valid from `validFrom` s.
TEST(Report, OkLineEveryThirtySecondsWhileValid) {
  // One row per run of ticks. The OK test falls due 30 s after the start or after the previous
  // test, and a test that finds no valid position uses up its turn, so validity from 31 s on is
  // first told at 60 s.
  struct Case {
    const char* legend;
    int lastTick;
    int validFrom;
    const char* message;
    double lat, lon, rate;
    std::vector<std::pair<int, std::string>> want;  // tick and line
  } cases[] = {
      {"valid throughout: no earlier than 30 s after the start, then every 30 s", 95, 1,
       "Position OK.", 54.3, 10.123456, 9.6,
       {{30, "OK  54.30000, 10.12346  (10 sentences/s)"},
        {60, "OK  54.30000, 10.12346  (10 sentences/s)"},
        {90, "OK  54.30000, 10.12346  (10 sentences/s)"}}},
      {"invalid at the first test (30 s): the next comes another 30 s later", 70, 31,
       "m", -33.5, -70.25, 1.0, {{60, "OK  -33.50000, -70.25000  (1 sentences/s)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    reportTracker r(at(0));
    std::vector<std::pair<int, std::string>> ok;
    for (int t = 1; t <= c.lastTick; ++t) {
      // The search keeps only lines whose text begins with OK. The message "Position OK." in the
      // first row is printed as well, but has no "OK" right after its time stamp.
      for (auto& l : r.step(snap(c.message, t >= c.validFrom, c.lat, c.lon, c.rate), at(t)))
        if (l.find("] OK") != std::string::npos) ok.emplace_back(t, l);
    }
    std::vector<std::pair<int, std::string>> want;
    for (const auto& [t, text] : c.want) want.emplace_back(t, stamped(at(t), text));
    EXPECT_EQ(ok, want);
  }
}

// ---- wake loop ----

struct wakeTick {
  Instant now;           // when the tick fires
  bool answer = true;    // what reconnect answers if called
};

// Drives the tracker like the loop does; answers the indices of the ticks
// that called reconnect. Each tick's work ends 10 ms after it fired.
std::vector<int> runWake(const Instant& start, const std::vector<wakeTick>& ticks) {
  // The start counts as the end of the tick before the first one, so a long gap ahead of the first
  // tick is noticed too.
  wakeTracker w(start);
  std::vector<int> calls;
  for (int i = 0; i < static_cast<int>(ticks.size()); ++i) {
    const auto& t = ticks[static_cast<std::size_t>(i)];
    // due only decides. done must follow on each tick, called or not, because it records when the
    // work ended and whether a reconnect is still owed.
    bool called = w.due(t.now);
    if (called) calls.push_back(i);
    // The next gap is measured from this end time, not from the tick. A tick without a call
    // reports false for success, whatever its answer field holds.
    w.done(called, called && t.answer, t.now + 10ms);
  }
  return calls;
}

// Ticks every second from `from` to `to` s, each answering `answer`.
std::vector<wakeTick> wakeEverySecond(int from, int to, bool answer = true) {
  std::vector<wakeTick> v;
  for (int i = from; i <= to; ++i) v.push_back({at(i), answer});
  return v;
}

// The loop starts at 0 s; each case lists its ticks and the indices of those
// that call reconnect.
TEST(Report, ReaderLines) {
  const std::string zel = "https://app.zelvar.example";
  // Builds one table entry: who reads, and when it last read. The tracker gets the whole table at
  // each step and works out by itself what is new.
  auto reader = [](std::string origin, double lastAt) {
    ReadTable::Reader r;
    r.origin = std::move(origin);
    r.last = at(lastAt);
    return r;
  };
  using list = std::vector<ReadTable::Reader>;
  // The same tracker goes through all the checks below, so each one builds on the readers told
  // before it and their order matters.
  readerTracker t;
  EXPECT_TRUE(t.step({}, at(1)).empty());
  EXPECT_EQ(t.step(list{reader(zel, 2)}, at(2)),
            std::vector<std::string>{stamped(at(2), "Zelvar is reading the position (from " + zel + ").")});
  // Still reading, and a second origin: only the new one is told.
  EXPECT_TRUE(t.step(list{reader(zel, 3)}, at(3)).empty());
  EXPECT_EQ(t.step(list{reader("a program on this computer", 4), reader(zel, 3.5)}, at(4)),
            std::vector<std::string>{
                stamped(at(4), "Zelvar is reading the position (from a program on this computer).")});
  // One stops, the other reads on: nothing. Then both quiet: one line at 30 s.
  EXPECT_TRUE(t.step(list{reader(zel, 40), reader("a program on this computer", 4)}, at(40)).empty());
  EXPECT_TRUE(t.step(list{reader(zel, 40), reader("a program on this computer", 4)}, at(69.9)).empty());
  const std::string stop = "Zelvar has stopped reading the position (no read for 30 seconds).";
  // Both readers are quiet now: the last read was at 40 s, exactly 30 s ago. At 69.9 s it was 29.9
  // s ago and nothing was printed.
  EXPECT_EQ(t.step(list{reader(zel, 40), reader("a program on this computer", 4)}, at(70)),
            std::vector<std::string>{stamped(at(70), stop)});
  // The stop is told once. The entry is still in the table at 100 s, but it is no news.
  EXPECT_TRUE(t.step(list{reader(zel, 40)}, at(100)).empty());
  // Reading again after the stop is told again.
  EXPECT_EQ(t.step(list{reader(zel, 101)}, at(101)).size(), 1u);
}

TEST(Wake, ReconnectsAfterAGapOfMoreThanTenSeconds) {
  struct Case {
    const char* legend;
    std::vector<wakeTick> ticks;
    // Positions in ticks, counted from 0. After ticks at 1 to 5 s the one at 17 s has index 5, and
    // its gap is 11.99 s because the work of the fifth tick ended at 5.01 s.
    std::vector<int> calls;
  } cases[] = {
      {"steady ticks never reconnect", wakeEverySecond(1, 300), {}},
      {"a pause of twelve seconds reconnects once (the computer slept)",
       join({wakeEverySecond(1, 5), {{at(17)}}, wakeEverySecond(18, 30)}), {5}},
      {"a busy reconnect is retried every second until it succeeds",
       join({wakeEverySecond(1, 3), {{at(20), false}, {at(21), false}, {at(22), true}},
             wakeEverySecond(23, 30)}),
       {3, 4, 5}},
      // The tick at 1 s ends its work at 1.01 s.
      {"exactly 10 s after the end of the last tick", {{at(1)}, {at(11.01)}}, {}},
      {"just over 10 s", {{at(1)}, {at(11.02)}}, {1}},
      {"clock set forward a minute, no pause", {{at(1)}, {at(2).wallShifted(60s)}}, {1}},
      {"clock set back a minute", {{at(1)}, {at(2).wallShifted(-60s)}}, {}},
      {"the first tick measures from the loop start (slept before it)", {{at(15)}}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    // A call is due when either clock shows more than 10 s, so a wall clock set forward triggers
    // one although no time was lost. A wall clock set back does not.
    EXPECT_EQ(runWake(at(0), c.ticks), c.calls);
  }
}

// ---- ticker ----

// Tickers of one period tick on the same instants (whole multiples of the
// period), so the report and wake loops wake the program once a second,
// together; a tick that came late is followed by the next whole multiple.
TEST(Ticker, TicksFallOnWholeMultiplesOfThePeriod) {
  using std::chrono::steady_clock;
  auto t = [](std::int64_t ms) { return steady_clock::time_point(std::chrono::milliseconds(ms)); };
  struct {
    const char* legend;
    steady_clock::time_point from;
    steady_clock::duration period;
    steady_clock::time_point want;
  } cases[] = {
      {"inside a second", t(12'345), 1s, t(13'000)},
      {"just after a whole second", t(13'001), 1s, t(14'000)},
      {"on a whole second: the next one", t(13'000), 1s, t(14'000)},
      {"just before a whole second", t(13'999), 1s, t(14'000)},
      {"another period", t(1'234), 500ms, t(1'500)},
      {"a period of zero", t(777), steady_clock::duration::zero(), t(777)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    // The result lies strictly after the start: 13,000 ms gives 14,000 ms and not itself. A period
    // of zero has no multiples to look for and gives the start back.
    EXPECT_EQ(nextMultiple(c.from, c.period), c.want);
  }
  // Two loops started 300 ms apart share their ticks.
  EXPECT_EQ(nextMultiple(t(40'100), 1s), nextMultiple(t(40'400), 1s));
}

// A paused ticker gives one more tick, then none until resume(); the tick
// after that says so, and later ones do not.
TEST(Ticker, PausedTickerTicksOnceThenWaitsForResume) {
  using std::chrono::steady_clock;
  namespace asio = boost::asio;
  asio::io_context io(1);
  ticker t(io.get_executor(), 50ms);
  // Paused before the first wait, so the first tick below is the single one that a paused ticker
  // still gives.
  t.pause();
  std::vector<std::pair<steady_clock::time_point, bool>> ticks;
  steady_clock::time_point resumedAt;
  asio::steady_timer later(io);
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          // wait answers whether this tick is the first one after a resume.
          bool resumed = co_await t.wait();
          ticks.emplace_back(steady_clock::now(), resumed);
          if (i == 0) {
            // Resumes half a second after the first tick: ten periods that
            // the paused ticker must skip.
            later.expires_after(500ms);
            later.async_wait([&](boost::system::error_code) {
              // Taken before resume(), so a tick that the resume causes cannot carry an earlier
              // time than this one.
              resumedAt = steady_clock::now();
              t.resume();
            });
          }
        }
      },
      asio::use_future);
  // The context runs on its own thread so that this one can wait with a limit. If resume() never
  // ended the pause, the coroutine would hang and the wait below would report it after 15 s.
  std::thread runner([&] { io.run_for(20s); });
  ASSERT_EQ(done.wait_for(15s), std::future_status::ready) << "resume() did not end the pause";
  io.stop();
  // The coroutine fills ticks on the runner thread, so the checks below read it only after the
  // join.
  runner.join();
  ASSERT_EQ(ticks.size(), 3u);
  EXPECT_FALSE(ticks[0].second);
  EXPECT_TRUE(ticks[1].second);
  // Ten periods of 50 ms pass between the first tick and the resume. A second tick with an earlier
  // time than the resume would mean that the pause did not hold.
  EXPECT_GE(ticks[1].first, resumedAt) << "a paused ticker ticked twice";
  EXPECT_FALSE(ticks[2].second);
  EXPECT_GT(ticks[2].first, ticks[1].first);
}

}  // namespace
}  // namespace zelvar
