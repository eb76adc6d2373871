#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "tests/support/AllocationCounter.h"

namespace korvane_bench {

// Calls of malloc, calloc and realloc since the process started. liblo takes its memory
// with malloc, which the operator new counter does not see; on glibc the benchmarks
// therefore count these calls too, forwarding them to the C library's own allocator, so
// that both sides are measured the same way. Always 0 elsewhere.
std::uint64_t MallocCalls() noexcept;

// Sets the counters "new/packet" and "malloc/packet" to the heap calls of one packet's
// work, counted over `packets` untimed runs of `work`. Counted apart from the timed loop,
// whose start and end allocate in the benchmark framework itself, so that work that
// allocates nothing shows 0.
template <typename Work>
void ReportHeapCallsPerPacket(benchmark::State& state, int packets, Work work) {
    const std::uint64_t mallocStart = MallocCalls();
    const korvane_test::AllocationScope newCalls;
    for (int i = 0; i < packets; ++i) {
        work();
    }
    const double mallocCalls = static_cast<double>(MallocCalls() - mallocStart);
    state.counters["new/packet"] = static_cast<double>(newCalls.Count()) / packets;
    state.counters["malloc/packet"] = mallocCalls / packets;
}

}  // namespace korvane_bench
