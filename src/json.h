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

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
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
  std::vector<bool> first_;  // per open container: no member written yet
  bool afterKey_ = false;
  bool ok_ = true;
  int indent_ = 0;
};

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
