#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "ip/IpEndpoint.h"
#include "ip/PacketListener.h"
#include "osc/Export.h"
#include "osc/OscDispatcher.h"
#include "osc/OscInboundBundle.h"
#include "osc/OscPacketValidation.h"
#include "osc/OscTimeTag.h"

namespace osc {

// Carries datagrams from the receive loop's thread to one other thread, a real-time one
// such as an audio callback, which dispatches their messages with a Dispatcher of its own.
//
// One producer and one consumer. The producer is the loop's thread: register the queue as
// a socket's listener (its OnPacket copies the datagram in) or call Push. The consumer is
// one other thread, which calls DispatchReady or DispatchDue. Neither side locks, waits,
// allocates or makes a system call after construction: the producer drops a datagram that
// does not fit in the room left and counts it (DroppedCount), the consumer takes what is
// there and returns.
//
// The room is a ring of bytes sized once, at construction; each datagram takes its size
// rounded up to 8 plus kRecordOverhead bytes of it, and a datagram that would cross the
// ring's end starts again at its beginning, the bytes skipped counting as taken until the
// consumer passes them: so a datagram of more than half the room can be dropped while the
// ring holds little. Give it room for many of the largest datagrams expected.
//
// Due times are time tags, on the clock the time tags are measured against: the system's
// wall clock in NTP form (osc::CurrentTimeTag, osc/OscTimeTag.h). A message outside any
// bundle, or in bundles whose tags are all the immediate tag or 0, is due at once; one in a
// bundle is due at the latest of its enclosing bundles' tags. Tags are compared as the
// nearest instants they denote (within 68 years of each other), so the NTP era's rollover
// needs nothing special.
//
// Consumer side:
// - DispatchReady dispatches every datagram that was in the queue when it was called, in
//   order of arrival, each message in packet order, whatever its due time; the handler
//   reads the message's due time from DueTime() and acts on it at the right moment.
// - DispatchDue(now) first moves every datagram in the queue into the consumer's store (its
//   bytes fixed at construction), one record per message, then dispatches every held
//   message due by now, earliest first, messages due at the same time in order of arrival
//   (packet order within a datagram); a message due at once counts as due at the now of
//   the call that takes it out of the queue. The rest stay held for a later call. A message
//   the store has no room for is dispatched at once, when it is taken out of the queue, and
//   counted in DeliveredEarlyCount() when it was not due yet.
//
// A datagram that is not valid OSC goes whole to the dispatcher's OnPacket, whose error
// handling reports it (a malformed datagram costs the exception's allocation). Messages go
// to Dispatcher::DispatchMessage (DispatchDue) or, within one delivery per datagram, to
// Dispatcher::OnValidatedMessage (DispatchReady): each datagram has the dispatcher's packet
// step budget. What a handler throws leaves the call; the datagram, or the held message,
// it came from counts as taken, and the rest of that datagram is lost.
//
// Threads: OnPacket and Push from the producer's thread only, DispatchReady, DispatchDue,
// DueTime, HeldMessageCount and DeliveredEarlyCount from the consumer's thread only; each
// side is one thread at a time, and may move to another thread with a handover that orders
// the two (a thread start or join, a mutex). DroppedCount, AcceptedCount and RoomBytes from
// any thread. A handler must not call the queue's dispatching calls (asserted).
class KORVANE_OSC_API HandoffQueue : public PacketListener {
public:
    // Ring bytes each datagram takes beyond its size: its size, where it came from, and the
    // padding to a multiple of 8 (at most 7).
    static constexpr std::size_t kRecordOverhead =
        8 + ((sizeof(IpEndpoint) + 7) & ~std::size_t{7}) + 7;
    // Store bytes each held message takes beyond its size: its bookkeeping, and the padding
    // to a multiple of 8 (at most 4, message sizes being multiples of 4).
    static constexpr std::size_t kHeldMessageOverhead =
        24 + ((sizeof(IpEndpoint) + 7) & ~std::size_t{7}) + 20 + 4;

    // Allocates the ring of roomBytes bytes (rounded up to a multiple of 8; at least 64,
    // else std::invalid_argument "hand-off room must be at least 64 bytes"), and the
    // consumer's store of storeBytes bytes with its index: the queue's only allocations. A
    // store of 0 bytes holds nothing: DispatchDue then dispatches every message at once.
    explicit HandoffQueue(std::size_t roomBytes, std::size_t storeBytes = 0);
    ~HandoffQueue() override;

    HandoffQueue(const HandoffQueue&) = delete;
    HandoffQueue& operator=(const HandoffQueue&) = delete;

    // Producer: copies the datagram in, or counts it dropped when it does not fit.
    void OnPacket(const char* data, std::int32_t size, const IpEndpoint& remoteEndpoint) override;
    // Producer: as OnPacket; returns whether the datagram was taken. A negative size is
    // dropped too.
    bool Push(const char* data, std::int32_t size, const IpEndpoint& remoteEndpoint) noexcept;

    // Consumer: dispatches every datagram queued when called; returns how many it took.
    std::size_t DispatchReady(Dispatcher& dispatcher);
    // Consumer: takes every queued datagram into the store, then dispatches the held
    // messages due by now (a time tag, see above); returns how many messages it dispatched.
    std::size_t DispatchDue(Dispatcher& dispatcher, TimeTag now);

    // Consumer, during a handler called by DispatchReady or DispatchDue: the due time of the
    // message being dispatched, kImmediateTimeTag for a message due at once.
    TimeTag DueTime() const noexcept { return dueTime_; }
    // Consumer: messages held in the store.
    std::size_t HeldMessageCount() const noexcept { return index_.size(); }
    // Consumer: messages dispatched before they were due because the store had no room.
    std::uint64_t DeliveredEarlyCount() const noexcept { return deliveredEarly_; }

    // Any thread: datagrams dropped for want of room, and datagrams taken in.
    std::uint64_t DroppedCount() const noexcept { return dropped_.load(std::memory_order_relaxed); }
    std::uint64_t AcceptedCount() const noexcept {
        return accepted_.load(std::memory_order_relaxed);
    }
    std::size_t RoomBytes() const noexcept { return room_; }
    std::size_t StoreBytes() const noexcept { return storeCapacity_; }

private:
    // A held message: where its record lies, and its place in the order of dispatch.
    struct IndexEntry {
        TimeTag key;  // its due time, or the now of the call that took it in
        std::uint64_t sequence;
        std::size_t record;
        std::size_t bytes;
    };

    // A datagram in the ring, as the consumer sees it.
    struct Slot {
        const char* data;
        std::int32_t size;
        IpEndpoint endpoint;
        std::uint64_t next;  // the read position past it
    };

    // The next datagram before end, skipping a wrap; false when there is none.
    bool Peek(std::uint64_t head, std::uint64_t end, Slot& slot) const noexcept;
    void Release(std::uint64_t next) noexcept;

    // Walks a validated bundle's messages in packet order, each with its size and due time.
    template <typename F>
    static void ForEachMessage(const InboundBundle& bundle, TimeTag due, F&& each);

    // The datagram validated whole, or nothing when it is not valid OSC.
    static std::optional<ValidatedPacket> Validate(const Slot& slot);
    // Stores the message, or dispatches it at once when the store has no room (returns 1).
    std::size_t Hold(Dispatcher& dispatcher, const InboundMessage& message, std::int32_t size,
                     TimeTag due, TimeTag now, const IpEndpoint& endpoint);
    bool Store(const InboundMessage& message, std::int32_t size, TimeTag due, TimeTag key,
               const IpEndpoint& endpoint) noexcept;
    void Compact() noexcept;
    static bool DispatchesLater(const IndexEntry& a, const IndexEntry& b) noexcept;

    // The ring. head_ and tail_ count bytes since construction; each side caches the other's
    // last value it read, on its own cache line.
    const std::size_t room_;
    std::unique_ptr<char[]> ring_;
    alignas(64) std::atomic<std::uint64_t> tail_{0};  // written by the producer
    std::uint64_t headSeen_ = 0;                      // the producer's copy of head_
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> accepted_{0};
    alignas(64) std::atomic<std::uint64_t> head_{0};  // written by the consumer
    std::uint64_t tailSeen_ = 0;                      // the consumer's copy of tail_

    // The consumer's store: records laid end to end from 0 to used_; a dispatched one stays
    // in place until a record does not fit after used_, when the live ones are moved to the
    // front. Invariant: liveBytes_ <= used_ <= storeCapacity_.
    const std::size_t storeCapacity_;
    std::unique_ptr<char[]> store_;
    std::size_t used_ = 0;
    std::size_t liveBytes_ = 0;
    std::vector<IndexEntry> index_;  // a heap, the earliest at the front; reserved at once
    std::uint64_t nextSequence_ = 0;
    std::uint64_t deliveredEarly_ = 0;
    TimeTag dueTime_ = kImmediateTimeTag;
    bool dispatching_ = false;

    static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
                  "the hand-off needs lock-free 64-bit atomics");
};

}  // namespace osc
