// The Signal K HTTP client: one GET per connection, bounded in time and size,
// with every failure turned into one skError for the user.
//
// Each request runs on a strand of its own; its token (the caller's, with a
// 4-s deadline) ends the name lookup and closes the socket through a handler
// posted to that strand, so a pending operation ends at once and a slow name,
// a slow or an endless answer cannot hold the caller beyond the deadline.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <memory>

#include "lookup.h"
#include "platform/tls.h"
#include "signalk.h"
#include "text.h"
#include "version.h"

namespace zelvar {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

const skError errHTTPS{"not_signalk",
                       "This server uses https. Only http is supported, not https. Use the Signal K "
                       "server's plain http address and port (usually 3000)."};
const skError errNotSignalK{"not_signalk",
                            "That address answers, but not as a Signal K server. Check the address "
                            "and the port (usually 3000)."};

namespace {

const char* const kBadHost = "That doesn't look like an IP address or host name.";

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
  return s;
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The host as the resolver and the Host header need it: an IPv6 address
// splits into its address and its zone.
struct hostParts {
  bool v6 = false;
  std::string addr;  // without the zone
  std::string zone;
};

std::optional<hostParts> splitHost(std::string_view host) {
  if (host.empty()) return std::nullopt;
  hostParts h;
  if (host.find(':') != std::string_view::npos) {
    h.v6 = true;
    std::size_t pct = host.find('%');
    h.addr = std::string(host.substr(0, pct));
    if (pct != std::string_view::npos) {
      h.zone = std::string(host.substr(pct + 1));
      if (h.zone.empty()) return std::nullopt;
      for (char c : h.zone)
        if (!isNameChar(c)) return std::nullopt;
    }
    error_code ec;
    asio::ip::make_address_v6(h.addr, ec);
    if (ec) return std::nullopt;
    return h;
  }
  for (char c : host)
    if (!isNameChar(c)) return std::nullopt;
  h.addr = std::string(host);
  return h;
}

bool tokenSendable(std::string_view t) {
  for (unsigned char c : t)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

// ------------------------------------------------------------ one request

// One connection: the socket, closed from the token's
// cancellation through the strand.
struct conn {
  explicit conn(const asio::any_io_executor& ex) : sock(ex) {}
  void close() {
    error_code ec;
    sock.close(ec);
  }
  tcp::socket sock;
};

// Closes c when tok is cancelled (at once if it already is). The callback
// holds only a weak reference: it may run after the request has ended.
CancelRegistration closeOnCancel(const CancelPtr& tok, const std::shared_ptr<conn>& c) {
  std::weak_ptr<conn> weak = c;
  asio::any_io_executor ex = c->sock.get_executor();
  return tok->onCancel([weak, ex] {
    asio::post(ex, [weak] {
      if (auto k = weak.lock()) k->close();
    });
  });
}

enum class stage {
  answered,   // status, headers and (possibly cut) body read
  dial,       // name lookup or connect failed: ec
  broke,      // connected, then reset or closed before any answer
  notHTTP,    // something answered, but not HTTP
  body,       // the body could not be read: ec
  cancelled,  // the request token ended (deadline or caller)
};

struct rawResult {
  stage st = stage::cancelled;
  error_code ec;
  int status = 0;
  std::string location;
  std::string body;
  bool tlsAlert = false;
};

// Resolves and connects c->sock to host:port under tok; the failure of the
// last endpoint tried, or success.
asio::awaitable<error_code> dial(const std::shared_ptr<conn>& c, const CancelPtr& tok,
                                 const std::string& host, const std::string& port) {
  // The lookup ends with the token (its deadline or the caller's stop), even
  // while the system's resolver is still busy with a slow name.
  // The lookup's own time-out is longer than the request deadline, so a slow
  // name ends as a request without an answer.
  auto [rec, addrs] = co_await lookupHost(tok, host, false, kSkRequestTimeout + 1s);
  if (rec) co_return rec;
  unsigned short portNum = 0;
  auto [pend, pec] = std::from_chars(port.data(), port.data() + port.size(), portNum);
  if (pec != std::errc() || pend != port.data() + port.size()) co_return asio::error::invalid_argument;
  error_code last = asio::error::host_not_found;
  for (const auto& a : addrs) {
    tcp::endpoint e(a, portNum);
    // Checked on the strand before each attempt, so a close posted by the
    // token cannot be undone by opening the socket again.
    if (tok->cancelled()) co_return asio::error::operation_aborted;
    error_code ignored;
    c->sock.close(ignored);
    auto [ec] = co_await c->sock.async_connect(e, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return error_code{};
    last = ec;
  }
  co_return last;
}

asio::awaitable<rawResult> attempt(CancelPtr tok, hostParts host, std::string hostHeader,
                                   std::string port, std::string path, std::string token) {
  rawResult r;
  try {
    auto c = std::make_shared<conn>(co_await asio::this_coro::executor);
    CancelRegistration reg = closeOnCancel(tok, c);
    auto aborted = [&] { return tok->cancelled(); };

    std::string target = host.zone.empty() ? host.addr : host.addr + "%" + host.zone;
    if (error_code ec = co_await dial(c, tok, target, port)) {
      r.st = aborted() ? stage::cancelled : stage::dial;
      r.ec = ec;
      co_return r;
    }

    http::request<http::empty_body> req{http::verb::get, path, 11};
    req.set(http::field::host, hostHeader);
    req.set(http::field::user_agent, std::string(kProgramId) + "/" + kVersion);
    req.set(http::field::accept, "application/json");
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    // One connection per request.
    req.set(http::field::connection, "close");
    if (aborted()) co_return r;
    auto [wec, wn] = co_await http::async_write(c->sock, req, asio::as_tuple(asio::use_awaitable));
    if (wec) {
      r.st = aborted() ? stage::cancelled : stage::broke;
      r.ec = wec;
      co_return r;
    }

    beast::flat_buffer buf(kSkHeaderLimit + 16 * 1024);
    // Look at the first bytes before the HTTP parser does: an answer that
    // does not begin like HTTP is told apart at once instead of after the
    // deadline, and a TLS alert record (0x15 0x03 ...) is what a TLS server
    // sends back to plain HTTP.
    static constexpr std::string_view kStart = "HTTP/";
    for (error_code rec;;) {
      std::string_view got(static_cast<const char*>(buf.data().data()), buf.size());
      if (got.substr(0, kStart.size()) != kStart.substr(0, std::min(got.size(), kStart.size()))) {
        r.st = stage::notHTTP;
        r.tlsAlert = got.size() >= 2 && got[0] == '\x15' && got[1] == '\x03';
        co_return r;
      }
      if (got.size() >= kStart.size()) break;
      if (rec) {
        if (aborted())
          r.st = stage::cancelled;
        else if (got.empty())
          r.st = stage::broke;  // reset, or closed without sending a byte
        else
          r.st = stage::notHTTP;  // a few bytes, then closed
        r.ec = rec;
        co_return r;
      }
      auto [ec, n] = co_await c->sock.async_read_some(buf.prepare(4096), asio::as_tuple(asio::use_awaitable));
      buf.commit(n);
      rec = ec;
    }

    http::response_parser<http::buffer_body> p;
    p.header_limit(static_cast<std::uint32_t>(kSkHeaderLimit));
    p.body_limit(boost::none);  // the body is cut below, without an error
    auto [hec, hn] = co_await http::async_read_header(c->sock, buf, p, asio::as_tuple(asio::use_awaitable));
    if (hec) {
      if (aborted())
        r.st = stage::cancelled;
      else if (hec.category() == http::make_error_code(http::error::end_of_stream).category())
        r.st = stage::notHTTP;  // a broken or endless header
      else
        r.st = stage::broke;  // reset while the answer was on its way
      r.ec = hec;
      co_return r;
    }
    r.status = static_cast<int>(p.get().result_int());
    if (auto it = p.get().find(http::field::location); it != p.get().end())
      r.location = std::string(it->value());

    std::array<char, 64 * 1024> chunk;
    while (!p.is_done() && r.body.size() < kSkBodyLimit) {
      std::size_t room = std::min(chunk.size(), kSkBodyLimit - r.body.size());
      p.get().body().data = chunk.data();
      p.get().body().size = room;
      auto [bec, bn] = co_await http::async_read(c->sock, buf, p, asio::as_tuple(asio::use_awaitable));
      if (bec == http::error::need_buffer) bec = {};
      if (bec) {
        r.st = aborted() ? stage::cancelled : stage::body;
        r.ec = bec;
        r.body.clear();
        co_return r;
      }
      r.body.append(chunk.data(), room - p.get().body().size);
    }
    // Anything beyond the limit is left unread; closing the connection
    // drops it.
    r.st = stage::answered;
    co_return r;
  } catch (const std::exception&) {
    r = rawResult{};
    r.st = stage::notHTTP;
    co_return r;
  }
}

std::string accessMessage(bool withToken) {
  return withToken ? "The Signal K server refused the access token. Check that it is complete, not "
                     "expired, and allows reading."
                   : "The Signal K server requires an access token. Create one on the server and "
                     "enter it in the settings.";
}

// ------------------------------------------------------------ URLs

struct urlParts {
  std::string scheme;     // lower case
  std::string authority;  // host and port as written (no user info)
  std::string hostname;   // without brackets and port; "%25" read as "%"
  std::string port;       // as written; empty when none
};

bool splitAuthority(std::string_view auth, urlParts& u) {
  if (std::size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  u.authority = std::string(auth);
  std::string_view hostPart;
  if (!auth.empty() && auth.front() == '[') {
    std::size_t close = auth.find(']');
    if (close == std::string_view::npos) return false;
    hostPart = auth.substr(1, close - 1);
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      u.port = std::string(rest.substr(1));
    }
  } else {
    std::size_t colon = auth.rfind(':');
    hostPart = auth.substr(0, colon);
    if (colon != std::string_view::npos) u.port = std::string(auth.substr(colon + 1));
  }
  for (char c : u.port)
    if (c < '0' || c > '9') return false;
  for (char c : hostPart)
    if (c == ' ' || c == '/' || c == '\\') return false;
  u.hostname = replaceAll(std::string(hostPart), "%25", "%");
  return true;
}

// Splits an absolute URL, or resolves a reference against base.
std::optional<urlParts> parseURL(std::string_view ref, const urlParts* base) {
  for (unsigned char c : ref)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  urlParts u;
  std::string_view rest = ref;
  // A scheme: a letter, then letters, digits, "+", "-", "." up to a colon.
  std::size_t i = 0;
  if (!ref.empty() && std::isalpha(static_cast<unsigned char>(ref[0]))) {
    while (i < ref.size() && (std::isalnum(static_cast<unsigned char>(ref[i])) || ref[i] == '+' ||
                              ref[i] == '-' || ref[i] == '.'))
      ++i;
    if (i < ref.size() && ref[i] == ':') {
      u.scheme = toLower(ref.substr(0, i));
      rest = ref.substr(i + 1);
    } else {
      i = 0;
    }
  }
  if (u.scheme.empty()) {
    if (!base) return std::nullopt;
    u.scheme = base->scheme;
    if (rest.substr(0, 2) != "//") {
      // A path: same scheme, host and port as the request.
      u.authority = base->authority;
      u.hostname = base->hostname;
      u.port = base->port;
      return u;
    }
  }
  if (rest.substr(0, 2) != "//") return u;  // no host part (for example mailto:)
  rest.remove_prefix(2);
  std::size_t end = rest.find_first_of("/?#");
  if (!splitAuthority(rest.substr(0, end), u)) return std::nullopt;
  return u;
}

std::string portOfParts(const urlParts& u) {
  if (!u.port.empty()) return u.port;
  if (u.scheme == "http") return "80";
  if (u.scheme == "https") return "443";
  return {};
}

}  // namespace

// ------------------------------------------------------------ public

std::string skAddress(std::string_view host, int port) {
  std::string p = std::to_string(port);
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + p;
  return std::string(host) + ":" + p;
}

std::optional<std::string> skURL(const Config& cfg, std::string_view path) {
  if (!splitHost(cfg.Host) || cfg.Port < 1 || cfg.Port > 65535) return std::nullopt;
  return "http://" + replaceAll(skAddress(cfg.Host, cfg.Port), "%", "%25") + std::string(path);
}

skError skNetError(const error_code& ec, std::string_view address) {
  std::string m = friendlyNetErr(ec, address);
  m = replaceAll(std::move(m), "the NMEA device's network output is enabled",
                 "the Signal K server is running");
  m = replaceAll(std::move(m), "the NMEA device", "the Signal K server");
  return {"disconnected", std::move(m)};
}

bool mentionsHTTPSPort(std::string_view body) {
  std::string b = toLower(body);
  return b.find("http request to an https server") != std::string::npos ||
         b.find("plain http request was sent to https port") != std::string::npos ||
         b.find("speaking plain http to an ssl-enabled") != std::string::npos;
}

std::string portOf(std::string_view url) {
  auto u = parseURL(url, nullptr);
  return u ? portOfParts(*u) : std::string();
}

skError redirectError(std::string_view location, std::string_view requestURL, std::string_view host) {
  auto req = parseURL(requestURL, nullptr);
  if (location.empty() || !req) return errNotSignalK;
  auto target = parseURL(location, &*req);
  if (!target) return errNotSignalK;
  if (toLower(target->hostname) == toLower(host)) {
    if (target->scheme == "https") return errHTTPS;
    // The server sends us to a page of its own (a web interface).
    if (portOfParts(*target) == portOfParts(*req)) return errNotSignalK;
  }
  return {"not_signalk",
          "This address redirects to " + sanitize(target->scheme + "://" + target->authority) +
              ". If that is a Wi-Fi login page, log in to the network first. Otherwise check the "
              "address and the port of your Signal K server (usually 3000)."};
}

asio::awaitable<skAnswer> skGet(CancelPtr tok, Config cfg, std::string path) {
  if (!tok) tok = Cancel::make();
  std::string addr = skAddress(cfg.Host, cfg.Port);
  auto url = skURL(cfg, path);
  auto host = splitHost(cfg.Host);
  if (!url || !host) co_return skAnswer{{}, 0, skError{"disconnected", kBadHost}};
  if (!tokenSendable(cfg.Token))
    co_return skAnswer{
        {}, 0, skError{"access_denied", "The access token contains a space or an unusual character. Copy it again."}};

  // The request, its deadline timer and the closing of its socket all run
  // on one strand, so nothing of it is touched from two threads at once.
  asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
  CancelPtr reqTok = tok->childWithDeadline(strand, kSkRequestTimeout);
  // The Host header carries no zone.
  std::string port = std::to_string(cfg.Port);
  std::string hostHeader = host->v6 ? "[" + host->addr + "]:" + port : host->addr + ":" + port;
  rawResult r = co_await asio::co_spawn(
      strand, attempt(reqTok, *host, hostHeader, port, path, cfg.Token), asio::use_awaitable);
  reqTok->cancel();  // releases the deadline timer now

  skAnswer a;
  switch (r.st) {
    case stage::cancelled:
      // The caller's stop ends here too; callers ignore what comes after it.
      a.err = tok->cancelled() ? errNotSignalK : skNetError(asio::error::timed_out, addr);
      co_return a;
    case stage::dial:
      a.err = skNetError(r.ec, addr);
      co_return a;
    case stage::broke: {
      bool tls = co_await speaksTLS(tok, addr);
      a.err = tls ? errHTTPS
                  : skError{"disconnected", "The connection to " + addr + " was closed before it answered."};
      co_return a;
    }
    case stage::notHTTP:
      a.err = r.tlsAlert ? errHTTPS : errNotSignalK;
      co_return a;
    case stage::body:
      a.err = skNetError(r.ec, addr);
      co_return a;
    case stage::answered:
      break;
  }
  a.status = r.status;
  if (r.status == 401 || r.status == 403) {
    a.err = skError{"access_denied", accessMessage(!cfg.Token.empty())};
  } else if (r.status >= 500) {
    a.err = skError{"server_error", "The Signal K server reports an internal error (" +
                                        std::to_string(r.status) + "). Try restarting it."};
  } else if (r.status == 400 && mentionsHTTPSPort(r.body)) {
    a.err = errHTTPS;
  } else if (r.status >= 300 && r.status <= 399) {
    a.err = redirectError(r.location, *url, cfg.Host);
  } else {
    a.body = std::move(r.body);
  }
  co_return a;
}

skDiscovery parseDiscovery(int status, std::string_view body) {
  skDiscovery d;
  if (status != 200) {
    d.err = errNotSignalK;
    return d;
  }
  auto parsed = parseExactlyOne(body);
  const nlohmann::json doc = parsed ? std::move(*parsed) : nlohmann::json();
  const nlohmann::json* endpoints = findMember(doc, "endpoints");
  const nlohmann::json* server = findMember(doc, "server");
  std::string id, version;
  bool ok = doc.is_object() && (!endpoints || endpoints->is_null() || endpoints->is_object()) &&
            (!server || server->is_null() ||
             (server->is_object() && readMember(*server, "id", id) && readMember(*server, "version", version)));
  if (!ok || !endpoints || !endpoints->is_object() || !endpoints->contains("v1")) {
    d.err = errNotSignalK;
    return d;
  }
  d.desc = std::string(trimSpace(sanitize(id + " " + version)));
  d.id = std::string(trimSpace(sanitize(id)));
  d.version = std::string(trimSpace(sanitize(version)));
  return d;
}

asio::awaitable<skDiscovery> skDiscover(CancelPtr tok, Config cfg) {
  skAnswer a = co_await skGet(std::move(tok), std::move(cfg), "/signalk");
  if (a.err) co_return skDiscovery{{}, {}, {}, std::move(a.err)};
  co_return parseDiscovery(a.status, a.body);
}

// ------------------------------------------------------------ TLS probe

namespace {

asio::awaitable<bool> tlsAttempt(CancelPtr tok, std::string host, std::string port,
                                 std::string serverName) {
  try {
    auto c = std::make_shared<conn>(co_await asio::this_coro::executor);
    CancelRegistration reg = closeOnCancel(tok, c);
    if (co_await dial(c, tok, host, port)) co_return false;
    if (tok->cancelled()) co_return false;
    bool ok = co_await platform::tlsHandshake(c->sock, std::move(serverName));
    co_return ok && !tok->cancelled();
  } catch (const std::exception&) {
    co_return false;
  }
}

}  // namespace

asio::awaitable<bool> speaksTLS(CancelPtr tok, std::string address) {
  if (!tok) tok = Cancel::make();
  // "host:port" or "[v6%zone]:port".
  std::string host, port;
  if (!address.empty() && address.front() == '[') {
    std::size_t close = address.find("]:");
    if (close == std::string::npos) co_return false;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    std::size_t colon = address.rfind(':');
    if (colon == std::string::npos) co_return false;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (tok->cancelled()) co_return false;
  error_code ec;
  asio::ip::make_address(host, ec);
  std::string sni = ec ? host : std::string();  // SNI is for names only
  asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
  CancelPtr lim = tok->childWithDeadline(strand, kSkTLSTimeout);
  bool ok = co_await asio::co_spawn(strand, tlsAttempt(lim, host, port, sni), asio::use_awaitable);
  lim->cancel();
  co_return ok;
}

}  // namespace zelvar
