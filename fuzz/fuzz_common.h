#pragma once
// Shared pieces of the fuzz targets: the simulated clock, input slicing and
// a private scratch folder.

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

// A fresh folder of this process under the temporary folder, removed at exit.
inline const std::filesystem::path& scratchDir() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelvar-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratchDir(), ec);
    });
    return std::filesystem::path(tmpl);
  }();
  return dir;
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
