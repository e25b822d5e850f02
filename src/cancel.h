#pragma once
// Cancellation tokens. Every input, wait, test and outgoing request takes one;
// cancelling it ends the work promptly. A token derived from a parent is
// cancelled with it; a token may carry a deadline, after which it cancels
// itself. Callbacks registered on a token run once, on cancellation.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "timebase.h"

namespace zelvar {

class Cancel;
using CancelPtr = std::shared_ptr<Cancel>;

// Keeps a callback registered while it lives; destroying it unregisters the
// callback (it then never runs).
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& o) noexcept;
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();
  void reset();

 private:
  friend class Cancel;
  CancelRegistration(std::weak_ptr<Cancel> tok, std::uint64_t id) : tok_(std::move(tok)), id_(id) {}
  std::weak_ptr<Cancel> tok_;
  std::uint64_t id_ = 0;
};

class Cancel : public std::enable_shared_from_this<Cancel> {
 public:
  // A new root token, derived from no other.
  static CancelPtr make();

  // A token that is cancelled when this one is.
  CancelPtr child();

  // A child that also cancels itself `after` from now; the deadline timer runs
  // on `ex` and is released when the child is cancelled or destroyed.
  CancelPtr childWithDeadline(const boost::asio::any_io_executor& ex, Duration after);

  // Cancels the token and every token derived from it; runs the registered
  // callbacks (each once, outside the token's lock). Idempotent.
  void cancel();
  bool cancelled() const;

  // Registers fn to run once on cancellation. When the token is already
  // cancelled, fn runs at once, before onCancel returns. fn must not block;
  // to touch an I/O object it posts to that object's executor.
  [[nodiscard]] CancelRegistration onCancel(std::function<void()> fn);

  // Runs fn once, the first time anyone looks at the token: asks whether it
  // is cancelled, registers a callback or derives a child. Set before the
  // token is shared. Lets the token's owner watch for the cancelling event
  // only when someone cares. fn runs on the caller's thread, must not block
  // and must not use the token.
  void onFirstUse(std::function<void()> fn) { firstUse_ = std::move(fn); }

  ~Cancel();

 private:
  Cancel() = default;
  friend class CancelRegistration;
  void unregister(std::uint64_t id);
  void used() const {
    if (firstUse_ && !used_.exchange(true)) firstUse_();
  }
  mutable std::atomic<bool> used_{false};
  std::function<void()> firstUse_;

  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::uint64_t nextId_ = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks_;
  CancelRegistration parentReg_;   // our registration on the parent
  std::shared_ptr<void> deadline_;  // the deadline timer, if any
};

// Waits until d has passed or tok is cancelled, whichever comes first. The
// caller looks at the token afterwards.
boost::asio::awaitable<void> sleepCtx(CancelPtr tok, Duration d);

// Completes when tok is cancelled (at once when it already is). Meant to be
// raced against an operation with the || operator of Asio's awaitable
// operators; it never throws.
boost::asio::awaitable<void> waitCancelled(CancelPtr tok);

}  // namespace zelvar
