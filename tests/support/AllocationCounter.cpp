#include "tests/support/AllocationCounter.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

std::atomic<std::uint64_t> allocations{0};
// The count of the allocation that is to fail, 0 for none.
std::atomic<std::uint64_t> failing{0};

void CountOrFail() {
    const std::uint64_t count = allocations.fetch_add(1, std::memory_order_relaxed) + 1;
    if (count == failing.load(std::memory_order_relaxed)) {
        throw std::bad_alloc();
    }
}

void* CountedAllocate(std::size_t size) {
    CountOrFail();
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

// Over-aligned blocks come from malloc too, since not every C run time has aligned_alloc
// (Windows' has not): the block is over-allocated, the result aligned within it, and the
// block's own address kept in the word just before the result for the aligned delete.
void* CountedAllocateAligned(std::size_t size, std::align_val_t alignment) {
    CountOrFail();
    const std::size_t align = static_cast<std::size_t>(alignment);
    void* block = std::malloc((size == 0 ? 1 : size) + align + sizeof(void*));
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block) + sizeof(void*);
    void* aligned = reinterpret_cast<void*>((start + align - 1) / align * align);
    std::memcpy(static_cast<char*>(aligned) - sizeof(void*), &block, sizeof block);
    return aligned;
}

void FreeAligned(void* p) noexcept {
    if (p == nullptr) {
        return;
    }
    void* block;
    std::memcpy(&block, static_cast<char*>(p) - sizeof(void*), sizeof block);
    std::free(block);
}

}  // namespace

namespace korvane_test {
std::uint64_t HeapAllocationCount() noexcept {
    return allocations.load();
}

AllocationFailure::AllocationFailure(std::uint64_t n) noexcept
    : failing_(allocations.load() + n + 1) {
    failing.store(failing_);
}
AllocationFailure::~AllocationFailure() {
    failing.store(0);
}
bool AllocationFailure::Failed() const noexcept {
    return allocations.load() >= failing_;
}
}  // namespace korvane_test

void* operator new(std::size_t size) {
    return CountedAllocate(size);
}
void* operator new[](std::size_t size) {
    return CountedAllocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // An exception leaving a noexcept function would terminate the program, so failure becomes
    // null.
    try {
        return CountedAllocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return CountedAllocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return CountedAllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return CountedAllocateAligned(size, alignment);
}

void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
// p usually lies inside its malloc block, so free cannot take it directly.
void operator delete(void* p, std::align_val_t) noexcept {
    FreeAligned(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    FreeAligned(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    FreeAligned(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    FreeAligned(p);
}
