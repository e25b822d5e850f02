#include "json.h"
#include "cancel.h"
#include "text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <iterator>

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

// The text as nlohmann's lexer reads it. Every kCheckEvery bytes the
// cancellation token is looked at; once it is cancelled the text seems to end
// there, and the read is thrown away.
struct TextGate {
  static constexpr std::ptrdiff_t kCheckEvery = 64 * 1024;
  TextGate(std::string_view text, const Cancel* c)
      : end(text.data() + text.size()),
        next(c ? text.data() + std::min<std::ptrdiff_t>(kCheckEvery, end - text.data()) : end),
        cancel(c) {}
  // The iterator has reached next.
  void pass(const char*& p) {
    if (p == end) return;
    if (cancel->cancelled()) {
      cancelled = true;
      p = end;
      return;
    }
    next = p + std::min(kCheckEvery, end - p);
  }
  const char* end;
  const char* next;
  const Cancel* cancel;
  bool cancelled = false;
};

class TextIter {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  TextIter(const char* p, TextGate* g) : p_(p), g_(g) {}
  reference operator*() const { return *p_; }
  TextIter& operator++() {
    if (++p_ == g_->next) g_->pass(p_);
    return *this;
  }
  TextIter operator++(int) {
    TextIter t = *this;
    ++*this;
    return t;
  }
  friend bool operator==(const TextIter& a, const TextIter& b) { return a.p_ == b.p_; }

 private:
  const char* p_;
  TextGate* g_;
};

// Builds the value from nlohmann's SAX events, with the nesting limit and the
// member filter. The open arrays and objects are on an explicit stack, as in
// nlohmann's parser, so deep nesting costs no native stack.
class ValueBuilder {
 public:
  explicit ValueBuilder(const JsonReadOptions& o) : o_(o) {}

  // One pass of nlohmann's parser over text; false when the text is refused,
  // nests too deeply or reading was cancelled.
  bool read(std::string_view text) {
    TextGate gate(text, o_.cancel);
    hugeNumber_ = false;
    bool ok = json::sax_parse(TextIter(text.data(), &gate), TextIter(gate.end, &gate), this,
                              json::input_format_t::json, !o_.firstValueOnly);
    cancelled_ = cancelled_ || gate.cancelled;
    return ok && !cancelled_;
  }
  // True when the last read stopped at a number too large for a double.
  bool stoppedAtHugeNumber() const { return hugeNumber_ && !cancelled_; }
  // Prepares a pass over the same text with finite stand-ins for the numbers
  // at the places in `huge` (counting the numbers of the text from 0), which
  // are taken as infinite. The events up to the failure come again and are
  // passed over, so the value built so far stays and keep is asked nothing
  // twice.
  void resume(std::vector<std::size_t> huge) {
    huge_ = std::move(huge);
    nextHuge_ = 0;
    replay_ = events_;
    events_ = 0;
    numbers_ = 0;
  }
  json take() { return std::move(root_); }

  // The SAX interface.
  bool null() { return scalar(nullptr); }
  bool boolean(bool b) { return scalar(b); }
  bool number_integer(json::number_integer_t v) { return number(v); }
  bool number_unsigned(json::number_unsigned_t v) { return number(v); }
  bool number_float(json::number_float_t v, const json::string_t&) {
    const bool huge = nextHuge_ < huge_.size() && huge_[nextHuge_] == numbers_;
    if (huge) {
      ++nextHuge_;
      v = std::copysign(HUGE_VAL, v);
    }
    return number(v);
  }
  bool string(json::string_t& s) { return scalar(std::move(s)); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& name) {
    if (replaying()) return true;
    frame& f = stack_.back();
    member_ = nullptr;
    if (f.node && (!o_.keep || o_.keep(depth(), &name)))
      member_ = &f.node->get_ref<json::object_t&>()[std::move(name)];
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception& e) {
    hugeNumber_ = e.id == 406;  // nlohmann's "number overflow"
    return false;
  }

 private:
  struct frame {
    json* node;  // null for a container that is checked but not kept
    bool object;
  };

  int depth() const { return static_cast<int>(stack_.size()); }
  bool replaying() { return ++events_ <= replay_; }

  // Where the next value goes; null when it is checked but not kept. An
  // array element is offered to keep here, an object member in key().
  json* place() {
    if (stack_.empty()) return &root_;
    frame& f = stack_.back();
    if (f.object) return member_;
    if (!f.node || (o_.keep && !o_.keep(depth(), nullptr))) return nullptr;
    return &f.node->get_ref<json::array_t&>().emplace_back();
  }

  template <class T>
  bool scalar(T&& v) {
    if (replaying()) return true;
    if (json* t = place()) *t = std::forward<T>(v);
    return true;
  }
  template <class T>
  bool number(T v) {
    ++numbers_;
    return scalar(v);
  }

  bool open(bool object) {
    if (replaying()) return true;
    json* t = place();
    if (depth() >= o_.maxDepth) return false;
    if (t) *t = object ? json::object() : json::array();
    stack_.push_back(frame{t, object});
    return true;
  }
  bool close() {
    if (replaying()) return true;
    stack_.pop_back();
    return true;
  }

  const JsonReadOptions& o_;
  json root_;
  std::vector<frame> stack_;
  json* member_ = nullptr;  // the place of the value after a key, or null
  bool cancelled_ = false;
  bool hugeNumber_ = false;
  // Events seen (after resume: seen again), and how many of them the first
  // read has handled already.
  std::size_t events_ = 0;
  std::size_t replay_ = 0;
  // Numbers seen, and the places of the stand-ins among them.
  std::size_t numbers_ = 0;
  std::vector<std::size_t> huge_;
  std::size_t nextHuge_ = 0;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// nlohmann refuses a number too large for a double, and stops there. This
// overwrites each such number outside the strings of text with a finite
// stand-in of the same length and sign ("-0e000"), and returns the places of
// the stand-ins among the numbers of the text (counting from 0). Where text is
// not JSON it may tokenise differently from nlohmann's lexer, but only past
// the point where the lexer stops anyway.
std::vector<std::size_t> standInForHugeNumbers(std::string& text) {
  std::vector<std::size_t> places;
  std::size_t count = 0;
  const std::size_t n = text.size();
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < n && isDigit(text[i])) ++i;
    return i - from;
  };
  while (i < n) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < n && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      ++i;
      continue;
    }
    if (c != '-' && !isDigit(c)) {
      ++i;
      continue;
    }
    // A number (RFC 8259 grammar). Its value is below 10^scale.
    const std::size_t start = i;
    if (c == '-') ++i;
    long long scale = 0;
    if (i < n && text[i] == '0') {
      ++i;
    } else if ((scale = static_cast<long long>(digits())) == 0) {
      continue;
    }
    if (i < n && text[i] == '.' && (++i, digits() == 0)) continue;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      const bool negative = i < n && text[i] == '-';
      if (i < n && (text[i] == '-' || text[i] == '+')) ++i;
      long long e = 0;
      const std::size_t from = i;
      for (; i < n && isDigit(text[i]); ++i)
        e = std::min(e * 10 + (text[i] - '0'), 1'000'000'000LL);
      if (i == from) continue;
      scale += negative ? -e : e;
    }
    // Only from 10^308 on can a number be too large; nlohmann judges.
    if (scale > 308 && !json::accept(std::string_view(text).substr(start, i - start))) {
      const std::size_t d = start + (text[start] == '-');  // 5 bytes or more follow
      text.replace(d, i - d, i - d, '0');
      text[d + 1] = 'e';
      places.push_back(count);
    }
    ++count;
  }
  return places;
}

}  // namespace

std::optional<json> parseJson(std::string_view text, const JsonReadOptions& opts) {
  // nlohmann's lexer takes a NUL outside a string for the end of the text.
  // Inside a value that is an error anyway; after it, in a whole text, it is
  // a stray character.
  if (!opts.firstValueOnly && text.find('\0') != std::string_view::npos) return std::nullopt;
  ValueBuilder b(opts);
  if (b.read(text)) return b.take();
  if (!b.stoppedAtHugeNumber()) return std::nullopt;
  std::string copy(text);
  b.resume(standInForHugeNumbers(copy));
  if (b.read(copy)) return b.take();
  return std::nullopt;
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
