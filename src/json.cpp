#include "json.h"
#include "text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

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

std::optional<json> parseFirstValue(std::string_view text) {
  json result;
  nlohmann::detail::json_sax_dom_parser<json> sax(result, false);
  bool ok = json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                            /*strict=*/false);
  if (!ok || result.is_discarded()) return std::nullopt;
  return result;
}

std::optional<json> parseExactlyOne(std::string_view text) {
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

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
