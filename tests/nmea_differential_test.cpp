// The fast framing and number readers against straightforward reference
// forms, on millions of generated inputs: same verdict, same fields, and
// bit for bit the same numbers as std::from_chars.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nmea.h"
#include "text.h"

using namespace zelvar;

namespace {

// A small fast generator (xorshift64*): the loops below draw hundreds of
// millions of numbers, too many for a heavier engine in a debug build.
struct Rng {
  std::uint64_t state;
  std::uint64_t operator()() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
  }
};

// --- reference forms ----------------------------------------------------------

struct RefSentence {
  char prefix = 0;
  std::string_view talker, type;
  std::vector<std::string_view> fields;
  bool checked = false;
};

int refHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The framing rules step by step, one simple pass for each.
bool refParseSentence(std::string_view line, RefSentence& out) {
  line = trimSpace(line);
  std::size_t start = line.find_first_of("$!");
  if (start == std::string_view::npos) return false;
  line.remove_prefix(start);
  if (line.size() < 7) return false;
  for (char c : line)
    if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) return false;
  std::string_view body = line.substr(1);
  bool checked = false;
  if (std::size_t star = body.rfind('*'); star != std::string_view::npos) {
    if (body.size() - star != 3) return false;
    int hi = refHex(body[star + 1]), lo = refHex(body[star + 2]);
    if (hi < 0 || lo < 0) return false;
    unsigned x = 0;
    for (std::size_t i = 0; i < star; ++i) x ^= static_cast<unsigned char>(body[i]);
    if (x != static_cast<unsigned>(hi * 16 + lo)) return false;
    body = body.substr(0, star);
    checked = true;
  }
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t c = body.find(',');
    parts.push_back(body.substr(0, c));
    if (c == std::string_view::npos) break;
    body.remove_prefix(c + 1);
  }
  if (parts.size() < 2) return false;
  std::string_view address = parts[0];
  if (address.size() < 3 || address.size() > 10) return false;
  for (char c : address)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  out.prefix = line[0];
  out.checked = checked;
  out.fields.assign(parts.begin() + 1, parts.end());
  if (address.size() == 5 && address[0] != 'P') {
    out.talker = address.substr(0, 2);
    out.type = address.substr(2);
  } else {
    out.talker = {};
    out.type = address;
  }
  return true;
}

// parseNum's syntax checked character by character, the value from
// std::from_chars.
std::optional<double> refParseNum(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  int digits = 0, points = 0;
  for (; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9')
      ++digits;
    else if (s[i] == '.' && ++points == 1)
      continue;
    else
      return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);
  double v = 0;
  auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), v, std::chars_format::fixed);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  if (v == 0) v = 0;
  return v;
}

// A sign and digits, read by std::from_chars as a 64-bit integer.
std::optional<long long> refReadInt(std::string_view s) {
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (std::size_t j = i; j < s.size(); ++j)
    if (s[j] < '0' || s[j] > '9') return std::nullopt;
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);
  long long v = 0;
  auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), v);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Texts copied into heap blocks of exactly their size, so that the
// sanitizers catch a read past the end; one block per length, kept.
class ExactBuffers {
 public:
  std::string_view put(std::string_view s) {
    if (blocks_.size() <= s.size()) blocks_.resize(s.size() + 1);
    auto& b = blocks_[s.size()];
    if (!b) b.reset(new char[s.size() ? s.size() : 1]);
    std::char_traits<char>::copy(b.get(), s.data(), s.size());
    return {b.get(), s.size()};
  }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
};

std::string checksummed(std::string_view body, char prefix, bool lower) {
  unsigned x = 0;
  for (char c : body) x ^= static_cast<unsigned char>(c);
  char hex[4];
  std::snprintf(hex, sizeof hex, lower ? "%02x" : "%02X", x);
  std::string out(1, prefix);
  out.append(body).append("*").append(hex);
  return out;
}

// Lines near the valid ones: real-looking sentences of every length, with
// and without a checksum, then now and then damaged by one of many small
// faults (a byte changed, added or removed, noise or white space at the
// ends, a stray "*" or comma).
std::string randomLine(Rng& rng) {
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  static const char* const addresses[] = {"GPRMC", "GNGGA", "HEHDT", "PGRME", "RMC",  "AIVDM",
                                          "GPGSV", "IIXDR", "P",     "GPRMCX", "ABCDEFGHIJ",
                                          "ABCDEFGHIJK", "gprmc", "GP",  "12345"};
  static const std::string_view alphabet =
      "0123456789012345678901234567890123456789.....,,,,,,,,ABCDEFNSEWTMV*-+ ";
  std::string body = addresses[pick(std::size(addresses))];
  // Now and then very many fields, past the framing's internal batches.
  std::size_t nFields = pick(50) == 0 ? pick(200) : pick(20);
  for (std::size_t f = 0; f < nFields; ++f) {
    body += ',';
    std::size_t len = pick(12);
    for (std::size_t k = 0; k < len; ++k) body += alphabet[pick(alphabet.size())];
  }
  char prefix = pick(5) == 0 ? '!' : '$';
  std::string line;
  switch (pick(4)) {
    case 0: line = std::string(1, prefix) + body; break;
    case 1: line = checksummed(body, prefix, true); break;
    default: line = checksummed(body, prefix, false); break;
  }
  static const char* const ends[] = {"\r\n", "\n", " ", "\t", "\xC2\xA0", "\xE3\x80\x80",
                                     "\xE2\x80\xA8", "\xC2", "\xE2\x80", "\x7F", "\x01", "~"};
  static const char* const noise[] = {"xx", "$", "!", "3.4,N*", "\xE2\x80\x89", " \t", "$$"};
  unsigned faults = static_cast<unsigned>(rng() % 64);
  if (faults & 1) line.insert(0, noise[pick(std::size(noise))]);
  if (faults & 2) line += ends[pick(std::size(ends))];
  if ((faults & 4) && !line.empty()) {
    std::size_t at = pick(line.size());
    switch (pick(6)) {
      case 0: line[at] = static_cast<char>(rng() & 0xff); break;
      case 1: line[at] = static_cast<char>(line[at] ^ (1 << pick(8))); break;
      case 2: line.erase(at, 1); break;
      case 3: line.insert(at, 1, '*'); break;
      case 4: line.insert(at, 1, ','); break;
      default: line.insert(at, 1, static_cast<char>(rng() & 0xff)); break;
    }
  }
  if ((faults & 56) == 56) line.resize(pick(line.size() + 1));  // cut off
  return line;
}

}  // namespace

namespace {
// Frames one line both ways; true when accepted. Fails the test on any
// difference.
bool sameFraming(const std::string& text, ExactBuffers& buffers, Sentence& s, RefSentence& r) {
  const std::string_view line = buffers.put(text);
  const bool want = refParseSentence(line, r);
  const bool got = parseSentence(line, s);
  EXPECT_EQ(got, want) << "line: " << text;
  if (!got || !want) return false;
  EXPECT_EQ(s.Prefix, r.prefix) << text;
  EXPECT_EQ(s.Checked, r.checked) << text;
  // The same views into the line, not only equal texts.
  EXPECT_EQ(s.Talker.data(), r.talker.data()) << text;
  EXPECT_EQ(s.Talker.size(), r.talker.size()) << text;
  EXPECT_EQ(s.Type.data(), r.type.data()) << text;
  EXPECT_EQ(s.Type.size(), r.type.size()) << text;
  EXPECT_EQ(s.Fields.size(), r.fields.size()) << text;
  for (std::size_t i = 0; i < s.Fields.size() && i < r.fields.size(); ++i) {
    EXPECT_EQ(s.Fields[i].data(), r.fields[i].data()) << text << " field " << i;
    EXPECT_EQ(s.Fields[i].size(), r.fields[i].size()) << text << " field " << i;
  }
  return true;
}
}  // namespace

TEST(NmeaDifferential, FramingMatchesTheReference) {
  Rng rng{20240601};
  Sentence s;  // reused, as the boat state does
  RefSentence r;
  ExactBuffers buffers;
  long accepted = 0;
  constexpr int kLines = 300000;
  for (int n = 0; n < kLines && !::testing::Test::HasFailure(); ++n)
    accepted += sameFraming(randomLine(rng), buffers, s, r);
  // Both verdicts occur often enough to mean something.
  EXPECT_GT(accepted, kLines / 5);
  EXPECT_LT(accepted, kLines * 4 / 5);
}

TEST(NmeaDifferential, FramingOfEveryFieldCountAndAlignment) {
  // 1 to 300 fields of 0, 1 or 3 bytes, behind 0 to 16 bytes of noise, with
  // and without a checksum: every count of commas at every place within the
  // sixteen- and eight-byte steps and the framing's internal batches.
  Sentence s;
  RefSentence r;
  ExactBuffers buffers;
  for (int n = 1; n <= 300 && !::testing::Test::HasFailure(); ++n) {
    for (std::size_t width : {0, 1, 3}) {
      std::string body = "GPXXX";
      for (int f = 0; f < n; ++f) body += "," + std::string(width, static_cast<char>('0' + f % 10));
      for (std::size_t noise = 0; noise <= 16; ++noise) {
        const std::string lead(noise, 'x');
        EXPECT_TRUE(sameFraming(lead + "$" + body, buffers, s, r));
        EXPECT_TRUE(sameFraming(lead + checksummed(body, '$', false), buffers, s, r));
      }
    }
  }
}

TEST(NmeaDifferential, NumbersMatchFromChars) {
  Rng rng{7};
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  ExactBuffers buffers;
  long mismatches = 0;
  // Plain comparisons: the loop runs millions of times.
  auto check = [&](const std::string& text) {
    const std::string_view v = buffers.put(text);
    const auto want = refParseNum(v);
    const auto got = parseNum(v);
    const bool sameNum = got.has_value() == want.has_value() &&
                         (!want || std::bit_cast<std::uint64_t>(*got) == std::bit_cast<std::uint64_t>(*want));
    const auto wantInt = refReadInt(v);
    const auto gotInt = optInt(v, INT_MIN, INT_MAX);
    const bool inInt = wantInt && *wantInt >= INT_MIN && *wantInt <= INT_MAX;
    const bool sameInt = gotInt.has_value() == inInt && (!inInt || *gotInt == *wantInt);
    if ((!sameNum || !sameInt) && ++mismatches <= 20)
      ADD_FAILURE() << '"' << text << "\" reads " << (got ? std::to_string(*got) : "nothing")
                    << " / " << (gotInt ? std::to_string(*gotInt) : "nothing") << ", expected "
                    << (want ? std::to_string(*want) : "nothing") << " / "
                    << (inInt ? std::to_string(*wantInt) : "nothing");
  };
  std::string t;
  // Numbers as devices write them and as they cannot be written exactly:
  // 1 to 20 digits with a point anywhere (or none), signs, leading zeros,
  // and runs of nines and halfway digits that test the rounding.
  for (int n = 0; n < 1200000; ++n) {
    t.clear();
    switch (pick(4)) {
      case 0: t += '-'; break;
      case 1: if (pick(4) == 0) t += '+'; break;
      default: break;
    }
    const std::size_t digits = 1 + pick(20);
    const std::size_t point = pick(digits + 2);  // digits + 1: no point
    const int style = static_cast<int>(pick(4));
    for (std::size_t i = 0; i < digits; ++i) {
      if (i == point) t += '.';
      char d;
      if (style == 0) {
        d = "09"[pick(2)];
      } else if (style == 1) {
        d = "45"[pick(2)];
      } else {
        d = static_cast<char>('0' + pick(10));
      }
      t += d;
    }
    if (point == digits) t += '.';
    if (t.size() > 21) t.resize(21);
    check(t);
  }
  // Around 2^53, where the quick path ends.
  for (std::uint64_t w = (std::uint64_t{1} << 53) - 2000; w < (std::uint64_t{1} << 53) + 2000; ++w) {
    std::string digits = std::to_string(w);
    for (std::size_t point = 0; point <= digits.size(); ++point) {
      t = digits;
      t.insert(point, ".");
      check(t);
    }
    check(digits);
  }
  // Anything at all from the characters that matter, 0 to 22 long.
  static const std::string_view chars = "0123456789.+-e eEx:inf";
  for (int n = 0; n < 500000; ++n) {
    t.clear();
    const std::size_t len = pick(23);
    for (std::size_t i = 0; i < len; ++i) t += pick(3) ? static_cast<char>('0' + pick(10)) : chars[pick(chars.size())];
    check(t);
  }
  // Integers of every length up to and past 64 bits.
  for (int n = 0; n < 200000; ++n) {
    t = pick(2) ? "-" : "";
    const std::size_t len = 1 + pick(21);
    for (std::size_t i = 0; i < len; ++i) t += static_cast<char>('0' + pick(10));
    check(t);
  }
  for (const char* s : {"9223372036854775807", "-9223372036854775808", "9223372036854775808",
                        "+2147483647", "-2147483648", "2147483648", "000000000000000000001"})
    check(s);
  EXPECT_EQ(mismatches, 0);
}
