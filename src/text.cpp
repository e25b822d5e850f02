#include "text.h"

namespace zelvar {

void sanitizeInto(std::string& out, std::string_view s) {
  out.clear();
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 32 && c <= 126) {
      out.push_back(ch);
      if (out.size() == 200) break;
    }
  }
}

std::string sanitize(std::string_view s) {
  std::string out;
  sanitizeInto(out, s);
  return out;
}

bool hasControl(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string withoutControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) out.push_back(ch);
  }
  return out;
}

namespace {
bool asciiSpace(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

// Length of a Unicode white-space character encoded in UTF-8 at the start of
// s (0 when there is none).
std::size_t spaceAtStart(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (asciiSpace(b(0))) return 1;
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
    if (b(0) == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
      return 3;
    if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
    if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  }
  return 0;
}

std::size_t spaceAtEnd(std::string_view s) {
  if (s.empty()) return 0;
  if (asciiSpace(static_cast<unsigned char>(s.back()))) return 1;
  for (std::size_t n : {2u, 3u})
    if (s.size() >= n && spaceAtStart(s.substr(s.size() - n)) == n) return n;
  return 0;
}
}  // namespace

std::string_view trimSpace(std::string_view s) {
  // Most texts begin and end with a printable ASCII character other than the
  // space: no white space character starts or ends with one of those bytes.
  if (!s.empty()) {
    const unsigned f = static_cast<unsigned char>(s.front()), b = static_cast<unsigned char>(s.back());
    if (f - 33u < 94u && b - 33u < 94u) return s;
  }
  while (std::size_t n = spaceAtStart(s)) s.remove_prefix(n);
  while (std::size_t n = spaceAtEnd(s)) s.remove_suffix(n);
  return s;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace zelvar
