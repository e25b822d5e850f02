// The Signal K polling input: one poll every 2 s, fed through the reader into
// the shared State. One failed poll while connected passes unreported; a
// second in a row, any failure while not connected, and a refused token are
// shown with their reason code.

#include "signalk_input.h"

#include <boost/asio/this_coro.hpp>

#include <chrono>

#include "signalk.h"
#include "source.h"

namespace zelvar {

boost::asio::awaitable<void> runSignalK(Source& src, CancelPtr tok, Config cfg, SignalKTimings t) {
  State& st = src.state();
  const std::string addr = skAddress(cfg.Host, cfg.Port);
  st.setConn(false, "Connecting to " + addr + " ...");
  skReader reader(st);
  bool connected = false;
  int failures = 0;

  while (!tok->cancelled()) {
    auto started = std::chrono::steady_clock::now();
    skNavResult r = co_await skFetch(tok, cfg);
    // A stopped input writes nothing more, whatever the poll brought.
    if (tok->cancelled()) co_return;

    if (!r.err || isNoNavData(r.err)) {
      if (!connected) st.setConn(true, "Connected to Signal K at " + addr);
      reader.accept(Instant::now(), r.nav);
      failures = 0;
      connected = true;
    } else if (!r.err->code.empty()) {
      // The reader forgets what it saw: after a gap the first answer again
      // counts as the start.
      reader.restart();
      ++failures;
      if (!connected || failures >= 2 || r.err->code == "access_denied") {
        st.setConnCode(r.err->msg, r.err->code);
        connected = false;
      }
    }
    // Any other error changes nothing.

    auto took = std::chrono::steady_clock::now() - started;
    auto pause = std::max<Duration>(t.period - std::chrono::duration_cast<Duration>(took), t.minPause);
    co_await sleepCtx(tok, pause);
  }
}

}  // namespace zelvar
