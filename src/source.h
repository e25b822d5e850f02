#pragma once
// The running input: one input task at a time feeds the shared State. Start,
// Resume and Stop are the only ways to start, restart or pause it; Stop
// returns only when the input task has really ended.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cancel.h"
#include "config.h"
#include "state.h"

namespace zelvar {

class Source {
 public:
  Source(State& state, boost::asio::any_io_executor ex) : state_(state), ex_(std::move(ex)) {}

  // Stop, clear the State, run the settings.
  boost::asio::awaitable<void> Start(Config c);
  // Stop, run the settings; the State is kept.
  boost::asio::awaitable<void> Resume(Config c);
  // Cancels the input task and waits until it has ended. Harmless when idle.
  boost::asio::awaitable<void> Stop();

  State& state() { return state_; }
  const boost::asio::any_io_executor& executor() const { return ex_; }

 private:
  void run(Config c);
  State& state_;
  boost::asio::any_io_executor ex_;
  std::mutex mu_;
  CancelPtr cancel_;
  std::shared_ptr<void> done_;  // the done signal of the running task
};

}  // namespace zelvar
