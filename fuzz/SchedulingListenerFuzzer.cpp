// Arbitrary datagrams through osc::SchedulingListener, on a fake clock that the input moves.
// The input is a store size, flags and a sequence of steps: receive a datagram, let time
// pass with the loop running (timers fire), or let time pass with it stopped. At the end the
// loop runs until nothing is left. Besides the sanitizers' checks (the store is one heap
// block of exactly its size), the target checks that
// - the bytes held never exceed the store's size;
// - every message of every valid datagram reaches the downstream exactly once, those of an
//   invalid datagram only while it is being received;
// - no message arrives before the latest time tag of the bundles around it, unless its
//   datagram was counted as one the store could not take, and none arrives later than the
//   first moment the running loop passes that time;
// - with a flag set, handlers that throw at due time lose nothing and repeat nothing;
// - with another, the downstream is a Dispatcher, reached one message at a time;
// - with a third, the scheduler has no timer free, so that every datagram's held bundles
//   are handed on at once and counted.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "ip/IpEndpoint.h"
#include "osc/OscArgumentCursor.h"
#include "osc/OscDispatcher.h"
#include "osc/OscException.h"
#include "osc/OscInboundBundle.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscInboundPacket.h"
#include "osc/OscPacketListener.h"
#include "osc/OscPacketValidation.h"
#include "osc/OscSchedulingListener.h"
#include "osc/OscWireFormat.h"
#include "tests/support/FakeScheduler.h"

namespace {

constexpr std::size_t kMaxDatagramSize = 4098;

// The wall clock at time 0 of the fake clock (in 2019); seeds put their tags near it.
constexpr osc::TimeTag kWallAtZero = 0xE000000000000000u;
// Later than anything can be due: a tag is at most 2^31 s ahead.
constexpr std::int64_t kEndOfTime = 4000000000000000;

korvane_test::FakeScheduler* fakeClock = nullptr;

osc::TimeTag WallAt(std::int64_t us) {
    const auto seconds = static_cast<std::uint64_t>(us / 1000000);
    const auto micros = static_cast<std::uint64_t>(us % 1000000);
    return kWallAtZero + (seconds << 32) + ((micros << 32) / 1000000);
}

osc::TimeTag WallClock() {
    return WallAt(fakeClock->Now());
}

// Thrown by the downstream's handlers, standing in for any application error.
struct HandlerFailure {};

// How many bytes from its address on identify a message: up to the end of its last
// argument, or its address when it has none. All of them lie inside the message, whatever
// trails its arguments, so they can be compared in any copy of it.
std::size_t IdentifyingBytes(const osc::InboundMessage& message) {
    osc::ArgumentCursor cursor = message.ArgumentsBegin();
    if (cursor.ArgumentPosition() == nullptr) {
        return std::strlen(message.AddressPattern()) + 1;
    }
    for (std::int32_t i = 0; i < message.ArgumentCount(); ++i) {
        cursor.Advance();
    }
    return static_cast<std::size_t>(cursor.ArgumentPosition() - message.AddressPattern());
}

struct ExpectedMessage {
    std::string bytes;  // its identifying bytes
    // How far the latest tag around it lay ahead of the wall clock at arrival, in NTP units;
    // 0 when it was due at once.
    std::uint64_t ahead;
    bool delivered = false;
    std::int64_t deliveredAt = 0;
};

struct Datagram {
    bool valid = false;
    bool early = false;  // counted as one the store could not take
    std::int64_t arrival = 0;
    std::vector<ExpectedMessage> messages;
};

// The distance of tag ahead of wall, or 0 when it is not ahead: the nearest instant a tag
// can denote, the immediate tags being due at once.
std::uint64_t Ahead(osc::TimeTag tag, osc::TimeTag wall) {
    if (tag == 0 || tag == osc::kImmediateTimeTag) {
        return 0;
    }
    const std::uint64_t distance = tag - wall;
    return distance < (std::uint64_t{1} << 63) ? distance : 0;
}

void Expect(const osc::InboundBundle& bundle, std::uint64_t parentAhead, osc::TimeTag wall,
            Datagram& datagram) {
    const std::uint64_t own = Ahead(osc::ReadBigEndian64(bundle.TimeTagPosition()), wall);
    const std::uint64_t ahead = own > parentAhead ? own : parentAhead;
    for (osc::InboundBundleElement e = bundle.ElementsBegin(); e.Position() != bundle.ElementsEnd();
         e = e.Next()) {
        if (e.IsBundle()) {
            Expect(osc::InboundBundle(e), ahead, wall, datagram);
        } else {
            const osc::InboundMessage message(e);
            datagram.messages.push_back(
                {std::string(e.Contents(), IdentifyingBytes(message)), ahead});
        }
    }
}

// Checks each message that reaches the downstream against what was expected of it.
class Deliveries {
public:
    Deliveries(std::vector<Datagram>& datagrams, bool throwing)
        : datagrams_(datagrams), throwing_(throwing) {}

    // The datagram being received, or -1.
    std::int32_t receiving = -1;

    void Check(const osc::InboundMessage& message, const IpEndpoint& remoteEndpoint) {
        KORVANE_FUZZ_CHECK(remoteEndpoint.address == 0x7F000001u);
        const auto index = static_cast<std::size_t>(remoteEndpoint.port);
        KORVANE_FUZZ_CHECK(index < datagrams_.size());
        Datagram& datagram = datagrams_[index];
        if (!datagram.valid) {
            KORVANE_FUZZ_CHECK(remoteEndpoint.port == receiving);  // never stored
            return;
        }
        // Found among the datagram's messages by content, since the store copies it; of
        // identical ones, the earliest due is the one that must come first.
        const std::size_t length = IdentifyingBytes(message);
        ExpectedMessage* match = nullptr;
        for (ExpectedMessage& m : datagram.messages) {
            if (!m.delivered && m.bytes.size() == length &&
                std::memcmp(m.bytes.data(), message.AddressPattern(), length) == 0 &&
                (match == nullptr || m.ahead < match->ahead)) {
                match = &m;
            }
        }
        KORVANE_FUZZ_CHECK(match != nullptr);  // delivered twice, or not from this datagram
        const std::int64_t now = fakeClock->Now();
        match->delivered = true;
        match->deliveredAt = now;  // checked at the end, once every early datagram is known
        if (throwing_ && now > datagram.arrival && message.AddressPattern()[1] == '!') {
            throw HandlerFailure{};
        }
    }

private:
    std::vector<Datagram>& datagrams_;
    bool throwing_;
};

// A plain downstream: what it is given through OnPacket it validates and walks itself.
class PlainChecker : public osc::OscPacketListener {
public:
    explicit PlainChecker(Deliveries& deliveries) : deliveries_(deliveries) {}
    void OnMessage(const osc::InboundMessage& message, const IpEndpoint& remoteEndpoint) override {
        deliveries_.Check(message, remoteEndpoint);
    }

private:
    Deliveries& deliveries_;
};

// A dispatcher without methods: every message reaches OnUnmatchedMessage, and a datagram
// that fails validation OnDispatchError.
class DispatchChecker : public osc::Dispatcher {
public:
    explicit DispatchChecker(Deliveries& deliveries) : deliveries_(deliveries) {}

protected:
    void OnUnmatchedMessage(const osc::InboundMessage& message,
                            const IpEndpoint& remoteEndpoint) override {
        deliveries_.Check(message, remoteEndpoint);
    }

private:
    Deliveries& deliveries_;
};

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool Empty() const { return at_ >= size_; }
    std::uint32_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint32_t Word16() { return Byte() << 8 | Byte(); }
    std::vector<char> Take(std::size_t n) {
        n = n < size_ - at_ ? n : size_ - at_;
        std::vector<char> bytes(data_ + at_, data_ + at_ + n);
        at_ += n;
        return bytes;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// Every message of a valid, not early datagram whose time the running loop passed two
// microseconds ago has been delivered: the listener rounds a tag up to the microsecond and
// allows one more for the floor of the loop's clock.
void CheckNothingOverdue(const std::vector<Datagram>& datagrams) {
    const std::int64_t now = fakeClock->Now();
    for (const Datagram& d : datagrams) {
        if (!d.valid || d.early) {
            continue;
        }
        for (const ExpectedMessage& m : d.messages) {
            KORVANE_FUZZ_CHECK(m.delivered || now - 2 < d.arrival ||
                               WallAt(now - 2) - WallAt(d.arrival) < m.ahead);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    const std::size_t storeBytes = input.Byte() * 32;
    const std::uint32_t flags = input.Byte();

    const bool noTimer = (flags & 4) != 0;
    korvane_test::FakeScheduler scheduler(noTimer ? 0 : 2);
    fakeClock = &scheduler;
    std::vector<Datagram> datagrams;
    Deliveries deliveries(datagrams, (flags & 1) != 0);
    PlainChecker plain(deliveries);
    DispatchChecker dispatcher(deliveries);
    const bool dispatching = (flags & 2) != 0;
    osc::SchedulingListener listener(
        dispatching ? static_cast<osc::OscPacketListener&>(dispatcher) : plain, scheduler,
        storeBytes, &WallClock);

    while (!input.Empty()) {
        const std::uint32_t step = input.Byte() % 4;
        if (step <= 1) {
            // A datagram of its exact size on the heap, freed as soon as it was received: a
            // listener that kept pointing into it would read freed memory.
            const std::vector<char> bytes = input.Take(input.Word16() % (kMaxDatagramSize + 1));
            const auto packetSize = static_cast<std::int32_t>(bytes.size());
            const char* packet = bytes.empty() ? "" : bytes.data();
            Datagram datagram;
            datagram.arrival = scheduler.Now();
            try {
                osc::ValidatePacket(packet, packetSize);
                datagram.valid = true;
            } catch (const osc::Exception&) {
            }
            if (datagram.valid) {
                if (osc::InboundPacket(packet, packetSize).IsBundle()) {
                    Expect(osc::InboundBundle(packet, packetSize), 0, WallClock(), datagram);
                } else {
                    const osc::InboundMessage message(packet, packetSize);
                    datagram.messages.push_back(
                        {std::string(packet, IdentifyingBytes(message)), 0});
                }
            }
            datagrams.push_back(std::move(datagram));
            const std::size_t index = datagrams.size() - 1;
            const std::uint64_t earlyBefore = listener.DeliveredEarlyCount();
            const std::size_t heldBefore = listener.HeldBundleCount();
            const std::uint64_t errorsBefore = dispatcher.ErrorCount();
            deliveries.receiving = static_cast<std::int32_t>(index);
            bool malformed = false;
            try {
                listener.OnPacket(packet, packetSize,
                                  IpEndpoint(0x7F000001u, static_cast<std::int32_t>(index)));
            } catch (const osc::Exception&) {
                malformed = true;
            } catch (const HandlerFailure&) {
            }
            deliveries.receiving = -1;
            // A dispatcher reports a bad datagram itself; a plain listener throws.
            if (dispatching) {
                KORVANE_FUZZ_CHECK(!malformed);
                KORVANE_FUZZ_CHECK(dispatcher.ErrorCount() - errorsBefore ==
                                   (datagrams[index].valid ? 0u : 1u));
            } else {
                KORVANE_FUZZ_CHECK(malformed == !datagrams[index].valid);
            }
            datagrams[index].early = listener.DeliveredEarlyCount() != earlyBefore;
            // Without a timer each held bundle counts; otherwise the datagram counts once.
            KORVANE_FUZZ_CHECK(noTimer || listener.DeliveredEarlyCount() - earlyBefore <= 1);
            KORVANE_FUZZ_CHECK(!noTimer || listener.HeldBundleCount() == 0);
            KORVANE_FUZZ_CHECK(datagrams[index].valid || listener.HeldBundleCount() <= heldBefore);
        } else {
            const std::int64_t to = scheduler.Now() + std::int64_t{input.Word16()} * 16;
            if (step == 2) {
                try {
                    scheduler.AdvanceTo(to);
                    CheckNothingOverdue(datagrams);
                } catch (const HandlerFailure&) {
                }
            } else {
                scheduler.SetTimeWithoutFiring(to);  // the loop stopped meanwhile
            }
        }
        KORVANE_FUZZ_CHECK(listener.HeldBytes() <= listener.StoreBytes());
        KORVANE_FUZZ_CHECK(scheduler.PendingCount() <= 1);
    }

    // The last run lasts until nothing is held; each throw hands one message on.
    for (;;) {
        try {
            scheduler.AdvanceTo(kEndOfTime);
            break;
        } catch (const HandlerFailure&) {
        }
    }
    KORVANE_FUZZ_CHECK(listener.HeldBundleCount() == 0);
    KORVANE_FUZZ_CHECK(listener.HeldBytes() == 0);
    KORVANE_FUZZ_CHECK(scheduler.PendingCount() == 0);
    for (const Datagram& d : datagrams) {
        if (d.valid) {
            for (const ExpectedMessage& m : d.messages) {
                KORVANE_FUZZ_CHECK(m.delivered);
                KORVANE_FUZZ_CHECK(d.early || WallAt(m.deliveredAt) - WallAt(d.arrival) >= m.ahead);
            }
        }
    }
    return 0;
}
