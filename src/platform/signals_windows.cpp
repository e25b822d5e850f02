#include "platform/signals.h"

#include <windows.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

namespace zelvar::platform {

namespace asio = boost::asio;

// The console control handler runs on a thread that Windows creates for each
// event, so the state it shares with the waiting coroutine is behind a mutex.
struct StopSignals::impl {
  std::mutex mu;
  bool fired = false;
  std::optional<asio::any_completion_handler<void()>> waiter;
  asio::any_io_executor waiterEx;

  void notify() {
    std::unique_lock g(mu);
    if (fired) return;
    fired = true;
    if (!waiter) return;
    auto h = std::move(*waiter);
    waiter.reset();
    auto ex = waiterEx;
    g.unlock();
    asio::post(ex, [h = std::move(h)]() mutable { std::move(h)(); });
  }
};

namespace {
std::mutex gMu;
StopSignals::impl* gCurrent = nullptr;
std::atomic<unsigned> gEventsSeen{0};

BOOL WINAPI onConsoleEvent(DWORD type) {
  {
    std::lock_guard g(gMu);
    if (gCurrent) gCurrent->notify();
  }
  ++gEventsSeen;
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return TRUE;  // handled: the orderly stop runs on its own
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Windows ends the process as soon as this handler returns. Hold this
      // thread until the orderly stop has ended the process itself.
      for (;;) ::Sleep(INFINITE);
    default:
      return FALSE;
  }
}
}  // namespace

StopSignals::StopSignals(asio::any_io_executor) : impl_(std::make_unique<impl>()) {
  {
    std::lock_guard g(gMu);
    gCurrent = impl_.get();
  }
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

StopSignals::~StopSignals() {
  ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  std::lock_guard g(gMu);
  if (gCurrent == impl_.get()) gCurrent = nullptr;
}

asio::awaitable<void> StopSignals::wait() {
  impl* self = impl_.get();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [self](auto handler) {
        std::unique_lock g(self->mu);
        auto ex = asio::get_associated_executor(handler);
        if (self->fired) {
          g.unlock();
          asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
          return;
        }
        self->waiterEx = ex;
        self->waiter.emplace(std::move(handler));
      },
      asio::use_awaitable);
}

void receiveInterrupts() {
  // A null handler switches the inherited "ignore Ctrl+C" flag off; the
  // handlers of StopSignals are not affected.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
}

bool deliverStopEvent(stopEvent e) {
  switch (e) {
    case stopEvent::interrupt: return onConsoleEvent(CTRL_C_EVENT) == TRUE;
    case stopEvent::breakKey: return onConsoleEvent(CTRL_BREAK_EVENT) == TRUE;
    case stopEvent::closeWindow:
    case stopEvent::logoff:
    case stopEvent::shutdown: {
      DWORD type = e == stopEvent::closeWindow ? CTRL_CLOSE_EVENT
                   : e == stopEvent::logoff    ? CTRL_LOGOFF_EVENT
                                               : CTRL_SHUTDOWN_EVENT;
      unsigned before = gEventsSeen;
      std::thread([type] { onConsoleEvent(type); }).detach();
      // Back once the handler has passed the event on (it then holds its
      // thread for good).
      for (int i = 0; i < 5000 && gEventsSeen == before; ++i) ::Sleep(1);
      return true;
    }
    case stopEvent::terminate: break;  // no such console event
  }
  return false;
}

}  // namespace zelvar::platform
