#pragma once
// The Signal K polling input, as the Source starts it. Implemented by the
// signalk module.

#include <boost/asio/awaitable.hpp>

#include "cancel.h"
#include "config.h"
#include "timebase.h"

namespace zelvar {

class Source;

// The waits of the polling input. The program runs on these values; the
// tests shorten them.
struct SignalKTimings {
  Duration period = 2s;       // from the start of one poll to the start of the next
  Duration minPause = 200ms;  // the least wait after an answer, however long it took
};

// Polls the Signal K server of cfg every period and feeds src.state();
// returns only when tok is cancelled.
boost::asio::awaitable<void> runSignalK(Source& src, CancelPtr tok, Config cfg, SignalKTimings t = {});

}  // namespace zelvar
