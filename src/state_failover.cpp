/*
 * Decides whether the main input or the backup GPS supplies the position, and writes the chosen
 * report as JSON. Each check calls step with reports of both inputs; it updates the state guarded
 * by mu_, and pickLocked turns that state into the pick that writeChosenPositionJSON later adds to
 * the report. Checks may arrive out of order, so step compares their instants before it changes
 * the choice.
 */
#include "failover.h"

#include <utility>

namespace zelvar {

namespace {

bool isValid(const PositionJSON& p) { return p.Status == "live" || p.Status == "holding"; }
bool isLive(const PositionJSON& p) { return p.Status == "live"; }

}  // namespace

std::string usingBackupText(std::string_view name, std::string_view mainMessage) {
  std::string out = "Using the backup GPS (";
  out += name;
  out += "). The main input: ";
  out += mainMessage;
  return out;
}

std::string utcSecondsText(const Instant& t) {
  std::string ms = utcMillisText(UtcTime(Duration(t.wallNs())));
  // "2024-06-01T12:35:19.500Z" without its milliseconds.
  if (auto dot = ms.rfind('.'); dot != std::string::npos) ms.replace(dot, ms.size() - dot, "Z");
  return ms;
}

void Failover::reset(std::string name) {
  std::lock_guard lock(mu_);
  name_ = std::move(name);
  backup_ = false;
  since_ = liveFrom_ = last_ = Instant();
}

bool Failover::hasBackup() {
  std::lock_guard lock(mu_);
  return !name_.empty();
}

FailoverPick Failover::pickLocked(const PositionJSON& main) const {
  FailoverPick p;
  p.backup = backup_;
  if (backup_) {
    p.since = utcSecondsText(since_);
    p.mainReason = main.Reason;
    p.message = usingBackupText(name_, main.Message);
  }
  return p;
}

FailoverPick Failover::step(const PositionJSON& main, const PositionJSON* backup, const Instant& now) {
  std::lock_guard lock(mu_);
  if (!backup || name_.empty()) {
    backup_ = false;
    return {};
  }
  // A check that took its reports before a later one was made is answered
  // as things stand.
  if (last_.isSet() && since(now, last_) < Duration::zero()) return pickLocked(main);
  // The first check after a reset, or one that comes too long after the previous one, cannot vouch
  // for the time between, so a live run of the main input starts again at now.
  const bool gap = !last_.isSet() || since(now, last_) > kMaxGap;
  last_ = now;

  if (!isLive(main) || gap) liveFrom_ = isLive(main) ? now : Instant();
  else if (!liveFrom_.isSet()) liveFrom_ = now;

  std::string line;
  // Taking over needs a live backup, but staying on it needs only a valid one: a backup that drops
  // to "holding" is kept, while one that is merely "holding" is not switched to.
  if (!backup_) {
    if (!isValid(main) && isLive(*backup)) {
      backup_ = true;
      since_ = now;
      line = usingBackupText(name_, main.Message);
    }
  } else if (!isValid(*backup)) {
    backup_ = false;
    line = "Back to the main input: the backup GPS has no valid position.";
  } else if (liveFrom_.isSet() && since(now, liveFrom_) >= kBackAfter) {
    backup_ = false;
    line = "Back to the main input: its position has been live for 10 s.";
  }
  // Built after the switch so that it describes the new state; line is non-empty only on the check
  // that changed the input.
  FailoverPick p = pickLocked(main);
  p.line = std::move(line);
  return p;
}

void writeChosenPositionJSON(JsonWriter& w, const PositionJSON& given, const FailoverPick& pick) {
  w.beginObject();
  if (!pick.backup) {
    writePositionMembers(w, given);
  } else {
    PositionJSON p = given;
    p.Message = pick.message;
    writePositionMembers(w, p);
  }
  w.member("in_use", std::string_view(pick.backup ? "backup" : "main"));
  w.member("backup_since", pick.since);
  w.member("main_reason", pick.mainReason);
  w.endObject();
}

}  // namespace zelvar
