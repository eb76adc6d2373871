#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

namespace korvane_test {

// An outbound stream's buffer on the heap, whose usable part ends exactly where the
// allocation ends, so that the sanitizer build reports any write past the capacity; `offset`
// bytes before it let the buffer start at an odd address. Filled with a pattern so that
// unwritten bytes show.
class TestBuffer {
public:
    explicit TestBuffer(std::size_t capacity, std::size_t offset = 0)
        : storage_(new char[offset + capacity]),
          data_(storage_.get() + offset),
          capacity_(capacity) {
        std::memset(storage_.get(), 0xA5, offset + capacity);
    }

    char* Data() const { return data_; }
    std::size_t Capacity() const { return capacity_; }
    // Every byte of the buffer, written or not.
    std::string Contents() const { return std::string(data_, capacity_); }

private:
    std::unique_ptr<char[]> storage_;
    char* data_;
    std::size_t capacity_;
};

}  // namespace korvane_test
