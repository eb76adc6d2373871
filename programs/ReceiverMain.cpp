// Listens on UDP port 8000 of every local interface and writes one line per OSC message
// received, with the id it carries resolved through map.txt, until Ctrl-C. Standard output
// is never flushed here: lines reach a pipe or file when the buffer fills or at exit.

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "ip/IpEndpoint.h"
#include "ip/UdpListeningReceiveSocket.h"
#include "programs/AddressMap.h"
#include "programs/KorvanePacketListener.h"

namespace {

constexpr std::int32_t kPort = 8000;
// Datagrams read from the socket per wait: under a flood one recvmmsg takes a batch where
// one read per wait would make two system calls per datagram. The receive buffer stays at
// its default, so the largest datagram delivered is still 4098 bytes.
constexpr std::int32_t kReceiveBatch = 64;

// The map is read before main; a missing map.txt leaves it empty.
const bool addressMapLoaded_ = LoadAddressMap();

}  // namespace

int main() {
    static_cast<void>(addressMapLoaded_);

    // Constructed before the socket and destroyed after it: the socket holds a pointer.
    KorvanePacketListener listener(std::cout);
    try {
        UdpListeningReceiveSocket socket(IpEndpoint(kAnyAddress, kPort), &listener);
        socket.Multiplexer().SetReceiveBatchSize(kReceiveBatch);
        std::cout << "press ctrl-c to end\n";
        socket.RunUntilInterrupted();
    } catch (const std::runtime_error& error) {
        // The socket could not be created or bound (port 8000 taken, for one), or the wait
        // failed. The texts end in a newline.
        std::fputs(error.what(), stderr);
        return 1;
    }
    return 0;
}
