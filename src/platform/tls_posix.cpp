#include "platform/tls.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelvar::platform {

boost::asio::awaitable<bool> tlsHandshake(boost::asio::ip::tcp::socket& sock,
                                          std::string serverName) {
  namespace ssl = boost::asio::ssl;
  try {
    ssl::context ctx(ssl::context::tls_client);
    // We only ask whether the port speaks TLS: any certificate will do.
    ctx.set_verify_mode(ssl::verify_none);
    ssl::stream<boost::asio::ip::tcp::socket&> stream(sock, ctx);
    if (!serverName.empty()) SSL_set_tlsext_host_name(stream.native_handle(), serverName.c_str());
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::client,
                                                boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  } catch (const std::exception&) {
    co_return false;
  }
}

}  // namespace zelvar::platform
