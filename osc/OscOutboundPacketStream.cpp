#include "osc/OscOutboundPacketStream.h"

#include <algorithm>
#include <cstring>

#include "osc/Assert.h"
#include "osc/OscException.h"

// The operations read the fields they need into locals first and write the packet's bytes
// last, for the reason given at CommitArgument (osc/OscOutboundPacketStream.h).

namespace osc {

namespace {

// RoundUpTo4 over byte counts: the checks work in std::size_t throughout.
constexpr std::size_t PaddedLength(std::size_t n) noexcept {
    return (n + 3) & ~static_cast<std::size_t>(3);
}

// The type-tag string of n tags (comma, tags, at least one NUL) takes PaddedLength(n + 2).
constexpr std::size_t TypeTagStringLength(std::size_t tagCount) noexcept {
    return PaddedLength(tagCount + 2);
}

// What one more argument needs while tagCount tags are stacked: its 4 bytes and the
// type-tag string grown by one tag.
constexpr std::size_t ArgumentRoomNeeded(std::size_t tagCount) noexcept {
    return 4 + TypeTagStringLength(tagCount + 1);
}

[[noreturn]] void ThrowAppendOutsideMessage() {
    throw MessageNotInProgressException("call to append when message is not in progress");
}

void StoreArgument(char* argument, char* tagSlot, char tag, std::uint32_t bits) noexcept {
    *tagSlot = tag;
    WriteBigEndian32(argument, bits);
}

// Copies n bytes between places that do not overlap. OSC addresses and strings are short,
// and for them a library call costs more than the copy: up to 16 bytes take two fixed-size
// copies that overlap in the middle when n is not a power of two.
inline void CopyBytes(char* destination, const char* source, std::size_t n) noexcept {
    if (n > 16) {
        std::memcpy(destination, source, n);
    } else if (n >= 8) {
        std::memcpy(destination, source, 8);
        std::memcpy(destination + n - 8, source + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(destination, source, 4);
        std::memcpy(destination + n - 4, source + n - 4, 4);
    } else if (n != 0) {
        destination[0] = source[0];
        destination[n / 2] = source[n / 2];
        destination[n - 1] = source[n - 1];
    }
}

// The length of a NUL-terminated string, looked for no further than limit bytes; limit
// when there is no NUL before. memchr stops at the first NUL, so it reads nothing beyond
// the string, and even for short strings it beats a loop over the bytes.
std::size_t BoundedLength(const char* string, std::size_t limit) noexcept {
    const void* const nul = std::memchr(string, '\0', limit);
    return nul == nullptr ? limit
                          : static_cast<std::size_t>(static_cast<const char*>(nul) - string);
}

// The 8 bytes at source in reverse order: read with the first byte least significant and
// stored with the most significant first. Compilers turn this into a load, a byte swap and
// a store.
void StoreReversed8(char* destination, const char* source) noexcept {
    const auto byte = [source](int i) {
        return static_cast<std::uint64_t>(static_cast<unsigned char>(source[i])) << (8 * i);
    };
    WriteBigEndian64(destination,
                     byte(0) | byte(1) | byte(2) | byte(3) | byte(4) | byte(5) | byte(6) | byte(7));
}

// The same for 4 bytes.
void StoreReversed4(char* destination, const char* source) noexcept {
    const auto byte = [source](int i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(source[i])) << (8 * i);
    };
    WriteBigEndian32(destination, byte(0) | byte(1) | byte(2) | byte(3));
}

// The buffer is nearly full and the arguments' new place overlaps the stacked tags.
// Reversing everything from the arguments to the buffer's end puts the tags first and in
// order, the free bytes next and the arguments last, reversed; the arguments are reversed
// back and moved down to their place after the type-tag string, and the tags up by one
// for the comma. Constant stack, whatever the number of tags.
// Out of line: the rare case, whose calls would otherwise cost EndMessage's usual path the
// registers it saves.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
void InsertTypeTagsInPlace(char* tagString, std::size_t argumentLength, std::size_t freeLength,
                           std::size_t tagCount, char* bufferEnd) noexcept {
    const std::size_t tagStringLength = TypeTagStringLength(tagCount);
    std::reverse(tagString, bufferEnd);
    char* const arguments = tagString + tagCount + freeLength;
    std::reverse(arguments, bufferEnd);
    std::memmove(tagString + tagStringLength, arguments, argumentLength);
    std::memmove(tagString + 1, tagString, tagCount);
    tagString[0] = ',';
    std::memset(tagString + 1 + tagCount, 0, tagStringLength - 1 - tagCount);
}

}  // namespace

void OutboundPacketStream::RefuseNullBuffer() noexcept {
    KORVANE_ASSERT_TEXT(false, "buffer != nullptr");
}

void OutboundPacketStream::ThrowOutOfBufferMemory() {
    throw OutOfBufferMemoryException("out of buffer memory");
}

void OutboundPacketStream::ThrowMessageInProgress() {
    throw MessageInProgressException(
        "opening or closing bundle or message while message is in progress");
}

void OutboundPacketStream::ThrowPacketComplete() {
    throw PacketCompleteException("packet already complete");
}

void OutboundPacketStream::ThrowBundleNotInProgress() {
    throw BundleNotInProgressException("call to EndBundle when bundle is not in progress");
}

// The checks compare what a step needs with the room that is left (capacity minus
// PacketSize, never negative), so no sum can wrap however long the address is.

void OutboundPacketStream::EnsureMessageRoom(std::size_t addressLength) const {
    const std::size_t room = static_cast<std::size_t>(bufferEnd_ - argumentEnd_);
    // Size slot, the padded address (addressLength + 1 + 0..3 NULs) and the smallest
    // type-tag string, a comma and three NULs; everything but addressLength is small.
    const std::size_t padding = 3 - (addressLength & 3);
    const std::size_t overhead = (elementSizePtr_ != nullptr ? 4 : 0) + 1 + padding + 4;
    if (addressLength > room || room - addressLength < overhead) {
        ThrowOutOfBufferMemory();
    }
}

OutboundPacketStream& OutboundPacketStream::BeginMessage(const MessageBegin& record) {
    OpenMessage(record.address, kNulTerminated, record.id);
    return *this;
}

OutboundPacketStream& OutboundPacketStream::BeginMessage(const char* address) {
    OpenMessage(address, kNulTerminated, 0);
    return *this;
}

void OutboundPacketStream::BeginMessageFromView(const char* address, std::size_t length) {
    OpenMessage(address, length, 0);
}

// The message's start once its address's length is known: the checks that may fail first,
// then the address and the id written.
inline void OutboundPacketStream::StartMessage(const char* address, std::size_t addressLength,
                                               std::int32_t id) {
    char* const bufferEnd = bufferEnd_;
    EnsureMessageRoom(addressLength);
    char* const destination = OpenElement();
    char* const addressEnd = destination + PaddedLength(addressLength + 1);
    elementCursor_ = addressEnd;
    argumentEnd_ = addressEnd;
    typeTagTop_ = bufferEnd;
    openLevels_ = 1;
    // The last 4-byte group holds the terminating NUL and the padding.
    std::memset(addressEnd - 4, 0, 4);
    CopyBytes(destination, address, addressLength);
    // AppendInt32(id) on the message just opened, from the values at hand. Only now, so
    // that an id that does not fit leaves the message open, without arguments.
    if (id != 0) {
        if (ArgumentRoomNeeded(0) > static_cast<std::size_t>(bufferEnd - addressEnd)) {
            ThrowOutOfBufferMemory();
        }
        StoreArgument(addressEnd, bufferEnd - 1, 'i', static_cast<std::uint32_t>(id));
        typeTagTop_ = bufferEnd - 1;
        argumentEnd_ = addressEnd + 4;
    }
}

void OutboundPacketStream::OpenMessage(const char* address, std::size_t length, std::int32_t id) {
    KORVANE_ASSERT(address != nullptr || (length == 0 && id == 0));
    if (openLevels_ != 0) {
        ThrowMessageInProgress();
    }
    RefuseNewElement();
    // A one-character address ("/") is common enough to be worth a path of its own, which
    // calls nothing; any other is measured out of line.
    if (length == kNulTerminated && bufferEnd_ - argumentEnd_ >= 2 && address[0] != '\0' &&
        address[1] == '\0') {
        StartMessage(address, 1, id);
        return;
    }
    OpenMeasuredMessage(address, length, id);
}

// Out of line, so that the one-character path above saves no registers for its calls.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
void OutboundPacketStream::OpenMeasuredMessage(const char* address, std::size_t length,
                                               std::int32_t id) {
    std::size_t addressLength = length;
    if (length == kNulTerminated) {
        // The address is scanned no further than the room left: a longer one cannot fit
        // anyway.
        addressLength = BoundedLength(address, static_cast<std::size_t>(bufferEnd_ - argumentEnd_));
    } else if (length != 0 && std::memchr(address, '\0', length) != nullptr) {
        // A view's length is its own; the wire would end the address at the NUL.
        throw StringHoldsNulException("string holds a NUL byte");
    }
    StartMessage(address, addressLength, id);
}

void OutboundPacketStream::RefuseArgumentOutsideMessage() const {
    if (openLevels_ == 0) {
        ThrowAppendOutsideMessage();
    }
}

// The room for the data and for the type-tag string grown by one tag, compared as counts
// so that no size can wrap.
void OutboundPacketStream::EnsureArgumentRoom(std::size_t dataSize) const {
    RefuseArgumentOutsideMessage();
    const std::size_t room = static_cast<std::size_t>(bufferEnd_ - argumentEnd_);
    const std::size_t tagCount = static_cast<std::size_t>(bufferEnd_ - typeTagTop_);
    if (dataSize > room || room - dataSize < TypeTagStringLength(tagCount + 1)) {
        ThrowOutOfBufferMemory();
    }
}

void OutboundPacketStream::AppendPaddedString(char tag, const char* data, std::size_t length) {
    // A string as long as the room cannot fit with its NUL; refusing it here also keeps
    // length + 1 from wrapping.
    if (length >= static_cast<std::size_t>(bufferEnd_ - argumentEnd_)) {
        ThrowOutOfBufferMemory();
    }
    const std::size_t paddedLength = PaddedLength(length + 1);
    const ArgumentPlace place = PlaceArgument(paddedLength);
    // The last 4-byte group holds the terminating NUL and the padding.
    std::memset(place.data + paddedLength - 4, 0, 4);
    CopyBytes(place.data, data, length);
    CommitArgument(place, tag, paddedLength);
}

void OutboundPacketStream::AppendTerminatedString(char tag, const char* string) {
    KORVANE_ASSERT(string != nullptr);
    RefuseArgumentOutsideMessage();
    // Scanned no further than the room left: a longer string cannot fit anyway. The scan
    // stops at the first NUL, so it reads nothing beyond the string.
    const std::size_t room = static_cast<std::size_t>(bufferEnd_ - argumentEnd_);
    const std::size_t length = BoundedLength(string, room);
    if (length == room) {
        ThrowOutOfBufferMemory();
    }
    AppendPaddedString(tag, string, length);
}

void OutboundPacketStream::AppendCheckedString(char tag, const char* data, std::size_t length) {
    KORVANE_ASSERT(data != nullptr || length == 0);
    RefuseArgumentOutsideMessage();
    if (length != 0 && std::memchr(data, '\0', length) != nullptr) {
        throw StringHoldsNulException("string holds a NUL byte");
    }
    AppendPaddedString(tag, data, length);
}

OutboundPacketStream& OutboundPacketStream::AppendString(const char* string) {
    AppendTerminatedString('s', string);
    return *this;
}

OutboundPacketStream& OutboundPacketStream::AppendString(const char* data, std::size_t length) {
    AppendCheckedString('s', data, length);
    return *this;
}

OutboundPacketStream& OutboundPacketStream::AppendSymbol(const char* string) {
    AppendTerminatedString('S', string);
    return *this;
}

OutboundPacketStream& OutboundPacketStream::AppendSymbol(const char* data, std::size_t length) {
    AppendCheckedString('S', data, length);
    return *this;
}

OutboundPacketStream& OutboundPacketStream::AppendString(std::string_view string) {
    AppendCheckedString('s', string.data(), string.size());
    return *this;
}

OutboundPacketStream& OutboundPacketStream::AppendSymbol(std::string_view symbol) {
    AppendCheckedString('S', symbol.data(), symbol.size());
    return *this;
}

OutboundPacketStream& OutboundPacketStream::AppendBlob(const void* data, std::size_t size) {
    KORVANE_ASSERT(data != nullptr || size == 0);
    RefuseArgumentOutsideMessage();
    if (size > kMaximumBlobSize) {
        throw BlobTooLongException("blob too long");
    }
    const std::size_t paddedSize = PaddedLength(size);
    const ArgumentPlace place = PlaceArgument(4 + paddedSize);
    WriteBigEndian32(place.data, static_cast<std::uint32_t>(size));
    if (size != 0) {
        std::memset(place.data + paddedSize, 0, 4);  // the last group of the data
        CopyBytes(place.data + 4, static_cast<const char*>(data), size);
    }
    CommitArgument(place, 'b', 4 + paddedSize);
    return *this;
}

// The '[' goes on the tag stack with a NUL below it that holds the place of its ']': the
// stack then counts both brackets, every later room check leaves space for the ']', and
// EndArray finds the place of the innermost open array's ']' as the first NUL above the
// stack's bottom (tags are never NUL; the places of closed arrays hold their ']').
OutboundPacketStream& OutboundPacketStream::BeginArray() {
    RefuseArgumentOutsideMessage();
    if (openLevels_ == 1 + kMaxArrayDepth) {
        throw ArrayTooDeepException("arrays nested too deep");
    }
    char* const tagTop = typeTagTop_;
    const std::size_t room = static_cast<std::size_t>(bufferEnd_ - argumentEnd_);
    const std::size_t tagCount = static_cast<std::size_t>(bufferEnd_ - tagTop);
    if (room < TypeTagStringLength(tagCount + 2)) {
        ThrowOutOfBufferMemory();
    }
    tagTop[-1] = '[';
    tagTop[-2] = '\0';
    typeTagTop_ = tagTop - 2;
    ++openLevels_;
    return *this;
}

// The array's tags, from its first element to the last appended, move up by one into the
// held place, and the ']' takes the bottom: the tag count, and PacketSize, stay the same.
OutboundPacketStream& OutboundPacketStream::EndArray() {
    RefuseArgumentOutsideMessage();
    if (openLevels_ == 1) {
        throw ArrayNotInProgressException("call to EndArray when array is not in progress");
    }
    char* const tagTop = typeTagTop_;
    char* place = tagTop;
    while (*place != '\0') {
        ++place;
    }
    std::memmove(tagTop + 1, tagTop, static_cast<std::size_t>(place - tagTop));
    *tagTop = ']';
    --openLevels_;
    return *this;
}

void OutboundPacketStream::RefuseEndMessage() const {
    if (openLevels_ == 0) {
        throw MessageNotInProgressException("call to EndMessage when message is not in progress");
    }
    throw ArrayInProgressException("call to EndMessage while array is in progress");
}

OutboundPacketStream& OutboundPacketStream::EndMessage() {
    if (openLevels_ != 1) {
        RefuseEndMessage();
    }
    // [address][arguments][free][tags, last appended lowest] becomes
    // [address][',', tags in order, NULs][arguments]. The room checks made sure that the
    // arguments still fit once the type-tag string is inserted before them.
    char* const bufferEnd = bufferEnd_;
    char* const tagTop = typeTagTop_;
    char* const tagString = elementCursor_;
    char* const argumentsEnd = argumentEnd_;
    const std::size_t tagCount = static_cast<std::size_t>(bufferEnd - tagTop);
    const std::size_t tagStringLength = TypeTagStringLength(tagCount);
    const std::size_t argumentLength = static_cast<std::size_t>(argumentsEnd - tagString);
    const std::size_t freeLength = static_cast<std::size_t>(tagTop - argumentsEnd);
    char* const messageEnd = argumentsEnd + tagStringLength;
    typeTagTop_ = messageEnd;
    elementCursor_ = messageEnd;
    argumentEnd_ = messageEnd;

    if (tagStringLength <= freeLength) {
        // The common case, and always the case without arguments: the moved arguments stay
        // clear of the tag stack, so the tags are read from it after the move. Arguments
        // are whole 4-byte words, moved from the top down because the two places may
        // overlap; for a few words this beats a library call.
        for (std::size_t offset = argumentLength; offset != 0; offset -= 4) {
            std::uint32_t word;
            std::memcpy(&word, tagString + offset - 4, 4);
            std::memcpy(tagString + tagStringLength + offset - 4, &word, 4);
        }
        std::memset(tagString + tagStringLength - 4, 0, 4);
        tagString[0] = ',';
        // The stack holds tag i at bufferEnd - 1 - i: reversed 8 at a time while 8 remain,
        // then 4, then one by one. Every group read lies in the stack, every group stored
        // in the tag string.
        std::size_t i = 0;
        for (; tagCount - i >= 8; i += 8) {
            StoreReversed8(tagString + 1 + i, bufferEnd - i - 8);
        }
        if (tagCount - i >= 4) {
            StoreReversed4(tagString + 1 + i, bufferEnd - i - 4);
            i += 4;
        }
        for (; i < tagCount; ++i) {
            tagString[1 + i] = bufferEnd[-1 - static_cast<std::ptrdiff_t>(i)];
        }
    } else {
        InsertTypeTagsInPlace(tagString, argumentLength, freeLength, tagCount, bufferEnd);
    }
    KORVANE_ASSERT(elementSizePtr_ != nullptr);
    CloseElement(messageEnd);
    openLevels_ = 0;
    return *this;
}

OutboundPacketStream& OutboundPacketStream::Clear() noexcept {
    typeTagTop_ = bufferBegin_;
    elementCursor_ = bufferBegin_;
    argumentEnd_ = bufferBegin_;
    elementSizePtr_ = nullptr;
    openLevels_ = 0;
    return *this;
}

}  // namespace osc
