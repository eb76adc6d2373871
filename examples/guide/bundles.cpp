// Bundles: messages that travel in one datagram and take effect together, at once or at
// the time their time tag names. The program sends itself three bundles over UDP to
// HOST:PORT (PORT 0: one the system chooses): one due a second after sending, one due in
// half a second holding a nested bundle, and one for at once. An osc::SchedulingListener
// in front of the printing listener holds each until it is due, so they arrive in the
// order of their times. Ends after the five messages, or after TIMEOUT_MS milliseconds
// with status 1.
//
//     bundles HOST PORT TIMEOUT_MS

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>

#include "GuideSupport.h"
#include "ip/IpEndpoint.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/UdpSocket.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscOutboundPacketStream.h"
#include "osc/OscPacketListener.h"
#include "osc/OscSchedulingListener.h"
#include "osc/OscTimeTag.h"

using Clock = std::chrono::system_clock;  // time tags are wall-clock times

// Each message carries the time its bundle is due (a time tag) and how long after sending
// that is, in milliseconds.
void SendBundles(UdpSocket& socket, const IpEndpoint& to) {
    using std::chrono::milliseconds;
    char buffer[512];
    osc::OutboundPacketStream stream(buffer, sizeof buffer);
    const auto send = [&] {
        socket.SendTo(to, stream.PacketStart(), static_cast<std::int32_t>(stream.PacketSize()));
        stream.Clear();
    };
    const Clock::time_point sent = Clock::now();
    const osc::TimeTag in1000 = osc::TimeTagFromTimePoint(sent + milliseconds(1000));
    const osc::TimeTag in500 = osc::TimeTagFromTimePoint(sent + milliseconds(500));

    stream.BeginBundle(in1000)
        .BeginMessage("/later")
        .AppendTimeTag(in1000)
        .AppendInt32(1000)
        .EndMessage()
        .EndBundle();
    send();

    // A nested bundle is due at the later of its own time and its parent's: this one, with
    // the immediate tag, at its parent's.
    stream.BeginBundle(in500)
        .BeginMessage("/soon/1")
        .AppendTimeTag(in500)
        .AppendInt32(500)
        .EndMessage()
        .BeginImmediateBundle()
        .BeginMessage("/soon/2")
        .AppendTimeTag(in500)
        .AppendInt32(500)
        .EndMessage()
        .EndBundle()
        .EndBundle();
    send();

    stream.BeginImmediateBundle()
        .BeginMessage("/now/1")
        .AppendTimeTag(osc::kImmediateTimeTag)
        .AppendInt32(0)
        .EndMessage()
        .BeginMessage("/now/2")
        .AppendTimeTag(osc::kImmediateTimeTag)
        .AppendInt32(0)
        .EndMessage()
        .EndBundle();
    send();
}

// Receives the messages when they are due, one by one, and checks that none is early.
class Printer : public osc::OscPacketListener {
public:
    Printer(ReceiveMultiplexer& loop, int count) : loop_(loop), count_(count) {}

    void OnMessage(const osc::InboundMessage& message, const IpEndpoint&) override {
        osc::ArgumentCursor argument = message.ArgumentsBegin();
        const osc::TimeTag due = argument.GetTimeTag();
        argument.Advance();
        const int afterMs = static_cast<int>(argument.GetInt32());
        if (osc::IsImmediateTimeTag(due)) {
            std::printf("%s: at once\n", message.AddressPattern());
        } else {
            const bool early = Clock::now() < osc::TimePointFromTimeTag(due);
            std::printf("%s: due %d ms after sending, %s\n", message.AddressPattern(), afterMs,
                        early ? "EARLY" : "not early");
        }
        if (++received_ == count_) {
            loop_.Stop();
        }
    }

private:
    ReceiveMultiplexer& loop_;
    const int count_;
    int received_ = 0;
};

int main(int argc, char* argv[]) {
    if (argc != 4) {
        guide::Usage("bundles HOST PORT TIMEOUT_MS");
    }
    const std::uint32_t host = guide::Address(argv[1]);
    const auto port = static_cast<std::int32_t>(guide::Number(argv[2], 0, 65535, "PORT"));
    const auto timeoutMs =
        static_cast<std::int32_t>(guide::Number(argv[3], 1, 3600000, "TIMEOUT_MS"));

    try {
        ReceiveMultiplexer loop;  // also the scheduler: it runs the listener's timers
        Printer printer(loop, 5);
        // Future bundles are copied into a store of 64 KiB, allocated here once. A datagram
        // whose bundles do not fit is delivered at once and counted.
        osc::SchedulingListener scheduling(printer, loop, 64 * 1024);

        UdpSocket receiving;
        receiving.Bind(IpEndpoint(host, port == 0 ? kAnyPort : port));
        UdpSocket sending;
        SendBundles(sending, IpEndpoint(host == kAnyAddress ? 0x7F000001 : host,
                                        receiving.LocalEndpoint().port));

        guide::StopLoop timeout(loop);
        loop.AddSocketListener(&receiving, &scheduling);  // the scheduling listener in front
        loop.AttachPeriodicTimerListener(timeoutMs, timeoutMs, &timeout);
        loop.Run();
        loop.RemoveSocketListener(&receiving, &scheduling);

        std::printf("delivered early because the store was full: %u\n",
                    static_cast<unsigned>(scheduling.DeliveredEarlyCount()));
        // What is still held would wait for the next run; here it is dropped.
        std::printf("dropped at the end: %u\n", static_cast<unsigned>(scheduling.DropHeld()));
        if (timeout.Fired()) {
            std::printf("timed out\n");
            return 1;
        }
    } catch (const std::exception& e) {
        guide::PrintError("bundles", e);
        return 1;
    }
    return 0;
}
