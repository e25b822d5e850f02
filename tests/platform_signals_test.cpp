// The stop signals: every event that stops the program (Ctrl+C, Ctrl+Break,
// the console window closing, logoff, shutdown, termination) ends the wait,
// and later ones are absorbed instead of ending the process. The events that
// neither a test nor Wine can cause are delivered to the handler directly.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>

#include "platform/signals.h"

using namespace zelvar;
namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(StopSignals, EveryStopEventEndsTheWaitAndLaterOnesAreAbsorbed) {
  struct Case {
    const char* legend;
    platform::stopEvent e;
  } cases[] = {
      {"Ctrl+C", platform::stopEvent::interrupt},         {"Ctrl+Break", platform::stopEvent::breakKey},
      {"window closed", platform::stopEvent::closeWindow}, {"logoff", platform::stopEvent::logoff},
      {"shutdown", platform::stopEvent::shutdown},         {"terminate", platform::stopEvent::terminate},
  };
  int delivered = 0;
  asio::io_context ioc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    platform::StopSignals signals(ioc.get_executor());
    // The event comes before anyone waits: the wait still completes.
    if (!platform::deliverStopEvent(c.e)) continue;  // not on this platform
    ++delivered;
    auto done = asio::co_spawn(ioc, signals.wait(), asio::use_future);
    for (auto until = std::chrono::steady_clock::now() + 10s;
         done.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < until;) {
      ioc.restart();
      ioc.run_one_for(20ms);
    }
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
    done.get();
    // A second event while the first is being handled does not end the
    // process (the test would stop here).
    platform::deliverStopEvent(c.e);
    ioc.restart();
    ioc.run_for(50ms);
  }
  // Ctrl+C and the closing of the window exist everywhere; POSIX has no
  // Ctrl+Break, Windows no termination signal.
  EXPECT_GE(delivered, 5);
}
