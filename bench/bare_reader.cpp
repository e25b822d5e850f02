// The reference for the idle figure at 10 lines/s: the least a program built
// on this stack does for a TCP feed. It connects to 127.0.0.1:<port>, reads
// with Asio as the bridge does (a coroutine on a one-thread event loop) and
// drops what it reads. Its CPU over the same feed shows what the machine and
// the event loop cost before the bridge does any work of its own.
//   bare_reader <port>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

asio::awaitable<void> drain(tcp::socket& sock) {
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = argc == 2 ? std::atoi(argv[1]) : 0;
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "usage: bare_reader <port>\n");
    return 2;
  }
  asio::io_context io(1);
  tcp::socket sock(io);
  boost::system::error_code ec;
  sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
  if (ec) {
    std::fprintf(stderr, "bare_reader: %s\n", ec.message().c_str());
    return 1;
  }
  asio::co_spawn(io, drain(sock), asio::detached);
  io.run();
  return 0;
}
