// Sentence framing and checksum, number readers, coordinates, UTC time and the
// position sentences RMC, GGA, GLL and GNS.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "nmea.h"

#include "alloc_counter.h"
#include "nmea_builder.h"

using namespace zelvar;
using namespace std::chrono;


namespace {

// Splits at every comma, as the fields of a sentence.
std::vector<std::string_view> split(std::string_view s) {
  // The result has one entry more than there are commas: "A,,B" gives "A", "" and "B", and an
  // empty text gives one empty field, never an empty list. The entries are views into the caller's
  // text, which has to stay alive while they are used.
  std::vector<std::string_view> out;
  for (;;) {
    auto c = s.find(',');
    // Without a further comma c is npos and substr takes the whole rest, so the last field is
    // stored before the return below. That is why the push comes ahead of the test.
    out.push_back(s.substr(0, c));
    if (c == std::string_view::npos) return out;
    s.remove_prefix(c + 1);
  }
}

std::vector<std::string> readLines(const std::string& name) {
  // Binary mode keeps the bytes of a capture as they are, so a CR before the newline stays in the
  // line and the parser has to trim it. A file that cannot be opened fails the expectation but
  // does not stop the test; it then reads as no lines.
  std::ifstream in(std::string(ZELVAR_TESTDATA) + "/nmea/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  std::vector<std::string> lines;
  std::size_t from = 0;
  // The condition is on the start of a line, so a newline at the very end adds no extra empty
  // line, while blank lines in between are kept: "a\n\nb\n" gives "a", "" and "b".
  while (from < all.size()) {
    auto nl = all.find('\n', from);
    // A last line without a newline runs to the end of the text; from then becomes size + 1 and
    // ends the loop.
    if (nl == std::string::npos) nl = all.size();
    lines.push_back(all.substr(from, nl - from));
    from = nl + 1;
  }
  return lines;
}

std::vector<std::string> fieldsOf(const Sentence& s) {
  // Copies the views into strings, so that the fields compare directly with the expected lists of
  // std::string.
  return {s.Fields.begin(), s.Fields.end()};
}

// Must end in '*' and two digits with no line ending: the tests cut off exactly three characters
// to get the sentence without its checksum, and append their own endings.
const std::string kRMC = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A";

}  // namespace

TEST(ParseSentence, Accepted) {
  struct Case {
    const char* legend;
    // Owned by the table, because the parsed sentence holds views into its line; the text has to
    // outlive the comparisons in the loop.
    std::string line;
    char prefix;
    // Empty unless the address has five characters and does not begin with 'P'. "GPRMC" splits
    // into "GP" and "RMC", while "PGRME", "RMC" and "GPRMCX" are types as a whole.
    const char* talker;
    const char* type;
    std::vector<std::string> fields;
    // Tells a line with a matching checksum from one that carries none. A wrong checksum is no
    // third state here: such a line is refused, as the Rejected test shows.
    bool checked;
  } cases[] = {
      {"standard RMC with CR LF", kRMC + "\r\n", '$', "GP", "RMC",
       {"123519", "A", "4807.038", "N", "01131.000", "E", "022.4", "084.4", "230394", "003.1", "W"}, true},
      {"the same without checksum", kRMC.substr(0, kRMC.size() - 3), '$', "GP", "RMC",
       {"123519", "A", "4807.038", "N", "01131.000", "E", "022.4", "084.4", "230394", "003.1", "W"}, false},
      {"checksum digits in lower case", "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6a",
       '$', "GP", "RMC",
       {"123519", "A", "4807.038", "N", "01131.000", "E", "022.4", "084.4", "230394", "003.1", "W"}, true},
      {"noise before the start character, even with '*' in it", "084.4,230394,00*3.1$GPGLL,4916.45,N,12311.12,W,225444,A*31",
       '$', "GP", "GLL", {"4916.45", "N", "12311.12", "W", "225444", "A"}, true},
      {"AIS sentence", "!AIVDM,1,1,,B,13aGhtw0R<OJf=6LgQ?Ad1FF05`L,0*24", '!', "AI", "VDM",
       {"1", "1", "", "B", "13aGhtw0R<OJf=6LgQ?Ad1FF05`L", "0"}, true},
      {"proprietary five-letter address", testutil::withChecksum("PGRME,15.0,M,45.0,M,25.0,M"), '$', "", "PGRME",
       {"15.0", "M", "45.0", "M", "25.0", "M"}, true},
      {"three-letter address has no talker", testutil::withChecksum("RMC,1,A"), '$', "", "RMC", {"1", "A"}, true},
      {"six-letter address is whole type", testutil::withChecksum("GPRMCX,1"), '$', "", "GPRMCX", {"1"}, true},
      {"ten-character address with digits", testutil::withChecksum("ABCDE12345,1"), '$', "", "ABCDE12345", {"1"}, true},
      {"address and one comma: one empty field", "$GPXYZ,", '$', "GP", "XYZ", {""}, false},
      {"shortest line: 7 characters", "$GPG,12", '$', "", "GPG", {"12"}, false},
      {"consecutive commas give empty fields", testutil::withChecksum("GPGLL,,,,,,V"), '$', "GP", "GLL",
       {"", "", "", "", "", "V"}, true},
      {"'*' in the data: the last one is the marker", testutil::withChecksum("GPTXT,01,01,02,a*b"), '$', "GP", "TXT",
       {"01", "01", "02", "a*b"}, true},
      {"Unicode white space around the line", "\xC2\xA0 " + kRMC + " \t\xE3\x80\x80\r\n", '$', "GP", "RMC",
       {"123519", "A", "4807.038", "N", "01131.000", "E", "022.4", "084.4", "230394", "003.1", "W"}, true},
      {"spaces and printable punctuation inside fields", testutil::withChecksum("GPTXT,a b~!,$"), '$', "GP", "TXT",
       {"a b~!", "$"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    Sentence s;
    // ASSERT leaves the whole test at the first refused row, since the comparisons below would
    // have no parsed sentence to look at.
    ASSERT_TRUE(parseSentence(c.line, s));
    EXPECT_EQ(s.Prefix, c.prefix);
    EXPECT_EQ(s.Talker, c.talker);
    EXPECT_EQ(s.Type, c.type);
    EXPECT_EQ(fieldsOf(s), c.fields);
    EXPECT_EQ(s.Checked, c.checked);
  }
}

TEST(ParseSentence, Rejected) {
  // The '$' stays in this text, and the right ending is "*6A". The rows built from it therefore
  // differ from a good sentence in the checksum part alone.
  const std::string body = kRMC.substr(0, kRMC.size() - 3);  // without "*6A"
  struct Case {
    const char* legend;
    // Rows about the address or the missing comma carry a correct checksum, so that the checksum
    // cannot be what refuses them. The doubled '$' is caught by the sum: the second '$' (hex 24)
    // becomes part of the body and turns 6A into 4E. In two joined sentences the last '*' is the
    // marker, so the sum runs over both. The length counts from the start character:
    // "xxxxxxxx$GP,1" has only five.
    std::string line;
  } cases[] = {
      {"empty line", ""},
      {"white space only", " \t\r\n"},
      {"no start character", "GPRMC,123519,A*6A"},
      {"too short: 6 characters", "$GPG,1"},
      {"too short after the noise is dropped", "xxxxxxxx$GP,1"},
      {"tab inside", "$GPGLL,\t,,,,V"},
      {"NUL inside", std::string("$GPGLL,", 7) + std::string(1, '\0') + ",,,V"},
      {"DEL byte", "$GPTXT,01,\x7f"},
      {"non-ASCII character", "$GPTXT,01,12\xC2\xB0"},
      {"wrong checksum", body + "*6B"},
      {"'*' followed by one character", body + "*6"},
      {"'*' followed by three characters", body + "*6A0"},
      {"'*' followed by nothing", body + "*"},
      {"checksum digits not hexadecimal", body + "*6G"},
      {"checksum with a space inside", body + "*6 A"},
      {"body without a comma", testutil::withChecksum("GPRMC123")},
      {"body without a comma and no checksum", "$GPRMC123"},
      {"address in lower case", testutil::withChecksum("gprmc,123519,A")},
      {"address partly in lower case", testutil::withChecksum("GPrmc,123519,A")},
      {"address of two characters", testutil::withChecksum("GP,123519,A")},
      {"empty address", testutil::withChecksum(",123519,A")},
      {"address of eleven characters", testutil::withChecksum("ABCDEFGHIJK,1")},
      {"address with punctuation", testutil::withChecksum("GP-MC,1")},
      {"doubled start character", "$" + kRMC},
      {"two sentences run together", "$GPGSA,A,1,,,,,,,,,,,,,,,*1E$GPRMC,235949.00,V,0000.0000,N,00000.0000,E,,,161206,,,N*44"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    Sentence s;
    EXPECT_FALSE(parseSentence(c.line, s));
  }
}

TEST(ParseSentence, ReusedSentenceKeepsCapacityAndNothingElse) {
  std::string big = "GPXYZ";
  // Field i holds the text of its own index, so finding "999" in the last one shows that none was
  // lost or moved.
  for (int i = 0; i < 1000; ++i) big.append(",").append(std::to_string(i));
  const std::string line = testutil::withChecksum(big);  // the fields are views into it
  Sentence s;
  ASSERT_TRUE(parseSentence(line, s));
  ASSERT_EQ(s.Fields.size(), 1000u);
  EXPECT_EQ(s.Fields[999], "999");
  // The second parse uses the same object on a much shorter line. A string literal lives for the
  // whole program, so the views stored in s remain good for the checks below.
  ASSERT_TRUE(parseSentence("$GPHDT,1.5,T", s));
  EXPECT_EQ(fieldsOf(s), (std::vector<std::string>{"1.5", "T"}));
  // The first line had a checksum, so a flag left over from it would show here as true.
  EXPECT_FALSE(s.Checked);
  // Two fields are in use, yet the room for 1000 must remain. The parser has to empty the list
  // without giving up its storage, which is what lets NoAllocationPerLine reach zero.
  EXPECT_GE(s.Fields.capacity(), 1000u);
}

// Every line of real captures. The numbers were counted in the files: in the
// first three every line that is not a '#' comment or blank is a good
// sentence; the cold-boot capture has 32 broken lines (collisions, cut-off
// and NUL-filled sentences) and 3 without checksum; isync has one collision
// split over two lines.
TEST(ParseSentence, RealCaptures) {
  struct Case {
    const char* file;
    // lines counts everything in the file, comments and blank lines too. framed minus checked is
    // the number of good sentences without a checksum, for the cold-boot capture 90 - 87 = 3.
    // rmcFixes counts the RMC sentences that parseFix decodes, which includes those reporting no
    // valid position.
    int lines, framed, checked, rmcSentences, rmcFixes;
  } cases[] = {
      {"saab-r4.log", 127, 122, 122, 12, 12},
      {"bundg_zeus_9.log", 5009, 4999, 4999, 146, 146},
      {"hemi.log", 755, 753, 753, 0, 0},
      {"gp-320fw-2019-04-07-coldboot.log", 154, 90, 87, 12, 12},
      {"isync.log", 149, 133, 133, 12, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto lines = readLines(c.file);
    int framed = 0, checked = 0, rmc = 0, fixes = 0;
    // One Sentence serves the whole file, so anything a line leaves behind would disturb the
    // counts of later lines.
    Sentence s;
    for (const auto& l : lines) {
      if (!parseSentence(l, s)) continue;
      ++framed;
      checked += s.Checked;
      if (s.Type == "RMC") {
        ++rmc;
        // A fix of kind fixNone counts as well: parseFix gives a result for status V, and only a
        // sentence it cannot decode gives nothing.
        fixes += parseFix(s.Type, s.Fields).has_value();
      }
    }
    EXPECT_EQ(static_cast<int>(lines.size()), c.lines);
    EXPECT_EQ(framed, c.framed);
    EXPECT_EQ(checked, c.checked);
    EXPECT_EQ(rmc, c.rmcSentences);
    EXPECT_EQ(fixes, c.rmcFixes);
  }
}

TEST(ParseSentence, FirstRealFix) {
  // saab-r4: $GPRMC,130711.00,A,5012.790800,N,00806.879600,W,0.5,3.0,010611,,A*6A
  const auto lines = readLines("saab-r4.log");
  // Declared outside the loop because the search stops with the wanted sentence still in it. Its
  // fields point into lines, which therefore has to stay alive to the end of the test.
  Sentence s;
  for (const auto& l : lines) {
    if (parseSentence(l, s) && s.Type == "RMC") break;
  }
  auto f = parseFix(s.Type, s.Fields);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Kind, fixGPS);
  // The first two digits of 5012.790800 are degrees and the rest are minutes: 50 + 12.7908 / 60 =
  // 50.21318. The longitude has three degree digits, and W makes it negative: -(8 + 6.8796 / 60) =
  // -8.11466.
  EXPECT_NEAR(f->Lat, 50 + 12.7908 / 60, 1e-12);
  EXPECT_NEAR(f->Lon, -(8 + 6.8796 / 60), 1e-12);
  // Clock is the time field as sent, with its fraction; Time below is the same moment combined
  // with the date 010611, read as day, month and year.
  EXPECT_EQ(f->Clock, "130711.00");
  EXPECT_EQ(f->Sog, 0.5);
  EXPECT_EQ(f->Cog, 3.0);
  EXPECT_EQ(f->Time, sys_days{year{2011} / June / 1} + 13h + 7min + 11s);
}

// The steady state of the input: framing into a reused Sentence and decoding
// the position sentences allocate nothing.
TEST(ParseSentence, NoAllocationPerLine) {
  std::vector<std::string> lines;
  // All files are read before counting starts, so the strings that hold the lines do not count as
  // allocations of the parser.
  for (const char* f : {"saab-r4.log", "bundg_zeus_9.log", "ublox-neo-m9n-nmea.log", "nmea-rtk.log"})
    for (auto& l : readLines(f)) lines.push_back(std::move(l));
  Sentence s;
  auto run = [&] {
    int fixes = 0;
    for (const auto& l : lines)
      if (parseSentence(l, s) && s.Prefix == '$') fixes += parseFix(s.Type, s.Fields).has_value();
    return fixes;
  };
  // The first pass lets the field list of s grow to the longest sentence in the captures. Only
  // from the second pass on does the storage suffice, so counting has to begin after this call.
  const int warm = run();
  const long before = testutil::allocationCount();
  const int again = run();
  // The difference is taken before any expectation runs, so that allocations made by the test
  // framework cannot slip into it.
  const long allocs = testutil::allocationCount() - before;
  // Guards against an empty success: with no lines or no decoded fixes the second pass would
  // allocate nothing either.
  EXPECT_GT(warm, 300);
  EXPECT_EQ(again, warm);
  EXPECT_EQ(allocs, 0);
}

TEST(Numbers, ParseNum) {
  struct Case {
    const char* legend;
    const char* in;
    std::optional<double> want;
  } cases[] = {
      {"integer", "12", 12},
      {"decimal", "084.4", 84.4},
      {"leading plus", "+5", 5},
      {"negative", "-2.5", -2.5},
      {"plus and leading point", "+.5", 0.5},
      {"minus and leading point", "-.5", -0.5},
      {"leading point", ".5", 0.5},
      {"trailing point", "1.", 1},
      {"minus zero reads as zero", "-0", 0},
      {"20 characters", "12345678901234567.50", 12345678901234567.5},
      {"21 characters", "123456789012345678.50", std::nullopt},
      {"empty", "", std::nullopt},
      {"point only", ".", std::nullopt},
      {"sign only", "+", std::nullopt},
      {"sign and point only", "-.", std::nullopt},
      {"two points", "1.2.3", std::nullopt},
      {"sign inside", "1-2", std::nullopt},
      {"two signs", "--1", std::nullopt},
      {"plus and minus", "+-1", std::nullopt},
      {"exponent", "1e5", std::nullopt},
      {"exponent in capitals", "1E5", std::nullopt},
      {"infinity", "inf", std::nullopt},
      {"infinity word", "Infinity", std::nullopt},
      {"not a number", "nan", std::nullopt},
      {"hexadecimal", "0x1A", std::nullopt},
      {"leading space", " 1", std::nullopt},
      {"trailing space", "1 ", std::nullopt},
      {"comma decimal", "1,5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    auto got = parseNum(c.in);
    // Compared exactly, without a tolerance. The 20-character row lies above 2^53, where
    // neighbouring doubles are 2 apart: 12345678901234567.5 becomes 12345678901234568, and the
    // reader has to round as the compiler does for the literal.
    EXPECT_EQ(got, c.want);
    if (got && *got == 0) {
      // -0.0 == 0.0 is true, so the comparison above cannot tell them apart. The sign bit shows
      // whether "-0" really came back as plain zero.
      EXPECT_FALSE(std::signbit(*got));
    }
  }
}

TEST(Numbers, OptNumOptIntAtoi2) {
  // Both bounds belong to the range, and a value outside gives nothing; it is not moved to the
  // nearest bound.
  EXPECT_EQ(optNum("360", 0, 360), 360.0);
  EXPECT_EQ(optNum("0", 0, 360), 0.0);
  EXPECT_EQ(optNum("360.1", 0, 360), std::nullopt);
  EXPECT_EQ(optNum("-0.1", 0, 360), std::nullopt);
  // 1e2 would be 100 and inside the range, so it is the syntax that refuses it.
  EXPECT_EQ(optNum("1e2", 0, 360), std::nullopt);

  struct Case {
    const char* legend;
    const char* in;
    std::optional<int> want;
  } ints[] = {
      {"digits", "08", 8},
      {"plus sign", "+12", 12},
      {"minus sign, in range", "-0", 0},
      {"upper bound", "99", 99},
      {"above the upper bound", "100", std::nullopt},
      {"below the lower bound", "-1", std::nullopt},
      {"decimal point", "1.0", std::nullopt},
      {"empty", "", std::nullopt},
      {"sign only", "-", std::nullopt},
      {"two signs", "+-1", std::nullopt},
      {"beyond 64 bits", "99999999999999999999999", std::nullopt},
      {"many leading zeros", "0000000000000000000000001", 1},
      {"space", " 1", std::nullopt},
  };
  for (const auto& c : ints) {
    SCOPED_TRACE(c.legend);
    // Each row is read with the range 0 to 99. Unlike parseNum, which stops at 20 characters, the
    // integer reader has no limit on length: many leading zeros are fine as long as the value
    // fits.
    EXPECT_EQ(optInt(c.in, 0, 99), c.want);
  }

  EXPECT_EQ(atoi2("07"), 7);
  // A sign may take one of the two places, so "+7" is 7 and "-0" is 0, but a negative value is
  // refused.
  EXPECT_EQ(atoi2("+7"), 7);
  EXPECT_EQ(atoi2("-0"), 0);
  EXPECT_EQ(atoi2("-1"), std::nullopt);
  EXPECT_EQ(atoi2("1a"), std::nullopt);
  EXPECT_EQ(atoi2(" 1"), std::nullopt);
  EXPECT_EQ(atoi2(""), std::nullopt);

  std::vector<std::string_view> f{"a", "b"};
  EXPECT_EQ(field(f, 1), "b");
  // An index past the end reads as an empty field. A sentence that leaves out its last fields is
  // thus treated like one that sends them empty, as the RMC row with nine fields and no mode
  // shows.
  EXPECT_EQ(field(f, 2), "");
  EXPECT_EQ(field({}, 0), "");
}

TEST(Coordinates, ParseCoord) {
  struct Case {
    const char* legend;
    const char* v;
    // Exactly one capital letter. S and W make the result negative; the letter is not checked
    // against the axis, so "E" passes with two degree digits.
    const char* h;
    // The number of leading characters that hold the degrees, 2 for latitude and 3 for longitude.
    // It also sets the limit of 90 or 180. "9999.9999" splits into 99 and 99.9999 with 2, and into
    // 999 and 9.9999 with 3; both are refused.
    int digits;
    // The value needs at least digits + 3 characters, and the minutes must be below 60: "48007" is
    // 48 degrees 7 minutes, "48075" would be 75 minutes, and "4807" is too short. In "-007.5" the
    // degrees are "-0", which reads as 0, so the result is positive.
    std::optional<double> want;
  } cases[] = {
      {"latitude north", "4807.5", "N", 2, 48 + 7.5 / 60},
      {"latitude south", "4807.5", "S", 2, -(48 + 7.5 / 60)},
      {"longitude east", "01131.000", "E", 3, 11 + 31.0 / 60},
      {"longitude west", "01131.000", "W", 3, -(11 + 31.0 / 60)},
      {"letter not matched to the axis", "4807.5", "E", 2, 48 + 7.5 / 60},
      {"90 degrees is the limit", "9000.000", "N", 2, 90},
      {"-90 degrees is the limit", "9000.000", "S", 2, -90},
      {"180 degrees is the limit", "18000.0", "W", 3, -180},
      {"just beyond 90 degrees", "9000.001", "N", 2, std::nullopt},
      {"just beyond 180 degrees", "18000.001", "E", 3, std::nullopt},
      {"minutes of 60", "4860.0", "N", 2, std::nullopt},
      {"minutes just under 60", "4859.999", "N", 2, 48 + 59.999 / 60},
      {"four characters are too short", "4807", "N", 2, std::nullopt},
      {"n + 3 characters, minutes 75", "48075", "N", 2, std::nullopt},
      {"minutes without point", "48007", "N", 2, 48 + 7.0 / 60},
      {"all nines", "9999.9999", "N", 2, std::nullopt},
      {"all nines as longitude", "9999.9999", "E", 3, std::nullopt},
      {"empty hemisphere", "4807.5", "", 2, std::nullopt},
      {"two-letter hemisphere", "4807.5", "NN", 2, std::nullopt},
      {"lower-case hemisphere", "4807.5", "n", 2, std::nullopt},
      {"negative degrees", "-107.5", "N", 2, std::nullopt},
      {"minus zero degrees", "-007.5", "N", 2, 7.5 / 60},
      {"negative minutes", "48-7.5", "N", 2, std::nullopt},
      {"minutes with exponent", "481e1", "N", 2, std::nullopt},
      {"degrees not digits", "4a07.5", "N", 2, std::nullopt},
      {"empty value", "", "N", 2, std::nullopt},
      {"minutes with plus and leading point", "48+.5", "N", 2, 48 + 0.5 / 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    auto got = parseCoord(c.v, c.h, c.digits);
    // Stops the test unless both sides agree on having a value, so that reading *c.want below is
    // valid whenever got holds one.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_NEAR(*got, *c.want, 1e-12);
    }
  }
  EXPECT_EQ(parseLat("4807.5", "N"), parseCoord("4807.5", "N", 2));
  EXPECT_EQ(parseLon("01131.0", "E"), parseCoord("01131.0", "E", 3));
}

TEST(Time, ParseUTC) {
  const auto day = [](int y, unsigned m, unsigned d) {
    // The type has to be written std::chrono::day because the lambda being defined is itself named
    // day and hides the type in this scope.
    return sys_days{year{y} / month{m} / std::chrono::day{d}};
  };
  struct Case {
    const char* legend;
    // The fraction is cut after nine digits, never rounded, so a run of nines cannot reach the
    // next second. A fraction that does not read as a number counts as zero and leaves the time
    // valid: eighteen digits are still used, nineteen drop the whole fraction.
    const char* t;
    const char* d;
    // The year is 2000 plus its two digits, so 94 means 2094. Days 29 to 31 are accepted in every
    // month and run over into the next: February 2099 has 28 days, so its 31st is 3 March. Second
    // 60 carries in the same way, from the end of 2099 into 2100, while second 61 is refused.
    std::optional<UtcTime> want;
  } cases[] = {
      {"time with fraction, year 2094", "123519.50", "230394", day(2094, 3, 23) + 12h + 35min + 19s + 500ms},
      {"no fraction", "123519", "230394", day(2094, 3, 23) + 12h + 35min + 19s},
      {"year 00 is 2000", "000000", "010100", day(2000, 1, 1)},
      {"31 April is 1 May", "000000", "310424", day(2024, 5, 1)},
      {"29 February of a leap year", "000000", "290224", day(2024, 2, 29)},
      {"29 February of another year is 1 March", "000000", "290223", day(2023, 3, 1)},
      {"31 February 2099 is 3 March", "120000", "310299", day(2099, 3, 3) + 12h},
      {"31 February of a leap year is 2 March", "000000", "310224", day(2024, 3, 2)},
      {"29 February 2000, a century leap year", "000000", "290200", day(2000, 2, 29)},
      {"second 60 is the next minute", "235960", "311299", day(2100, 1, 1)},
      {"fraction taken exactly", "000000.123", "010124", day(2024, 1, 1) + 123ms},
      {"nanoseconds, the tenth digit cut off", "000000.1234567899", "010124", day(2024, 1, 1) + 123456789ns},
      {"nines do not round up to a second", "000000.99999999999999", "010124", day(2024, 1, 1) + 999999999ns},
      {"point without digits", "123519.", "230394", day(2094, 3, 23) + 12h + 35min + 19s},
      {"fraction followed by other text", "123519.5Z", "230394", day(2094, 3, 23) + 12h + 35min + 19s},
      {"other text after the seconds", "123519Z", "230394", day(2094, 3, 23) + 12h + 35min + 19s},
      {"fraction of the longest number", "123519.123456789012345678", "230394", day(2094, 3, 23) + 12h + 35min + 19s + 123456789ns},
      {"fraction too long for a number", "123519.1234567890123456789", "230394", day(2094, 3, 23) + 12h + 35min + 19s},
      {"signed fraction", "123519.-5", "230394", day(2094, 3, 23) + 12h + 35min + 19s},
      {"time too short", "12351", "230394", std::nullopt},
      {"date too short", "123519", "23039", std::nullopt},
      {"date too long", "123519", "2303940", std::nullopt},
      {"empty date", "123519", "", std::nullopt},
      {"hour 24", "240000", "230394", std::nullopt},
      {"all nines", "999999", "230394", std::nullopt},
      {"minute 60", "126000", "230394", std::nullopt},
      {"second 61", "123561", "230394", std::nullopt},
      {"day 0", "123519", "000394", std::nullopt},
      {"day 32", "123519", "320394", std::nullopt},
      {"month 13", "123519", "231394", std::nullopt},
      {"negative minute", "12-119", "230394", std::nullopt},
      {"letters", "12a519", "230394", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    EXPECT_EQ(parseUTC(c.t, c.d), c.want);
  }
}

TEST(Kinds, ModeAndStatus) {
  struct Case {
    char c;
    FixKind want;
  } modes[] = {{'A', fixGPS}, {'D', fixGPS}, {'F', fixGPS}, {'P', fixGPS}, {'R', fixGPS},
               {'E', fixEstimated}, {'M', fixManual}, {'S', fixSimulated}, {'N', fixNone},
               {'a', fixNone}, {'X', fixNone}, {'\0', fixNone}};
  for (const auto& m : modes) {
    SCOPED_TRACE(std::string("mode ") + m.c);
    // Letters count in upper case only. An unknown character means no fix and is not an error,
    // unlike an unknown status below.
    EXPECT_EQ(modeKind(m.c), m.want);
  }
  EXPECT_EQ(statusKind("A", fixGPS), fixGPS);
  EXPECT_EQ(statusKind("A", fixEstimated), fixEstimated);
  // Status V takes away a measured fix but leaves the estimated and simulated kinds of the mode as
  // they are; status A passes on the kind of the mode.
  EXPECT_EQ(statusKind("V", fixGPS), fixNone);
  EXPECT_EQ(statusKind("V", fixEstimated), fixEstimated);
  EXPECT_EQ(statusKind("V", fixSimulated), fixSimulated);
  // No value at all differs from fixNone: the status has to be exactly "A" or "V", and parseFix
  // refuses an RMC or GLL sentence without such a status.
  EXPECT_EQ(statusKind("", fixGPS), std::nullopt);
  EXPECT_EQ(statusKind("AA", fixGPS), std::nullopt);
  EXPECT_EQ(statusKind("a", fixGPS), std::nullopt);
  EXPECT_EQ(statusKind("X", fixGPS), std::nullopt);
}

namespace {
// The position 4807.5,N,01131.0,E used in the tables below, as degrees: 48.125 and about 11.51667.
constexpr double kLat = 48 + 7.5 / 60, kLon = 11 + 31.0 / 60;
}

TEST(ParseFix, RMC) {
  struct Case {
    const char* legend;
    const char* fields;
    bool ok;
    FixKind kind;
    // Both are 0 when status V comes with empty coordinates, which still gives a fix. Under status
    // A, empty or invalid coordinates refuse the whole sentence.
    double lat, lon;
    // A speed above 200, a course above 360 or a malformed number loses only that one value; the
    // fix itself stays.
    std::optional<double> sog, cog;
    // A missing date or an impossible time leaves the fix without Time and changes nothing else.
    bool hasTime;
  } cases[] = {
      {"status A, north and east", "123519,A,4807.5,N,01131.0,E,022.4,084.4,230394,003.1,W", true, fixGPS, kLat, kLon, 22.4, 84.4, true},
      {"south and west", "123519,A,4807.5,S,01131.0,W,022.4,084.4,230394,003.1,W", true, fixGPS, -kLat, -kLon, 22.4, 84.4, true},
      {"status V keeps the coordinates", "123519,V,4807.5,N,01131.0,E,,,230394,,", true, fixNone, kLat, kLon, {}, {}, true},
      {"status V, empty coordinates", "123519,V,,,,,,,230394,,", true, fixNone, 0, 0, {}, {}, true},
      {"status A, empty coordinates", "123519,A,,,,,,,230394,,", false, fixNone, 0, 0, {}, {}, false},
      {"status A, latitude invalid", "123519,A,4860.0,N,01131.0,E,,,230394,,", false, fixNone, 0, 0, {}, {}, false},
      {"status V, mode E", "123519,V,4807.5,N,01131.0,E,,,230394,,,E", true, fixEstimated, kLat, kLon, {}, {}, true},
      {"status V, mode E, no coordinates", "123519,V,,,,,,,230394,,,E", true, fixEstimated, 0, 0, {}, {}, true},
      {"status A, mode N", "123519,A,4807.5,N,01131.0,E,,,230394,,,N", true, fixNone, kLat, kLon, {}, {}, true},
      {"status A, mode S", "123519,A,4807.5,N,01131.0,E,,,230394,,,S", true, fixSimulated, kLat, kLon, {}, {}, true},
      {"status A, mode D", "123519,A,4807.5,N,01131.0,E,,,230394,,,D", true, fixGPS, kLat, kLon, {}, {}, true},
      {"mode field of two characters is ignored", "123519,A,4807.5,N,01131.0,E,,,230394,,,SS", true, fixGPS, kLat, kLon, {}, {}, true},
      {"9 fields: no mode", "123519,A,4807.5,N,01131.0,E,1,2,230394", true, fixGPS, kLat, kLon, 1, 2, true},
      {"8 fields", "123519,A,4807.5,N,01131.0,E,1,2", false, fixNone, 0, 0, {}, {}, false},
      {"empty status", "123519,,4807.5,N,01131.0,E,,,230394,,", false, fixNone, 0, 0, {}, {}, false},
      {"status X", "123519,X,4807.5,N,01131.0,E,,,230394,,", false, fixNone, 0, 0, {}, {}, false},
      {"speed 250 is no speed", "123519,A,4807.5,N,01131.0,E,250,10,230394,,", true, fixGPS, kLat, kLon, {}, 10, true},
      {"speed 200 and course 360", "123519,A,4807.5,N,01131.0,E,200,360,230394,,", true, fixGPS, kLat, kLon, 200, 360, true},
      {"course 360.1 is no course", "123519,A,4807.5,N,01131.0,E,1,360.1,230394,,", true, fixGPS, kLat, kLon, 1, {}, true},
      {"speed with exponent is no speed", "123519,A,4807.5,N,01131.0,E,1e1,,230394,,", true, fixGPS, kLat, kLon, {}, {}, true},
      {"speed +.5", "123519,A,4807.5,N,01131.0,E,+.5,,230394,,", true, fixGPS, kLat, kLon, 0.5, {}, true},
      {"empty date: no time, still a fix", "123519,A,4807.5,N,01131.0,E,,,,,", true, fixGPS, kLat, kLon, {}, {}, false},
      {"time all nines: no time", "999999,A,4807.5,N,01131.0,E,,,230394,,", true, fixGPS, kLat, kLon, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    auto f = split(c.fields);
    auto fix = parseFix("RMC", f);
    ASSERT_EQ(fix.has_value(), c.ok);
    if (!fix) continue;
    EXPECT_EQ(fix->Kind, c.kind);
    EXPECT_NEAR(fix->Lat, c.lat, 1e-12);
    EXPECT_NEAR(fix->Lon, c.lon, 1e-12);
    // The raw first field is kept even where it is no valid time, as in the row with 999999.
    EXPECT_EQ(fix->Clock, f[0]);
    EXPECT_EQ(fix->Sog, c.sog);
    EXPECT_EQ(fix->Cog, c.cog);
    EXPECT_EQ(fix->Time.has_value(), c.hasTime);
    // Tests whether the optionals hold a value, not what it is: a quality of 0 would be present
    // and fail here.
    EXPECT_FALSE(fix->Quality || fix->Sats || fix->Hdop);
  }

  // The table checks only whether there is a time. This sentence checks the moment itself, with 31
  // April running over to 1 May.
  auto fix = parseFix("RMC", split("123519.50,A,4807.5,N,01131.0,E,,,310494,,"));
  ASSERT_TRUE(fix);
  EXPECT_EQ(fix->Time, sys_days{year{2094} / May / 1} + 12h + 35min + 19s + 500ms);
}

TEST(ParseFix, GGA) {
  struct Case {
    const char* legend;
    const char* fields;
    bool ok;
    FixKind kind;
    double lat, lon;
    // The quality must be a whole number from 0 to 99, or the sentence is refused. 0 means no fix
    // and permits empty coordinates; 6, 7 and 8 are estimated, manual and simulated; the other
    // values in the table count as measured. A satellite count above 200 is merely left out.
    std::optional<int> quality, sats;
    std::optional<double> hdop;
  } cases[] = {
      {"quality 1", "123519,4807.5,N,01131.0,E,1,08,0.9,545.4,M,46.9,M,,", true, fixGPS, kLat, kLon, 1, 8, 0.9},
      {"quality 1, empty coordinates", "123519,,,,,1,08,0.9,,,,,,", false, fixNone, 0, 0, {}, {}, {}},
      {"quality 0, empty coordinates", "123519,,,,,0,05,1.5,,,,,,", true, fixNone, 0, 0, 0, 5, 1.5},
      {"quality 2 (differential)", "123519,4807.5,N,01131.0,E,2,08,0.9,,,,,,", true, fixGPS, kLat, kLon, 2, 8, 0.9},
      {"quality 6 is estimated", "123519,4807.5,N,01131.0,E,6,,,,,,,,", true, fixEstimated, kLat, kLon, 6, {}, {}},
      {"quality 7 is manual", "123519,4807.5,N,01131.0,E,7,,,,,,,,", true, fixManual, kLat, kLon, 7, {}, {}},
      {"quality 8 is simulated", "123519,4807.5,N,01131.0,E,8,,,,,,,,", true, fixSimulated, kLat, kLon, 8, {}, {}},
      {"quality 9", "123519,4807.5,N,01131.0,E,9,,,,,,,,", true, fixGPS, kLat, kLon, 9, {}, {}},
      {"quality 99", "123519,4807.5,N,01131.0,E,99,,,,,,,,", true, fixGPS, kLat, kLon, 99, {}, {}},
      {"quality 100", "123519,4807.5,N,01131.0,E,100,,,,,,,,", false, fixNone, 0, 0, {}, {}, {}},
      {"empty quality", "123519,4807.5,N,01131.0,E,,08,0.9,,,,,,", false, fixNone, 0, 0, {}, {}, {}},
      {"quality 1.0", "123519,4807.5,N,01131.0,E,1.0,08,0.9,,,,,,", false, fixNone, 0, 0, {}, {}, {}},
      {"8 fields", "123519,4807.5,N,01131.0,E,1,08,0.9", false, fixNone, 0, 0, {}, {}, {}},
      {"exactly 9 fields", "123519,4807.5,N,01131.0,E,1,08,0.9,", true, fixGPS, kLat, kLon, 1, 8, 0.9},
      {"201 satellites and HDOP 1000.5 are absent", "123519,4807.5,N,01131.0,E,1,201,1000.5,,,,,,", true, fixGPS, kLat, kLon, 1, {}, {}},
      {"200 satellites and HDOP 1000", "123519,4807.5,N,01131.0,E,1,200,1000,,,,,,", true, fixGPS, kLat, kLon, 1, 200, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    auto f = split(c.fields);
    auto fix = parseFix("GGA", f);
    ASSERT_EQ(fix.has_value(), c.ok);
    if (!fix) continue;
    EXPECT_EQ(fix->Kind, c.kind);
    EXPECT_NEAR(fix->Lat, c.lat, 1e-12);
    EXPECT_NEAR(fix->Lon, c.lon, 1e-12);
    EXPECT_EQ(fix->Clock, "123519");
    EXPECT_EQ(fix->Quality, c.quality);
    EXPECT_EQ(fix->Sats, c.sats);
    EXPECT_EQ(fix->Hdop, c.hdop);
    // GGA sends a time of day but no date, so Clock is filled while Time stays empty.
    EXPECT_FALSE(fix->Time || fix->Sog || fix->Cog);
  }
}

TEST(ParseFix, GLL) {
  struct Case {
    const char* legend;
    // The time is the fifth field here and the status the sixth, so six fields are the minimum; a
    // seventh, if there is one, is the mode.
    const char* fields;
    bool ok;
    FixKind kind;
  } cases[] = {
      {"exactly six fields, status A", "4807.5,N,01131.0,E,225444,A", true, fixGPS},
      {"status V", "4807.5,N,01131.0,E,225444,V", true, fixNone},
      {"status A, mode E", "4807.5,N,01131.0,E,225444,A,E", true, fixEstimated},
      {"status V, mode M, no coordinates", ",,,,225444,V,M", true, fixManual},
      {"status A, no coordinates", ",,,,225444,A", false, fixNone},
      {"five fields", "4807.5,N,01131.0,E,225444", false, fixNone},
      {"status empty", "4807.5,N,01131.0,E,225444,", false, fixNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    auto fix = parseFix("GLL", split(c.fields));
    ASSERT_EQ(fix.has_value(), c.ok);
    if (!fix) continue;
    EXPECT_EQ(fix->Kind, c.kind);
    EXPECT_EQ(fix->Clock, "225444");
    EXPECT_FALSE(fix->Time || fix->Sog || fix->Cog || fix->Quality || fix->Sats || fix->Hdop);
  }
  // The table compares kinds and clocks only. The position and its signs are checked here.
  auto fix = parseFix("GLL", split("4807.5,S,01131.0,W,225444,A"));
  ASSERT_TRUE(fix);
  EXPECT_NEAR(fix->Lat, -kLat, 1e-12);
  EXPECT_NEAR(fix->Lon, -kLon, 1e-12);
}

TEST(ParseFix, GNS) {
  struct Case {
    const char* legend;
    // One letter for each satellite system; the strongest decides the kind. A simulated system
    // outranks measured and manual ones, and both measured and manual outrank estimated. No row
    // sets measured against manual.
    const char* mode;
    FixKind kind;
  } cases[] = {
      {"measured and not valid", "AN", fixGPS},
      {"nothing valid", "NN", fixNone},
      {"measured outranks estimated", "AE", fixGPS},
      {"one simulated system", "AS", fixSimulated},
      {"manual outranks estimated", "EM", fixManual},
      {"simulated outranks manual", "MS", fixSimulated},
      {"estimated only", "E", fixEstimated},
      {"RTK systems", "RRF", fixGPS},
      {"unknown characters", "XYZ", fixNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    // The joined text needs a name because split returns views into it; a temporary would be gone
    // before the fix is checked below.
    const std::string line = std::string("014035.00,4807.5,N,01131.0,E,") + c.mode + ",13,0.9,25.63,11.24,,";
    auto fix = parseFix("GNS", split(line));
    ASSERT_TRUE(fix);
    EXPECT_EQ(fix->Kind, c.kind);
    EXPECT_NEAR(fix->Lat, kLat, 1e-12);
    EXPECT_EQ(fix->Clock, "014035.00");
    EXPECT_EQ(fix->Sats, 13);
    EXPECT_EQ(fix->Hdop, 0.9);
    EXPECT_EQ(fix->Quality, std::nullopt);
  }
  // Three refusals: an empty mode field, a sentence with only eight fields, and a measured mode
  // without coordinates.
  EXPECT_FALSE(parseFix("GNS", split("014035.00,4807.5,N,01131.0,E,,13,0.9,25.63,11.24,,")));
  EXPECT_FALSE(parseFix("GNS", split("014035.00,4807.5,N,01131.0,E,A,13,0.9")));
  EXPECT_FALSE(parseFix("GNS", split("014035.00,,,,,A,13,0.9,,,,")));
  // With no valid system, empty coordinates are accepted and read as 0. The count "00" is a
  // present zero, not a missing value.
  auto none = parseFix("GNS", split("014035.00,,,,,NN,00,,,,,"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Kind, fixNone);
  EXPECT_EQ(none->Lat, 0);
  EXPECT_EQ(none->Sats, 0);
}

TEST(ParseFix, OtherTypesGiveNoFix) {
  // These fields make a good RMC fix, so a refusal below can come only from the type. It has to
  // match exactly: neither the full address "GPRMC" nor lower-case "rmc" will do.
  const auto rmc = split("123519,A,4807.5,N,01131.0,E,022.4,084.4,230394,003.1,W");
  for (const char* type : {"VTG", "PGRME", "GPRMC", "RM", "", "rmc", "HDT", "ZDA"}) {
    SCOPED_TRACE(type);
    EXPECT_FALSE(parseFix(type, rmc));
  }
}

// Hostile input: no crash, no hang, no exception, and a defined answer.
TEST(Robustness, HostileLines) {
  std::string thousand = "GPRMC";
  // Every field is "1", so the sentence is framed with all 1000 of them but gives no fix, its
  // status being neither A nor V.
  for (int i = 0; i < 1000; ++i) thousand += ",1";
  const std::string tenK(10000, '1');
  struct Case {
    const char* legend;
    std::string line;
    // Framing and decoding are judged apart: "*$GPGLL,1,2" is framed because the star before '$'
    // is noise, yet two fields are too few for a fix. "$,*2C" has a correct checksum but is
    // shorter than seven characters.
    bool framed;
    // An oversized field is harmful only where its value is needed: 10,000 digits as the time
    // still leave a fix, the same digits as the latitude do not.
    bool fix;
  } cases[] = {
      {"1,000 fields", testutil::withChecksum(thousand), true, false},
      {"10,000-character time field", testutil::withChecksum("GPRMC," + tenK + ",A,4807.5,N,01131.0,E,,,230394,,"), true, true},
      {"10,000-character latitude", testutil::withChecksum("GPRMC,1,A," + tenK + ",N,01131.0,E,,,230394,,"), true, false},
      {"10,000-character mode field", testutil::withChecksum("GPGNS,1,4807.5,N,01131.0,E," + std::string(10000, 'A') + ",1,1,,,,"), true, true},
      {"10,000 commas", testutil::withChecksum("GPGGA" + std::string(10000, ',')), true, false},
      {"100,000 start characters", std::string(100000, '$'), false, false},
      {"100,000 commas, no start", std::string(100000, ','), false, false},
      {"latitude 9999.9999", testutil::withChecksum("GPRMC,1,A,9999.9999,N,01131.0,E,,,230394,,"), true, false},
      {"latitude -0000.0", testutil::withChecksum("GPGGA,1,-0000.0,N,00000.0,E,1,,,,,,,,"), true, true},
      {"latitude +.5", testutil::withChecksum("GPGGA,1,+.5,N,00000.0,E,1,,,,,,,,"), true, false},
      {"hemisphere NN", testutil::withChecksum("GPGLL,4807.5,NN,01131.0,E,1,A"), true, false},
      {"date 310299, time 999999", testutil::withChecksum("GPRMC,999999,A,4807.5,N,01131.0,E,,,310299,,"), true, true},
      {"empty RMC", testutil::withChecksum("GPRMC,,,,,,,,,,,,"), true, false},
      {"empty GGA", testutil::withChecksum("GPGGA,,,,,,,,,,,,,,"), true, false},
      {"empty GNS", testutil::withChecksum("GNGNS,,,,,,,,,,,,"), true, false},
      {"dollar only", "$", false, false},
      {"dollar and checksum only", "$*00", false, false},
      {"comma and checksum only", "$,*2C", false, false},
      {"star then text", "*$GPGLL,1,2", true, false},
      {"NUL bytes", std::string(64, '\0'), false, false},
      {"high bytes", std::string(64, '\xff'), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    Sentence s;
    bool framed = parseSentence(c.line, s);
    EXPECT_EQ(framed, c.framed);
    if (!framed) continue;
    auto fix = parseFix(s.Type, s.Fields);
    EXPECT_EQ(fix.has_value(), c.fix);
    if (fix) {
      // Whatever the input was, an accepted position lies on the globe. A NaN would fail here too,
      // since it compares false with everything.
      EXPECT_LE(std::abs(fix->Lat), 90);
      EXPECT_LE(std::abs(fix->Lon), 180);
    }
  }
}

// Comma counts around the framing's internal batch sizes: every field is
// kept, and nothing is written past the end of a batch.
TEST(ParseSentence, ManyFieldsAroundBatchBoundaries) {
  for (int n = 1; n <= 300; ++n) {
    SCOPED_TRACE(n);
    for (bool checksum : {false, true}) {
      // The address ends at the first comma, so n commas make n empty fields. With n = 1 and no
      // checksum the line is "$GPXXX,", seven characters, the shortest length accepted.
      std::string body = "GPXXX" + std::string(static_cast<std::size_t>(n), ',');
      std::string line = checksum ? testutil::withChecksum(body) : "$" + body;
      // A new object for each line, so the field list starts without storage every time and has to
      // grow, unlike in the tests that reuse one.
      Sentence s;
      ASSERT_TRUE(parseSentence(line, s));
      EXPECT_EQ(s.Fields.size(), static_cast<std::size_t>(n));
      EXPECT_EQ(s.Checked, checksum);
      EXPECT_EQ(s.Type, "XXX");
    }
  }
}
