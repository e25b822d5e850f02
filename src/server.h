#pragma once
// The local web service: the application object with its request handlers,
// the routing table, the local-only guard, and the HTTP server that serves
// them on 127.0.0.1. Handlers are plain functions from a request to a
// response, so they can be tested without a socket; all HTTP protocol work
// stays inside server.cpp.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "asyncmutex.h"
#include "cancel.h"
#include "config.h"
#include "failover.h"
#include "server_readers.h"
#include "json.h"
#include "source.h"
#include "state.h"

namespace zelvar {

// The most of a request body that is kept for the handlers (the settings
// form is read through this limit); the rest of a longer body is discarded.
inline constexpr std::size_t kBodyLimit = 16384;

// The most bytes of the diagnostic report (256 KB).
inline constexpr std::size_t kReportLimit = 262144;

struct HttpRequest {
  std::string method;  // exactly as received ("GET", or "get")
  std::string target;  // path and query as received
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;    // at most kBodyLimit bytes: a longer body is cut there
  // The first header of that name (names compared without regard to case),
  // or empty text.
  std::string_view header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // Cancelled when the client goes away. May be null (no client to watch).
  CancelPtr cancel;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
  // Sets a header, replacing an earlier value of the same name (names
  // compared without regard to case) in its place.
  void set(std::string_view name, std::string_view value);
  // The value of a header, or empty text.
  std::string_view header(std::string_view name) const;
};

// A JSON reply: the writer's output plus a line feed, the JSON content type
// and "no-store"; 500 {"error":"internal error"} when encoding failed.
// Headers already on `r` stay.
void writeJSON(HttpResponse& r, int status, std::string body, bool encodedOk);
// A plain-text error reply: the text and a line feed, the plain-text content
// type and "nosniff". Headers already on `r` stay.
void writeError(HttpResponse& r, int status, std::string_view text);

// 405 "method not allowed" with the Allow header naming the methods that
// the resource takes ("GET, POST").
void writeMethodNotAllowed(HttpResponse& r, std::string_view allow);

// Answers one parsed request. Must not throw (an exception becomes a 500).
// `screen`, when set, sees a request's header before its body is read: false
// means refused, with the answer in the response (the server then answers
// without asking for the body, as for "Expect: 100-continue").
struct RequestHandler {
  using Respond = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest)>;
  using Screen = std::function<bool(HttpResponse&, const HttpRequest&)>;
  RequestHandler() = default;
  template <class F>
    requires std::is_invocable_r_v<boost::asio::awaitable<HttpResponse>, F&, HttpRequest>
  RequestHandler(F f) : respond(std::move(f)) {}
  RequestHandler(Respond r, Screen s) : respond(std::move(r)), screen(std::move(s)) {}
  boost::asio::awaitable<HttpResponse> operator()(HttpRequest r) const { return respond(std::move(r)); }
  Respond respond;
  Screen screen;
};

class App {
 public:
  App(int port, std::unique_ptr<ConfigStore> store, std::unique_ptr<State> state,
      std::unique_ptr<Source> src);

  const int port;
  std::unique_ptr<ConfigStore> store;
  std::unique_ptr<State> state;
  std::unique_ptr<Source> src;
  // The backup GPS's own input, on the main input's loop; idle (and empty)
  // while no backup is saved.
  std::unique_ptr<State> backupState;
  std::unique_ptr<Source> backupSrc;
  // Which of the two reports "/position" gives (its own lock).
  Failover failover;
  AsyncMutex opMu;
  // A search for devices is running (one at a time).
  std::atomic<bool> discovering{false};
  std::shared_mutex cfgMu;
  Config cfg;
  bool hasCfg = false;
  // The programs that read "/position" (its own lock; see server_readers.h).
  ReadTable readers;
  // When the program started (the shell sets it; by default when the App
  // was made).
  Instant started = Instant::now();
  // Shows one line on the console; set by the shell before serving starts
  // (empty: nothing is shown). The text has no line feed.
  std::function<void(std::string_view)> note;

  // A copy of the current settings and whether they were saved (shared side
  // of cfgMu).
  std::pair<Config, bool> saved();

  // The whole interface: routing, guard and handlers. Never throws.
  boost::asio::awaitable<HttpResponse> routes(HttpRequest req);
  // routes() as the handler that serveHttp takes.
  RequestHandler handler();

  // The local-only guard: true when the request may reach a guarded handler;
  // otherwise w holds the refusal (403 or 415).
  bool local(HttpResponse& w, const HttpRequest& r) const;
  // What routes() answers from the request's header alone (a bad path, a
  // redirect, the guard's refusal): false with that answer in w; true when
  // the handler is to run.
  bool screen(HttpResponse& w, const HttpRequest& r) const;

  // Request handlers; each fills the response writer w.
  boost::asio::awaitable<void> handlePosition(HttpResponse& w, const HttpRequest& r);
  boost::asio::awaitable<void> handlePing(HttpResponse& w, const HttpRequest& r);
  boost::asio::awaitable<void> handleStatus(HttpResponse& w, const HttpRequest& r);
  // GET reads the settings; POST validates, saves and restarts the input,
  // holding opMu (waiting for it) from before the file is written until the
  // reply is complete.
  boost::asio::awaitable<void> handleConfig(HttpResponse& w, const HttpRequest& r);
  boost::asio::awaitable<void> handleUI(HttpResponse& w, const HttpRequest& r);
  boost::asio::awaitable<void> handleFont(HttpResponse& w, const HttpRequest& r);
  boost::asio::awaitable<void> handleFavicon(HttpResponse& w, const HttpRequest& r);
  boost::asio::awaitable<void> handleCheck(HttpResponse& w, const HttpRequest& r);
  boost::asio::awaitable<void> handleTest(HttpResponse& w, const HttpRequest& r);
  // POST: searches the boat network for about 3 s and answers the devices
  // found; one search at a time, beside the running input.
  boost::asio::awaitable<void> handleDiscover(HttpResponse& w, const HttpRequest& r);
  // GET: the serial ports present.
  boost::asio::awaitable<void> handlePorts(HttpResponse& w, const HttpRequest& r);
  // GET: the diagnostic report (report()) as a text file to download.
  boost::asio::awaitable<void> handleReport(HttpResponse& w, const HttpRequest& r);

  // The diagnostic report at now: a text of at most kReportLimit bytes
  // whose cut parts say what was left out; never holds the token.
  std::string report(const Instant& now);

  // Reads and validates a settings form from the body (at most kBodyLimit
  // bytes of it): (settings, message), the message empty when usable. Carries
  // over the stored Signal K token when the form names the saved server and
  // leaves the token field empty.
  std::pair<Config, std::string> readConfigBody(const HttpRequest& r);

  // Reconnects the input after the computer woke up; false when the
  // operation lock was busy (the caller tries again).
  boost::asio::awaitable<bool> reconnect();
  // The report that "/position" gives at now, from main (the main input's
  // report at now) and backup (the backup's, or null to read it here), and
  // which input it is from. A switch is shown on the console.
  struct Chosen {
    PositionJSON report;
    FailoverPick pick;
  };
  Chosen choose(PositionJSON main, const PositionJSON* backup, const Instant& now);

  // Starts both inputs afresh for the settings c (the backup's only when c
  // has one; otherwise it is stopped and its state cleared). Hold opMu.
  boost::asio::awaitable<void> startInputs(const Config& c);
  // Stops both inputs and waits until they have ended.
  boost::asio::awaitable<void> stopInputs();
};

// Serves HTTP/1.1 on the listening socket with the given handler: the
// accepting runs on the calling coroutine's executor, and each connection
// gets one task on one of `loops`, given in turn. Each loop must be an event
// loop that one thread runs: a connection's work is then in sequence
// without a strand. The only time-out is the 5 s for reading a request's
// header. At most maxConnections are open at once: a new one at that number
// takes the place of the connection idle longest between requests, else of
// the one whose request body has been read longest, else it is closed at
// once. Transient accept failures (too many open files and the like) are
// waited out. Returns an empty error code when the acceptor was closed or
// the serving task was cancelled, invalid_argument without loops, otherwise
// the accept error that ended serving.
boost::asio::awaitable<boost::system::error_code> serveHttp(boost::asio::ip::tcp::acceptor& acceptor,
                                                            RequestHandler handler,
                                                            std::vector<boost::asio::any_io_executor> loops,
                                                            std::size_t maxConnections = SIZE_MAX);

// The most connections for serveHttp to keep open when the process may hold
// `descriptors` open at once; the rest is left for everything else.
std::size_t connectionLimit(std::size_t descriptors);

// Asks a program on 127.0.0.1:port whether it is a bridge: (version text,
// found). Gives up after 1.5 s in all.
boost::asio::awaitable<std::pair<std::string, bool>> runningVersion(int port);

}  // namespace zelvar
