#pragma once
// NMEA 0183 sentence framing and checksum, and the position sentences RMC,
// GGA, GLL and GNS. Pure functions: no state, no I/O, any bytes accepted.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelvar {

// One framed sentence. The views point into the line given to parseSentence
// and are valid while that line is; Fields keeps its capacity between calls so
// that a reused Sentence frames lines without allocating.
struct Sentence {
  char Prefix = 0;            // '$' or '!'
  std::string_view Talker;    // two letters, or empty (proprietary, other lengths)
  std::string_view Type;      // "RMC", or the whole address when Talker is empty
  std::vector<std::string_view> Fields;  // data fields after the address
  bool Checked = false;       // a checksum was present and matched
};

// Frames one received line. False for a rejected line (out is then
// unspecified).
bool parseSentence(std::string_view line, Sentence& out);

enum FixKind : int {
  fixNone = 0,       // no usable position
  fixGPS = 1,        // measured from satellites
  fixEstimated = 2,  // dead reckoning
  fixManual = 3,     // typed in by hand
  fixSimulated = 4,  // simulator or demo mode
};

// UTC date and time to the nanosecond.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// One decoded position.
struct Fix {
  FixKind Kind = fixNone;
  double Lat = 0;  // degrees, north positive; 0 without valid coordinates
  double Lon = 0;  // degrees, east positive
  std::string Clock;  // the UTC time-of-day field as sent, possibly empty
  std::optional<UtcTime> Time;
  std::optional<double> Sog;    // knots, 0..200
  std::optional<double> Cog;    // degrees, 0..360
  std::optional<int> Quality;   // GGA fix quality, 0..99
  std::optional<int> Sats;      // satellites in use, 0..200
  std::optional<double> Hdop;   // 0..1000

  // Reads both coordinates; when either fails, leaves Lat/Lon as they are and
  // answers whether the kind is other than fixGPS.
  bool setPos(std::string_view lat, std::string_view ns, std::string_view lon, std::string_view ew);
};

// Decodes a position sentence; empty for other types and rejected sentences.
std::optional<Fix> parseFix(std::string_view type, std::span<const std::string_view> fields);

// Number readers (bounds inclusive). parseNum takes 1 to 20 characters: an
// optional sign, then digits with at most one decimal point ("+.5", "1.",
// ".5"); no exponent, hex, infinity or NaN ever reads. "-0" reads as 0.
// optInt takes an optional sign and digits only.
std::optional<double> parseNum(std::string_view s);
std::optional<double> optNum(std::string_view s, double low, double high);
std::optional<int> optInt(std::string_view s, int low, int high);
// The field at index i, or empty text when there are fewer fields.
std::string_view field(std::span<const std::string_view> fields, std::size_t i);

std::optional<double> parseCoord(std::string_view v, std::string_view h, int degreeDigits);
inline std::optional<double> parseLat(std::string_view v, std::string_view h) { return parseCoord(v, h, 2); }
inline std::optional<double> parseLon(std::string_view v, std::string_view h) { return parseCoord(v, h, 3); }
// hhmmss[.sss] and ddmmyy of year 2000 + yy, normalised as a calendar does
// (31 April is 1 May, second 60 is second 0 of the next minute). Fraction
// digits past the ninth are cut off.
std::optional<UtcTime> parseUTC(std::string_view t, std::string_view d);
// Two characters as a decimal integer (optional sign); fails when negative.
std::optional<int> atoi2(std::string_view two);
FixKind modeKind(char c);
// RMC/GLL status: "A" keeps k, "V" cancels a GPS fix; anything else fails.
std::optional<FixKind> statusKind(std::string_view status, FixKind k);

}  // namespace zelvar
