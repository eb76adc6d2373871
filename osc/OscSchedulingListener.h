#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ip/IpEndpoint.h"
#include "ip/PacketListener.h"
#include "ip/Scheduler.h"
#include "ip/TimerHandler.h"
#include "osc/Export.h"
#include "osc/OscInboundBundle.h"
#include "osc/OscPacketListener.h"
#include "osc/OscTimeTag.h"
#include "osc/OscWireFormat.h"

namespace osc {

// Acts on bundles' time tags: placed in front of any OscPacketListener, it holds each bundle
// whose time lies ahead and hands its messages on when they are due.
//
// A datagram that is a message, valid or not, goes straight to the downstream listener's
// OnPacket, which validates it. A bundle is validated whole first, and only here; one that
// fails goes straight to OnPacket too (the downstream's own error handling reports it, and
// checks it again up to its fault), so nothing invalid is ever stored. A bundle is due at
// its time tag, a nested bundle at the later of its own tag and its parent's; the immediate
// tag and the tag 0 mean "at once". A bundle due at arrival whose nested bundles are all due
// too goes to OnPacket as well, handed over validated (OscPacketListener::OnValidatedPacket).
// Otherwise every bundle due later is copied into the store, and its messages, with those
// of nested bundles due no later, are handed on one by one in packet order, with the
// endpoint they came from, through the downstream's OnValidatedMessage
// (osc/OscValidatedMessageListener.h: a Dispatcher dispatches them, any other listener
// passes them to OnMessage unless it implements that itself), each group handed on at one
// moment as one delivery. Bundles due at the same time are handed on in order of arrival
// (nested ones of one datagram in packet order). Held bundles that are due when a datagram
// arrives are handed on before it, whether or not their timer has fired yet.
//
// Time tags are wall-clock (NTP) times. Each is mapped onto the scheduler's monotonic clock
// when its datagram arrives, by its distance from the wall clock then, rounded up to the
// next microsecond, from a reading of the scheduler's clock taken after the wall clock's plus
// a microsecond for its floor: so nothing is due before its time, and a bundle is due late
// by what passes between the two readings. A tag is taken for the instant nearest to that
// wall-clock time it can denote (within 68 years either way), so the NTP era's rollover
// needs nothing special. A due time beyond the end of the scheduler's clock is its last
// value. Later changes of the wall clock do not move a held bundle.
//
// The store is sized in bytes once, at construction: each held bundle takes its own size
// plus kRecordOverhead bytes of it, and nothing is allocated after construction. A datagram
// whose held bundles do not fit, because the store is full or too small, is handed to
// OnPacket at once, whole, and counted in DeliveredEarlyCount(). The listener keeps at most
// one timer of the scheduler pending, for the earliest held bundle. When the scheduler has
// no timer free for it (the application holds them all), on a datagram's arrival or after a
// timer's delivery, every held bundle is handed on at once instead, and each not due yet is
// counted in DeliveredEarlyCount(). Apart from those, nothing is handed on before its time.
// Bundles still held when a run of the loop stops stay held and are handed on by a later
// run, when that timer fires.
//
// Two policies, set at construction, bound what is held (Policy; the defaults keep neither
// bound). A datagram whose furthest held bundle would be due more than the horizon after
// its arrival is handed on at once, whole, or dropped, and counted in
// BeyondHorizonCount(): a horizon of 0 turns scheduling off. A datagram whose top-level
// bundle's tag lies more than the lateness before its arrival on the wall clock is late:
// it is handed on as usual (its bundle being due already), or dropped, and counted in
// LateCount(). Nested bundles take their datagram's decision. The immediate tag and the
// tag 0 are never late, nor beyond the horizon.
//
// Errors: what the downstream throws leaves OnPacket, or the timer callback and so the loop.
// A held bundle whose delivery a throw interrupted keeps the rest of its messages (the
// message that threw counts as handed on; a bundle with none left is no longer held), and
// they come first when the timer next fires. Should no timer be free as the throw leaves,
// the next datagram's arrival sets it or hands them on at once.
//
// Runs on the loop's thread. The downstream listener and the scheduler are not owned and
// must outlive the listener. The downstream must not call back into the listener while a
// message is handed to it (asserted).
class KORVANE_OSC_API SchedulingListener : public PacketListener, private TimerHandler {
public:
    // The wall clock that time tags are measured against.
    using WallClock = TimeTag (*)();

    // Store bytes each held bundle takes beyond its own size: its bookkeeping, and the
    // padding of the copy to a multiple of 8 bytes (at most 4, bundle sizes being multiples
    // of 4).
    static constexpr std::size_t kRecordOverhead = 72 + 4;

    // What becomes of a datagram beyond the horizon, or late.
    enum class Action { kDeliver, kDrop };
    struct Policy {
        // No horizon: a bundle is held however far ahead it is due.
        static constexpr std::int64_t kNoHorizon = -1;
        std::int64_t horizonUs = kNoHorizon;  // at least 0, or kNoHorizon
        Action beyondHorizon = Action::kDeliver;
        std::int64_t latenessUs = 0;  // at least 0
        Action late = Action::kDeliver;
    };

    // Allocates the store of storeBytes bytes and its index, the listener's only
    // allocations. A store of 0 bytes holds nothing: every future bundle is counted and
    // handed on at once. A horizon below 0 other than kNoHorizon, or a negative lateness,
    // throws std::invalid_argument.
    SchedulingListener(OscPacketListener& downstream, Scheduler& scheduler, std::size_t storeBytes,
                       WallClock wallClock = &CurrentTimeTag);
    SchedulingListener(OscPacketListener& downstream, Scheduler& scheduler, std::size_t storeBytes,
                       const Policy& policy, WallClock wallClock = &CurrentTimeTag);
    // Cancels the pending timer; what is still held is dropped silently.
    ~SchedulingListener() override;

    SchedulingListener(const SchedulingListener&) = delete;
    SchedulingListener& operator=(const SchedulingListener&) = delete;

    void OnPacket(const char* data, std::int32_t size, const IpEndpoint& remoteEndpoint) override;

    // Drops every held bundle without handing on its messages, cancels the pending timer,
    // and returns how many bundles were held (a nested bundle due later than its parent
    // counts on its own).
    std::size_t DropHeld() noexcept;

    std::size_t HeldBundleCount() const noexcept { return index_.size(); }
    // Store bytes taken by the held bundles; never more than StoreBytes().
    std::size_t HeldBytes() const noexcept { return liveBytes_; }
    std::size_t StoreBytes() const noexcept { return capacity_; }
    // Datagrams with bundles due later that were handed on at once because the store could
    // not take them, and held bundles handed on before their time because the scheduler had
    // no timer free.
    std::uint64_t DeliveredEarlyCount() const noexcept { return deliveredEarly_; }
    // Datagrams beyond the horizon, and late ones, whether handed on or dropped.
    std::uint64_t BeyondHorizonCount() const noexcept { return beyondHorizon_; }
    std::uint64_t LateCount() const noexcept { return late_; }
    const Policy& GetPolicy() const noexcept { return policy_; }

private:
    // Where a datagram's tags are measured from: the scheduler's clock and the wall clock at
    // its arrival.
    struct Arrival {
        std::int64_t time;
        TimeTag wallTime;
    };

    // One held bundle: its place in the store and its place in the order of delivery.
    struct IndexEntry {
        std::int64_t due;
        std::uint64_t sequence;  // arrival order, and packet order within a datagram
        std::size_t record;      // offset of its record in the store
    };

    // What a datagram would add to the store.
    struct Plan {
        std::size_t records = 0;
        std::size_t bytes = 0;
        std::int64_t latest = 0;  // the furthest due time of the groups to hold
    };

    // A walk over one group's messages: those before skip were handed on already.
    struct Progress {
        std::int32_t seen;
        std::int32_t skip;
        std::size_t record;  // whose count of handed-on messages to keep up, or kNoRecord
    };
    static constexpr std::size_t kNoRecord = static_cast<std::size_t>(-1);

    void OnTimer() override;

    void HandleBundle(const char* data, std::int32_t size, const IpEndpoint& remoteEndpoint);
    // Hands on every held bundle due at now, earliest first, then sets the timer for the
    // rest (or hands them on, without a timer); when a handler throws, sets the timer if it
    // can before the exception leaves.
    void DeliverDue(std::int64_t now);
    // Hands on every held bundle at once, counting those not due yet as delivered early.
    void HandOnAll();
    // Hands on the rest of the earliest held bundle and removes it; when a handler throws,
    // removes it only if nothing of it is left to hand on.
    void DeliverFront();
    bool HandedOnWhole(const IndexEntry& entry) const;
    void DeliverRecord(const IndexEntry& entry);
    void DeliverGroup(const InboundBundle& bundle, std::int64_t due, const Arrival& arrival,
                      const IpEndpoint& remoteEndpoint, Progress& progress);
    void HandOn(const InboundMessage& message, const IpEndpoint& remoteEndpoint);

    static bool DueLater(const IndexEntry& a, const IndexEntry& b) noexcept;
    // Whether a bundle with this tag, arriving at wallTime, is late by the policy.
    bool IsLate(TimeTag tag, TimeTag wallTime) const noexcept;
    static std::int64_t DueTime(TimeTag tag, const Arrival& arrival) noexcept;
    static std::int64_t NestedDueTime(const InboundBundle& bundle, std::int64_t parentDue,
                                      const Arrival& arrival) noexcept;
    static std::int32_t GroupMessageCount(const InboundBundle& bundle, std::int64_t due,
                                          const Arrival& arrival);
    static void PlanLaterGroups(const InboundBundle& bundle, std::int64_t due,
                                const Arrival& arrival, Plan& plan);
    void StoreLaterGroups(const InboundBundle& bundle, std::int64_t due, const Arrival& arrival,
                          const IpEndpoint& remoteEndpoint);
    void StoreRecord(const char* contents, std::int32_t size, std::int64_t due,
                     const Arrival& arrival, const IpEndpoint& remoteEndpoint);
    void RemoveFront() noexcept;
    void Compact() noexcept;

    // Sets the one timer for the earliest held bundle, cancelling one set for another time;
    // throws what the scheduler throws.
    void ArmTimer();
    // Returns false when the scheduler refused the timer.
    bool ArmTimerIfPossible() noexcept;
    // What waits with no timer to hand it on would wait for ever: it goes at once.
    void ArmTimerOrHandOnAll();
    void CancelTimer() noexcept;

    OscPacketListener& downstream_;
    Scheduler& scheduler_;
    const WallClock wallClock_;
    const Policy policy_;

    // The store: records laid end to end in order of arrival from offset 0 to used_, each a
    // header and a copy of one bundle. Delivered records stay in place, marked dead, until a
    // record does not fit after used_; the live ones are then moved to the front. Invariant:
    // liveBytes_ <= used_ <= capacity_.
    const std::size_t capacity_;
    std::unique_ptr<char[]> store_;
    std::size_t used_ = 0;
    std::size_t liveBytes_ = 0;

    // One entry per live record, a heap whose front is the earliest (due, sequence). Its
    // capacity, reserved at construction, is the most records the store can hold.
    std::vector<IndexEntry> index_;
    std::uint64_t nextSequence_ = 0;

    Scheduler::TimerId timer_ = Scheduler::kNoTimer;
    std::int64_t timerDue_ = 0;

    std::uint64_t deliveredEarly_ = 0;
    std::uint64_t beyondHorizon_ = 0;
    std::uint64_t late_ = 0;
    bool delivering_ = false;  // a message is being handed on
};

}  // namespace osc
