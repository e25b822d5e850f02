#pragma once
// The choice between the main input's report and the backup GPS's. Pure: it
// reads no clock and takes the instant of each check; its own small lock
// makes it safe to check from the web loops and the input loop at once.
//
// The backup is taken at once when the main report is not valid ("live" and
// "holding" are) and the backup's is "live". The main input comes back
// after its report has been "live" for 10 s without a break, or at once
// when the backup's report is no longer valid and the main's is; with
// neither valid the main report is given. A check that finds the main
// report not live starts the 10 s again, and so does a gap of more than 2 s
// between checks, since nothing vouches for the main input in between.

#include <mutex>
#include <optional>
#include <string>

#include "json.h"
#include "state.h"
#include "timebase.h"

namespace zelvar {

// The answer of one check.
struct FailoverPick {
  bool backup = false;                     // the backup's report is given
  std::optional<std::string> since;        // while backup: when it took over, "2027-01-02T19:30:05Z"
  std::optional<std::string> mainReason;   // while backup: the main report's reason code
  std::string message;                     // while backup: the message of the given report, else ""
  std::string line;                        // the console line of a switch at this check, else ""
};

class Failover {
 public:
  static constexpr Duration kBackAfter = 10s;
  static constexpr Duration kMaxGap = 2s;

  // Starts afresh with the main input in use; name is the backup's short
  // name (inputName), empty when there is no backup.
  void reset(std::string name);
  // A backup is set (reset with a name).
  bool hasBackup();
  // One check at now of the main report and the backup's (null: no backup).
  // A check older than the newest one seen changes nothing.
  FailoverPick step(const PositionJSON& main, const PositionJSON* backup, const Instant& now);

 private:
  FailoverPick pickLocked(const PositionJSON& main) const;
  std::mutex mu_;
  std::string name_;
  bool backup_ = false;
  Instant since_;     // when the backup took over
  Instant liveFrom_;  // start of the main report's unbroken live run, or unset
  Instant last_;      // the newest check
};

// "Using the backup GPS (NAME). The main input: " and the main message.
std::string usingBackupText(std::string_view name, std::string_view mainMessage);

// 2027-01-02T19:30:05Z: UTC, whole seconds.
std::string utcSecondsText(const Instant& t);

// Writes the "/position" reply: the given report's members, the message
// replaced while the backup is in use, then "in_use", "backup_since" and
// "main_reason".
void writeChosenPositionJSON(JsonWriter& w, const PositionJSON& given, const FailoverPick& pick);

}  // namespace zelvar
