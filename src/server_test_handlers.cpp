// The connection test endpoints: "/api/test" runs a test of a settings form,
// pausing the running input while the two would compete for the same device
// or port; "/api/check" pre-checks a form while the user types;
// "/api/discover" finds the devices on the boat network.

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "discover.h"
#include "probe.h"
#include "server.h"
#include "text.h"

namespace asio = boost::asio;

namespace zelvar {

namespace {

const char* const kCheckReadFailed = "Could not read the settings.";
const char* const kBusy = "Another test or save is already running. Try again in a moment.";
const char* const kPaused = "Paused while the connection is being tested";
const char* const kDiscoverBusy = "A search for devices is already running. Try again in a moment.";
// What Validate answers for a Signal K address written with https://.
const char* const kHttpsRefused =
    "Only http is supported, not https. Use the Signal K server's plain http address and port (usually 3000).";

// The longest a test may take; shorter when it paused an input that had a
// valid position, so that the position address is not left without one for
// long.
constexpr Duration kTestTimeout = 20s;
constexpr Duration kPausedValidTimeout = 7s;

void writeError(HttpResponse& w, int status, std::string_view message, bool json) {
  if (!json) {
    zelvar::writeError(w, status, message);
    return;
  }
  std::string out;
  JsonWriter jw(out);
  jw.beginObject().member("error", message).endObject();
  writeJSON(w, status, out, jw.ok());
}

}  // namespace

asio::awaitable<void> App::handleCheck(HttpResponse& w, const HttpRequest& r) {
  if (r.method != "POST") {
    writeMethodNotAllowed(w, "POST");
    co_return;
  }
  std::optional<nlohmann::json> v = parseFirstValue(std::string_view(r.body).substr(0, kBodyLimit));
  Config c;
  if (!v || !v->is_object() || !readConfigMembers(*v, c)) {
    writeError(w, 400, kCheckReadFailed, true);
    co_return;
  }
  std::string msg = c.Validate();
  auto [s, isSaved] = saved();
  bool https = msg == kHttpsRefused;
  // The conditions under which a save keeps the stored token, less the two
  // that depend on the token field and "clear_token".
  bool keeps = msg.empty() && isSaved && !s.Token.empty() && sameSignalKServer(c, s);
  std::string out;
  JsonWriter jw(out);
  jw.beginObject().member("https", https).member("keeps_token", keeps).endObject();
  writeJSON(w, 200, out, jw.ok());
}

asio::awaitable<void> App::handleTest(HttpResponse& w, const HttpRequest& r) {
  if (r.method != "POST") {
    writeMethodNotAllowed(w, "POST");
    co_return;
  }
  auto [tested, msg] = readConfigBody(r);
  if (!msg.empty()) {
    writeError(w, 400, msg, true);
    co_return;
  }
  // A test never waits for another test, a save or a reconnect.
  if (!opMu.try_lock()) {
    writeError(w, 409, kBusy, true);
    co_return;
  }
  AsyncLockGuard op(opMu);

  auto [s, isSaved] = saved();
  const bool pause = testPauses(s, isSaved, tested);
  // The backup is paused only for the device it holds itself: its serial
  // port, its UDP port, its TCP device.
  const std::shared_ptr<const Config> backup = isSaved ? s.Backup : nullptr;
  const bool pauseBackup = backup && backup->Protocol == tested.Protocol &&
                           ((tested.Protocol == "serial" && backup->Device == tested.Device) ||
                            (tested.Protocol == "udp" && backup->Port == tested.Port) ||
                            (tested.Protocol == "tcp" && equalFold(backup->Host, tested.Host) &&
                             backup->Port == tested.Port));
  // The backup's own test: its stored token, for its own saved server.
  if (backup && tested.Token.empty() && sameSignalKServer(tested, *backup)) tested.Token = backup->Token;
  tested.Backup.reset();
  CancelPtr testTok;
  std::exception_ptr failure;
  try {
    Duration timeout = kTestTimeout;
    if (pause) {
      bool wasValid = state->snapshot(Instant::now()).report.Valid;
      co_await src->Stop();
      state->setConn(false, kPaused);
      if (wasValid) timeout = kPausedValidTimeout;
    }
    if (pauseBackup) {
      co_await backupSrc->Stop();
      backupState->setConn(false, kPaused);
    }
    // Ends when the client goes away, or at the time-out; only the time-out
    // gives a verdict on the device.
    CancelPtr parent = r.cancel ? r.cancel : Cancel::make();
    testTok = parent->childWithDeadline(co_await asio::this_coro::executor, timeout);
    auto [ok, steps] = co_await runProbe(testTok, tested, localIPs(), r.cancel);
    std::string out;
    JsonWriter jw(out);
    writeProbeJSON(jw, ProbeResult{ok, std::move(steps)});
    writeJSON(w, 200, out, jw.ok());
  } catch (...) {
    failure = std::current_exception();
  }
  // On every way out: the test's token ends, the paused input resumes with
  // the saved settings (the boat state is kept), then the lock is released.
  if (testTok) testTok->cancel();
  if (pause) co_await src->Resume(s);
  if (pauseBackup) co_await backupSrc->Resume(*backup);
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> App::handleDiscover(HttpResponse& w, const HttpRequest& r) {
  if (r.method != "POST") {
    writeMethodNotAllowed(w, "POST");
    co_return;
  }
  bool idle = false;
  if (!discovering.compare_exchange_strong(idle, true)) {
    writeError(w, 409, kDiscoverBusy, true);
    co_return;
  }
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = false; }
  } done{discovering};

  // The running input keeps its port: what it hears stands for what a
  // listener there would have heard.
  auto [s, isSaved] = saved();
  DiscoverOptions opt;
  std::optional<Candidate> held;
  if (isSaved && s.Protocol == "udp" &&
      std::find(std::begin(kDiscoverPorts), std::end(kDiscoverPorts), s.Port) != std::end(kDiscoverPorts)) {
    opt.heldPort = s.Port;
    Snapshot snap = state->snapshot(Instant::now());
    if (snap.total >= 2) {
      Candidate c;
      c.kind = "nmea-udp";
      c.name = "NMEA over UDP, port " + std::to_string(s.Port) + " (the running input)";
      // The sender the input hears, as its status names it; else the
      // address the input accepts.
      c.host = snap.detail.starts_with(kReceivingUDPFrom) ? snap.detail.substr(kReceivingUDPFrom.size()) : s.Host;
      c.port = s.Port;
      setHeard(c, std::move(snap.types), snap.rate, snap.report.Valid);
      c.settings = s;
      c.settings.Token.clear();
      c.settings.Backup.reset();
      held = std::move(c);
    }
  }
  const auto began = std::chrono::steady_clock::now();
  CancelPtr parent = r.cancel ? r.cancel : Cancel::make();
  std::vector<Candidate> found = co_await discoverDevices(parent, std::move(opt));
  if (held) found.insert(found.begin(), std::move(*held));
  orderCandidates(found);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();

  std::string out;
  JsonWriter jw(out);
  jw.beginObject().key("candidates").beginArray();
  for (const Candidate& c : found) writeCandidateJSON(jw, c);
  jw.endArray().member("ms", static_cast<std::int64_t>(ms)).endObject();
  writeJSON(w, 200, out, jw.ok());
}

}  // namespace zelvar
