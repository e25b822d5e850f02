// The platform layer's file operations with names outside ASCII: the folder
// and the file arrive under their true names (on Windows through the UTF-16
// functions), and every error text is UTF-8.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "platform/paths.h"
#include "text.h"

using namespace zelvar;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("zelvar-platform-test-" + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string utf8() const {
    auto u = path.u8string();
    return std::string(u.begin(), u.end());
  }
};

fs::path fromUtf8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

}  // namespace

TEST(Paths, NonAsciiFoldersAndFilesRoundTrip) {
  TempDir dir;
  for (std::string name : {"Zo\xC3\xAB", "\xD0\x94\xD0\xB8\xD0\xBC\xD0\xB0", "\xE8\x88\xB9 \xF0\x9F\x9A\xA2"}) {
    SCOPED_TRACE(name);
    std::string folder = platform::joinPath(platform::joinPath(dir.utf8(), name), "cfg");
    ASSERT_EQ(platform::createFolders(folder), "");
    std::string file = platform::joinPath(folder, "config.json");
    std::string tmp = file + ".tmp";
    ASSERT_EQ(platform::writeNewFile(tmp, "{\"a\":\"" + name + "\"}"), "");
    ASSERT_EQ(platform::replaceFile(tmp, file), "");
    std::string back;
    ASSERT_TRUE(platform::readWholeFile(file, back, 1 << 20));
    EXPECT_EQ(back, "{\"a\":\"" + name + "\"}");
    // The name the system holds is the one given, not a code-page guess.
    EXPECT_TRUE(fs::is_regular_file(fromUtf8(file)));
    EXPECT_TRUE(fs::is_directory(dir.path / fromUtf8(name)));
  }
}

TEST(Paths, ErrorTextsAreUtf8) {
  TempDir dir;
  std::string file = platform::joinPath(dir.utf8(), "Zo\xC3\xAB");
  ASSERT_EQ(platform::writeNewFile(file, "x"), "");
  // A second create of the same file, a folder below a file, a missing file.
  for (std::string err : {platform::writeNewFile(file, "y"),
                          platform::createFolders(platform::joinPath(file, "sub")),
                          platform::removeFile(platform::joinPath(dir.utf8(), "missing"))}) {
    SCOPED_TRACE(err);
    EXPECT_FALSE(err.empty());
    EXPECT_TRUE(isValidUtf8(err));
    EXPECT_NE(err.back(), '\n');
  }
}

#if defined(__linux__)
#include <sched.h>

#include "platform/cpus.h"

// The pool is sized by the processors the program may use: started pinned
// to one core it counts one, whatever the machine has.
TEST(Processors, CountFollowsTheAffinity) {
  cpu_set_t saved;
  CPU_ZERO(&saved);
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(zelvar::platform::usableProcessors(), static_cast<unsigned>(CPU_COUNT(&saved)));

  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  unsigned pinned = zelvar::platform::usableProcessors();
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(pinned, 1u);
}
#endif
