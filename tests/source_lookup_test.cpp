// Waits that must end on time: the done signal against a short timer, name
// lookups against their time-out and against cancellation, and the inputs'
// Stop while the system's resolver is still busy. Slow names come from the
// test resolver (tests/shim/slowdns.cpp), which is linked into this program
// on POSIX systems.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lookup.h"
#include "signalk.h"
#include "source.h"
#include "source_internal.h"
#include "state.h"

using namespace zelvar;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Turns a timer's expiry or cancellation into an ordinary result instead of an exception. In the
// races below, `||` counts a side that throws as failed, so the timer has to complete normally to
// be able to win.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Decided at compile time. Without ZELVAR_SLOW_DNS the tests that need delayed names skip
// themselves, while the DoneSignal tests still run.
bool haveSlowNames() {
#ifdef ZELVAR_SLOW_DNS
  return true;
#else
  return false;
#endif
}

// An io_context run by two threads, so that completions really come from
// another thread than the one that started the wait.
class Pool {
 public:
  // The threads start in the constructor's body, when `ctx_` and the work guard already exist.
  // Without the guard, run() could return before the first coroutine is spawned.
  Pool() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  // stop() makes run() return even if a coroutine is still waiting, so a timed-out test does not
  // hang here. The joins must come before the members go, because the threads use `ctx_`.
  ~Pool() {
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  // Runs a coroutine on the pool and waits for its result, at most `limit`.
  template <class T>
  std::optional<T> run(asio::awaitable<T> a, std::chrono::seconds limit = std::chrono::seconds(20)) {
    // This blocks the calling thread, so call it from the test's thread and not from a coroutine
    // on the pool.
    auto f = asio::co_spawn(ctx_, std::move(a), asio::use_future);
    // An empty result means "did not end in time". The coroutine is not cancelled and may go on
    // running, so whatever it refers to must outlive it.
    if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
    // An exception that left the coroutine is rethrown here, in the test's thread.
    return f.get();
  }
  asio::any_io_executor ex() { return ctx_.get_executor(); }

 private:
  asio::io_context ctx_;
  // Must stay below `ctx_`, since members are initialised in the order of declaration and this one
  // is built from it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ctx_);
  std::vector<std::thread> threads_;
};

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

// ------------------------------------------------------------ done signal

TEST(DoneSignal, WaitAgainstAShortTimer) {
  struct Case {
    const char* legend;
    int raiseAfterMs;  // -1: before the wait; -2: never
    int timerMs;
    bool signalWins;
    double atMost;  // seconds
  } cases[] = {
      {"never raised: the timer ends the wait", -2, 50, false, 1.5},
      {"raised before the wait: done at once", -1, 5000, true, 1.5},
      {"raised during the wait: done before the timer", 30, 5000, true, 1.5},
      {"raised long after the timer: the timer ends the wait", 3000, 50, false, 1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    Pool pool;
    auto sig = std::make_shared<DoneSignal>();
    // Raised before the race is even spawned, so the wait has to notice a signal that is already
    // set.
    if (c.raiseAfterMs == -1) sig->raise();
    std::thread raiser;
    // Both negative codes skip the thread: -1 has been dealt with above, -2 means no raise during
    // the race.
    if (c.raiseAfterMs >= 0)
      raiser = std::thread([sig, ms = c.raiseAfterMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        sig->raise();
      });
    auto t0 = Clock::now();
    // The signal is a parameter rather than a capture, because parameters are copied into the
    // coroutine's frame and keep it alive there.
    auto race = [](std::shared_ptr<DoneSignal> s, int ms) -> asio::awaitable<std::size_t> {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
      // Index 0 means the signal won, 1 the timer. `||` cancels the losing side and then waits for
      // it to finish, so the signal's wait must react to cancellation: in the last row it would
      // otherwise end only with the raise at 3 s, past the 1.5 s limit.
      auto r = co_await (s->wait(asio::use_awaitable) || t.async_wait(kNoThrow));
      co_return r.index();
    };
    // The limit exceeds the longest timer, 5 s, so a missed signal shows up as index 1 and not as
    // an empty result.
    auto idx = pool.run(race(sig, c.timerMs), std::chrono::seconds(10));
    ASSERT_TRUE(idx.has_value()) << "the wait did not end";
    EXPECT_EQ(*idx == 0, c.signalWins);
    // Measured before the join, which in the last row takes until the raise at 3 s.
    EXPECT_LT(secondsSince(t0), c.atMost);
    if (raiser.joinable()) raiser.join();
    // A wait after the signal is raised ends at once; a cancelled waiter is
    // gone and the late raise above found nothing to resume.
    sig->raise();
    EXPECT_TRUE(pool.run([](std::shared_ptr<DoneSignal> s) -> asio::awaitable<bool> {
                  co_await s->wait(asio::use_awaitable);
                  co_return true;
                }(sig), std::chrono::seconds(5))
                    .has_value());
  }
}

TEST(DoneSignal, ManyWaitersSomeCancelled) {
  Pool pool;
  auto sig = std::make_shared<DoneSignal>();
  // 50 waiters lose against 20 ms timers, 50 wait for the raise.
  auto loser = [](std::shared_ptr<DoneSignal> s) -> asio::awaitable<std::size_t> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    auto r = co_await (s->wait(asio::use_awaitable) || t.async_wait(kNoThrow));
    co_return r.index();
  };
  auto winner = [](std::shared_ptr<DoneSignal> s) -> asio::awaitable<std::size_t> {
    co_await s->wait(asio::use_awaitable);
    co_return 0;
  };
  std::vector<std::future<std::size_t>> losers, winners;
  // Losers and winners register alternately, so the cancelled waiters are spread among those that
  // must stay.
  for (int i = 0; i < 50; ++i) {
    losers.push_back(asio::co_spawn(pool.ex(), loser(sig), asio::use_future));
    winners.push_back(asio::co_spawn(pool.ex(), winner(sig), asio::use_future));
  }
  for (auto& f : losers) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f.get(), 1u);
  }
  // A zero wait only asks for the state: cancelling the 50 losers must not have resumed a winner.
  for (auto& f : winners) EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // A single raise has to wake all the remaining waiters.
  sig->raise();
  for (auto& f : winners) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f.get(), 0u);
  }
}

// ------------------------------------------------------------ lookups

TEST(LookupHost, AgainstItsTimeOutAndAgainstCancellation) {
  if (!haveSlowNames()) GTEST_SKIP() << "no test resolver on this system";
  namespace ae = asio::error;
  struct Case {
    const char* legend;
    std::string host;
    bool v4only;
    int timeoutMs;
    int cancelAfterMs;  // -1: never; 0: before the lookup
    // The error tells the outcomes apart: host_not_found_try_again for a time-out, host_not_found
    // for a definite no, operation_aborted for cancellation, and an empty code for success.
    error_code want;
    bool wantLoopback;
    // The lower bound catches a wait that ends too early. In the first row a 200 ms time-out must
    // take from 0.15 s to under 1.5 s, though the name itself is far slower.
    double atLeast, atMost;  // seconds
  } cases[] = {
      {"slow name against a short time-out", "slowdns-4000-none.test", false, 200, -1,
       ae::host_not_found_try_again, false, 0.15, 1.5},
      {"slow name, cancelled meanwhile", "slowdns-4000.test", false, 10000, 100, ae::operation_aborted,
       false, 0.05, 1.5},
      {"cancelled before the lookup", "slowdns-4000.test", false, 10000, 0, ae::operation_aborted, false,
       0, 0.5},
      {"slow name answers within its time-out", "slowdns-100.test", true, 5000, -1, {}, true, 0.05, 3},
      {"slow name not found within its time-out", "slowdns-50-none.test", false, 5000, -1,
       ae::host_not_found, false, 0, 3},
      {"an address needs no lookup", "127.0.0.1", false, 1, -1, {}, true, 0, 0.5},
      {"an IPv6 address when only IPv4 counts", "::1", true, 1000, -1, ae::host_not_found, false, 0, 0.5},
  };
  Pool pool;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    auto tok = Cancel::make();
    if (c.cancelAfterMs == 0) tok->cancel();
    std::thread canceller;
    if (c.cancelAfterMs > 0)
      canceller = std::thread([tok, ms = c.cancelAfterMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        tok->cancel();
      });
    auto t0 = Clock::now();
    auto r = pool.run(lookupHost(tok, c.host, c.v4only, std::chrono::milliseconds(c.timeoutMs)));
    double took = secondsSince(t0);
    if (canceller.joinable()) canceller.join();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, c.want) << r->first.message();
    if (c.wantLoopback) {
      // Must stay an ASSERT, since the next line indexes the first address.
      ASSERT_EQ(r->second.size(), 1u);
      EXPECT_TRUE(r->second[0].is_loopback());
    } else {
      EXPECT_TRUE(r->second.empty());
    }
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.atMost);
  }
}

TEST(LookupHost, ASlowNameHoldsUpNoOtherLookup) {
  if (!haveSlowNames()) GTEST_SKIP() << "no test resolver on this system";
  Pool pool;
  // Three slow lookups still running in the background...
  for (int i = 0; i < 3; ++i) {
    // No cancel token here, so only the 50 ms time-out ends each call. Three calls take about 0.15
    // s, and one more than the pool has threads would be stuck if lookups blocked them.
    auto r = pool.run(lookupHost(nullptr, "slowdns-3000.test", false, std::chrono::milliseconds(50)));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, asio::error::host_not_found_try_again);
  }
  EXPECT_GE(lookupsRunning(), 3);
  // ... and a quick name is still found at once.
  auto t0 = Clock::now();
  auto r = pool.run(lookupHost(nullptr, "slowdns-0.test", false, std::chrono::seconds(2)));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->first) << r->first.message();
  // A lookup queued behind the slow ones would have to wait for nearly 3 s and miss this limit.
  EXPECT_LT(secondsSince(t0), 1.0);
}

// ------------------------------------------------------------ inputs

TEST(SlowLookup, StopEndsTheTcpInputAtOnce) {
  if (!haveSlowNames()) GTEST_SKIP() << "no test resolver on this system";
  Pool pool;
  State st;
  Source src(st, pool.ex());
  Config c{"tcp", "slowdns-8000-none.test", 10110, ""};
  // The wrapper returns a bool because run() puts the result in an optional, which cannot hold
  // void.
  ASSERT_TRUE(pool.run([](Source& s, Config cfg) -> asio::awaitable<bool> {
                co_await s.Start(cfg);
                co_return true;
              }(src, c)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the lookup is under way
  auto t0 = Clock::now();
  ASSERT_TRUE(pool.run([](Source& s) -> asio::awaitable<bool> {
                co_await s.Stop();
                co_return true;
              }(src)));
  // A Stop that waited for the resolver would need well over 7 s here, as the name takes about 8
  // s.
  EXPECT_LT(secondsSince(t0), 1.0);
  EXPECT_FALSE(src.running());
}

TEST(SlowLookup, TcpInputGivesUpAfterItsConnectTimeOut) {
  if (!haveSlowNames()) GTEST_SKIP() << "no test resolver on this system";
  Pool pool;
  State st;
  Source src(st, pool.ex());
  // The name takes 20 s; the attempt gives up after its time-out (5 s in the
  // program, shortened here), the lookup with it.
  Config c{"tcp", "slowdns-20000-none.test", 10110, ""};
  const TcpTimings t{.connect = 400ms};
  auto tok = Cancel::make();
  auto t0 = Clock::now();
  // Spawned directly instead of through run(), so that this thread is free to watch the state
  // while the input works.
  auto done = asio::co_spawn(pool.ex(), runTCP(src, tok, c, t), asio::use_future);
  const std::string want = "Can't find slowdns-20000-none.test:10110. Check the address for typing mistakes.";
  // Stays negative if the message never appears.
  double at = -1;
  // Ends well before the name's 20 s, so an attempt that waited for the resolver fails the test.
  while (secondsSince(t0) < 12) {
    {
      // Pool threads may write the state meanwhile. The inner block releases the lock before the
      // sleep, so they are not held up.
      std::lock_guard l(st.mu);
      if (st.detail == want) {
        at = secondsSince(t0);
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Cancelled before the ASSERT below, so that the input is told to end even when the test fails,
  // while `src` and `st` still exist.
  tok->cancel();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_GE(at, 0) << "the lookup never gave up";
  // With 400 ms the message must appear between 0.4 s and 2.4 s, which leaves room for the 20 ms
  // polling step.
  const double timeOut = std::chrono::duration<double>(t.connect).count();
  EXPECT_GE(at, timeOut);
  EXPECT_LT(at, timeOut + 2.0);
}

TEST(SlowLookup, SignalKRequestKeepsItsDeadlineAndItsCallersCancellation) {
  if (!haveSlowNames()) GTEST_SKIP() << "no test resolver on this system";
  Pool pool;
  Config c{"signalk", "slowdns-20000.test", 3000, ""};
  struct Case {
    const char* legend;
    int cancelAfterMs;  // -1: never
    double atLeast, atMost;
  } cases[] = {
      {"the 4 s deadline ends the lookup", -1, 3.9, 6.5},
      {"the caller's cancellation ends the lookup", 200, 0.1, 1.5},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.legend);
    auto tok = Cancel::make();
    std::thread canceller;
    if (k.cancelAfterMs >= 0)
      canceller = std::thread([tok, ms = k.cancelAfterMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        tok->cancel();
      });
    auto t0 = Clock::now();
    auto a = pool.run(skGet(tok, c, "/signalk"));
    double took = secondsSince(t0);
    if (canceller.joinable()) canceller.join();
    // Two layers: the outer optional is empty if run() gave up, the inner one if the request
    // reported no error.
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(a->err.has_value());
    // Only the deadline row fixes the wording. rfind with position 0 tests for a prefix, so
    // further text may follow.
    if (k.cancelAfterMs < 0) {
      EXPECT_EQ(a->err->msg.rfind("No answer from slowdns-20000.test:3000.", 0), 0u) << a->err->msg;
    }
    // The deadline is not passed in, so it is checked by time alone: from 3.9 s to under 6.5 s for
    // 4 s.
    EXPECT_GE(took, k.atLeast);
    EXPECT_LT(took, k.atMost);
  }
}
