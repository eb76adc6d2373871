#pragma once

#include <cstddef>
#include <cstdint>

#include "osc/Export.h"
#include "osc/OscWireFormat.h"

namespace osc {

// What BeginMessage takes: the address pattern (copied, so it need live only during the
// call; not validated) and the address's numeric id from the address map. A non-zero id
// becomes the message's first argument, an int32; 0 means none.
struct MessageBegin {
    const char* address;
    std::int32_t id;
};

// Writes one OSC packet, a message or a bundle nested to any depth, into a buffer that the
// caller owns, in one forward pass and without heap memory. Every step that would make the
// finished packet longer than the buffer throws OutOfBufferMemoryException before it
// writes anything (only a non-zero id that does not fit leaves its message open, without
// arguments), so no byte outside the buffer is ever touched. The open message's
// type tags are stacked at the far end of the buffer until EndMessage moves them into
// place; the chain of open elements lives in the elements' own size slots.
class KORVANE_OSC_API OutboundPacketStream {
public:
    // buffer must not be null; it needs no particular alignment. Element sizes on the wire
    // and the offsets kept in open size slots are 32-bit, so of a larger buffer only the
    // first 0xFFFFFFFF bytes are used.
    OutboundPacketStream(char* buffer, std::size_t capacity) noexcept;

    OutboundPacketStream(const OutboundPacketStream&) = delete;
    OutboundPacketStream& operator=(const OutboundPacketStream&) = delete;

    OutboundPacketStream& BeginBundle(TimeTag timeTag);
    OutboundPacketStream& BeginImmediateBundle();
    OutboundPacketStream& BeginMessage(const MessageBegin& record);
    OutboundPacketStream& AppendInt32(std::int32_t value);
    OutboundPacketStream& AppendFloat(float value);
    OutboundPacketStream& EndMessage();
    OutboundPacketStream& EndBundle();

    // The packet's bytes; a finished packet once every opened element has been closed.
    const char* PacketStart() const noexcept { return bufferBegin_; }

    // The length the packet will have once every open element is closed: while a message
    // is open this already counts the room its type-tag string will take.
    std::size_t PacketSize() const noexcept;

private:
    void EnsureBundleRoom() const;
    void EnsureMessageRoom(std::size_t addressLength) const;
    void EnsureArgumentRoom() const;
    char* OpenElement() noexcept;  // returns where the element's contents begin
    void CloseElement(char* elementEnd) noexcept;
    void AppendArgument(char tag, std::uint32_t bits);

    // bufferBegin_ <= elementCursor_ <= argumentEnd_ <= typeTagTop_ <= bufferEnd_. While a
    // message with n tags is open, argumentEnd_ + RoundUpTo4(n + 2) <= bufferEnd_, so the
    // arguments still fit once the type-tag string is inserted before them.
    char* bufferBegin_;
    char* bufferEnd_;
    char* typeTagTop_;      // bottom of the open message's tag stack, which grows down from
                            // bufferEnd_ (first tag at bufferEnd_ - 1); bufferEnd_ when empty
    char* elementCursor_;   // end of the finished bytes, or the end of the open message's address
    char* argumentEnd_;     // one past the last byte written at the front
    char* elementSizePtr_;  // innermost open element's size slot; bufferBegin_ for the
                            // top-level element; null when no element is open. Each open
                            // slot holds the offset of the enclosing element's slot
    bool messageOpen_;
};

}  // namespace osc
