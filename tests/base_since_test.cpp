// Elapsed time: since() in line against a plain form of its rule, and
// YoungerThan against since() itself, at the edges of both clocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "timebase.h"

using namespace zelvar;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The rule in 128-bit arithmetic: the larger clock difference, saturated.
Duration refSince(const Instant& a, const Instant& b) {
  if (!b.isSet()) return Duration::max();
  if (!a.isSet()) return Duration::min();
  auto sat = [](__int128 d) {
    return static_cast<std::int64_t>(d > kMax ? kMax : d < kMin ? kMin : d);
  };
  const std::int64_t wall = sat(static_cast<__int128>(a.wallNs()) - b.wallNs());
  if (!a.hasMono() || !b.hasMono()) return Duration(wall);
  const std::int64_t mono = sat(static_cast<__int128>(a.monoNs()) - b.monoNs());
  return Duration(std::max(wall, mono));
}

// Instants at the edges: unset, wall only, both clocks, near the limits of
// the count, and a few around a base.
std::vector<Instant> edgeInstants() {
  const Instant base = Instant::fromParts(1'000'000'000'000, 50'000'000'000);
  std::vector<Instant> v{Instant(),
                         base,
                         base + 3s,
                         base - 7s,
                         base + 10s,
                         base - 10s,
                         base + 10s - 1ns,
                         base - 10s + 1ns,
                         base.wallShifted(12s),
                         (base + 2s).wallShifted(-60s),
                         Instant::fromWall(1'005'000'000'000),
                         Instant::fromWall(1'000'000'000'000 - 10'000'000'000),
                         Instant::fromParts(kMax, kMax),
                         Instant::fromParts(kMin, kMin),
                         Instant::fromParts(kMin + 1, kMax),
                         Instant::fromParts(0, kMax),
                         Instant::fromParts(kMax, kMin),
                         Instant::fromWall(kMin),
                         Instant::fromWall(kMax),
                         Instant::fromParts(kMin + 9'999'999'999, kMin + 10'000'000'000)};
  return v;
}

}  // namespace

TEST(Since, InLineMatchesTheRule) {
  const auto cases = edgeInstants();
  for (const Instant& a : cases)
    for (const Instant& b : cases) EXPECT_EQ(since(a, b), refSince(a, b));
  std::mt19937_64 rng(3);
  for (int i = 0; i < 200000; ++i) {
    auto pick = [&] {
      std::int64_t x = static_cast<std::int64_t>(rng());
      return rng() % 2 ? x : x % 100'000'000'000;  // mostly close together
    };
    const Instant a = rng() % 8 ? Instant::fromParts(pick(), pick()) : Instant::fromWall(pick());
    const Instant b = rng() % 8 ? Instant::fromParts(pick(), pick()) : Instant::fromWall(pick());
    ASSERT_EQ(since(a, b), refSince(a, b)) << a.wallNs() << " " << a.monoNs() << " " << b.wallNs() << " " << b.monoNs();
  }
}

TEST(YoungerThan, SameAsSinceBelowTheLimit) {
  const auto cases = edgeInstants();
  for (Duration limit : {Duration(1), Duration(5s), Duration(10s), Duration(kMax)}) {
    for (const Instant& now : cases) {
      const YoungerThan young(now, limit);
      for (const Instant& t : cases) {
        SCOPED_TRACE(testing::Message() << "limit " << limit.count() << " now " << now.wallNs() << "/"
                                        << now.monoNs() << " t " << t.wallNs() << "/" << t.monoNs());
        EXPECT_EQ(young(t), since(now, t) < limit);
      }
    }
  }
  // Around the limit on each clock.
  std::mt19937_64 rng(11);
  const Instant base = Instant::fromParts(1'717'200'000'000'000'000, 5'000'000'000'000);
  for (int i = 0; i < 200000; ++i) {
    auto near = [&] { return static_cast<std::int64_t>(rng() % 40'000'000'001) - 20'000'000'000; };
    const Instant now = base + Duration(near());
    const Instant t = rng() % 6 ? Instant::fromParts(base.wallNs() + near(), base.monoNs() + near())
                                : Instant::fromWall(base.wallNs() + near());
    const Duration limit = rng() % 2 ? Duration(10s) : Duration(static_cast<std::int64_t>(1 + rng() % 20'000'000'000));
    ASSERT_EQ(YoungerThan(now, limit)(t), since(now, t) < limit);
  }
}
