// The multicast DNS reader. A message it accepts holds only what its limits
// allow: at most 512 records, names of at most 255 bytes in wire form made of
// labels of 1 to 63 bytes. The dotted form of each name reads back to its
// labels, and a query for each PTR target found carries exactly that name.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "dns.h"
#include "fuzz_common.h"

using namespace zelvar;

namespace {

void checkName(const dns::Name& n) {
  std::size_t wire = 1;
  for (const auto& l : n) {
    ZELVAR_FUZZ_CHECK(!l.empty() && l.size() <= 63);
    wire += 1 + l.size();
  }
  ZELVAR_FUZZ_CHECK(wire <= 255);
  ZELVAR_FUZZ_CHECK(dns::sameName(n, n));
}

// The labels of a dotted form, undoing its escapes.
dns::Name undotted(std::string_view s) {
  dns::Name n;
  if (s == ".") return n;
  n.emplace_back();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      n.back() += s[++i];
    } else if (s[i] == '.') {
      n.emplace_back();
    } else {
      n.back() += s[i];
    }
  }
  return n;
}

void checkQuery(const dns::Name& target, bool qu) {
  std::string plain;
  for (const auto& l : target) {
    if (l.find('.') != std::string::npos) return;  // no dotted form without escapes
    if (!plain.empty()) plain += '.';
    plain += l;
  }
  if (target.empty()) return;
  std::string_view names[] = {plain};
  std::vector<std::uint8_t> q = dns::ptrQuery(names, qu);
  dns::Message back;
  ZELVAR_FUZZ_CHECK(dns::parseMessage(q, back).empty());
  ZELVAR_FUZZ_CHECK(!back.response && back.id == 0 && back.records.empty());
  ZELVAR_FUZZ_CHECK(q.size() >= 12 && q[4] == 0 && q[5] == 1);
  // The question's name, label by label, then PTR and class IN with QU.
  std::size_t pos = 12;
  dns::Name asked;
  while (pos < q.size() && q[pos] != 0) {
    ZELVAR_FUZZ_CHECK(q[pos] <= 63 && pos + 1 + q[pos] < q.size());
    asked.emplace_back(reinterpret_cast<const char*>(q.data() + pos + 1), q[pos]);
    pos += 1 + q[pos];
  }
  ZELVAR_FUZZ_CHECK(asked == target);
  ZELVAR_FUZZ_CHECK(pos + 5 == q.size());
  ZELVAR_FUZZ_CHECK(q[pos + 1] == 0 && q[pos + 2] == dns::kTypePTR);
  ZELVAR_FUZZ_CHECK(q[pos + 3] == (qu ? 0x80 : 0x00) && q[pos + 4] == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  dns::Message m;
  if (!dns::parseMessage(std::span<const std::uint8_t>(data, size), m).empty()) return 0;
  ZELVAR_FUZZ_CHECK(size >= 12 && size <= 9000);
  ZELVAR_FUZZ_CHECK(m.records.size() <= 512);
  for (const auto& r : m.records) {
    checkName(r.name);
    ZELVAR_FUZZ_CHECK(undotted(dns::dotted(r.name)) == r.name);
    std::size_t txtBytes = 0;
    for (const auto& s : r.txt) txtBytes += 1 + s.size();
    ZELVAR_FUZZ_CHECK(txtBytes <= size);
    switch (r.type) {
      case dns::kTypePTR:
        checkName(r.target);
        ZELVAR_FUZZ_CHECK(undotted(dns::dotted(r.target)) == r.target);
        checkQuery(r.target, (m.id & 1) != 0);
        break;
      case dns::kTypeSRV:
        checkName(r.target);
        (void)dns::sameName(r.name, r.target);
        break;
      default:
        // Only the types the reader keeps.
        ZELVAR_FUZZ_CHECK(r.type == dns::kTypeA || r.type == dns::kTypeTXT);
    }
  }
  return 0;
}
