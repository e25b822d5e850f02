// The line intake allocates nothing in steady state: every line of a
// realistic mix goes through framing, decoding, the talker choice and the
// heading work without touching the heap once its map keys exist.
#include <gtest/gtest.h>

#include "state.h"
#include "alloc_counter.h"
#include "state_testutil.h"

using namespace zelvar;
using namespace zelvar::testutil;

namespace {
// One second of a boat network: GPS, compass, wind, depth, AIS and noise.
std::vector<std::string> second(int t) {
  std::vector<std::string> out;
  out.push_back(line(Rmc{.clock = hms(t), .var = "3.1", .varDir = "W"}));
  out.push_back(ggaAt("GP", t));
  out.push_back(nmea("GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1"));
  out.push_back(nmea("GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00"));
  out.push_back(nmea("GPGSV,3,2,11,14,25,170,00,16,57,208,39,18,67,296,40,19,40,246,00"));
  out.push_back(nmea("GPVTG,054.7,T,034.4,M,005.5,N,010.2,K,A"));
  out.push_back(nmea("GNGNS," + hms(t) + ",5418.000,N,01009.000,E,AA,12,0.7,10,40,,"));
  out.push_back(nmea("HEHDT,271.0,T"));
  out.push_back(nmea("HCHDG,101.1,0.5,E,3.1,W"));
  out.push_back(nmea("INTHS,270.5,A"));
  out.push_back(nmea("WIMWV,214.8,R,0.1,K,A"));
  out.push_back(nmea("SDDPT,2.8,0.5"));
  out.push_back(nmea("AIVDM,1,1,,A,13aG?P0P00PD;88MD5MTDww@2D7k,0", true, '!'));
  out.push_back("$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*00");  // damaged
  out.push_back("noise between sentences");
  out.push_back(nmea("PGRME,15.0,M,45.0,M,25.0,M"));
  return out;
}
}  // namespace

TEST(Ingest, NoAllocationPerLineInSteadyState) {
  State s;
  connect(s);
  // Lines prepared in advance, for 100 s.
  std::vector<std::vector<std::string>> lines;
  for (int t = 0; t < 100; ++t) lines.push_back(second(t));
  auto feed = [&](int t) {
    const auto& sec = lines[static_cast<std::size_t>(t)];
    for (std::size_t i = 0; i < sec.size(); ++i)
      s.ingest(sec[i], at(t + static_cast<double>(i) / static_cast<double>(sec.size())));
  };
  // Warm up past every limit that purges something (60 s of types, 5 s of
  // windows, the heading start-up window).
  for (int t = 0; t < 70; ++t) feed(t);
  ASSERT_EQ(s.position(at(70)).Status, "live");
  ASSERT_TRUE(s.position(at(70)).Heading.has_value());

  // The counter itself works.
  const long probeFrom = allocationCount();
  auto* probe = new std::string(100, 'x');
  const long probed = allocationCount() - probeFrom;
  delete probe;
  ASSERT_GE(probed, 1);

  const long before = allocationCount();
  for (int t = 70; t < 100; ++t) feed(t);
  const long allocations = allocationCount() - before;
  EXPECT_EQ(allocations, 0) << "over " << 30 * lines[0].size() << " lines";
  EXPECT_EQ(s.counts().first, 100u * (lines[0].size() - 2));
}

// Once the history's ring is full, a change of status overwrites its oldest
// entry in the room reserved when it was made.
TEST(History, NoAllocationPerChangeOnceFull) {
  State s;
  PositionJSON a, b;
  a.Status = "disconnected";
  a.Reason = "disconnected";
  a.Message = "Not connected. " + std::string(600, 'x');  // longer than an entry keeps
  b.Status = "no_fix";
  b.Reason = "no_satellite_fix";
  b.Message = "The GPS is on but has no satellite fix yet.";
  std::lock_guard lock(s.mu);
  for (std::size_t i = 0; i < State::kHistoryKept; ++i) s.noteHistoryLocked(i % 2 ? a : b, std::nullopt, at(static_cast<double>(i)));
  const long before = allocationCount();
  for (std::size_t i = 0; i < 3 * State::kHistoryKept; ++i) s.noteHistoryLocked(i % 2 ? b : a, std::nullopt, at(1000.0 + static_cast<double>(i)));
  EXPECT_EQ(allocationCount() - before, 0);
  std::vector<HistoryJSON> h = s.historyLocked(State::kHistoryKept);
  ASSERT_EQ(h.size(), State::kHistoryKept);
  EXPECT_EQ(h[0].Status, "no_fix");
  EXPECT_EQ(h[1].Status, "disconnected");
  EXPECT_EQ(h[1].Message.size(), State::kHistoryText);
}
