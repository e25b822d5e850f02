/*
 * Turns the bytes of a DNS message into records, builds PTR queries, and compares, prints and
 * splits names. parseMessage walks the message with one offset: each name goes through readName,
 * which reports where the name's own bytes stop, and each record's data through readData, which is
 * held to that record's end. An error travels up as text, gaining a prefix on the way, and an
 * empty string means success. In the other direction ptrQuery splits its names with parseDotted
 * and lets sendable pick those the wire format can hold. Nothing here keeps state between calls.
 */
#include "dns.h"

#include <cstddef>

namespace zelvar::dns {
namespace {

constexpr std::size_t kMaxMessage = 9000;
constexpr std::size_t kHeader = 12;
constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxName = 255;  // wire form: length bytes, labels, the root byte
constexpr std::size_t kMaxJumps = 64;
constexpr std::size_t kMaxRecords = 512;
// The smallest question is the root name and its type and class; the
// smallest record adds a TTL and an empty record data.
constexpr std::size_t kMinQuestion = 1 + 4;
constexpr std::size_t kMinRecord = 1 + 10;

using Bytes = std::span<const std::uint8_t>;

// Big-endian, as DNS sends its numbers: 0x01 0x02 gives 258. There is no bounds check, so the
// caller must know that at + 1 lies inside b; u32 likewise needs at + 3.
std::uint16_t u16(Bytes b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::uint32_t u32(Bytes b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}

// Reads the name at `at` into out (when given). Its own bytes, up to its end
// or its first compression pointer, must lie before limit; next is set to
// the offset after them. Each pointer must point before every byte this name
// has read so far, which ends every loop; a chain of them is still cut at 64.
std::string readName(Bytes b, std::size_t at, std::size_t limit, bool inRecord, Name* out,
                     std::size_t& next) {
  // The bytes read from each place a pointer led to: [from, to].
  struct Run {
    std::size_t from, to;
  };
  // One slot more than the jumps allowed, because the 65th pointer is stored before the count is
  // checked.
  std::array<Run, kMaxJumps + 1> runs{};
  std::size_t jumps = 0;
  std::size_t pos = at;
  std::size_t runStart = at;
  // Starts at 1 for the root byte. The labels "_http", "_tcp" and "local" then bring it to 1 + 6 +
  // 5 + 6 = 18. It runs on across pointers, so the limit of 255 holds for the expanded name.
  std::size_t wire = 1;
  if (out) out->clear();
  for (;;) {
    if (pos >= limit)
      return inRecord ? "name runs past the end of its record" : "name runs past the end";
    std::uint8_t len = b[pos];
    // The top two bits tell a label from a pointer. With both clear, six bits are left for the
    // length, so a label here cannot exceed 63 bytes and needs no check of its own.
    switch (len & 0xC0) {
      case 0x00: {
        if (len == 0) {
          // After a jump, next already holds the offset behind the first pointer and must stay
          // there.
          if (jumps == 0) next = pos + 1;
          return "";
        }
        if (pos + 1 + len > limit)
          return inRecord ? "label runs past the end of its record"
                                  : "label runs past the end";
        wire += 1 + len;
        if (wire > kMaxName) return "name longer than 255 bytes";
        if (out) out->emplace_back(reinterpret_cast<const char*>(b.data() + pos + 1), len);
        pos += 1 + len;
        break;
      }
      case 0xC0: {
        if (pos + 1 >= limit)
          return inRecord ? "compression pointer runs past the end of its record"
                                  : "compression pointer runs past the end";
        // The low six bits and the following byte form an offset from the start of the message:
        // 0xC0 0x0C leads to 12, the first byte after the header.
        std::size_t target = (std::size_t{len & 0x3Fu} << 8) | b[pos + 1];
        if (jumps == 0) next = pos + 2;
        runs[jumps++] = {runStart, pos + 1};
        // Both cases are refused; the stored runs only decide the wording. A pointer at offset 12
        // to 12 hits its own run 12 to 13 and loops, while one to 40 points forward.
        if (target >= runStart) {
          for (std::size_t i = 0; i < jumps; ++i)
            if (target >= runs[i].from && target <= runs[i].to) return "compression pointer loops";
          return "compression pointer points forward";
        }
        if (jumps > kMaxJumps) return "more than 64 compression pointers in a name";
        // Earlier than the start of this name, so inside the message.
        limit = b.size();
        // Only the name's own bytes are bound to the record, so errors from here on speak of the
        // message instead.
        inRecord = false;
        pos = runStart = target;
        break;
      }
      case 0x40:
        return "label longer than 63 bytes or of type 0x40";
      default:
        return "label of type 0x80";
    }
  }
}

// An empty record gives no strings, while a zero length byte gives one empty string.
std::string readTxt(Bytes b, std::size_t from, std::size_t end, std::vector<std::string>& out) {
  for (std::size_t p = from; p < end;) {
    std::size_t len = b[p];
    if (p + 1 + len > end) return "TXT string runs past its record";
    out.emplace_back(reinterpret_cast<const char*>(b.data() + p + 1), len);
    p += 1 + len;
  }
  return "";
}

// Reads the record data of the types kept into rec; false in keep when the
// record is of another type or class.
std::string readData(Bytes b, std::uint16_t cls, std::size_t data, std::size_t end, Record& rec,
                     bool& keep) {
  keep = false;
  // So 0x8001 passes as class IN. Data of another class or type is not looked into, and its
  // contents cannot make the message fail.
  if ((cls & 0x7FFF) != 1) return "";  // the top bit is mDNS's cache-flush bit
  std::size_t next = 0;
  switch (rec.type) {
    case kTypePTR:
      if (std::string e = readName(b, data, end, true, &rec.target, next); !e.empty())
        return "PTR record: " + e;
      break;
    case kTypeSRV:
      // The port follows two 16-bit fields, priority and weight, which are skipped. The
      // subtraction cannot wrap, since end is data plus an unsigned length.
      if (end - data < 6) return "SRV record shorter than 6 bytes";
      rec.port = u16(b, data + 4);
      if (std::string e = readName(b, data + 6, end, true, &rec.target, next); !e.empty())
        return "SRV target: " + e;
      break;
    case kTypeTXT:
      if (std::string e = readTxt(b, data, end, rec.txt); !e.empty()) return e;
      break;
    case kTypeA:
      if (end - data != 4) return "A record not 4 bytes long";
      for (std::size_t i = 0; i < 4; ++i) rec.a[i] = b[data + i];
      break;
    default:
      return "";
  }
  keep = true;
  return "";
}

bool sendable(const Name& n) {
  if (n.empty()) return false;
  std::size_t wire = 1;
  for (const auto& l : n) {
    if (l.empty() || l.size() > kMaxLabel) return false;
    wire += 1 + l.size();
  }
  return wire <= kMaxName;
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// On an error out may already hold the records read before it, so it is only to be used when the
// answer is empty.
std::string parseMessage(std::span<const std::uint8_t> bytes, Message& out) {
  out = Message{};
  if (bytes.size() > kMaxMessage) return "message longer than 9000 bytes";
  if (bytes.size() < kHeader) return "message shorter than its 12-byte header";
  out.id = u16(bytes, 0);
  out.response = (bytes[2] & 0x80) != 0;
  std::size_t questions = u16(bytes, 4);
  std::size_t records = std::size_t{u16(bytes, 6)} + u16(bytes, 8) + u16(bytes, 10);
  // Before anything is read, so that a count of 65535 costs nothing.
  if (questions * kMinQuestion + records * kMinRecord > bytes.size() - kHeader)
    return "section counts claim more than the message holds";
  if (records > kMaxRecords) return "more than 512 records";

  std::size_t pos = kHeader;
  for (std::size_t i = 0; i < questions; ++i) {
    std::size_t next = 0;
    // A question's name is checked but not stored; only its end is needed, to step over type and
    // class.
    if (std::string e = readName(bytes, pos, bytes.size(), false, nullptr, next); !e.empty())
      return "question: " + e;
    if (next + 4 > bytes.size()) return "question runs past the end";
    pos = next + 4;
  }
  for (std::size_t i = 0; i < records; ++i) {
    Record rec;
    std::size_t next = 0;
    if (std::string e = readName(bytes, pos, bytes.size(), false, &rec.name, next); !e.empty())
      return "record name: " + e;
    if (next + 10 > bytes.size()) return "record runs past the end";
    rec.type = u16(bytes, next);
    std::uint16_t cls = u16(bytes, next + 2);
    rec.ttl = u32(bytes, next + 4);
    std::size_t data = next + 10;
    std::size_t end = data + u16(bytes, next + 8);
    if (end > bytes.size()) return "record data runs past the end";
    bool keep = false;
    if (std::string e = readData(bytes, cls, data, end, rec, keep); !e.empty()) return e;
    if (keep) out.records.push_back(std::move(rec));
    // Moves on by the stated length, not by what readData consumed, so skipped types and names
    // shorter than their record leave the walk in step.
    pos = end;
  }
  return "";
}

std::vector<std::uint8_t> ptrQuery(std::span<const std::string_view> names, bool unicastResponse) {
  std::vector<std::uint8_t> q(kHeader, 0);
  std::uint16_t count = 0;
  for (std::string_view dottedName : names) {
    Name n = parseDotted(dottedName);
    if (!sendable(n)) continue;
    std::size_t size = 1 + 4;
    for (const auto& l : n) size += 1 + l.size();
    // Goes on instead of stopping, as a shorter name later in the list may still fit.
    if (q.size() + size > kMaxMessage) continue;
    for (const auto& l : n) {
      q.push_back(static_cast<std::uint8_t>(l.size()));
      q.insert(q.end(), l.begin(), l.end());
    }
    std::uint16_t cls = unicastResponse ? 0x8001 : 0x0001;
    // The first zero is the root byte that ends the name, the second the high byte of the type.
    q.insert(q.end(), {0, 0, kTypePTR, static_cast<std::uint8_t>(cls >> 8),
                       static_cast<std::uint8_t>(cls & 0xFF)});
    ++count;
  }
  // The question count is known only now, since names may have been left out.
  q[4] = static_cast<std::uint8_t>(count >> 8);
  q[5] = static_cast<std::uint8_t>(count & 0xFF);
  return q;
}

// Compares label by label, so the single label "a.b" differs from the labels "a" and "b".
bool sameName(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (std::size_t j = 0; j < a[i].size(); ++j)
      if (lowerAscii(a[i][j]) != lowerAscii(b[i][j])) return false;
  }
  return true;
}

std::string dotted(const Name& n) {
  if (n.empty()) return ".";
  std::string s;
  for (std::size_t i = 0; i < n.size(); ++i) {
    if (i > 0) s += '.';
    for (char c : n[i]) {
      if (c == '.' || c == '\\') s += '\\';
      s += c;
    }
  }
  return s;
}

// One trailing dot is dropped, so "local." equals "local", and "" and "." give no labels. "a..b"
// yields an empty label in the middle, for which ptrQuery leaves the name out.
Name parseDotted(std::string_view dottedName) {
  if (dottedName.ends_with('.')) dottedName.remove_suffix(1);
  Name n;
  if (dottedName.empty()) return n;
  for (;;) {
    std::size_t dot = dottedName.find('.');
    n.emplace_back(dottedName.substr(0, dot));
    if (dot == std::string_view::npos) return n;
    dottedName.remove_prefix(dot + 1);
  }
}

}  // namespace zelvar::dns
