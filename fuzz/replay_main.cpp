// Replays seed inputs through a fuzz target without libFuzzer, so that the
// test suite runs every target's seeds under the sanitizers of its own build:
//
//   fuzz_<target>_replay [--max-len=N] PATH...
//
// Each PATH is an input file or a folder of them (read in name order, not
// recursively); inputs longer than N bytes are cut to N, as libFuzzer cuts
// them. The target runs in a child process, so that a target that cannot run
// on this machine (exit status 86, as scripts/test-fuzz.sh knows it) is told
// apart from a finding: the replay then exits 77 (skipped), or fails with
// CI=true, where nothing may be skipped.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

constexpr int kCannotRun = 86;
constexpr int kSkipped = 77;

int replay(int argc, char** argv) {
  std::size_t maxLen = SIZE_MAX;
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--max-len=")) {
      maxLen = std::strtoull(argv[i] + 10, nullptr, 10);
      continue;
    }
    std::error_code ec;
    if (std::filesystem::is_directory(a, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::directory_iterator(a, ec))
        if (e.is_regular_file()) files.push_back(e.path());
      std::sort(files.begin(), files.end());
      inputs.insert(inputs.end(), files.begin(), files.end());
    } else if (std::filesystem::is_regular_file(a, ec)) {
      inputs.emplace_back(a);
    } else {
      std::fprintf(stderr, "replay: no such input file or folder: %s\n", argv[i]);
      return 2;
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "replay: no inputs\n");
    return 2;
  }
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  for (const auto& p : inputs) {
    std::ifstream f(p, std::ios::binary);
    std::string data{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    if (!f.eof() && f.fail()) {
      std::fprintf(stderr, "replay: cannot read %s\n", p.c_str());
      return 2;
    }
    if (data.size() > maxLen) data.resize(maxLen);
    // The name first, so that a crash report follows the input that caused it.
    std::printf("replay: %s (%zu bytes)\n", p.c_str(), data.size());
    std::fflush(stdout);
    // A copy of its own, as libFuzzer passes it: reads past the end are seen.
    std::vector<std::uint8_t> copy(data.begin(), data.end());
    LLVMFuzzerTestOneInput(copy.data(), copy.size());
  }
  std::printf("replay: %zu inputs, no finding\n", inputs.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("replay: fork");
    return 2;
  }
  if (pid == 0) std::exit(replay(argc, argv));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      std::perror("replay: waitpid");
      return 2;
    }
  }
  if (WIFSIGNALED(status)) {
    std::fprintf(stderr, "replay: the target ended on signal %d (%s)\n", WTERMSIG(status),
                 strsignal(WTERMSIG(status)));
    return 1;
  }
  int rc = WEXITSTATUS(status);
  if (rc != kCannotRun) return rc;
  const char* ci = std::getenv("CI");
  if (ci && std::string_view(ci) == "true") {
    std::fprintf(stderr, "replay: CI=true: a target that cannot run counts as a failure\n");
    return 1;
  }
  std::fprintf(stderr, "*** SKIPPED: the target cannot run on this machine (reason above) ***\n");
  return kSkipped;
}
