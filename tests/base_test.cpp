// Shared helpers: elapsed time, sanitize, trimming, the JSON writer and the
// JSON reading rules, cancellation tokens.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <cmath>
#include <thread>

#include "asyncmutex.h"
#include "cancel.h"
#include "json.h"
#include "text.h"
#include "timebase.h"

using namespace zelvar;
namespace asio = boost::asio;

TEST(Since, Table) {
  const std::int64_t s = 1'000'000'000;
  Instant base = Instant::fromParts(1000 * s, 50 * s);
  struct Case {
    const char* legend;
    Instant a, b;
    Duration want;
  } cases[] = {
      {"both clocks agree", base + 3s, base, 3s},
      {"asleep: monotonic stood still, wall moved", base.wallShifted(12s), base, 12s},
      {"clock set back: monotonic wins", (base + 2s).wallShifted(-60s), base, 2s},
      {"clock set forward a minute", base.wallShifted(60s), base, 60s},
      {"no monotonic reading: wall only", Instant::fromWall(1005 * s), base, 5s},
      {"unset b is infinitely long ago", base, Instant(), kForever},
      {"negative when b is later", base, base + 1s, -1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    EXPECT_EQ(since(c.a, c.b), c.want);
  }
}

TEST(Sanitize, Table) {
  struct Case {
    const char* legend;
    std::string in, want;
  } cases[] = {
      {"printable kept", "$GPRMC,1*00", "$GPRMC,1*00"},
      {"control and high bytes dropped", "a\tb\r\n\x01\x7f\xc3\xa9" "c", "abc"},
      {"only control bytes", "\x01\x02\x1b", ""},
      {"cut at 200 kept bytes", std::string(300, 'x'), std::string(200, 'x')},
      {"200 counted after dropping", std::string(50, '\x01') + std::string(250, 'y'),
       std::string(200, 'y')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    EXPECT_EQ(sanitize(c.in), c.want);
  }
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  EXPECT_EQ(trimSpace(" \t\r\n$GP \v\f"), "$GP");
  EXPECT_EQ(trimSpace("\xc2\xa0$GP\xe2\x80\x83"), "$GP");  // NBSP, EM SPACE
  EXPECT_EQ(trimSpace("\xe3\x80\x80"), "");
  EXPECT_EQ(trimSpace("\xc3\xa9"), "\xc3\xa9");  // not white space
}

TEST(JsonNumber, ShortestForm) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {54.3, "54.3"},       {0.000001, "0.000001"}, {1e-7, "1e-7"},
      {1e21, "1e+21"},      {1e20, "100000000000000000000"}, {-0.0, "-0"},
      {0.0, "0"},           {12.3456789, "12.3456789"}, {-2.5e-9, "-2.5e-9"},
      {123456789012.5, "123456789012.5"}, {1.5e300, "1.5e+300"}, {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    ASSERT_TRUE(appendJsonNumber(out, c.v));
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  EXPECT_FALSE(appendJsonNumber(out, std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(appendJsonNumber(out, std::numeric_limits<double>::infinity()));
}

TEST(JsonWriter, OrderEscapesAndNull) {
  std::string out;
  JsonWriter w(out);
  std::optional<double> none;
  w.beginObject()
      .member("b", "x<y>&\"\\\n\x01")
      .member("a", 1)
      .member("n", none)
      .member("l", std::vector<std::string>{"p", "q"})
      .member("e", std::vector<std::string>{})
      .member("t", true)
      .endObject();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(out, R"({"b":"x\u003cy\u003e\u0026\"\\\n\u0001","a":1,"n":null,"l":["p","q"],"e":[],"t":true})");
}

// Texts from outside (operating-system messages in a legacy code page, device
// bytes) must never make a reply invalid UTF-8: every byte that is not part
// of a well-formed character becomes U+FFFD, valid characters pass through.
TEST(Utf8, InvalidBytesReplaced) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    const char* legend;
    std::string in, want;
  } cases[] = {
      {"ASCII", "plain text", "plain text"},
      {"two, three and four bytes", "Zo\xC3\xAB \xD0\x94 \xE2\x82\xAC \xF0\x9F\x9A\xA2",
       "Zo\xC3\xAB \xD0\x94 \xE2\x82\xAC \xF0\x9F\x9A\xA2"},
      {"Latin-1 e acute (French error text)", "r\xE9pertoire", "r" + R + "pertoire"},
      {"stray continuation byte", "a\x80" "b", "a" + R + "b"},
      {"truncated at the end", "ab\xE2\x82", "ab" + R + R},
      {"truncated before ASCII", "\xC3x", R + "x"},
      {"overlong slash", "\xC0\xAF", R + R},
      {"overlong three bytes", "\xE0\x80\xAF", R + R + R},
      {"surrogate U+D800", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"bytes FE FF", "\xFE\xFF", R + R},
      {"largest character U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    EXPECT_EQ(toValidUtf8(c.in), c.want);
    EXPECT_TRUE(isValidUtf8(toValidUtf8(c.in)));
    EXPECT_EQ(isValidUtf8(c.in), c.in == c.want);
    std::string js;
    appendJsonString(js, c.in);
    EXPECT_EQ(js, "\"" + c.want + "\"");
    // nlohmann refuses invalid UTF-8: what the writer made reads back.
    auto back = parseExactlyOne(js);
    ASSERT_TRUE(back.has_value()) << js;
    EXPECT_EQ(back->get<std::string>(), c.want);
  }
}

// Member names: plain short ones take the quick way, the others are escaped
// like any string; nesting deeper than the writer keeps inline still works.
TEST(JsonWriter, MemberNamesAndDeepNesting) {
  const std::string longName(70, 'k');
  struct {
    const char* legend;
    std::string name, want;
  } cases[] = {
      {"plain", "fix_time", R"({"fix_time":1})"},
      {"empty", "", R"({"":1})"},
      {"quote and backslash", "a\"b\\c", R"({"a\"b\\c":1})"},
      {"control character", "x\ty", R"({"x\ty":1})"},
      {"UTF-8", "Zo\xC3\xAB", "{\"Zo\xC3\xAB\":1}"},
      {"not UTF-8", "r\xE9", "{\"r\xEF\xBF\xBD\":1}"},
      {"longer than the quick way takes", longName, "{\"" + longName + "\":1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    std::string out;
    JsonWriter w(out);
    w.beginObject().member(c.name, 1).endObject();
    EXPECT_EQ(out, c.want);
  }

  std::string out;
  JsonWriter w(out);
  for (int i = 0; i < 20; ++i) w.beginArray().value(true);
  for (int i = 0; i < 20; ++i) w.endArray();
  std::string want;
  for (int i = 0; i < 20; ++i) want += i == 0 ? "[true" : ",[true";
  want += std::string(20, ']');
  EXPECT_EQ(out, want);
  EXPECT_TRUE(w.ok());
}

TEST(JsonWriter, IndentedForm) {
  std::string out;
  JsonWriter w(out);
  w.setIndent(2);
  w.beginObject().member("protocol", "tcp").member("port", 10110).endObject();
  EXPECT_EQ(out, "{\n  \"protocol\": \"tcp\",\n  \"port\": 10110\n}");
}

TEST(JsonWriter, NanFails) {
  std::string out;
  JsonWriter w(out);
  w.beginObject().member("x", std::nan("")).endObject();
  EXPECT_FALSE(w.ok());
}

TEST(JsonRead, FirstValueAndExactlyOne) {
  EXPECT_TRUE(parseFirstValue(R"({"a":1} trailing text)"));
  EXPECT_TRUE(parseFirstValue(R"(  {"a":1}{"b":2})"));
  EXPECT_FALSE(parseFirstValue(R"({"a":)"));
  EXPECT_FALSE(parseFirstValue(""));
  EXPECT_TRUE(parseExactlyOne(" {\"a\":1}\n"));
  EXPECT_FALSE(parseExactlyOne(R"({"a":1} x)"));
  EXPECT_FALSE(parseExactlyOne(R"({"a":1}{"b":2})"));
}

// The reader accepts and refuses exactly what the library does, with the
// same value, for ordinary texts.
TEST(JsonRead, AgreesWithTheLibrary) {
  const char* texts[] = {
      "{}", "[]", " [1, -2, 3.5, -0, 0.25e2, 1E-3, 18446744073709551615, -9223372036854775808]",
      "18446744073709551616", "-9223372036854775809", R"({"a":{"b":[true,false,null]}})",
      R"("\u00e9\u20ac\ud83d\ude00 \" \\ \/ \b\f\n\r\t")", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
      R"({"a":1,"a":2})", "01", "1.", ".5", "-", "+1", "1e", "1e+", "[1,]", "{\"a\"}", "{\"a\":}",
      "[1 2]", "tru", "nulls", "\"\\x\"", "\"\\u12\"", "\"\\ud800\"", "\"\\udc00\"",
      "\"\\ud800\\u0041\"", "\"\x01\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"",
      "\"\xe2\x82\"", "\"\xff\"", "\"abc", "[", "{\"a\":1", "", "   ", "\"\\u0000\"",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    auto lib = nlohmann::json::parse(t, nullptr, false);
    auto ours = parseExactlyOne(t);
    ASSERT_EQ(ours.has_value(), !lib.is_discarded());
    if (ours) {
      EXPECT_EQ(*ours, lib);
      EXPECT_EQ(ours->type(), lib.type());
    }
  }
}

// Limits and the places where the reader differs from the library on
// purpose.
TEST(JsonRead, LimitsAndHostileTexts) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parseExactlyOne(nested(kJsonMaxDepth)));
  EXPECT_FALSE(parseExactlyOne(nested(kJsonMaxDepth + 1)));
  // Deep enough to overflow any stack if anything recursed over it.
  EXPECT_FALSE(parseExactlyOne(nested(1'000'000)));
  EXPECT_FALSE(parseFirstValue(std::string(1'000'000, '{')));
  EXPECT_FALSE(parseExactlyOne(R"({"a":)" + std::string(300, '[') + std::string(300, ']') + "}"));

  // A NUL is a stray character, not the end of the text.
  EXPECT_FALSE(parseExactlyOne(std::string("{\"a\":1}\0 junk {", 15)));
  EXPECT_FALSE(parseExactlyOne(std::string("{\"a\":1}\0", 8)));
  EXPECT_TRUE(parseFirstValue(std::string("{\"a\":1}\0 junk {", 15)));
  EXPECT_FALSE(parseExactlyOne(std::string("\"a\0b\"", 5)));

  // Numbers beyond a double are infinite, not an error; tiny ones are zero.
  auto j = parseExactlyOne(R"({"big":1e400,"neg":-1e400,"tiny":1e-400,"int":123456789012345678901234})");
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["big"].get<double>(), HUGE_VAL);
  EXPECT_EQ((*j)["neg"].get<double>(), -HUGE_VAL);
  EXPECT_EQ((*j)["tiny"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ((*j)["int"].get<double>(), 1.2345678901234568e23);
  std::int64_t n = 7;
  EXPECT_FALSE(readMember(*j, "big", n));

  // First value only: what follows is not read, even when it is not JSON.
  auto f = parseFirstValue("{\"a\":[1,2]} \xff [[[");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->dump(), R"({"a":[1,2]})");
}

TEST(JsonRead, KeepFilterAndCancellation) {
  JsonReadOptions o;
  std::vector<std::string> seen;
  o.keep = [&](int depth, const std::string* name) {
    seen.push_back(std::to_string(depth) + (name ? *name : "#"));
    return !name || *name != "drop";
  };
  auto j = parseJson(R"({"keep":{"drop":[1,{"x":2}],"y":[3]},"drop":{"z":1}})", o);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->dump(), R"({"keep":{"y":[3]}})");
  // Nothing below a dropped member is offered.
  EXPECT_EQ(seen, (std::vector<std::string>{"1keep", "2drop", "2y", "3#", "1drop"}));
  // A dropped member is still checked.
  EXPECT_FALSE(parseJson(R"({"drop":[1,}})", o));
  EXPECT_FALSE(parseJson(R"({"drop":)" + std::string(300, '[') + std::string(300, ']') + "}", o));

  auto tok = Cancel::make();
  JsonReadOptions c;
  c.cancel = tok.get();
  std::string big = "[" + std::string(1 << 20, ' ') + "1]";
  EXPECT_TRUE(parseJson(big, c));
  tok->cancel();
  EXPECT_FALSE(parseJson(big, c));
}

// nlohmann's parser stops at a number beyond a double; the reader then goes
// on with finite stand-ins for such numbers. What was read stays, keep is
// asked once per element, text that only looks like such a number is left
// alone, and every other rule still holds after the first one.
TEST(JsonRead, NumbersBeyondADoubleMidText) {
  JsonReadOptions o;
  std::vector<std::string> seen;
  o.keep = [&](int depth, const std::string* name) {
    seen.push_back(std::to_string(depth) + (name ? *name : "#"));
    return !name || *name != "drop";
  };
  auto j = parseJson(R"({"s":"1e400","a":[1,-1e400,{"drop":2e400,"k":"\"1e999"},1e309],"b":1E+400})", o);
  ASSERT_TRUE(j);
  EXPECT_EQ(seen, (std::vector<std::string>{"1s", "1a", "2#", "2#", "2#", "3drop", "3k", "2#", "1b"}));
  EXPECT_EQ((*j)["s"], "1e400");
  EXPECT_EQ((*j)["a"][0], 1);
  EXPECT_EQ((*j)["a"][1].get<double>(), -HUGE_VAL);
  EXPECT_EQ((*j)["a"][2].dump(), R"({"k":"\"1e999"})");
  EXPECT_EQ((*j)["a"][3].get<double>(), HUGE_VAL);
  EXPECT_EQ((*j)["b"].get<double>(), HUGE_VAL);

  EXPECT_FALSE(parseExactlyOne("[1e400] x"));
  EXPECT_FALSE(parseExactlyOne("[1e400,1e400.5]"));
  EXPECT_FALSE(parseExactlyOne(std::string("[1e400]\0", 8)));
  JsonReadOptions shallow;
  shallow.maxDepth = 2;
  EXPECT_FALSE(parseJson("[1e400,[[1]]]", shallow));
  EXPECT_TRUE(parseFirstValue("1e400 x"));

  // A byte order mark is skipped at the start only, as the library does.
  EXPECT_TRUE(parseExactlyOne("\xEF\xBB\xBF{}"));
  EXPECT_FALSE(parseExactlyOne("\xEF\xBB{}"));
  EXPECT_FALSE(parseExactlyOne(" \xEF\xBB\xBF{}"));
}

TEST(JsonRead, MembersIgnoreCaseAndCheckTypes) {
  auto j = nlohmann::json::parse(R"({"Protocol":"tcp","PORT":3000,"q":"5","f":1.5,"u":{}})");
  std::string p;
  int port = 0;
  EXPECT_TRUE(readMember(j, "protocol", p));
  EXPECT_EQ(p, "tcp");
  EXPECT_TRUE(readMember(j, "port", port));
  EXPECT_EQ(port, 3000);
  int q = 0;
  EXPECT_FALSE(readMember(j, "q", q)) << "a quoted number is a wrong type";
  EXPECT_FALSE(readMember(j, "f", q)) << "a fraction is not an integer";
  std::string missing = "keep";
  EXPECT_TRUE(readMember(j, "absent", missing));
  EXPECT_EQ(missing, "keep");
}

TEST(Cancel, ParentChildAndCallbacks) {
  auto root = Cancel::make();
  auto child = root->child();
  auto grandchild = child->child();
  int runs = 0;
  auto reg = grandchild->onCancel([&] { ++runs; });
  auto dropped = grandchild->onCancel([&] { runs += 100; });
  dropped.reset();
  EXPECT_FALSE(grandchild->cancelled());
  root->cancel();
  root->cancel();
  EXPECT_TRUE(child->cancelled());
  EXPECT_TRUE(grandchild->cancelled());
  EXPECT_EQ(runs, 1);
  int late = 0;
  auto r2 = grandchild->onCancel([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering on a cancelled token runs at once";
  auto other = Cancel::make();
  auto c2 = other->child();
  c2->cancel();
  EXPECT_FALSE(other->cancelled()) << "cancelling a child leaves the parent";
}

TEST(Cancel, SleepEndsPromptlyAndDeadlineFires) {
  asio::io_context io;
  auto tok = Cancel::make();
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration slept{}, deadlineAfter{};
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto t0 = std::chrono::steady_clock::now();
    co_await sleepCtx(tok, 30s);
    slept = std::chrono::steady_clock::now() - t0;
    auto d = Cancel::make()->childWithDeadline(io.get_executor(), 50ms);
    t0 = std::chrono::steady_clock::now();
    co_await waitCancelled(d);
    deadlineAfter = std::chrono::steady_clock::now() - t0;
  }, asio::detached);
  std::thread th([&] {
    std::this_thread::sleep_for(20ms);
    tok->cancel();
  });
  io.run();
  th.join();
  EXPECT_LT(slept, 5s);
  EXPECT_GE(deadlineAfter, 40ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(AsyncMutex, TryLockAndWaiters) {
  asio::io_context io;
  AsyncMutex m;
  std::vector<int> order;
  ASSERT_TRUE(m.try_lock());
  EXPECT_FALSE(m.try_lock());
  for (int i = 1; i <= 2; ++i)
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      co_await m.lock();
      order.push_back(i);
      m.unlock();
    }, asio::detached);
  io.poll();
  EXPECT_TRUE(order.empty());
  m.unlock();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(m.try_lock());
}
