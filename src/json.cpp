#include "json.h"
#include "cancel.h"
#include "text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zelvar {

using nlohmann::json;

bool appendJsonNumber(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result r;
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
    return true;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // Shorten a two-digit exponent with a leading zero: 1e-07 becomes 1e-7.
  char* e = std::find(buf, r.ptr, 'e');
  if (e != r.ptr && r.ptr - e == 4 && e[2] == '0') {
    e[2] = e[3];
    --r.ptr;
  }
  out.append(buf, r.ptr);
  return true;
}

namespace {
// Bytes that need a look: quote, backslash, <, >, & and the control
// characters are written as an escape; bytes from 0x80 on must form UTF-8.
constexpr std::array<bool, 256> kEscaped = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = true;
  return t;
}();
}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet written
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!kEscaped[c]) continue;
    if (c >= 0x80) {
      // UTF-8 goes through as it is; a byte that is not UTF-8 (an
      // operating-system text in a legacy code page, say) becomes U+FFFD, so
      // the reply stays valid.
      if (std::size_t n = utf8CharLength(s.substr(i)); n > 0) {
        i += n - 1;
        continue;
      }
      out.append(s.data() + run, i - run);
      run = i + 1;
      out += "\xEF\xBF\xBD";
      continue;
    }
    // Runs of plain bytes go in at once.
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void JsonWriter::newline() {
  out_.push_back('\n');
  out_.append(first_.size() * static_cast<std::size_t>(indent_), ' ');
}

void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
    if (indent_ > 0) newline();
  }
}

JsonWriter& JsonWriter::key(std::string_view name) {
  beforeValue();
  appendJsonString(out_, name);
  out_.push_back(':');
  if (indent_ > 0) out_.push_back(' ');
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::beginObject() {
  beforeValue();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  bool empty = first_.empty() || first_.back();
  if (!first_.empty()) first_.pop_back();
  if (indent_ > 0 && !empty) newline();
  out_.push_back('}');
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  beforeValue();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  bool empty = first_.empty() || first_.back();
  if (!first_.empty()) first_.pop_back();
  if (indent_ > 0 && !empty) newline();
  out_.push_back(']');
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
  beforeValue();
  appendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::value(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::value(double d) {
  beforeValue();
  if (!appendJsonNumber(out_, d)) {
    ok_ = false;
    out_ += "null";
  }
  return *this;
}

JsonWriter& JsonWriter::value(std::int64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::value(std::uint64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::value(const std::vector<std::string>& list) {
  beginArray();
  for (const auto& s : list) value(s);
  return endArray();
}

namespace {

// An iterative reader: the open arrays and objects are kept on an explicit
// stack, so neither deep nesting nor long texts cost native stack, and every
// byte is looked at a bounded number of times.
class JsonReader {
 public:
  JsonReader(std::string_view text, const JsonReadOptions& o)
      : p_(text.data()), end_(text.data() + text.size()), lastCheck_(p_), o_(o) {}

  std::optional<json> run() {
    json root;
    json* target = &root;  // where the next value goes; null when it is dropped
    skipSpace();
    for (;;) {
      if (o_.cancel && p_ - lastCheck_ >= kCheckEvery) {
        lastCheck_ = p_;
        if (o_.cancel->cancelled()) return std::nullopt;
      }
      if (p_ == end_) return std::nullopt;
      const char c = *p_;
      if (c == '{' || c == '[') {
        if (static_cast<int>(stack_.size()) >= o_.maxDepth) return std::nullopt;
        const bool object = c == '{';
        if (target) *target = object ? json::object() : json::array();
        stack_.push_back(frame{target, object});
        ++p_;
        skipSpace();
        if (p_ != end_ && *p_ == (object ? '}' : ']')) {
          ++p_;
          stack_.pop_back();
        } else {
          if (!beginElement(target)) return std::nullopt;
          continue;
        }
      } else if (c == '"') {
        if (target) {
          std::string s;
          if (!readString(&s)) return std::nullopt;
          *target = std::move(s);
        } else if (!readString(nullptr)) {
          return std::nullopt;
        }
      } else if (c == 't') {
        if (!literal("true")) return std::nullopt;
        if (target) *target = true;
      } else if (c == 'f') {
        if (!literal("false")) return std::nullopt;
        if (target) *target = false;
      } else if (c == 'n') {
        if (!literal("null")) return std::nullopt;
        if (target) *target = nullptr;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!readNumber(target)) return std::nullopt;
      } else {
        return std::nullopt;
      }
      // A value is complete: close the containers that end here, then move
      // on to the next element.
      for (;;) {
        skipSpace();
        if (stack_.empty()) {
          if (o_.firstValueOnly || p_ == end_) return root;
          return std::nullopt;
        }
        if (p_ == end_) return std::nullopt;
        const frame& f = stack_.back();
        if (*p_ == ',') {
          ++p_;
          skipSpace();
          if (!beginElement(target)) return std::nullopt;
          break;
        }
        if (*p_ != (f.object ? '}' : ']')) return std::nullopt;
        ++p_;
        stack_.pop_back();
      }
    }
  }

 private:
  static constexpr std::ptrdiff_t kCheckEvery = 64 * 1024;
  struct frame {
    json* node;  // null for a container that is checked but not kept
    bool object;
  };

  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  // Starts the next element of the innermost container: for an object its
  // name and colon. Sets target to the element's place, or null.
  bool beginElement(json*& target) {
    frame& f = stack_.back();
    const int depth = static_cast<int>(stack_.size());
    if (!f.object) {
      target = nullptr;
      if (f.node && (!o_.keep || o_.keep(depth, nullptr))) {
        auto& arr = f.node->get_ref<json::array_t&>();
        arr.emplace_back();
        target = &arr.back();
      }
      return true;
    }
    if (p_ == end_ || *p_ != '"' || !readString(&name_)) return false;
    skipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    skipSpace();
    target = nullptr;
    if (f.node && (!o_.keep || o_.keep(depth, &name_))) {
      // A repeated name: the later value wins.
      auto& obj = f.node->get_ref<json::object_t&>();
      auto [it, added] = obj.try_emplace(name_);
      if (!added) it->second = nullptr;
      target = &it->second;
    }
    return true;
  }

  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(unsigned& out) {
    if (end_ - p_ < 4) return false;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hexDigit(p_[i]);
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    p_ += 4;
    out = v;
    return true;
  }

  static void appendUtf8(std::string& s, unsigned cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // The length of the well-formed UTF-8 sequence at p_ (RFC 3629: no
  // overlong forms, no surrogates, nothing above U+10FFFF), 0 when there is
  // none.
  std::size_t utf8Length() const {
    auto at = [&](std::ptrdiff_t i) -> unsigned {
      return p_ + i < end_ ? static_cast<unsigned char>(p_[i]) : 0u;
    };
    auto cont = [&](std::ptrdiff_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
      unsigned b = at(i);
      return b >= lo && b <= hi;
    };
    unsigned b0 = at(0);
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (b0 == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
  }

  // A string at p_ (on its opening quote) into out, or only checked when
  // out is null.
  bool readString(std::string* out) {
    if (out) out->clear();
    ++p_;
    for (;;) {
      const char* run = p_;
      while (p_ != end_) {
        auto b = static_cast<unsigned char>(*p_);
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++p_;
      }
      if (out) out->append(run, p_);
      if (p_ == end_) return false;
      auto b = static_cast<unsigned char>(*p_);
      if (b == '"') {
        ++p_;
        return true;
      }
      if (b < 0x20) return false;
      if (b >= 0x80) {
        std::size_t n = utf8Length();
        if (n == 0) return false;
        if (out) out->append(p_, n);
        p_ += n;
        continue;
      }
      // An escape.
      if (++p_ == end_) return false;
      char e = *p_++;
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          unsigned cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a lone low surrogate
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned lo;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          if (out) appendUtf8(*out, cp);
          continue;
        }
        default: return false;
      }
      if (out) *out += plain;
    }
  }

  static bool isDigit(const char* p, const char* end) { return p != end && *p >= '0' && *p <= '9'; }

  // A number at p_ (RFC 8259 grammar). Integers are kept as integers while
  // they fit (non-negative ones unsigned, as the library does); others are
  // doubles, and a magnitude beyond the largest double is an infinity.
  bool readNumber(json* target) {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (!isDigit(p_, end_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (isDigit(p_, end_)) ++p_;
    }
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (!isDigit(p_, end_)) return false;
      while (isDigit(p_, end_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!isDigit(p_, end_)) return false;
      while (isDigit(p_, end_)) ++p_;
    }
    if (!target) return true;
    if (integer) {
      if (*start == '-') {
        std::int64_t v;
        auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc() && r.ptr == p_) {
          *target = v;
          return true;
        }
      } else {
        std::uint64_t v;
        auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc() && r.ptr == p_) {
          *target = v;
          return true;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(start, p_, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Too large or too small for a double: strtod says which (an
      // infinity or a value at or near zero).
      std::string copy(start, p_);
      d = std::strtod(copy.c_str(), nullptr);
    } else if (r.ec != std::errc() || r.ptr != p_) {
      return false;
    }
    *target = d;
    return true;
  }

  const char* p_;
  const char* end_;
  const char* lastCheck_;
  const JsonReadOptions& o_;
  std::vector<frame> stack_;
  std::string name_;
};

}  // namespace

std::optional<json> parseJson(std::string_view text, const JsonReadOptions& opts) {
  return JsonReader(text, opts).run();
}

std::optional<json> parseFirstValue(std::string_view text) {
  JsonReadOptions o;
  o.firstValueOnly = true;
  return parseJson(text, o);
}

std::optional<json> parseExactlyOne(std::string_view text) { return parseJson(text); }

const json* findMember(const json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(name));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (equalFold(i.key(), name)) return &*i;
  return nullptr;
}

bool readMember(const json& obj, std::string_view name, std::string& out) {
  const json* m = findMember(obj, name);
  if (!m || m->is_null()) return true;
  if (!m->is_string()) return false;
  out = m->get<std::string>();
  return true;
}

bool readMember(const json& obj, std::string_view name, bool& out) {
  const json* m = findMember(obj, name);
  if (!m || m->is_null()) return true;
  if (!m->is_boolean()) return false;
  out = m->get<bool>();
  return true;
}

bool readMember(const json& obj, std::string_view name, std::int64_t& out) {
  const json* m = findMember(obj, name);
  if (!m || m->is_null()) return true;
  if (m->is_number_integer()) {
    out = m->get<std::int64_t>();
    return true;
  }
  if (m->is_number_unsigned()) {
    auto u = m->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  return false;
}

bool readMember(const json& obj, std::string_view name, int& out) {
  std::int64_t v = out;
  if (!readMember(obj, name, v)) return false;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace zelvar
