#pragma once

#include <cstdint>

namespace korvane_test {

// Calls of any form of the global operator new since the process started. Linking
// allocation_counter replaces the global operators for the whole executable.
std::uint64_t HeapAllocationCount() noexcept;

// Heap allocations made while the object lives.
class AllocationScope {
public:
    AllocationScope() noexcept : start_(HeapAllocationCount()) {}
    std::uint64_t Count() const noexcept { return HeapAllocationCount() - start_; }

private:
    std::uint64_t start_;
};

}  // namespace korvane_test
