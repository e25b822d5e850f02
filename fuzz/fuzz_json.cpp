// The JSON reader against nlohmann/json's parser: where the library can
// judge (no NUL byte, which it takes for the end of the text; no number
// beyond a double, which it refuses), both accept and refuse the same texts
// and read the same values. With the nesting limit the reader must also
// refuse exactly the texts that nest deeper than it.
#include <nlohmann/json.hpp>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_common.h"
#include "json.h"

using namespace zelvar;
using nlohmann::json;

namespace {
// Largest depth of a value (1 for a scalar inside one array), iteratively.
int depthOf(const json& j) {
  int best = 0;
  std::vector<std::pair<const json*, int>> todo{{&j, 0}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    if (v->is_structured()) {
      best = std::max(best, d + 1);
      for (const auto& e : *v) todo.emplace_back(&e, d + 1);
    }
  }
  return best;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  JsonReadOptions unlimited;
  unlimited.maxDepth = INT_MAX;
  std::optional<json> ours = parseJson(text, unlimited);
  std::optional<json> limited = parseExactlyOne(text);
  JsonReadOptions firstOnly = unlimited;
  firstOnly.firstValueOnly = true;
  std::optional<json> first = parseJson(text, firstOnly);
  if (ours) {
    ZELVAR_FUZZ_CHECK(first.has_value());
    ZELVAR_FUZZ_CHECK(limited.has_value() == (depthOf(*ours) <= kJsonMaxDepth));
  } else {
    ZELVAR_FUZZ_CHECK(!limited);
  }
  if (text.find('\0') != std::string_view::npos) return 0;
  json lib;
  try {
    lib = json::parse(text.begin(), text.end());
  } catch (const json::out_of_range&) {
    return 0;  // a number beyond a double: the reader takes it as infinite
  } catch (const json::parse_error&) {
    ZELVAR_FUZZ_CHECK(!ours);
    return 0;
  }
  ZELVAR_FUZZ_CHECK(ours.has_value());
  ZELVAR_FUZZ_CHECK(*ours == lib);
  return 0;
}
