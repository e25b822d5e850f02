#include "lookup.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace zelvar {

namespace asio = boost::asio;
using boost::system::error_code;
using asio::ip::tcp;
using result = std::pair<error_code, std::vector<asio::ip::address>>;

namespace {

std::atomic<int> running{0};

// One lookup as the waiting coroutine sees it; touched on its strand only
// and owned by that coroutine, so nothing of it outlives the io_context.
struct job {
  explicit job(const asio::any_io_executor& strand) : wake(strand) {}
  asio::steady_timer wake;  // the time-out; cancelled when the answer is in
  bool done = false;
  result answer;
};

// What the lookup thread holds: it posts its answer only while the waiter is
// still there, and the executor is dropped when the waiter goes, so the
// thread never touches an executor whose io_context may be gone.
struct handoff {
  std::mutex mu;
  bool abandoned = false;
  asio::any_io_executor strand;
  std::weak_ptr<job> j;
};

// Marks the hand-off abandoned when the waiting coroutine ends in any way
// (also when its frame is destroyed with the io_context).
struct abandonOnExit {
  std::shared_ptr<handoff> h;
  ~abandonOnExit() {
    std::lock_guard g(h->mu);
    h->abandoned = true;
    h->strand = asio::any_io_executor();
  }
};

void runLookup(const std::shared_ptr<handoff>& h, const std::string& host, bool v4only) {
  result r;
  {
    asio::io_context io;
    tcp::resolver resolver(io);
    error_code ec;
    auto found = v4only ? resolver.resolve(tcp::v4(), host, "", ec) : resolver.resolve(host, "", ec);
    r.first = ec;
    if (!ec) {
      for (const auto& e : found) {
        auto a = e.endpoint().address();
        bool seen = false;
        for (const auto& b : r.second) seen = seen || b == a;
        if (!seen) r.second.push_back(a);
      }
      if (r.second.empty()) r.first = asio::error::host_not_found;
    }
  }
  std::lock_guard g(h->mu);
  if (h->abandoned) return;
  asio::post(h->strand, [wj = h->j, r = std::move(r)]() mutable {
    if (auto j = wj.lock()) {
      j->answer = std::move(r);
      j->done = true;
      j->wake.cancel();
    }
  });
}

asio::awaitable<result> waitLookup(CancelPtr tok, std::string host, bool v4only, Duration timeout) {
  auto strand = co_await asio::this_coro::executor;
  auto j = std::make_shared<job>(strand);
  auto h = std::make_shared<handoff>();
  h->strand = strand;
  h->j = j;
  abandonOnExit guard{h};
  if (running.fetch_add(1) >= kMaxLookupThreads) {
    running.fetch_sub(1);
    co_return result{asio::error::host_not_found_try_again, {}};
  }
  try {
    std::thread([h, host, v4only] {
      runLookup(h, host, v4only);
      running.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    running.fetch_sub(1);
    co_return result{asio::error::host_not_found_try_again, {}};
  }
  j->wake.expires_after(timeout);
  std::weak_ptr<job> weak = j;
  CancelRegistration reg;
  if (tok) {
    reg = tok->onCancel([weak, strand] {
      asio::post(strand, [weak] {
        if (auto k = weak.lock()) k->wake.cancel();
      });
    });
  }
  if (!j->done && !(tok && tok->cancelled())) co_await j->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  if (tok && tok->cancelled()) co_return result{asio::error::operation_aborted, {}};
  // A lookup that takes too long is a failed lookup (the name cannot be
  // found in time), not a device that does not answer.
  if (!j->done) co_return result{asio::error::host_not_found_try_again, {}};
  co_return std::move(j->answer);
}

}  // namespace

asio::awaitable<result> lookupHost(CancelPtr tok, std::string host, bool v4only, Duration timeout) {
  if (tok && tok->cancelled()) co_return result{asio::error::operation_aborted, {}};
  error_code lec;
  auto literal = asio::ip::make_address(host, lec);
  if (!lec) {
    if (v4only && !literal.is_v4()) co_return result{asio::error::host_not_found, {}};
    co_return result{error_code{}, {literal}};
  }
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, waitLookup(std::move(tok), std::move(host), v4only, timeout),
                                    asio::use_awaitable);
}

int lookupsRunning() { return running.load(); }

}  // namespace zelvar
