// The table of the programs that read "/position", on a simulated clock:
// origins and reads without one, the minute's count, the 10-minute expiry,
// the cap of 8 and a hostile Origin.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server_readers.h"

using namespace zelvar;

namespace {

Instant at(double s) {
  const auto ns = static_cast<std::int64_t>(s * 1e9);
  return Instant::fromParts(1'780'000'000'000'000'000 + ns, 5'000'000'000'000 + ns);
}

std::vector<std::string> origins(const std::vector<ReadTable::Reader>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.origin);
  return out;
}

}  // namespace

TEST(ReadTable, OriginsMostRecentFirstAndReadsWithoutOne) {
  ReadTable t;
  EXPECT_TRUE(t.list(at(0)).empty());
  t.note("https://app.zelvar.example", at(1));
  t.note("", at(2));
  t.note("https://app.zelvar.example", at(3));
  t.note("   ", at(3.5));  // blank is no origin either
  auto l = t.list(at(4.25));
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].origin, "a program on this computer");
  EXPECT_EQ(l[0].lastReadMs, 750);
  EXPECT_EQ(l[0].readsLastMinute, 2u);
  EXPECT_EQ(l[1].origin, "https://app.zelvar.example");
  EXPECT_EQ(l[1].lastReadMs, 1250);
  EXPECT_EQ(l[1].readsLastMinute, 2u);
}

TEST(ReadTable, ReadsOfTheLastMinuteOnly) {
  ReadTable t;
  // Ten reads a second for 90 s: the last 60 s hold 600.
  for (int i = 0; i < 900; ++i) t.note("http://127.0.0.1:8000", at(i * 0.1));
  auto l = t.list(at(89.95));
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].readsLastMinute, 600u);
  // Quiet for 30 s: the 30 s before still count; after 60 s none.
  EXPECT_EQ(t.list(at(119.95))[0].readsLastMinute, 300u);
  EXPECT_EQ(t.list(at(150.5))[0].readsLastMinute, 0u);
  // A read a minute later starts the count again (stale seconds of the ring
  // are not added).
  t.note("http://127.0.0.1:8000", at(150.5));
  EXPECT_EQ(t.list(at(150.6))[0].readsLastMinute, 1u);
}

TEST(ReadTable, ForgetsAnOriginAfterTenMinutes) {
  ReadTable t;
  t.note("https://a.example", at(0));
  t.note("https://b.example", at(5));
  EXPECT_EQ(origins(t.list(at(600))), (std::vector<std::string>{"https://b.example", "https://a.example"}));
  EXPECT_EQ(origins(t.list(at(600.5))), (std::vector<std::string>{"https://b.example"}));
  EXPECT_TRUE(t.list(at(606)).empty());
}

TEST(ReadTable, AtMostEightTheLeastRecentMakesRoom) {
  ReadTable t;
  for (int i = 0; i < 8; ++i) t.note("https://o" + std::to_string(i) + ".example", at(i));
  t.note("https://o0.example", at(8));  // o1 is now the least recent
  t.note("https://new.example", at(9));
  auto l = origins(t.list(at(10)));
  ASSERT_EQ(l.size(), 8u);
  EXPECT_EQ(l.front(), "https://new.example");
  EXPECT_EQ(l[1], "https://o0.example");
  EXPECT_EQ(std::count(l.begin(), l.end(), "https://o1.example"), 0);
  // The slot starts afresh: no reads of the origin it took over.
  EXPECT_EQ(t.list(at(10))[0].readsLastMinute, 1u);
}

TEST(ReadTable, HostileOriginIsCutAndHasNoControlCharacters) {
  ReadTable t;
  const std::string evil = "https://x.example\r\nSet-Cookie: a=1\x1b[31m<script>\x7f\xc3\xa9" + std::string(500, 'A');
  t.note(evil, at(0));
  auto l = t.list(at(1));
  ASSERT_EQ(l.size(), 1u);
  const std::string& o = l[0].origin;
  EXPECT_EQ(o.size(), ReadTable::kMaxOrigin);
  EXPECT_EQ(o.rfind("https://x.exampleSet-Cookie: a=1[31m<script>AAA", 0), 0u) << o;
  for (char c : o) EXPECT_TRUE(c >= 32 && c < 127) << static_cast<int>(static_cast<unsigned char>(c));
  // The same text again is the same reader, also past the cap.
  t.note(evil + "more", at(2));
  EXPECT_EQ(t.list(at(3)).size(), 1u);
  EXPECT_EQ(t.list(at(3))[0].readsLastMinute, 2u);
  // Only control characters: no origin.
  t.note("\x01\x02\x7f", at(4));
  EXPECT_EQ(t.list(at(5))[0].origin, "a program on this computer");
}
