// Routes, the local-only guard and the request handlers. No HTTP protocol
// work here: a handler turns an HttpRequest into an HttpResponse.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/osname.h"
#include "platform/serial.h"
#include "server.h"
#include "version.h"
#include "text.h"

namespace asio = boost::asio;

namespace zelvar {

namespace {


const char* const kReadFailed = "Could not read the settings.";
const char* const kBadRequest = "400 Bad Request";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a request target with %XX escapes decoded; empty when an
// escape is malformed.
std::optional<std::string> unescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// A path for a Location header: bytes other than letters, digits and
// -_.~$&+,/:;=@ as %XX.
std::string escapePath(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos;
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Bytes above 127 as %XX (the query part of a Location header).
std::string escapeNonASCII(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x21 || c == 0x7f) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The path with doubled slashes, "." and ".." segments resolved, rooted at
// "/"; a trailing slash stays.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> segs;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // nothing
    } else if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : segs) {
    out += '/';
    out += s;
  }
  if (out.empty()) return "/";
  if (p.back() == '/') out += '/';
  return out;
}

// A 301 to location, with the short link page that common servers send to
// GET (and so, header-wise, to HEAD).
void redirect(HttpResponse& w, const HttpRequest& r, const std::string& location) {
  w.status = 301;
  w.set("Location", location);
  if (r.method == "GET" || r.method == "HEAD") {
    w.set("Content-Type", "text/html; charset=utf-8");
    w.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
}

using Handler = asio::awaitable<void> (App::*)(HttpResponse&, const HttpRequest&);

struct Route {
  std::string_view path;
  bool prefix;   // every path that begins with it
  bool guarded;  // behind the local-only guard
  Handler handler;
};

// Every other path goes to handleUI, guarded.
const Route kRoutes[] = {
    {"/position", false, false, &App::handlePosition},
    {"/position.json", false, false, &App::handlePosition},
    {"/fonts/", true, true, &App::handleFont},
    {"/favicon.ico", false, true, &App::handleFavicon},
    {"/api/ping", false, true, &App::handlePing},
    {"/api/status", false, true, &App::handleStatus},
    {"/api/report", false, true, &App::handleReport},
    {"/api/config", false, true, &App::handleConfig},
    {"/api/check", false, true, &App::handleCheck},
    {"/api/test", false, true, &App::handleTest},
    {"/api/discover", false, true, &App::handleDiscover},
    {"/api/ports", false, true, &App::handlePorts},
};

// The status reply, members in this order.
struct statusJSON {
  std::string App;
  std::string Version;
  std::string OS;
  zelvar::Config Config;  // token emptied, so it is not written
  bool HasToken = false;
  bool Configured = false;
  std::string Detail;
  PositionJSON Position;
  double Rate = 0;
  std::uint64_t Total = 0;
  std::uint64_t Bad = 0;
  std::vector<std::string> Types;
  std::vector<std::string> Recent;
  std::vector<std::string> LocalIPs;
  std::string PositionURL;
  bool MagOnly = false;
  std::vector<std::string> RecentAt;
  std::vector<ReadTable::Reader> Readers;
  std::vector<DeviceJSON> Devices;
  std::vector<HistoryJSON> History;
  bool BackupInUse = false;
  std::string InUseMessage;
  // The backup's own members, as the main input's above; none without a
  // saved backup.
  struct Backup {
    zelvar::Config Config;  // token emptied
    bool HasToken = false;
    bool Configured = false;
    Snapshot Snap;
  };
  std::optional<Backup> BackupInput;
};

void writeBackupJSON(JsonWriter& w, const statusJSON::Backup& b) {
  w.beginObject();
  w.key("config");
  writeConfigJSON(w, b.Config);
  w.member("has_token", b.HasToken);
  w.member("configured", b.Configured);
  w.member("detail", b.Snap.detail);
  w.key("position");
  writePositionJSON(w, b.Snap.report);
  w.member("sentences_per_sec", b.Snap.rate);
  w.member("sentences_total", b.Snap.total);
  w.member("bad_lines", b.Snap.bad);
  w.member("types", b.Snap.types);
  w.member("recent", b.Snap.recent);
  w.member("recent_at", b.Snap.recentAt);
  w.key("devices").beginArray();
  for (const auto& d : b.Snap.devices) writeDeviceJSON(w, d);
  w.endArray();
  w.endObject();
}

void writeStatusJSON(JsonWriter& w, const statusJSON& s) {
  w.beginObject();
  w.member("app", s.App);
  w.member("version", s.Version);
  w.member("os", s.OS);
  w.key("config");
  writeConfigJSON(w, s.Config);
  w.member("has_token", s.HasToken);
  w.member("configured", s.Configured);
  w.member("detail", s.Detail);
  w.key("position");
  writePositionJSON(w, s.Position);
  w.member("sentences_per_sec", s.Rate);
  w.member("sentences_total", s.Total);
  w.member("bad_lines", s.Bad);
  w.member("types", s.Types);
  w.member("recent", s.Recent);
  w.member("local_ips", s.LocalIPs);
  w.member("position_url", s.PositionURL);
  w.member("heading_no_variation", s.MagOnly);
  w.member("recent_at", s.RecentAt);
  w.key("readers").beginArray();
  for (const auto& r : s.Readers)
    w.beginObject()
        .member("origin", r.origin)
        .member("last_read_ms", r.lastReadMs)
        .member("reads_last_minute", static_cast<std::uint64_t>(r.readsLastMinute))
        .endObject();
  w.endArray();
  w.key("devices").beginArray();
  for (const auto& d : s.Devices) writeDeviceJSON(w, d);
  w.endArray();
  w.key("history").beginArray();
  for (const auto& h : s.History) writeHistoryJSON(w, h);
  w.endArray();
  w.member("in_use", std::string_view(s.BackupInUse ? "backup" : "main"));
  w.member("in_use_message", s.InUseMessage);
  w.key("backup");
  if (s.BackupInput)
    writeBackupJSON(w, *s.BackupInput);
  else
    w.null();
  w.endObject();
}

// {"error": message}
void writeErrorJSON(HttpResponse& w, int status, std::string_view message) {
  std::string out;
  JsonWriter jw(out);
  jw.beginObject().member("error", message).endObject();
  writeJSON(w, status, out, jw.ok());
}

// {"config": settings without token, name: flag}
void writeConfigReply(HttpResponse& w, Config c, std::string_view name, bool flag) {
  c = withoutTokens(std::move(c));
  std::string out;
  JsonWriter jw(out);
  jw.beginObject().key("config");
  writeConfigJSON(jw, c);
  jw.member(name, flag).endObject();
  writeJSON(w, 200, out, jw.ok());
}

}  // namespace

std::string_view HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equalFold(n, name)) return v;
  return {};
}

bool HttpRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equalFold(h.first, name); });
}

void HttpResponse::set(std::string_view name, std::string_view value) {
  for (auto& [n, v] : headers) {
    if (equalFold(n, name)) {
      v = value;
      return;
    }
  }
  // Room for a whole reply's headers at once (the position reply has nine).
  if (headers.empty()) headers.reserve(12);
  headers.emplace_back(std::string(name), std::string(value));
}

std::string_view HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equalFold(n, name)) return v;
  return {};
}

void writeJSON(HttpResponse& r, int status, std::string body, bool encodedOk) {
  r.status = encodedOk ? status : 500;
  r.set("Content-Type", "application/json; charset=utf-8");
  r.set("Cache-Control", "no-store");
  r.body = encodedOk ? std::move(body) : std::string(R"({"error":"internal error"})");
  r.body += '\n';
}

void writeMethodNotAllowed(HttpResponse& r, std::string_view allow) {
  r.set("Allow", allow);
  writeError(r, 405, "method not allowed");
}

void writeError(HttpResponse& r, int status, std::string_view text) {
  r.status = status;
  r.set("Content-Type", "text/plain; charset=utf-8");
  r.set("X-Content-Type-Options", "nosniff");
  r.body = toValidUtf8(text);
  r.body += '\n';
}

App::App(int port_, std::unique_ptr<ConfigStore> store_, std::unique_ptr<State> state_,
         std::unique_ptr<Source> src_)
    : port(port_), store(std::move(store_)), state(std::move(state_)), src(std::move(src_)) {
  // Made always: an idle State and Source hold no buffers and no task.
  backupState = std::make_unique<State>();
  if (src) backupSrc = std::make_unique<Source>(*backupState, src->executor());
}

std::pair<Config, bool> App::saved() {
  std::shared_lock lock(cfgMu);
  return {cfg, hasCfg};
}

namespace {

// The handler that a request goes to, or nullptr when the answer needs no
// handler (and is in w): "OPTIONS *", a bad path, a redirect, the guard's
// refusal.
Handler resolve(const App& app, HttpResponse& w, const HttpRequest& req) {
  // "OPTIONS *" asks about the server as a whole.
  if (req.target == "*") {
    if (req.method == "OPTIONS")
      w.status = 200;
    else
      writeError(w, 400, kBadRequest);
    return nullptr;
  }
  std::size_t q = req.target.find('?');
  std::string_view rawPath = std::string_view(req.target).substr(0, q);
  std::string_view query = q == std::string::npos ? std::string_view() : std::string_view(req.target).substr(q);
  std::optional<std::string> path = unescapePath(rawPath);
  if (!path || path->empty() || (*path)[0] != '/') {
    writeError(w, 400, kBadRequest);
    return nullptr;
  }
  // The redirects that common routers make: the prefix route without its
  // slash, and unclean paths to their clean form (query kept).
  std::string clean = cleanPath(*path);
  if (clean == "/fonts") {
    redirect(w, req, "/fonts/" + escapeNonASCII(query));
    return nullptr;
  }
  if (clean != *path) {
    redirect(w, req, escapePath(clean) + escapeNonASCII(query));
    return nullptr;
  }

  Handler h = &App::handleUI;
  bool guarded = true;
  for (const Route& r : kRoutes) {
    if (r.prefix ? clean.starts_with(r.path) : clean == r.path) {
      h = r.handler;
      guarded = r.guarded;
      break;
    }
  }
  if (guarded && !app.local(w, req)) return nullptr;
  return h;
}

// Every reply says what it is: no browser guesses a type of its own.
void commonHeaders(HttpResponse& w) { w.set("X-Content-Type-Options", "nosniff"); }

void internalError(HttpResponse& w) {
  w = HttpResponse{};
  writeError(w, 500, "500 Internal Server Error");
}

// The media type of a Content-Type value is exactly `type`; parameters may
// follow ("application/json; charset=utf-8").
bool mediaTypeIs(std::string_view value, std::string_view type) {
  if (!value.starts_with(type)) return false;
  value.remove_prefix(type.size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  return value.empty() || value.front() == ';';
}

}  // namespace

asio::awaitable<HttpResponse> App::routes(HttpRequest req) {
  HttpResponse w;
  try {
    if (Handler h = resolve(*this, w, req)) co_await (this->*h)(w, req);
  } catch (...) {
    // A last resort: a handler that failed unexpectedly still gets an answer.
    internalError(w);
  }
  commonHeaders(w);
  co_return w;
}

bool App::screen(HttpResponse& w, const HttpRequest& r) const {
  bool go = false;
  try {
    go = resolve(*this, w, r) != nullptr;
  } catch (...) {
    internalError(w);
  }
  if (!go) commonHeaders(w);
  return go;
}

bool App::local(HttpResponse& w, const HttpRequest& r) const {
  const std::string p = std::to_string(port);
  const std::string_view host = r.header("Host");
  bool hostOk = host == "127.0.0.1:" + p || host == "localhost:" + p ||
                // Browsers leave out the default port.
                (port == 80 && (host == "127.0.0.1" || host == "localhost"));
  if (!hostOk) {
    writeError(w, 403, "forbidden");
    return false;
  }
  // A second Origin header would go unseen by a look at the first only.
  const auto origins = std::count_if(r.headers.begin(), r.headers.end(),
                                     [](const auto& h) { return equalFold(h.first, "Origin"); });
  const std::string_view origin = r.header("Origin");
  if (origins > 1 || (!origin.empty() && origin != "http://" + std::string(host))) {
    writeError(w, 403, "forbidden");
    return false;
  }
  if (r.method == "POST" && !mediaTypeIs(r.header("Content-Type"), "application/json")) {
    writeError(w, 415, "expected application/json");
    return false;
  }
  return true;
}

asio::awaitable<void> App::handlePosition(HttpResponse& w, const HttpRequest& r) {
  // Zelvar reads this from a public page, across origins and into the
  // private network. Whether a public page may read a loopback address at
  // all is the user's choice in the browser's prompt; no header grants it.
  // Access-Control-Allow-Private-Network answered the preflight of an
  // earlier scheme that browsers withdrew: today it does nothing, and it
  // stays because it is harmless and an older browser that still sends that
  // preflight gets the answer it looked for.
  w.set("Access-Control-Allow-Origin", "*");
  w.set("Access-Control-Allow-Methods", "GET, OPTIONS");
  w.set("Access-Control-Allow-Headers", "*");
  w.set("Access-Control-Allow-Private-Network", "true");
  w.set("Access-Control-Max-Age", "600");
  w.set("Cache-Control", "no-store");
  if (r.method == "OPTIONS") {
    w.status = 204;
    w.body.clear();
  } else if (r.method == "GET" || r.method == "HEAD") {
    const Instant now = Instant::now();
    readers.note(r.header("Origin"), now);
    Chosen p = choose(state->position(now), nullptr, now);
    // Room for the whole reply and its line feed: written without regrowing.
    std::string out;
    out.reserve(1024);
    JsonWriter jw(out);
    writeChosenPositionJSON(jw, p.report, p.pick);
    bool ok = jw.ok();
    writeJSON(w, 200, std::move(out), ok);
  } else {
    writeMethodNotAllowed(w, "GET, HEAD, OPTIONS");
  }
  co_return;
}

asio::awaitable<void> App::handlePing(HttpResponse& w, const HttpRequest&) {
  std::string out;
  JsonWriter jw(out);
  jw.beginObject().member("app", kProgramId).member("version", kVersion).endObject();
  writeJSON(w, 200, out, jw.ok());
  co_return;
}

asio::awaitable<void> App::handlePorts(HttpResponse& w, const HttpRequest& r) {
  if (r.method != "GET") {
    writeMethodNotAllowed(w, "GET");
    co_return;
  }
  std::string out;
  JsonWriter jw(out);
  jw.beginObject().key("ports").beginArray();
  for (const auto& p : platform::listSerialPorts())
    jw.beginObject().member("device", p.device).member("description", p.description).endObject();
  jw.endArray().endObject();
  writeJSON(w, 200, out, jw.ok());
}

asio::awaitable<void> App::handleStatus(HttpResponse& w, const HttpRequest&) {
  const Instant now = Instant::now();
  Snapshot snap = state->snapshot(now);
  auto [c, isSaved] = saved();
  statusJSON s;
  s.App = kProgramName;
  s.Version = kVersion;
  s.OS = kOSName;
  s.HasToken = !c.Token.empty();
  c.Token.clear();
  // The main input's own settings; the backup has a member of its own.
  if (isSaved && c.Backup) {
    statusJSON::Backup b;
    b.Config = *c.Backup;
    b.HasToken = !b.Config.Token.empty();
    b.Config.Token.clear();
    b.Configured = true;
    b.Snap = backupState->snapshot(now);
    Chosen chosen = choose(snap.report, &b.Snap.report, now);
    s.BackupInUse = chosen.pick.backup;
    s.InUseMessage = std::move(chosen.pick.message);
    s.BackupInput = std::move(b);
  }
  c.Backup.reset();
  s.Config = std::move(c);
  s.Configured = isSaved;
  s.Detail = std::move(snap.detail);
  s.Position = std::move(snap.report);
  s.Rate = snap.rate;
  s.Total = snap.total;
  s.Bad = snap.bad;
  s.Types = std::move(snap.types);
  s.Recent = std::move(snap.recent);
  s.LocalIPs = localIPs();
  s.PositionURL = "http://127.0.0.1:" + std::to_string(port) + "/position";
  s.MagOnly = snap.magOnly;
  s.RecentAt = std::move(snap.recentAt);
  s.Readers = readers.list(now);
  s.Devices = std::move(snap.devices);
  s.History = std::move(snap.history);
  std::string out;
  JsonWriter jw(out);
  writeStatusJSON(jw, s);
  writeJSON(w, 200, out, jw.ok());
  co_return;
}

std::pair<Config, std::string> App::readConfigBody(const HttpRequest& r) {
  // Only the first value within the limit is read: a value cut by the limit
  // does not parse.
  std::string_view body = std::string_view(r.body).substr(0, kBodyLimit);
  std::optional<nlohmann::json> v = parseFirstValue(body);
  if (!v || !v->is_object()) return {Config{}, kReadFailed};
  Config c;
  bool clearToken = false, clearBackupToken = false;
  if (!readConfigMembers(*v, c) || !readMember(*v, "clear_token", clearToken) ||
      !readBackupMember(*v, c.Backup, clearBackupToken))
    return {Config{}, kReadFailed};
  std::string msg = c.Validate();
  if (msg.empty()) msg = c.ValidateBackup();
  if (!msg.empty()) return {Config{}, msg};
  // An empty token field keeps the stored token, but only for the same
  // Signal K server: a token never travels to another address. The
  // backup's stored token likewise, for the backup's own saved server.
  auto [s, isSaved] = saved();
  if (isSaved && c.Token.empty() && !clearToken && sameSignalKServer(c, s)) c.Token = s.Token;
  if (isSaved && c.Backup && s.Backup && c.Backup->Token.empty() && !clearBackupToken &&
      sameSignalKServer(*c.Backup, *s.Backup)) {
    Config b = *c.Backup;
    b.Token = s.Backup->Token;
    c.Backup = std::make_shared<const Config>(std::move(b));
  }
  return {c, ""};
}

asio::awaitable<void> App::handleConfig(HttpResponse& w, const HttpRequest& r) {
  if (r.method == "GET") {
    auto [c, isSaved] = saved();
    writeConfigReply(w, std::move(c), "saved", isSaved);
    co_return;
  }
  if (r.method != "POST") {
    writeMethodNotAllowed(w, "GET, POST");
    co_return;
  }
  auto [c, msg] = readConfigBody(r);
  if (!msg.empty()) {
    writeErrorJSON(w, 400, msg);
    co_return;
  }
  // A save waits for a running test or reconnect; lock order opMu, then cfgMu.
  co_await opMu.lock();
  AsyncLockGuard op(opMu);
  bool kept = false;
  std::string err = store->Save(c, &kept);
  if (!err.empty()) {
    // Said where: the folder is what the user can go and look at.
    std::string msg = "Could not save the settings in " + withoutControls(store->folder()) + ": " + err;
    if (note) note(msg);
    writeErrorJSON(w, 500, msg);
    co_return;
  }
  if (kept && note)
    note("Kept the settings file that could not be read as " + withoutControls(store->path()) +
         kUnreadableSuffix + ".");
  {
    std::unique_lock lock(cfgMu);
    cfg = c;
    hasCfg = true;
  }
  co_await startInputs(c);
  writeConfigReply(w, std::move(c), "ok", true);
}

// The settings page, its fonts and icon are served by server_assets.cpp, the
// connection test endpoints by server_test_handlers.cpp.

App::Chosen App::choose(PositionJSON main, const PositionJSON* backup, const Instant& now) {
  Chosen out;
  if (!failover.hasBackup()) {
    out.report = std::move(main);
    return out;
  }
  PositionJSON own;
  if (!backup) {
    own = backupState->position(now);
    backup = &own;
  }
  out.pick = failover.step(main, backup, now);
  if (!out.pick.line.empty() && note) note(out.pick.line);
  out.report = out.pick.backup ? *backup : std::move(main);
  return out;
}

asio::awaitable<void> App::startInputs(const Config& c) {
  failover.reset(c.Backup ? inputName(*c.Backup) : std::string(), Instant::now());
  co_await src->Start(c);
  if (c.Backup) {
    co_await backupSrc->Start(*c.Backup);
  } else {
    co_await backupSrc->Stop();
    backupState->reset();
    backupState->setConfigured(false);
  }
}

asio::awaitable<void> App::stopInputs() {
  if (src) co_await src->Stop();
  if (backupSrc) co_await backupSrc->Stop();
}

asio::awaitable<bool> App::reconnect() {
  // The wake loop never waits for a test or a save: it tries again later.
  if (!opMu.try_lock()) co_return false;
  AsyncLockGuard op(opMu);
  auto [c, isSaved] = saved();
  if (isSaved) {
    co_await src->Resume(c);
    if (c.Backup) co_await backupSrc->Resume(*c.Backup);
  }
  co_return true;
}

}  // namespace zelvar
