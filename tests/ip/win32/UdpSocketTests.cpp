// Winsock's side of UdpSocket, on 127.0.0.1 with ports the system chooses: what recvfrom
// does with oversized and empty datagrams, the taken port, and the ICMP report of a
// datagram that found nobody.
#include "ip/UdpSocket.h"

#include <winsock2.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "ip/NetworkException.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/detail/AssertionTexts.h"
#include "ip/detail/SystemCalls.h"
#include "tests/support/LoopbackPair.h"

using namespace korvane::detail;

namespace {

using korvane_test::kLoopback;
constexpr std::int32_t kCapacity = ReceiveMultiplexer::kReceiveBufferSize;

using korvane_test::LoopbackPair;

TEST(WinsockUdpSocketTest, DeliversDatagramWithSenderEndpoint) {
    LoopbackPair pair;
    pair.sender.Send("hello", 5);
    auto buffer = std::make_unique<char[]>(kCapacity);
    IpEndpoint from;
    ASSERT_EQ(pair.receiver.Receive(from, buffer.get(), kCapacity), 5);
    EXPECT_EQ(std::string(buffer.get(), 5), "hello");
    EXPECT_EQ(from, pair.sender.LocalEndpoint());
    EXPECT_EQ(from.address, kLoopback);
}

// Each case sends one datagram and then a marker; the marker must be what comes next, so a
// datagram that was refused is gone whole and not waiting, cut short, in front of it.
TEST(WinsockUdpSocketTest, OnlyDatagramsOfOneToCapacityBytesAreDelivered) {
    struct Case {
        std::int32_t size;
        bool delivered;
        int error;  // WSAGetLastError after a refusal
    };
    const Case cases[] = {
        {1, true, 0},
        {kCapacity, true, 0},
        {kCapacity + 1, false, WSAEMSGSIZE},  // recvfrom fails for it and drops it
        {0, false, 0},                        // recvfrom succeeds with 0 bytes
    };
    LoopbackPair pair;
    const std::string payload(kCapacity + 1, 'x');
    // Exactly capacity bytes, so that reading past the end is caught where it can be.
    auto buffer = std::make_unique<char[]>(kCapacity);
    for (const Case& c : cases) {
        SCOPED_TRACE("datagram of " + std::to_string(c.size) + " bytes");
        pair.sender.Send(payload.data(), c.size);
        pair.sender.Send("marker", 6);
        IpEndpoint from(1, 2);
        const std::int32_t received = pair.receiver.Receive(from, buffer.get(), kCapacity);
        if (c.delivered) {
            EXPECT_EQ(received, c.size);
            EXPECT_EQ(std::string(buffer.get(), received), payload.substr(0, c.size));
        } else {
            EXPECT_EQ(received, 0);
            if (c.error != 0) {
                EXPECT_EQ(WSAGetLastError(), c.error);
            }
            EXPECT_EQ(from, IpEndpoint(1, 2)) << "a refused datagram wrote the endpoint";
        }
        ASSERT_EQ(pair.receiver.Receive(from, buffer.get(), kCapacity), 6);
        EXPECT_EQ(std::string(buffer.get(), 6), "marker");
    }
}

TEST(WinsockUdpSocketTest, TakenPortIsRefusedAndSocketStaysUsable) {
    UdpSocket first;
    first.Bind(IpEndpoint(kLoopback, kAnyPort));
    UdpSocket second;
    try {
        second.Bind(first.LocalEndpoint());
        FAIL() << "a second socket was bound to a taken port";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "unable to bind udp socket\n");
    }
    second.Bind(IpEndpoint(kLoopback, kAnyPort));
    EXPECT_NE(second.LocalEndpoint().port, first.LocalEndpoint().port);
}

// A datagram to a port nobody listens on draws an ICMP answer, which Winsock reports on a
// later send of the connected socket. That send's datagram must still go out.
TEST(WinsockUdpSocketTest, SendAfterUnansweredDatagramStillDelivers) {
    IpEndpoint vacantPort;
    {
        UdpSocket probe;
        probe.Bind(IpEndpoint(kLoopback, kAnyPort));
        vacantPort = probe.LocalEndpoint();
    }
    UdpTransmitSocket sender(vacantPort);
    sender.Send("lost", 4);
    Sleep(50);  // let the ICMP answer arrive before the next send

    UdpSocket receiver;
    receiver.Bind(vacantPort);
    EXPECT_NO_THROW(sender.Send("found", 5));
    auto buffer = std::make_unique<char[]>(kCapacity);
    IpEndpoint from;
    ASSERT_EQ(receiver.Receive(from, buffer.get(), kCapacity), 5);
    EXPECT_EQ(std::string(buffer.get(), 5), "found");
}

// With SIO_UDP_CONNRESET left on, the ICMP answer to a datagram that an unconnected socket
// sent to a closed port makes its next recvfrom fail (WSAECONNRESET) in place of the
// datagram that waits. Wine delivers no such report either way, so there this passes
// whether or not the socket turned it off.
TEST(WinsockUdpSocketTest, AnswerToADatagramForAClosedPortCostsNoReceive) {
    IpEndpoint vacantPort;
    {
        UdpSocket probe;
        probe.Bind(IpEndpoint(kLoopback, kAnyPort));
        vacantPort = probe.LocalEndpoint();
    }
    UdpSocket hub;
    hub.Bind(IpEndpoint(kLoopback, kAnyPort));
    hub.SendTo(vacantPort, "lost", 4);
    Sleep(50);  // let the ICMP answer arrive
    UdpSocket peer;
    peer.SendTo(hub.LocalEndpoint(), "found", 5);
    auto buffer = std::make_unique<char[]>(kCapacity);
    IpEndpoint from;
    ASSERT_EQ(hub.Receive(from, buffer.get(), kCapacity), 5);
    EXPECT_EQ(std::string(buffer.get(), 5), "found");
}

TEST(WinsockUdpSocketTest, WinsockCodesCompareEqualToThePortableConditions) {
    struct Case {
        int code;
        std::errc condition;
    };
    const Case cases[] = {
        {WSAEADDRINUSE, std::errc::address_in_use},
        {WSAEACCES, std::errc::permission_denied},
        {WSAEADDRNOTAVAIL, std::errc::address_not_available},
        {WSAEMSGSIZE, std::errc::message_size},
        {WSAEWOULDBLOCK, std::errc::operation_would_block},
        {WSAEINVAL, std::errc::invalid_argument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const std::error_code code(c.code, WinsockErrorCategory());
        EXPECT_EQ(code, c.condition);
        EXPECT_NE(code, std::errc::interrupted);
        EXPECT_FALSE(code.message().empty());
    }
    // A code without a portable counterpart stays its own.
    EXPECT_EQ(std::error_code(WSANOTINITIALISED, WinsockErrorCategory()).default_error_condition(),
              std::error_condition(WSANOTINITIALISED, WinsockErrorCategory()));

    UdpSocket first;
    first.Bind(IpEndpoint(kLoopback, kAnyPort));
    UdpSocket second;
    try {
        second.Bind(first.LocalEndpoint());
        FAIL() << "a second socket was bound to a taken port";
    } catch (const NetworkException& error) {
        EXPECT_STREQ(error.Code().category().name(), "winsock");
        EXPECT_EQ(error.Code().value(), WSAEADDRINUSE);
        EXPECT_EQ(error.Endpoint(), first.LocalEndpoint());
    }
}

TEST(WinsockUdpSocketTest, DropCountIsNotKnown) {
    UdpSocket socket;
    socket.Bind(IpEndpoint(kLoopback, kAnyPort));
    EXPECT_FALSE(socket.ReceiveDropCount().has_value());
}

// Stands in for a full send queue while a loop callback sends: what sendto() reports then
// on a socket the loop has armed, which does not block.
bool sendQueueFull = false;
int WSAAPI FullQueueSendTo(SOCKET socket, const char* data, int size, int flags,
                           const sockaddr* destination, int destinationSize) {
    if (sendQueueFull) {
        WSASetLastError(WSAEWOULDBLOCK);
        return SOCKET_ERROR;
    }
    return sendto(socket, data, size, flags, destination, destinationSize);
}

TEST(WinsockUdpSocketTest, SendThatWouldBlockInsideTheLoopIsDroppedAndCounted) {
    std::optional<ScopedSystemCalls> calls(std::in_place);
    (*calls)->sendTo = &FullQueueSendTo;
    calls->Apply();
    UdpSocket peer, hub;
    peer.Bind(IpEndpoint(kLoopback, kAnyPort));
    hub.Bind(IpEndpoint(kLoopback, kAnyPort));
    ReceiveMultiplexer multiplexer;
    struct Replier : PacketListener {
        Replier(ReceiveMultiplexer& m, UdpSocket& s) : multiplexer(m), socket(s) {}
        void OnPacket(const char*, std::int32_t, const IpEndpoint& from) override {
            sendQueueFull = true;
            socket.SendTo(from, "reply", 5);
            sendQueueFull = false;
            if (++delivered == 2) {
                multiplexer.Stop();
            }
        }
        ReceiveMultiplexer& multiplexer;
        UdpSocket& socket;
        int delivered = 0;
    } replier(multiplexer, hub);
    multiplexer.AddSocketListener(&hub, &replier);
    peer.SendTo(hub.LocalEndpoint(), "ask", 3);
    peer.SendTo(hub.LocalEndpoint(), "ask", 3);
    EXPECT_NO_THROW(multiplexer.Run());
    calls.reset();
    EXPECT_EQ(replier.delivered, 2);
    EXPECT_EQ(hub.SendDropCount(), 2u);

    hub.SendTo(peer.LocalEndpoint(), "later", 5);
    auto buffer = std::make_unique<char[]>(kCapacity);
    IpEndpoint from;
    ASSERT_EQ(peer.Receive(from, buffer.get(), kCapacity), 5);
    EXPECT_EQ(std::string(buffer.get(), 5), "later");
    EXPECT_EQ(hub.SendDropCount(), 2u);
}

TEST(WinsockUdpSocketDeathTest, SendNeedsConnectAndReceiveNeedsBind) {
    UdpSocket socket;
    char byte = 0;
    IpEndpoint from;
    EXPECT_DEATH(socket.Send(&byte, 1), std::string("Assertion failed: ") + kSocketConnectedText +
                                            ", file ip/win32/UdpSocket\\.cpp, line \\d+");
    EXPECT_DEATH(socket.Receive(from, &byte, 1), std::string("Assertion failed: ") +
                                                     kSocketBoundText +
                                                     ", file ip/win32/UdpSocket\\.cpp, line \\d+");
}

}  // namespace
