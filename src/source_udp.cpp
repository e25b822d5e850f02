// The UDP input: listens on a local port for the datagrams that the NMEA
// device sends, optionally from one sender only, and hands their lines to the
// State.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "source_internal.h"

namespace asio = boost::asio;
using boost::system::error_code;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace zelvar {

namespace {
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kDatagramSize = 65536;
constexpr Duration kLookupTimeout = 5s;

bool isIPAddress(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}
}  // namespace

void ingestDatagram(State& state, std::string_view bytes, const Instant& at) {
  // A datagram stands alone: only LF splits it, the last piece counts even
  // without one, and nothing carries over to the next datagram.
  splitDatagram(bytes, [&](std::string_view line) { state.ingest(line, at); });
}

asio::awaitable<std::pair<std::optional<SenderSet>, error_code>> senderFilter(CancelPtr tok,
                                                                             std::string host) {
  using result = std::pair<std::optional<SenderSet>, error_code>;
  if (host.empty()) co_return result{std::nullopt, {}};
  error_code ec;
  auto literal = asio::ip::make_address_v4(host, ec);
  if (!ec) co_return result{SenderSet{literal.to_string()}, {}};
  auto [lec, addrs] = co_await lookupHost(tok, host, true, kLookupTimeout);
  if (lec) co_return result{std::nullopt, lec};
  SenderSet set;
  for (const auto& a : addrs)
    if (a.is_v4()) set.insert(a.to_string());
  if (set.empty()) co_return result{std::nullopt, asio::error::host_not_found};
  co_return result{std::move(set), {}};
}

asio::awaitable<void> readUDP(Source& src, CancelPtr tok, std::shared_ptr<udp::socket> sock,
                              std::optional<SenderSet> filter, const Config& cfg, const UdpTimings& t) {
  State& st = src.state();
  auto ex = co_await asio::this_coro::executor;
  // The watcher: cancelling the token closes the socket on its executor, so a
  // waiting read fails at once.
  std::weak_ptr<udp::socket> weak = sock;
  CancelRegistration reg = tok->onCancel([weak, sex = sock->get_executor()] {
    asio::post(sex, [weak] {
      if (auto s = weak.lock()) {
        error_code ignored;
        s->close(ignored);
      }
    });
  });

  std::string listening = "Listening on UDP port " + std::to_string(cfg.Port) + ", waiting for data";
  if (!cfg.Host.empty()) listening += " from " + cfg.Host;
  st.setConn(false, listening);

  // Only a host name can change its address; an address never needs a new
  // lookup.
  const bool reresolve = !cfg.Host.empty() && !isIPAddress(cfg.Host);
  Instant lastResolve = Instant::now();
  Instant lastAccepted;  // unset: nothing accepted yet
  bool warned = false;

  std::vector<char> buf(kDatagramSize);
  udp::endpoint sender;
  asio::steady_timer timer(ex);
  while (!tok->cancelled()) {
    timer.expires_after(t.read);
    auto r = co_await (sock->async_receive_from(asio::buffer(buf), sender, kNoThrow) ||
                       timer.async_wait(kNoThrow));
    Instant now = Instant::now();

    // The silence check and the re-resolution run once per read, so at least
    // every 2 s while nothing arrives.
    if (!warned && lastAccepted.isSet() && since(now, lastAccepted) > t.silence) {
      st.setConn(false, "No UDP data for 10 seconds. " + listening);
      warned = true;
    }
    if (reresolve && since(now, lastResolve) > t.resolveEvery && (!lastAccepted.isSet() || warned)) {
      auto [f, fec] = co_await senderFilter(tok, cfg.Host);
      now = Instant::now();
      if (!fec) filter = std::move(f);
      lastResolve = now;
    }

    if (r.index() == 1) continue;  // the read deadline passed
    auto [ec, n] = std::get<0>(r);
    if (ec) break;  // the socket failed or the watcher closed it

    std::string from = sender.address().to_string();
    if (filter && filter->find(from) == filter->end()) continue;  // not our sender: dropped
    st.setConn(true, std::string(kReceivingUDPFrom) + from);
    ingestDatagram(st, std::string_view(buf.data(), n), now);
    lastAccepted = now;
    warned = false;
  }
}

asio::awaitable<void> runUDP(Source& src, CancelPtr tok, Config cfg, UdpTimings t) {
  State& st = src.state();
  auto ex = co_await asio::this_coro::executor;
  while (!tok->cancelled()) {
    auto [filter, fec] = co_await senderFilter(tok, cfg.Host);
    if (tok->cancelled()) co_return;
    if (fec) {
      st.setConn(false, friendlyNetErr(fec, cfg.Host));
      co_await sleepCtx(tok, t.retry);
      continue;
    }

    auto sock = std::make_shared<udp::socket>(ex);
    error_code ec;
    sock->open(udp::v4(), ec);
    if (!ec) sock->bind(udp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(cfg.Port)), ec);
    if (ec) {
      sock.reset();
      st.setConn(false, "Can't listen on UDP port " + std::to_string(cfg.Port) + ": " + ec.message() +
                            ". Another program may be using it.");
      co_await sleepCtx(tok, t.retry);
      continue;
    }

    co_await readUDP(src, tok, sock, std::move(filter), cfg, t);
    error_code ignored;
    sock->close(ignored);
    sock.reset();
    if (tok->cancelled()) co_return;
    co_await sleepCtx(tok, t.socketRetry);
  }
}

}  // namespace zelvar
