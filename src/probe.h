#pragma once
// The connection test: answers, before the user saves an input, whether the
// device can be reached (or the UDP port opened), whether NMEA 0183 data
// arrives and whether it holds a usable GPS position. A test feeds a State
// of its own and never the shared one.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "cancel.h"
#include "config.h"
#include "json.h"
#include "probe_step.h"

namespace zelvar {

// Runs one test of the validated settings cfg: NMEA over TCP or UDP here, a
// Signal K server through probeSignalK. After the device has been reached the
// wait for data lasts at most 10 s, and ends from 4 s on once the position is
// steady, or when tok ends. localIPs (this computer's IPv4 addresses) only
// word the advice when no UDP data arrives. abandoned, when given, ends when
// whoever asked for the test has gone away (tok ends with it): a test ended
// so answers "The test was interrupted." in place of a failure it would
// blame on the device. Never fails; when it returns, the connection or
// socket it opened is closed.
boost::asio::awaitable<ProbeOutcome> runProbe(CancelPtr tok, Config cfg, std::vector<std::string> localIPs,
                                              CancelPtr abandoned = nullptr);

// Whether a test of `tested` pauses the running input of `saved` (hasSaved:
// settings were saved): the same protocol, and either TCP (one device often
// takes only one client) or UDP on the same port.
bool testPauses(const Config& saved, bool hasSaved, const Config& tested);

// Writes {"ok": ..., "steps": [{"id", "title", "status", "msg"}, ...]}.
void writeProbeJSON(JsonWriter& w, const ProbeResult& r);

}  // namespace zelvar
