// The HTTP/1.1 server on Boost.Beast and the single-instance probe client.
// This is the only place that speaks HTTP on the wire; the routes and
// handlers (server_handlers.cpp) see only HttpRequest and HttpResponse.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <boost/intrusive/list.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/memory.h"
#include "server.h"
#include "version.h"
#include "text.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace zelvar {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A header must arrive whole within this time; nothing else is timed.
constexpr auto kHeaderTimeout = std::chrono::seconds(5);
// Large enough for the cookies that browsers send to localhost.
constexpr std::uint32_t kHeaderLimit = 1024 * 1024;
// A longer body is not read to its end: the connection is closed after the
// reply instead.
constexpr std::uint64_t kDiscardLimit = 256 * 1024;
// How much a connection buffers ahead (pipelined requests) while a handler
// runs.
constexpr std::size_t kAheadLimit = 64 * 1024;
constexpr std::size_t kReadChunk = 4096;
// After our side closed, unread input is drained this long so that the
// client sees the reply rather than a reset.
constexpr auto kLinger = std::chrono::milliseconds(500);

// Errors of the request parser that mean a malformed request (as opposed to
// a connection that ended).
bool isMalformed(const error_code& ec) {
  static const auto& httpCategory = http::make_error_code(http::error::bad_method).category();
  return ec.category() == httpCategory && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

// Accept failures that pass: out of descriptors or memory for a moment, or a
// connection that died in the queue.
bool transientAcceptError(const error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == asio::error::no_descriptors || ec == errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::interrupted || ec == asio::error::try_again ||
         ec == asio::error::would_block || ec == asio::error::timed_out ||
         ec == errc::protocol_error || ec == asio::error::network_down ||
         ec == asio::error::network_unreachable || ec == asio::error::host_unreachable ||
         ec == asio::error::no_protocol_option || ec == errc::operation_not_supported;
}

// Header bytes that all connections together may hold beyond kSmallHeader
// each: many clients sending near-limit headers at once get 431 rather than
// each holding a megabyte.
constexpr std::size_t kSmallHeader = 16 * 1024;
constexpr std::size_t kLargeHeaderBudget = 64 * 1024 * 1024;
// One header line (name and value) of this size or more is refused like an
// oversized header.
constexpr std::size_t kFieldLimit = 64 * 1024;
std::atomic<std::size_t> largeHeaderBytes{0};

// The open connections of one server, held to its limit. Those idle between
// requests and those reading a request's body are queued, each in the order
// in which it became so. At the limit a new connection takes the place of
// the one idle longest, else of the one whose body has been read longest;
// one that reads a header (which has its time-out), runs a handler or
// writes a reply is never closed for it.
class ConnTable : public std::enable_shared_from_this<ConnTable> {
 public:
  struct Seat;
  using Queue = boost::intrusive::list<Seat>;

  // One connection's place. Made by admit; lives while its session runs.
  struct Seat : boost::intrusive::list_base_hook<>, std::enable_shared_from_this<Seat> {
    Seat(asio::any_io_executor e, std::shared_ptr<ConnTable> t) : ex(std::move(e)), table(std::move(t)) {}
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;
    ~Seat() { table->leave(*this); }
    // The connection waits between requests, reads a body, or does anything
    // else; false when it has been closed for a newcomer (it ends then).
    bool idle() { return table->move(*this, &table->idle_); }
    bool body() { return table->move(*this, &table->bodies_); }
    bool busy() { return table->move(*this, nullptr); }

    const asio::any_io_executor ex;  // the connection's event loop
    tcp::socket* sock = nullptr;     // used on ex only; null once the session ended

   private:
    friend class ConnTable;
    const std::shared_ptr<ConnTable> table;
    // Under the table's lock:
    Queue* queue = nullptr;  // idle_, bodies_ or none
    bool placed = false;     // counted in open_
  };

  explicit ConnTable(std::size_t limit) : limit_(limit) {}

  // A place for a new connection that will run on `ex`. At the limit, the
  // connection it takes the place of is closed first (on its own loop; this
  // waits until it is). Null when no connection can make room: the new one
  // is refused.
  asio::awaitable<std::shared_ptr<Seat>> admit(asio::any_io_executor ex) {
    auto seat = std::make_shared<Seat>(std::move(ex), shared_from_this());
    for (;;) {
      std::shared_ptr<Seat> gone;
      {
        std::lock_guard g(mu_);
        if (open_ < limit_) {
          ++open_;
          seat->placed = true;
          co_return seat;
        }
        Queue& q = idle_.empty() ? bodies_ : idle_;
        if (q.empty()) co_return nullptr;
        Seat& v = q.front();
        q.pop_front();
        v.queue = nullptr;
        v.placed = false;
        --open_;
        // Null when its session has just ended: its socket is closed then.
        gone = v.weak_from_this().lock();
      }
      if (gone) co_await asio::co_spawn(gone->ex, closeSeat(gone), asio::use_awaitable);
    }
  }

 private:
  static asio::awaitable<void> closeSeat(std::shared_ptr<Seat> seat) {
    error_code ig;
    if (seat->sock) seat->sock->close(ig);  // its pending read ends, and so does its session
    co_return;
  }

  bool move(Seat& s, Queue* to) {
    std::lock_guard g(mu_);
    if (!s.placed) return false;
    if (s.queue) s.queue->erase(s.queue->iterator_to(s));
    s.queue = to;
    if (to) to->push_back(s);
    return true;
  }

  void leave(Seat& s) {
    std::lock_guard g(mu_);
    if (s.queue) s.queue->erase(s.queue->iterator_to(s));
    s.queue = nullptr;
    if (s.placed) --open_;
    s.placed = false;
  }

  const std::size_t limit_;
  std::mutex mu_;
  std::size_t open_ = 0;
  Queue idle_, bodies_;
};

struct Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  ~Conn() { hold(0); }
  // Draws the part of `capacity` above kSmallHeader from the shared budget;
  // false when the budget is spent (nothing is drawn then).
  bool hold(std::size_t capacity) {
    std::size_t want = capacity > kSmallHeader ? capacity - kSmallHeader : 0;
    if (want > held) {
      std::size_t more = want - held;
      if (largeHeaderBytes.fetch_add(more) + more > kLargeHeaderBudget) {
        largeHeaderBytes.fetch_sub(more);
        return false;
      }
    } else {
      largeHeaderBytes.fetch_sub(held - want);
    }
    held = want;
    return true;
  }
  // Gives back what a large request made the buffer grow to, keeping only
  // bytes already received (a pipelined request): between requests a
  // connection holds at most one read's worth of buffer.
  void release() {
    if (buf.capacity() > kSmallHeader) buf.shrink_to_fit();
    hold(buf.capacity());
  }
  beast::tcp_stream stream;
  beast::flat_buffer buf;
  std::size_t held = 0;  // drawn from largeHeaderBytes
  std::string head;      // the reply's status line and header, reused
  // A read saw the client end its side (or fail): no more bytes come, and no
  // read may wait for them. After an end of stream has been read once, the
  // event loop's poller does not wake a later read for it again.
  bool ended = false;
};

// A Host value: uri-host [":" port]. A comma is refused although a name may
// hold one: it means two values joined into one field.
bool validHost(std::string_view h) {
  std::string_view name = h, port;
  if (h.starts_with('[')) {
    std::size_t close = h.find(']');
    if (close == std::string_view::npos) return false;
    name = h.substr(1, close - 1);
    port = h.substr(close + 1);
    if (!port.empty() && !port.starts_with(':')) return false;
    if (!name.empty() && name.find_first_not_of("0123456789abcdefABCDEFvV:._~-!$&'()*+;=") != std::string_view::npos)
      return false;
  } else {
    std::size_t colon = h.find(':');
    name = h.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view() : h.substr(colon);
    for (char c : name) {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alnum && std::string_view("-._~%!$&'()*+;=").find(c) == std::string_view::npos) return false;
    }
  }
  if (!port.empty()) port.remove_prefix(1);
  return !name.empty() && port.find_first_not_of("0123456789") == std::string_view::npos;
}

// Parses one request straight into an HttpRequest: the fields go to the
// request's list as they are read, the body is kept up to kBodyLimit and
// counted beyond it.
class RequestReader final : public http::basic_parser<true> {
 public:
  RequestReader() {
    header_limit(kHeaderLimit);
    body_limit(boost::none);  // the body is limited as it is read
  }
  HttpRequest req;
  unsigned version = 11;
  int hosts = 0;
  std::uint64_t bodyBytes = 0;
  bool transferEncoding = false;
  std::size_t lfChecked = 0;  // bytes of the unparsed rest known to hold no bare LF

  // An HTTP/1.0 request with Transfer-Encoding may have been framed wrongly
  // on its way: it is answered, then the connection closes.
  bool keepConnection() const { return keep_alive() && !(version < 11 && transferEncoding); }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int v,
                       error_code&) override {
    req.method.assign(method.data(), method.size());
    req.target.assign(target.data(), target.size());
    version = static_cast<unsigned>(v);
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     error_code& ec) override {
    if (name.size() + value.size() >= kFieldLimit) {
      ec = http::error::header_limit;
      return;
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    std::string_view n(name.data(), name.size());
    std::string_view v(value.data(), value.size());
    req.headers.emplace_back(std::string(n), std::string(v));
    if (equalFold(n, "Host")) {
      ++hosts;
      if (!validHost(v)) ec = http::error::bad_value;
    } else if (equalFold(n, "Transfer-Encoding")) {
      transferEncoding = true;
      // The codings of all such fields form one list; the last one counts.
      for (std::size_t end = v.size(); end > 0;) {
        std::size_t comma = v.rfind(',', end - 1);
        std::size_t from = comma == std::string_view::npos ? 0 : comma + 1;
        std::string_view coding = v.substr(from, end - from);
        while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
        while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
        if (!coding.empty()) {
          lastCoding.assign(coding);
          break;
        }
        end = comma == std::string_view::npos ? 0 : comma;
      }
    }
  }
  // A body whose last coding is not chunked has no length that both sides
  // agree on.
  void on_header_impl(error_code& ec) override {
    if (transferEncoding && !equalFold(lastCoding, "chunked")) ec = http::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code&) override {
    std::size_t room = kBodyLimit - std::min(kBodyLimit, req.body.size());
    req.body.append(body.data(), std::min(body.size(), room));
    bodyBytes += body.size();
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::string lastCoding;
};

// True when the rest that the parser left holds a line ending in LF without
// CR. The parser leaves only lines of the header or of the chunk framing,
// which it waits for until a CRLF comes: such a line would never end.
bool bareLineFeed(const beast::flat_buffer& buf, std::size_t& checked) {
  std::string_view rest(static_cast<const char*>(buf.data().data()), buf.size());
  for (std::size_t i = checked; i < rest.size(); ++i)
    if (rest[i] == '\n' && (i == 0 || rest[i - 1] != '\r')) return true;
  checked = rest.size();
  return false;
}

// Feeds what the connection has buffered to the parser; need_more is no
// error.
error_code parseBuffered(Conn& c, RequestReader& p) {
  error_code ec;
  while (c.buf.size() > 0 && !p.is_done()) {
    std::size_t used = p.put(c.buf.data(), ec);
    c.buf.consume(used);
    if (used > 0) p.lfChecked = 0;
    if (ec == http::error::need_more)
      return bareLineFeed(c.buf, p.lfChecked) ? error_code(http::error::bad_line_ending) : error_code();
    if (ec) return ec;
    if (used == 0 || (!p.eager() && p.is_header_done())) break;
  }
  return ec;
}

// Reads more bytes into the connection's buffer. A buffer that would grow
// past kSmallHeader draws from the shared budget; header_limit when spent.
asio::awaitable<error_code> readMore(Conn& c, const RequestReader& p) {
  if (c.ended)
    co_return p.got_some() || c.buf.size() > 0 ? http::error::partial_message : http::error::end_of_stream;
  // The buffer grows as flat_buffer grows it: to twice its content, at
  // least by one read. The budget is asked before the allocation.
  const std::size_t len = c.buf.size();
  if (kReadChunk > c.buf.capacity() - len && !c.hold(std::max(2 * len, len + kReadChunk)))
    co_return http::error::header_limit;
  auto space = c.buf.prepare(kReadChunk);
  c.hold(c.buf.capacity());
  auto [ec, n] = co_await c.stream.async_read_some(space, kTuple);
  c.buf.commit(n);
  if (ec) c.ended = true;
  if (ec == asio::error::eof)
    co_return p.got_some() || c.buf.size() > 0 ? http::error::partial_message : http::error::end_of_stream;
  co_return ec;
}

// Reads until the request's header is complete, within kHeaderTimeout of
// the first read it needs. A header that is in the buffer already (the
// usual case: it came with the read that woke the connection) sets no clock
// at all, which spares the event loop's timer lock twice per request. The
// stream leaves with no time-out set. Empty lines before the request line
// are skipped (some clients send a CRLF after a body); when nothing else
// came, the connection is idle again, with no clock.
asio::awaitable<error_code> readHeader(Conn& c, RequestReader& p) {
  bool timed = false;
  error_code ec;
  for (;;) {
    bool idle = false, loneCR = false;
    if (!p.got_some()) {
      std::string_view b(static_cast<const char*>(c.buf.data().data()), c.buf.size());
      std::size_t n = 0;
      while (n < b.size() && (b[n] == '\n' || (b[n] == '\r' && n + 1 < b.size() && b[n + 1] == '\n')))
        n += b[n] == '\r' ? 2 : 1;
      c.buf.consume(n);
      idle = n > 0 && c.buf.size() == 0;
      // A CR alone may be the start of one more empty line.
      loneCR = c.buf.size() == 1 && b[n] == '\r';
    }
    if (!loneCR && ((ec = parseBuffered(c, p)) || p.is_header_done())) break;
    if (idle && timed) {
      c.stream.expires_never();
      timed = false;
    } else if (!idle && !timed) {
      c.stream.expires_after(kHeaderTimeout);
      timed = true;
    }
    if ((ec = co_await readMore(c, p))) break;
  }
  if (timed) c.stream.expires_never();
  co_return ec;
}

// Watches the connection while a handler runs, so that the request's token
// is cancelled when the client goes away; bytes that arrive meanwhile (a
// pipelined request) are kept in the connection's buffer. The watch starts
// only once the handler looks at the token: most handlers answer at once and
// never do, and then no read is started and cancelled for them.
struct Watch {
  Watch(Conn& c_, CancelPtr cancel_) : c(c_), cancel(std::move(cancel_)), done(c_.stream.get_executor()) {}
  Conn& c;
  CancelPtr cancel;
  asio::steady_timer done;  // the session waits on it for a pending read
  bool started = false;
  bool reading = false;
  bool finished = false;  // the handler has returned; the session goes on
};

// On the connection's loop.
void watchRead(const std::shared_ptr<Watch>& w) {
  if (w->finished || w->c.buf.size() >= kAheadLimit) return;
  w->reading = true;
  w->c.stream.async_read_some(w->c.buf.prepare(kReadChunk), [w](error_code ec, std::size_t n) {
    w->reading = false;
    w->c.buf.commit(n);
    if (ec && ec != asio::error::operation_aborted) w->c.ended = true;
    if (w->finished) {
      w->done.cancel();
      return;
    }
    if (ec) {
      w->cancel->cancel();  // the client went away
      return;
    }
    watchRead(w);
  });
}

// Runs the handler; a handler that throws gets a 500.
asio::awaitable<void> runHandler(Conn& c, const RequestHandler& handler, HttpRequest req, HttpResponse& out) {
  auto w = std::make_shared<Watch>(c, Cancel::make());
  w->cancel->onFirstUse([weak = std::weak_ptr<Watch>(w), ex = c.stream.get_executor()] {
    asio::post(ex, [weak] {
      auto w = weak.lock();
      if (!w || w->started || w->finished) return;
      w->started = true;
      watchRead(w);
    });
  });
  req.cancel = w->cancel;
  try {
    out = co_await handler(std::move(req));
  } catch (...) {
    out = HttpResponse{};
    writeError(out, 500, "500 Internal Server Error");
  }
  w->finished = true;
  if (w->reading) {
    // The read ends at once and wakes us; the buffer is ours again after it.
    error_code ig;
    c.stream.socket().cancel(ig);
    w->done.expires_at(asio::steady_timer::time_point::max());
    co_await w->done.async_wait(kTuple);
  }
}

// Closes our side; unread input is drained for a moment first, so that the
// client reads the reply instead of a reset.
asio::awaitable<void> closeGracefully(Conn& c) {
  error_code ig;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ig);
  c.stream.expires_after(kLinger);
  std::array<char, 2048> drain;
  while (!c.ended) {
    auto [ec, n] = co_await c.stream.async_read_some(asio::buffer(drain), kTuple);
    if (ec) break;
  }
  c.stream.socket().close(ig);
}

bool isHeader(std::string_view a, std::string_view b) { return equalFold(a, b); }

// Writes a reply as HTTP/1.1: the status line and the handler's headers in
// their order, then Connection (when the connection closes, or for a kept
// HTTP/1.0 connection) and Content-Length, which replace the handler's own
// values of these two, then the body; for HEAD the header only.
asio::awaitable<error_code> writeReply(Conn& c, HttpResponse& r, unsigned version, bool keepAlive,
                                       bool head) {
  const bool bodyAllowed = !(r.status / 100 == 1 || r.status == 204 || r.status == 304);
  const bool setConnection = !keepAlive || version == 10;
  std::string& h = c.head;
  h.clear();
  h.append("HTTP/1.1 ").append(std::to_string(r.status)).append(" ");
  auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(r.status)));
  h.append(reason.data(), reason.size()).append("\r\n");
  for (const auto& [n, v] : r.headers) {
    if (setConnection && isHeader(n, "Connection")) continue;
    if (bodyAllowed && isHeader(n, "Content-Length")) continue;
    h.append(n).append(": ").append(v).append("\r\n");
  }
  if (!keepAlive)
    h.append("Connection: close\r\n");
  else if (version == 10)
    h.append("Connection: keep-alive\r\n");
  // HEAD gets the headers of GET, body length included, and no body.
  if (bodyAllowed) h.append("Content-Length: ").append(std::to_string(r.body.size())).append("\r\n");
  h.append("\r\n");
  std::array<asio::const_buffer, 2> bufs{asio::buffer(h), asio::const_buffer()};
  if (bodyAllowed && !head) bufs[1] = asio::buffer(r.body);
  auto [ec, n] = co_await asio::async_write(c.stream, bufs, kTuple);
  // A large reply (the settings page) does not leave its size behind.
  if (h.capacity() > 4096) std::string().swap(h);
  co_return ec;
}

// The server's own answer to a request it cannot serve; the connection is
// closed after it.
asio::awaitable<void> refuse(Conn& c, int status, std::string_view text) {
  HttpResponse r;
  writeError(r, status, text);
  co_await writeReply(c, r, 11, false, false);
  co_await closeGracefully(c);
}

// A client that waits for "100 Continue" before it sends the body is told
// first whether the request would be refused (the guard, a bad path): then
// it gets that answer instead and the connection closes, its body unread.
// True when the body is to be read.
asio::awaitable<bool> screened(Conn& c, const RequestHandler& handler, const HttpRequest& req, unsigned version,
                               bool head) {
  HttpResponse r;
  if (!handler.screen || handler.screen(r, req)) co_return true;
  if (!(co_await writeReply(c, r, version, false, head))) co_await closeGracefully(c);
  co_return false;
}

// Turns an absolute-form target (http://host/path) into its path; the host
// of the target then replaces the Host header. False when malformed.
bool absoluteForm(HttpRequest& req) {
  std::string_view t = req.target;
  std::size_t skip = 0;
  if (t.size() >= 7 && equalFold(t.substr(0, 7), "http://"))
    skip = 7;
  else if (t.size() >= 8 && equalFold(t.substr(0, 8), "https://"))
    skip = 8;
  else
    return true;
  std::string_view rest = t.substr(skip);
  std::size_t slash = rest.find_first_of("/?");
  std::string authority(rest.substr(0, slash));
  if (!validHost(authority)) return false;
  std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (path[0] == '?') path.insert(0, "/");
  bool replaced = false;
  for (auto& [n, v] : req.headers) {
    if (equalFold(n, "Host")) {
      v = authority;
      replaced = true;
    }
  }
  if (!replaced) req.headers.emplace_back("Host", authority);
  req.target = std::move(path);
  return true;
}

asio::awaitable<void> session(tcp::socket sock, std::shared_ptr<const RequestHandler> handler,
                              ConnTable::Seat& seat) {
  Conn c(std::move(sock));
  // The seat may close the socket for a newcomer while the session runs.
  seat.sock = &c.stream.socket();
  struct Unseat {
    ConnTable::Seat& s;
    ~Unseat() { s.sock = nullptr; }
  } unseat{seat};
  bool first = true;
  for (;;) {
    if (!first && c.buf.size() == 0) {
      // The client has ended its side and every request it sent is answered.
      if (c.ended) break;
      // Between requests a connection may stay idle for as long as the
      // client likes (no time-out is set here: readHeader leaves none); the
      // header clock starts with the next request's first byte. Meanwhile
      // it is the first to be closed for a newcomer at the limit.
      if (!seat.idle()) break;
      auto [ec, n] = co_await c.stream.async_read_some(c.buf.prepare(kReadChunk), kTuple);
      if (ec || !seat.busy()) break;
      c.buf.commit(n);
    }
    first = false;

    RequestReader p;
    error_code hec = co_await readHeader(c, p);
    if (hec) {
      if (hec == http::error::header_limit)
        co_await refuse(c, 431, "431 Request Header Fields Too Large");
      else if (isMalformed(hec))
        co_await refuse(c, 400, "400 Bad Request");
      break;
    }

    const unsigned version = p.version;  // the parser takes 1.0 and 1.1 only
    // HTTP/1.1 requires exactly one Host header; the guard relies on it.
    if (p.hosts > 1 || (p.hosts == 0 && version >= 11) || !absoluteForm(p.req)) {
      co_await refuse(c, 400, "400 Bad Request");
      break;
    }
    bool keepAlive = p.keepConnection();
    const bool head = p.req.method == "HEAD";
    const bool expectContinue = version >= 11 && equalFold(p.req.header("Expect"), "100-continue");

    // The body: the first kBodyLimit bytes are kept, the rest is discarded;
    // past kDiscardLimit reading stops and the connection closes after the
    // reply.
    if (!p.is_done()) {
      if (expectContinue && !(co_await screened(c, *handler, p.req, version, head))) break;
      if (expectContinue) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(kContinue), kTuple);
        if (ec) break;
      }
      p.eager(true);
      // A body has no time-out: at the limit, one that stalls is closed for a
      // newcomer once no connection is idle.
      if (!seat.body()) break;
      bool failed = false;
      for (;;) {
        error_code ec = parseBuffered(c, p);
        if (!ec && (p.is_done() || p.bodyBytes > kDiscardLimit)) break;
        if (!ec) ec = co_await readMore(c, p);
        if (ec) {
          if (isMalformed(ec)) co_await refuse(c, 400, "400 Bad Request");
          failed = true;
          break;
        }
      }
      if (failed || !seat.busy()) break;
      if (!p.is_done()) keepAlive = false;
    }
    // The request is read: what its header made the buffer grow to goes back.
    c.release();

    HttpResponse res;
    co_await runHandler(c, *handler, std::move(p.req), res);

    error_code wec = co_await writeReply(c, res, version, keepAlive, head);
    if (wec) break;
    if (!keepAlive) {
      co_await closeGracefully(c);
      co_return;
    }
  }
  error_code ig;
  c.stream.socket().shutdown(tcp::socket::shutdown_both, ig);
  c.stream.socket().close(ig);
}

// A burst: this many connections open at once. What they freed stays in the
// allocator's free lists; it goes back to the system once fewer than half of
// that are left open (a page may keep a connection or two open for good).
constexpr int kBurst = 8;
std::atomic<int> openConns{0};
std::atomic<int> peakConns{0};  // the most open at once since the last burst ended

void connOpened() {
  const int n = openConns.fetch_add(1) + 1;
  int peak = peakConns.load();
  while (n > peak && !peakConns.compare_exchange_weak(peak, n)) {
  }
}

void connClosed() {
  if (openConns.fetch_sub(1) - 1 < kBurst / 2 && peakConns.load() >= kBurst && peakConns.exchange(0) >= kBurst)
    platform::releaseFreeMemory();
}

asio::awaitable<void> guardedSession(tcp::socket sock, std::shared_ptr<const RequestHandler> handler,
                                     std::shared_ptr<ConnTable::Seat> seat) {
  connOpened();
  try {
    co_await session(std::move(sock), std::move(handler), *seat);
  } catch (...) {
    // Out of memory or the like: this connection ends, the others go on.
  }
  connClosed();
}

}  // namespace

std::size_t connectionLimit(std::size_t descriptors) {
  // Left for the input, the settings file, the console, the connection
  // tests, name lookups (up to 16 at once) and the event loops' pollers (3
  // descriptors each on Linux), with room to spare.
  constexpr std::size_t kSpare = 128;
  return descriptors > 2 * kSpare ? descriptors - kSpare : descriptors / 2;
}

asio::awaitable<error_code> serveHttp(tcp::acceptor& acceptor, RequestHandler handler,
                                      std::vector<asio::any_io_executor> loops, std::size_t maxConnections) {
  if (loops.empty()) co_return asio::error::invalid_argument;
  auto shared = std::make_shared<const RequestHandler>(std::move(handler));
  auto table = std::make_shared<ConnTable>(maxConnections);
  auto backoff = std::chrono::milliseconds(0);
  auto ex = co_await asio::this_coro::executor;
  std::size_t turn = 0;
  for (;;) {
    // The connections go to the loops in turn and stay there.
    asio::any_io_executor where = loops[turn++ % loops.size()];
    auto [ec, sock] = co_await acceptor.async_accept(where, kTuple);
    if (!ec) {
      backoff = std::chrono::milliseconds(0);
      auto seat = co_await table->admit(where);
      if (!seat) {
        // At the limit, and every connection is busy: refused.
        error_code ig;
        sock.close(ig);
        continue;
      }
      // The connection's task is made where it runs, so that its memory
      // comes from the heap of a thread that serves connections, not from
      // the accepting thread's.
      asio::post(where, [where, shared, seat = std::move(seat), sock = std::move(sock)]() mutable {
        asio::co_spawn(where, guardedSession(std::move(sock), shared, std::move(seat)), asio::detached);
      });
      continue;
    }
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return error_code{};
    if (!transientAcceptError(ec)) co_return ec;
    // Out of descriptors, for example: wait and try again (5 ms, doubling up
    // to 1 s) rather than stop serving.
    backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                   : std::min(backoff * 2, std::chrono::milliseconds(1000));
    asio::steady_timer t(ex, backoff);
    auto [tec] = co_await t.async_wait(kTuple);
    if (tec == asio::error::operation_aborted) co_return error_code{};
  }
}

RequestHandler App::handler() {
  return {[this](HttpRequest req) { return routes(std::move(req)); },
          [this](HttpResponse& w, const HttpRequest& req) { return screen(w, req); }};
}

namespace {

asio::awaitable<std::pair<std::string, bool>> ping(int port) {
  const std::pair<std::string, bool> notFound{"", false};
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // One deadline for connect, request and reply together.
  stream.expires_after(std::chrono::milliseconds(1500));
  tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  auto [cec] = co_await stream.async_connect(ep, kTuple);
  if (cec) co_return notFound;

  http::request<http::empty_body> req{http::verb::get, "/api/ping", 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::user_agent, std::string(kProgramId) + "/" + kVersion);
  req.set(http::field::connection, "close");
  auto [wec, wn] = co_await http::async_write(stream, req, kTuple);
  if (wec) co_return notFound;

  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.body_limit(1024 * 1024);
  auto [rec, rn] = co_await http::async_read(stream, buf, p, kTuple);
  error_code ig;
  stream.socket().close(ig);
  if (rec) co_return notFound;

  // The reply must be an object of strings only; the status is not looked at.
  std::optional<nlohmann::json> v = parseFirstValue(p.get().body());
  if (!v || !v->is_object()) co_return notFound;
  for (const auto& [k, m] : v->items())
    if (!m.is_string()) co_return notFound;
  auto app = v->find("app");
  if (app == v->end() || app->get<std::string>() != kProgramId) co_return notFound;
  auto ver = v->find("version");
  co_return std::pair<std::string, bool>{ver == v->end() ? "" : ver->get<std::string>(), true};
}

}  // namespace

asio::awaitable<std::pair<std::string, bool>> runningVersion(int port) {
  co_return co_await ping(port);
}

}  // namespace zelvar
