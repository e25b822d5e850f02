// The diagnostic report: one text file with what the status knows and what
// it has seen lately (the received lines, the connection errors), for a
// boater to send to whoever helps them. Bounded in size, and the access
// token never appears in it.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/osname.h"
#include "server.h"
#include "text.h"
#include "version.h"

namespace asio = boost::asio;

namespace zelvar {

namespace {

// A not-connected status that only says what the input is doing now
// ("Connecting to … ...", "Opening COM3 ...", "Listening on UDP port …,
// waiting for data" with or without its sender, the pause of a connection
// test): not an error.
bool isProgress(std::string_view detail) {
  return detail.empty() || detail.ends_with(" ...") || detail.starts_with("Listening on UDP port ") ||
         detail == "Paused while the connection is being tested";
}

// What the sections of many entries may take at most, so that the received
// lines, written last, always have room.
constexpr std::size_t kHistoryBudget = 48 * 1024;
constexpr std::size_t kErrorsBudget = 64 * 1024;
// Kept for the headings and notes of the sections after a bounded one.
constexpr std::size_t kTailRoom = 2048;
constexpr std::string_view kLimitText = "the report is limited to 262,144 bytes";

std::string utcText(const Instant& t) { return utcMillisText(UtcTime(Duration(t.wallNs()))); }

// "3 d 4 h 5 min 6 s", leading zero units left out.
std::string uptimeText(Duration d) {
  if (d < Duration::zero()) d = Duration::zero();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  const long long days = s / 86400, hours = s / 3600 % 24, mins = s / 60 % 60, secs = s % 60;
  std::string out;
  if (days) out += std::to_string(days) + " d ";
  if (days || hours) out += std::to_string(hours) + " h ";
  if (days || hours || mins) out += std::to_string(mins) + " min ";
  return out + std::to_string(secs) + " s";
}

// One "name: value" line per member of a JSON object as JsonWriter wrote it,
// in its order; strings without quotes.
void appendMembers(std::string& out, const std::string& objectText) {
  auto v = nlohmann::ordered_json::parse(objectText, nullptr, false);
  if (!v.is_object()) return;
  for (const auto& [k, x] : v.items()) {
    out += k;
    out += ": ";
    out += x.is_string() ? toValidUtf8(x.get<std::string>()) : x.dump();
    out += '\n';
  }
}

const char* yesNo(bool b) { return b ? "yes" : "no"; }

// The report as it is written: sections with a heading line each.
class reportText {
 public:
  void heading(std::string_view title) {
    out += "\n== ";
    out += title;
    out += " ==\n";
  }
  void line(std::string_view text) {
    out += text;
    out += '\n';
  }
  // Entries newest first, the newest ones kept while they fit in budget
  // bytes; a last line says how many older ones were left out.
  void newestFirst(const std::vector<std::string>& items, std::size_t budget, std::string_view what) {
    if (items.empty()) return line("(none)");
    const std::size_t end = out.size() + (budget > kNoteRoom ? budget - kNoteRoom : 0);
    std::size_t i = 0;
    for (; i < items.size() && out.size() + items[i].size() + 1 <= end; ++i) line(items[i]);
    if (i < items.size()) leftOut(items.size() - i, what);
  }
  // Entries oldest first, the newest ones kept while they fit in budget
  // bytes; a first line says how many older ones were left out.
  void oldestFirst(const std::vector<std::string>& items, std::size_t budget, std::string_view what) {
    if (items.empty()) return line("(none)");
    std::size_t room = budget > kNoteRoom ? budget - kNoteRoom : 0, from = items.size();
    while (from > 0 && items[from - 1].size() + 1 <= room) room -= items[--from].size() + 1;
    if (from > 0) leftOut(from, what);
    for (std::size_t i = from; i < items.size(); ++i) line(items[i]);
  }
  // What is left of limit after what is written and the room kept for later.
  std::size_t room(std::size_t limit, std::size_t keep) const {
    return out.size() + keep < limit ? limit - out.size() - keep : 0;
  }

  std::string out;

 private:
  static constexpr std::size_t kNoteRoom = 128;
  void leftOut(std::size_t n, std::string_view what) {
    line("(" + std::to_string(n) + " older " + std::string(what) + " left out: " + std::string(kLimitText) + ")");
  }
};

// Every form in which the token could be quoted: as it is, its first 8
// characters, base64 (standard and URL alphabet, without the padding, which
// a padded form contains) and URL-encoded.
std::vector<std::string> tokenForms(const std::string& token) {
  std::vector<std::string> forms;
  if (token.empty()) return forms;
  forms.push_back(token);
  forms.push_back(token.substr(0, 8));
  static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string enc;
  std::size_t i = 0;
  for (; i + 3 <= token.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(token[i]) << 16) | (static_cast<unsigned char>(token[i + 1]) << 8) |
                 static_cast<unsigned char>(token[i + 2]);
    for (int k = 18; k >= 0; k -= 6) enc += b64[(v >> k) & 63];
  }
  if (const std::size_t rest = token.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(token[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(token[i + 1]) << 8;
    for (std::size_t k = 0; k <= rest; ++k) enc += b64[(v >> (18 - 6 * k)) & 63];
  }
  forms.push_back(enc);
  std::replace(enc.begin(), enc.end(), '+', '-');
  std::replace(enc.begin(), enc.end(), '/', '_');
  forms.push_back(enc);
  for (const char* hex : {"0123456789ABCDEF", "0123456789abcdef"}) {
    std::string url;
    for (char ch : token) {
      unsigned char c = static_cast<unsigned char>(ch);
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.' || c == '~') {
        url += ch;
      } else {
        url += '%';
        url += hex[c >> 4];
        url += hex[c & 15];
      }
    }
    forms.push_back(url);
  }
  return forms;
}

// Replaces every occurrence of each form (a server's message may quote what
// it was sent).
void hideToken(std::string& text, const std::string& token) {
  for (const std::string& f : tokenForms(token)) {
    for (std::size_t at = text.find(f); at != std::string::npos; at = text.find(f, at + 8))
      text.replace(at, f.size(), "[hidden]");
  }
}

}  // namespace

std::string App::report(const Instant& now) {
  Snapshot snap = state->reportSnapshot(now);
  auto [c, isSaved] = saved();
  const std::string token = std::move(c.Token);
  c.Token.clear();
  const std::shared_ptr<const Config> backup = std::move(c.Backup);
  c.Backup.reset();

  reportText r;
  r.line(std::string(kProgramName) + ": diagnostic report");
  r.line("Made: " + utcText(now));

  r.heading("Program");
  r.line(std::string(kProgramName) + " " + kVersion + " (" + kProgramId + ")");

  r.heading("Operating system");
  r.line(kOSName);

  r.heading("Start");
  r.line("Started: " + utcText(started));
  r.line("Uptime: " + uptimeText(since(now, started)));

  r.heading("Settings");
  r.line(std::string("Saved: ") + yesNo(isSaved));
  {
    std::string cfgText;
    JsonWriter jw(cfgText);
    writeConfigJSON(jw, c);
    if (jw.ok()) appendMembers(r.out, cfgText);
  }
  r.line(std::string("Access token stored: ") + yesNo(!token.empty()));
  if (!backup) {
    r.line("Backup GPS: none");
  } else {
    Config b = *backup;
    b.Token.clear();
    std::string cfgText;
    JsonWriter jw(cfgText);
    writeConfigJSON(jw, b);
    if (jw.ok()) {
      auto v = nlohmann::ordered_json::parse(cfgText, nullptr, false);
      if (v.is_object())
        for (const auto& [k, x] : v.items())
          r.line("Backup GPS " + k + ": " + (x.is_string() ? toValidUtf8(x.get<std::string>()) : x.dump()));
    }
    r.line(std::string("Backup GPS access token stored: ") + yesNo(!backup->Token.empty()));
    PositionJSON bp = backupState->position(now);
    r.line("Backup GPS report: " + bp.Status + " / " + bp.Reason + "  " + toValidUtf8(bp.Message));
    Chosen chosen = choose(snap.report, &bp, now);
    r.line(std::string("Input in use: ") + (chosen.pick.backup ? "backup" : "main"));
    if (chosen.pick.backup) r.line("Since: " + chosen.pick.since.value_or(""));
  }
  r.line("Position address: http://127.0.0.1:" + std::to_string(port) + "/position");
  {
    std::string ips;
    for (const std::string& ip : localIPs()) ips += (ips.empty() ? "" : ", ") + ip;
    r.line("This computer's IPv4 addresses: " + (ips.empty() ? std::string("none") : ips));
  }

  r.heading("Position report");
  r.line("Connection detail: " + toValidUtf8(snap.detail));
  {
    std::string posText;
    JsonWriter jw(posText);
    writePositionJSON(jw, snap.report);
    if (jw.ok()) appendMembers(r.out, posText);
  }

  r.heading("Devices");
  if (snap.devices.empty()) r.line("(none)");
  for (const DeviceJSON& d : snap.devices) {
    std::string types;
    for (const std::string& t : d.Types) types += (types.empty() ? "" : ", ") + t;
    char age[48] = "no position";
    if (d.PositionAgeMs)
      std::snprintf(age, sizeof age, "position %.1f s old", static_cast<double>(*d.PositionAgeMs) / 1000);
    r.line(toValidUtf8(d.Talker) + " | " + (types.empty() ? std::string("no types") : types) + " | " + age +
           " | " + toValidUtf8(d.Verdict));
  }

  r.heading("Status history (newest first)");
  {
    std::vector<std::string> items;
    items.reserve(snap.history.size());
    for (const HistoryJSON& h : snap.history) {
      std::string from = h.Talker.empty() ? std::string() : " (" + h.Talker + (h.Type.empty() ? "" : " " + h.Type) + ")";
      items.push_back(h.At + "  " + h.Status + " / " + h.Reason + "  " + toValidUtf8(h.Message + from));
    }
    r.newestFirst(items, std::min(kHistoryBudget, r.room(kReportLimit, kTailRoom)), "changes");
  }

  r.heading("Counters");
  r.line("Sentences: " + std::to_string(snap.total));
  r.line("Bad lines: " + std::to_string(snap.bad));
  {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f", snap.rate);
    r.line(std::string("Sentences per second (last 5 s): ") + rate);
  }
  {
    std::string types;
    for (const std::string& t : snap.types) types += (types.empty() ? "" : ", ") + t;
    r.line("Sentence types (last 30 s): " + (types.empty() ? std::string("none") : types));
  }
  r.line(std::string("Heading without variation: ") + yesNo(snap.magOnly));

  r.heading("Connection errors of the last hour (newest first)");
  {
    std::vector<std::string> items;
    items.reserve(snap.errors.size());
    for (const ConnError& e : snap.errors)
      if (!isProgress(e.detail))
        items.push_back(utcText(e.at) + "  " + toValidUtf8(e.detail) + (e.code.empty() ? "" : " [" + e.code + "]"));
    r.newestFirst(items, std::min(kErrorsBudget, r.room(kReportLimit, kTailRoom)), "connection errors");
  }

  r.heading("Received lines (the last " + std::to_string(State::kRecentLines) + ", oldest first)");
  {
    std::vector<std::string> items;
    items.reserve(snap.recent.size());
    for (std::size_t i = 0; i < snap.recent.size(); ++i)
      items.push_back((i < snap.recentAt.size() ? snap.recentAt[i] : std::string()) + "  " + snap.recent[i]);
    r.oldestFirst(items, r.room(kReportLimit, 0), "lines");
  }

  hideToken(r.out, token);
  if (backup) hideToken(r.out, backup->Token);
  // A last bound for texts beyond every expected size (the sections above
  // keep well inside it): cut at a line's end.
  if (r.out.size() > kReportLimit) {
    const std::string note = "(the rest was left out: " + std::string(kLimitText) + ")\n";
    std::size_t cut = r.out.rfind('\n', kReportLimit - note.size() - 1);
    r.out.resize(cut == std::string::npos ? 0 : cut + 1);
    r.out += note;
  }
  return std::move(r.out);
}

asio::awaitable<void> App::handleReport(HttpResponse& w, const HttpRequest& r) {
  if (r.method != "GET") {
    writeMethodNotAllowed(w, "GET");
    co_return;
  }
  const Instant now = Instant::now();
  w.status = 200;
  w.set("Content-Type", "text/plain; charset=utf-8");
  w.set("Content-Disposition",
        "attachment; filename=\"" + std::string(kProgramId) + "-report-" + utcText(now).substr(0, 10) + ".txt\"");
  w.set("Cache-Control", "no-store");
  w.body = report(now);
}

}  // namespace zelvar
