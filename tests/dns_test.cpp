// The multicast DNS reader and writer: real answers of two announcers, a
// table of broken messages, the query and the name helpers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "dns.h"
#include "file_bytes.h"

using namespace zelvar;
using namespace zelvar::dns;
using ::testing::HasSubstr;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes capture(const std::string& file) {
  std::string s = testutil::readBytes(std::filesystem::path(ZELVAR_TESTDATA) / "dns" / file);
  return Bytes(s.begin(), s.end());
}

std::string parse(const Bytes& b, Message& m) { return parseMessage(b, m); }

// Builds a message byte by byte.
struct Msg {
  Bytes b;
  Msg(std::uint16_t qd, std::uint16_t an, std::uint16_t ns = 0, std::uint16_t ar = 0,
      std::uint16_t flags = 0x8400) {
    u16(0x1234).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
  }
  Msg& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Msg& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v >> 8)).u8(v & 0xFF); }
  Msg& bytes(std::initializer_list<std::uint8_t> v) {
    b.insert(b.end(), v);
    return *this;
  }
  Msg& label(const std::string& l) {
    u8(static_cast<std::uint8_t>(l.size()));
    b.insert(b.end(), l.begin(), l.end());
    return *this;
  }
  Msg& name(const std::string& dottedName) {
    for (const auto& l : parseDotted(dottedName)) label(l);
    return u8(0);
  }
  Msg& ptr(std::size_t to) { return u16(static_cast<std::uint16_t>(0xC000 | to)); }
  // Type, class IN, TTL 120 and the length of the record data.
  Msg& rr(std::uint16_t type, std::uint16_t rdlength) {
    return u16(type).u16(1).u16(0).u16(120).u16(rdlength);
  }
  Msg& zeros(std::size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  std::size_t at() const { return b.size(); }
};

const Record* find(const Message& m, std::uint16_t type, const Name& name) {
  for (const auto& r : m.records)
    if (r.type == type && sameName(r.name, name)) return &r;
  return nullptr;
}

}  // namespace

TEST(DnsCaptures, RealAnswersParse) {
  const std::vector<std::uint16_t> full = {kTypePTR, kTypeSRV, kTypeTXT, kTypeA};
  struct Case {
    const char* file;
    bool response;
    std::vector<std::uint16_t> types;  // of the records kept, in order
    const char* service;               // the PTR's owner
    const char* instance;              // its target
    const char* host;                  // the SRV's target, "" when there is none
    std::uint16_t port;
    std::uint32_t srvTtl;
    const char* txt;  // one of the TXT strings
  } cases[] = {
      {"sk-query-qu.bin", false, {}, nullptr},
      {"sk-query-qm.bin", false, {}, nullptr},
      {"sk-unicast-http.bin", true, full, "_signalk-http._tcp.local", "vm._signalk-http._tcp.local",
       "vm.local", 35547, 10, "swvers=2.23.0"},
      {"sk-unicast-nmea.bin", true, full, "_nmea-0183._tcp.local", "vm._nmea-0183._tcp.local",
       "vm.local", 10110, 10, "swvers=2.23.0"},
      {"sk-multicast-http.bin", true, full, "_signalk-http._tcp.local",
       "vm._signalk-http._tcp.local", "vm.local", 35547, 120, "swvers=2.23.0"},
      {"sk-multicast-ws.bin", true, full, "_signalk-ws._tcp.local", "vm._signalk-ws._tcp.local",
       "vm.local", 35547, 120, "swname=signalk-server"},
      {"sk-multicast-nmea.bin", true, full, "_nmea-0183._tcp.local", "vm._nmea-0183._tcp.local",
       "vm.local", 10110, 120, "swvers=2.23.0"},
      {"sk-multicast-plain-http.bin", true, {kTypeSRV, kTypeTXT, kTypePTR, kTypePTR, kTypeA},
       "_http._tcp.local", "vm._http._tcp.local", "vm.local", 35547, 120, "roles=master, main"},
      {"sk-services-nmea.bin", true, {kTypePTR, kTypeA}, "_services._dns-sd._udp.local",
       "_nmea-0183._tcp.local", "", 0, 0, nullptr},
      {"sk-services-http.bin", true, {kTypePTR, kTypeA}, "_services._dns-sd._udp.local",
       "_signalk-http._tcp.local", "", 0, 0, nullptr},
      {"sk-services-ws.bin", true, {kTypePTR, kTypeA}, "_services._dns-sd._udp.local",
       "_signalk-ws._tcp.local", "", 0, 0, nullptr},
      {"zc-unicast.bin", true, full, "_nmea-0183._tcp.local", "Boat NMEA._nmea-0183._tcp.local",
       "boat-pi.local", 10110, 120, "txtvers=1"},
      {"zc-multicast.bin", true, full, "_nmea-0183._tcp.local",
       "Boat NMEA._nmea-0183._tcp.local", "boat-pi.local", 10110, 120, "txtvers=1"},
      {"zc-announce.bin", true, full, "_nmea-0183._tcp.local", "Boat NMEA._nmea-0183._tcp.local",
       "boat-pi.local", 10110, 120, "txtvers=1"},
      {"zc-goodbye.bin", true, full, "_nmea-0183._tcp.local", "Boat NMEA._nmea-0183._tcp.local",
       "boat-pi.local", 10110, 0, "txtvers=1"},
      // The PTR it is about to claim, in the authority section of a query.
      {"zc-probe.bin", false, {kTypePTR}, "_nmea-0183._tcp.local",
       "Boat NMEA._nmea-0183._tcp.local", "", 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Message m;
    ASSERT_EQ(parse(capture(c.file), m), "");
    EXPECT_EQ(m.response, c.response);
    EXPECT_EQ(m.id, 0);
    std::vector<std::uint16_t> types;
    for (const auto& r : m.records) types.push_back(r.type);
    EXPECT_EQ(types, c.types);
    if (!c.service) continue;
    const Record* ptr = find(m, kTypePTR, parseDotted(c.service));
    ASSERT_NE(ptr, nullptr);
    EXPECT_EQ(dotted(ptr->target), c.instance);
    if (*c.host) {
      const Record* srv = find(m, kTypeSRV, ptr->target);
      ASSERT_NE(srv, nullptr);
      EXPECT_EQ(dotted(srv->target), c.host);
      EXPECT_EQ(srv->port, c.port);
      EXPECT_EQ(srv->ttl, c.srvTtl);
      const Record* txt = find(m, kTypeTXT, ptr->target);
      ASSERT_NE(txt, nullptr);
      EXPECT_THAT(txt->txt, ::testing::Contains(std::string(c.txt)));
      const Record* a = find(m, kTypeA, srv->target);
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->a, (std::array<std::uint8_t, 4>{10, 77, 0, 1}));
    }
  }
}

TEST(DnsCaptures, SignalKTxtStringsInOrder) {
  Message m;
  ASSERT_EQ(parse(capture("sk-multicast-http.bin"), m), "");
  const Record* txt = find(m, kTypeTXT, parseDotted("vm._signalk-http._tcp.local"));
  ASSERT_NE(txt, nullptr);
  ASSERT_EQ(txt->txt.size(), 6u);
  EXPECT_EQ(txt->txt[0], "txtvers=1");
  EXPECT_EQ(txt->txt[1], "swname=signalk-server");
  EXPECT_EQ(txt->txt[2], "swvers=2.23.0");
  EXPECT_EQ(txt->txt[3], "roles=master, main");
  EXPECT_THAT(txt->txt[4], ::testing::StartsWith("self=urn:mrn:signalk:uuid:"));
  EXPECT_THAT(txt->txt[5], ::testing::StartsWith("vuuid=urn:mrn:signalk:uuid:"));
}

TEST(DnsBroken, Table) {
  struct Case {
    const char* legend;
    Bytes bytes;
    const char* error;
  };
  std::vector<Case> cases;
  auto add = [&](const char* legend, const Msg& m, const char* error) {
    cases.push_back({legend, m.b, error});
  };

  cases.push_back({"header of 11 bytes", Bytes(11, 0), "shorter than its 12-byte header"});
  cases.push_back({"9001 bytes", Bytes(9001, 0), "longer than 9000 bytes"});
  add("pointer to itself", Msg(1, 0).ptr(12).zeros(4), "compression pointer loops");
  add("pointer back into its own name", Msg(1, 0).label("a").ptr(12).zeros(4),
      "compression pointer loops");
  {
    // A record's name at 25 points to 23 (inside a record of another type),
    // which points back to 25.
    Msg m(0, 2);
    m.u8(0).rr(0x00FF, 2).ptr(25);
    m.ptr(23).rr(kTypeA, 4).zeros(4);
    add("two pointers pointing at each other", m, "compression pointer loops");
  }
  add("pointer forward", Msg(1, 0).ptr(20).zeros(4).name("local").zeros(4),
      "compression pointer points forward");
  add("pointer cut after its first byte", Msg(1, 0).label("abcd").u8(0xC0),
      "compression pointer runs past the end");
  add("65535 questions and 65535 answers in a short body",
      Msg(0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF).name("local").rr(kTypeA, 4).zeros(4),
      "section counts claim more than the message holds");
  add("one answer claimed, 10 bytes sent", Msg(0, 1).zeros(10),
      "section counts claim more than the message holds");
  add("question cut in its name", Msg(1, 0).u8(5).bytes({'l', 'o', 'c', 'a'}),
      "question: label runs past the end");
  add("question cut after its name", Msg(1, 0).name("local").zeros(2),
      "question runs past the end");
  add("record cut in its fixed part", Msg(0, 1).name("local").zeros(4),
      "record runs past the end");
  add("record data past the end", Msg(0, 1).name("local").rr(kTypeTXT, 100).label("a"),
      "record data runs past the end");
  add("SRV of 5 bytes", Msg(0, 1).u8(0).rr(kTypeSRV, 5).zeros(5),
      "SRV record shorter than 6 bytes");
  // The target's label would fit in the message, not in the record.
  add("SRV target past its record", Msg(0, 1).u8(0).rr(kTypeSRV, 8).zeros(6).name("local"),
      "SRV target: label runs past the end of its record");
  add("SRV target of no bytes", Msg(0, 2).u8(0).rr(kTypeSRV, 6).zeros(6).u8(0).rr(0xFF, 0),
      "SRV target: name runs past the end of its record");
  add("PTR target past its record", Msg(0, 1).u8(0).rr(kTypePTR, 2).name("local"),
      "PTR record: label runs past the end of its record");
  add("TXT string past its record", Msg(0, 1).u8(0).rr(kTypeTXT, 3).label("abcde"),
      "TXT string runs past its record");
  add("A of 5 bytes", Msg(0, 1).u8(0).rr(kTypeA, 5).zeros(5), "A record not 4 bytes long");
  add("A of 3 bytes", Msg(0, 1).u8(0).rr(kTypeA, 3).zeros(3), "A record not 4 bytes long");
  add("label of 64 bytes", Msg(1, 0).label(std::string(64, 'x')).u8(0).zeros(4),
      "label longer than 63 bytes");
  add("label type 0x40", Msg(1, 0).bytes({0x41, 0x00}).zeros(4),
      "label longer than 63 bytes or of type 0x40");
  add("label type 0x80", Msg(1, 0).bytes({0x80, 0x00}).zeros(4), "label of type 0x80");
  {
    Msg m(1, 0);
    for (int i = 0; i < 4; ++i) m.label(std::string(63, 'x'));
    add("name of 257 bytes", m.u8(0).zeros(4), "name longer than 255 bytes");
  }
  {
    // 63-byte labels reached through pointers: the limit counts the whole name.
    Msg m(0, 2);
    m.label(std::string(63, 'a')).label(std::string(63, 'b')).label(std::string(63, 'c')).u8(0);
    m.rr(0xFF, 0);
    m.label(std::string(63, 'd')).ptr(12).rr(kTypeA, 4).zeros(4);
    add("name over 255 bytes across a pointer", m, "name longer than 255 bytes");
  }
  {
    Msg m(0, 513);
    for (int i = 0; i < 513; ++i) m.u8(0).rr(0xFF, 0);
    add("513 records", m, "more than 512 records");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    Message m;
    EXPECT_THAT(parse(c.bytes, m), HasSubstr(c.error));
  }
}

// The limits themselves are allowed.
TEST(DnsBroken, AtTheLimits) {
  {
    SCOPED_TRACE("a name of 255 bytes");
    Msg m(0, 1);
    for (int i = 0; i < 3; ++i) m.label(std::string(63, 'x'));
    m.label(std::string(61, 'y')).u8(0).rr(kTypeA, 4).bytes({10, 77, 0, 1});
    Message out;
    ASSERT_EQ(parse(m.b, out), "");
    ASSERT_EQ(out.records.size(), 1u);
    EXPECT_EQ(out.records[0].name.size(), 4u);
    EXPECT_EQ(out.records[0].name[3], std::string(61, 'y'));
  }
  {
    SCOPED_TRACE("512 A records, all kept");
    Msg m(0, 200, 200, 112);
    for (int i = 0; i < 512; ++i)
      m.u8(0).rr(kTypeA, 4).bytes({10, 77, 0, static_cast<std::uint8_t>(i)});
    Message out;
    ASSERT_EQ(parse(m.b, out), "");
    ASSERT_EQ(out.records.size(), 512u);
    EXPECT_EQ(out.records[511].a[3], 511 & 0xFF);
  }
  // A chain of pointers, each to the one before it, ending at a root name:
  // the record's name jumps into it at the last link.
  auto chain = [](int jumps) {
    Msg m(0, 2);
    m.u8(0).rr(0xFF, static_cast<std::uint16_t>(1 + 2 * (jumps - 1)));
    std::size_t prev = m.at();
    m.u8(0);
    for (int i = 1; i < jumps; ++i) {
      std::size_t here = m.at();
      m.ptr(prev);
      prev = here;
    }
    m.ptr(prev).rr(kTypeA, 4).bytes({10, 77, 0, 1});
    return m.b;
  };
  Message out;
  EXPECT_EQ(parse(chain(64), out), "") << "64 pointers";
  ASSERT_EQ(out.records.size(), 1u);
  EXPECT_TRUE(out.records[0].name.empty());
  EXPECT_THAT(parse(chain(65), out), HasSubstr("more than 64 compression pointers"));
}

TEST(DnsBroken, ClassesAndTypesSkipped) {
  // CHAOS class A, an AAAA and a TXT of class IN with the cache-flush bit.
  Msg m(0, 3);
  m.name("vm.local").u16(kTypeA).u16(3).u16(0).u16(120).u16(4).zeros(4);
  m.name("vm.local").rr(28, 16).zeros(16);
  m.name("vm.local").u16(kTypeTXT).u16(0x8001).u16(0).u16(5).u16(4).label("a=1");
  Message out;
  ASSERT_EQ(parse(m.b, out), "");
  ASSERT_EQ(out.records.size(), 1u);
  EXPECT_EQ(out.records[0].type, kTypeTXT);
  EXPECT_EQ(out.records[0].ttl, 5u);
  EXPECT_EQ(out.records[0].txt, std::vector<std::string>{"a=1"});
  EXPECT_TRUE(sameName(out.records[0].name, {"vm", "local"}));
}

TEST(DnsQuery, MatchesTheCapturedQueryAndParses) {
  const std::string_view names[] = {"_signalk-http._tcp.local", "_signalk-ws._tcp.local",
                                    "_nmea-0183._tcp.local"};
  for (bool qu : {true, false}) {
    SCOPED_TRACE(qu ? "QU" : "QM");
    Bytes q = ptrQuery(names, qu);
    EXPECT_EQ(q, capture(qu ? "sk-query-qu.bin" : "sk-query-qm.bin"));
    Message m;
    ASSERT_EQ(parseMessage(q, m), "");
    EXPECT_FALSE(m.response);
    EXPECT_TRUE(m.records.empty());
    // Each question's class: the QU bit is the top bit.
    std::size_t pos = 12;
    for (int i = 0; i < 3; ++i) {
      while (q[pos] != 0) pos += 1 + q[pos];
      EXPECT_EQ(q[pos + 1] << 8 | q[pos + 2], kTypePTR);
      EXPECT_EQ(q[pos + 3] << 8 | q[pos + 4], qu ? 0x8001 : 0x0001);
      pos += 5;
    }
    EXPECT_EQ(pos, q.size());
  }
}

TEST(DnsQuery, NamesThatCannotBeSentAreLeftOut) {
  std::string label64(64, 'x');
  std::string long256 = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                        std::string(63, 'c') + "." + std::string(63, 'd');
  const std::string_view mixed[] = {"",      ".",     "a..local",
                                    label64, long256, "_nmea-0183._tcp.local."};
  const std::string_view one[] = {"_nmea-0183._tcp.local"};
  Bytes q = ptrQuery(mixed, true);
  EXPECT_EQ(q, ptrQuery(one, true));
  EXPECT_EQ(q[4] << 8 | q[5], 1);
  Message m;
  EXPECT_EQ(parseMessage(q, m), "");
}

TEST(DnsNames, SameName) {
  struct Case {
    const char* legend;
    Name a, b;
    bool same;
  } cases[] = {
      {"ASCII case ignored", {"vm", "_signalk-http", "_tcp", "local"},
       {"VM", "_SignalK-HTTP", "_TCP", "Local"}, true},
      {"a label differs", {"vm", "local"}, {"vn", "local"}, false},
      {"one label more", {"vm", "local"}, {"vm", "local", "x"}, false},
      {"a dot inside a label is not a separator", {"a.b", "local"}, {"a", "b", "local"}, false},
      {"non-ASCII bytes compared as they are", {"caf\xc3\xa9"}, {"caf\xc3\x89"}, false},
      {"both the root", {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    EXPECT_EQ(sameName(c.a, c.b), c.same);
    EXPECT_EQ(sameName(c.b, c.a), c.same);
  }
}

TEST(DnsNames, DottedAndBack) {
  struct Case {
    const char* legend;
    Name name;
    const char* dotted;
  } cases[] = {
      {"instance with a space", {"Boat NMEA", "_nmea-0183", "_tcp", "local"},
       "Boat NMEA._nmea-0183._tcp.local"},
      {"dot in a label escaped", {"a.b", "local"}, "a\\.b.local"},
      {"backslash escaped", {"a\\b", "local"}, "a\\\\b.local"},
      {"the root", {}, "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    EXPECT_EQ(dotted(c.name), c.dotted);
  }
  EXPECT_EQ(parseDotted("_signalk-http._tcp.local"), (Name{"_signalk-http", "_tcp", "local"}));
  EXPECT_EQ(parseDotted("vm.local."), (Name{"vm", "local"}));
  EXPECT_EQ(parseDotted(""), Name{});
  EXPECT_EQ(parseDotted("."), Name{});
}
