// The choice between the main input's report and the backup's, on a
// simulated clock checked once a second as the program does.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "failover.h"

using namespace zelvar;

namespace {

// 2027-01-02T19:30:00Z
constexpr std::int64_t kWall0 = 1798918200LL * 1'000'000'000;

Instant at(double s) {
  const auto ns = static_cast<std::int64_t>(s * 1e9);
  return Instant::fromParts(kWall0 + ns, 5'000'000'000 + ns);
}

PositionJSON report(std::string status, std::string reason = "ok", std::string message = "m") {
  PositionJSON p;
  p.Status = std::move(status);
  p.Reason = std::move(reason);
  p.Message = std::move(message);
  p.Valid = p.Status == "live" || p.Status == "holding";
  return p;
}

const PositionJSON kLive = report("live", "ok", "Position OK.");
const PositionJSON kNoFix = report("no_fix", "no_gps_fix", "The GPS has no satellite fix.");
const PositionJSON kHolding = report("holding", "link_lost", "The connection was just lost; reconnecting.");
const PositionJSON kNoData = report("no_data", "no_data", "Connected, but no data.");

struct Checks {
  Failover f;
  std::vector<std::string> lines;
  Checks() { f.reset("/dev/pts/3"); }
  FailoverPick step(const PositionJSON& main, const PositionJSON& backup, double s) {
    FailoverPick p = f.step(main, &backup, at(s));
    if (!p.line.empty()) lines.push_back(p.line);
    return p;
  }
};

}  // namespace

TEST(Failover, BackupAtOnceWhenTheMainIsNotValidAndTheBackupLive) {
  Checks r;
  EXPECT_FALSE(r.step(kLive, kLive, 0).backup);
  // "holding" is valid: the main report stays.
  EXPECT_FALSE(r.step(kHolding, kLive, 1).backup);
  FailoverPick p = r.step(kNoFix, kLive, 2);
  EXPECT_TRUE(p.backup);
  EXPECT_EQ(p.since, "2027-01-02T19:30:02Z");
  EXPECT_EQ(p.mainReason, "no_gps_fix");
  EXPECT_EQ(p.message, "Using the backup GPS (/dev/pts/3). The main input: The GPS has no satellite fix.");
  EXPECT_EQ(r.lines, std::vector<std::string>{p.message});
  // A backup that is only "holding" is not taken.
  Checks q;
  EXPECT_FALSE(q.step(kNoFix, kHolding, 0).backup);
}

TEST(Failover, BackToTheMainAfterTenSecondsLiveNotBefore) {
  Checks r;
  ASSERT_TRUE(r.step(kNoFix, kLive, 0).backup);
  for (int s = 1; s <= 9; ++s) EXPECT_TRUE(r.step(kLive, kLive, 10 + s * 1.0 - 1).backup) << s;
  // Live since 10 s: at 19.9 still the backup, at 20 the main.
  EXPECT_TRUE(r.step(kLive, kLive, 19.9).backup);
  FailoverPick p = r.step(kLive, kLive, 20);
  EXPECT_FALSE(p.backup);
  EXPECT_EQ(p.since, std::nullopt);
  EXPECT_EQ(p.mainReason, std::nullopt);
  EXPECT_EQ(p.message, "");
  EXPECT_EQ(r.lines.back(), "Back to the main input: its position has been live for 10 s.");
  EXPECT_EQ(r.lines.size(), 2u);
}

TEST(Failover, AMainInputLiveThreeSecondsDeadThreeKeepsTheBackup) {
  for (const PositionJSON& dead : {kNoFix, kHolding, kNoData}) {
    SCOPED_TRACE(dead.Status);
    Checks r;
    ASSERT_TRUE(r.step(kNoFix, kLive, 0).backup);
    for (int s = 1; s < 120; ++s) {
      const bool mainLive = (s / 3) % 2 == 0;
      EXPECT_TRUE(r.step(mainLive ? kLive : dead, kLive, s).backup) << s;
    }
    EXPECT_EQ(r.lines.size(), 1u);
  }
}

TEST(Failover, NeitherValidGivesTheMain) {
  Checks r;
  ASSERT_TRUE(r.step(kNoFix, kLive, 0).backup);
  FailoverPick p = r.step(kNoFix, kNoData, 1);
  EXPECT_FALSE(p.backup);
  EXPECT_EQ(p.line, "Back to the main input: the backup GPS has no valid position.");
  // Both dead, for long: the main report, no further line.
  for (int s = 2; s < 30; ++s) EXPECT_FALSE(r.step(kNoFix, kNoData, s).backup);
  EXPECT_EQ(r.lines.size(), 2u);
}

TEST(Failover, TheBackupFailingWhileTheMainIsValidGivesTheMainAtOnce) {
  Checks r;
  ASSERT_TRUE(r.step(kNoFix, kLive, 0).backup);
  EXPECT_TRUE(r.step(kHolding, kLive, 1).backup);  // the main valid again, but not live for 10 s
  // The backup's own "holding" is still valid.
  EXPECT_TRUE(r.step(kHolding, kHolding, 2).backup);
  FailoverPick p = r.step(kHolding, kNoFix, 3);
  EXPECT_FALSE(p.backup);
  EXPECT_EQ(p.line, "Back to the main input: the backup GPS has no valid position.");
}

TEST(Failover, ASilentBackupLeavesTheMainUnchanged) {
  Checks r;
  for (const PositionJSON& main : {kLive, kHolding, kNoFix, kNoData, kLive})
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(r.step(main, kNoData, r.lines.size() + i).backup);
  EXPECT_TRUE(r.lines.empty());
  // Without a backup at all.
  Failover none;
  none.reset("");
  PositionJSON b = kLive;
  EXPECT_FALSE(none.step(kNoFix, &b, at(0)).backup);
  EXPECT_FALSE(none.hasBackup());
}

TEST(Failover, AGapBetweenChecksStartsTheTenSecondsAgain) {
  Checks r;
  ASSERT_TRUE(r.step(kNoFix, kLive, 0).backup);
  for (int s = 1; s <= 5; ++s) r.step(kLive, kLive, s);
  // Nothing checked the main input for 4 s: its run starts again at 9.
  for (int s = 9; s < 19; ++s) EXPECT_TRUE(r.step(kLive, kLive, s).backup) << s;
  EXPECT_FALSE(r.step(kLive, kLive, 19).backup);
}

TEST(Failover, ACheckOlderThanTheNewestChangesNothing) {
  Checks r;
  ASSERT_TRUE(r.step(kNoFix, kLive, 5).backup);
  // Reports taken at 4 s that reach the lock after the check at 5 s.
  FailoverPick p = r.step(kNoFix, kNoData, 4);
  EXPECT_TRUE(p.backup);
  EXPECT_EQ(p.line, "");
  EXPECT_TRUE(r.step(kNoFix, kLive, 6).backup);
}

TEST(Failover, PositionReplyMembers) {
  PositionJSON backup = kLive;
  backup.Lat = 35.5;
  FailoverPick pick;
  pick.backup = true;
  pick.since = "2027-01-02T19:30:05Z";
  pick.mainReason = "no_gps_fix";
  pick.message = "Using the backup GPS (COM3). The main input: x";
  std::string out;
  JsonWriter w(out);
  writeChosenPositionJSON(w, backup, pick);
  auto j = nlohmann::ordered_json::parse(out);
  std::vector<std::string> names;
  for (const auto& [k, v] : j.items()) names.push_back(k);
  ASSERT_EQ(names.size(), 21u);
  EXPECT_EQ(names[0], "status");
  EXPECT_EQ(names[17], "input");
  EXPECT_EQ((std::vector<std::string>(names.end() - 3, names.end())),
            (std::vector<std::string>{"in_use", "backup_since", "main_reason"}));
  EXPECT_EQ(j["message"], pick.message);
  EXPECT_EQ(j["lat"], 35.5);
  EXPECT_EQ(j["in_use"], "backup");
  EXPECT_EQ(j["backup_since"], "2027-01-02T19:30:05Z");
  EXPECT_EQ(j["main_reason"], "no_gps_fix");
  out.clear();
  JsonWriter w2(out);
  writeChosenPositionJSON(w2, kLive, FailoverPick{});
  j = nlohmann::ordered_json::parse(out);
  EXPECT_EQ(j["message"], "Position OK.");
  EXPECT_EQ(j["in_use"], "main");
  EXPECT_TRUE(j["backup_since"].is_null());
  EXPECT_TRUE(j["main_reason"].is_null());
}
