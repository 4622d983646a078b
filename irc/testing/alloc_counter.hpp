#pragma once

// Counts every heap allocation of a test or benchmark program, in the whole
// process and in each thread, by replacing the global operator new. The
// replacements may be defined only once in a program: include this header in
// exactly one of its source files.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace irc::testing {

// Allocations and their bytes since the program started.
inline std::atomic<std::uint64_t> processAllocs{0}, processBytes{0};
// The same, made by the calling thread.
inline thread_local std::uint64_t threadAllocs = 0, threadBytes = 0;

namespace {

void* countedAlloc(std::size_t n, std::size_t align = 0) {
  processAllocs.fetch_add(1, std::memory_order_relaxed);
  processBytes.fetch_add(n, std::memory_order_relaxed);
  ++threadAllocs;
  threadBytes += n;
  if (n == 0) n = 1;
  void* p =
      align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align) : std::malloc(n);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace
}  // namespace irc::testing

// GCC sees the replaced operator new inlined into callers and takes the
// free() in the matching delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) { return irc::testing::countedAlloc(n); }
void* operator new[](std::size_t n) { return irc::testing::countedAlloc(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  return irc::testing::countedAlloc(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return irc::testing::countedAlloc(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return irc::testing::countedAlloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return irc::testing::countedAlloc(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
