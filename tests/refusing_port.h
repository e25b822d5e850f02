#pragma once
// A loopback TCP port that refuses every connection and that no other
// program takes while the test holds it: a socket bound to it that never
// listens. A port that was merely free a moment ago (bound, then closed) may
// be handed to another test's listener at any time, since the tests run in
// parallel: an input aimed at it would then reach that other test's device.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace zelvar::testutil {

class RefusingPort {
 public:
  RefusingPort() : sock_(io_) {
    sock_.open(boost::asio::ip::tcp::v4());
    sock_.bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return sock_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_;
};

}  // namespace zelvar::testutil
