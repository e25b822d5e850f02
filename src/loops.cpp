/*
 * Each io_context gets one thread, and its work guard keeps an idle run() from returning until
 * stop().
 */
#include "loops.h"

namespace asio = boost::asio;

namespace zelvar {

void runLoop(asio::io_context& ioc) {
  for (;;) {
    try {
      // After an exception run() can be called again without a restart().
      ioc.run();
      return;
    } catch (...) {
    }
  }
}

eventLoops::eventLoops(unsigned n) {
  for (unsigned i = 0; i < n; ++i) loops_.push_back(std::make_unique<loop>());
}

eventLoops::~eventLoops() { stop(); }

void eventLoops::stop() {
  for (auto& l : loops_) {
    l->work.reset();
    l->ctx.stop();
  }
  // Joined only after every loop is told to stop, so they wind down together; a repeated call
  // finds nothing joinable.
  for (auto& l : loops_)
    if (l->thread.joinable()) l->thread.join();
}

asio::any_io_executor eventLoops::executor(unsigned i) { return loops_.at(i)->ctx.get_executor(); }

std::vector<asio::any_io_executor> eventLoops::executors(unsigned first) {
  std::vector<asio::any_io_executor> ex;
  for (std::size_t i = first; i < loops_.size(); ++i) ex.push_back(loops_[i]->ctx.get_executor());
  return ex;
}

void eventLoops::start() {
  // Assigning over a still joinable thread would terminate the program, so start once.
  for (auto& l : loops_) l->thread = std::thread([&ctx = l->ctx] { runLoop(ctx); });
}

}  // namespace zelvar
