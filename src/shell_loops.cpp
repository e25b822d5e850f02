// The web server's event loops, one thread each, and their renewal after a
// burst of connections.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <system_error>

#include "platform/memory.h"
#include "shell_internal.h"

namespace asio = boost::asio;

namespace zelvar {

struct eventLoops::loop {
  asio::io_context ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
  std::thread thread;    // the thread that runs the loop; guarded by mu_
  std::thread previous;  // the one it took over from, to be joined; guarded by mu_
};

eventLoops::eventLoops(unsigned n) {
  for (unsigned i = 0; i < n; ++i) loops_.push_back(std::make_unique<loop>());
}

eventLoops::~eventLoops() {
  {
    std::lock_guard g(mu_);
    stopping_ = true;
  }
  for (auto& l : loops_) {
    l->work.reset();
    l->ctx.stop();
  }
  // A thread that was handing its loop over when the stop came has started
  // its successor first; that one stops at once, and it is the one joined.
  for (auto& l : loops_) {
    std::thread t;
    {
      std::lock_guard g(mu_);
      t = std::move(l->thread);
    }
    if (t.joinable()) t.join();
  }
}

std::vector<asio::any_io_executor> eventLoops::executors() {
  std::vector<asio::any_io_executor> ex;
  for (auto& l : loops_) ex.push_back(l->ctx.get_executor());
  return ex;
}

void eventLoops::start() {
  std::lock_guard g(mu_);
  for (auto& l : loops_) {
    ++started_;
    l->thread = std::thread(&eventLoops::run, this, std::ref(*l));
  }
}

void eventLoops::renew() {
  {
    std::lock_guard g(mu_);
    pending_ += static_cast<unsigned>(loops_.size());
  }
  // Each loop stops from within, after the work queued before this; its
  // thread then hands it over (run, below).
  for (auto& l : loops_) asio::post(l->ctx, [&ctx = l->ctx] { ctx.stop(); });
}

unsigned eventLoops::threadsStarted() const {
  std::lock_guard g(mu_);
  return started_;
}

void eventLoops::run(loop& l) {
  std::thread previous;
  {
    std::lock_guard g(mu_);
    previous = std::move(l.previous);
  }
  if (previous.joinable()) {
    // Once the old thread has ended, its caches are back in the heap.
    previous.join();
    handedOver();
  }
  for (;;) {
    runPool(l.ctx);
    // run() returns only after stop(): the work guard keeps it running
    // otherwise. Unless the loops are ending, a fresh thread takes the loop
    // over, with what is queued.
    std::unique_lock g(mu_);
    if (stopping_) return;
    l.ctx.restart();
    l.previous = std::move(l.thread);
    try {
      l.thread = std::thread(&eventLoops::run, this, std::ref(l));
      ++started_;
      return;
    } catch (const std::system_error&) {
      // No thread to be had now: this one keeps the loop.
      l.thread = std::move(l.previous);
      g.unlock();
      handedOver();
    }
  }
}

void eventLoops::handedOver() {
  bool last = false;
  {
    std::lock_guard g(mu_);
    last = --pending_ == 0;
  }
  if (last) platform::releaseFreeMemory();
}

}  // namespace zelvar
