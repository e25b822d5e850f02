// The heading records' order and look-ups: the in-line key order is the
// order of headingKey itself, and the remembering look-up always answers
// what the map holds, however records come and go.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "heading.h"

using namespace zelvar;

namespace {

// Short texts from a small alphabet (so that equal and prefix texts occur),
// now and then a long one or one with bytes above 127.
std::string randomText(std::mt19937& rng) {
  static const char alphabet[] = {'A', 'B', 'G', 'P', 'a', '0', '\x7f', '\x80', '\xff'};
  const std::size_t len = rng() % 8 == 0 ? 16 + rng() % 8 : rng() % 5;
  std::string s;
  for (std::size_t i = 0; i < len; ++i) s += alphabet[rng() % (rng() % 4 == 0 ? 9 : 4)];
  return s;
}

}  // namespace

TEST(HeadingKeys, InLineOrderIsTheOrderOfTheKeys) {
  std::mt19937 rng(5);
  const headingKeyLess less;
  for (int i = 0; i < 200000; ++i) {
    const headingKey a{randomText(rng), randomText(rng)};
    const headingKey b = rng() % 4 == 0 ? a : headingKey{randomText(rng), randomText(rng)};
    ASSERT_EQ(less(a, b), a < b) << a.talker << "/" << a.typ << " " << b.talker << "/" << b.typ;
    ASSERT_EQ(less(headingKeyView{a.talker, a.typ}, b), a < b);
    ASSERT_EQ(less(a, headingKeyView{b.talker, b.typ}), a < b);
  }
}

TEST(HeadingKeys, RememberedLookUpFollowsTheRecords) {
  // Records of a few talkers and types stored, emptied and left to run out
  // (5 s) in random order; after every change each key is looked up, the
  // same key twice in a row as the heading step does.
  std::mt19937 rng(9);
  const char* const talkers[] = {"GP", "GN", "HE", "II"};
  const char* const types[] = {"HDT", "THS", "HDG", "HDM"};
  headingState hs;
  std::int64_t t = 0;
  for (int step = 0; step < 20000; ++step) {
    t += static_cast<std::int64_t>(rng() % 1500) * 1'000'000;
    const Instant now = Instant::fromParts(1'700'000'000'000'000'000 + t, t);
    Heading h;
    if (rng() % 5 != 0) h.True = static_cast<double>(rng() % 360);
    hs.set(talkers[rng() % 4], types[rng() % 4], now, h);
    for (const char* id : talkers) {
      for (const char* typ : types) {
        const headingKey key{id, typ};
        auto it = hs.recs.find(key);
        const Heading* want = it == hs.recs.end() ? nullptr : &it->second;
        ASSERT_EQ(hs.find(key), want) << step << " " << id << typ;
        ASSERT_EQ(hs.find(key), want) << step << " " << id << typ;
      }
    }
    if (step % 1000 == 999) {
      headingState copy = hs;  // a copy answers from its own records
      const headingKey key{talkers[0], types[0]};
      auto it = copy.recs.find(key);
      ASSERT_EQ(copy.find(key), it == copy.recs.end() ? nullptr : &it->second);
    }
  }
}
