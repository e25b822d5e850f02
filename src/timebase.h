#pragma once
// Instants and elapsed time. An Instant holds a wall-clock and a monotonic
// reading taken together, or is unset ("never"). Logic that judges ages takes
// instants as arguments and never reads a clock itself, so tests can drive it
// with a simulated clock.

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace zelvar {

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

// The largest representable duration: what since() gives for an unset instant.
inline constexpr Duration kForever = Duration::max();

class Instant {
 public:
  // An unset instant ("never").
  constexpr Instant() = default;

  // The current wall-clock and monotonic readings.
  static Instant now();

  // An instant from raw readings in nanoseconds (wall: since the Unix epoch;
  // mono: any fixed origin). For simulated clocks in tests.
  static constexpr Instant fromParts(std::int64_t wallNs, std::int64_t monoNs) {
    Instant i;
    i.wall_ = wallNs;
    i.mono_ = monoNs;
    i.set_ = true;
    i.hasMono_ = true;
    return i;
  }

  // An instant with a wall-clock reading only (for example a time sent by a
  // device): since() then compares wall clocks.
  static constexpr Instant fromWall(std::int64_t wallNs) {
    Instant i;
    i.wall_ = wallNs;
    i.set_ = true;
    return i;
  }

  constexpr bool isSet() const { return set_; }
  constexpr bool hasMono() const { return hasMono_; }
  constexpr std::int64_t wallNs() const { return wall_; }
  constexpr std::int64_t monoNs() const { return mono_; }

  // The same instant moved by d on both clocks (an unset instant stays unset).
  constexpr Instant operator+(Duration d) const {
    Instant i = *this;
    if (set_) {
      i.wall_ += d.count();
      i.mono_ += d.count();
    }
    return i;
  }
  constexpr Instant operator-(Duration d) const { return *this + (-d); }

  // The same instant with only the wall clock moved (a clock set forward).
  constexpr Instant wallShifted(Duration d) const {
    Instant i = *this;
    if (set_) i.wall_ += d.count();
    return i;
  }

  friend constexpr bool operator==(const Instant&, const Instant&) = default;

 private:
  std::int64_t wall_ = 0;
  std::int64_t mono_ = 0;
  bool set_ = false;
  bool hasMono_ = false;
};

// Elapsed time from b to a: the larger of the monotonic and the wall-clock
// difference, so that time spent asleep or a clock set forward counts as
// elapsed. When either instant lacks a monotonic reading, both terms are the
// wall-clock difference. kForever when b is unset (Duration::min() when only
// a is). In line: the boat state asks it many times per line.
inline Duration since(const Instant& a, const Instant& b) {
  if (!b.isSet()) return kForever;
  if (!a.isSet()) return Duration::min();
  // a - b, saturated at the limits of the count.
  const auto diff = [](std::int64_t x, std::int64_t y) {
    std::int64_t r;
    if (__builtin_sub_overflow(x, y, &r)) return x > y ? Duration::max().count() : Duration::min().count();
    return r;
  };
  const std::int64_t wall = diff(a.wallNs(), b.wallNs());
  if (!a.hasMono() || !b.hasMono()) return Duration(wall);
  const std::int64_t mono = diff(a.monoNs(), b.monoNs());
  return Duration(wall > mono ? wall : mono);
}

// Whether since(now, t) < limit, for many t against one now: the work that
// depends on now alone is done once. limit must be positive.
class YoungerThan {
 public:
  YoungerThan(const Instant& now, Duration limit) {
    // since(now, t) < limit is t > now - limit, that is t >= now - limit + 1,
    // on each clock (exactly, as the differences saturate); when now - limit
    // lies below the range, every t passes. With now unset every set t
    // passes.
    const auto lowest = [&](std::int64_t nowNs) {
      std::int64_t r;
      return __builtin_sub_overflow(nowNs, limit.count(), &r) ? std::numeric_limits<std::int64_t>::min() : r + 1;
    };
    if (now.isSet()) {
      wallLo_ = lowest(now.wallNs());
      monoLo_ = lowest(now.monoNs());
      mono_ = now.hasMono();
    }
  }
  bool operator()(const Instant& t) const {
    return t.isSet() && t.wallNs() >= wallLo_ && (!mono_ || !t.hasMono() || t.monoNs() >= monoLo_);
  }

 private:
  std::int64_t wallLo_ = std::numeric_limits<std::int64_t>::min();
  std::int64_t monoLo_ = std::numeric_limits<std::int64_t>::min();
  bool mono_ = false;  // both clocks count (for instants with a monotonic reading)
};

// Seconds with fraction, for rates.
inline double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// The instant's wall-clock time in local time as "HH:MM:SS" (24-hour).
std::string localHMS(const Instant& t);

}  // namespace zelvar
