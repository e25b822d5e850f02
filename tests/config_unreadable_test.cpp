// A settings file that is there but cannot be used: what Load says about it,
// that it is never waited for (a FIFO) nor read whole (a huge file), and that
// the next save keeps it aside as config.json.unreadable instead of
// destroying it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "file_bytes.h"
#include "config.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace zelvar;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using testutil::readBytes;
using testutil::writeBytes;

class UnreadableTest : public ::testing::Test {
 protected:
  UnreadableTest() {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("zelvar-unreadable-" + std::to_string(rd()));
    fs::create_directories(dir);
  }
  ~UnreadableTest() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  fs::path dir;
  fs::path path() const { return dir / "config.json"; }
  fs::path aside() const { return dir / "config.json.unreadable"; }

  // Load of a fresh store, with its problem text.
  std::pair<bool, std::string> load() {
    ConfigStore s(path().string());
    std::string problem = "unset";
    auto [c, saved] = s.Load(&problem);
    return {saved, problem};
  }

  std::string expected(const std::string& reason) const {
    return "Could not read the settings file " + path().string() + ": " + reason +
           " Saving new settings keeps it as config.json.unreadable.";
  }
};

const Config kGood{"tcp", "boat.local", 10110, ""};

TEST_F(UnreadableTest, LoadSaysWhatIsWrongWithTheFile) {
  struct Case {
    const char* legend;
    std::string text;
    std::string reason;  // empty: the file is usable
  } cases[] = {
      {"good", configFileText(kGood), ""},
      {"not JSON", "protocol=tcp", "it is not valid JSON."},
      {"cut short", R"({"protocol":"tcp","host":"b","po)", "it is not valid JSON."},
      {"trailing text", R"({"protocol":"tcp","host":"b","port":1} x)", "it is not valid JSON."},
      {"empty", "", "it is empty."},
      {"white space only", " \n\t\n", "it is empty."},
      {"zeroed by a crash", std::string(300, '\0'), "it contains NUL bytes."},
      {"NUL after the object", std::string(R"({"protocol":"tcp","host":"b","port":1})") + '\0',
       "it contains NUL bytes."},
      {"not an object", R"(["tcp","b",1])", "it does not hold a JSON object."},
      {"quoted port", R"({"protocol":"tcp","host":"b","port":"10110"})", "its \"port\" is not a valid number."},
      {"host a number", R"({"protocol":"tcp","HOST":5,"port":1})", "its \"host\" is not a text."},
      {"fractional baud", R"({"protocol":"serial","device":"COM3","baud":4800.5})",
       "its \"baud\" is not a valid number."},
      {"refused by validation", R"({"protocol":"nmea","host":"b","port":1})", "Choose a GPS source."},
      {"one byte over 1 MiB", std::string(kConfigFileLimit + 1, ' '),
       "it is larger than 1 MiB, far too large for a settings file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    writeBytes(path(), c.text);
    auto [saved, problem] = load();
    EXPECT_EQ(saved, c.reason.empty());
    EXPECT_EQ(problem, c.reason.empty() ? "" : expected(c.reason));
    EXPECT_EQ(readBytes(path()), c.text);  // Load changes nothing
  }
  fs::remove(path());
  auto [saved, problem] = load();
  EXPECT_FALSE(saved);
  EXPECT_EQ(problem, "") << "a missing file is no problem";
}

TEST_F(UnreadableTest, HugeFileIsNotRead) {
  // 1 GB, sparse: reading it whole would take seconds and a gigabyte.
  writeBytes(path(), "{");
  fs::resize_file(path(), 1'000'000'000);
  auto t0 = std::chrono::steady_clock::now();
  auto [saved, problem] = load();
  EXPECT_FALSE(saved);
  EXPECT_EQ(problem, expected("it is larger than 1 MiB, far too large for a settings file."));
  // Generous: a read of the whole file would take far longer on any disk.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(UnreadableTest, FolderInsteadOfAFile) {
  fs::create_directories(path() / "inside");
  auto [saved, problem] = load();
  EXPECT_FALSE(saved);
  EXPECT_EQ(problem, expected("it is not a regular file."));
  // A save does not move a folder aside: it fails and leaves it as it is.
  ConfigStore s(path().string());
  EXPECT_NE(s.Save(kGood), "");
  EXPECT_TRUE(fs::is_directory(path() / "inside"));
  EXPECT_FALSE(fs::exists(aside()));
}

TEST_F(UnreadableTest, SaveKeepsAnUnreadableFileAside) {
  writeBytes(aside(), "an older copy");
  writeBytes(path(), "{ broken");
  ConfigStore s(path().string());
  bool kept = false;
  ASSERT_EQ(s.Save(kGood, &kept), "");
  EXPECT_TRUE(kept);
  EXPECT_EQ(readBytes(path()), configFileText(kGood));
  EXPECT_EQ(readBytes(aside()), "{ broken");  // the older copy is replaced
  EXPECT_FALSE(fs::exists(path().string() + ".tmp"));

  // The file is good now: the next save replaces it and keeps nothing.
  Config other{"udp", "", 2000, ""};
  ASSERT_EQ(s.Save(other, &kept), "");
  EXPECT_FALSE(kept);
  EXPECT_EQ(readBytes(path()), configFileText(other));
  EXPECT_EQ(readBytes(aside()), "{ broken");
}

TEST_F(UnreadableTest, SaveWithoutAFileKeepsNothing) {
  ConfigStore s(path().string());
  bool kept = true;
  ASSERT_EQ(s.Save(kGood, &kept), "");
  EXPECT_FALSE(kept);
  EXPECT_FALSE(fs::exists(aside()));
}

#ifndef _WIN32
TEST_F(UnreadableTest, SymbolicLinkIsReplacedNeverWrittenThrough) {
  for (bool usable : {true, false}) {
    SCOPED_TRACE(usable ? "link to a good file" : "link to a broken file");
    fs::remove(path());
    fs::remove(aside());
    const fs::path target = dir / "elsewhere.json";
    const std::string before = usable ? configFileText({"udp", "", 3000, ""}) : std::string("junk");
    writeBytes(target, before);
    fs::create_symlink(target, path());
    EXPECT_EQ(load().first, usable);

    ConfigStore s(path().string());
    bool kept = false;
    ASSERT_EQ(s.Save(kGood, &kept), "");
    EXPECT_EQ(kept, !usable);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path())));
    EXPECT_EQ(readBytes(path()), configFileText(kGood));
    EXPECT_EQ(readBytes(target), before);
    // The link itself is what is kept aside.
    EXPECT_EQ(fs::is_symlink(fs::symlink_status(aside())), !usable);
  }
}

TEST_F(UnreadableTest, FifoIsNeverWaitedFor) {
  ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
  // Load on a thread of its own: should it wait for a writer, the test opens
  // the FIFO for writing and closes it, so that the wait ends (and the test
  // fails) instead of hanging.
  auto result = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto done = result->get_future();
  std::thread([this, result] { result->set_value(load()); }).detach();
  if (done.wait_for(10s) != std::future_status::ready) {
    int fd = ::open(path().c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    done.wait();
    FAIL() << "Load waited for a writer of the FIFO";
  }
  auto [saved, problem] = done.get();
  EXPECT_FALSE(saved);
  EXPECT_EQ(problem, expected("it is not a regular file."));

  // The save keeps the FIFO aside and puts a regular file in its place.
  ConfigStore s(path().string());
  bool kept = false;
  ASSERT_EQ(s.Save(kGood, &kept), "");
  EXPECT_TRUE(kept);
  EXPECT_EQ(readBytes(path()), configFileText(kGood));
  EXPECT_EQ(fs::symlink_status(aside()).type(), fs::file_type::fifo);
}
#endif

}  // namespace
