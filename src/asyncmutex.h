#pragma once
// A lock for coroutines: lock() suspends instead of blocking a thread, and
// try_lock() gives up at once when the lock is held. Safe to use from any
// event loop.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>

namespace zelvar {

class AsyncMutex {
 public:
  bool try_lock() {
    std::lock_guard g(m_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  // Completes once the lock is ours; waiters are served first come first served.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto lock(Token&& token = {}) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) {
          std::unique_lock g(m_);
          if (!locked_) {
            locked_ = true;
            g.unlock();
            auto ex = boost::asio::get_associated_executor(handler);
            boost::asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
            return;
          }
          auto ex = boost::asio::get_associated_executor(handler);
          waiters_.push_back(waiter{ex, std::move(handler)});
        },
        token);
  }

  // Hands the lock to the next waiter, or frees it.
  void unlock() {
    std::unique_lock g(m_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    waiter w = std::move(waiters_.front());
    waiters_.pop_front();
    g.unlock();
    boost::asio::post(w.ex, [h = std::move(w.handler)]() mutable { std::move(h)(); });
  }

 private:
  std::mutex m_;
  bool locked_ = false;
  struct waiter {
    boost::asio::any_io_executor ex;
    boost::asio::any_completion_handler<void()> handler;
  };
  std::deque<waiter> waiters_;
};

// Unlocks on scope exit.
class AsyncLockGuard {
 public:
  explicit AsyncLockGuard(AsyncMutex& m) : m_(&m) {}
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
  ~AsyncLockGuard() {
    if (m_) m_->unlock();
  }

 private:
  AsyncMutex* m_;
};

}  // namespace zelvar
