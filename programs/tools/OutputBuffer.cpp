/*
 * Collects bytes in one fixed block and passes them to the writer when the block is full or a
 * flush is asked for. Append splits data larger than the free space over several flushes, while
 * Reserve flushes early to keep its room contiguous.
 */
#include "programs/tools/OutputBuffer.h"

#include <algorithm>
#include <cstring>

#include "osc/Assert.h"

namespace korvane::tools {

OutputBuffer::OutputBuffer(Writer writer, void* context, std::size_t capacity)
    : buffer_(new char[capacity]), capacity_(capacity), writer_(writer), context_(context) {
    KORVANE_ASSERT(capacity > 0 && writer != nullptr);
}

OutputBuffer::~OutputBuffer() = default;

void OutputBuffer::Append(const char* data, std::size_t size) {
    while (size > 0) {
        if (size_ == capacity_) {
            Flush();
        }
        // With a capacity of 10, 8 bytes held and 5 to add, 2 go in, the 10 are flushed and 3
        // remain held.
        const std::size_t part = std::min(size, capacity_ - size_);
        std::memcpy(buffer_.get() + size_, data, part);
        size_ += part;
        data += part;
        size -= part;
    }
}

char* OutputBuffer::Reserve(std::size_t size) {
    KORVANE_ASSERT(size <= capacity_);
    if (capacity_ - size_ < size) {
        Flush();
    }
    return buffer_.get() + size_;
}

void OutputBuffer::Flush() {
    if (size_ == 0) {
        return;
    }
    // Emptied first: a writer that throws must not see the same bytes again.
    const std::size_t size = size_;
    size_ = 0;
    writer_(context_, buffer_.get(), size);
}

}  // namespace korvane::tools
