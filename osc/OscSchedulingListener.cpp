#include "osc/OscSchedulingListener.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>

#include <optional>

#include "osc/Assert.h"
#include "osc/OscException.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscInboundPacket.h"
#include "osc/OscPacketValidation.h"
#include "osc/detail/ValidatedCopy.h"

namespace osc {

namespace {

// The bookkeeping at the start of each record, read and written with memcpy: the store is
// plain bytes, and records move when it is compacted.
struct RecordHeader {
    std::int64_t arrivalTime;
    TimeTag arrivalWallTime;
    std::size_t movedTo;  // its offset after the compaction under way
    IpEndpoint endpoint;
    std::int32_t size;       // bytes of the bundle copy that follows the header
    std::int32_t delivered;  // messages of its group handed on so far
    std::int32_t live;
};

constexpr std::size_t kHeaderSize = (sizeof(RecordHeader) + 7) & ~std::size_t{7};
static_assert(kHeaderSize + 4 <= SchedulingListener::kRecordOverhead,
              "kRecordOverhead must cover a record's header and padding");

constexpr std::size_t RecordBytes(std::int32_t bundleSize) noexcept {
    return (kHeaderSize + static_cast<std::size_t>(bundleSize) + 7) & ~std::size_t{7};
}

// The smallest group worth holding: a bundle header and one element of a 4-byte message.
constexpr std::size_t kSmallestRecordBytes = RecordBytes(16 + 4 + 4);

// time + micros (micros >= 0), held at the clock's last value rather than past it.
std::int64_t Later(std::int64_t time, std::int64_t micros) noexcept {
    constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
    return time > kLast - micros ? kLast : time + micros;
}

RecordHeader LoadHeader(const char* store, std::size_t record) noexcept {
    RecordHeader header;
    std::memcpy(&header, store + record, sizeof header);
    return header;
}

void SaveHeader(char* store, std::size_t record, const RecordHeader& header) noexcept {
    std::memcpy(store + record, &header, sizeof header);
}

void SaveDelivered(char* store, std::size_t record, std::int32_t delivered) noexcept {
    std::memcpy(store + record + offsetof(RecordHeader, delivered), &delivered, sizeof delivered);
}

class DeliveringScope {
public:
    explicit DeliveringScope(bool& flag) noexcept : flag_(flag) { flag_ = true; }
    ~DeliveringScope() { flag_ = false; }
    DeliveringScope(const DeliveringScope&) = delete;
    DeliveringScope& operator=(const DeliveringScope&) = delete;

private:
    bool& flag_;
};

}  // namespace

bool SchedulingListener::DueLater(const IndexEntry& a, const IndexEntry& b) noexcept {
    return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;
}

SchedulingListener::SchedulingListener(OscPacketListener& downstream, Scheduler& scheduler,
                                       std::size_t storeBytes, WallClock wallClock)
    : SchedulingListener(downstream, scheduler, storeBytes, Policy{}, wallClock) {}

SchedulingListener::SchedulingListener(OscPacketListener& downstream, Scheduler& scheduler,
                                       std::size_t storeBytes, const Policy& policy,
                                       WallClock wallClock)
    : downstream_(downstream),
      scheduler_(scheduler),
      wallClock_(wallClock),
      policy_(policy),
      capacity_(storeBytes),
      store_(storeBytes > 0 ? new char[storeBytes] : nullptr) {
    KORVANE_ASSERT(wallClock != nullptr);
    if (policy.horizonUs < 0 && policy.horizonUs != Policy::kNoHorizon) {
        throw std::invalid_argument("scheduling horizon must be at least 0");
    }
    if (policy.latenessUs < 0) {
        throw std::invalid_argument("scheduling lateness must be at least 0");
    }
    index_.reserve(storeBytes / kSmallestRecordBytes);
}

SchedulingListener::~SchedulingListener() {
    CancelTimer();
}

void SchedulingListener::OnPacket(const char* data, std::int32_t size,
                                  const IpEndpoint& remoteEndpoint) {
    KORVANE_ASSERT(!delivering_);
    // Held bundles already due go first, so that the order of due times holds however the
    // loop orders its timers and its sockets. Should one of them throw, this datagram is
    // still handled before the error leaves (or the datagram's own error, if it has one).
    std::exception_ptr heldError;
    // Without a timer (an earlier attempt found the scheduler full), the held bundles get
    // one now or are handed on at once.
    if (!index_.empty()) {
        const std::int64_t now = scheduler_.Now();
        if (index_.front().due <= now || timer_ == Scheduler::kNoTimer) {
            try {
                DeliverDue(now);
            } catch (...) {
                heldError = std::current_exception();
            }
        }
    }

    if (InboundPacket(data, size).IsBundle()) {
        HandleBundle(data, size, remoteEndpoint);
    } else {
        // A message is due at once, valid or not; the downstream validates it.
        downstream_.OnPacket(data, size, remoteEndpoint);
    }
    if (heldError) {
        std::rethrow_exception(heldError);
    }
}

void SchedulingListener::HandleBundle(const char* data, std::int32_t size,
                                      const IpEndpoint& remoteEndpoint) {
    // Validated once, here: the views made from it below, what the downstream is handed
    // and the stored copies are not checked again.
    std::optional<ValidatedPacket> packet;
    try {
        packet.emplace(ValidatePacket(data, size));
    } catch (const Exception&) {
        // Its error is the downstream's to report, at once, as without scheduling: the
        // downstream checks it again, up to its fault.
        downstream_.OnPacket(data, size, remoteEndpoint);
        return;
    }
    const InboundBundle& bundle = packet->Bundle();
    // The wall clock first: the loop's clock, read after it and floored to the microsecond,
    // is then less than a microsecond before the instant the wall clock told, so a tag's
    // mapping can err only late, by what passes between the two readings.
    const TimeTag wallTime = wallClock_();
    const Arrival arrival{Later(scheduler_.Now(), 1), wallTime};
    const TimeTag tag = ReadBigEndian64(bundle.TimeTagPosition());
    if (IsLate(tag, wallTime)) {
        ++late_;
        if (policy_.late == Action::kDrop) {
            return;
        }
    }
    const std::int64_t due = DueTime(tag, arrival);
    const bool dueNow = due <= arrival.time;

    // The bundle itself is held when it is due later and has messages of its own to wait
    // (not only nested bundles due later still).
    const bool holdTop = !dueNow && GroupMessageCount(bundle, due, arrival) > 0;
    Plan plan;
    if (holdTop) {
        plan.records = 1;
        plan.bytes = RecordBytes(size);
        plan.latest = due;
    }
    PlanLaterGroups(bundle, due, arrival, plan);
    if (plan.records == 0) {
        // Everything in it is due, or it holds no message that could wait.
        downstream_.OnValidatedPacket(*packet, remoteEndpoint);
        return;
    }
    if (policy_.horizonUs != Policy::kNoHorizon && plan.latest - arrival.time > policy_.horizonUs) {
        ++beyondHorizon_;
        if (policy_.beyondHorizon == Action::kDeliver) {
            downstream_.OnValidatedPacket(*packet, remoteEndpoint);
        }
        return;
    }
    if (plan.bytes > capacity_ - liveBytes_ || plan.records > index_.capacity() - index_.size()) {
        ++deliveredEarly_;
        downstream_.OnValidatedPacket(*packet, remoteEndpoint);
        return;
    }

    // Everything that waits is stored before anything is handed on, and the timer is set
    // however the handing on ends, so that a handler's throw loses none of it.
    if (plan.bytes > capacity_ - used_) {
        Compact();
    }
    if (holdTop) {
        StoreRecord(data, size, due, arrival, remoteEndpoint);
    }
    StoreLaterGroups(bundle, due, arrival, remoteEndpoint);

    if (dueNow) {
        try {
            const DeliveringScope scope(delivering_);
            const ValidatedMessageListener::DeliveryScope delivery(downstream_);
            Progress progress{0, 0, kNoRecord};
            DeliverGroup(bundle, due, arrival, remoteEndpoint, progress);
        } catch (...) {
            ArmTimerIfPossible();
            throw;
        }
    }
    ArmTimerOrHandOnAll();
}

void SchedulingListener::OnTimer() {
    KORVANE_ASSERT(!delivering_);
    timer_ = Scheduler::kNoTimer;
    DeliverDue(scheduler_.Now());
}

void SchedulingListener::DeliverDue(std::int64_t now) {
    const ValidatedMessageListener::DeliveryScope delivery(downstream_);
    try {
        while (!index_.empty() && index_.front().due <= now) {
            DeliverFront();
        }
    } catch (...) {
        ArmTimerIfPossible();
        throw;
    }
    ArmTimerOrHandOnAll();
}

void SchedulingListener::HandOnAll() {
    // One delivery for what is handed on early (part of DeliverDue's when nested in it).
    const ValidatedMessageListener::DeliveryScope delivery(downstream_);
    const std::int64_t now = scheduler_.Now();
    try {
        while (!index_.empty()) {
            if (index_.front().due > now) {
                ++deliveredEarly_;
            }
            DeliverFront();
        }
    } catch (...) {
        ArmTimerIfPossible();
        throw;
    }
}

void SchedulingListener::DeliverFront() {
    try {
        DeliverRecord(index_.front());
    } catch (...) {
        // The interrupted bundle stays at the front with its count of handed-on messages,
        // unless the message that threw was its last.
        if (HandedOnWhole(index_.front())) {
            RemoveFront();
        }
        throw;
    }
    RemoveFront();
}

bool SchedulingListener::HandedOnWhole(const IndexEntry& entry) const {
    const RecordHeader header = LoadHeader(store_.get(), entry.record);
    const ValidatedPacket copy =
        detail::ValidatedCopy::OfBundle(store_.get() + entry.record + kHeaderSize, header.size);
    const Arrival arrival{header.arrivalTime, header.arrivalWallTime};
    return header.delivered == GroupMessageCount(copy.Bundle(), entry.due, arrival);
}

void SchedulingListener::DeliverRecord(const IndexEntry& entry) {
    const RecordHeader header = LoadHeader(store_.get(), entry.record);
    // The copy was validated before it was stored, and the store does not change while its
    // messages are handed on: the listener is not re-entered meanwhile.
    const ValidatedPacket copy =
        detail::ValidatedCopy::OfBundle(store_.get() + entry.record + kHeaderSize, header.size);
    const Arrival arrival{header.arrivalTime, header.arrivalWallTime};
    const DeliveringScope scope(delivering_);
    Progress progress{0, header.delivered, entry.record};
    DeliverGroup(copy.Bundle(), entry.due, arrival, header.endpoint, progress);
}

void SchedulingListener::DeliverGroup(const InboundBundle& bundle, std::int64_t due,
                                      const Arrival& arrival, const IpEndpoint& remoteEndpoint,
                                      Progress& progress) {
    for (InboundBundleElement element = bundle.ElementsBegin();
         element.Position() != bundle.ElementsEnd(); element = element.Next()) {
        if (element.IsBundle()) {
            const InboundBundle nested(element);
            // A nested bundle due later is a group of its own, held in its own record.
            if (NestedDueTime(nested, due, arrival) == due) {
                DeliverGroup(nested, due, arrival, remoteEndpoint, progress);
            }
            continue;
        }
        if (progress.seen++ < progress.skip) {
            continue;
        }
        // Counted before it is handed on: a message whose handler throws is not repeated.
        if (progress.record != kNoRecord) {
            SaveDelivered(store_.get(), progress.record, progress.seen);
        }
        HandOn(InboundMessage(element), remoteEndpoint);
    }
}

void SchedulingListener::HandOn(const InboundMessage& message, const IpEndpoint& remoteEndpoint) {
    downstream_.OnValidatedMessage(message, remoteEndpoint);
}

bool SchedulingListener::IsLate(TimeTag tag, TimeTag wallTime) const noexcept {
    if (tag == 0 || IsImmediateTimeTag(tag)) {
        return false;
    }
    // How long before the arrival the tag lies, in units of 2^-32 s: the nearest instant
    // it can denote, as for its due time.
    const std::uint64_t before = wallTime - tag;
    if (before == 0 ||
        before > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return false;
    }
    // The lateness in the same units, rounded down, so that a tag even a unit more than the
    // lateness before its arrival counts. Below 2^31 s, the product fits.
    const std::uint64_t lateness = static_cast<std::uint64_t>(policy_.latenessUs);
    if (lateness >= (std::uint64_t{1} << 31) * 1000000u) {
        return false;  // no tag lies further away than that
    }
    const std::uint64_t allowed =
        (lateness / 1000000u << 32) + ((lateness % 1000000u) << 32) / 1000000u;
    return before > allowed;
}

std::int64_t SchedulingListener::DueTime(TimeTag tag, const Arrival& arrival) noexcept {
    if (tag == 0 || IsImmediateTimeTag(tag)) {
        return arrival.time;
    }
    // The distance modulo 2^64, taken as signed: the nearest instant the tag can denote.
    const std::uint64_t distance = tag - arrival.wallTime;
    if (distance == 0 ||
        distance > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return arrival.time;  // due already
    }
    // Seconds below 2^31, so the product stays far inside 64 bits; the fraction (units of
    // 2^-32 s) is rounded up to whole microseconds.
    const std::uint64_t seconds = distance >> 32;
    const std::uint64_t fraction = distance & 0xFFFFFFFFu;
    const std::uint64_t micros = seconds * 1000000u + ((fraction * 1000000u + 0xFFFFFFFFu) >> 32);
    return Later(arrival.time, static_cast<std::int64_t>(micros));
}

std::int64_t SchedulingListener::NestedDueTime(const InboundBundle& bundle, std::int64_t parentDue,
                                               const Arrival& arrival) noexcept {
    return std::max(DueTime(ReadBigEndian64(bundle.TimeTagPosition()), arrival), parentDue);
}

std::int32_t SchedulingListener::GroupMessageCount(const InboundBundle& bundle, std::int64_t due,
                                                   const Arrival& arrival) {
    std::int32_t count = 0;
    for (InboundBundleElement element = bundle.ElementsBegin();
         element.Position() != bundle.ElementsEnd(); element = element.Next()) {
        if (!element.IsBundle()) {
            ++count;
        } else {
            const InboundBundle nested(element);
            if (NestedDueTime(nested, due, arrival) == due) {
                count += GroupMessageCount(nested, due, arrival);
            }
        }
    }
    return count;
}

void SchedulingListener::PlanLaterGroups(const InboundBundle& bundle, std::int64_t due,
                                         const Arrival& arrival, Plan& plan) {
    for (InboundBundleElement element = bundle.ElementsBegin();
         element.Position() != bundle.ElementsEnd(); element = element.Next()) {
        if (!element.IsBundle()) {
            continue;
        }
        const InboundBundle nested(element);
        const std::int64_t nestedDue = NestedDueTime(nested, due, arrival);
        if (nestedDue != due && GroupMessageCount(nested, nestedDue, arrival) > 0) {
            ++plan.records;
            plan.bytes += RecordBytes(element.Size());
            plan.latest = std::max(plan.latest, nestedDue);
        }
        PlanLaterGroups(nested, nestedDue, arrival, plan);
    }
}

void SchedulingListener::StoreLaterGroups(const InboundBundle& bundle, std::int64_t due,
                                          const Arrival& arrival,
                                          const IpEndpoint& remoteEndpoint) {
    for (InboundBundleElement element = bundle.ElementsBegin();
         element.Position() != bundle.ElementsEnd(); element = element.Next()) {
        if (!element.IsBundle()) {
            continue;
        }
        const InboundBundle nested(element);
        const std::int64_t nestedDue = NestedDueTime(nested, due, arrival);
        if (nestedDue != due && GroupMessageCount(nested, nestedDue, arrival) > 0) {
            StoreRecord(element.Contents(), element.Size(), nestedDue, arrival, remoteEndpoint);
        }
        StoreLaterGroups(nested, nestedDue, arrival, remoteEndpoint);
    }
}

void SchedulingListener::StoreRecord(const char* contents, std::int32_t size, std::int64_t due,
                                     const Arrival& arrival, const IpEndpoint& remoteEndpoint) {
    const std::size_t bytes = RecordBytes(size);
    // The caller has checked that the datagram fits and compacted the store if it had to.
    KORVANE_ASSERT(bytes <= capacity_ - used_);
    KORVANE_ASSERT(index_.size() < index_.capacity());
    const std::size_t record = used_;
    const RecordHeader header{arrival.time, arrival.wallTime, 0, remoteEndpoint, size, 0, 1};
    SaveHeader(store_.get(), record, header);
    std::memcpy(store_.get() + record + kHeaderSize, contents, static_cast<std::size_t>(size));
    used_ += bytes;
    liveBytes_ += bytes;
    index_.push_back(IndexEntry{due, nextSequence_++, record});
    std::push_heap(index_.begin(), index_.end(), DueLater);
}

void SchedulingListener::RemoveFront() noexcept {
    const std::size_t record = index_.front().record;
    RecordHeader header = LoadHeader(store_.get(), record);
    header.live = 0;
    SaveHeader(store_.get(), record, header);
    liveBytes_ -= RecordBytes(header.size);
    std::pop_heap(index_.begin(), index_.end(), DueLater);
    index_.pop_back();
    if (index_.empty()) {
        used_ = 0;  // nothing live: the whole store is free again without moving a byte
        liveBytes_ = 0;
    }
}

void SchedulingListener::Compact() noexcept {
    // First every live record learns where it goes, then the index follows, then the
    // records move, front to back, each to an offset no later than its own, so that a move
    // never overwrites a record still to be moved.
    std::size_t to = 0;
    for (std::size_t at = 0; at < used_;) {
        RecordHeader header = LoadHeader(store_.get(), at);
        const std::size_t bytes = RecordBytes(header.size);
        if (header.live != 0) {
            header.movedTo = to;
            SaveHeader(store_.get(), at, header);
            to += bytes;
        }
        at += bytes;
    }
    for (IndexEntry& entry : index_) {
        entry.record = LoadHeader(store_.get(), entry.record).movedTo;
    }
    for (std::size_t at = 0; at < used_;) {
        const RecordHeader header = LoadHeader(store_.get(), at);
        const std::size_t bytes = RecordBytes(header.size);
        if (header.live != 0 && header.movedTo != at) {
            std::memmove(store_.get() + header.movedTo, store_.get() + at, bytes);
        }
        at += bytes;
    }
    used_ = to;
    KORVANE_ASSERT(used_ == liveBytes_);
}

std::size_t SchedulingListener::DropHeld() noexcept {
    KORVANE_ASSERT(!delivering_);
    const std::size_t dropped = index_.size();
    index_.clear();
    used_ = 0;
    liveBytes_ = 0;
    CancelTimer();
    return dropped;
}

void SchedulingListener::ArmTimer() {
    if (index_.empty()) {
        CancelTimer();
        return;
    }
    const std::int64_t due = index_.front().due;
    if (timer_ != Scheduler::kNoTimer && timerDue_ == due) {
        return;
    }
    // Cancelled first, so that the listener never needs more than one of the scheduler's
    // timers.
    CancelTimer();
    timer_ = scheduler_.ScheduleAt(due, this);
    timerDue_ = due;
}

bool SchedulingListener::ArmTimerIfPossible() noexcept {
    try {
        ArmTimer();
        return true;
    } catch (...) {
        return false;  // the scheduler is full
    }
}

void SchedulingListener::ArmTimerOrHandOnAll() {
    if (!ArmTimerIfPossible()) {
        HandOnAll();
    }
}

void SchedulingListener::CancelTimer() noexcept {
    if (timer_ != Scheduler::kNoTimer) {
        scheduler_.Cancel(timer_);
        timer_ = Scheduler::kNoTimer;
    }
}

}  // namespace osc
