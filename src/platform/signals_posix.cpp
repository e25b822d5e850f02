#include "platform/signals.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

namespace zelvar::platform {

namespace asio = boost::asio;

// The signal set stays registered while it lives: a signal that comes with
// no wait pending is queued inside it rather than ending the process.
struct StopSignals::impl {
  explicit impl(asio::any_io_executor ex) : set(std::move(ex), SIGINT, SIGTERM, SIGHUP) {}
  asio::signal_set set;
};

StopSignals::StopSignals(asio::any_io_executor ex) : impl_(std::make_unique<impl>(std::move(ex))) {}

StopSignals::~StopSignals() = default;

asio::awaitable<void> StopSignals::wait() {
  for (;;) {
    auto [ec, sig] = co_await impl_->set.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return;
    if (ec == asio::error::operation_aborted) co_return;  // the set was cancelled
  }
}

void receiveInterrupts() {}

bool deliverStopEvent(stopEvent e) {
  switch (e) {
    case stopEvent::interrupt: return std::raise(SIGINT) == 0;
    case stopEvent::closeWindow:
    case stopEvent::logoff: return std::raise(SIGHUP) == 0;
    case stopEvent::shutdown:
    case stopEvent::terminate: return std::raise(SIGTERM) == 0;
    case stopEvent::breakKey: break;
  }
  return false;
}

}  // namespace zelvar::platform
