#pragma once
// JSON output and input helpers.
//
// Output is written by our own small writer because its conventions are exact:
// members in the order the caller writes them (records: declared field order;
// maps: the caller passes keys in ascending byte order), no spaces, "<", ">"
// and "&" escaped as \u003c \u003e \u0026, numbers in the shortest form that
// reads back to the same double (no exponent from 1e-6 up to below 1e21),
// absent optionals as null. A value that cannot be written (NaN, infinity)
// marks the writer as failed.
//
// Input goes through nlohmann/json, with helpers for the reading rules: member
// names matched without regard to case, unknown members ignored, a member of
// the wrong type is an error.

#include <boost/container/small_vector.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvar {

// Appends the JSON form of a double; false (and nothing appended) for NaN or
// infinity.
bool appendJsonNumber(std::string& out, double v);
// Appends a quoted, escaped JSON string.
void appendJsonString(std::string& out, std::string_view s);

class JsonWriter {
 public:
  // Writes into out, which it appends to (callers may reuse a buffer).
  explicit JsonWriter(std::string& out) : out_(out) {}

  // When indent > 0, objects and arrays are written one member per line with
  // that many spaces per level and ": " after names (the settings file).
  void setIndent(int indent) { indent_ = indent; }

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  // The name of the next member of the current object.
  JsonWriter& key(std::string_view name);

  JsonWriter& value(std::string_view s);
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
  JsonWriter& value(bool b);
  JsonWriter& value(double d);
  JsonWriter& value(int v) { return value(static_cast<std::int64_t>(v)); }
  JsonWriter& value(std::int64_t v);
  JsonWriter& value(std::uint64_t v);
  JsonWriter& null();
  template <class T>
  JsonWriter& value(const std::optional<T>& v) {
    if (v) return value(*v);
    return null();
  }
  JsonWriter& value(const std::vector<std::string>& list);

  // Shorthand for key(name).value(v).
  template <class T>
  JsonWriter& member(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }

  // False once a value could not be encoded.
  bool ok() const { return ok_; }

 private:
  void beforeValue();
  void newline();
  std::string& out_;
  // Per open container: no member written yet. Kept inline for the usual
  // few levels, so a small reply costs no allocation for it.
  boost::container::small_vector<bool, 8> first_;
  bool afterKey_ = false;
  bool ok_ = true;
  int indent_ = 0;
};

class Cancel;

// How deeply arrays and objects may nest in JSON from outside. Real answers
// nest a handful of levels; a deeper text is refused as unreadable, so that
// no later copy, comparison or destruction of the value can run out of stack.
inline constexpr int kJsonMaxDepth = 256;

// How a JSON text is read by parseJson.
struct JsonReadOptions {
  // false: exactly one value with nothing but white space around it;
  // true: the first value, the rest of the text not read.
  bool firstValueOnly = false;
  // Most arrays and objects open at one time.
  int maxDepth = kJsonMaxDepth;
  // Called for each element of a kept array or object with its depth (1 for
  // the elements of the outermost one) and, in an object, the member's name
  // (null for an array element); when it returns false, the element is
  // checked for well-formedness but not kept. Empty: everything is kept.
  std::function<bool(int depth, const std::string* name)> keep;
  // When set, reading gives up (no value) once the token is cancelled; it is
  // looked at every few tens of kilobytes.
  const Cancel* cancel = nullptr;
};

// The JSON value of text, read in time linear in its size and without
// recursion. Empty when the text is not well-formed JSON (RFC 8259, UTF-8),
// nests deeper than maxDepth, or when reading was cancelled. A number too
// large for a double reads as an infinite double, which every reader of
// numbers treats as "not a number"; a NUL byte is an error like any other
// stray character. A UTF-8 byte order mark at the start is skipped.
std::optional<nlohmann::json> parseJson(std::string_view text, const JsonReadOptions& opts = {});

// The first JSON value of text; the rest of the text is not read. Empty when
// the text does not start with a complete, well-formed value (leading white
// space allowed).
std::optional<nlohmann::json> parseFirstValue(std::string_view text);
// Exactly one JSON value, with nothing but white space around it.
std::optional<nlohmann::json> parseExactlyOne(std::string_view text);

// The member of obj whose name equals name, or failing that equals it without
// regard to ASCII case; nullptr when there is none or obj is not an object.
const nlohmann::json* findMember(const nlohmann::json& obj, std::string_view name);

// Typed member readers. A missing member (or null) leaves out unchanged and
// succeeds; a member of another type fails.
bool readMember(const nlohmann::json& obj, std::string_view name, std::string& out);
bool readMember(const nlohmann::json& obj, std::string_view name, bool& out);
bool readMember(const nlohmann::json& obj, std::string_view name, std::int64_t& out);
bool readMember(const nlohmann::json& obj, std::string_view name, int& out);

}  // namespace zelvar
