#include "platform/listener.h"

namespace zelvar::platform {

namespace asio = boost::asio;
using asio::ip::tcp;

boost::system::error_code listenLoopback(tcp::acceptor& acceptor, unsigned short port) {
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  acceptor.open(ep.protocol(), ec);
  if (ec) return ec;
  // Lets a restart after a crash bind while old connections sit in
  // TIME_WAIT; a second live listener on the port is still refused here.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

}  // namespace zelvar::platform
