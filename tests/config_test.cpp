// The settings record (validation and normalisation), the settings file
// (format, loading rules, atomic save), friendlyNetErr and localIPs.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include "file_bytes.h"
#include "config.h"
#include "platform/paths.h"

#ifndef _WIN32
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace zelvar;
namespace fs = std::filesystem;

namespace {

constexpr const char* kBadHost = "That doesn't look like an IP address or host name.";
constexpr const char* kBadPort = "The port must be a number between 1 and 65535.";
constexpr const char* kHttps =
    "Only http is supported, not https. Use the Signal K server's plain http address and port "
    "(usually 3000).";
constexpr const char* kTokenLong = "That access token is too long.";
constexpr const char* kTokenChar =
    "The access token contains a space or an unusual character. Copy it again.";
constexpr const char* kNoSkHost = "Enter the Signal K server address.";
constexpr const char* kNoTcpHost = "Enter the NMEA device's IP address.";
constexpr const char* kNoSource = "Choose a GPS source.";

using testutil::readBytes;
using testutil::writeBytes;

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    for (;;) {
      dir_ = fs::temp_directory_path() / ("zelvar-config-" + std::to_string(rd()));
      std::error_code ec;
      if (fs::create_directory(dir_, ec)) break;
    }
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Validate and cleanAddress

TEST(Validate, Table) {
  const std::string printable4096 = [] {
    std::string t;
    for (int i = 0; i < 4096; ++i) t.push_back(static_cast<char>(0x21 + i % 94));
    return t;
  }();
  struct Case {
    const char* legend;
    Config in;
    std::string want;  // empty: valid
    Config out;        // the normalised record, checked when valid
  } cases[] = {
      {"spaces around TCP, URL with scheme, port and slash",
       {" TCP ", "http://192.168.1.50:10110/", 0, ""}, "", {"tcp", "192.168.1.50", 10110, ""}},
      {"signalk over https", {"signalk", "HTTPS://boat.local", 3000, ""}, kHttps, {}},
      {"tcp over https", {"tcp", "HTTPS://boat.local", 10110, ""}, kBadHost, {}},
      {"bracketed IPv6 with zone and port",
       {"signalk", "[fe80::1%eth0]:3000", 0, ""}, "", {"signalk", "fe80::1%eth0", 3000, ""}},
      {"bare IPv6 stays as it is", {"signalk", "fe80::1", 3000, ""}, "",
       {"signalk", "fe80::1", 3000, ""}},
      {"IPv6-looking host that does not parse", {"signalk", "fe80::zz", 3000, ""}, kBadHost, {}},
      {"colon with nothing after it", {"tcp", "192.168.1.50:", 10110, ""}, kBadPort, {}},
      {"port in the address too large", {"tcp", "boat.local:65536", 10110, ""}, kBadPort, {}},
      {"port field 0", {"tcp", "boat.local", 0, ""}, kBadPort, {}},
      {"port field too large", {"tcp", "boat.local", 65536, ""}, kBadPort, {}},
      {"udp with a port in the host", {"udp", "192.168.1.50:10110", 10110, ""}, kBadHost, {}},
      {"udp with no sender", {"udp", "", 10110, ""}, "", {"udp", "", 10110, ""}},
      {"tcp clears a token", {"tcp", "boat.local", 10110, "secret"}, "",
       {"tcp", "boat.local", 10110, ""}},
      {"udp clears a token", {"udp", "192.168.1.7", 10110, "secret"}, "",
       {"udp", "192.168.1.7", 10110, ""}},
      {"token of 4096 printable bytes", {"signalk", "boat.local", 3000, printable4096}, "",
       {"signalk", "boat.local", 3000, printable4096}},
      {"token of 4097 bytes", {"signalk", "boat.local", 3000, printable4096 + "x"}, kTokenLong, {}},
      {"token of two words", {"signalk", "boat.local", 3000, "two words"}, kTokenChar, {}},
      {"token with DEL", {"signalk", "boat.local", 3000, "abc\x7f"}, kTokenChar, {}},
      {"token with a UTF-8 letter", {"signalk", "boat.local", 3000, "ab\xc3\xa9"}, kTokenChar, {}},
      {"token with spaces around it", {"signalk", "boat.local", 3000, "  abc.def  "}, "",
       {"signalk", "boat.local", 3000, "abc.def"}},
      {"host of 253 letters", {"tcp", std::string(253, 'a'), 10110, ""}, "",
       {"tcp", std::string(253, 'a'), 10110, ""}},
      {"host of 254 letters", {"tcp", std::string(254, 'a'), 10110, ""}, kBadHost, {}},
      {"user in the host", {"tcp", "user@boat", 10110, ""}, kBadHost, {}},
      {"space inside the host", {"tcp", "boat local", 10110, ""}, kBadHost, {}},
      {"backslash in the host", {"tcp", "boat\\local", 10110, ""}, kBadHost, {}},
      {"signalk without host", {"signalk", "", 3000, ""}, kNoSkHost, {}},
      {"tcp without host", {"tcp", "", 10110, ""}, kNoTcpHost, {}},
      {"port is tested before the empty host", {"tcp", "", 0, ""}, kBadPort, {}},
      {"unknown protocol", {"nmea", "boat.local", 10110, ""}, kNoSource, {}},
      {"empty protocol", {"", "boat.local", 10110, ""}, kNoSource, {}},
      {"upper-case SignalK with trailing blank", {"SignalK ", "boat.local", 3000, ""}, "",
       {"signalk", "boat.local", 3000, ""}},
      // cleanAddress: what users paste from a browser
      {"http: without slashes", {"signalk", "http:boat.local:3001", 3000, ""}, "",
       {"signalk", "boat.local", 3001, ""}},
      {"path, query and fragment dropped",
       {"signalk", "HTTP://Boat.Local:3000/signalk/v1/api?x=1#top", 80, ""}, "",
       {"signalk", "Boat.Local", 3000, ""}},
      {"query without path", {"tcp", "boat.local?x", 10110, ""}, "", {"tcp", "boat.local", 10110, ""}},
      {"port with leading zeros", {"tcp", "boat.local:010111", 10110, ""}, "",
       {"tcp", "boat.local", 10111, ""}},
      {"port with a sign", {"tcp", "boat.local:+80", 10110, ""}, kBadPort, {}},
      {"port 0 in the address", {"tcp", "boat.local:0", 10110, ""}, kBadPort, {}},
      {"bracketed IPv6 without port", {"signalk", "[::1]", 3000, ""}, "",
       {"signalk", "::1", 3000, ""}},
      {"bracketed IPv6 with empty port", {"signalk", "[::1]:", 3000, ""}, kBadPort, {}},
      {"port only: the host is empty", {"signalk", ":3001", 3000, ""}, kNoSkHost, {}},
      {"stray bracket does not split", {"tcp", "a]b:80", 10110, ""}, kBadHost, {}},
      {"unclosed bracket", {"signalk", "[fe80::1", 3000, ""}, kBadHost, {}},
      {"IPv4-mapped IPv6", {"tcp", "[::ffff:192.168.1.5]:10111", 0, ""}, "",
       {"tcp", "::ffff:192.168.1.5", 10111, ""}},
      {"user and password before the host", {"signalk", "http://u:p@boat.local", 3000, ""},
       kBadPort, {}},
      // Control characters: the lookup would stop at a NUL and connect to
      // the part before it; a line feed or an escape would reach the console.
      {"NUL inside a tcp host", {"tcp", std::string("127.0.0.1\0evil.example", 22), 10110, ""},
       kBadHost, {}},
      {"NUL inside a signalk host", {"signalk", std::string("boat\0.local", 11), 3000, ""}, kBadHost, {}},
      {"line feed, CR and ESC in a tcp host", {"tcp", "127.0.0.1\nFAKE\r\x1b[31mRED", 10110, ""},
       kBadHost, {}},
      {"ESC in a udp sender", {"udp", "10.0.0.1\x1b", 10110, ""}, kBadHost, {}},
      {"DEL in a signalk host", {"signalk", "boat\x7f.local", 3000, ""}, kBadHost, {}},
      {"unit separator in a bracketed IPv6 zone", {"signalk", "[fe80::1%eth\x1f" "0]:3000", 0, ""}, kBadHost, {}},
      {"control character in the dropped path only", {"tcp", "boat.local/\x1b[2J", 10110, ""}, "",
       {"tcp", "boat.local", 10110, ""}},
      {"NUL inside a token", {"signalk", "boat.local", 3000, std::string("ab\0cd", 5)}, kTokenChar, {}},
      {"ESC inside a token", {"signalk", "boat.local", 3000, "ab\x1b[0mcd"}, kTokenChar, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    Config r = c.in;
    EXPECT_EQ(r.Validate(), c.want);
    if (c.want.empty()) {
      EXPECT_EQ(r.Protocol, c.out.Protocol);
      EXPECT_EQ(r.Host, c.out.Host);
      EXPECT_EQ(r.Port, c.out.Port);
      EXPECT_EQ(r.Token, c.out.Token);
    }
  }
}

TEST(Validate, IPv6Texts) {
  struct Case {
    const char* addr;
    bool valid;
  } cases[] = {
      {"::", true},
      {"::1", true},
      {"1::", true},
      {"1:2:3:4:5:6:7:8", true},
      {"1:2:3:4:5:6:7::", true},
      {"::2:3:4:5:6:7:8", true},
      {"2001:db8::abcd:0:1", true},
      {"::ffff:192.168.1.1", true},
      {"1:2:3:4:5:6:1.2.3.4", true},
      {"FE80::1%eth0", true},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1:2:3:4:5:6:7", false},
      {"1::2::3", false},
      {"1:::2", false},
      {"12345::", false},
      {"1:2:", false},
      {":1:2", false},
      {"::ffff:1.2.3", false},
      {"::ffff:1.2.3.256", false},
      {"::ffff:1.2.3.04", false},
      {"::1.2.3.4:5", false},
      {"g::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    Config r{"signalk", std::string("[") + c.addr + "]", 3000, ""};
    EXPECT_EQ(r.Validate(), c.valid ? "" : kBadHost);
  }
}

TEST(Validate, KeepsNormalisationDoneBeforeTheFirstMessage) {
  Config r{" SIGNALK ", " http://boat.local:3001/x ", 3000, " a b "};
  EXPECT_EQ(r.Validate(), kTokenChar);
  EXPECT_EQ(r.Protocol, "signalk");
  EXPECT_EQ(r.Host, "boat.local");
  EXPECT_EQ(r.Port, 3001);
  EXPECT_EQ(r.Token, "a b");
}

// ---------------------------------------------------------------------------
// The settings file

TEST(ConfigFile, FormatByteExact) {
  EXPECT_EQ(configFileText({"tcp", "192.168.1.50", 10110, ""}),
            "{\n  \"protocol\": \"tcp\",\n  \"host\": \"192.168.1.50\",\n  \"port\": 10110\n}");
  EXPECT_EQ(configFileText({"signalk", "boat.local", 3000, "ab<c>&\"d"}),
            "{\n  \"protocol\": \"signalk\",\n  \"host\": \"boat.local\",\n  \"port\": 3000,\n"
            "  \"token\": \"ab\\u003cc\\u003e\\u0026\\\"d\"\n}");
  EXPECT_EQ(configFileText({"udp", "", 10110, ""}),
            "{\n  \"protocol\": \"udp\",\n  \"host\": \"\",\n  \"port\": 10110\n}");
}

class StoreTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path file = tmp.path() / "config.json";
  ConfigStore store{file.string()};

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(StoreTest, SaveWritesTheFileAndLeavesNoTemporary) {
  Config c{"signalk", "boat.local", 3000, "tok<en"};
  ASSERT_EQ(store.Save(c), "");
  EXPECT_EQ(readBytes(file), configFileText(c));
  EXPECT_EQ(names(), std::vector<std::string>{"config.json"});
#ifndef _WIN32
  // The file holds the token: owner only.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif

  // A second save replaces the first; an empty token leaves no member.
  Config d{"udp", "", 10111, ""};
  ASSERT_EQ(store.Save(d), "");
  EXPECT_EQ(readBytes(file), "{\n  \"protocol\": \"udp\",\n  \"host\": \"\",\n  \"port\": 10111\n}");
  EXPECT_EQ(names(), std::vector<std::string>{"config.json"});

  auto [loaded, saved] = store.Load();
  EXPECT_TRUE(saved);
  EXPECT_EQ(loaded.Protocol, "udp");
  EXPECT_EQ(loaded.Port, 10111);
}

TEST_F(StoreTest, SaveCreatesMissingFolders) {
  fs::path deep = tmp.path() / "a" / "b c" / "config.json";
  ConfigStore s(deep.string());
  ASSERT_EQ(s.Save({"tcp", "boat.local", 10110, ""}), "");
  EXPECT_TRUE(fs::is_regular_file(deep));
  EXPECT_TRUE(s.Load().second);
}

TEST_F(StoreTest, SaveReplacesAStaleTemporaryAndNeverWritesThroughIt) {
  fs::path tmpFile = file.string() + ".tmp";
  fs::path victim = tmp.path() / "victim";
  writeBytes(victim, "keep me");
  std::error_code ec;
  fs::create_symlink(victim, tmpFile, ec);
  if (ec) writeBytes(tmpFile, "stale");  // no symbolic links here: a plain stale file
  Config c{"tcp", "boat.local", 10110, ""};
  ASSERT_EQ(store.Save(c), "");
  EXPECT_EQ(readBytes(file), configFileText(c));
  EXPECT_EQ(readBytes(victim), "keep me");
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmpFile)));
}

TEST_F(StoreTest, UnwritableFolderGivesTheSystemError) {
  // A regular file where a folder should be stops root too.
  writeBytes(tmp.path() / "plainfile", "x");
  ConfigStore s((tmp.path() / "plainfile" / "sub" / "config.json").string());
  std::string err = s.Save({"tcp", "boat.local", 10110, ""});
  EXPECT_FALSE(err.empty());
#ifndef _WIN32
  EXPECT_EQ(err, std::generic_category().message(ENOTDIR));
#endif
  EXPECT_EQ(readBytes(tmp.path() / "plainfile"), "x");
}

TEST_F(StoreTest, FailedRenameGivesTheErrorAndRemovesTheTemporary) {
  // A non-empty folder named config.json cannot be replaced by a file.
  fs::create_directories(file / "inside");
  std::string err = store.Save({"tcp", "boat.local", 10110, ""});
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(names(), std::vector<std::string>{"config.json"});
  EXPECT_TRUE(fs::is_directory(file / "inside"));
}

TEST_F(StoreTest, MissingFileGivesDefaults) {
  auto [c, saved] = store.Load();
  EXPECT_FALSE(saved);
  EXPECT_EQ(c.Protocol, "tcp");
  EXPECT_EQ(c.Host, "");
  EXPECT_EQ(c.Port, 10110);
  EXPECT_EQ(c.Token, "");
  EXPECT_TRUE(names().empty());
}

TEST_F(StoreTest, LoadRules) {
  struct Case {
    const char* legend;
    std::string text;
    bool saved;
    Config want;  // checked when saved
  } cases[] = {
      {"as written by Save", "{\n  \"protocol\": \"signalk\",\n  \"host\": \"boat.local\",\n"
                             "  \"port\": 3000,\n  \"token\": \"t\\u003c1\"\n}",
       true, {"signalk", "boat.local", 3000, "t<1"}},
      {"member names in upper case", R"({"Protocol":"udp","HOST":"192.168.1.9","Port":2000})", true,
       {"udp", "192.168.1.9", 2000, ""}},
      {"other members ignored", R"({"protocol":"tcp","host":"b","port":1,"colour":[1,2]})", true,
       {"tcp", "b", 1, ""}},
      {"normalised by Validate", R"( {"protocol":" TCP ","host":"http://b:7/x","port":1} )", true,
       {"tcp", "b", 7, ""}},
      {"token of tcp is dropped", R"({"protocol":"tcp","host":"b","port":1,"token":"x"})", true,
       {"tcp", "b", 1, ""}},
      {"quoted port", R"({"protocol":"tcp","host":"b","port":"10110"})", false, {}},
      {"fractional port", R"({"protocol":"tcp","host":"b","port":10110.5})", false, {}},
      {"port beyond any integer", R"({"protocol":"tcp","host":"b","port":1e30})", false, {}},
      {"host of the wrong type", R"({"protocol":"tcp","host":5,"port":1})", false, {}},
      {"not JSON", "protocol=tcp", false, {}},
      {"empty file", "", false, {}},
      {"trailing text", R"({"protocol":"tcp","host":"b","port":1} x)", false, {}},
      {"two values", R"({"protocol":"tcp","host":"b","port":1}{})", false, {}},
      {"cut short", R"({"protocol":"tcp","host":"b","po)", false, {}},
      {"not an object", R"(["tcp","b",1])", false, {}},
      {"invalid host", R"({"protocol":"tcp","host":"user@boat","port":10110})", false, {}},
      {"missing port", R"({"protocol":"tcp","host":"b"})", false, {}},
      {"NUL and junk after the object",
       std::string(R"({"protocol":"tcp","host":"b","port":1})") + '\0' + " junk {", false, {}},
      {"NUL after the object", std::string(R"({"protocol":"tcp","host":"b","port":1})") + '\0',
       false, {}},
      {"padded to the 1 MiB limit",
       R"({"protocol":"tcp","host":"b","port":1})" + std::string(kConfigFileLimit - 38, ' '), true,
       {"tcp", "b", 1, ""}},
      {"one byte over 1 MiB",
       R"({"protocol":"tcp","host":"b","port":1})" + std::string(kConfigFileLimit - 37, ' '), false,
       {}},
      {"nested too deeply",
       R"({"protocol":"tcp","host":"b","port":1,"x":)" + std::string(100000, '[') +
           std::string(100000, ']') + "}",
       false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    writeBytes(file, c.text);
    auto [got, saved] = store.Load();
    EXPECT_EQ(saved, c.saved);
    Config want = c.saved ? c.want : defaultConfig();
    EXPECT_EQ(got.Protocol, want.Protocol);
    EXPECT_EQ(got.Host, want.Host);
    EXPECT_EQ(got.Port, want.Port);
    EXPECT_EQ(got.Token, want.Token);
    // Load never repairs or replaces the file.
    EXPECT_EQ(readBytes(file), c.text);
    EXPECT_EQ(names(), std::vector<std::string>{"config.json"});
  }
}

#ifndef _WIN32
// A save killed at any moment leaves the old or the new complete file.
TEST_F(StoreTest, KilledSavesLeaveACompleteFile) {
  auto record = [](int i) {
    // Tokens of changing length, so a torn write cannot look complete.
    return Config{"signalk", "boat.local", 1 + i % 65535, std::string(1 + i % 300, static_cast<char>('a' + i % 26))};
  };
  ASSERT_EQ(store.Save(record(0)), "");
  std::mt19937 rng(20240101);
  int withTemporary = 0;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ConfigStore s(file.string());
      for (int i = 1;; ++i) s.Save(record(i));
    }
    usleep(static_cast<useconds_t>(rng() % 20000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    std::string text = readBytes(file);
    auto [c, saved] = store.Load();
    ASSERT_TRUE(saved) << text;
    ASSERT_EQ(c.Host, "boat.local");
    ASSERT_EQ(text, configFileText(c));
    ASSERT_EQ(c.Token, record(c.Port - 1).Token);
    if (fs::exists(file.string() + ".tmp")) ++withTemporary;
  }
  // The next save clears a stray temporary file.
  ASSERT_EQ(store.Save(record(7)), "");
  EXPECT_EQ(names(), std::vector<std::string>{"config.json"});
  RecordProperty("rounds_killed_with_temporary", withTemporary);
}
#endif

TEST(NewConfigStore, Location) {
  TempDir tmp;
  fs::path folder = tmp.path() / "given";
  EXPECT_EQ(newConfigStore(folder.string())->path(), platform::joinPath(folder.string(), "config.json"));
  // Nothing is created on disk.
  EXPECT_FALSE(fs::exists(folder));

  std::string base = platform::userConfigDir();
  if (base.empty()) base = ".";
  EXPECT_EQ(newConfigStore("")->path(),
            platform::joinPath(platform::joinPath(base, "Zelvar GPS bridge"), "config.json"));
}

#ifndef _WIN32
TEST(NewConfigStore, UserFolderFromTheEnvironment) {
  struct Env {
    std::string name;
    std::optional<std::string> old;
    Env(std::string n) : name(std::move(n)) {
      if (const char* v = std::getenv(name.c_str())) old = v;
    }
    ~Env() {
      if (old) setenv(name.c_str(), old->c_str(), 1);
      else unsetenv(name.c_str());
    }
  } xdg("XDG_CONFIG_HOME"), home("HOME");

  setenv("HOME", "/home/sailor", 1);
  setenv("XDG_CONFIG_HOME", "/tmp/xdg", 1);
#ifdef __APPLE__
  EXPECT_EQ(platform::userConfigDir(), "/home/sailor/Library/Application Support");
#else
  EXPECT_EQ(platform::userConfigDir(), "/tmp/xdg");
  EXPECT_EQ(newConfigStore("")->path(), "/tmp/xdg/Zelvar GPS bridge/config.json");
  setenv("XDG_CONFIG_HOME", "relative/xdg", 1);  // ignored: not absolute
  EXPECT_EQ(platform::userConfigDir(), "/home/sailor/.config");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(newConfigStore("")->path(), "/home/sailor/.config/Zelvar GPS bridge/config.json");
#endif
}
#endif

// ---------------------------------------------------------------------------
// friendlyNetErr

namespace {
const std::string kAddr = "192.168.1.5:10110";
const std::string kRefused = kAddr +
    " refused the connection. Check the port number, and that the NMEA device's network output is "
    "enabled.";
const std::string kNotFound = "Can't find " + kAddr + ". Check the address for typing mistakes.";
const std::string kNoAnswer = "No answer from " + kAddr +
    ". Check the IP address, and that this computer is on the same network as the NMEA device.";
const std::string kUnreachable =
    "This computer can't reach " + kAddr + ". Check the IP address and your Wi-Fi/Ethernet connection.";

// An error category of texts only, like a library's own time-out error.
class textCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "text"; }
  std::string message(int v) const override {
    return v == 1 ? "The socket was closed due to a timeout" : "Partial Message In Flight";
  }
};
const textCategory textCat;
}  // namespace

TEST(FriendlyNetErr, Texts) {
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"dial tcp 192.168.1.5:10110: connect: connection refused", kRefused},
      {"Connection REFUSED", kRefused},
      {"lookup boat.local: no such host", kNotFound},
      {"lookup boat.local: i/o timeout", kNotFound},  // rule 2 comes before rule 3
      {"refused after lookup", kRefused},
      {"Connection timed out", kNoAnswer},
      {"read timeout", kNoAnswer},
      {"context deadline exceeded", kNoAnswer},
      {"Network is unreachable", kUnreachable},
      {"No route to host", kUnreachable},
      {"Connection Reset By Peer", "Connection Reset By Peer"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(friendlyNetErr(std::string_view(c.text), kAddr), c.want);
  }
}

TEST(FriendlyNetErr, ErrorCodes) {
  namespace ae = boost::asio::error;
  using boost::system::error_code;
  struct Case {
    const char* legend;
    error_code ec;
    std::string want;  // empty: the error's own text
  } cases[] = {
      {"connection refused", ae::connection_refused, kRefused},
      {"refused as a portable condition", make_error_code(boost::system::errc::connection_refused),
       kRefused},
      {"host not found", ae::host_not_found, kNotFound},
      {"host not found, try again", ae::host_not_found_try_again, kNotFound},
      {"no address for the name", ae::no_data, kNotFound},
      {"resolver failure", ae::no_recovery, kNotFound},
      {"timed out", ae::timed_out, kNoAnswer},
      {"network unreachable", ae::network_unreachable, kUnreachable},
      {"host unreachable", ae::host_unreachable, kUnreachable},
      {"a library's time-out, by its text", error_code(1, textCat), kNoAnswer},
      {"connection reset", ae::connection_reset, ""},
      {"other text keeps its case", error_code(2, textCat), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    EXPECT_EQ(friendlyNetErr(c.ec, kAddr), c.want.empty() ? c.ec.message() : c.want);
  }
}

TEST(FriendlyNetErr, RealRefusedConnection) {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  ip::tcp::acceptor acc(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  auto ep = acc.local_endpoint();
  acc.close();
  ip::tcp::socket sock(io);
  boost::system::error_code ec;
  sock.connect(ep, ec);
  ASSERT_TRUE(ec);
  std::string addr = "127.0.0.1:" + std::to_string(ep.port());
  EXPECT_EQ(friendlyNetErr(ec, addr),
            addr + " refused the connection. Check the port number, and that the NMEA device's "
                   "network output is enabled.");
}

// ---------------------------------------------------------------------------
// localIPs

namespace {
std::vector<std::uint8_t> v4(int a, int b, int c, int d) {
  return {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c),
          static_cast<std::uint8_t>(d)};
}
std::vector<std::uint8_t> mapped(int a, int b, int c, int d) {
  std::vector<std::uint8_t> x(10, 0);
  x.push_back(0xff);
  x.push_back(0xff);
  auto t = v4(a, b, c, d);
  x.insert(x.end(), t.begin(), t.end());
  return x;
}
std::vector<std::uint8_t> v6(std::initializer_list<std::uint8_t> head) {
  std::vector<std::uint8_t> x(head);
  x.resize(16, 0);
  x[15] = 1;
  return x;
}
}  // namespace

TEST(LocalIPs, FromInterfaces) {
  struct Case {
    const char* legend;
    std::vector<netInterface> ifaces;
    std::vector<std::string> want;
  } cases[] = {
      {"sorted as text, link-local last",
       {{true, false, {v4(192, 168, 1, 9)}}, {true, false, {v4(10, 0, 0, 2), v4(169, 254, 10, 1)}}},
       {"10.0.0.2", "192.168.1.9", "169.254.10.1"}},
      {"byte order: .10 before .9",
       {{true, false, {v4(192, 168, 1, 9), v4(192, 168, 1, 10)}}},
       {"192.168.1.10", "192.168.1.9"}},
      {"link-local kept in the order found",
       {{true, false, {v4(169, 254, 9, 9)}}, {true, false, {v4(169, 254, 1, 1), v4(172, 16, 0, 1)}}},
       {"172.16.0.1", "169.254.9.9", "169.254.1.1"}},
      {"a down interface contributes nothing",
       {{false, false, {v4(192, 168, 1, 9)}}, {true, false, {v4(10, 0, 0, 2)}}}, {"10.0.0.2"}},
      {"loopback never appears",
       {{true, true, {v4(127, 0, 0, 1), v6({})}}, {true, false, {v4(10, 0, 0, 2)}}}, {"10.0.0.2"}},
      {"IPv6 skipped, IPv4-mapped used",
       {{true, false, {v6({0xfe, 0x80}), v6({0x20, 0x01, 0x0d, 0xb8}), mapped(192, 168, 4, 1)}}},
       {"192.168.4.1"}},
      {"no interfaces", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    EXPECT_EQ(localIPsFrom(c.ifaces), c.want);
  }
}

TEST(LocalIPs, ThisComputer) {
  bool ok = false;
  auto ifaces = platform::listInterfaces(ok);
  ASSERT_TRUE(ok);
  // Every computer has a loopback interface that is up.
  bool sawLoopback = false;
  for (const auto& ni : ifaces)
    if (ni.loopback && ni.up) sawLoopback = true;
  EXPECT_TRUE(sawLoopback);
  for (const std::string& ip : localIPs()) {
    SCOPED_TRACE(ip);
    EXPECT_NE(ip.rfind("127.", 0), 0u);
    auto a = boost::asio::ip::make_address(ip);
    EXPECT_TRUE(a.is_v4());
  }
}

// ---------------------------------------------------------------------------
// The serial input's settings

TEST(Validate, SerialDevices) {
  const std::string kBadDevice =
      "That doesn't look like a serial port. Choose one from the list, for example COM3 or /dev/ttyUSB0.";
  struct Case {
    std::string device;
    int baud;
    std::string want;    // empty: valid
    std::string device2;  // the normalised name, checked when valid
  } cases[] = {
      {"COM3", 0, "", "COM3"},
      {" com12 ", 4800, "", "COM12"},
      {"\\\\.\\COM10", 38400, "", "COM10"},
      {"COM256", 115200, "", "COM256"},
      {"/dev/ttyUSB0", 9600, "", "/dev/ttyUSB0"},
      {"/dev/ttyACM1", 0, "", "/dev/ttyACM1"},
      {"/dev/pts/7", 0, "", "/dev/pts/7"},
      {"/dev/serial/by-id/usb-u-blox_AG_GNSS_receiver-if00", 0, "",
       "/dev/serial/by-id/usb-u-blox_AG_GNSS_receiver-if00"},
      {"", 0, "Choose the serial port of the GPS.", ""},
      {"COM3 & calc", 0, kBadDevice, ""},
      {"COM0", 0, kBadDevice, ""},
      {"COM03", 0, kBadDevice, ""},
      {"COM257", 0, kBadDevice, ""},
      {"../../etc/passwd", 0, kBadDevice, ""},
      {"/dev/ttyUSB0/../../etc/passwd", 0, kBadDevice, ""},
      {"/dev/serial/by-id/..", 0, kBadDevice, ""},
      {"/dev/serial/by-id/a/../../../etc/shadow", 0, kBadDevice, ""},
      {"\\\\server\\pipe\\x", 0, kBadDevice, ""},
      {"\\\\.\\pipe\\x", 0, kBadDevice, ""},
      {"/dev/tty", 0, kBadDevice, ""},
      {"/dev/sda", 0, kBadDevice, ""},
      {"/dev/pts/ptmx", 0, kBadDevice, ""},
      {"/dev/ttyS0\n", 0, "", "/dev/ttyS0"},  // trimmed like the other fields
      {"/dev/tty\x01S0", 0, kBadDevice, ""},
      {"COM3\x7f", 0, kBadDevice, ""},
      {"/dev/ttyS0;reboot", 0, kBadDevice, ""},
      {"$(reboot)", 0, kBadDevice, ""},
      {"COM3", 4801, "Choose a baud rate from the list, or Automatic.", ""},
      {"COM3", -1, "Choose a baud rate from the list, or Automatic.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device + " " + std::to_string(c.baud));
    Config r{" Serial ", "boat.local", 0, "tok", c.device, c.baud};
    EXPECT_EQ(r.Validate(), c.want);
    if (!c.want.empty()) continue;
    EXPECT_EQ(r.Protocol, "serial");
    EXPECT_EQ(r.Device, c.device2);
    EXPECT_EQ(r.Baud, c.baud);
    // The network members keep sound values for a later switch back.
    EXPECT_EQ(r.Host, "");
    EXPECT_EQ(r.Token, "");
    EXPECT_EQ(r.Port, 10110);
  }
}

TEST(Validate, SerialMembersBelongToTheSerialInputOnly) {
  Config r{"tcp", "192.168.1.5", 10110, "", "COM3", 4800};
  EXPECT_EQ(r.Validate(), "");
  EXPECT_EQ(r.Device, "");
  EXPECT_EQ(r.Baud, 0);
}

TEST(ConfigFile, SerialFormatGrowsAtTheEnd) {
  EXPECT_EQ(configFileText({"serial", "", 10110, "", "COM3", 4800}),
            "{\n  \"protocol\": \"serial\",\n  \"host\": \"\",\n  \"port\": 10110,\n"
            "  \"device\": \"COM3\",\n  \"baud\": 4800\n}");
}

TEST_F(StoreTest, SerialLoadRules) {
  struct Case {
    const char* legend;
    std::string text;
    bool saved;
    Config want;
  } cases[] = {
      {"as written by Save", configFileText({"serial", "", 10110, "", "/dev/ttyUSB0", 0}), true,
       {"serial", "", 10110, "", "/dev/ttyUSB0", 0}},
      {"without host and port", R"({"protocol":"serial","device":"com4","baud":38400})", true,
       {"serial", "", 10110, "", "COM4", 38400}},
      {"without baud", R"({"protocol":"serial","device":"COM4"})", true, {"serial", "", 10110, "", "COM4", 0}},
      {"an older file never names the new members", R"({"protocol":"tcp","host":"b","port":1})", true,
       {"tcp", "b", 1, "", "", 0}},
      {"device tricks", R"({"protocol":"serial","device":"COM3 & calc"})", false, {}},
      {"quoted baud", R"({"protocol":"serial","device":"COM3","baud":"4800"})", false, {}},
      {"device of the wrong type", R"({"protocol":"serial","device":3})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    writeBytes(file, c.text);
    auto [got, saved] = store.Load();
    EXPECT_EQ(saved, c.saved);
    Config want = c.saved ? c.want : defaultConfig();
    EXPECT_EQ(got.Protocol, want.Protocol);
    EXPECT_EQ(got.Host, want.Host);
    EXPECT_EQ(got.Port, want.Port);
    EXPECT_EQ(got.Device, want.Device);
    EXPECT_EQ(got.Baud, want.Baud);
  }
}
