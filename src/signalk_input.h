#pragma once
// The Signal K polling input, as the Source starts it. Implemented by the
// signalk module.

#include <boost/asio/awaitable.hpp>

#include "cancel.h"
#include "config.h"

namespace zelvar {

class Source;

// Polls the Signal K server of cfg every 2 s and feeds src.state(); returns
// only when tok is cancelled.
boost::asio::awaitable<void> runSignalK(Source& src, CancelPtr tok, Config cfg);

}  // namespace zelvar
