// The table of the programs that read "/position".

#include "server_readers.h"

#include <algorithm>
#include <cstring>

namespace zelvar {

namespace {

// The second of the monotonic clock (of the wall clock for an instant
// without one), for the counts of the last minute.
std::int64_t secondOf(const Instant& t) {
  const std::int64_t ns = t.hasMono() ? t.monoNs() : t.wallNs();
  return ns >= 0 ? ns / 1'000'000'000 : (ns + 1) / 1'000'000'000 - 1;
}

}  // namespace

void ReadTable::note(std::string_view origin, const Instant& now) noexcept {
  // The text as kept and shown: printable bytes only, outer spaces dropped,
  // capped; an empty one is a read without an origin.
  char text[kMaxOrigin];
  std::size_t len = 0;
  for (char ch : origin) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 32 || c > 126 || (c == ' ' && len == 0)) continue;
    text[len++] = ch;
    if (len == kMaxOrigin) break;
  }
  while (len > 0 && text[len - 1] == ' ') --len;
  if (len == 0) {
    std::memcpy(text, kNoOrigin.data(), kNoOrigin.size());
    len = kNoOrigin.size();
  }
  const std::int64_t sec = secondOf(now);

  std::lock_guard lock(mu_);
  slot* s = nullptr;
  for (slot& e : slots_) {
    if (e.used && e.len == len && std::memcmp(e.text.data(), text, len) == 0) {
      s = &e;
      break;
    }
  }
  if (!s) {
    // A free slot, else one unread for 10 minutes, else the least recent.
    for (slot& e : slots_) {
      if (!e.used) {
        s = &e;
        break;
      }
      if (!s || since(s->last, e.last) > Duration::zero()) s = &e;
    }
    s->used = true;
    std::memcpy(s->text.data(), text, len);
    s->len = len;
    s->sec.fill(0);
    s->n.fill(0);
  }
  s->last = now;
  const std::size_t i = static_cast<std::size_t>(((sec % 60) + 60) % 60);
  if (s->sec[i] != sec || s->n[i] == 0) {
    s->sec[i] = sec;
    s->n[i] = 0;
  }
  if (s->n[i] < UINT32_MAX) ++s->n[i];
}

std::vector<ReadTable::Reader> ReadTable::list(const Instant& now) const {
  std::vector<Reader> out;
  const std::int64_t sec = secondOf(now);
  {
    std::lock_guard lock(mu_);
    for (const slot& e : slots_) {
      if (!e.used || since(now, e.last) > kKeep) continue;
      Reader r;
      r.origin.assign(e.text.data(), e.len);
      r.last = e.last;
      const Duration d = since(now, e.last);
      r.lastReadMs = d > Duration::zero() ? std::chrono::duration_cast<std::chrono::milliseconds>(d).count() : 0;
      std::uint64_t n = 0;
      for (std::size_t i = 0; i < e.n.size(); ++i)
        if (e.n[i] > 0 && sec - e.sec[i] >= 0 && sec - e.sec[i] < 60) n += e.n[i];
      r.readsLastMinute = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX));
      out.push_back(std::move(r));
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Reader& a, const Reader& b) { return since(a.last, b.last) > Duration::zero(); });
  return out;
}

}  // namespace zelvar
