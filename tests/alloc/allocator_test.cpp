// What a thread frees in many small blocks goes back to the system once
// releaseFreeMemory has run. This checks glibc's own allocator, so the
// program is built without sanitizers, whose allocators stand in for it.

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/memory.h"

namespace {

// Memory that all of glibc's arenas hold from the system.
std::size_t arenaBytes() { return mallinfo2().arena; }

TEST(Allocator, SmallBlocksFreedByAThreadGoBackToTheSystem) {
  zelvar::platform::setupAllocator();
  // A large block, freed, must not raise the amount of free memory that an
  // arena may keep.
  void* large = std::malloc(1 << 20);
  *static_cast<volatile char*>(large) = 1;
  std::free(large);
  const std::size_t before = arenaBytes();
  std::size_t peak = 0;
  // A thread of its own takes an arena of its own, as each event loop does.
  // It frees its blocks oldest first, so that none is next to the free end of
  // the arena until the last.
  std::thread burst([&peak] {
    std::vector<void*> blocks(20000);
    for (void*& b : blocks) {
      b = std::malloc(64);
      *static_cast<volatile char*>(b) = 1;
    }
    peak = arenaBytes();
    for (void* b : blocks) std::free(b);
  });
  burst.join();
  zelvar::platform::releaseFreeMemory();
  const std::size_t after = arenaBytes();

  ASSERT_GT(peak, before + 1536u * 1024) << "the burst did not take its memory from the system";
  EXPECT_LT(after, before + 512u * 1024) << "kept after the burst: " << (after - before) / 1024 << " KiB";
}

}  // namespace
