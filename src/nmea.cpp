#include "nmea.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text.h"

namespace zelvar {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A decimal integer: an optional sign, then one or more digits. Values beyond
// 64 bits do not read.
std::optional<long long> readInt(std::string_view s) {
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  // Up to 18 digits cannot overflow; longer texts go the general way.
  if (s.size() - i <= 18) {
    long long v = 0;
    for (std::size_t j = i; j < s.size(); ++j) {
      const unsigned d = static_cast<unsigned char>(s[j]) - unsigned{'0'};
      if (d > 9) return std::nullopt;
      v = v * 10 + static_cast<long long>(d);
    }
    return s[0] == '-' ? -v : v;
  }
  for (std::size_t j = i; j < s.size(); ++j)
    if (!isDigit(s[j])) return std::nullopt;
  // from_chars takes a '-' but not a '+'.
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);
  const char* last = s.data() + s.size();
  long long v = 0;
  auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec != std::errc{} || ptr != last) return std::nullopt;
  return v;
}

// --- eight bytes at a time ----------------------------------------------------
// A word holds eight bytes of a text, the first in its lowest byte.

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;
constexpr std::uint64_t kLow7 = ~kHighs;

std::uint64_t load8(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
  return x;
}

// The n (below 8) bytes from p on, the bytes above them zero.
std::uint64_t loadShort(const char* p, std::size_t n) {
  std::uint64_t x = 0;
  for (std::size_t j = n; j-- > 0;) x = (x << 8) | static_cast<unsigned char>(p[j]);
  return x;
}

// Non-zero when a byte of the word lies outside 32..126. A byte below 32
// sets its high bit in the first term (the lowest such byte always does; a
// borrow into higher bytes only adds bits), a byte above 126 in the second or
// third; when every byte is within bounds there is no carry or borrow and no
// high bit. Exact for the word as a whole, not byte by byte.
std::uint64_t unprintable(std::uint64_t x) {
  return (((x - kOnes * 32) & ~x) | (x + kOnes * (127 - 126)) | x) & kHighs;
}

// The high bit of every byte equal to c (below 128), and only of those,
// provided that no byte of x reaches 128 (no carry then leaves a byte).
std::uint64_t bytesEqual(std::uint64_t x, char c) {
  const std::uint64_t t = x ^ (kOnes * static_cast<unsigned char>(c));
  return ~(t + kLow7) & kHighs;
}

// The high bit of every byte within lo..hi (bounds below 128), under the same
// proviso.
std::uint64_t bytesWithin(std::uint64_t x, unsigned char lo, unsigned char hi) {
  return (x + kOnes * (128 - lo)) & ~(x + kOnes * (127 - hi)) & kHighs;
}

unsigned lowestByte(std::uint64_t mask) { return static_cast<unsigned>(std::countr_zero(mask)) / 8; }

// The exclusive or of the bytes of a word.
unsigned fold(std::uint64_t x) {
  x ^= x >> 32;
  x ^= x >> 16;
  x ^= x >> 8;
  return static_cast<unsigned>(x & 0xff);
}

// An address: 3 to 10 of A-Z and 0-9. first holds the bytes from its start
// on (at least the first min(size, 8) of them).
bool validAddress(std::string_view a, std::uint64_t first) {
  if (a.size() < 3 || a.size() > 10) return false;
  if (a.size() <= 8) {
    const std::uint64_t want = (a.size() == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * a.size())) - 1) & kHighs;
    // The proviso of bytesWithin: bytes of 128 and above fail here first.
    if (first & want) return false;
    const std::uint64_t ok = bytesWithin(first, 'A', 'Z') | bytesWithin(first, '0', '9');
    return (ok & want) == want;
  }
  for (char c : a)
    if (!((c >= 'A' && c <= 'Z') || isDigit(c))) return false;
  return true;
}

// 10^k, all exact in a double.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,
                             1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19};

// Bit set of fix kinds, for the GNS mode field.
constexpr unsigned bit(FixKind k) { return 1u << static_cast<unsigned>(k); }

}  // namespace

// $GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A
// Address, data fields, and an optional "*hh" exclusive-or checksum of the
// bytes between the start character and the "*".
bool parseSentence(std::string_view line, Sentence& out) {
  // Most lines end in CR LF and have nothing else to trim; the full Unicode
  // trim runs only when an end is not plain ASCII. Stripping ASCII white space
  // first changes nothing, as it is never part of a multi-byte character.
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
    line.remove_suffix(1);
  const auto plain = [](char c) { return c > 32 && c < 127; };
  if (line.empty() || !plain(line.front()) || !plain(line.back())) line = trimSpace(line);
  // Anything before the first start character is noise, such as the tail of
  // a line that broke off.
  if (line.empty()) return false;
  if (line[0] != '$' && line[0] != '!') {
    std::size_t start = 1;
    while (start < line.size() && line[start] != '$' && line[start] != '!') ++start;
    if (start == line.size()) return false;
    line.remove_prefix(start);
  }
  if (line.size() < 7) return false;

  // One pass over the bytes after the start character, sixteen or eight at
  // a time: any byte outside 32..126, the exclusive or of all of them, and
  // the parts between the commas (the address first). The parts are gathered
  // in a buffer and moved to out.Fields in one go at the end, or whenever the
  // buffer might not take another step's worth.
  const char* p = line.data();
  const std::size_t n = line.size();
  constexpr std::size_t kParts = 64;
  union PartBuffer {  // left uninitialised: this runs for every line
    PartBuffer() {}
    std::string_view v[kParts];
  } buffer;
  std::string_view* const parts = buffer.v;
  std::size_t nParts = 0, from = 1;
  std::string_view address;
  bool moved = false;
  out.Fields.clear();  // keeps the capacity: a reused Sentence does not allocate
  const auto moveParts = [&] {
    std::size_t k = 0;
    if (!moved) {
      address = parts[0];
      k = 1;
      moved = true;
    }
    out.Fields.insert(out.Fields.end(), parts + k, parts + nParts);
    nParts = 0;
  };
  std::uint64_t acc = 0, bad = 0;
  std::size_t i = 1;
#if defined(__SSE2__)
  // Sixteen bytes at a time where the processor has the instructions for it
  // (every x86-64 one does); the words below take the rest.
  {
    const __m128i above31 = _mm_set1_epi8(31), below127 = _mm_set1_epi8(127), comma = _mm_set1_epi8(',');
    __m128i ok = _mm_set1_epi8(-1), sum = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      // As signed bytes, those of 128 and above are negative.
      ok = _mm_and_si128(ok, _mm_and_si128(_mm_cmpgt_epi8(x, above31), _mm_cmplt_epi8(x, below127)));
      sum = _mm_xor_si128(sum, x);
      if (nParts > kParts - 17) moveParts();
      for (unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, comma))); m != 0; m &= m - 1) {
        const std::size_t at = i + static_cast<unsigned>(std::countr_zero(m));
        parts[nParts++] = std::string_view(p + from, at - from);
        from = at + 1;
      }
    }
    if (_mm_movemask_epi8(ok) != 0xFFFF) return false;
    acc = static_cast<std::uint64_t>(_mm_cvtsi128_si64(sum)) ^
          static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sum, sum)));
  }
#endif
  for (; i < n; i += 8) {
    // The word x of the bytes from index i on. The last bytes are read as
    // the top of the word that ends the line (which has at least 8 bytes when
    // i > 1), the bytes already taken shifted out; the top bytes of x beyond
    // the line are then spaces, which pass every test, and zeros in xsum.
    std::uint64_t x, xsum;
    if (i + 8 <= n) {
      x = xsum = load8(p + i);
    } else {
      const std::size_t rem = n - i;
      xsum = i > 1 ? load8(p + n - 8) >> (8 * (8 - rem)) : loadShort(p + i, rem);
      x = xsum | ((~std::uint64_t{0} << (8 * rem)) & (kOnes * ' '));
    }
    bad |= unprintable(x);
    acc ^= xsum;
    if (nParts > kParts - 9) moveParts();
    // A line with a byte of 128 or more can give false commas here; it is
    // rejected below whatever they are.
    for (std::uint64_t m = bytesEqual(x, ','); m != 0; m &= m - 1) {
      const std::size_t at = i + lowestByte(m);
      parts[nParts++] = std::string_view(p + from, at - from);
      from = at + 1;
    }
  }
  if (bad != 0) return false;

  // The checksum marker is the last '*' and must be followed by exactly two
  // hex digits, so in a line that passes it is the third byte from the end
  // (and no other '*' can follow it). A line without a '*' there passes only
  // when it holds no '*' at all.
  std::size_t bodyEnd = n;
  bool checked = false;
  if (p[n - 3] == '*') {
    const int hi = hexValue(p[n - 2]), lo = hexValue(p[n - 1]);
    if (hi < 0 || lo < 0) return false;
    // acc covers the marker and the digits too.
    const unsigned sum = fold(acc) ^ static_cast<unsigned char>('*') ^
                         static_cast<unsigned char>(p[n - 2]) ^ static_cast<unsigned char>(p[n - 1]);
    if (static_cast<unsigned>(hi * 16 + lo) != sum) return false;
    bodyEnd = n - 3;
    checked = true;
  } else if (std::memchr(p + 1, '*', n - 1) != nullptr) {
    return false;
  }
  if (!moved) {
    if (nParts == 0) return false;  // no fields
    address = parts[0];
  }
  // The commas lie within the body: the two bytes after a checksum marker
  // are hex digits.
  if (!validAddress(address, n >= 9 ? load8(p + 1) : loadShort(p + 1, n - 1))) return false;
  parts[nParts++] = std::string_view(p + from, bodyEnd - from);
  if (!moved) {
    out.Fields.assign(parts + 1, parts + nParts);
  } else {
    out.Fields.insert(out.Fields.end(), parts, parts + nParts);
  }

  out.Prefix = p[0];
  out.Checked = checked;
  if (address.size() == 5 && address[0] != 'P') {
    out.Talker = address.substr(0, 2);
    out.Type = address.substr(2);
  } else {
    out.Talker = {};
    out.Type = address;
  }
  return true;
}

std::optional<double> parseNum(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  // An optional sign, then digits with at most one decimal point and at least
  // one digit: "+.5", "1." and ".5" read; ".", "1-2", "--1" do not. The
  // character test also keeps out exponents and hex, and "inf" and "nan",
  // which from_chars alone would take.
  const char* p = s.data();
  const char* const end = p + s.size();
  const bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  std::uint64_t w = 0;  // the digits as an integer; exact for up to 19 of them
  const char* const intStart = p;
  for (unsigned d; p != end && (d = static_cast<unsigned char>(*p) - unsigned{'0'}) <= 9; ++p) w = w * 10 + d;
  const std::size_t intDigits = static_cast<std::size_t>(p - intStart);
  std::size_t fraction = 0;
  if (p != end) {
    if (*p != '.') return std::nullopt;
    const char* const fracStart = ++p;
    for (unsigned d; p != end && (d = static_cast<unsigned char>(*p) - unsigned{'0'}) <= 9; ++p) w = w * 10 + d;
    if (p != end) return std::nullopt;  // another point, or any other character
    fraction = static_cast<std::size_t>(p - fracStart);
  }
  const std::size_t digits = intDigits + fraction;
  if (digits == 0) return std::nullopt;
  double v = 0;
  if (digits <= 19 && w <= (std::uint64_t{1} << 53)) {
    // Both w and 10^fraction are exact doubles, so the one correctly rounded
    // division gives the correctly rounded value of the text, which is what
    // from_chars gives too.
    v = static_cast<double>(w) / kPow10[fraction];
    if (negative) v = -v;
  } else {
    const char* first = s.data() + (s[0] == '+' ? 1 : 0);
    auto [ptr, ec] = std::from_chars(first, end, v, std::chars_format::fixed);
    if (ec != std::errc{} || ptr != end) return std::nullopt;
  }
  // "-0" is zero: a signed zero means nothing in these fields and would show
  // as "-0" in the reports.
  if (v == 0) v = 0;
  return v;
}

std::optional<double> optNum(std::string_view s, double low, double high) {
  auto v = parseNum(s);
  if (!v || *v < low || *v > high) return std::nullopt;
  return v;
}

std::optional<int> optInt(std::string_view s, int low, int high) {
  auto v = readInt(s);
  if (!v || *v < low || *v > high) return std::nullopt;
  return static_cast<int>(*v);
}

std::string_view field(std::span<const std::string_view> fields, std::size_t i) {
  return i < fields.size() ? fields[i] : std::string_view{};
}

std::optional<int> atoi2(std::string_view two) {
  // Two digits, the usual case, need no general reader.
  if (two.size() == 2) {
    const unsigned hi = static_cast<unsigned char>(two[0]) - unsigned{'0'};
    const unsigned lo = static_cast<unsigned char>(two[1]) - unsigned{'0'};
    if (hi <= 9 && lo <= 9) return static_cast<int>(hi * 10 + lo);
  }
  auto v = readInt(two);
  if (!v || *v < 0 || *v > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(*v);
}

// ddmm.mmm (latitude) or dddmm.mmm (longitude) and a hemisphere letter.
std::optional<double> parseCoord(std::string_view v, std::string_view h, int degreeDigits) {
  if (degreeDigits < 1 || h.empty()) return std::nullopt;
  const auto n = static_cast<std::size_t>(degreeDigits);
  if (v.size() < n + 3) return std::nullopt;
  // Degrees as plain digits need no general reader.
  std::optional<long long> deg;
  {
    long long d = 0;
    std::size_t i = 0;
    for (unsigned c; i < n && (c = static_cast<unsigned char>(v[i]) - unsigned{'0'}) <= 9; ++i) d = d * 10 + c;
    deg = i == n ? std::optional<long long>(d) : readInt(v.substr(0, n));
  }
  if (!deg || *deg < 0) return std::nullopt;
  auto min = parseNum(v.substr(n));
  if (!min || *min < 0 || *min >= 60) return std::nullopt;
  if (h.size() != 1) return std::nullopt;
  double val = static_cast<double>(*deg) + *min / 60;
  switch (h[0]) {
    case 'N':
    case 'E':
      break;
    case 'S':
    case 'W':
      val = -val;
      break;
    default:
      return std::nullopt;
  }
  const double limit = degreeDigits == 2 ? 90 : 180;
  if (val < -limit || val > limit) return std::nullopt;
  return val;
}

bool Fix::setPos(std::string_view lat, std::string_view ns, std::string_view lon,
                 std::string_view ew) {
  auto la = parseLat(lat, ns);
  auto lo = parseLon(lon, ew);
  if (la && lo) {
    Lat = *la;
    Lon = *lo;
    return true;
  }
  // Without a valid position the sentence is usable only when it does not
  // claim a measured one.
  return Kind != fixGPS;
}

std::optional<UtcTime> parseUTC(std::string_view t, std::string_view d) {
  if (t.size() < 6 || d.size() != 6) return std::nullopt;
  auto hh = atoi2(t.substr(0, 2)), mi = atoi2(t.substr(2, 2)), ss = atoi2(t.substr(4, 2));
  auto dd = atoi2(d.substr(0, 2)), mo = atoi2(d.substr(2, 2)), yy = atoi2(d.substr(4, 2));
  if (!hh || !mi || !ss || !dd || !mo || !yy) return std::nullopt;
  if (*hh > 23 || *mi > 59 || *ss > 60 || *dd < 1 || *dd > 31 || *mo < 1 || *mo > 12)
    return std::nullopt;

  // A fraction ".d…" reads when "0.d…" is a number of at most 20 characters,
  // that is digits only after the point. It is taken digit by digit, so that
  // .123 gives exactly 123,000,000 ns (the product of a binary double and 1e9
  // can come out one nanosecond short); digits past the ninth are cut off.
  long long ns = 0;
  if (t.size() >= 8 && t[6] == '.' && t.size() - 5 <= 20) {
    const std::string_view frac = t.substr(7);
    bool digits = true;
    for (char c : frac) digits = digits && isDigit(c);
    if (digits) {
      const std::size_t k = frac.size() < 9 ? frac.size() : 9;
      for (std::size_t i = 0; i < k; ++i) ns = ns * 10 + (frac[i] - '0');
      static constexpr long long kScale[] = {1000000000, 100000000, 10000000, 1000000, 100000,
                                             10000,      1000,      100,      10,      1};
      ns *= kScale[k];  // the digits missing to the ninth count as zeros
    }
  }

  using namespace std::chrono;
  // Any day from 1 to 31 is taken: a day past the end of the month counts on
  // into the next one, as sys_days of a date with a valid year and month is
  // its first day plus the day number less one.
  const sys_days date{year{2000 + *yy} / month{static_cast<unsigned>(*mo)} / day{static_cast<unsigned>(*dd)}};
  // Adding the seconds to the day carries second 60 into the next minute.
  return UtcTime(date + hours{*hh} + minutes{*mi} + seconds{*ss} + nanoseconds{ns});
}

FixKind modeKind(char c) {
  switch (c) {
    case 'A':  // autonomous
    case 'D':  // differential
    case 'F':  // float RTK
    case 'P':  // precise
    case 'R':  // RTK
      return fixGPS;
    case 'E':
      return fixEstimated;
    case 'M':
      return fixManual;
    case 'S':
      return fixSimulated;
    default:  // 'N' (not valid) and anything unknown
      return fixNone;
  }
}

std::optional<FixKind> statusKind(std::string_view status, FixKind k) {
  if (status.size() != 1) return std::nullopt;
  if (status[0] == 'A') return k;
  // "Void" cancels a measured fix but keeps an estimated, manual or simulated
  // one.
  if (status[0] == 'V') return k == fixGPS ? fixNone : k;
  return std::nullopt;
}

namespace {

// The decoders below are called through kFixDecoders, which gives each at
// least its type's fewest fields: those are read unchecked, any later
// (optional) ones through field().

// $GPRMC,022021.00,A,3644.759368,S,17444.072860,E,0.0,301.9,071020,18.3,E,A,V*6E
//   0    time                   6    speed over ground, knots
//   1    status: A valid, V void 7    course over ground, degrees
//   2-3  latitude, N/S          8    date, ddmmyy
//   4-5  longitude, E/W         9-10 magnetic variation, E/W (for the headings)
//  11    mode, from NMEA 2.3 on (12, the navigation status of 4.1, is not read)
std::optional<Fix> parseRMC(std::span<const std::string_view> f) {
  FixKind k = fixGPS;
  if (auto m = field(f, 11); m.size() == 1) k = modeKind(m[0]);
  auto st = statusKind(f[1], k);
  if (!st) return std::nullopt;
  std::optional<Fix> r(std::in_place);
  Fix& x = *r;
  x.Kind = *st;
  if (!x.setPos(f[2], f[3], f[4], f[5])) return std::nullopt;
  x.Clock = f[0];
  x.Sog = optNum(f[6], 0, 200);
  x.Cog = optNum(f[7], 0, 360);
  x.Time = parseUTC(f[0], f[8]);
  return r;
}

// $GNGGA,223745.00,3806.62964,N,12237.61382,W,2,12,0.54,83.1,M,-29.5,M,,0000*44
//   0    time                   5    quality (below)
//   1-2  latitude, N/S          6    satellites in use
//   3-4  longitude, E/W         7    HDOP
//   8-   altitude, geoid separation, age of corrections, station: not read
// Quality 0 is no fix, 6 estimated, 7 manual, 8 simulated; the others (1 GPS,
// 2 differential, 4 and 5 RTK, ...) are measured.
std::optional<Fix> parseGGA(std::span<const std::string_view> f) {
  auto q = optInt(f[5], 0, 99);
  if (!q) return std::nullopt;
  std::optional<Fix> r(std::in_place);
  Fix& x = *r;
  x.Quality = q;
  switch (*q) {
    case 0: x.Kind = fixNone; break;
    case 6: x.Kind = fixEstimated; break;
    case 7: x.Kind = fixManual; break;
    case 8: x.Kind = fixSimulated; break;
    default: x.Kind = fixGPS; break;
  }
  if (!x.setPos(f[1], f[2], f[3], f[4])) return std::nullopt;
  x.Clock = f[0];
  x.Sats = optInt(f[6], 0, 200);
  x.Hdop = optNum(f[7], 0, 1000);
  return r;
}

// $GNGLL,3806.62964,N,12237.61382,W,223745.00,A,D*6C
// latitude, N/S, longitude, E/W, time, status (A valid, V void), and from
// NMEA 2.3 on a mode indicator.
std::optional<Fix> parseGLL(std::span<const std::string_view> f) {
  FixKind k = fixGPS;
  if (auto m = field(f, 6); m.size() == 1) k = modeKind(m[0]);
  auto st = statusKind(f[5], k);
  if (!st) return std::nullopt;
  std::optional<Fix> r(std::in_place);
  Fix& x = *r;
  x.Kind = *st;
  if (!x.setPos(f[0], f[1], f[2], f[3])) return std::nullopt;
  x.Clock = f[4];
  return r;
}

// $GNGNS,051347.00,6001.336799,N,03014.169008,E,AAN,09,0.9,16.5,18.0,,,V*55
// time, latitude, N/S, longitude, E/W, one mode character per satellite
// system (GPS, GLONASS, Galileo, ...), satellites, HDOP, and more not read.
std::optional<Fix> parseGNS(std::span<const std::string_view> f) {
  if (f[5].empty()) return std::nullopt;
  unsigned kinds = 0;
  for (char c : f[5]) kinds |= bit(modeKind(c));
  std::optional<Fix> r(std::in_place);
  Fix& x = *r;
  // One simulated system makes the whole fix simulated, a manual one manual;
  // a measured system outranks an estimated one.
  x.Kind = fixNone;
  for (FixKind k : {fixSimulated, fixManual, fixGPS, fixEstimated}) {
    if (kinds & bit(k)) {
      x.Kind = k;
      break;
    }
  }
  if (!x.setPos(f[1], f[2], f[3], f[4])) return std::nullopt;
  x.Clock = f[0];
  x.Sats = optInt(f[6], 0, 200);
  x.Hdop = optNum(f[7], 0, 1000);
  return r;
}

// A position sentence type (without talker), the fewest data fields it is
// decoded from, and its decoder.
struct FixDecoder {
  std::string_view type;
  std::size_t minFields;
  std::optional<Fix> (*decode)(std::span<const std::string_view>);
};

constexpr FixDecoder kFixDecoders[] = {
    {"RMC", 9, parseRMC},
    {"GGA", 9, parseGGA},
    {"GLL", 6, parseGLL},
    {"GNS", 9, parseGNS},
};

}  // namespace

std::optional<Fix> parseFix(std::string_view type, std::span<const std::string_view> fields) {
  // Other types and shorter sentences give no fix.
  for (const FixDecoder& d : kFixDecoders)
    if (type == d.type) return fields.size() >= d.minFields ? d.decode(fields) : std::nullopt;
  return std::nullopt;
}

}  // namespace zelvar
