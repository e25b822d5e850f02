#pragma once
// The boat state: the one shared record that every input feeds and every
// output reads. Per-talker tracking and the choice of the position, the
// position report with its status verdict, and the heading fusion all work on
// it under its one lock `mu`. Operations whose names end in Locked expect the
// caller to hold `mu`; every other operation takes it itself.
//
// Nothing here reads a clock except the setters that stamp a connection
// change (setConn), which have overloads taking the instant for tests.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "heading.h"
#include "json.h"
#include "nmea.h"
#include "timebase.h"

namespace zelvar {

// The position report: the body of "/position".
struct PositionJSON {
  std::string Status;   // "live", "holding", "no_fix", "no_data", "disconnected"
  std::string Reason;   // reason code
  std::string Message;  // plain-English message for the reason
  bool Connected = false;
  bool Receiving = false;
  bool Valid = false;
  std::optional<double> Lat;
  std::optional<double> Lon;
  std::optional<double> SogKn;
  std::optional<double> Cog;
  std::optional<double> Heading;
  std::optional<int> Satellites;
  std::optional<double> Hdop;
  std::optional<int> FixQuality;
  std::optional<std::string> FixTime;
  std::optional<std::int64_t> AgeMs;
  std::optional<std::string> Source;
  std::optional<std::string> Input;
};

// Writes the report as a JSON object (members in the order above, absent
// values as null).
void writePositionJSON(JsonWriter& w, const PositionJSON& p);
// The same members into an object the caller has begun.
void writePositionMembers(JsonWriter& w, const PositionJSON& p);

// Ascending byte order of short keys (talker IDs, sentence types), compared
// in line: the same order as std::less<> on strings, without a call per
// comparison.
struct idLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    return a.size() < b.size();
  }
};

// The last fix of one position sentence type of one talker.
struct record {
  Fix fix;
  Instant at;       // arrival of that fix
  Instant freshAt;  // when the fix last moved on
  Instant first;    // when the record was created
  // Its clock text has changed at least once, or a fix came without one;
  // only then can the record be chosen.
  bool moved = false;
};

// The records of one talker by sentence type, in ascending byte order of the
// types: a handful at most (the position sentence types and SignalK), kept
// side by side in one block, as they are walked several times per line. Its
// interface is the part of std::map that the state uses. Adding a record may
// move the others (unlike a std::map): references into it last only until
// the next record is added.
class recordMap {
 public:
  using value_type = std::pair<std::string, record>;
  using iterator = value_type*;
  using const_iterator = const value_type*;

  iterator begin() { return v_.data(); }
  iterator end() { return v_.data() + v_.size(); }
  const_iterator begin() const { return v_.data(); }
  const_iterator end() const { return v_.data() + v_.size(); }
  bool empty() const { return v_.empty(); }
  std::size_t size() const { return v_.size(); }
  void clear() { v_.clear(); }

  iterator find(std::string_view type) {
    for (value_type& e : v_)
      if (same(e.first, type)) return &e;
    return end();
  }
  const_iterator find(std::string_view type) const {
    for (const value_type& e : v_)
      if (same(e.first, type)) return &e;
    return end();
  }
  std::size_t count(std::string_view type) const { return find(type) != end() ? 1 : 0; }
  record& at(std::string_view type);
  const record& at(std::string_view type) const;
  // As std::map: adds the record unless the type has one; answers where the
  // type's record is and whether it was added.
  std::pair<iterator, bool> emplace(std::string type, record r);
  // Adds the record, or replaces the type's record.
  std::pair<iterator, bool> insert_or_assign(std::string type, record r);
  // Removes the entries for which pred(entry) holds; answers how many.
  template <class Pred>
  friend std::size_t erase_if(recordMap& m, Pred pred) {
    return std::erase_if(m.v_, pred);
  }

 private:
  static bool same(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
  std::vector<value_type> v_;
};

// A choice of position. Refers into the State: valid only while `mu` is held.
struct choice {
  std::string_view id;   // talker ID
  std::string_view typ;  // sentence type of the chosen record
  int rank = 0;          // place of typ in the position type ranking
  record* rec = nullptr;
  Duration age{};        // since(now, rec->freshAt)
};

// What pick and chooseLocked answer: a choice, or the reason code why none
// (reason empty whenever a choice is given). Reason texts are static.
struct choiceResult {
  std::optional<choice> pick;
  std::string_view reason;
};

struct talker {
  recordMap recs;   // by sentence type
  Instant at;       // last fix of any kind, taken or refused
  Instant posAt;    // when the last measured position was taken
  double lat = 0, lon = 0;
  int pendN = 0;    // length of the run of agreeing refused positions
  Instant pendFrom, pendAt;
  double pLat = 0, pLon = 0;
  Instant jumpAt;   // last refusal as a jump
  double jumpM = 0; // how far that refused position lay from the last taken one, metres
  Instant zeroAt;   // last measured 0, 0

  // The jump filter: whether a measured position can be taken; updates the
  // pending run and, on a confirmed new place, drops the GPS records.
  bool plausible(const Instant& now, double lat, double lon);
  // The judgment of this talker.
  choiceResult pick(std::string_view id, const Instant& now);
  // The same, with recent = YoungerThan(now, 10 s) made once for all talkers.
  choiceResult pick(std::string_view id, const Instant& now, const YoungerThan& recent);
};

// Great-circle distance in metres (haversine, sphere of diameter 12742000 m).
double distance(double lat1, double lon1, double lat2, double lon2);

// 2024-06-01T12:35:19.500Z: UTC, milliseconds truncated.
std::string utcMillisText(const UtcTime& t);

// Rounds to n decimals, halves away from zero.
double roundTo(int n, double v);

// The message for a reason code (see the table of reasons).
std::string message(std::string_view reason, std::string_view detail, std::string_view input,
                    bool hasChoice);

// The list without its leading entries older than 5 s at now.
std::vector<Instant> last5s(std::vector<Instant> list, const Instant& now);

// Arrival instants of the last 5 s in bounded memory. Up to kExact entries
// are kept exactly (that is more than 1,000 a second for 5 s); beyond that the
// older ones are merged into 10-ms buckets, so counts and rates stay within a
// fraction of a percent at any line rate. The rings are allocated at the first
// append and kept by clear, so appending allocates nothing in steady state.
class RateWindow {
 public:
  static constexpr std::size_t kExact = 8192;
  static constexpr std::size_t kMerged = 1024;  // 5 s of 10-ms buckets, with room
  static constexpr Duration kBucket = 10ms;
  static constexpr Duration kSpan = 5s;
  // Appends now and trims the leading entries older than 5 s.
  void append(const Instant& now);
  // Number of entries left after dropping the leading ones older than 5 s at
  // now (last5s); a merged bucket counts whole while its newest entry is
  // within 5 s.
  std::size_t count(const Instant& now) const;
  // Of the entries within 5 s at now, wherever they stand (after a clock
  // change an older entry can be within 5 s and a later one not):
  // (entries - 1) / span from the first to the last of them, in seconds, and
  // at most the number of entries (all of them arrived within a second when
  // the span is shorter); 0 when fewer than two or the span is not positive.
  double rate(const Instant& now) const;
  void clear();

 private:
  struct bucket {
    Instant first, last;
    std::uint64_t n = 0;
  };
  std::vector<Instant> exact_;   // ring, oldest at head_
  std::size_t head_ = 0, size_ = 0;
  std::vector<bucket> merged_;   // ring of merged older entries, oldest at mHead_
  std::size_t mHead_ = 0, mSize_ = 0;
  std::uint64_t mTotal_ = 0;     // entries in the merged ring
  void trim(const Instant& now);
  void spill();  // moves the oldest exact entry into the merged ring
  // The first entry (in order) within 5 s and how many there are from it on.
  bool firstWithin(const Instant& now, Instant& first, std::uint64_t& n) const;
};

// A change of the connection status to not connected: the detail and reason
// code it put on show, and when.
struct ConnError {
  Instant at;
  std::string detail;
  std::string code;
};

// The sentence types each talker sent lately (a talker of two letters and a
// type of three, as framing gives them), each with its last arrival: at most
// kTalkers talkers of kTypes types, in one block made at the first note. At
// the bound nothing new is added; entries older than 30 s give up their room
// when it is needed, and the read-outs leave them out. A note allocates
// nothing after the first.
class talkerTypes {
 public:
  static constexpr std::size_t kTalkers = 32;
  static constexpr std::size_t kTypes = 24;
  static constexpr Duration kMaxAge = 30s;
  // Notes type as sent by talker at now; other lengths are ignored.
  void note(std::string_view talker, std::string_view type, const Instant& now);
  // Appends to out the types of talker seen within 30 s at now, unsorted.
  void recent(std::string_view talker, const Instant& now, std::vector<std::string>& out) const;
  // The talkers with a type seen within 30 s at now, unsorted.
  std::vector<std::string> talkers(const Instant& now) const;
  void clear() { n_ = last_ = 0; }

 private:
  struct seen {
    std::array<char, 3> type{};
    Instant at;
  };
  struct entry {
    std::array<char, 2> id{};
    std::uint8_t n = 0;  // types held
    std::array<seen, kTypes> types{};
  };
  std::vector<entry> e_;
  std::size_t n_ = 0;     // talkers held
  std::size_t last_ = 0;  // the talker of the last note: lines of a talker come in runs
  // The place of talker among the n_ held, or n_.
  std::size_t indexOf(std::string_view talker) const;
  // Drops the types older than 30 s at now; answers whether any went.
  static bool dropOld(entry& e, const Instant& now);
};

// One talker the State holds, as the status reply and the report show it.
struct DeviceJSON {
  std::string Talker;               // the talker ID; "Signal K" for the Signal K input
  std::vector<std::string> Types;   // the sentence types it sent in the last 30 s, ascending
  std::optional<std::int64_t> PositionAgeMs;  // since its last position fix, taken or refused
  std::string Verdict;              // plain English, ready to show
};

// Writes a device as a JSON object: "talker", "types", "position_age_ms", "verdict".
void writeDeviceJSON(JsonWriter& w, const DeviceJSON& d);

// One change of the position report's status or reason.
struct HistoryJSON {
  std::string At;       // UTC with milliseconds (utcMillisText)
  std::string Status;
  std::string Reason;
  std::string Message;
  std::string Talker;   // the chosen talker ("Signal K" for the Signal K input), or ""
  std::string Type;     // the chosen sentence type, or ""
};

// Writes a change as a JSON object: "at", "status", "reason", "message", "talker", "type".
void writeHistoryJSON(JsonWriter& w, const HistoryJSON& h);

// The read-out for the status endpoint, the console and the test endpoint.
struct Snapshot {
  PositionJSON report;
  std::string detail;
  double rate = 0;
  std::uint64_t total = 0;
  std::uint64_t bad = 0;
  std::vector<std::string> types;
  std::vector<std::string> recent;
  bool magOnly = false;
  // The arrival of each line of recent, same order, in UTC with milliseconds.
  std::vector<std::string> recentAt;
  // reportSnapshot only: the connection errors of the last hour, newest first.
  std::vector<ConnError> errors;
  // Every talker held, the used one first, then by talker ID.
  std::vector<DeviceJSON> devices;
  // The last kHistoryShown changes of status or reason (reportSnapshot: all
  // kept), newest first.
  std::vector<HistoryJSON> history;
};

class State {
 public:
  State();  // an empty state (newState)
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Clears the record for new settings; keeps configured, input and connAt.
  void reset();
  void setConfigured(bool flag);
  // Sets connected and detail, clears code; stamps connAt on a change to
  // connected.
  void setConn(bool connected, std::string detail);
  void setConn(bool connected, std::string detail, const Instant& now);
  // Not connected, with a detail and a reason code.
  void setConnCode(std::string detail, std::string code);
  void setConnCode(std::string detail, std::string code, const Instant& now);
  void setInput(std::string kind);
  // Not connected and a detail is on show.
  bool hasDetail();

  // Takes one received line that arrived at now.
  void ingest(std::string_view line, const Instant& now);
  // A Signal K reading: a fix (or none) whose timestamp moved or not.
  void ingestSignalK(const Fix* fix, bool moved, const Instant& now);

  Snapshot snapshot(const Instant& now);
  // The part of a snapshot that the console report uses: the report, the
  // rate and the devices; the other members stay empty. Spares the
  // once-a-second report the copies of the recent lines and the sentence types.
  Snapshot briefSnapshot(const Instant& now);
  // The read-out for the diagnostic report: a snapshot with all the kept
  // lines (not only the status's 15), the whole history and the connection
  // errors of the last hour.
  Snapshot reportSnapshot(const Instant& now);
  std::vector<std::string> typesSeen(const Instant& now);
  std::pair<std::uint64_t, std::uint64_t> counts();
  bool steady(const Instant& now);
  PositionJSON position(const Instant& now);
  std::pair<PositionJSON, bool> verdict(const Instant& now);
  // Every talker held at now with its verdict: the one used for the position
  // first, then by talker ID (talkers of heading sentences only among them),
  // then by talker ID those that sent neither positions nor usable headings
  // in the last 30 s.
  std::vector<DeviceJSON> devices(const Instant& now);
  // All kept changes of the report's status or reason (at most
  // kHistoryKept), newest first. Kept in memory only; reset keeps them.
  std::vector<HistoryJSON> history();

  static constexpr std::size_t kHistoryKept = 200;
  static constexpr std::size_t kHistoryShown = 20;  // in the status reply

  // --- with `mu` held ---
  // The read-out with the newest `lines` received lines and `changes` changes
  // of the history.
  Snapshot snapshotLocked(const Instant& now, std::size_t lines, std::size_t changes);
  std::vector<std::string> typesLocked(const Instant& now, Duration maxAge);
  bool addFixLocked(std::string_view id, std::string_view type, const Instant& now, const Fix& fix);
  choiceResult chooseLocked(const Instant& now);
  std::vector<const Fix*> detailsLocked(const std::optional<choice>& c, const Instant& now);
  PositionJSON positionLocked(const Instant& now);
  std::pair<std::string, std::string> statusLocked(const std::optional<choice>& c,
                                                   std::string_view reason, const Instant& now,
                                                   const PositionJSON& report);
  void headingInputLocked(const Sentence& s, bool chosenTalker, const Instant& now);
  bool claimsLocked(std::string_view id, const Instant& now, std::initializer_list<FixKind> kinds);
  bool allDemoLocked(const Instant& now);
  // The usable heading of one record, true or made true with the best
  // variation; sets magOnly when only a magnetic heading without variation is
  // at hand.
  std::optional<double> usableLocked(const headingKey& key, const Instant& now, bool& magOnly);
  // (heading in degrees or none, magnetic-only flag); moves the choice.
  std::pair<std::optional<double>, bool> headingLocked(const Instant& now);
  std::vector<DeviceJSON> devicesLocked(const Instant& now);
  // The newest n changes (at most all kept), newest first.
  std::vector<HistoryJSON> historyLocked(std::size_t n) const;
  // Adds a change when status or reason differ from the newest kept one.
  void noteHistoryLocked(const PositionJSON& p, const std::optional<choice>& c, const Instant& now);

  // --- the record; guarded by mu ---
  std::mutex mu;
  bool configured = false;
  bool connected = false;
  Instant connAt;
  std::string detail;
  std::string code;
  std::string input;
  std::map<std::string, talker, idLess> talkers;  // at most 16
  std::string current;
  headingState hdg;
  Instant lastSentence;
  Instant lastBad;
  Instant lastDamaged;
  RateWindow badWindow;
  std::uint64_t total = 0;
  std::uint64_t bad = 0;
  RateWindow window;
  // At most 200. Entries are added through noteTypeLocked and leave only
  // through its purge and reset (a look-up cache points into the map).
  std::map<std::string, Instant, idLess> types;
  // The types per talker ID (proprietary sentences have none).
  talkerTypes sentTypes;
  // The last 500 lines, oldest first, with their arrival: a ring of slots of
  // kRecentRaw bytes in one block, made at the first line and kept by reset.
  // A line of up to kRecentRaw bytes is held as it came (recentLocked
  // sanitises it when read), a longer one sanitised, which sanitising again
  // leaves as it is; since sanitising keeps at most 200 bytes, every line
  // reads back the same as if it had been kept whole.
  static constexpr std::size_t kRecentLines = 500;
  static constexpr std::size_t kRecentRaw = 256;
  // The newest of them that the status shows.
  static constexpr std::size_t kStatusLines = 15;
  std::vector<char> recentRing;
  std::array<std::uint16_t, kRecentLines> recentLen{};
  std::array<std::int64_t, kRecentLines> recentWall{};  // arrival, wall clock (ns)
  std::size_t recentHead = 0, recentSize = 0;
  // The newest n lines (at most), oldest first, sanitised.
  std::vector<std::string> recentLocked(std::size_t n = kStatusLines) const;
  // The arrival times of recentLocked(n)'s lines, as utcMillisText.
  std::vector<std::string> recentAtLocked(std::size_t n = kStatusLines) const;
  // Sanitises; skips an empty result.
  void addRecentLocked(std::string_view line, const Instant& at);

  // The changes to not connected: each new detail (and reason code) that
  // setConn(false, ...) or setConnCode put on show, with its instant; the
  // last kConnErrors of them, each detail cut to kConnErrorText bytes. Kept
  // by reset, so that a save does not hide what went before.
  static constexpr std::size_t kConnErrors = 200;
  static constexpr std::size_t kConnErrorText = 1000;
  std::vector<ConnError> connErrors;  // ring, oldest at connErrorsHead once full
  std::size_t connErrorsHead = 0;
  // The entries not older than maxAge at now, newest first.
  std::vector<ConnError> connErrorsLocked(const Instant& now, Duration maxAge) const;
  // The changes of the report's status or reason, a ring of kHistoryKept
  // oldest first from historyHead. Each entry's texts have room reserved when
  // it is made (a message is cut to kHistoryText bytes), so once the ring is
  // full a change allocates nothing.
  struct historyEntry {
    std::int64_t wallNs = 0;
    std::string status, reason, message, talker, type;
  };
  static constexpr std::size_t kHistoryText = 512;
  std::vector<historyEntry> historyRing;
  std::size_t historyHead = 0;

  // One accepted sentence or Signal K reading: total, lastSentence, window.
  void acceptLocked(const Instant& now);
  // Notes a sentence type as seen at now, after removing the types not seen
  // for more than 60 s; a new type is not added while 200 are held.
  void noteTypeLocked(std::string_view type, const Instant& now);

 private:
  class claimMemo;
  std::optional<double> usableLocked(const headingKey& key, const Heading& h, const Instant& now,
                                     claimMemo& memo, bool& magOnly);
  // The steps of headingLocked short of the output: drops a distrusted
  // variation, moves the choice; answers the chosen record or none, and
  // the magnetic-only flag.
  const Heading* headingStepLocked(const Instant& now, claimMemo& memo, bool& magOnly);

  // Called before the connection status changes to not connected with
  // (text, reason): notes the change unless the same is already on show.
  void noteConnErrorLocked(const std::string& text, const std::string& reason, const Instant& now);

  Sentence scratch_;  // reused by ingest so that framing does not allocate
  // The talker of an id (or none). The heading step asks for the same few
  // after every sentence, each in its own role: the answer is remembered in
  // the role's slot. talkersGen_ counts the removals from talkers, which put
  // the remembered ones out of date.
  enum talkerSlot : std::size_t { slotVariation, slotChosenHeading, slotOther };
  const std::pair<const std::string, talker>* findTalkerLocked(std::string_view id,
                                                              std::size_t slot) const;
  std::uint64_t talkersGen_ = 0;
  mutable std::array<const std::pair<const std::string, talker>*, 3> talkerCache_{};
  mutable std::uint64_t talkerCacheGen_ = 0;
  // A lower bound of the arrivals in `types` (per clock), so that the 60-s
  // purge scans the map only when its oldest entry may have expired.
  std::int64_t typesLowWall_ = 0, typesLowMono_ = 0;
  bool typesLowSet_ = false;
  // Entries of `types` by a small hash of the type, checked on use: most
  // lines find their type here without a walk down the map.
  std::array<std::pair<const std::string, Instant>*, 64> typeCache_{};
  // Removes the types not seen for more than 60 s and sets the bound anew
  // (noteTypeLocked calls it when the bound says one may have expired).
  void purgeTypesLocked(const Instant& now);
};

// True when a rejected line looks like damaged NMEA 0183: it holds "$" or "!"
// followed by 3 to 10 of A-Z0-9 and a comma, or ends with "*", two hex digits
// and white space only.
bool looksDamaged(std::string_view line);

}  // namespace zelvar
