#pragma once
// A TLS client handshake that accepts any certificate, used only to find out
// whether a port speaks TLS. OpenSSL on POSIX, Schannel on Windows.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace zelvar::platform {

// Performs a TLS client handshake on a connected socket and answers whether
// it completed. The certificate is not checked; serverName (may be empty) is
// sent as SNI. Nothing is sent after the handshake. Never throws; the caller
// bounds it in time by closing the socket, which ends the handshake with a
// failure. The socket must stay alive until the coroutine has finished.
boost::asio::awaitable<bool> tlsHandshake(boost::asio::ip::tcp::socket& sock,
                                          std::string serverName);

}  // namespace zelvar::platform
