// The Signal K connection test: discovery, then a poll every second into a
// test State of its own, then the judgment of the position it holds.

#include "signalk_probe.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "signalk.h"

namespace zelvar {

namespace {
constexpr Duration kPollEvery = 1s;
constexpr Duration kMinPause = 200ms;
constexpr Duration kEarliest = 4s;
// This limits when a poll may begin, not when it ends: one begun at 9.9 s still runs to its answer
// and counts.
constexpr Duration kLatestPoll = 10s;

std::string positionText(const PositionJSON& p) {
  char buf[96];
  // A missing coordinate prints as 0.00000.
  std::snprintf(buf, sizeof buf, "Position %.5f, %.5f", p.Lat.value_or(0), p.Lon.value_or(0));
  std::string s = buf;
  if (p.Satellites) s += ", " + std::to_string(*p.Satellites) + " satellites";
  return s;
}
}  // namespace

boost::asio::awaitable<ProbeOutcome> probeSignalK(CancelPtr tok, Config cfg) {
  // The three references point into this vector, so it must not grow while they are in use. Each
  // return moves it out only after the last write through them.
  std::vector<Step> steps = initialSteps("Reach the Signal K server", "Read boat data");
  Step& reach = steps[0];
  Step& data = steps[1];
  Step& gps = steps[2];

  skDiscovery d = co_await skDiscover(tok, cfg);
  if (d.err) {
    reach.Status = "fail";
    reach.Msg = d.err->msg;
    co_return ProbeOutcome{false, std::move(steps)};
  }
  reach.Status = "ok";
  reach.Msg = "Found " + d.desc + ".";

  State st;
  st.setConfigured(true);
  st.setInput("signalk");
  st.setConn(true, "");
  skReader reader(st);
  const Instant start = Instant::now();
  int answers = 0;
  std::optional<skError> lastErr;

  while (since(Instant::now(), start) < kLatestPoll && !tok->cancelled()) {
    auto pollStart = std::chrono::steady_clock::now();
    skNavResult r = co_await skFetch(tok, cfg);
    // An answer without navigation data still counts, so the data step can pass while the position
    // step fails.
    if (!r.err || isNoNavData(r.err)) {
      Instant now = Instant::now();
      reader.accept(now, r.nav);
      ++answers;
      if (since(now, start) >= kEarliest && st.steady(now)) break;
    } else if (tok->cancelled()) {
      // The poll failed because the test ended (time-out or the request was
      // abandoned), not because of the server: that is no server error.
      break;
    } else {
      lastErr = r.err;
      // Other errors are retried at the next poll. Leaving here after an earlier good answer still
      // goes on to the position verdict.
      if (r.err->code == "access_denied" || r.err->code == "not_signalk") break;
    }
    auto took = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - pollStart);
    // A poll that took 300 ms is followed by a 700 ms wait; one that took 950 ms leaves 50 ms,
    // raised to 200 ms.
    co_await sleepCtx(tok, std::max<Duration>(kPollEvery - took, kMinPause));
  }

  // One answer is enough to pass over failed polls. lastErr is empty here only when the test was
  // cancelled before any poll failed by itself.
  if (answers == 0) {
    data.Status = "fail";
    data.Msg = lastErr ? lastErr->msg : std::string("The test was interrupted.");
    co_return ProbeOutcome{false, std::move(steps)};
  }
  Instant now = Instant::now();
  char buf[96];
  std::snprintf(buf, sizeof buf, "%d answers in %.0f seconds.", answers, seconds(since(now, start)));
  data.Status = "ok";
  data.Msg = buf;

  auto [report, ok] = st.verdict(now);
  if (!ok) {
    gps.Status = "fail";
    gps.Msg = report.Message;
    co_return ProbeOutcome{false, std::move(steps)};
  }
  gps.Status = "ok";
  gps.Msg = positionText(report) + ".";
  co_return ProbeOutcome{true, std::move(steps)};
}

}  // namespace zelvar
