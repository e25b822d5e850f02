// The boat state record, its lock, the connection setters, the line intake
// and the read-outs.
#include <algorithm>
#include <cstring>
#include <limits>

#include "state.h"
#include "text.h"  // trimSpace

namespace zelvar {

namespace {
constexpr std::size_t kMaxTypes = 200;
constexpr Duration kTypeMaxAge = 60s;

bool printable(unsigned char c) { return c >= 32 && c <= 126; }
// Length of the leading run of printable bytes, eight at a time.
std::size_t printablePrefix(std::string_view s) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    // A byte below 32 or above 126 sets its high bit in one of the two terms
    // (exact for these bounds).
    std::uint64_t below = (x - ones * 32) & ~x & highs;
    std::uint64_t above = ((x + ones * (127 - 126)) | x) & highs;
    if (below | above) break;
  }
  while (i < s.size() && printable(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// Equality of short texts, compared in line.
bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

bool addressChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool hexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
// The white space of the damaged-line pattern: space, tab, CR, LF, form feed.
bool patternSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }
}  // namespace

// --- damaged lines --------------------------------------------------------

// Hand-written form of "[$!][A-Z0-9]{3,10},|\*[0-9A-Fa-f]{2}\s*$": it runs
// for every rejected line, so it must not allocate or backtrack.
bool looksDamaged(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '$' && line[i] != '!') continue;
    std::size_t j = i + 1;
    while (j < line.size() && addressChar(line[j])) ++j;
    // The comma must follow the whole run: a shorter run would end on a
    // character of the class, which is not a comma.
    std::size_t run = j - i - 1;
    if (run >= 3 && run <= 10 && j < line.size() && line[j] == ',') return true;
    i = j - 1;  // the run holds no start character
  }
  std::size_t end = line.size();
  while (end > 0 && patternSpace(line[end - 1])) --end;
  return end >= 3 && line[end - 3] == '*' && hexDigit(line[end - 2]) && hexDigit(line[end - 1]);
}

// --- the 5-s windows ------------------------------------------------------

std::vector<Instant> last5s(std::vector<Instant> list, const Instant& now) {
  auto keep = std::find_if(list.begin(), list.end(),
                           [&](const Instant& e) { return since(now, e) <= 5s; });
  list.erase(list.begin(), keep);
  return list;
}

void RateWindow::append(const Instant& now) {
  if (exact_.empty()) {
    exact_.resize(kExact);
    merged_.resize(kMerged);
  }
  trim(now);
  if (size_ == kExact) spill();
  exact_[(head_ + size_) % kExact] = now;
  ++size_;
}

void RateWindow::spill() {
  const Instant e = exact_[head_];
  head_ = (head_ + 1) % kExact;
  --size_;
  ++mTotal_;
  if (mSize_ > 0) {
    bucket& b = merged_[(mHead_ + mSize_ - 1) % kMerged];
    // A full ring (only with instants out of order) merges into its newest
    // bucket rather than grow.
    if (mSize_ == kMerged || since(e, b.first) < kBucket) {
      b.last = e;
      ++b.n;
      return;
    }
  }
  merged_[(mHead_ + mSize_) % kMerged] = bucket{e, e, 1};
  ++mSize_;
}

void RateWindow::trim(const Instant& now) {
  // Older than 5 s: not younger than 5 s and 1 ns.
  const YoungerThan within(now, kSpan + Duration(1));
  while (mSize_ > 0 && !within(merged_[mHead_].last)) {
    mTotal_ -= merged_[mHead_].n;
    mHead_ = (mHead_ + 1) % kMerged;
    --mSize_;
  }
  if (mSize_ > 0) return;  // the exact entries are all newer than a live bucket
  while (size_ > 0 && !within(exact_[head_])) {
    head_ = (head_ + 1) % kExact;
    --size_;
  }
}

bool RateWindow::firstWithin(const Instant& now, Instant& first, std::uint64_t& n) const {
  std::uint64_t skipped = 0;
  for (std::size_t i = 0; i < mSize_; ++i) {
    const bucket& b = merged_[(mHead_ + i) % kMerged];
    if (since(now, b.last) > kSpan) {
      skipped += b.n;
      continue;
    }
    first = b.first;
    n = mTotal_ - skipped + size_;
    return true;
  }
  for (std::size_t i = 0; i < size_; ++i) {
    const Instant& e = exact_[(head_ + i) % kExact];
    if (since(now, e) > kSpan) continue;
    first = e;
    n = size_ - i;
    return true;
  }
  return false;
}

std::size_t RateWindow::count(const Instant& now) const {
  Instant first;
  std::uint64_t n = 0;
  if (!firstWithin(now, first, n)) return 0;
  return static_cast<std::size_t>(n);
}

double RateWindow::rate(const Instant& now) const {
  // Every entry within 5 s counts, not only those after the first one: once
  // the clock has been set back and then moved on alone (asleep), an older
  // entry can be within 5 s while a later one is not. Read once a second,
  // never per line.
  Instant first, last;
  std::uint64_t n = 0;
  auto take = [&](const Instant& from, const Instant& to, std::uint64_t k) {
    if (n == 0) first = from;
    last = to;
    n += k;
  };
  for (std::size_t i = 0; i < mSize_; ++i) {
    const bucket& b = merged_[(mHead_ + i) % kMerged];
    if (since(now, b.last) <= kSpan) take(b.first, b.last, b.n);
  }
  for (std::size_t i = 0; i < size_; ++i) {
    const Instant& e = exact_[(head_ + i) % kExact];
    if (since(now, e) <= kSpan) take(e, e, 1);
  }
  if (n < 2) return 0;
  double span = seconds(since(last, first));
  if (!(span > 0)) return 0;
  // The lines of one read are 1 ns apart: over a span shorter than a second
  // all n arrived within one second, so the rate is at most n.
  return std::min(static_cast<double>(n - 1) / span, static_cast<double>(n));
}

void RateWindow::clear() {
  head_ = size_ = 0;
  mHead_ = mSize_ = 0;
  mTotal_ = 0;
}

// --- State ----------------------------------------------------------------

State::State() : hdg(newHeadingState()) {}

void State::reset() {
  std::lock_guard lock(mu);
  connected = false;
  detail.clear();
  code.clear();
  current.clear();
  talkers.clear();
  ++talkersGen_;
  types.clear();
  sentTypes.clear();
  typesLowSet_ = false;
  typeCache_.fill(nullptr);
  hdg = newHeadingState();
  lastSentence = Instant();
  lastBad = Instant();
  lastDamaged = Instant();
  badWindow.clear();
  window.clear();
  recentHead = recentSize = 0;
  total = 0;
  bad = 0;
}

void State::setConfigured(bool flag) {
  std::lock_guard lock(mu);
  configured = flag;
}

void State::setConn(bool isConnected, std::string text) {
  setConn(isConnected, std::move(text), Instant::now());
}

void State::setConn(bool isConnected, std::string text, const Instant& now) {
  std::lock_guard lock(mu);
  if (isConnected && !connected) connAt = now;
  // A detail may quote outside text (a host, a server's or the system's
  // message): no control character reaches the status or the console.
  if (hasControl(text)) text = withoutControls(text);
  if (!isConnected) noteConnErrorLocked(text, std::string(), now);
  connected = isConnected;
  detail = std::move(text);
  code.clear();
}

void State::setConnCode(std::string text, std::string reason) {
  setConnCode(std::move(text), std::move(reason), Instant::now());
}

void State::setConnCode(std::string text, std::string reason, const Instant& now) {
  std::lock_guard lock(mu);
  if (hasControl(text)) text = withoutControls(text);
  noteConnErrorLocked(text, reason, now);
  connected = false;
  detail = std::move(text);
  code = std::move(reason);
}

void State::noteConnErrorLocked(const std::string& text, const std::string& reason, const Instant& now) {
  // A retry that fails the same way again is not a change.
  if (text.empty() || (!connected && text == detail && reason == code)) return;
  std::size_t n = text.size();
  if (n > kConnErrorText) {
    n = kConnErrorText;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;  // whole characters
  }
  ConnError e{now, text.substr(0, n), reason};
  if (connErrors.size() < kConnErrors) {
    if (connErrors.empty()) connErrors.reserve(kConnErrors);
    connErrors.push_back(std::move(e));
  } else {
    connErrors[connErrorsHead] = std::move(e);
    connErrorsHead = (connErrorsHead + 1) % kConnErrors;
  }
}

std::vector<ConnError> State::connErrorsLocked(const Instant& now, Duration maxAge) const {
  std::vector<ConnError> out;
  const std::size_t n = connErrors.size();
  for (std::size_t i = n; i-- > 0;) {
    const ConnError& e = connErrors[(connErrorsHead + i) % n];
    if (since(now, e.at) <= maxAge) out.push_back(e);
  }
  return out;
}

void State::setInput(std::string kind) {
  std::lock_guard lock(mu);
  input = std::move(kind);
}

bool State::hasDetail() {
  std::lock_guard lock(mu);
  return !connected && !detail.empty();
}

void State::addRecentLocked(std::string_view line, const Instant& at) {
  // Decide first whether anything survives sanitising: when the ring is full
  // the slot to write is the oldest line, which must stay if nothing does.
  if (line.empty() || (!printable(static_cast<unsigned char>(line[0])) &&
                       std::none_of(line.begin(), line.end(), [](char c) {
                         return printable(static_cast<unsigned char>(c));
                       })))
    return;
  if (recentRing.empty()) recentRing.resize(kRecentLines * kRecentRaw);
  std::size_t slot;
  if (recentSize < kRecentLines) {
    slot = (recentHead + recentSize) % kRecentLines;
    ++recentSize;
  } else {
    slot = recentHead;
    recentHead = (recentHead + 1) % kRecentLines;
  }
  recentWall[slot] = at.wallNs();
  char* out = recentRing.data() + slot * kRecentRaw;
  // A line of up to kRecentRaw bytes is kept as it came and sanitised when
  // read (a few times a minute, not for every line); of a longer one only
  // what sanitising keeps, which sanitising again leaves as it is.
  if (line.size() <= kRecentRaw) {
    std::memcpy(out, line.data(), line.size());
    recentLen[slot] = static_cast<std::uint16_t>(line.size());
    return;
  }
  constexpr std::size_t kMaxLen = 200;
  static_assert(kMaxLen <= kRecentRaw);
  std::size_t n = printablePrefix(line.substr(0, kMaxLen));
  std::memcpy(out, line.data(), n);
  for (std::size_t i = n; i < line.size() && n < kMaxLen; ++i)
    if (printable(static_cast<unsigned char>(line[i]))) out[n++] = line[i];
  recentLen[slot] = static_cast<std::uint16_t>(n);
}

std::vector<std::string> State::recentLocked(std::size_t n) const {
  n = std::min(n, recentSize);
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = recentSize - n; i < recentSize; ++i) {
    const std::size_t slot = (recentHead + i) % kRecentLines;
    out.push_back(sanitize(std::string_view(recentRing.data() + slot * kRecentRaw, recentLen[slot])));
  }
  return out;
}

std::vector<std::string> State::recentAtLocked(std::size_t n) const {
  n = std::min(n, recentSize);
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = recentSize - n; i < recentSize; ++i)
    out.push_back(utcMillisText(UtcTime(Duration(recentWall[(recentHead + i) % kRecentLines]))));
  return out;
}

void State::acceptLocked(const Instant& now) {
  ++total;
  lastSentence = now;
  window.append(now);
}

void State::purgeTypesLocked(const Instant& now) {
  typesLowSet_ = false;
  bool erased = false;
  for (auto it = types.begin(); it != types.end();) {
    if (since(now, it->second) > kTypeMaxAge) {
      it = types.erase(it);
      erased = true;
      continue;
    }
    const Instant& t = it->second;
    if (!typesLowSet_) {
      typesLowWall_ = t.wallNs();
      typesLowMono_ = t.hasMono() ? t.monoNs() : std::numeric_limits<std::int64_t>::max();
      typesLowSet_ = true;
    } else {
      typesLowWall_ = std::min(typesLowWall_, t.wallNs());
      if (t.hasMono()) typesLowMono_ = std::min(typesLowMono_, t.monoNs());
    }
    ++it;
  }
  if (erased) typeCache_.fill(nullptr);
}

void State::noteTypeLocked(std::string_view type, const Instant& now) {
  // The types are looked through only when the oldest may be past 60 s.
  if (typesLowSet_ && since(now, Instant::fromParts(typesLowWall_, typesLowMono_)) > kTypeMaxAge)
    purgeTypesLocked(now);
  // At the limit nothing is added or refreshed; the held types age out as
  // usual and make room again.
  if (types.size() >= kMaxTypes) return;
  std::size_t h = type.empty() ? 0
                               : (type.size() * 131 + static_cast<unsigned char>(type[0]) * 31 +
                                  static_cast<unsigned char>(type[type.size() / 2]) * 7 +
                                  static_cast<unsigned char>(type.back())) % typeCache_.size();
  auto*& slot = typeCache_[h];
  if (slot && sameText(slot->first, type)) {
    slot->second = now;
  } else if (auto it = types.find(type); it != types.end()) {
    it->second = now;
    slot = &*it;
  } else {
    slot = &*types.emplace(std::string(type), now).first;
  }
  // Keep the bound below every arrival held (also for instants out of order).
  if (!typesLowSet_) {
    typesLowWall_ = now.wallNs();
    typesLowMono_ = now.hasMono() ? now.monoNs() : std::numeric_limits<std::int64_t>::max();
    typesLowSet_ = true;
  } else {
    typesLowWall_ = std::min(typesLowWall_, now.wallNs());
    if (now.hasMono()) typesLowMono_ = std::min(typesLowMono_, now.monoNs());
  }
}

// --- the types per talker -------------------------------------------------

std::size_t talkerTypes::indexOf(std::string_view talker) const {
  std::size_t i = 0;
  while (i < n_ && !(e_[i].id[0] == talker[0] && e_[i].id[1] == talker[1])) ++i;
  return i;
}

bool talkerTypes::dropOld(entry& e, const Instant& now) {
  // Older than 30 s: not younger than 30 s and 1 ns.
  const YoungerThan keep(now, kMaxAge + Duration(1));
  auto end = std::remove_if(e.types.begin(), e.types.begin() + e.n, [&](const seen& t) { return !keep(t.at); });
  const auto n = static_cast<std::uint8_t>(end - e.types.begin());
  const bool dropped = n != e.n;
  e.n = n;
  return dropped;
}

void talkerTypes::note(std::string_view talker, std::string_view type, const Instant& now) {
  if (talker.size() != 2 || type.size() != 3) return;
  if (e_.empty()) e_.resize(kTalkers);
  entry* e = nullptr;
  std::size_t i;
  if (last_ < n_ && e_[last_].id[0] == talker[0] && e_[last_].id[1] == talker[1]) {
    e = &e_[last_];
  } else if ((i = indexOf(talker)) < n_) {
    e = &e_[i];
  } else {
    if (n_ == kTalkers) {
      // Full: the talkers silent for 30 s make room.
      std::size_t kept = 0;
      for (std::size_t i = 0; i < n_; ++i) {
        dropOld(e_[i], now);
        if (e_[i].n > 0) e_[kept++] = e_[i];
      }
      n_ = kept;
      if (n_ == kTalkers) return;
    }
    e = &e_[n_++];
    e->id = {talker[0], talker[1]};
    e->n = 0;
  }
  last_ = static_cast<std::size_t>(e - e_.data());
  for (std::size_t i = 0; i < e->n; ++i) {
    seen& t = e->types[i];
    if (t.type[0] == type[0] && t.type[1] == type[1] && t.type[2] == type[2]) {
      t.at = now;
      return;
    }
  }
  if (e->n == kTypes && !dropOld(*e, now)) return;
  e->types[e->n++] = seen{{type[0], type[1], type[2]}, now};
}

void talkerTypes::recent(std::string_view talker, const Instant& now, std::vector<std::string>& out) const {
  if (talker.size() != 2) return;
  const std::size_t i = indexOf(talker);
  if (i == n_) return;
  const entry& e = e_[i];
  for (std::size_t k = 0; k < e.n; ++k)
    if (since(now, e.types[k].at) <= kMaxAge) out.emplace_back(e.types[k].type.data(), 3);
}

std::vector<std::string> talkerTypes::talkers(const Instant& now) const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n_; ++i) {
    const entry& e = e_[i];
    if (std::any_of(e.types.begin(), e.types.begin() + e.n,
                    [&](const seen& t) { return since(now, t.at) <= kMaxAge; }))
      out.emplace_back(e.id.data(), 2);
  }
  return out;
}

std::vector<std::string> State::typesLocked(const Instant& now, Duration maxAge) {
  std::vector<std::string> out;
  for (const auto& [type, at] : types)
    if (since(now, at) <= maxAge) out.push_back(type);
  return out;  // the map keeps them in ascending byte order
}

void State::ingest(std::string_view line, const Instant& now) {
  // A line that begins with a printable character other than the space is
  // not blank; only others need the full test.
  if (line.empty() || (static_cast<unsigned char>(line[0]) - 33u >= 94u && trimSpace(line).empty())) return;
  std::lock_guard lock(mu);
  addRecentLocked(line, now);

  Sentence& s = scratch_;
  if (!parseSentence(line, s)) {
    ++bad;
    lastBad = now;
    if (looksDamaged(line)) lastDamaged = now;
    badWindow.append(now);
    return;
  }
  acceptLocked(now);
  noteTypeLocked(s.Type, now);
  if (!s.Talker.empty()) sentTypes.note(s.Talker, s.Type, now);
  if (s.Prefix != '$') return;  // encapsulated sentences only count

  bool ownGPS = false;
  if (auto fix = parseFix(s.Type, s.Fields)) {
    bool taken = addFixLocked(s.Talker, s.Type, now, *fix);
    choiceResult c = chooseLocked(now);
    ownGPS = taken && fix->Kind == fixGPS && c.pick && sameText(c.pick->id, s.Talker);
  }
  headingInputLocked(s, ownGPS, now);
}

Snapshot State::snapshot(const Instant& now) {
  std::lock_guard lock(mu);
  return snapshotLocked(now, kStatusLines, kHistoryShown);
}

Snapshot State::snapshotLocked(const Instant& now, std::size_t lines, std::size_t changes) {
  Snapshot out;
  out.report = positionLocked(now);
  out.recent = recentLocked(lines);
  out.recentAt = recentAtLocked(lines);
  out.detail = detail;
  out.total = total;
  out.bad = bad;
  out.magOnly = headingLocked(now).second;
  out.rate = window.rate(now);
  out.types = typesLocked(now, 30s);
  out.devices = devicesLocked(now);
  out.history = historyLocked(changes);
  return out;
}

Snapshot State::reportSnapshot(const Instant& now) {
  std::lock_guard lock(mu);
  Snapshot out = snapshotLocked(now, kRecentLines, kHistoryKept);
  out.errors = connErrorsLocked(now, 1h);
  return out;
}

Snapshot State::briefSnapshot(const Instant& now) {
  std::lock_guard lock(mu);
  Snapshot out;
  out.report = positionLocked(now);
  out.rate = window.rate(now);
  out.devices = devicesLocked(now);
  return out;
}

std::vector<std::string> State::typesSeen(const Instant& now) {
  std::lock_guard lock(mu);
  return typesLocked(now, 24h);
}

std::pair<std::uint64_t, std::uint64_t> State::counts() {
  std::lock_guard lock(mu);
  return {total, bad};
}

}  // namespace zelvar
