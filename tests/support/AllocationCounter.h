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

// Makes the allocation n (counted from 0) made while the object lives fail: that call of
// operator new throws std::bad_alloc (its nothrow forms return null). One at a time.
class AllocationFailure {
public:
    explicit AllocationFailure(std::uint64_t n) noexcept;
    ~AllocationFailure();
    AllocationFailure(const AllocationFailure&) = delete;
    AllocationFailure& operator=(const AllocationFailure&) = delete;

    // Whether that allocation has been reached (and so failed).
    bool Failed() const noexcept;

private:
    std::uint64_t failing_;
};

}  // namespace korvane_test
