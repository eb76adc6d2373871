// The receive loop on a thread of its own, beside the program's main thread (which stands
// for an audio or GUI thread). The main thread sends the program three "/volume" messages
// over UDP to HOST:PORT (PORT 0: one the system chooses); the network thread prints each and
// stores the value where the main thread reads it without a lock. Then the main thread posts
// work to the network thread: a registration change, which must be made on that thread.
// Ends after that, or after TIMEOUT_MS milliseconds with status 1.
//
//     thread HOST PORT TIMEOUT_MS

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
#include "osc/OscInboundMessage.h"
#include "osc/OscOutboundPacketStream.h"
#include "osc/OscPacketListener.h"

// Runs on the network thread. What it shares with other threads is atomic.
class VolumeListener : public osc::OscPacketListener {
public:
    void OnMessage(const osc::InboundMessage& message, const IpEndpoint&) override {
        const float volume = message.ArgumentsBegin().GetFloat();
        std::printf("network thread: %s %g\n", message.AddressPattern(), volume);
        volume_.store(volume);
        received_.fetch_add(1);
    }
    float Volume() const { return volume_.load(); }
    int Received() const { return received_.load(); }

private:
    std::atomic<float> volume_{0.0f};
    std::atomic<int> received_{0};
};

// Waits, on the main thread, until done() or the time-out; true if done.
template <typename Done>
bool WaitFor(Done done, std::chrono::steady_clock::time_point deadline) {
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int main(int argc, char* argv[]) {
    if (argc != 4) {
        guide::Usage("thread HOST PORT TIMEOUT_MS");
    }
    const std::uint32_t host = guide::Address(argv[1]);
    const auto port = static_cast<std::int32_t>(guide::Number(argv[2], 0, 65535, "PORT"));
    const long timeoutMs = guide::Number(argv[3], 1, 3600000, "TIMEOUT_MS");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);

    try {
        ReceiveMultiplexer loop;
        VolumeListener listener;
        UdpSocket receiving;
        receiving.Bind(IpEndpoint(host, port == 0 ? kAnyPort : port));
        // Registrations, timers and settings made before Start need no care.
        loop.AddSocketListener(&receiving, &listener);

        // The thread starts here, and is stopped and joined by network's destructor at the
        // latest (also when something below throws).
        ReceiveThread network(loop);
        network.Start();

        UdpSocket sending;
        const IpEndpoint to(host == kAnyAddress ? 0x7F000001 : host,
                            receiving.LocalEndpoint().port);
        char buffer[64];
        for (const float volume : {0.25f, 0.5f, 0.75f}) {
            osc::OutboundPacketStream stream(buffer, sizeof buffer);
            stream.BeginMessage("/volume").AppendFloat(volume).EndMessage();
            sending.SendTo(to, stream.PacketStart(),
                           static_cast<std::int32_t>(stream.PacketSize()));
        }
        bool timedOut = !WaitFor([&] { return listener.Received() == 3; }, deadline);
        if (!timedOut) {
            std::printf("main thread: volume %g\n", listener.Volume());

            // Anything else the loop is to do is posted: it runs on the network thread,
            // before its next wait, and the loop wakes for it at once.
            std::atomic<bool> removed{false};
            const bool posted = network.Post([&] {
                loop.RemoveSocketListener(&receiving, &listener);
                std::printf("network thread: listener removed\n");
                removed.store(true);
            });
            timedOut = !posted || !WaitFor([&] { return removed.load(); }, deadline);
        }

        // Join rethrows what a callback threw on the network thread, if anything did.
        network.Stop();
        network.Join();
        if (timedOut) {
            std::printf("timed out\n");
            return 1;
        }
        std::printf("main thread: network thread joined\n");
    } catch (const std::exception& e) {
        guide::PrintError("thread", e);
        return 1;
    }
    return 0;
}
