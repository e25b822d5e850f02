#pragma once
// Shared pieces of the fuzz targets: the simulated clock, input slicing, a
// private scratch folder and system calls that survive signals.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

#include "timebase.h"

namespace zelvar::fuzz {

// A fixed start instant, so that a crash reproduces from its input alone.
inline const Instant kStart = Instant::fromParts(1'717'200'000'000'000'000, 5'000'000'000'000);

// Reads bytes off the front of a fuzz input.
class Slicer {
 public:
  Slicer(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}
  bool empty() const { return rest_.empty(); }
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  std::string_view take(std::size_t n) {
    std::string_view s = rest_.substr(0, n);
    rest_.remove_prefix(s.size());
    return s;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// A fresh folder of this process under the temporary folder, removed at exit
// by the destructor of the static that holds it. (A handler that atexit
// registered inside the static's initializer would run after that
// destructor, and find no folder name left.)
inline const std::filesystem::path& scratchDir() {
  struct Folder {
    std::filesystem::path path;
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Folder dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelvar-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    return Folder{tmpl};
  }();
  return dir.path;
}

// Repeats a system call that a signal interrupted (libFuzzer's timers
// interrupt blocking calls): call() returns -1 with errno EINTR then.
template <class Call>
auto retryInterrupted(Call call) {
  auto r = call();
  while (r == -1 && errno == EINTR) r = call();
  return r;
}

// Aborts (a finding) when cond is false.
#define ZELVAR_FUZZ_CHECK(cond)                                               \
  do {                                                                        \
    if (!(cond)) {                                                            \
      std::fprintf(stderr, "check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                           \
    }                                                                         \
  } while (0)

}  // namespace zelvar::fuzz
