#include "cancel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace zelvar {

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept
    : tok_(std::move(o.tok_)), id_(o.id_) {
  o.id_ = 0;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    tok_ = std::move(o.tok_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  if (id_ != 0) {
    if (auto t = tok_.lock()) t->unregister(id_);
    id_ = 0;
  }
  tok_.reset();
}

CancelPtr Cancel::make() { return CancelPtr(new Cancel()); }

CancelPtr Cancel::child() {
  CancelPtr c = make();
  std::weak_ptr<Cancel> weak = c;
  c->parentReg_ = onCancel([weak] {
    if (auto k = weak.lock()) k->cancel();
  });
  return c;
}

namespace {
// A timer that may be cancelled from any thread: Asio I/O objects are not
// safe for concurrent use, so every call on the timer takes the lock.
struct guardedTimer {
  explicit guardedTimer(const asio::any_io_executor& ex) : timer(ex) {}
  std::mutex mu;
  asio::steady_timer timer;
  bool stopped = false;
  void stop() {
    std::lock_guard lock(mu);
    stopped = true;
    timer.cancel();
  }
};
}  // namespace

CancelPtr Cancel::childWithDeadline(const asio::any_io_executor& ex, Duration after) {
  CancelPtr c = child();
  auto gt = std::make_shared<guardedTimer>(ex);
  std::weak_ptr<Cancel> weak = c;
  {
    std::lock_guard lock(gt->mu);
    gt->timer.expires_after(after);
    gt->timer.async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto k = weak.lock()) k->cancel();
    });
  }
  // Cancelling the child stops the timer; the timer's handler holds only a
  // weak reference, so the child can die first.
  std::weak_ptr<guardedTimer> wt = gt;
  auto reg = c->onCancel([wt] {
    if (auto t = wt.lock()) t->stop();
  });
  {
    std::lock_guard lock(c->mu_);
    c->deadline_ = gt;
  }
  // The registration may be dropped: the child owns the callback list, and the
  // callback only touches the timer through a weak reference.
  reg.id_ = 0;
  return c;
}

Cancel::~Cancel() {
  // Stop a pending deadline timer so that it does not keep the executor busy.
  if (auto t = std::static_pointer_cast<guardedTimer>(deadline_)) t->stop();
}

void Cancel::cancel() {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> cbs;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    cbs.swap(callbacks_);
  }
  for (auto& [id, fn] : cbs) fn();
}

bool Cancel::cancelled() const {
  used();
  std::lock_guard lock(mu_);
  return cancelled_;
}

CancelRegistration Cancel::onCancel(std::function<void()> fn) {
  used();
  {
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      std::uint64_t id = nextId_++;
      callbacks_.emplace_back(id, std::move(fn));
      return CancelRegistration(weak_from_this(), id);
    }
  }
  fn();
  return {};
}

void Cancel::unregister(std::uint64_t id) {
  std::function<void()> dead;  // destroyed outside the lock
  std::lock_guard lock(mu_);
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    if (it->first == id) {
      dead = std::move(it->second);
      callbacks_.erase(it);
      break;
    }
  }
}

namespace {
asio::awaitable<void> waitTimer(CancelPtr tok, Duration d, bool forever) {
  auto ex = co_await asio::this_coro::executor;
  auto gt = std::make_shared<guardedTimer>(ex);
  if (forever)
    gt->timer.expires_at(asio::steady_timer::time_point::max());
  else
    gt->timer.expires_after(d);
  std::weak_ptr<guardedTimer> wt = gt;
  CancelRegistration reg;
  if (tok) {
    reg = tok->onCancel([wt] {
      if (auto t = wt.lock()) t->stop();
    });
  }
  // The wait is started under the timer's lock, so a cancellation from
  // another thread either comes before it (stopped) or cancels it.
  auto wait = [gt](auto handler) {
    std::lock_guard lock(gt->mu);
    if (gt->stopped) {
      asio::post(gt->timer.get_executor(), [h = std::move(handler)]() mutable {
        std::move(h)(boost::system::error_code(asio::error::operation_aborted));
      });
      return;
    }
    gt->timer.async_wait(std::move(handler));
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(wait, token);
}
}  // namespace

asio::awaitable<void> sleepCtx(CancelPtr tok, Duration d) {
  if (d <= Duration::zero()) co_return;
  co_await waitTimer(std::move(tok), d, false);
}

asio::awaitable<void> waitCancelled(CancelPtr tok) {
  co_await waitTimer(std::move(tok), Duration::zero(), true);
}

}  // namespace zelvar
