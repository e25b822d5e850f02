// Finding the devices on the boat network. One search runs on the executor
// of its caller, a loop of one thread: the multicast DNS socket, the UDP
// listeners and the Signal K confirmations are tasks on it that share the
// search's record without a lock. The search ends at its deadline (or when
// its token ends): every socket is closed and the search waits until each of
// its tasks has ended.

#include "discover.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>

#include "dns.h"
#include "nmea.h"
#include "platform/netif.h"
#include "signalk.h"
#include "text.h"

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace zelvar {

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr unsigned short kMdnsPort = 5353;
const asio::ip::address_v4 kMdnsGroup = asio::ip::make_address_v4("224.0.0.251");
constexpr std::string_view kServiceTypes[] = {"_signalk-http._tcp.local", "_signalk-ws._tcp.local",
                                              "_nmea-0183._tcp.local"};
constexpr int kNmeaTcpType = 2;
// The repeat of the query, without the unicast-response bit: answers then come
// to the group, which also reaches a search that had to share port 5353.
constexpr Duration kRepeatAfter = 1s;
// What a flood of answers or senders may cost at most.
constexpr std::size_t kMaxServices = 64;
constexpr std::size_t kMaxHosts = 64;
constexpr std::size_t kMaxConfirms = 16;
constexpr std::size_t kMaxSenders = 32;
constexpr std::size_t kMaxTypes = 16;
constexpr std::size_t kMdnsBuffer = 9000;
constexpr std::size_t kDatagramBuffer = 65536;

// A text from the network, fit to show: no control characters, valid UTF-8,
// at most 63 bytes (the longest DNS label).
std::string showable(std::string_view s) {
  std::string t = toValidUtf8(withoutControls(s.substr(0, 63)));
  return std::string(trimSpace(t));
}

bool usableAddress(const std::array<std::uint8_t, 4>& a) {
  // Not 0.0.0.0/8, not multicast or reserved, not the broadcast address.
  return a[0] != 0 && a[0] < 224;
}

std::string addressText(const std::array<std::uint8_t, 4>& a) { return asio::ip::address_v4(a).to_string(); }

struct Service {
  dns::Name instance;
  int type = 0;  // index into kServiceTypes
  dns::Name host;
  int port = 0;            // 0 until its SRV record came
  std::string sender;      // who sent the SRV record
  std::vector<std::string> txt;
  bool done = false;       // a candidate was made or a confirmation started
};

struct Sender {
  std::string addr;
  int port = 0;
  int lines = 0;
  std::vector<std::string> types;
  bool gps = false;
  std::size_t candidate = SIZE_MAX;  // its index in found once it counts
};

struct Search : std::enable_shared_from_this<Search> {
  Search(asio::any_io_executor e, DiscoverOptions o)
      : ex(e), opt(std::move(o)), start(std::chrono::steady_clock::now()), idle(e), pause(e), group(e), own(e) {
    for (const auto& a : opt.interfaces) {
      error_code ec;
      auto addr = asio::ip::make_address_v4(a, ec);
      if (!ec) interfaces.push_back(addr);
    }
  }

  asio::any_io_executor ex;
  DiscoverOptions opt;
  std::vector<asio::ip::address_v4> interfaces;  // those of opt that read
  std::chrono::steady_clock::time_point start;
  CancelPtr tok;
  std::vector<Candidate> found;
  int pending = 0;
  asio::steady_timer idle;   // woken when the last task ends
  asio::steady_timer pause;  // the search's own waits
  udp::socket group;  // multicast DNS on port 5353, joined to the group
  udp::socket own;    // multicast DNS from a port of our own
  std::vector<std::shared_ptr<udp::socket>> listeners;
  std::vector<Service> services;
  std::vector<std::pair<dns::Name, std::string>> hosts;  // A records
  std::vector<std::string> confirming;                   // "address:port"
  std::vector<Sender> senders;

  std::int64_t elapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  }

  void closeAll() {
    error_code ignored;
    group.close(ignored);
    own.close(ignored);
    for (auto& l : listeners) l->close(ignored);
    pause.cancel();
  }

  // Counts a task of the search; the search waits for every one to end.
  struct TaskGuard {
    std::shared_ptr<Search> s;
    explicit TaskGuard(std::shared_ptr<Search> p) : s(std::move(p)) { ++s->pending; }
    TaskGuard(const TaskGuard&) = delete;
    TaskGuard& operator=(const TaskGuard&) = delete;
    ~TaskGuard() {
      if (--s->pending == 0) s->idle.cancel();
    }
  };

  // ------------------------------------------------------- multicast DNS

  void openMdns() {
    error_code ec;
    // The group's own port, shared with the computer's multicast DNS service
    // and any other program on it where the system allows: the answers to the
    // plain query come to the group.
    group.open(udp::v4(), ec);
    if (!ec) group.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) group.bind(udp::endpoint(asio::ip::address_v4::any(), kMdnsPort), ec);
    if (ec) {
      group.close(ec);
    } else {
      for (const auto& addr : interfaces) group.set_option(asio::ip::multicast::join_group(kMdnsGroup, addr), ec);
    }
    // A port of our own for the query that asks for answers to us alone: on
    // a port that others share, the system gives a unicast answer to only
    // one of them, which need not be us. Responders answer a query from
    // another port than 5353 to that port (and the QU bit asks the same).
    own.open(udp::v4(), ec);
    if (!ec) own.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec) own.close(ec);
    for (udp::socket* sock : {&group, &own})
      if (sock->is_open()) sock->set_option(asio::ip::multicast::hops(255), ec);
  }

  // The query on every interface: the first from our own port with the QU
  // bit, the repeat from the group's port (from our own port when that one
  // could not be had).
  void sendQueries(bool unicastResponse) {
    udp::socket& from = unicastResponse || !group.is_open() ? own : group;
    if (!from.is_open()) return;
    std::vector<std::string_view> names(std::begin(kServiceTypes), std::end(kServiceTypes));
    std::vector<std::uint8_t> q = dns::ptrQuery(names, unicastResponse);
    const udp::endpoint to(kMdnsGroup, kMdnsPort);
    for (const auto& addr : interfaces) {
      error_code ec;
      from.set_option(asio::ip::multicast::outbound_interface(addr), ec);
      if (!ec) from.send_to(asio::buffer(q), to, 0, ec);
    }
  }

  static asio::awaitable<void> readMdns(std::shared_ptr<Search> s, udp::socket& sock) {
    TaskGuard g(s);
    std::vector<std::uint8_t> buf(kMdnsBuffer);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, kNoThrow);
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !sock.is_open() ||
          s->tok->cancelled())
        co_return;
      if (ec || !from.address().is_v4()) continue;  // a datagram too long, a reset: the next one
      dns::Message m;
      if (!dns::parseMessage(std::span<const std::uint8_t>(buf.data(), n), m).empty() || !m.response) continue;
      s->takeAnswer(m, from.address().to_v4().to_string());
    }
  }

  int serviceType(const dns::Name& n) const {
    for (std::size_t i = 0; i < std::size(kServiceTypes); ++i)
      if (dns::sameName(n, dns::parseDotted(kServiceTypes[i]))) return static_cast<int>(i);
    return -1;
  }

  Service* findService(const dns::Name& instance) {
    for (auto& sv : services)
      if (dns::sameName(sv.instance, instance)) return &sv;
    return nullptr;
  }

  void takeAnswer(const dns::Message& m, const std::string& sender) {
    // PTR first: an SRV or TXT record in the same answer then finds its
    // service whatever the order of the records.
    for (const auto& r : m.records) {
      if (r.type != dns::kTypePTR) continue;
      int t = serviceType(r.name);
      // The instance must be a name under the service type.
      if (t < 0 || r.target.size() != r.name.size() + 1 ||
          !dns::sameName(dns::Name(r.target.begin() + 1, r.target.end()), r.name))
        continue;
      if (!findService(r.target) && services.size() < kMaxServices) {
        Service sv;
        sv.instance = r.target;
        sv.type = t;
        services.push_back(std::move(sv));
      }
    }
    for (const auto& r : m.records) {
      if (r.type == dns::kTypeA && usableAddress(r.a)) {
        bool known = false;
        for (auto& h : hosts)
          if (dns::sameName(h.first, r.name)) known = true;
        if (!known && hosts.size() < kMaxHosts) hosts.emplace_back(r.name, addressText(r.a));
      } else if (r.type == dns::kTypeSRV) {
        if (Service* sv = findService(r.name); sv && sv->port == 0 && r.port != 0) {
          sv->host = r.target;
          sv->port = r.port;
          sv->sender = sender;
        }
      } else if (r.type == dns::kTypeTXT) {
        if (Service* sv = findService(r.name); sv && sv->txt.empty()) sv->txt = r.txt;
      }
    }
    for (auto& sv : services)
      if (!sv.done && sv.port != 0) complete(sv);
  }

  std::string hostAddress(const Service& sv) const {
    for (const auto& h : hosts)
      if (dns::sameName(h.first, sv.host)) return h.second;
    // No address record (yet): the announcer speaks for itself.
    return sv.sender;
  }

  static std::string txtValue(const std::vector<std::string>& txt, std::string_view key) {
    for (const auto& t : txt)
      if (t.size() > key.size() && t[key.size()] == '=' && equalFold(std::string_view(t).substr(0, key.size()), key))
        return showable(std::string_view(t).substr(key.size() + 1));
    return {};
  }

  void complete(Service& sv) {
    sv.done = true;
    std::string addr = hostAddress(sv);
    if (addr.empty()) return;
    std::string name = sv.instance.empty() ? std::string() : showable(sv.instance.front());
    if (sv.type == kNmeaTcpType) {
      for (const auto& c : found)
        if (c.kind == "nmea-tcp" && c.host == addr && c.port == sv.port) return;
      Candidate c;
      c.kind = "nmea-tcp";
      c.name = name.empty() ? "NMEA 0183 stream" : name;
      c.host = addr;
      c.port = sv.port;
      c.seen = "Announced on the network as an NMEA 0183 stream";
      std::string sw = txtValue(sv.txt, "swname");
      if (!sw.empty()) {
        std::string vers = txtValue(sv.txt, "swvers");
        c.seen += " by " + sw + (vers.empty() ? "" : " " + vers);
      }
      c.foundMs = elapsedMs();
      c.settings.Protocol = "tcp";
      c.settings.Host = addr;
      c.settings.Port = sv.port;
      found.push_back(std::move(c));
      return;
    }
    // A Signal K server announces its HTTP and its WebSocket service on one
    // port: one confirmation for both.
    std::string key = addr + ":" + std::to_string(sv.port);
    if (std::find(confirming.begin(), confirming.end(), key) != confirming.end() ||
        confirming.size() >= kMaxConfirms)
      return;
    confirming.push_back(key);
    asio::co_spawn(ex, confirm(shared_from_this(), addr, sv.port, name), asio::detached);
  }

  static asio::awaitable<void> confirm(std::shared_ptr<Search> s, std::string addr, int port, std::string name) {
    TaskGuard g(s);
    Config cfg;
    cfg.Protocol = "signalk";
    cfg.Host = addr;
    cfg.Port = port;
    skDiscovery d = co_await skDiscover(s->tok->child(), cfg);
    if (d.err || s->tok->cancelled()) co_return;
    Candidate c;
    c.kind = "signalk";
    c.name = name.empty() ? (d.desc.empty() ? "Signal K server" : d.desc) : name;
    c.host = addr;
    c.port = port;
    c.seen = "Signal K server" + (d.desc.empty() ? std::string() : " " + d.desc);
    c.server = d.id;
    c.version = d.version;
    c.foundMs = s->elapsedMs();
    c.settings = cfg;
    s->found.push_back(std::move(c));
  }

  // ------------------------------------------------------- NMEA over UDP

  void openListeners() {
    for (int port : kDiscoverPorts) {
      if (port == opt.heldPort) continue;
      auto sock = std::make_shared<udp::socket>(ex);
      error_code ec;
      sock->open(udp::v4(), ec);
      // No address reuse: a port that another program (or a connection test)
      // holds is left to it.
      if (!ec) sock->bind(udp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port)), ec);
      if (ec) continue;
      listeners.push_back(sock);
      asio::co_spawn(ex, listen(shared_from_this(), sock, port), asio::detached);
    }
  }

  static asio::awaitable<void> listen(std::shared_ptr<Search> s, std::shared_ptr<udp::socket> sock, int port) {
    TaskGuard g(s);
    std::vector<char> buf(kDatagramBuffer);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from, kNoThrow);
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !sock->is_open() ||
          s->tok->cancelled())
        co_return;
      if (ec || !from.address().is_v4()) continue;
      s->heard(from.address().to_v4().to_string(), port, std::string_view(buf.data(), n));
    }
  }

  void heard(const std::string& addr, int port, std::string_view datagram) {
    Sender* snd = nullptr;
    for (auto& x : senders)
      if (x.port == port && x.addr == addr) snd = &x;
    if (!snd) {
      if (senders.size() >= kMaxSenders) return;
      snd = &senders.emplace_back();
      snd->addr = addr;
      snd->port = port;
    }
    splitDatagram(datagram, [&](std::string_view line) {
      Sentence st;
      if (!parseSentence(line, st) || !st.Checked) return;
      ++snd->lines;
      std::string type = showable(st.Type);
      if (!type.empty() && snd->types.size() < kMaxTypes &&
          std::find(snd->types.begin(), snd->types.end(), type) == snd->types.end())
        snd->types.push_back(std::move(type));
      if (auto f = parseFix(st.Type, st.Fields); f && f->Kind == fixGPS) snd->gps = true;
    });
    if (snd->lines >= 2 && snd->candidate == SIZE_MAX) {
      snd->candidate = found.size();
      Candidate c;
      c.kind = "nmea-udp";
      c.name = "NMEA over UDP, port " + std::to_string(port);
      c.host = addr;
      c.port = port;
      c.foundMs = elapsedMs();
      c.settings.Protocol = "udp";
      c.settings.Port = port;
      found.push_back(std::move(c));
    }
  }

  // What each UDP sender was heard saying over the whole search.
  void finishSenders() {
    const double secs = std::max(0.001, static_cast<double>(elapsedMs()) / 1000.0);
    for (const auto& snd : senders) {
      if (snd.candidate == SIZE_MAX) continue;
      setHeard(found[snd.candidate], snd.types, snd.lines / secs, snd.gps);
    }
  }
};

}  // namespace

void setHeard(Candidate& c, std::vector<std::string> types, double linesPerSecond, bool gps) {
  c.rate = std::round(linesPerSecond * 10) / 10;
  c.gps = gps;
  std::string seen;
  for (const auto& t : types) seen += (seen.empty() ? "" : ", ") + t;
  char r[32];
  std::snprintf(r, sizeof r, "%.1f lines/s", c.rate);
  seen += (seen.empty() ? "" : " \xC2\xB7 ") + std::string(r);
  seen += gps ? " \xC2\xB7 GPS position" : " \xC2\xB7 no GPS position";
  c.seen = std::move(seen);
  c.sentences = std::move(types);
}

std::vector<std::string> multicastInterfaces() {
  bool ok = false;
  std::vector<std::string> out;
  for (const netInterface& ni : platform::listInterfaces(ok)) {
    if (!ni.up || ni.loopback || !ni.multicast) continue;
    for (const auto& a : ni.addrs)
      if (a.size() == 4) out.push_back(addressText({a[0], a[1], a[2], a[3]}));
  }
  return out;
}

asio::awaitable<std::vector<Candidate>> discoverDevices(CancelPtr parent, DiscoverOptions opt) {
  auto ex = co_await asio::this_coro::executor;
  if (opt.interfaces.empty()) opt.interfaces = multicastInterfaces();
  auto s = std::make_shared<Search>(ex, std::move(opt));
  s->tok = parent->childWithDeadline(ex, s->opt.window);
  std::weak_ptr<Search> weak = s;
  CancelRegistration reg = s->tok->onCancel([weak, ex] {
    asio::post(ex, [weak] {
      if (auto k = weak.lock()) k->closeAll();
    });
  });
  try {
    s->openMdns();
    for (udp::socket* sock : {&s->group, &s->own})
      if (sock->is_open()) asio::co_spawn(ex, Search::readMdns(s, *sock), asio::detached);
    s->openListeners();
    s->sendQueries(true);
    s->pause.expires_at(s->start + kRepeatAfter);
    co_await s->pause.async_wait(kNoThrow);
    if (!s->tok->cancelled()) {
      s->sendQueries(false);
      s->pause.expires_at(s->start + s->opt.window);
      co_await s->pause.async_wait(kNoThrow);
    }
  } catch (const std::exception&) {
    // A socket option the system refuses: what was found so far stands.
  }
  s->tok->cancel();
  s->closeAll();
  while (s->pending > 0) {
    s->idle.expires_at(std::chrono::steady_clock::time_point::max());
    co_await s->idle.async_wait(kNoThrow);
  }
  s->finishSenders();
  co_return std::move(s->found);
}

void orderCandidates(std::vector<Candidate>& list) {
  auto rank = [](const Candidate& c) { return c.gps ? (*c.gps ? 0 : 2) : 1; };
  std::stable_sort(list.begin(), list.end(), [&](const Candidate& a, const Candidate& b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    return a.foundMs < b.foundMs;
  });
}

void writeCandidateJSON(JsonWriter& w, const Candidate& c) {
  w.beginObject()
      .member("kind", c.kind)
      .member("name", c.name)
      .member("host", c.host)
      .member("port", c.port)
      .member("seen", c.seen);
  if (c.kind == "signalk") w.member("server", c.server).member("version", c.version);
  if (c.kind == "nmea-udp") w.member("sentences", c.sentences).member("rate", c.rate);
  w.member("gps", c.gps).member("found_ms", c.foundMs).key("settings");
  // A candidate's settings are one input's: no token, and never a backup's
  // settings (with its token) that a candidate made from the saved
  // settings might carry.
  Config s = withoutTokens(c.settings);
  s.Backup.reset();
  writeConfigJSON(w, s);
  w.endObject();
}

}  // namespace zelvar
