#pragma once
// The program's listening socket on the loopback address.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace zelvar::platform {

// Opens acceptor, binds it to 127.0.0.1:port and listens. A second live
// listener on the same port is always refused, so that a failure here means
// the port is taken; an error on failure.
boost::system::error_code listenLoopback(boost::asio::ip::tcp::acceptor& acceptor,
                                         unsigned short port);

}  // namespace zelvar::platform
