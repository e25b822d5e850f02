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

CancelPtr Cancel::childWithDeadline(const asio::any_io_executor& ex, Duration after) {
  CancelPtr c = child();
  auto timer = std::make_shared<asio::steady_timer>(ex);
  timer->expires_after(after);
  std::weak_ptr<Cancel> weak = c;
  timer->async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto k = weak.lock()) k->cancel();
  });
  // Cancelling the child stops the timer; the timer's handler holds only a
  // weak reference, so the child can die first.
  std::weak_ptr<asio::steady_timer> wt = timer;
  auto reg = c->onCancel([wt] {
    if (auto t = wt.lock()) asio::post(t->get_executor(), [t] { t->cancel(); });
  });
  {
    std::lock_guard lock(c->mu_);
    c->deadline_ = timer;
  }
  // The registration may be dropped: the child owns the callback list, and the
  // callback only touches the timer through a weak reference.
  reg.id_ = 0;
  return c;
}

Cancel::~Cancel() {
  // Stop a pending deadline timer so that it does not keep the executor busy.
  if (auto t = std::static_pointer_cast<asio::steady_timer>(deadline_)) {
    asio::post(t->get_executor(), [t] { t->cancel(); });
  }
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
  std::lock_guard lock(mu_);
  return cancelled_;
}

CancelRegistration Cancel::onCancel(std::function<void()> fn) {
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
  auto timer = std::make_shared<asio::steady_timer>(ex);
  if (forever)
    timer->expires_at(asio::steady_timer::time_point::max());
  else
    timer->expires_after(d);
  std::weak_ptr<asio::steady_timer> wt = timer;
  CancelRegistration reg;
  if (tok) {
    reg = tok->onCancel([wt] {
      if (auto t = wt.lock()) asio::post(t->get_executor(), [t] { t->cancel(); });
    });
    if (tok->cancelled()) co_return;
  }
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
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
