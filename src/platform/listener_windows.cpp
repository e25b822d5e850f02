#include "platform/listener.h"

#include <winsock2.h>

namespace zelvar::platform {

namespace asio = boost::asio;
using asio::ip::tcp;

boost::system::error_code listenLoopback(tcp::acceptor& acceptor, unsigned short port) {
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  acceptor.open(ep.protocol(), ec);
  if (ec) return ec;
  // SO_REUSEADDR on Windows would let a second process bind the same port;
  // exclusive use makes the second bind fail, which the single-instance
  // check relies on.
  BOOL on = TRUE;
  if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    ec.assign(::WSAGetLastError(), asio::error::get_system_category());
  }
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

}  // namespace zelvar::platform
