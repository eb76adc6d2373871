#include "osc/OscHandoffQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ip/IpEndpoint.h"
#include "osc/OscArgumentCursor.h"
#include "osc/OscDispatcher.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscTimeTag.h"
#include "osc/OscWireFormat.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/OscBytes.h"

namespace {

using korvane_test::Bundle;
using korvane_test::Int32;
using korvane_test::Message;
using osc::TimeTag;

// "/n" with one int: the id that tells the messages apart. 12 bytes.
std::string Note(std::int32_t id) {
    return Message("/n", "i", Int32(id));
}

// A tag s whole seconds after an arbitrary NTP time (in 2019).
constexpr TimeTag kT0 = TimeTag{3'786'825'600} << 32;
constexpr TimeTag At(std::uint32_t s) {
    return kT0 + (TimeTag{s} << 32);
}

// What the consumer saw: each message's id, its due time and where it came from.
struct Seen {
    std::int32_t id;
    TimeTag due;
    int port;
    bool operator==(const Seen& o) const { return id == o.id && due == o.due && port == o.port; }
};

// A dispatcher whose "/n" handler records into room reserved up front, so that recording
// allocates nothing.
class Consumer {
public:
    explicit Consumer(osc::HandoffQueue& queue, std::size_t room = 1024) : queue_(queue) {
        seen.reserve(room);
        dispatcher.AddMethod(
            "/n", "i", [this](const osc::InboundMessage& m, const IpEndpoint& from) {
                seen.push_back(Seen{m.ArgumentsBegin().GetInt32(), queue_.DueTime(), from.port});
            });
        dispatcher.SetErrorHandler([this](const osc::Exception&, const IpEndpoint&,
                                          const osc::InboundMessage*) { ++errors; });
    }
    std::vector<std::int32_t> Ids() const {
        std::vector<std::int32_t> ids;
        for (const Seen& s : seen) {
            ids.push_back(s.id);
        }
        return ids;
    }

    osc::Dispatcher dispatcher;
    std::vector<Seen> seen;
    int errors = 0;

private:
    osc::HandoffQueue& queue_;
};

bool Push(osc::HandoffQueue& queue, const std::string& packet, int port = 9000) {
    return queue.Push(packet.data(), static_cast<std::int32_t>(packet.size()),
                      IpEndpoint(0x7F000001, port));
}

constexpr std::size_t RecordBytes(std::size_t size) {
    return osc::HandoffQueue::kRecordOverhead - 7 + ((size + 7) & ~std::size_t{7});
}

TEST(HandoffQueue, RefusesARoomTooSmallForAnyRecord) {
    EXPECT_THROW(osc::HandoffQueue(63), std::invalid_argument);
    EXPECT_EQ(osc::HandoffQueue(65).RoomBytes(), 72u);
}

// Datagrams of sizes that are not multiples of 8, pushed and taken in turns with the
// consumer a few behind, so that records wrap round the ring's end at many offsets.
TEST(HandoffQueue, KeepsEveryDatagramInOrderAcrossTheRingsEnd) {
    osc::HandoffQueue queue(3 * RecordBytes(28) + 40);
    Consumer consumer(queue);
    std::int32_t next = 0;
    for (int round = 0; round < 200; ++round) {
        // An immediate bundle of 1 or 2 notes (28 or 44 bytes), or a bare note (12).
        const std::int32_t id = next++;
        std::string packet = round % 3 == 0   ? Note(id)
                             : round % 3 == 1 ? Bundle({Note(id)})
                                              : Bundle({Note(id), Note(next++)});
        ASSERT_TRUE(Push(queue, packet, round)) << round;
        if (round % 2 == 1) {
            queue.DispatchReady(consumer.dispatcher);
        }
    }
    queue.DispatchReady(consumer.dispatcher);
    std::vector<std::int32_t> expected;
    for (std::int32_t i = 0; i < next; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(consumer.Ids(), expected);
    EXPECT_EQ(queue.DroppedCount(), 0u);
    EXPECT_EQ(queue.AcceptedCount(), 200u);
    EXPECT_EQ(consumer.seen[5].port, 4);  // id 5 came in round 4, with its endpoint
}

TEST(HandoffQueue, DropsAndCountsExactlyWhatItCannotHold) {
    const std::size_t note = RecordBytes(Note(0).size());
    osc::HandoffQueue queue(4 * note);
    Consumer consumer(queue);
    std::vector<bool> taken;
    for (std::int32_t id = 0; id < 7; ++id) {
        taken.push_back(Push(queue, Note(id)));
    }
    EXPECT_EQ(taken, (std::vector<bool>{true, true, true, true, false, false, false}));
    EXPECT_EQ(queue.DroppedCount(), 3u);
    // Larger than the whole ring, and a negative size: dropped, whatever room is left.
    EXPECT_FALSE(Push(queue, std::string(4 * note, '\0')));
    EXPECT_FALSE(queue.Push("", -4, IpEndpoint()));
    EXPECT_EQ(queue.DroppedCount(), 5u);

    EXPECT_EQ(queue.DispatchReady(consumer.dispatcher), 4u);
    EXPECT_EQ(consumer.Ids(), (std::vector<std::int32_t>{0, 1, 2, 3}));
    // The room is free again, all of it.
    for (std::int32_t id = 10; id < 14; ++id) {
        EXPECT_TRUE(Push(queue, Note(id)));
    }
    EXPECT_FALSE(Push(queue, Note(14)));
}

// A record that does not fit before the ring's end takes the bytes up to it as well.
TEST(HandoffQueue, ARecordThatWouldCrossTheEndNeedsTheBytesBeforeTheEndToo) {
    const std::size_t small = RecordBytes(12);  // a note
    const std::string big = Bundle({Note(1), Note(2), Note(3)});
    const std::size_t large = RecordBytes(big.size());
    osc::HandoffQueue queue(2 * small + large);
    Consumer consumer(queue);
    ASSERT_TRUE(Push(queue, Note(0)));
    ASSERT_TRUE(Push(queue, Note(0)));
    ASSERT_TRUE(Push(queue, big));
    queue.DispatchReady(consumer.dispatcher);  // all free; the next record starts at 0
    ASSERT_TRUE(Push(queue, big));
    ASSERT_TRUE(Push(queue, Note(4)));
    // small bytes are free before the end, but the bundle needs large ones: it would take
    // them from the start, where the first bundle still lies.
    EXPECT_FALSE(Push(queue, big));
    queue.DispatchReady(consumer.dispatcher);
    EXPECT_TRUE(Push(queue, big));  // wraps, skipping the small bytes at the end
    queue.DispatchReady(consumer.dispatcher);
    EXPECT_EQ(consumer.Ids(), (std::vector<std::int32_t>{0, 0, 1, 2, 3, 1, 2, 3, 4, 1, 2, 3}));
    EXPECT_EQ(queue.DroppedCount(), 1u);
}

TEST(HandoffQueue, AMalformedDatagramGoesToTheErrorHandlerAndNothingOfItIsDispatched) {
    osc::HandoffQueue queue(1024, 1024);
    Consumer consumer(queue);
    // A valid first element, then one whose size runs past the end.
    const std::string broken = Bundle({Note(1)}) + Int32(400) + Note(2);
    for (int due = 0; due < 2; ++due) {
        ASSERT_TRUE(Push(queue, broken));
        ASSERT_TRUE(Push(queue, std::string("/n\0\0,i\0\0", 8)));  // its int is missing
        ASSERT_TRUE(Push(queue, Note(3)));
        if (due == 0) {
            queue.DispatchReady(consumer.dispatcher);
        } else {
            queue.DispatchDue(consumer.dispatcher, At(0));
        }
    }
    EXPECT_EQ(consumer.Ids(), (std::vector<std::int32_t>{3, 3}));
    EXPECT_EQ(consumer.errors, 4);
}

// DispatchReady hands on every message whatever its time, with its due time: the latest
// tag of its enclosing bundles, the immediate tag and 0 meaning at once.
TEST(HandoffQueue, DispatchReadyGivesEachMessageItsDueTime) {
    osc::HandoffQueue queue(1024);
    Consumer consumer(queue);
    ASSERT_TRUE(Push(queue, Bundle({Note(1), Bundle({Note(2)}, At(9)), Bundle({Note(3)}, At(2)),
                                    Bundle({Bundle({Note(4)}, 0)}, osc::kImmediateTimeTag)},
                                   At(5))));
    ASSERT_TRUE(Push(queue, Bundle({Note(5), Bundle({Note(6)}, At(3))}, 0)));
    ASSERT_TRUE(Push(queue, Note(7)));
    EXPECT_EQ(queue.DispatchReady(consumer.dispatcher), 3u);
    const TimeTag now = osc::kImmediateTimeTag;
    EXPECT_EQ(consumer.seen, (std::vector<Seen>{{1, At(5), 9000},
                                                {2, At(9), 9000},
                                                {3, At(5), 9000},
                                                {4, At(5), 9000},
                                                {5, now, 9000},
                                                {6, At(3), 9000},
                                                {7, now, 9000}}));
}

// DispatchDue hands on what is due by the given time, earliest first and in order of
// arrival at one time, and keeps the rest for a later call.
TEST(HandoffQueue, DispatchDueHandsOnDueMessagesInDueOrderAndKeepsTheRest) {
    osc::HandoffQueue queue(2048, 2048);
    Consumer consumer(queue);
    ASSERT_TRUE(Push(queue, Bundle({Note(30), Bundle({Note(50)}, At(5))}, At(3))));
    ASSERT_TRUE(Push(queue, Bundle({Note(10)}, At(1))));
    ASSERT_TRUE(Push(queue, Note(20)));  // due at once: at the now of the call, 2
    ASSERT_TRUE(Push(queue, Bundle({Note(31), Note(32)}, At(3))));
    ASSERT_TRUE(Push(queue, Bundle({Note(11)}, At(1))));

    EXPECT_EQ(queue.DispatchDue(consumer.dispatcher, At(2)), 3u);
    EXPECT_EQ(consumer.Ids(), (std::vector<std::int32_t>{10, 11, 20}));
    EXPECT_EQ(consumer.seen[2].due, osc::kImmediateTimeTag);
    EXPECT_EQ(queue.HeldMessageCount(), 4u);

    ASSERT_TRUE(Push(queue, Bundle({Note(40)}, At(4))));
    ASSERT_TRUE(Push(queue, Bundle({Note(0)}, At(0))));  // already late: due at once
    EXPECT_EQ(queue.DispatchDue(consumer.dispatcher, At(4)), 5u);
    EXPECT_EQ(queue.DispatchDue(consumer.dispatcher, At(4)), 0u);
    EXPECT_EQ(queue.DispatchDue(consumer.dispatcher, At(5)), 1u);
    EXPECT_EQ(consumer.Ids(), (std::vector<std::int32_t>{10, 11, 20, 0, 30, 31, 32, 40, 50}));
    EXPECT_EQ(consumer.seen[3].due, At(0));
    EXPECT_EQ(consumer.seen[8].due, At(5));
    EXPECT_EQ(queue.HeldMessageCount(), 0u);
    EXPECT_EQ(queue.DeliveredEarlyCount(), 0u);
}

// Tags on either side of the NTP era's rollover compare as the instants they denote.
TEST(HandoffQueue, DueTimesAcrossTheEraRolloverKeepTheirOrder) {
    osc::HandoffQueue queue(1024, 1024);
    Consumer consumer(queue);
    const TimeTag beforeRollover = TimeTag{0xFFFFFFFF} << 32;
    const TimeTag afterRollover = TimeTag{1} << 32;
    ASSERT_TRUE(Push(queue, Bundle({Note(2)}, afterRollover)));
    ASSERT_TRUE(Push(queue, Bundle({Note(1)}, beforeRollover)));
    EXPECT_EQ(queue.DispatchDue(consumer.dispatcher, beforeRollover), 1u);
    EXPECT_EQ(queue.DispatchDue(consumer.dispatcher, afterRollover), 1u);
    EXPECT_EQ(consumer.Ids(), (std::vector<std::int32_t>{1, 2}));
}

// With the store full, a message is dispatched when it is taken in, and counted when it
// was not due yet; held ones keep their time. Room is reused once held ones go.
TEST(HandoffQueue, AFullStoreDispatchesAtOnceAndCountsWhatWasEarly) {
    const std::size_t held = osc::HandoffQueue::kHeldMessageOverhead + Note(0).size();
    osc::HandoffQueue queue(1024, 2 * held);
    Consumer consumer(queue);
    ASSERT_TRUE(Push(queue, Bundle({Note(1), Note(2), Note(3)}, At(5))));
    ASSERT_TRUE(Push(queue, Note(4)));  // due at once: not early
    EXPECT_EQ(queue.DispatchDue(consumer.dispatcher, At(0)), 2u);
    EXPECT_EQ(consumer.Ids(), (std::vector<std::int32_t>{3, 4}));
    EXPECT_EQ(queue.DeliveredEarlyCount(), 1u);
    EXPECT_EQ(queue.HeldMessageCount(), 2u);
    EXPECT_EQ(queue.DispatchDue(consumer.dispatcher, At(5)), 2u);
    ASSERT_TRUE(Push(queue, Bundle({Note(5), Note(6)}, At(7))));
    EXPECT_EQ(queue.DispatchDue(consumer.dispatcher, At(6)), 0u);
    EXPECT_EQ(queue.DispatchDue(consumer.dispatcher, At(7)), 2u);
    EXPECT_EQ(consumer.Ids(), (std::vector<std::int32_t>{3, 4, 1, 2, 5, 6}));
    EXPECT_EQ(queue.DeliveredEarlyCount(), 1u);

    osc::HandoffQueue noStore(1024);
    Consumer direct(noStore);
    ASSERT_TRUE(Push(noStore, Bundle({Note(1)}, At(5))));
    EXPECT_EQ(noStore.DispatchDue(direct.dispatcher, At(0)), 1u);
    EXPECT_EQ(noStore.DeliveredEarlyCount(), 1u);
}

// Held records of different sizes go in turns, so that the store is compacted while
// others are held: each still comes out whole, at its time.
TEST(HandoffQueue, TheStoreKeepsHeldMessagesWholeWhenItCompacts) {
    const std::size_t held = osc::HandoffQueue::kHeldMessageOverhead + Note(0).size();
    osc::HandoffQueue queue(4096, 5 * held);
    Consumer consumer(queue);
    std::vector<std::int32_t> expected;
    for (std::uint32_t s = 0; s < 40; ++s) {
        // Each second one note due now and one due two seconds later.
        ASSERT_TRUE(Push(queue, Bundle({Note(static_cast<std::int32_t>(s))}, At(s))));
        ASSERT_TRUE(Push(queue, Bundle({Note(static_cast<std::int32_t>(100 + s))}, At(s + 2))));
        queue.DispatchDue(consumer.dispatcher, At(s));
        if (s >= 2) {
            expected.push_back(static_cast<std::int32_t>(100 + s - 2));
        }
        expected.push_back(static_cast<std::int32_t>(s));
    }
    EXPECT_EQ(consumer.Ids(), expected);
    EXPECT_EQ(queue.DeliveredEarlyCount(), 0u);
}

TEST(HandoffQueue, NeitherSideAllocatesAfterConstruction) {
    osc::HandoffQueue queue(160, 1024);
    Consumer consumer(queue, 100000);
    std::vector<std::string> packets{Note(1), Bundle({Note(2), Note(3)}),
                                     Bundle({Note(4), Bundle({Note(5)}, At(2))}, At(1))};
    const korvane_test::AllocationScope allocations;
    for (int round = 0; round < 2000; ++round) {
        for (const std::string& p : packets) {
            Push(queue, p);
        }
        queue.DispatchDue(consumer.dispatcher, At(round % 3));
        for (const std::string& p : packets) {
            Push(queue, p);
        }
        queue.DispatchReady(consumer.dispatcher);
    }
    EXPECT_EQ(allocations.Count(), 0u);
    EXPECT_GT(consumer.seen.size(), 10000u);
    EXPECT_GT(queue.DroppedCount(), 0u);  // the room was full at times, and the store
}

// A producer and a consumer at full speed: every datagram is taken or counted dropped,
// and the consumer sees exactly the taken ones, in order, each intact.
TEST(HandoffQueueThreads, AFastProducerAndConsumerLoseNothingUncounted) {
    constexpr std::int32_t kCount = 1000000;
    osc::HandoffQueue queue(4096);
    std::vector<char> taken(kCount, 0);
    std::atomic<bool> done{false};

    std::thread producer([&] {
        std::string packet = Bundle({Note(0), Note(0)});
        for (std::int32_t id = 0; id < kCount; ++id) {
            // The two notes carry id and its complement: a torn copy shows.
            osc::WriteBigEndian32(&packet[20 + 8], static_cast<std::uint32_t>(id));
            osc::WriteBigEndian32(&packet[20 + 16 + 8], ~static_cast<std::uint32_t>(id));
            taken[static_cast<std::size_t>(id)] = Push(queue, packet) ? 1 : 0;
        }
        done.store(true, std::memory_order_release);
    });

    osc::Dispatcher dispatcher;
    std::vector<std::int32_t> ids;
    ids.reserve(2 * kCount);
    dispatcher.AddMethod("/n", "i", [&](const osc::InboundMessage& m, const IpEndpoint&) {
        ids.push_back(m.ArgumentsBegin().GetInt32());
    });
    for (;;) {
        const bool finished = done.load(std::memory_order_acquire);
        queue.DispatchReady(dispatcher);
        if (finished) {
            break;
        }
    }
    producer.join();

    std::vector<std::int32_t> expected;
    std::uint64_t dropped = 0;
    for (std::int32_t id = 0; id < kCount; ++id) {
        if (taken[static_cast<std::size_t>(id)] != 0) {
            expected.push_back(id);
            expected.push_back(static_cast<std::int32_t>(~static_cast<std::uint32_t>(id)));
        } else {
            ++dropped;
        }
    }
    EXPECT_EQ(queue.DroppedCount(), dropped);
    EXPECT_EQ(queue.AcceptedCount() + dropped, static_cast<std::uint64_t>(kCount));
    EXPECT_TRUE(ids == expected) << ids.size() << " messages seen, " << expected.size()
                                 << " expected";
}

// The same with DispatchDue, the consumer's time following the producer: every taken
// message comes out once, none before its time, and all in due order.
TEST(HandoffQueueThreads, DueDispatchAtFullSpeedKeepsDueOrder) {
    constexpr std::int32_t kCount = 300000;
    osc::HandoffQueue queue(4096, 64 * 1024);
    std::atomic<std::int32_t> published{0};  // ids below it were pushed
    std::thread producer([&] {
        for (std::int32_t id = 0; id < kCount; ++id) {
            // Due up to 7 ticks after the id's own tick, so that arrival and due order
            // differ.
            const TimeTag due = kT0 + static_cast<TimeTag>(id + (id * 5) % 8);
            Push(queue, Bundle({Note(id)}, due));
            published.store(id + 1, std::memory_order_release);
        }
    });
    osc::Dispatcher dispatcher;
    std::vector<std::pair<TimeTag, TimeTag>> seen;  // due, now
    seen.reserve(kCount);
    TimeTag now = kT0;
    dispatcher.AddMethod("/n", "i", [&](const osc::InboundMessage&, const IpEndpoint&) {
        seen.emplace_back(queue.DueTime(), now);
    });
    for (;;) {
        const std::int32_t pushed = published.load(std::memory_order_acquire);
        now = kT0 + static_cast<TimeTag>(pushed);
        queue.DispatchDue(dispatcher, now);
        if (pushed == kCount) {
            break;
        }
    }
    producer.join();
    now = kT0 + kCount + 8;
    queue.DispatchDue(dispatcher, now);

    EXPECT_EQ(seen.size() + queue.DroppedCount(), static_cast<std::size_t>(kCount));
    EXPECT_EQ(queue.HeldMessageCount(), 0u);
    EXPECT_EQ(queue.DeliveredEarlyCount(), 0u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        ASSERT_LE(seen[i].first, seen[i].second) << i;  // not before its time
        if (i > 0) {
            ASSERT_LE(seen[i - 1].first, seen[i].first) << i;  // in due order
        }
    }
}

}  // namespace
