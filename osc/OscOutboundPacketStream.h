#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "osc/Export.h"
#include "osc/OscTypeTags.h"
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
// arguments), and a call out of order throws before it writes anything, so no byte outside
// the buffer is ever touched, whatever the order of the calls. The open message's
// type tags are stacked at the far end of the buffer until EndMessage moves them into
// place; the chain of open elements lives in the elements' own size slots.
class KORVANE_OSC_API OutboundPacketStream {
public:
    // buffer must not be null; it needs no particular alignment. A receiver takes a packet's
    // size and every element size as a signed 32-bit count, so of a larger buffer only the
    // first kMaximumPacketSize bytes are used: PacketSize always fits an int32.
    OutboundPacketStream(char* buffer, std::size_t capacity) noexcept;

    OutboundPacketStream(const OutboundPacketStream&) = delete;
    OutboundPacketStream& operator=(const OutboundPacketStream&) = delete;

    // A stream builds one packet: once its top-level element has closed, BeginBundle and
    // BeginMessage throw PacketCompleteException until Clear().
    OutboundPacketStream& BeginBundle(TimeTag timeTag);
    OutboundPacketStream& BeginImmediateBundle();
    // The address must not be null (an assertion). The record's id, when not 0, becomes the
    // first argument; the plain address form writes no id.
    OutboundPacketStream& BeginMessage(const MessageBegin& record);
    OutboundPacketStream& BeginMessage(const char* address);
    // Any other string-like address (std::string, std::string_view, ...), written from its
    // own characters and length without a copy of its own; one holding a NUL throws
    // StringHoldsNulException. A template, so that a braced record, BeginMessage({"/a", 4}),
    // deduces nothing here and stays a MessageBegin.
    template <class Address,
              std::enable_if_t<std::is_convertible_v<const Address&, std::string_view> &&
                                   !std::is_convertible_v<const Address&, const char*>,
                               int> = 0>
    OutboundPacketStream& BeginMessage(const Address& address) {
        const std::string_view view(address);
        BeginMessageFromView(view.data(), view.size());
        return *this;
    }

    // Arguments, each with its type tag; appended only between BeginMessage and EndMessage:
    // with no message open every append throws MessageNotInProgressException, before any
    // other test. A step that does not fit throws OutOfBufferMemoryException. Either way
    // nothing changes.
    OutboundPacketStream& AppendInt32(std::int32_t value);
    OutboundPacketStream& AppendFloat(float value);
    // 's' and 'S': a NUL-terminated string, or length bytes that must hold no NUL
    // (StringHoldsNulException otherwise, since the wire ends a string at its first NUL).
    OutboundPacketStream& AppendString(const char* string);
    OutboundPacketStream& AppendString(const char* data, std::size_t length);
    OutboundPacketStream& AppendSymbol(const char* string);
    OutboundPacketStream& AppendSymbol(const char* data, std::size_t length);
    // A view's characters, which must hold no NUL, as by the (data, length) forms.
    OutboundPacketStream& AppendString(std::string_view string);
    OutboundPacketStream& AppendSymbol(std::string_view symbol);
    // 'b': at most kMaximumBlobSize bytes (BlobTooLongException otherwise).
    OutboundPacketStream& AppendBlob(const void* data, std::size_t size);
    OutboundPacketStream& AppendInt64(std::int64_t value);
    OutboundPacketStream& AppendTimeTag(TimeTag timeTag);
    OutboundPacketStream& AppendDouble(double value);
    // 'c': the character's byte, unsigned, in the last of four bytes.
    OutboundPacketStream& AppendChar(char value);
    // 'r': red in the most significant byte, alpha in the least.
    OutboundPacketStream& AppendRgbaColor(std::uint32_t rgba);
    OutboundPacketStream& AppendMidiMessage(std::uint8_t port, std::uint8_t status,
                                            std::uint8_t data1, std::uint8_t data2);
    // 'T' or 'F', 'N' and 'I': a tag and no data.
    OutboundPacketStream& AppendBool(bool value);
    OutboundPacketStream& AppendNil();
    OutboundPacketStream& AppendInfinitum();

    // Arrays, '[' ... ']', around the arguments appended between the two calls, nested at
    // most kMaxArrayDepth deep. BeginArray counts both brackets in the type tags, so that
    // EndArray, like EndMessage, never needs room: an open array can always be closed.
    // With no message open both throw MessageNotInProgressException, as the appends do;
    // then BeginArray beyond the depth throws ArrayTooDeepException ("arrays nested too
    // deep") and one that does not fit OutOfBufferMemoryException, EndArray with no array
    // open ArrayNotInProgressException ("call to EndArray when array is not in
    // progress"). A failed call changes nothing. EndMessage with an array open throws
    // ArrayInProgressException ("call to EndMessage while array is in progress").
    OutboundPacketStream& BeginArray();
    OutboundPacketStream& EndArray();

    OutboundPacketStream& EndMessage();
    OutboundPacketStream& EndBundle();

    // Forgets everything written, open elements included, so that the next packet can be
    // built over the same buffer. Writes nothing.
    OutboundPacketStream& Clear() noexcept;

    // The largest blob, and the longest packet: a received packet's size is a signed 32-bit
    // count.
    static constexpr std::size_t kMaximumBlobSize = 0x7FFFFFFF;
    static constexpr std::size_t kMaximumPacketSize = 0x7FFFFFFF;

    // The packet's bytes; a finished packet once every opened element has been closed.
    const char* PacketStart() const noexcept { return bufferBegin_; }

    // The length the packet will have once every open element is closed: while a message
    // is open this already counts the room its type-tag string will take, the ']' of each
    // open array included.
    std::size_t PacketSize() const noexcept;

private:
    // Out of line, so that the inline operations stay small.
    [[noreturn]] static void RefuseNullBuffer() noexcept;
    [[noreturn]] static void ThrowOutOfBufferMemory();
    [[noreturn]] static void ThrowMessageInProgress();
    [[noreturn]] static void ThrowPacketComplete();
    [[noreturn]] static void ThrowBundleNotInProgress();

    void EnsureBundleRoom() const;
    void EnsureMessageRoom(std::size_t addressLength) const;
    char* OpenElement() noexcept;  // returns where the element's contents begin
    void CloseElement(char* elementEnd) noexcept;
    // length: the address's own, or kNulTerminated for one found by its NUL.
    static constexpr std::size_t kNulTerminated = static_cast<std::size_t>(-1);
    void OpenMessage(const char* address, std::size_t length, std::int32_t id);
    void OpenMeasuredMessage(const char* address, std::size_t length, std::int32_t id);
    void StartMessage(const char* address, std::size_t addressLength, std::int32_t id);
    void BeginMessageFromView(const char* address, std::size_t length);
    void RefuseNewElement() const;
    // Where one more argument goes: its data at the end of the arguments, its tag just
    // below the stacked ones.
    struct ArgumentPlace {
        char* data;
        char* tagSlot;
    };
    // Checks the room for one more argument of dataSize bytes and returns its place,
    // changing nothing; the caller writes the data, then calls CommitArgument. Inline, with
    // the throw out of line: it is most of what every append does. With no message open
    // the quick test always fails, so the order check costs the inline path nothing.
    ArgumentPlace PlaceArgument(std::size_t dataSize) const;
    void CommitArgument(const ArgumentPlace& place, char tag, std::size_t dataSize) noexcept;
    // The order check, then the exact room check, for when the quick one in PlaceArgument
    // cannot tell.
    void EnsureArgumentRoom(std::size_t dataSize) const;
    void RefuseArgumentOutsideMessage() const;
    [[noreturn]] void RefuseEndMessage() const;
    void AppendPaddedString(char tag, const char* data, std::size_t length);
    void AppendTerminatedString(char tag, const char* string);
    void AppendCheckedString(char tag, const char* data, std::size_t length);

    // bufferBegin_ <= elementCursor_ <= argumentEnd_ <= typeTagTop_ <= bufferEnd_. While a
    // message with n tags is open, argumentEnd_ + RoundUpTo4(n + 2) <= bufferEnd_, so the
    // arguments still fit once the type-tag string is inserted before them. With no message
    // open, typeTagTop_ == argumentEnd_: no room between them, so that every append takes
    // the out-of-line path, which refuses it.
    char* bufferBegin_;
    char* bufferEnd_;
    char* typeTagTop_;      // bottom of the open message's tag stack, which grows down from
                            // bufferEnd_ (first tag at bufferEnd_ - 1); bufferEnd_ when the
                            // open message has no tags. Each open array keeps a NUL
                            // below its '[' for the ']' to come, so the stack counts it
    char* elementCursor_;   // end of the finished bytes, or the end of the open message's address
    char* argumentEnd_;     // one past the last byte written at the front
    char* elementSizePtr_;  // innermost open element's size slot; bufferBegin_ for the
                            // top-level element; null when no element is open. Each open
                            // slot holds the offset of the enclosing element's slot. Null
                            // with elementCursor_ past bufferBegin_: the packet is complete
    // 0: no message open; 1: a message open; 1 + n: a message with n arrays open. One
    // field, so that EndMessage tells an open array from a closed one with the test it
    // makes for the open message anyway.
    int openLevels_;
};

// The constructor, the bundle's operations and what they share are inline: a packet built
// in one function, as a sender builds its packets, then keeps the stream's state in
// registers from the constructor on, and a bundle's header and size take a few stores.
inline OutboundPacketStream::OutboundPacketStream(char* buffer, std::size_t capacity) noexcept
    : bufferBegin_(buffer),
      bufferEnd_(buffer),
      typeTagTop_(buffer),
      elementCursor_(buffer),
      argumentEnd_(buffer),
      elementSizePtr_(nullptr),
      openLevels_(0) {
    // bufferBegin_ doubles as the top-level marker in elementSizePtr_.
    if (buffer == nullptr) {
        RefuseNullBuffer();
    }
    bufferEnd_ = buffer + (capacity < kMaximumPacketSize ? capacity : kMaximumPacketSize);
}

inline void OutboundPacketStream::EnsureBundleRoom() const {
    // Only called with no message open: PacketSize has no tag term.
    const std::size_t room = static_cast<std::size_t>(bufferEnd_ - argumentEnd_);
    const std::size_t needed = (elementSizePtr_ != nullptr ? 4 : 0) + 16;
    if (needed > room) {
        ThrowOutOfBufferMemory();
    }
}

inline char* OutboundPacketStream::OpenElement() noexcept {
    char* const slot = elementCursor_;
    char* const enclosing = elementSizePtr_;
    if (enclosing == nullptr) {
        elementSizePtr_ = bufferBegin_;  // top level: a packet has no size prefix
        return slot;
    }
    elementSizePtr_ = slot;
    elementCursor_ = slot + 4;
    // Until the element closes, its slot remembers where the enclosing element's slot is.
    // The slot may lie at any address, hence memcpy rather than a 32-bit store.
    const std::uint32_t enclosingOffset = static_cast<std::uint32_t>(enclosing - bufferBegin_);
    std::memcpy(slot, &enclosingOffset, sizeof enclosingOffset);
    return slot + 4;
}

inline void OutboundPacketStream::CloseElement(char* elementEnd) noexcept {
    char* const slot = elementSizePtr_;
    if (slot == bufferBegin_) {
        elementSizePtr_ = nullptr;
        return;
    }
    std::uint32_t enclosingOffset;
    std::memcpy(&enclosingOffset, slot, sizeof enclosingOffset);
    elementSizePtr_ = bufferBegin_ + enclosingOffset;
    WriteBigEndian32(slot, static_cast<std::uint32_t>(elementEnd - slot - 4));
}

// A top-level element has opened (elementCursor_ moved past bufferBegin_: every element
// takes at least 4 bytes) and closed again (nothing open).
inline void OutboundPacketStream::RefuseNewElement() const {
    if (elementSizePtr_ == nullptr && elementCursor_ != bufferBegin_) {
        ThrowPacketComplete();
    }
}

inline OutboundPacketStream& OutboundPacketStream::BeginBundle(TimeTag timeTag) {
    if (openLevels_ != 0) {
        ThrowMessageInProgress();
    }
    RefuseNewElement();
    EnsureBundleRoom();
    char* const header = OpenElement();
    elementCursor_ = header + 16;
    argumentEnd_ = header + 16;
    typeTagTop_ = header + 16;
    static constexpr char kBundleMarker[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', '\0'};
    std::memcpy(header, kBundleMarker, sizeof kBundleMarker);
    WriteBigEndian64(header + 8, timeTag);
    return *this;
}

inline OutboundPacketStream& OutboundPacketStream::BeginImmediateBundle() {
    return BeginBundle(kImmediateTimeTag);
}

inline OutboundPacketStream& OutboundPacketStream::EndBundle() {
    if (elementSizePtr_ == nullptr) {
        ThrowBundleNotInProgress();
    }
    if (openLevels_ != 0) {
        ThrowMessageInProgress();
    }
    CloseElement(elementCursor_);
    return *this;
}

inline std::size_t OutboundPacketStream::PacketSize() const noexcept {
    std::size_t size = static_cast<std::size_t>(argumentEnd_ - bufferBegin_);
    if (openLevels_ != 0) {
        // The type-tag string: the comma, the tags and 1 to 4 NULs.
        size += (static_cast<std::size_t>(bufferEnd_ - typeTagTop_) + 2 + 3) &
                ~static_cast<std::size_t>(3);
    }
    return size;
}

// The argument needs room for its data and for the type-tag string grown by one tag. With
// n tags stacked, that string of n + 1 tags (the comma, the tags, at least one NUL, padded
// to 4) takes at most n + 6 bytes, and the n tags already lie above tagTop; so 6 free bytes
// between the arguments and the stack beyond the data are always enough. That quick test
// settles nearly every append without bufferEnd_, and the exact one decides the rest.
inline OutboundPacketStream::ArgumentPlace OutboundPacketStream::PlaceArgument(
    std::size_t dataSize) const {
    char* const argument = argumentEnd_;
    char* const tagTop = typeTagTop_;
    const std::size_t free = static_cast<std::size_t>(tagTop - argument);
    if (free < 6 || free - 6 < dataSize) {
        EnsureArgumentRoom(dataSize);
    }
    return ArgumentPlace{argument, tagTop - 1};
}

// The fields are stored after every byte of the argument, the tag included. A store
// through a char pointer may alias the stream itself, so fields stored before the bytes
// would be fetched from memory again by the next append; stored after them, the compiler
// hands their values straight on, and a run of inline appends keeps the stream's state in
// registers.
inline void OutboundPacketStream::CommitArgument(const ArgumentPlace& place, char tag,
                                                 std::size_t dataSize) noexcept {
    *place.tagSlot = tag;
    typeTagTop_ = place.tagSlot;
    argumentEnd_ = place.data + dataSize;
}

inline OutboundPacketStream& OutboundPacketStream::AppendInt32(std::int32_t value) {
    const ArgumentPlace place = PlaceArgument(4);
    WriteBigEndian32(place.data, static_cast<std::uint32_t>(value));
    CommitArgument(place, 'i', 4);
    return *this;
}

inline OutboundPacketStream& OutboundPacketStream::AppendFloat(float value) {
    const ArgumentPlace place = PlaceArgument(4);
    WriteBigEndian32(place.data, FloatToBits(value));
    CommitArgument(place, 'f', 4);
    return *this;
}

inline OutboundPacketStream& OutboundPacketStream::AppendInt64(std::int64_t value) {
    const ArgumentPlace place = PlaceArgument(8);
    WriteBigEndian64(place.data, static_cast<std::uint64_t>(value));
    CommitArgument(place, 'h', 8);
    return *this;
}

inline OutboundPacketStream& OutboundPacketStream::AppendTimeTag(TimeTag timeTag) {
    const ArgumentPlace place = PlaceArgument(8);
    WriteBigEndian64(place.data, timeTag);
    CommitArgument(place, 't', 8);
    return *this;
}

inline OutboundPacketStream& OutboundPacketStream::AppendDouble(double value) {
    const ArgumentPlace place = PlaceArgument(8);
    WriteBigEndian64(place.data, DoubleToBits(value));
    CommitArgument(place, 'd', 8);
    return *this;
}

inline OutboundPacketStream& OutboundPacketStream::AppendChar(char value) {
    const ArgumentPlace place = PlaceArgument(4);
    // Through unsigned char, so that a negative char is not sign-extended.
    WriteBigEndian32(place.data, static_cast<unsigned char>(value));
    CommitArgument(place, 'c', 4);
    return *this;
}

inline OutboundPacketStream& OutboundPacketStream::AppendRgbaColor(std::uint32_t rgba) {
    const ArgumentPlace place = PlaceArgument(4);
    WriteBigEndian32(place.data, rgba);
    CommitArgument(place, 'r', 4);
    return *this;
}

inline OutboundPacketStream& OutboundPacketStream::AppendMidiMessage(std::uint8_t port,
                                                                     std::uint8_t status,
                                                                     std::uint8_t data1,
                                                                     std::uint8_t data2) {
    const ArgumentPlace place = PlaceArgument(4);
    unsigned char* const data = reinterpret_cast<unsigned char*>(place.data);
    data[0] = port;
    data[1] = status;
    data[2] = data1;
    data[3] = data2;
    CommitArgument(place, 'm', 4);
    return *this;
}

inline OutboundPacketStream& OutboundPacketStream::AppendBool(bool value) {
    CommitArgument(PlaceArgument(0), value ? 'T' : 'F', 0);
    return *this;
}

inline OutboundPacketStream& OutboundPacketStream::AppendNil() {
    CommitArgument(PlaceArgument(0), 'N', 0);
    return *this;
}

inline OutboundPacketStream& OutboundPacketStream::AppendInfinitum() {
    CommitArgument(PlaceArgument(0), 'I', 0);
    return *this;
}

}  // namespace osc
