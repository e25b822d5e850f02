#include "platform/keepalive.h"

#include <winsock2.h>
#include <mstcpip.h>

#include "platform/utf16_windows.h"

namespace zelvar::platform {

std::string enableKeepAlive(boost::asio::ip::tcp::socket& sock, int idleSeconds, int intervalSeconds,
                            int /*count*/) {
  // SIO_KEEPALIVE_VALS switches keep-alive on and sets both timings in one
  // call; Windows then sends up to 10 probes (not settable here).
  tcp_keepalive ka{};
  ka.onoff = 1;
  ka.keepalivetime = static_cast<ULONG>(idleSeconds) * 1000;
  ka.keepaliveinterval = static_cast<ULONG>(intervalSeconds) * 1000;
  DWORD returned = 0;
  if (::WSAIoctl(sock.native_handle(), SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr,
                 nullptr) != 0) {
    return osErrorText(static_cast<DWORD>(::WSAGetLastError()));
  }
  return {};
}

}  // namespace zelvar::platform
