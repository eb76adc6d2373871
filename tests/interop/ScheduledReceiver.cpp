// A receive loop with an osc::SchedulingListener on 127.0.0.1:PORT, for peers that send
// bundles due in the future. Writes one line per message handed on, flushed at once:
//   "<address> <first argument, an int32> <wall-clock time of delivery, microseconds since
//   1970>"
// and ends after COUNT messages, or at SIGINT. interop.py compares the times with the
// bundles' time tags.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "ip/IpEndpoint.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/UdpSocket.h"
#include "osc/OscArgumentCursor.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscPacketListener.h"
#include "osc/OscSchedulingListener.h"

namespace {

class PrintingListener : public osc::OscPacketListener {
public:
    PrintingListener(ReceiveMultiplexer& loop, long count) : loop_(loop), remaining_(count) {}

protected:
    void OnMessage(const osc::InboundMessage& message, const IpEndpoint&) override {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const long long micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
        const std::int32_t id =
            message.ArgumentCount() > 0 ? osc::FirstArgumentAsInt32(message) : -1;
        std::printf("%s %d %lld\n", message.AddressPattern(), static_cast<int>(id), micros);
        std::fflush(stdout);
        if (--remaining_ == 0) {
            loop_.Stop();
        }
    }

private:
    ReceiveMultiplexer& loop_;
    long remaining_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PORT COUNT\n", argv[0]);
        return 2;
    }
    ReceiveMultiplexer loop;
    UdpSocket socket;
    socket.Bind(IpEndpoint(0x7F000001u, std::atoi(argv[1])));
    PrintingListener printer(loop, std::atol(argv[2]));
    osc::SchedulingListener scheduling(printer, loop, 64 * 1024);
    loop.AddSocketListener(&socket, &scheduling);
    loop.RunUntilInterrupted();
    loop.RemoveSocketListener(&socket, &scheduling);
    return 0;
}
