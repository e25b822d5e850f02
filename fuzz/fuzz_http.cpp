// The local web service as a client on this computer meets it: the input is
// sent as it stands over a loopback connection to the real server (HTTP
// parsing, absolute-form targets, the local-only guard, the routes and their
// handlers), the sending side is then closed and the reply read. Whatever
// comes back must be HTTP.
//
// The handlers save settings and start inputs and connection tests towards
// whatever address a request names, so the target first moves itself into
// a network of its own (a new user and network namespace in which only the
// loopback interface exists) and refuses to run where it cannot.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "fuzz_common.h"
#include "loops.h"
#include "server.h"
#include "source.h"
#include "state.h"

using namespace zelvar;
namespace asio = boost::asio;

namespace {

constexpr int kPort = 10190;

// Exit status when no private network can be made (the script tells this
// apart from a finding).
constexpr int kNoPrivateNetwork = 86;

[[noreturn]] void refuse(const char* what) {
  std::fprintf(stderr,
               "fuzz_http: %s (%s); it runs only in a network of its own (user and network "
               "namespaces)\n",
               what, std::strerror(errno));
  std::_Exit(kNoPrivateNetwork);
}

void writeFile(const char* path, const std::string& text) {
  int fd = fuzz::retryInterrupted([&] { return ::open(path, O_WRONLY); });
  if (fd < 0 || fuzz::retryInterrupted([&] { return ::write(fd, text.data(), text.size()); }) !=
                    static_cast<ssize_t>(text.size()))
    refuse(path);
  ::close(fd);
}

void enterPrivateNetwork() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) refuse("unshare failed");
  // The same user and group inside, so that files are written as usual.
  writeFile("/proc/self/setgroups", "deny");
  writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
  writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) refuse("no loopback interface");
  ifr.ifr_flags |= IFF_UP;
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) refuse("cannot bring the loopback interface up");
  ::close(s);
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) refuse("cannot list interfaces");
  for (ifaddrs* i = list; i; i = i->ifa_next)
    if (!(i->ifa_flags & IFF_LOOPBACK)) refuse("an interface other than loopback is present");
  ::freeifaddrs(list);
}

// The server as the program runs it: the input task and the accepting on one
// event loop, the connections on two others.
struct world {
  eventLoops loops{3};
  std::unique_ptr<App> app;
  asio::ip::tcp::acceptor acceptor{loops.executor(0)};

  world() {
    auto state = std::make_unique<State>();
    State& st = *state;
    app = std::make_unique<App>(
        kPort, std::make_unique<ConfigStore>((fuzz::scratchDir() / "config.json").string()),
        std::move(state), std::make_unique<Source>(st, loops.executor(0)));
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), kPort);
    acceptor.open(ep.protocol());
    acceptor.bind(ep);
    acceptor.listen();
    asio::co_spawn(loops.executor(0), serveHttp(acceptor, app->handler(), loops.executors(1)), asio::detached);
    loops.start();  // they serve until the process ends
  }
};

world* gWorld = nullptr;

// connect() that survives a signal: an interrupted connect goes on in the
// background, so wait until the socket is writable and take its outcome.
int connectTo(int fd, const sockaddr_in& addr) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
  if (errno != EINTR) return -1;
  pollfd p{fd, POLLOUT, 0};
  if (fuzz::retryInterrupted([&] { return ::poll(&p, 1, -1); }) < 0) return -1;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
  errno = err;
  return err == 0 ? 0 : -1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  enterPrivateNetwork();
  gWorld = new world;  // lives as long as the process
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ZELVAR_FUZZ_CHECK(fd >= 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Each connection from another loopback address, so that the closed ones
  // waiting out TIME_WAIT never use up the ports of one address.
  static std::uint32_t next = 0;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f010000u | (next++ & 0xffffu));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connectTo(fd, addr) != 0) {
    std::fprintf(stderr, "fuzz_http: cannot reach the server: %s\n", std::strerror(errno));
    std::abort();
  }
  // A handler that works on after the client is gone (a connection test)
  // is not waited for beyond this.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = fuzz::retryInterrupted([&] { return ::send(fd, data + sent, size - sent, MSG_NOSIGNAL); });
    if (n <= 0) break;  // the server may close early (an oversized header)
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[16384];
  for (;;) {
    ssize_t n = fuzz::retryInterrupted([&] { return ::recv(fd, buf, sizeof buf, 0); });
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!reply.empty()) ZELVAR_FUZZ_CHECK(reply.starts_with("HTTP/1.1 ") || reply.starts_with("HTTP/1.0 "));
  return 0;
}
