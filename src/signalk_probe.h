#pragma once
// The connection test of a Signal K server. Implemented by the signalk module.

#include <boost/asio/awaitable.hpp>

#include "cancel.h"
#include "config.h"
#include "probe_step.h"

namespace zelvar {

// Tests the Signal K server of cfg in three steps (reach: "/signalk"
// answers as a Signal K server; data: polls of the navigation data, one a
// second for at most 10 s; gps: a usable position), against a State of its
// own. Ends early at the first good poll 4 s or more after the start once the
// position is steady; a refused token or an answer that is not Signal K ends
// the polling at once. Starts no task; never fails.
boost::asio::awaitable<ProbeOutcome> probeSignalK(CancelPtr tok, Config cfg);

}  // namespace zelvar
