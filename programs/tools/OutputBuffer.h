#pragma once

#include <cstddef>
#include <memory>

namespace korvane::tools {

// A fixed buffer in front of a writer, so that a flood of short lines costs few writes.
// Appends that do not fit flush what is held and go on; Flush writes only when something is
// held, so it can be called before every wait at no cost when there is nothing to say.
class OutputBuffer {
public:
    // Called with the held bytes, never with none; must write all of them.
    using Writer = void (*)(void* context, const char* data, std::size_t size);

    static constexpr std::size_t kDefaultCapacity = 64 * 1024;

    OutputBuffer(Writer writer, void* context, std::size_t capacity = kDefaultCapacity);
    ~OutputBuffer();

    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;

    void Append(const char* data, std::size_t size);
    void Append(char c) {
        if (size_ == capacity_) {
            Flush();
        }
        buffer_[size_++] = c;
    }

    // Room for size bytes (at most the capacity) at the returned position, flushing first
    // if needed; Commit tells how many were written there.
    char* Reserve(std::size_t size);
    void Commit(std::size_t size) noexcept { size_ += size; }

    void Flush();

    std::size_t HeldSize() const noexcept { return size_; }
    std::size_t Capacity() const noexcept { return capacity_; }

private:
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_;
    std::size_t size_ = 0;
    Writer writer_;
    void* context_;
};

}  // namespace korvane::tools
