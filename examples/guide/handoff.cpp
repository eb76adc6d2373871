// The receive loop on a network thread hands every datagram to a real-time thread, which
// stands for an audio callback: blocks of 64 samples at 48 kHz, each rendered when its time
// comes. The callback never waits, locks or allocates: it takes the messages due by the end
// of its block from an osc::HandoffQueue and dispatches them there, each at the sample of
// its time tag. The main thread sends the program an immediate "/gain" and three "/note"
// messages in bundles due 200 to 250 ms after the start, to HOST:PORT (PORT 0: one the
// system chooses), the later bundle first. Prints what took effect at which sample once the
// four have, or "timed out" after TIMEOUT_MS milliseconds with status 1.
//
//     handoff HOST PORT TIMEOUT_MS

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <thread>

#include "GuideSupport.h"
#include "ip/IpEndpoint.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/ReceiveThread.h"
#include "ip/UdpSocket.h"
#include "osc/OscDispatcher.h"
#include "osc/OscHandoffQueue.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscOutboundPacketStream.h"
#include "osc/OscTimeTag.h"

namespace {

constexpr std::uint64_t kSampleRate = 48000;
constexpr std::uint64_t kBlockSamples = 64;

// Sample positions and time tags, counted from the time tag of sample 0. A tag of sample s
// is rounded up, so that it lies in sample s itself.
osc::TimeTag TagOfSample(osc::TimeTag start, std::uint64_t sample) {
    return start + ((sample << 32) + kSampleRate - 1) / kSampleRate;
}
std::uint64_t SampleOfTag(osc::TimeTag start, osc::TimeTag tag) {
    return ((tag - start) * kSampleRate) >> 32;
}

// What took effect, recorded by the audio thread into fixed room and printed afterwards:
// printing is no work for a real-time thread.
struct Event {
    const char* what;
    float value;
    bool atOnce;
    std::uint64_t block;
    std::uint64_t offset;
};

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 4) {
        guide::Usage("handoff HOST PORT TIMEOUT_MS");
    }
    const std::uint32_t host = guide::Address(argv[1]);
    const auto port = static_cast<std::int32_t>(guide::Number(argv[2], 0, 65535, "PORT"));
    const long timeoutMs = guide::Number(argv[3], 1, 3600000, "TIMEOUT_MS");

    try {
        // Room for 64 KiB of datagrams between the threads, and 16 KiB of messages held on
        // the audio thread's side until their sample: allocated here, once.
        osc::HandoffQueue handoff(64 * 1024, 16 * 1024);

        ReceiveMultiplexer loop;
        UdpSocket receiving;
        receiving.Bind(IpEndpoint(host, port == 0 ? kAnyPort : port));
        // The queue is the socket's listener: on the network thread it copies each datagram
        // in, or counts it dropped when the room is full.
        loop.AddSocketListener(&receiving, &handoff);
        ReceiveThread network(loop);
        network.Start();

        // The audio thread's state, and its dispatcher: built before the thread starts,
        // used only by it from then on.
        std::array<Event, 16> events{};
        std::atomic<int> eventCount{0};
        std::uint64_t blockStart = 0;
        osc::Dispatcher dispatcher;
        const osc::TimeTag start = osc::CurrentTimeTag();
        auto record = [&](const char* what, const osc::InboundMessage& message) {
            const int n = eventCount.load(std::memory_order_relaxed);
            if (n == static_cast<int>(events.size())) {
                return;
            }
            // The due time of the message being dispatched, from the bundle's time tag.
            const osc::TimeTag due = handoff.DueTime();
            const bool atOnce = osc::IsImmediateTimeTag(due);
            const std::uint64_t sample = atOnce ? blockStart : SampleOfTag(start, due);
            events[static_cast<std::size_t>(n)] =
                Event{what, message.ArgumentsBegin().GetFloat(), atOnce, blockStart / kBlockSamples,
                      sample - blockStart};
            eventCount.store(n + 1, std::memory_order_release);
        };
        dispatcher.AddMethod("/gain", "f", [&](const osc::InboundMessage& m, const IpEndpoint&) {
            record("/gain", m);
        });
        dispatcher.AddMethod("/note", "f", [&](const osc::InboundMessage& m, const IpEndpoint&) {
            record("/note", m);
        });

        std::atomic<bool> stop{false};
        std::thread audio([&] {
            const auto startTime = std::chrono::steady_clock::now();
            for (std::uint64_t block = 0; !stop.load(std::memory_order_relaxed); ++block) {
                blockStart = block * kBlockSamples;
                // Each block when its time comes, as a sound card asks for it.
                std::this_thread::sleep_until(
                    startTime + std::chrono::microseconds(blockStart * 1000000 / kSampleRate));
                // The audio callback: every message due before the block's end, in due order.
                // No lock, no wait, no allocation.
                const osc::TimeTag blockEnd = TagOfSample(start, blockStart + kBlockSamples) - 1;
                handoff.DispatchDue(dispatcher, blockEnd);
            }
        });

        UdpSocket sending;
        const IpEndpoint to(host == kAnyAddress ? 0x7F000001 : host,
                            receiving.LocalEndpoint().port);
        char buffer[256];
        auto send = [&](osc::OutboundPacketStream& stream) {
            sending.SendTo(to, stream.PacketStart(),
                           static_cast<std::int32_t>(stream.PacketSize()));
        };
        {
            // Sample 12000 (250 ms): two notes at once.
            osc::OutboundPacketStream stream(buffer, sizeof buffer);
            stream.BeginBundle(TagOfSample(start, 12000))
                .BeginMessage("/note")
                .AppendFloat(64)
                .EndMessage()
                .BeginMessage("/note")
                .AppendFloat(67)
                .EndMessage()
                .EndBundle();
            send(stream);
        }
        {
            // Sample 9700 (about 202 ms).
            osc::OutboundPacketStream stream(buffer, sizeof buffer);
            stream.BeginBundle(TagOfSample(start, 9700))
                .BeginMessage("/note")
                .AppendFloat(60)
                .EndMessage()
                .EndBundle();
            send(stream);
        }
        {
            // No time tag: due at once, in the first block that sees it.
            osc::OutboundPacketStream stream(buffer, sizeof buffer);
            stream.BeginMessage("/gain").AppendFloat(0.5f).EndMessage();
            send(stream);
        }

        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (eventCount.load(std::memory_order_acquire) < 4 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        stop.store(true);
        audio.join();
        network.Stop();
        network.Join();

        const int count = eventCount.load();
        for (int i = 0; i < count; ++i) {
            const Event& e = events[static_cast<std::size_t>(i)];
            if (e.atOnce) {
                std::printf("%s %g: at once\n", e.what, e.value);
            } else {
                std::printf("%s %g: block %llu, sample %llu\n", e.what, e.value,
                            static_cast<unsigned long long>(e.block),
                            static_cast<unsigned long long>(e.offset));
            }
        }
        std::printf("dropped %llu, held %zu\n",
                    static_cast<unsigned long long>(handoff.DroppedCount()),
                    handoff.HeldMessageCount());
        if (count < 4) {
            std::printf("timed out\n");
            return 1;
        }
    } catch (const std::exception& e) {
        guide::PrintError("handoff", e);
        return 1;
    }
    return 0;
}
