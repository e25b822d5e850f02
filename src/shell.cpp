// The entry point: start-up in its fixed order, the single-instance check,
// the wake loop, fatal, and the orderly stop.

#include "shell.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "config.h"
#include "platform/browser.h"
#include "platform/cmdline.h"
#include "platform/console.h"
#include "platform/cpus.h"
#include "platform/descriptors.h"
#include "platform/listener.h"
#include "platform/signals.h"
#include "loops.h"
#include "server.h"
#include "shell_internal.h"
#include "source.h"
#include "state.h"
#include "text.h"

namespace zelvar {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string settingsAddress(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

std::string otherVersionMsg(std::string_view version) {
  // The version comes from whatever answers on the port: printable text only.
  std::string shown = sanitize(version);
  std::string who = shown.empty() ? "Another version" : "Version " + shown;
  return who + " of " + kProgramName + " is still running.\n" +
         "Close its window, then start version " + kVersion + " again.";
}

std::string portInUseMsg(int port) {
  return "Could not start: port " + std::to_string(port) + " is used by another program.\n" +
         "Close that program and start " + kProgramName + " again.";
}

std::string fatalText(std::string_view message) {
  return "\n" + std::string(message) + "\n\nPress Enter to close this window.";
}

// ---- ticker ----

std::chrono::steady_clock::time_point nextMultiple(std::chrono::steady_clock::time_point t,
                                                   std::chrono::steady_clock::duration period) {
  if (period.count() <= 0) return t;
  auto since = t.time_since_epoch();
  return std::chrono::steady_clock::time_point(since - since % period + period);
}

ticker::ticker(asio::any_io_executor ex, std::chrono::steady_clock::duration period)
    : timer_(std::move(ex)), period_(period), next_(nextMultiple(std::chrono::steady_clock::now(), period)) {}

void ticker::pause() {
  paused_ = true;
  tickedSincePause_ = false;
}

void ticker::resume() {
  // A tick came since the pause: the ticker waits for this call, or is
  // about to (its loop's work between ticks uses no timer of the ticker's).
  if (paused_ && tickedSincePause_) timer_.cancel();
  paused_ = false;
}

asio::awaitable<bool> ticker::wait() {
  bool resumed = false;
  if (paused_ && tickedSincePause_) {
    while (paused_) {
      // Until resume() cancels it (Asio's reactor still looks at the clock
      // every few minutes).
      timer_.expires_at(std::chrono::steady_clock::time_point::max());
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    resumed = true;
    next_ = nextMultiple(std::chrono::steady_clock::now(), period_);
  }
  timer_.expires_at(next_);
  co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  // A tick that came late does not make the following ones come in a rush.
  auto now = std::chrono::steady_clock::now();
  next_ += period_;
  if (next_ <= now) next_ = nextMultiple(now, period_);
  if (paused_) tickedSincePause_ = true;
  co_return resumed;
}

// ---- wake loop ----

bool wakeTracker::due(const Instant& now) const { return retry_ || since(now, prevEnd_) > kPause; }

void wakeTracker::done(bool called, bool reconnected, const Instant& end) {
  // A reconnect that found the operation lock busy is tried again next tick.
  retry_ = called && !reconnected;
  prevEnd_ = end;
}

asio::awaitable<void> wakeLoop(App& app, ticker& tick) {
  wakeTracker tracker(Instant::now());
  for (;;) {
    // The time the loop was paused is no pause of the computer.
    if (co_await tick.wait()) tracker = wakeTracker(Instant::now());
    bool called = tracker.due(Instant::now());
    bool ok = false;
    if (called) ok = co_await app.reconnect();
    tracker.done(called, ok, Instant::now());
  }
}

// ---- fatal ----

namespace {

// fatal hands its message to the main thread, which does the blocking read
// of standard input; the event loops never block on it.
struct fatalDesk {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> message;
};

fatalDesk& desk() {
  static fatalDesk d;
  return d;
}

void requestFatal(std::string message) {
  auto& d = desk();
  std::lock_guard g(d.mu);
  if (d.message) return;  // the first fatal message is the one shown
  d.message = std::move(message);
  d.cv.notify_all();
}

// The main thread's part: waits for a fatal message, shows it, waits for
// Enter or the end of standard input, ends the process with status 1. The
// process may end elsewhere first (orderly stop, hand-over).
[[noreturn]] void serveFatal() {
  auto& d = desk();
  std::string message;
  {
    std::unique_lock g(d.mu);
    d.cv.wait(g, [&] { return d.message.has_value(); });
    message = *d.message;
  }
  consoleWrite(fatalText(message));
  for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
  }
  exitNow(1);
}

// Suspends the calling coroutine for good: its completion handler is kept
// and never called, until the process ends.
asio::awaitable<void> parkForever() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [](auto handler) {
        static std::mutex mu;
        static auto* parked = new std::vector<asio::any_completion_handler<void()>>();
        std::lock_guard g(mu);
        parked->emplace_back(std::move(handler));
      },
      asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> fatal(std::string message) {
  requestFatal(std::move(message));
  co_await parkForever();
}

// ---- start-up ----

namespace {

// The port is taken: hand over to a running bridge of this version, or
// explain who holds the port. Ends the process.
asio::awaitable<void> handOver(const Options& opts, const std::string& page) {
  auto [version, found] = co_await runningVersion(opts.port);
  if (found && version == kVersion) {
    consoleWrite(std::string(kProgramName) + " is already running. Opening its settings page: " +
                 page + "\n");
    if (!opts.noBrowser) platform::openBrowser(page);
    exitNow(0);
  }
  if (found) co_await fatal(otherVersionMsg(version));
  co_await fatal(portInUseMsg(opts.port));
}

asio::awaitable<void> serveTask(App& app, tcp::acceptor& acceptor, std::vector<asio::any_io_executor> loops,
                                std::size_t maxConnections) {
  std::string why;
  try {
    auto ec = co_await serveHttp(acceptor, app.handler(), std::move(loops), maxConnections);
    if (!ec) co_return;
    why = ec.message();
  } catch (const std::exception& e) {
    why = e.what();
  }
  co_await fatal("Web server stopped: " + withoutControls(why));
}

// inputs: the executor of the input loop, where the input task, the 1 s
// loops and the accepting run; loops: those of the web server (see runMain);
// descriptors: how many the process may hold open.
// started: when the process began, for the diagnostic report.
asio::awaitable<void> startUp(Options opts, asio::any_io_executor inputs, std::vector<asio::any_io_executor> loops,
                              std::size_t descriptors, Instant started) {
  auto ex = co_await asio::this_coro::executor;
  const std::string page = settingsAddress(opts.port);

  // The listening socket and the App live until the process ends (they are
  // never deleted: the process ends with exitNow while tasks still use them).
  // Loopback only. Connections that come before the server starts wait in
  // the socket's queue. The accepting runs on the input loop, the
  // connections on the web server's loops.
  auto& acceptor = *new tcp::acceptor(inputs);
  if (platform::listenLoopback(acceptor, static_cast<unsigned short>(opts.port))) {
    co_await handOver(opts, page);
  }

  // From here on a stop signal is queued for the orderly stop below: the web
  // service may answer before the loops are started, and a signal that came
  // in between must not end the process unannounced.
  platform::StopSignals signals(ex);

  // The 1 s loops tick together on whole seconds. Both live as long as this
  // coroutine (it ends only with the process).
  ticker reportTick(inputs, 1s), wakeTick(inputs, 1s);
  auto state = std::make_unique<State>();
  auto src = std::make_unique<Source>(*state, inputs);
  // Without settings nothing changes until some are saved: after showing
  // that state once, the loops wait for the first input to run.
  src->onRun([inputs, &reportTick, &wakeTick] {
    asio::post(inputs, [&reportTick, &wakeTick] {
      reportTick.resume();
      wakeTick.resume();
    });
  });
  auto& app = *new App(opts.port, newConfigStore(opts.configDir), std::move(state), std::move(src));
  app.started = started;

  app.note = [](std::string_view text) { consoleWrite(statusLine(text, Instant::now())); };
  std::string problem, backupProblem;
  auto [cfg, hasCfg] = app.store->Load(&problem, &backupProblem);
  if (hasCfg) {
    {
      std::unique_lock g(app.cfgMu);
      app.cfg = cfg;
      app.hasCfg = true;
    }
    co_await app.startInputs(cfg);
  } else {
    // A file that is there but unusable is named, with what is wrong with
    // it, in the status (the settings page shows it) and on the console.
    app.state->setConn(false, problem);
    reportTick.pause();
    wakeTick.pause();
  }

  asio::co_spawn(inputs, serveTask(app, acceptor, std::move(loops), connectionLimit(descriptors)), asio::detached);

  printBanner(opts.port, page, useColor(), bannerInput(cfg, hasCfg));
  if (!problem.empty()) app.note(problem);
  if (!backupProblem.empty()) app.note(backupProblem);
  if (!opts.noBrowser) platform::openBrowser(page);

  asio::co_spawn(inputs, reportLoop(app, reportTick), asio::detached);
  asio::co_spawn(inputs, wakeLoop(app, wakeTick), asio::detached);

  co_await signals.wait();

  consoleWrite("Stopping.\n");
  co_await app.stopInputs();
  // The web server and the loops end with the process.
  exitNow(0);
}

}  // namespace

int runMain(int argc, char** argv) {
  const Instant started = Instant::now();
  // Ctrl+C must reach the program whatever the parent chose for itself.
  platform::receiveInterrupts();
  // UTF-8 console output and the window title from the start; set back by
  // exitNow, the one way the running program ends, or before returning here.
  platform::setupConsole(kProgramName);
  // From here on every text inside the program is UTF-8.
  CommandLine cl = parseCommandLine(platform::commandLineArgs(argc, argv));
  if (cl.outcome == CommandLine::help || cl.outcome == CommandLine::version) {
    consoleWrite(cl.outcome == CommandLine::help ? usageText() : versionText());
    consoleFlush(std::chrono::seconds(2));
    platform::restoreConsole();
    return 0;
  }
  if (cl.outcome == CommandLine::bad) {
    std::fprintf(stderr, "%s\n\n%s", cl.error.c_str(), usageText().c_str());
    std::fflush(stderr);
    platform::restoreConsole();
    return 2;
  }

  // The libraries in use write nothing to the console of their own: Asio's
  // handler tracking is compiled out, Beast and OpenSSL only hand back error
  // codes. So the console shows the program's own lines only.

  // The program runs on a few event loops of one thread each. The first is
  // the input loop: the input task, the 1 s loops and the accepting of
  // connections (a quiet boat feed, a few lines a second, then wakes one
  // thread per line; the input's work is one sequence anyway). The others,
  // one per usable processor, 2 to 4, serve the web server, the connection
  // tests and the settings; each connection stays on one of them, given in
  // turn. A loop per thread needs no strands and hands no work from thread
  // to thread.
  const unsigned web = std::clamp(platform::usableProcessors(), 2u, 4u);
  // A browser, a few pages and the clients on this computer may hold many
  // connections; the usual soft limit of 1,024 descriptors is raised as far
  // as the system allows, and the web server keeps within what is left.
  const std::size_t descriptors = platform::raiseDescriptorLimit();
  // Lives until the process ends, as the App does.
  auto& loops = *new eventLoops(1 + web);
  asio::co_spawn(loops.executor(1), startUp(cl.opts, loops.executor(0), loops.executors(1), descriptors, started),
                 [](std::exception_ptr e) {
                   if (!e) return;
                   std::string why = "unknown error";
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& x) {
                     why = x.what();
                   } catch (...) {
                   }
                   requestFatal("Could not start: " + why);
                 });
  loops.start();

  // The process ends through exitNow: after the orderly stop, at a
  // hand-over, or here after a fatal message.
  serveFatal();
}

}  // namespace zelvar
