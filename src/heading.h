#pragma once
// Heading sentences (HDT, THS, HDG, HDM), the angle operations, and the
// per-talker heading records of the heading fusion. The parts of the fusion
// that need the talkers of the boat state (claims, choice, output) are
// operations of State.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nmea.h"
#include "timebase.h"

namespace zelvar {

// One heading reading.
struct Heading {
  std::optional<double> True;  // degrees true
  std::optional<double> Mag;   // degrees magnetic, deviation applied
  std::optional<double> Vari;  // variation of this reading, degrees, east positive
  std::string src;             // Signal K $source; empty for NMEA
  Instant at;                  // when the record was stored
};

struct ParsedHeading {
  Heading reading;       // only True, Mag, Vari filled
  std::string_view mode; // the THS mode indicator; empty for other types
  bool ok = false;       // false: ignore the sentence completely
};

// Decodes HDT, THS, HDG or HDM (type without talker). ok with no angle means
// the device has no heading at the moment; mode views into fields.
ParsedHeading parseHeading(std::string_view type, std::span<const std::string_view> fields);

// The angle reduced to [0, 360).
double norm360(double x);
// Absent when either is absent, else norm360 of the sum.
std::optional<double> sum(std::optional<double> a, std::optional<double> b);
// The value (0..180) negative for "W", positive for "E"; absent otherwise.
// ("signed" is a C++ keyword, hence the name.)
std::optional<double> signedAngle(std::string_view value, std::string_view direction);
// Absent when absent or exactly 0.
std::optional<double> nonZero(std::optional<double> a);
// Rounded to 0.1 degree (halves away from zero) in [0, 360).
std::optional<double> tidy(std::optional<double> x);

// Priority of a heading sentence type (lower wins); empty for types that are
// not heading input.
std::optional<int> headingPriority(std::string_view typ);

struct headingKey {
  std::string talker;  // NMEA talker id; empty for Signal K records
  std::string typ;     // "HDT", "THS", "HDG", "HDM", "SKtrue" or "SKmag"
  // How long a record stays usable after it was stored.
  Duration fresh() const { return talker.empty() ? 8s : 5s; }
  friend bool operator==(const headingKey&, const headingKey&) = default;
  friend auto operator<=>(const headingKey&, const headingKey&) = default;
};

// A heading key given by views, for look-ups that build no strings.
struct headingKeyView {
  std::string_view talker;
  std::string_view typ;
};

// The order of headingKey (talker, then type, each in ascending byte order),
// compared in line and open to look-ups by headingKeyView.
struct headingKeyLess {
  using is_transparent = void;
  static bool less(std::string_view at, std::string_view aty, std::string_view bt,
                   std::string_view bty) noexcept {
    if (int c = compare(at, bt); c != 0) return c < 0;
    return compare(aty, bty) < 0;
  }
  bool operator()(const headingKey& a, const headingKey& b) const noexcept {
    return less(a.talker, a.typ, b.talker, b.typ);
  }
  bool operator()(const headingKeyView& a, const headingKey& b) const noexcept {
    return less(a.talker, a.typ, b.talker, b.typ);
  }
  bool operator()(const headingKey& a, const headingKeyView& b) const noexcept {
    return less(a.talker, a.typ, b.talker, b.typ);
  }

 private:
  static int compare(std::string_view a, std::string_view b) noexcept {
    // Two texts of two or three bytes (talker ids, most types) as numbers.
    if (a.size() == b.size() && (a.size() == 2 || a.size() == 3)) {
      const auto number = [](std::string_view s) {
        std::uint32_t w = static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) << 16 |
                          static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 8;
        if (s.size() == 3) w |= static_cast<unsigned char>(s[2]);
        return w;
      };
      const std::uint32_t x = number(a), y = number(b);
      return x < y ? -1 : x > y ? 1 : 0;
    }
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
  }
};

// A period during which a talker's headings are not trusted.
struct headingBlock {
  Instant at;
  Duration dur{};
  bool active(const Instant& now) const { return since(now, at) < dur; }
};

struct headingState {
  // Bounds that keep a flood of talker ids from growing memory.
  static constexpr std::size_t maxRecs = 32;
  static constexpr std::size_t maxBlocked = 16;

  // At most 32. Records are stored and removed only through set() (which
  // keeps a bound on their ages).
  std::map<headingKey, Heading, headingKeyLess> recs;
  std::map<std::string, headingBlock, std::less<>> blocked;    // at most 16
  std::optional<double> vari;   // variation last taken from an RMC
  std::string variFrom;         // talker of that RMC
  std::optional<headingKey> cur;  // the record chosen for output
  Instant first;                  // when a record was first chosen

  // One heading sentence of a talker (already known to carry a checksum).
  void ingest(std::string_view talker, std::string_view typ,
              std::span<const std::string_view> fields, const Instant& now);
  // Blocks a talker for dur; a shorter block never shortens a running one.
  // Drops blocks that have run out; a new talker beyond maxBlocked is not
  // recorded.
  void block(std::string_view talker, Duration dur, const Instant& now);
  // Stores a reading stamped with now (or, without angles, removes the
  // record). Drops records older than their key's fresh(); a new key beyond
  // maxRecs is dropped. Does not allocate when the key already has a record.
  void set(std::string_view talker, std::string_view typ, const Instant& now, Heading h);
  // The record of key, or none. Remembers its last answer, as the heading
  // step asks for the same record after every sentence.
  const Heading* find(const headingKey& key) const;

 private:
  // The last record found; forgotten by a copy, and out of date once a
  // record was removed (gen_ counts the removals).
  struct lastFound {
    const std::pair<const headingKey, Heading>* entry = nullptr;
    std::uint64_t gen = 0;
    lastFound() = default;
    lastFound(const lastFound&) {}
    lastFound& operator=(const lastFound&) {
      entry = nullptr;
      return *this;
    }
  };
  mutable lastFound last_;
  std::uint64_t gen_ = 0;
  // A lower bound of the store instants of recs (per clock), so that set()
  // looks for records past their time only when the oldest may be; unknown
  // (look always) when not valid.
  std::int64_t lowWall_ = 0, lowMono_ = 0;
  bool lowValid_ = false;
  void purge(const Instant& now);
  void lower(const Instant& at);
};

headingState newHeadingState();

}  // namespace zelvar
