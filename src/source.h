#pragma once
// The running input: one input task at a time feeds the shared State. Start,
// Resume and Stop are the only ways to start, restart or pause it; Stop
// returns only when the input task has really ended.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cancel.h"
#include "config.h"
#include "state.h"

namespace zelvar {

// The status detail of the UDP input once data arrives, before the sender's
// address.
inline constexpr std::string_view kReceivingUDPFrom = "Receiving UDP data from ";

// A one-shot signal: raised once, awaited by any number of coroutines on any
// event loop. Waiting on a raised signal completes at once. A wait
// can be cancelled (for example by losing an `||` race) when the signal is
// owned by a shared_ptr; it then completes early, and raised() tells which.
class DoneSignal : public std::enable_shared_from_this<DoneSignal> {
 public:
  DoneSignal() = default;
  DoneSignal(const DoneSignal&) = delete;
  DoneSignal& operator=(const DoneSignal&) = delete;

  // Raises the signal and resumes every waiter (each on its own executor).
  // Later calls do nothing.
  void raise() {
    std::list<waiter> ws;
    {
      std::lock_guard g(m_);
      if (raised_) return;
      raised_ = true;
      ws.swap(waiters_);
    }
    for (auto& w : ws) complete(std::move(w));
  }

  bool raised() const {
    std::lock_guard g(m_);
    return raised_;
  }

  // Completes once the signal has been raised (or the wait was cancelled).
  template <class Token = boost::asio::use_awaitable_t<>>
  auto wait(Token&& token = {}) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) {
          auto ex = boost::asio::get_associated_executor(handler);
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          std::unique_lock g(m_);
          if (raised_) {
            g.unlock();
            complete(waiter{0, ex, std::move(handler)});
            return;
          }
          std::uint64_t id = nextId_++;
          // The handler is type-erased first: any_completion_handler puts a
          // cancellation state of its own into the caller's slot, which would
          // destroy a canceller installed there before. The canceller goes
          // into the erased handler's slot, which that state forwards to.
          // Held under m_, so a cancellation can only find the waiter once it
          // is in the list.
          waiters_.push_back(waiter{id, ex, std::move(handler)});
          if (slot.is_connected()) {
            auto own = waiters_.back().handler.get_cancellation_slot();
            if (own.is_connected()) own.template emplace<canceller>(weak_from_this(), id);
          }
        },
        token);
  }

 private:
  struct waiter {
    std::uint64_t id;
    boost::asio::any_io_executor ex;
    boost::asio::any_completion_handler<void()> handler;
  };
  struct canceller {
    canceller(std::weak_ptr<DoneSignal> w, std::uint64_t i) : sig(std::move(w)), id(i) {}
    std::weak_ptr<DoneSignal> sig;
    std::uint64_t id;
    void operator()(boost::asio::cancellation_type) const {
      if (auto s = sig.lock()) s->cancelWaiter(id);
    }
  };
  static void complete(waiter w) {
    boost::asio::post(w.ex, [h = std::move(w.handler)]() mutable { std::move(h)(); });
  }
  void cancelWaiter(std::uint64_t id) {
    std::unique_lock g(m_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id == id) {
        waiter w = std::move(*it);
        waiters_.erase(it);
        g.unlock();
        complete(std::move(w));
        return;
      }
    }
  }
  mutable std::mutex m_;
  bool raised_ = false;
  std::uint64_t nextId_ = 1;
  // A list: any_completion_handler's move assignment (Asio 1.81) recurses
  // without end, so waiters are never moved by assignment, as a vector's
  // erase would.
  std::list<waiter> waiters_;
};

class Source {
 public:
  // ex: the executor of an event loop that one thread runs; the input task
  // and its sockets live there, so its work is in sequence without a strand.
  Source(State& state, boost::asio::any_io_executor ex) : state_(state), ex_(std::move(ex)) {}
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Stop, clear the State, run the settings.
  boost::asio::awaitable<void> Start(Config c);
  // Stop, run the settings; the State is kept.
  boost::asio::awaitable<void> Resume(Config c);
  // Cancels the input task and waits until it has ended. Harmless when idle.
  boost::asio::awaitable<void> Stop();

  // True while an input task exists (running or ending).
  bool running();

  State& state() { return state_; }
  const boost::asio::any_io_executor& executor() const { return ex_; }

  // f is called on the calling thread at every Start and Resume, before the
  // settings run. Set it before the first Start.
  void onRun(std::function<void()> f) { onRun_ = std::move(f); }

 private:
  // Validates a private copy of the settings and starts the input task for
  // them; on refused settings shows the message and starts nothing.
  void run(Config c);
  State& state_;
  boost::asio::any_io_executor ex_;
  std::mutex mu_;  // guards cancel_ and done_ only
  CancelPtr cancel_;
  std::shared_ptr<DoneSignal> done_;  // the done signal of the running task
  std::function<void()> onRun_;
};

}  // namespace zelvar
