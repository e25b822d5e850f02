#pragma once
// Counting of the process's allocations, for tests and benchmarks that show a
// path allocates nothing. Include it in exactly one translation unit of an
// executable (each test and benchmark is one).
//
// Normally the global allocation functions are replaced by counting ones.
// A sanitizer that owns the allocator (AddressSanitizer, ThreadSanitizer,
// MemorySanitizer) defines those functions itself, and clang links its
// runtime statically, so a second definition clashes; there the runtime's
// allocation hook counts instead, which sees every allocation, operator new
// and malloc alike.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace zelvar::testutil {
// Allocations made so far by the whole process.
inline std::atomic<long> gAllocs{0};
inline long allocationCount() { return gAllocs.load(std::memory_order_relaxed); }
}  // namespace zelvar::testutil

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define ZELVAR_ALLOC_HOOK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZELVAR_ALLOC_HOOK 1
#endif

#ifdef ZELVAR_ALLOC_HOOK

extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, std::size_t), void (*free_hook)(const volatile void*));

namespace zelvar::testutil::detail {
inline void countHook(const volatile void*, std::size_t) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
}
inline void freeHook(const volatile void*) {}
inline const int hookInstalled = __sanitizer_install_malloc_and_free_hooks(countHook, freeHook);
}  // namespace zelvar::testutil::detail

#else

namespace zelvar::testutil::detail {
inline void* counted(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Over-aligned blocks keep the malloc'd pointer just before the aligned one,
// so that the same code works where the C library has no aligned_alloc
// (the Windows runtime).
inline void* countedAligned(std::size_t n, std::align_val_t a) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  std::size_t al = static_cast<std::size_t>(a);
  void* raw = std::malloc(n + al + sizeof(void*));
  if (!raw) throw std::bad_alloc();
  std::uintptr_t p = reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*);
  p = (p + al - 1) / al * al;
  reinterpret_cast<void**>(p)[-1] = raw;
  return reinterpret_cast<void*>(p);
}
inline void freeAligned(void* p) {
  if (p) std::free(reinterpret_cast<void**>(p)[-1]);
}
}  // namespace zelvar::testutil::detail

void* operator new(std::size_t n) { return zelvar::testutil::detail::counted(n); }
void* operator new[](std::size_t n) { return zelvar::testutil::detail::counted(n); }
void* operator new(std::size_t n, std::align_val_t a) { return zelvar::testutil::detail::countedAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return zelvar::testutil::detail::countedAligned(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { zelvar::testutil::detail::freeAligned(p); }
void operator delete[](void* p, std::align_val_t) noexcept { zelvar::testutil::detail::freeAligned(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { zelvar::testutil::detail::freeAligned(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { zelvar::testutil::detail::freeAligned(p); }

#endif  // ZELVAR_ALLOC_HOOK
