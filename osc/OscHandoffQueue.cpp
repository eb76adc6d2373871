/*
 * Moves datagrams between two threads through a byte ring, and keeps messages that are not yet due
 * in a store that only the consumer touches. The producer writes a record and then publishes it by
 * advancing tail_; the consumer reads up to the tail it saw and gives the bytes back by advancing
 * head_. DispatchReady hands each datagram straight from the ring to the dispatcher. DispatchDue
 * first copies messages into the store, where a heap of index entries orders them, then dispatches
 * from the front of the heap while the front entry is due.
 */
#include "osc/OscHandoffQueue.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include "osc/Assert.h"
#include "osc/OscException.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscPacketValidation.h"
#include "osc/OscWireFormat.h"
#include "osc/detail/ValidatedCopy.h"

namespace osc {

namespace {

constexpr std::size_t RoundUpTo8(std::size_t n) noexcept {
    // Adding 7 and clearing the low three bits rounds up: 13 becomes 20, then 16, while 16 becomes
    // 23, then 16 again.
    return (n + 7) & ~std::size_t{7};
}

// A ring record: the datagram's size (or kWrap) in the first 4 bytes, where it came from
// at offset 8, its bytes after that. Records start at multiples of 8, so the size always
// fits before the ring's end.
constexpr std::int32_t kWrap = -1;
constexpr std::size_t kEndpointOffset = 8;
constexpr std::size_t kRingHeaderSize = kEndpointOffset + RoundUpTo8(sizeof(IpEndpoint));
// The 7 is the worst padding RoundUpTo8 can add to the datagram's bytes, so the public constant is
// an upper bound on the cost of a record.
static_assert(kRingHeaderSize + 7 == HandoffQueue::kRecordOverhead,
              "kRecordOverhead must be a ring record's header and padding");

constexpr std::size_t RingRecordBytes(std::int32_t size) noexcept {
    return kRingHeaderSize + RoundUpTo8(static_cast<std::size_t>(size));
}

constexpr std::size_t kSmallestRoom = 64;

// A store record: this header, then the message wrapped in a bundle of its own (the bundle
// header, the element's size, the message), so that the copy is viewed again without
// being checked again.
struct StoreHeader {
    IpEndpoint endpoint;
    // The value DueTime reports. The heap orders by the index entry's key instead, which differs
    // for a message due at once.
    TimeTag due;
    std::int32_t bundleSize;
};
constexpr std::size_t kStoreHeaderSize = RoundUpTo8(sizeof(StoreHeader));
// 16 bytes of bundle header (8 of marker, 8 of time tag) and 4 of element size.
constexpr std::size_t kWrapperSize = 16 + 4;
static_assert(kStoreHeaderSize + kWrapperSize + 4 <= HandoffQueue::kHeldMessageOverhead,
              "kHeldMessageOverhead must cover a store record's header and padding");

constexpr std::size_t StoreRecordBytes(std::int32_t messageSize) noexcept {
    // A 4-byte message takes the header plus 24 bytes with no padding; an 8-byte one needs 28
    // after the header and is padded to 32.
    return RoundUpTo8(kStoreHeaderSize + kWrapperSize + static_cast<std::size_t>(messageSize));
}

// The smallest message is 4 bytes (an address alone).
constexpr std::size_t kSmallestStoreRecord = StoreRecordBytes(4);

bool AtOnce(TimeTag tag) noexcept {
    return tag == 0 || tag == kImmediateTimeTag;
}

// Whether a is later than b, both real times: the nearest instants they denote.
bool IsLater(TimeTag a, TimeTag b) noexcept {
    // The unsigned difference wraps, so its sign stays right across the rollover: with a = 5 and b
    // = 3 below the wrap, a - b is 8 and a is later.
    return static_cast<std::int64_t>(a - b) > 0;
}

// The later of a parent's due time and a nested bundle's tag.
TimeTag LaterDue(TimeTag parent, TimeTag tag) noexcept {
    // A tag that means "at once" sets no limit, so the other one wins. It must not reach IsLater,
    // which is meant for real times. A bundle tagged 300 inside one tagged 500 yields 500; inside
    // an immediate one it yields 300.
    if (AtOnce(tag)) {
        return parent;
    }
    if (AtOnce(parent)) {
        return tag;
    }
    return IsLater(tag, parent) ? tag : parent;
}

// Marks the queue as dispatching for one call and asserts that no handler re-enters it. The
// destructor clears the flag even when a handler throws, so the next call can run.
class DispatchingScope {
public:
    explicit DispatchingScope(bool& flag) noexcept : flag_(flag) {
        KORVANE_ASSERT(!flag_);
        flag_ = true;
    }
    ~DispatchingScope() { flag_ = false; }
    DispatchingScope(const DispatchingScope&) = delete;
    DispatchingScope& operator=(const DispatchingScope&) = delete;

private:
    bool& flag_;
};

}  // namespace

HandoffQueue::HandoffQueue(std::size_t roomBytes, std::size_t storeBytes)
    : room_(roomBytes < kSmallestRoom ? kSmallestRoom : RoundUpTo8(roomBytes)),
      storeCapacity_(storeBytes) {
    if (roomBytes < kSmallestRoom) {
        throw std::invalid_argument("hand-off room must be at least 64 bytes");
    }
    ring_ = std::make_unique<char[]>(room_);
    if (storeCapacity_ > 0) {
        store_ = std::make_unique<char[]>(storeCapacity_);
    }
    // No record is smaller than kSmallestStoreRecord, so this many entries is the most the store
    // can hold. Store relies on it to push without reallocating.
    index_.reserve(storeCapacity_ / kSmallestStoreRecord);
}

HandoffQueue::~HandoffQueue() = default;

void HandoffQueue::OnPacket(const char* data, std::int32_t size, const IpEndpoint& remoteEndpoint) {
    static_cast<void>(Push(data, size, remoteEndpoint));
}

bool HandoffQueue::Push(const char* data, std::int32_t size,
                        const IpEndpoint& remoteEndpoint) noexcept {
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    // A negative size is given a length larger than the ring, so it fails the room check below and
    // is counted as dropped.
    const std::size_t bytes = size < 0 ? room_ + 1 : RingRecordBytes(size);
    const std::size_t offset = static_cast<std::size_t>(tail % room_);
    const std::size_t toEnd = room_ - offset;
    // A record that would cross the end starts at the beginning: the bytes before the end
    // are taken too.
    const std::size_t needed = bytes <= toEnd ? bytes : toEnd + bytes;
    // headSeen_ may be stale, but head_ only grows, so a stale copy can only understate the free
    // room. The shared head_ is therefore read only when the room looks too small.
    if (bytes > room_ || room_ - (tail - headSeen_) < needed) {
        headSeen_ = head_.load(std::memory_order_acquire);
        if (bytes > room_ || room_ - (tail - headSeen_) < needed) {
            // A plain load and store is enough because the producer is the only writer of this
            // counter.
            dropped_.store(dropped_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            return false;
        }
    }
    std::size_t at = offset;
    if (bytes > toEnd) {
        std::memcpy(ring_.get() + offset, &kWrap, sizeof kWrap);
        at = 0;
    }
    char* const record = ring_.get() + at;
    std::memcpy(record, &size, sizeof size);
    std::memcpy(record + kEndpointOffset, &remoteEndpoint, sizeof remoteEndpoint);
    if (size > 0) {
        std::memcpy(record + kRingHeaderSize, data, static_cast<std::size_t>(size));
    }
    accepted_.store(accepted_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // Must come last: the release store makes the record, and any wrap marker before it, visible
    // to a consumer that acquires this tail.
    tail_.store(tail + needed, std::memory_order_release);
    return true;
}

// Reads the record at head without consuming it. The slot's data points into the ring, so it stays
// valid only until Release is called with slot.next. A wrap marker can't be mistaken for a
// datagram, since Push refuses negative sizes.
bool HandoffQueue::Peek(std::uint64_t head, std::uint64_t end, Slot& slot) const noexcept {
    while (head != end) {
        const std::size_t offset = static_cast<std::size_t>(head % room_);
        const char* const record = ring_.get() + offset;
        std::int32_t size;
        std::memcpy(&size, record, sizeof size);
        if (size == kWrap) {
            head += room_ - offset;
            continue;
        }
        slot.data = record + kRingHeaderSize;
        slot.size = size;
        std::memcpy(&slot.endpoint, record + kEndpointOffset, sizeof slot.endpoint);
        slot.next = head + RingRecordBytes(size);
        return true;
    }
    return false;
}

void HandoffQueue::Release(std::uint64_t next) noexcept {
    // Release order ensures the consumer has finished reading these bytes before the producer,
    // which acquires head_, writes over them.
    head_.store(next, std::memory_order_release);
}

// Recursion carries the latest tag met so far down into nested bundles, so a message gets the
// latest tag along its own path and siblings do not affect each other.
template <typename F>
void HandoffQueue::ForEachMessage(const InboundBundle& bundle, TimeTag due, F&& each) {
    for (InboundBundleElement element = bundle.ElementsBegin();
         element.Position() != bundle.ElementsEnd(); element = element.Next()) {
        if (element.IsBundle()) {
            const InboundBundle nested(element);
            ForEachMessage(nested, LaterDue(due, nested.GetTimeTag()), each);
        } else {
            each(InboundMessage(element), element.Size(), due);
        }
    }
}

std::size_t HandoffQueue::DispatchReady(Dispatcher& dispatcher) {
    const DispatchingScope scope(dispatching_);
    // Taken once, so datagrams that arrive while handlers run wait for the next call and the loop
    // is bounded.
    tailSeen_ = tail_.load(std::memory_order_acquire);
    std::uint64_t head = head_.load(std::memory_order_relaxed);
    std::size_t taken = 0;
    Slot slot;
    while (Peek(head, tailSeen_, slot)) {
        // Released however the dispatch ends: the datagram counts as taken.
        struct ReleaseAtEnd {
            HandoffQueue& queue;
            std::uint64_t next;
            ~ReleaseAtEnd() { queue.Release(next); }
        } release{*this, slot.next};
        head = slot.next;
        ++taken;
        dueTime_ = kImmediateTimeTag;
        if (slot.size >= 8 && slot.data[0] == '#') {
            // Validated whole first, so that no message of a bad datagram is dispatched.
            const std::optional<ValidatedPacket> packet = Validate(slot);
            if (!packet) {
                dispatcher.OnPacket(slot.data, slot.size, slot.endpoint);
                continue;
            }
            // One scope spans the whole bundle, so its messages share a single packet step budget.
            const ValidatedMessageListener::DeliveryScope delivery(dispatcher);
            const InboundBundle& bundle = packet->Bundle();
            ForEachMessage(bundle, LaterDue(kImmediateTimeTag, bundle.GetTimeTag()),
                           [&](const InboundMessage& message, std::int32_t, TimeTag due) {
                               dueTime_ = AtOnce(due) ? kImmediateTimeTag : due;
                               dispatcher.OnValidatedMessage(message, slot.endpoint);
                           });
        } else {
            // A message, or not OSC: the dispatcher validates it and reports a bad one.
            dispatcher.OnPacket(slot.data, slot.size, slot.endpoint);
        }
    }
    dueTime_ = kImmediateTimeTag;
    return taken;
}

// The standard heap keeps the greatest element in front, so "greater" here means dispatched later.
// Equal keys fall back to the sequence number, which gives arrival order.
bool HandoffQueue::DispatchesLater(const IndexEntry& a, const IndexEntry& b) noexcept {
    return a.key != b.key ? IsLater(a.key, b.key) : a.sequence > b.sequence;
}

void HandoffQueue::Compact() noexcept {
    // Going through the records in order of position means each one moves only towards the front,
    // never onto a live record not yet moved. Live records of 96 bytes at 80 and 80 bytes at 256
    // end up at 0 and 96, with used_ at 176.
    std::sort(index_.begin(), index_.end(),
              [](const IndexEntry& a, const IndexEntry& b) { return a.record < b.record; });
    std::size_t to = 0;
    for (IndexEntry& entry : index_) {
        if (entry.record != to) {
            std::memmove(store_.get() + to, store_.get() + entry.record, entry.bytes);
            entry.record = to;
        }
        to += entry.bytes;
    }
    used_ = to;
    // Sorting by position destroyed the heap order, which the next push or pop needs.
    std::make_heap(index_.begin(), index_.end(), &DispatchesLater);
}

bool HandoffQueue::Store(const InboundMessage& message, std::int32_t messageSize, TimeTag due,
                         TimeTag key, const IpEndpoint& endpoint) noexcept {
    const std::size_t bytes = StoreRecordBytes(messageSize);
    // Checks live bytes rather than used_, since compaction can recover the gap. With a capacity
    // of 1000, used_ 904 and 504 live, a 200-byte record is accepted: Compact brings used_ to 504
    // and it goes there.
    if (liveBytes_ + bytes > storeCapacity_ || index_.size() == index_.capacity()) {
        return false;
    }
    if (used_ + bytes > storeCapacity_) {
        Compact();
    }
    char* const record = store_.get() + used_;
    StoreHeader header{endpoint, due, static_cast<std::int32_t>(kWrapperSize) + messageSize};
    std::memcpy(record, &header, sizeof header);
    char* const bundle = record + kStoreHeaderSize;
    static constexpr char kBundleMarker[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', '\0'};
    std::memcpy(bundle, kBundleMarker, sizeof kBundleMarker);
    WriteBigEndian64(bundle + 8, kImmediateTimeTag);
    WriteBigEndian32(bundle + 16, static_cast<std::uint32_t>(messageSize));
    // An OSC message begins with its address pattern, so copying messageSize bytes from there
    // takes the whole message.
    std::memcpy(bundle + kWrapperSize, message.AddressPattern(),
                static_cast<std::size_t>(messageSize));
    index_.push_back(IndexEntry{key, nextSequence_++, used_, bytes});
    std::push_heap(index_.begin(), index_.end(), &DispatchesLater);
    used_ += bytes;
    liveBytes_ += bytes;
    return true;
}

std::optional<ValidatedPacket> HandoffQueue::Validate(const Slot& slot) {
    try {
        return ValidatePacket(slot.data, slot.size);
    } catch (const Exception&) {
        // The caller then passes the datagram to the dispatcher's OnPacket, which meets the same
        // error and reports it.
        return std::nullopt;
    }
}

std::size_t HandoffQueue::Hold(Dispatcher& dispatcher, const InboundMessage& message,
                               std::int32_t size, TimeTag due, TimeTag now,
                               const IpEndpoint& endpoint) {
    const bool atOnce = AtOnce(due);
    // A message due at once is keyed by now, so it goes after held messages that were due earlier,
    // yet is still dispatched by this call. Its stored due time stays the immediate tag.
    if (Store(message, size, atOnce ? kImmediateTimeTag : due, atOnce ? now : due, endpoint)) {
        return 0;
    }
    if (!atOnce && IsLater(due, now)) {
        ++deliveredEarly_;
    }
    dueTime_ = atOnce ? kImmediateTimeTag : due;
    dispatcher.DispatchMessage(message, endpoint);
    return 1;
}

std::size_t HandoffQueue::DispatchDue(Dispatcher& dispatcher, TimeTag now) {
    const DispatchingScope scope(dispatching_);
    std::size_t dispatched = 0;
    tailSeen_ = tail_.load(std::memory_order_acquire);
    std::uint64_t head = head_.load(std::memory_order_relaxed);
    Slot slot;
    // The ring is emptied before anything held is dispatched, so a new arrival with an earlier due
    // time takes its place ahead of messages already held.
    while (Peek(head, tailSeen_, slot)) {
        struct ReleaseAtEnd {
            HandoffQueue& queue;
            std::uint64_t next;
            ~ReleaseAtEnd() { queue.Release(next); }
        } release{*this, slot.next};
        head = slot.next;
        const std::optional<ValidatedPacket> packet = Validate(slot);
        if (!packet) {
            dueTime_ = kImmediateTimeTag;
            dispatcher.OnPacket(slot.data, slot.size, slot.endpoint);
            continue;
        }
        if (!packet->IsBundle()) {
            dispatched += Hold(dispatcher, packet->Message(), slot.size, kImmediateTimeTag, now,
                               slot.endpoint);
            continue;
        }
        const InboundBundle& bundle = packet->Bundle();
        ForEachMessage(bundle, LaterDue(kImmediateTimeTag, bundle.GetTimeTag()),
                       [&](const InboundMessage& message, std::int32_t size, TimeTag due) {
                           dispatched += Hold(dispatcher, message, size, due, now, slot.endpoint);
                       });
    }
    // The front is the earliest entry, so the loop can stop at the first one not due: with now at
    // 100, keys 90 and 100 go out and 110 stays.
    while (!index_.empty() && !IsLater(index_.front().key, now)) {
        std::pop_heap(index_.begin(), index_.end(), &DispatchesLater);
        const IndexEntry entry = index_.back();
        index_.pop_back();
        // The entry is removed and its bytes given up before the handler runs, so a handler that
        // throws does not get the same message again.
        liveBytes_ -= entry.bytes;
        if (index_.empty()) {
            // With no live record left, the next Store can start from the beginning without
            // compacting.
            used_ = 0;
        }
        // The record stays in place until the next Store: nothing is stored while it is
        // dispatched.
        StoreHeader header;
        std::memcpy(&header, store_.get() + entry.record, sizeof header);
        const ValidatedPacket copy = detail::ValidatedCopy::OfBundle(
            store_.get() + entry.record + kStoreHeaderSize, header.bundleSize);
        dueTime_ = header.due;
        ++dispatched;
        dispatcher.DispatchMessage(InboundMessage(copy.Bundle().ElementsBegin()), header.endpoint);
    }
    dueTime_ = kImmediateTimeTag;
    return dispatched;
}

}  // namespace osc
