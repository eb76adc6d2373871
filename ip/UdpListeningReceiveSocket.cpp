#include "ip/UdpListeningReceiveSocket.h"

// The socket part, of localEndpoint's family, is created first; if Bind throws, the multiplexer and
// then the socket are destroyed by the unwinding, so nothing remains.
UdpListeningReceiveSocket::UdpListeningReceiveSocket(const IpEndpoint& localEndpoint,
                                                     PacketListener* listener)
    : UdpSocket(localEndpoint.family), multiplexer_(), listener_(listener) {
    Bind(localEndpoint);
    multiplexer_.AddSocketListener(this, listener_);
}

UdpListeningReceiveSocket::~UdpListeningReceiveSocket() {
    multiplexer_.RemoveSocketListener(this, listener_);
}
