// A talker's record block against the std::map it stands in for: the same
// contents in the same order after random additions, replacements and
// removals, and the same answers to every look-up.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "state.h"

using namespace zelvar;

TEST(RecordMap, BehavesAsTheMap) {
  std::mt19937 rng(17);
  // The position types, the Signal K type, and a few others as a test might
  // use them (prefixes, longer texts, bytes above 127).
  const std::vector<std::string> types{"RMC", "GGA", "GLL", "GNS", "SignalK", "",
                                       "RM",  "RMCX", "ZZZ", "\xc3\xa9", "AAAAAAAAAAAAAAAAAAAA"};
  for (int run = 0; run < 200; ++run) {
    recordMap got;
    std::map<std::string, record, idLess> want;
    for (int step = 0; step < 200; ++step) {
      const std::string& k = types[rng() % types.size()];
      record r;
      r.fix.Lat = static_cast<double>(rng() % 1000);  // tells the records apart
      r.moved = rng() % 2 == 0;
      switch (rng() % 4) {
        case 0: {
          auto [it, added] = got.emplace(k, r);
          auto [wit, wadded] = want.emplace(k, r);
          ASSERT_EQ(added, wadded);
          ASSERT_EQ(it->first, wit->first);
          ASSERT_EQ(it->second.fix.Lat, wit->second.fix.Lat);
          break;
        }
        case 1: {
          auto [it, added] = got.insert_or_assign(k, r);
          auto [wit, wadded] = want.insert_or_assign(k, r);
          ASSERT_EQ(added, wadded);
          ASSERT_EQ(it->second.fix.Lat, wit->second.fix.Lat);
          break;
        }
        case 2: {
          const bool moved = rng() % 2 == 0;
          auto pred = [&](const auto& kv) { return kv.second.moved == moved && kv.second.fix.Lat < 500; };
          ASSERT_EQ(erase_if(got, pred), std::erase_if(want, pred));
          break;
        }
        default:
          if (rng() % 20 == 0) {
            got.clear();
            want.clear();
          }
          break;
      }
      ASSERT_EQ(got.size(), want.size());
      ASSERT_EQ(got.empty(), want.empty());
      auto wit = want.begin();
      for (const auto& [typ, rec] : got) {
        ASSERT_EQ(typ, wit->first);
        ASSERT_EQ(rec.fix.Lat, wit->second.fix.Lat);
        ++wit;
      }
      for (const std::string& q : types) {
        ASSERT_EQ(got.count(q), want.count(q)) << q;
        auto it = got.find(q);
        ASSERT_EQ(it != got.end(), want.find(q) != want.end()) << q;
        if (it != got.end()) {
          ASSERT_EQ(got.at(q).fix.Lat, want.at(q).fix.Lat);
        } else {
          EXPECT_THROW(got.at(q), std::out_of_range);
        }
      }
    }
  }
}
