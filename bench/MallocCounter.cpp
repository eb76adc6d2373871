/*
 * Replaces malloc, calloc and realloc for the whole process on glibc, each adding one to a shared
 * counter that MallocCalls reads.
 */
#include "bench/MallocCounter.h"

#include <cstddef>

#ifdef __GLIBC__
namespace {
// The benchmarks run on one thread.
std::uint64_t mallocCalls = 0;
}  // namespace

extern "C" {
// These names reach glibc's allocator directly; calling malloc from its own replacement would
// recurse without end.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);

void* malloc(std::size_t size) noexcept {
    ++mallocCalls;
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
    ++mallocCalls;
    return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) noexcept {
    // Counts the call, so resizing in place or failing adds one too.
    ++mallocCalls;
    return __libc_realloc(p, size);
}
}

std::uint64_t korvane_bench::MallocCalls() noexcept {
    return mallocCalls;
}
#else
std::uint64_t korvane_bench::MallocCalls() noexcept {
    return 0;
}
#endif
