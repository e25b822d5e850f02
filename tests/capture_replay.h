#pragma once
// Reading an NMEA 0183 capture and spreading its lines over simulated time,
// for the tests that replay real captures through the State.

#include <algorithm>
#include <cmath>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "nmea.h"
#include "timebase.h"

namespace zelvar::replay {

// --- reading a capture ---------------------------------------------------------

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The lines as the TCP input hands them over: every CR or LF ends a line and
// empty lines are not passed on. gpsd's "#" annotation lines are not device
// output and are left out.
inline std::vector<std::string> dataLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\r' && text[i] != '\n') continue;
    if (i > start && text[start] != '#') out.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

// --- replay plans --------------------------------------------------------------

struct Timed {
  Duration at;  // after the first line
  const std::string* line;
};

constexpr Duration kLineStep = 100ms;

inline std::vector<Timed> every100msPlan(const std::vector<std::string>& lines) {
  std::vector<Timed> plan;
  for (std::size_t i = 0; i < lines.size(); ++i)
    plan.push_back({kLineStep * static_cast<long>(i), &lines[i]});
  return plan;
}

// The time of day of hhmmss[.s...] in seconds; empty when the field does not
// read.
inline std::optional<double> timeOfDay(std::string_view f) {
  if (f.size() < 6) return std::nullopt;
  for (std::size_t i = 0; i < 6; ++i)
    if (f[i] < '0' || f[i] > '9') return std::nullopt;
  double frac = 0;
  if (f.size() > 7 && f[6] == '.') {
    double scale = 0.1;
    for (std::size_t i = 7; i < f.size(); ++i, scale /= 10) {
      if (f[i] < '0' || f[i] > '9') return std::nullopt;
      frac += (f[i] - '0') * scale;
    }
  } else if (f.size() != 6) {
    return std::nullopt;
  }
  auto two = [&](std::size_t i) { return (f[i] - '0') * 10 + (f[i + 1] - '0'); };
  return two(0) * 3600.0 + two(2) * 60.0 + two(4) + frac;
}

// The log's own pace. The position sentences (RMC, GGA, GLL, GNS with a
// correct or no checksum) carry the receiver's clock: a new epoch begins at
// a position sentence whose time differs from the epoch's, or at one whose
// talker and type the epoch already holds (a receiver sends each once per
// cycle, so a repeat with the same or an empty time is the next cycle). An
// epoch lasts until the next one's time; when that step is not forward and at
// most kMaxStep (time going backwards, spliced logs, empty times), it lasts
// the capture's usual period instead: the median forward step, 1 s when there
// is none. The lines of an epoch are spread evenly over it.
constexpr double kMaxStep = 10.0;

inline std::vector<Timed> pacedPlan(const std::vector<std::string>& lines) {
  struct Epoch {
    std::optional<double> tod;
    std::set<std::string> keys;
    std::vector<std::size_t> lines;
  };
  std::vector<Epoch> epochs(1);
  Sentence s;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (parseSentence(lines[i], s) && s.Prefix == '$' &&
        (s.Type == "RMC" || s.Type == "GGA" || s.Type == "GLL" || s.Type == "GNS")) {
      std::optional<double> tod = timeOfDay(field(s.Fields, s.Type == "GLL" ? 4 : 0));
      std::string key = std::string(s.Talker) + std::string(s.Type);
      Epoch& cur = epochs.back();
      bool fresh = (tod && cur.tod && *tod != *cur.tod) || cur.keys.count(key) > 0;
      if (fresh) epochs.emplace_back();
      Epoch& e = epochs.back();
      if (!e.tod) e.tod = tod;
      e.keys.insert(key);
    }
    epochs.back().lines.push_back(i);
  }
  // Steps between epochs with readable times (midnight wraps forward).
  auto step = [&](std::size_t e) -> std::optional<double> {
    if (e + 1 >= epochs.size() || !epochs[e].tod || !epochs[e + 1].tod) return std::nullopt;
    double d = *epochs[e + 1].tod - *epochs[e].tod;
    if (d < -43200) d += 86400;
    if (d <= 0 || d > kMaxStep) return std::nullopt;
    return d;
  };
  std::vector<double> steps;
  for (std::size_t e = 0; e < epochs.size(); ++e)
    if (auto d = step(e)) steps.push_back(*d);
  double period = 1.0;
  if (!steps.empty()) {
    std::sort(steps.begin(), steps.end());
    period = steps[steps.size() / 2];
  }
  std::vector<Timed> plan;
  double t = 0;
  for (std::size_t e = 0; e < epochs.size(); ++e) {
    double len = step(e).value_or(period);
    const auto& ls = epochs[e].lines;
    for (std::size_t j = 0; j < ls.size(); ++j) {
      double at = t + len * static_cast<double>(j) / static_cast<double>(ls.size());
      plan.push_back({Duration(std::llround(at * 1e9)), &lines[ls[j]]});
    }
    t += len;
  }
  return plan;
}

}  // namespace zelvar::replay
