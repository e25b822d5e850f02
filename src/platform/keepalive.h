#pragma once
// TCP keep-alive with chosen timings; the socket options differ by platform.

#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace zelvar::platform {

// Switches keep-alive on for an open TCP socket: the first probe after
// idleSeconds without traffic, then one every intervalSeconds, and the
// connection fails after count unanswered probes (where the platform lets a
// program choose). Empty on success, otherwise the operating system's error
// text.
std::string enableKeepAlive(boost::asio::ip::tcp::socket& sock, int idleSeconds, int intervalSeconds,
                            int count);

}  // namespace zelvar::platform
