#pragma once
// Name lookup with a time-out and a cancellation token. The system's lookup
// cannot be interrupted once it has begun, so each one runs on a thread of
// its own; a lookup that loses against its time-out or its token is left to
// finish there and its result is dropped. A slow name therefore never holds
// up a caller, the next lookup, or the end of the program.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include <string>
#include <utility>
#include <vector>

#include "cancel.h"
#include "timebase.h"

namespace zelvar {

// Most lookups left running at once; beyond that a lookup fails at once
// (host_not_found_try_again) instead of starting another thread.
inline constexpr int kMaxLookupThreads = 16;

// The addresses of host (only IPv4 ones when v4only), without repeats; an
// address written as such is returned at once. Gives up after timeout
// (host_not_found_try_again) or when tok is cancelled (operation_aborted);
// a name without addresses is host_not_found. tok may be null.
boost::asio::awaitable<std::pair<boost::system::error_code, std::vector<boost::asio::ip::address>>>
lookupHost(CancelPtr tok, std::string host, bool v4only, Duration timeout);

// Lookups whose threads have not ended yet (for tests).
int lookupsRunning();

}  // namespace zelvar
