#pragma once
// The local web service: the application object with its request handlers,
// the routing table, the local-only guard, and the HTTP server that serves
// them on 127.0.0.1. Handlers are plain functions from a request to a
// response, so they can be tested without a socket; all HTTP protocol work
// stays inside server.cpp.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asyncmutex.h"
#include "cancel.h"
#include "config.h"
#include "json.h"
#include "source.h"
#include "state.h"

namespace zelvar {

struct HttpRequest {
  std::string method;  // exactly as received ("GET", or "get")
  std::string target;  // path and query as received
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  // The first header of that name (names compared without regard to case),
  // or empty text.
  std::string_view header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // Cancelled when the client goes away.
  CancelPtr cancel;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
  // Sets a header, replacing an earlier value of the same name.
  void set(std::string_view name, std::string_view value);
};

// A JSON reply: the writer's output plus a line feed, the JSON content type
// and "no-store"; 500 {"error":"internal error"} when encoding failed.
// Headers already on `r` stay.
void writeJSON(HttpResponse& r, int status, const std::string& body, bool encodedOk);
// A plain-text error reply: the text and a line feed.
void writeError(HttpResponse& r, int status, std::string_view text);

class App {
 public:
  App(int port, std::unique_ptr<ConfigStore> store, std::unique_ptr<State> state,
      std::unique_ptr<Source> src);

  const int port;
  std::unique_ptr<ConfigStore> store;
  std::unique_ptr<State> state;
  std::unique_ptr<Source> src;
  AsyncMutex opMu;
  std::shared_mutex cfgMu;
  Config cfg;
  bool hasCfg = false;

  // A copy of the current settings and whether they were saved.
  std::pair<Config, bool> saved();

  // The whole interface: routing, guard and handlers.
  boost::asio::awaitable<HttpResponse> routes(const HttpRequest& req);

  // Reconnects the input after the computer woke up; false when the
  // operation lock was busy (the caller tries again).
  boost::asio::awaitable<bool> reconnect();
};

// Serves HTTP on the listening socket until it fails. Returns the error that
// ended serving (never returns on an orderly run).
boost::asio::awaitable<boost::system::error_code> serve(App& app,
                                                        boost::asio::ip::tcp::acceptor& acceptor);

// Asks a program on 127.0.0.1:port whether it is a bridge: (version text,
// found). Gives up after 1.5 s.
boost::asio::awaitable<std::pair<std::string, bool>> runningVersion(int port);

}  // namespace zelvar
