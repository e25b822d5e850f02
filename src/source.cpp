#include "source.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <string>
#include <utility>

#include "signalk_input.h"
#include "source_internal.h"
#include "text.h"

namespace asio = boost::asio;

namespace zelvar {

namespace {

// The input task: runs the input of cfg until tok is cancelled. An input
// returns only on cancellation; should one fail with an exception after all,
// the failure is shown and the input starts again a second later.
asio::awaitable<void> inputTask(Source& src, CancelPtr tok, Config cfg) {
  while (!tok->cancelled()) {
    std::string failure;
    try {
      if (cfg.Protocol == "udp")
        co_await runUDP(src, tok, cfg);
      else if (cfg.Protocol == "signalk")
        co_await runSignalK(src, tok, cfg);
      else if (cfg.Protocol == "serial")
        co_await runSerial(src, tok, cfg);
      else
        co_await runTCP(src, tok, cfg);
    } catch (const std::exception& e) {
      failure = e.what();
      if (failure.empty()) failure = "unexpected error";
    } catch (...) {
      failure = "unexpected error";
    }
    if (tok->cancelled()) break;
    if (!failure.empty()) src.state().setConn(false, "Connection lost, reconnecting (" + sanitize(failure) + ")");
    co_await sleepCtx(tok, 1s);
  }
}

}  // namespace

asio::awaitable<void> Source::Start(Config c) {
  co_await Stop();
  state_.reset();
  run(std::move(c));
}

asio::awaitable<void> Source::Resume(Config c) {
  co_await Stop();
  run(std::move(c));
}

asio::awaitable<void> Source::Stop() {
  CancelPtr tok;
  std::shared_ptr<DoneSignal> done;
  {
    std::lock_guard lock(mu_);
    tok.swap(cancel_);
    done.swap(done_);
  }
  if (!tok) co_return;
  tok->cancel();
  // Waits without mu_: the input task never takes it, and another Stop finds
  // the fields empty. The wait is bound to no cancellation slot, so Stop
  // returns only once the task has ended.
  co_await done->wait(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

bool Source::running() {
  std::lock_guard lock(mu_);
  return cancel_ != nullptr;
}

void Source::run(Config c) {
  if (onRun_) onRun_();
  // c is the task's private copy from here on.
  std::string msg = c.Validate();
  if (!msg.empty()) {
    state_.setConn(false, std::move(msg));
    return;
  }
  state_.setConfigured(true);
  state_.setInput(c.Protocol == "signalk" ? "signalk" : "network");
  state_.setConn(false, "");

  CancelPtr tok = Cancel::make();
  auto done = std::make_shared<DoneSignal>();
  {
    std::lock_guard lock(mu_);
    cancel_ = tok;
    done_ = done;
  }
  // The input's sockets live on the input's loop, so the closes that a
  // cancellation posts to them never run beside the input's own work. The
  // completion handler raises the done signal on every way out; by then the
  // task's sockets are closed.
  asio::co_spawn(ex_, inputTask(*this, tok, std::move(c)), [done](std::exception_ptr) { done->raise(); });
}

}  // namespace zelvar
