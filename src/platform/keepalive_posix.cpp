#include "platform/keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace zelvar::platform {

namespace {
bool setInt(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}
}  // namespace

std::string enableKeepAlive(boost::asio::ip::tcp::socket& sock, int idleSeconds, int intervalSeconds,
                            int count) {
  int fd = sock.native_handle();
  if (!setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) return std::strerror(errno);
#if defined(TCP_KEEPIDLE)
  if (!setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, idleSeconds)) return std::strerror(errno);
#elif defined(TCP_KEEPALIVE)
  // macOS names the idle time TCP_KEEPALIVE.
  if (!setInt(fd, IPPROTO_TCP, TCP_KEEPALIVE, idleSeconds)) return std::strerror(errno);
#endif
#if defined(TCP_KEEPINTVL)
  if (!setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, intervalSeconds)) return std::strerror(errno);
#endif
#if defined(TCP_KEEPCNT)
  if (!setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, count)) return std::strerror(errno);
#endif
  return {};
}

}  // namespace zelvar::platform
