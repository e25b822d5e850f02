#pragma once
// Who reads "/position": a small table of the origins that read it, each
// with its last read and its reads of the last minute, for the settings page
// ("Zelvar is reading the position") and the console. Noting a read takes
// only the table's own lock, never the boat state's, and allocates nothing
// for an origin the table already holds.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "timebase.h"

namespace zelvar {

class ReadTable {
 public:
  static constexpr std::size_t kSlots = 8;
  // An Origin is outside text: at most this many of its printable bytes are
  // kept.
  static constexpr std::size_t kMaxOrigin = 120;
  static constexpr Duration kKeep = 10min;
  // What a read without an Origin header (not from a web page) is shown as.
  static constexpr std::string_view kNoOrigin = "a program on this computer";

  struct Reader {
    std::string origin;
    Instant last;                   // its last read
    std::int64_t lastReadMs = 0;    // since that read, never negative
    std::uint32_t readsLastMinute = 0;
  };

  // Notes one read at now. origin is the request's Origin header as sent
  // (empty without one); only its printable bytes count, at most kMaxOrigin.
  // With every slot taken by another origin, the one read least recently
  // makes room.
  void note(std::string_view origin, const Instant& now) noexcept;
  // The origins that read in the 10 minutes before now, most recent first.
  std::vector<Reader> list(const Instant& now) const;

 private:
  struct slot {
    std::array<char, kMaxOrigin> text{};
    std::size_t len = 0;
    bool used = false;
    Instant last;
    // Reads per second of the monotonic clock, a ring of the last minute:
    // sec[i] is the second that n[i] counts.
    std::array<std::int64_t, 60> sec{};
    std::array<std::uint32_t, 60> n{};
  };
  mutable std::mutex mu_;
  std::array<slot, kSlots> slots_{};
};

}  // namespace zelvar
