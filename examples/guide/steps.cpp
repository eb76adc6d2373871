// A loop of the program's own drives the receive loop a step at a time, as a game's or a
// GUI's frame loop would: every 50 ms it does a frame of its own work, and between frames it
// lets the receive loop wait and serve what arrives, for no longer than the time left
// before the next frame. In its first three frames it sends itself a "/note" message over
// UDP to HOST:PORT (PORT 0: one the system chooses); the receive loop's own timer stops
// everything 10 ms after the third has arrived. Ends then, or after TIMEOUT_MS milliseconds
// with status 1.
//
//     steps HOST PORT TIMEOUT_MS

#include <algorithm>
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

class NoteListener : public osc::OscPacketListener {
public:
    explicit NoteListener(ReceiveMultiplexer& loop) : loop_(loop) {}
    void OnMessage(const osc::InboundMessage& message, const IpEndpoint&) override {
        std::printf("received %s %d\n", message.AddressPattern(),
                    static_cast<int>(message.ArgumentsBegin().GetInt32()));
        if (++received_ == 3) {
            // Timers work as in Run: Step's wait ends for them too.
            loop_.ScheduleAfter(std::chrono::milliseconds(10), [this] {
                std::printf("timer: stop\n");
                loop_.Stop();
            });
        }
    }

private:
    ReceiveMultiplexer& loop_;
    int received_ = 0;
};

int main(int argc, char* argv[]) {
    if (argc != 4) {
        guide::Usage("steps HOST PORT TIMEOUT_MS");
    }
    const std::uint32_t host = guide::Address(argv[1]);
    const auto port = static_cast<std::int32_t>(guide::Number(argv[2], 0, 65535, "PORT"));
    const long timeoutMs = guide::Number(argv[3], 1, 3600000, "TIMEOUT_MS");

    try {
        ReceiveMultiplexer loop;
        NoteListener listener(loop);
        UdpSocket receiving;
        receiving.Bind(IpEndpoint(host, port == 0 ? kAnyPort : port));
        loop.AddSocketListener(&receiving, &listener);
        UdpSocket sending;
        const IpEndpoint to(host == kAnyAddress ? 0x7F000001 : host,
                            receiving.LocalEndpoint().port);

        using Clock = std::chrono::steady_clock;
        const Clock::duration framePeriod = std::chrono::milliseconds(50);
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        Clock::time_point nextFrame = Clock::now();
        int frames = 0;
        bool timedOut = false;

        // Open arms the sockets and starts the timers, as Run does at its start; Close
        // gives the sockets back their mode, as Run does at its end.
        loop.Open();
        for (;;) {
            const Clock::time_point now = Clock::now();
            if (now >= deadline) {
                timedOut = true;
                break;
            }
            if (now >= nextFrame) {
                ++frames;
                if (frames <= 3) {
                    char buffer[64];
                    osc::OutboundPacketStream stream(buffer, sizeof buffer);
                    stream.BeginMessage("/note").AppendInt32(frames).EndMessage();
                    sending.SendTo(to, stream.PacketStart(),
                                   static_cast<std::int32_t>(stream.PacketSize()));
                    std::printf("frame %d: sent /note %d\n", frames, frames);
                }
                nextFrame += framePeriod;
            }
            // One pass: what is ready and due, after a wait of at most the time left before
            // the next frame. False once a stop was asked for.
            const auto untilFrame =
                std::chrono::ceil<std::chrono::microseconds>(nextFrame - Clock::now());
            if (!loop.Step(std::max(untilFrame, std::chrono::microseconds(0)))) {
                break;
            }
        }
        loop.Close();
        loop.RemoveSocketListener(&receiving, &listener);

        if (timedOut) {
            std::printf("timed out\n");
            return 1;
        }
        std::printf("stopped\n");
    } catch (const std::exception& e) {
        guide::PrintError("steps", e);
        return 1;
    }
    return 0;
}
