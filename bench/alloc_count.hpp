// Counts every heap allocation of the program (malloc, calloc and realloc,
// through glibc's own entry points) for benchmarks that report allocations
// per message. Include it in one source file of a benchmark program only.
// Sanitizer builds keep their allocator and count nothing
// (ZOXQM_BENCH_COUNTS_ALLOCATIONS is 0 there).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZOXQM_BENCH_COUNTS_ALLOCATIONS 0
#else
#define ZOXQM_BENCH_COUNTS_ALLOCATIONS 1
#endif

namespace zoxqm::bench {
inline std::atomic<std::uint64_t> gAllocations{0};
}  // namespace zoxqm::bench

#if ZOXQM_BENCH_COUNTS_ALLOCATIONS
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* malloc(size_t n) {
  zoxqm::bench::gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  zoxqm::bench::gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  zoxqm::bench::gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
}
#endif
