// Each Winsock call of the Windows transport made to fail through the table of system
// calls: the operation that makes it reports the failure with its own text and the call's
// Winsock error, or, where failures are not reported, carries on as the contract says.
#include <winsock2.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "ip/NetworkException.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/UdpSocket.h"
#include "ip/detail/NetworkUseCount.h"
#include "ip/detail/SystemCalls.h"
#include "tests/support/LoopbackPair.h"
#include "tests/support/RecordingTimer.h"

using namespace korvane::detail;

namespace {

using korvane_test::kLoopback;

// The error every failing stand-in sets: one that no real call here would give.
constexpr int kError = WSAEPROVIDERFAILEDINIT;

SOCKET WSAAPI FailSocket(int, int, int) {
    WSASetLastError(kError);
    return INVALID_SOCKET;
}
// Serves for both bind and connect, whose signatures are the same.
int WSAAPI FailAddress(SOCKET, const sockaddr*, int) {
    WSASetLastError(kError);
    return SOCKET_ERROR;
}
int WSAAPI FailSendTo(SOCKET, const char*, int, int, const sockaddr*, int) {
    WSASetLastError(kError);
    return SOCKET_ERROR;
}
int WSAAPI FailRecvFrom(SOCKET, char*, int, int, sockaddr*, int*) {
    WSASetLastError(kError);
    return SOCKET_ERROR;
}
// Fails whatever option is being set, so the option a case tests is the first one whose failure
// its operation reports.
int WSAAPI FailSetSockOpt(SOCKET, int, int, const char*, int) {
    WSASetLastError(kError);
    return SOCKET_ERROR;
}
int WSAAPI FailGetSockOpt(SOCKET, int, int, char*, int*) {
    WSASetLastError(kError);
    return SOCKET_ERROR;
}
int WSAAPI FailGetSockName(SOCKET, sockaddr*, int*) {
    WSASetLastError(kError);
    return SOCKET_ERROR;
}
int WSAAPI FailWsaIoctl(SOCKET, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPWSAOVERLAPPED,
                        LPWSAOVERLAPPED_COMPLETION_ROUTINE) {
    WSASetLastError(kError);
    return SOCKET_ERROR;
}

struct Case {
    const char* call;
    std::function<void(SystemCalls&)> fail;
    // Makes the call fail, given a bound socket and a connected one made before.
    std::function<void(UdpSocket& bound, UdpSocket& connected)> operation;
    // The whole of what(), compared exactly, so the newline at its end counts.
    const char* text;
};

// Each round builds its sockets with the real calls, swaps one call, runs the operation, puts the
// real calls back and only then checks what was caught.
TEST(WindowsSystemCallFailureTest, EveryFailedCallIsReportedWithItsTextAndWinsockError) {
    auto six = std::make_unique<UdpSocket>(IpFamily::kIpv6);
    // The sixteen bytes are ff12::4b:2, a transient multicast address of link-local scope. The
    // cases hold it and six by reference, so both must outlive the loop.
    const IpEndpoint group =
        IpEndpoint::Ipv6({0xff, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x4b, 0, 2}, kAnyPort);
    const Case cases[] = {
        {"setsockopt (an IPv6 socket made IPv6-only)",
         [](SystemCalls& c) { c.setSockOpt = &FailSetSockOpt; },
         [](UdpSocket&, UdpSocket&) { UdpSocket socket(IpFamily::kIpv6); },
         "unable to create udp socket\n"},
        {"setsockopt (dual stack)", [](SystemCalls& c) { c.setSockOpt = &FailSetSockOpt; },
         [&six](UdpSocket&, UdpSocket&) { six->SetDualStack(true); },
         "unable to set udp dual stack\n"},
        {"setsockopt (IPv6 join)", [](SystemCalls& c) { c.setSockOpt = &FailSetSockOpt; },
         [&six, &group](UdpSocket&, UdpSocket&) { six->JoinMulticastGroup(group, 0); },
         "unable to join multicast group\n"},
        {"socket", [](SystemCalls& c) { c.socket = &FailSocket; },
         [](UdpSocket&, UdpSocket&) { UdpSocket socket; }, "unable to create udp socket\n"},
        {"WSAIoctl (SIO_UDP_CONNRESET)", [](SystemCalls& c) { c.wsaIoctl = &FailWsaIoctl; },
         [](UdpSocket&, UdpSocket&) { UdpSocket socket; }, "unable to create udp socket\n"},
        {"bind", [](SystemCalls& c) { c.bind = &FailAddress; },
         [](UdpSocket&, UdpSocket&) {
             // The socket is made without trouble here, since only bind is replaced; the failure
             // has to come from Bind.
             UdpSocket socket;
             socket.Bind(IpEndpoint(kLoopback, kAnyPort));
         },
         "unable to bind udp socket\n"},
        {"setsockopt (SO_EXCLUSIVEADDRUSE)", [](SystemCalls& c) { c.setSockOpt = &FailSetSockOpt; },
         [](UdpSocket&, UdpSocket&) {
             // The expected text is Bind's, not the constructor's, so a default socket has to be
             // made without reporting a setsockopt failure. Were the constructor to report one,
             // this case would fail on its text.
             UdpSocket socket;
             socket.Bind(IpEndpoint(kLoopback, kAnyPort));
         },
         "unable to bind udp socket\n"},
        {"connect", [](SystemCalls& c) { c.connect = &FailAddress; },
         [](UdpSocket& bound, UdpSocket&) { UdpTransmitSocket socket(bound.LocalEndpoint()); },
         "unable to connect udp socket\n"},
        {"sendto (Send)", [](SystemCalls& c) { c.sendTo = &FailSendTo; },
         [](UdpSocket&, UdpSocket& connected) { connected.Send("x", 1); },
         "unable to send udp packet\n"},
        {"sendto (SendTo)", [](SystemCalls& c) { c.sendTo = &FailSendTo; },
         [](UdpSocket& bound, UdpSocket&) {
             // The sender is neither bound nor connected. Asking the bound socket for its endpoint
             // still works, because getsockname is real in this case.
             UdpSocket socket;
             socket.SendTo(bound.LocalEndpoint(), "x", 1);
         },
         "unable to send udp packet to endpoint\n"},
        {"getsockname", [](SystemCalls& c) { c.getSockName = &FailGetSockName; },
         [](UdpSocket& bound, UdpSocket&) { bound.LocalEndpoint(); },
         "unable to get udp socket address\n"},
        {"setsockopt (SO_BROADCAST)", [](SystemCalls& c) { c.setSockOpt = &FailSetSockOpt; },
         [](UdpSocket& bound, UdpSocket&) { bound.SetBroadcast(true); },
         "unable to set udp broadcast\n"},
        {"getsockopt", [](SystemCalls& c) { c.getSockOpt = &FailGetSockOpt; },
         [](UdpSocket& bound, UdpSocket&) { bound.SetReceiveQueueSize(65536); },
         "unable to set udp receive queue size\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // Built before the swap, so that a failing socket, bind or connect hits the operation and
        // not the preparation. A new pair for each case also keeps one failure from touching the
        // next.
        korvane_test::LoopbackPair pair;
        std::optional<NetworkException> caught;
        {
            ScopedSystemCalls calls;
            c.fail(*calls.operator->());
            calls.Apply();
            try {
                c.operation(pair.receiver, pair.sender);
            } catch (const NetworkException& error) {
                // Copied out of the handler, so the checks can run after the block has ended.
                caught = error;
            }
        }
        // Stops the test here, since the next lines read through the optional.
        ASSERT_TRUE(caught) << "nothing was thrown";
        EXPECT_STREQ(caught->what(), c.text);
        // Error codes are equal only if their categories are too, so the right number in another
        // category would fail.
        EXPECT_EQ(caught->Code(), std::error_code(kError, WinsockErrorCategory()));
    }
    // This socket is itself a user of the network and has to go before the count is read. Zero
    // then shows that the constructors that threw gave back their use as well.
    six.reset();
    EXPECT_EQ(NetworkUseCount(), 0);
}

bool FailStartLibrary() noexcept {
    return false;
}
// Outlives a single run of the test, which therefore sets it to zero before it counts.
int stops_ = 0;
void CountStopLibrary() noexcept {
    ++stops_;
}

// A socket library that does not start: a socket is refused with WSANOTINITIALISED before
// any socket call, and the library is not stopped for a start that failed.
TEST(WindowsSystemCallFailureTest, SocketLibraryThatDoesNotStartRefusesSockets) {
    // The library is started for the first user only. With a user left over, the failing start
    // would not be called and the test would prove nothing.
    ASSERT_EQ(NetworkUseCount(), 0);
    stops_ = 0;
    std::optional<NetworkException> caught;
    {
        ScopedSystemCalls calls;
        calls->startLibrary = &FailStartLibrary;
        calls->stopLibrary = &CountStopLibrary;
        calls->socket = &FailSocket;  // would report kError, were it called
        calls.Apply();
        try {
            UdpSocket socket;
        } catch (const NetworkException& error) {
            caught = error;
        }
    }
    ASSERT_TRUE(caught) << "nothing was thrown";
    EXPECT_STREQ(caught->what(), "unable to create udp socket\n");
    // WSANOTINITIALISED and not kError: the refusal came before the socket call.
    EXPECT_EQ(caught->Code(), std::error_code(WSANOTINITIALISED, WinsockErrorCategory()));
    EXPECT_EQ(stops_, 0);
    EXPECT_EQ(NetworkUseCount(), 0);
}

int modeCalls_ = 0;
int WSAAPI FailEventSelect(SOCKET, WSAEVENT, long) {
    ++modeCalls_;
    WSASetLastError(kError);
    return SOCKET_ERROR;
}
int WSAAPI FailIoctlSocket(SOCKET, long, u_long*) {
    ++modeCalls_;
    WSASetLastError(kError);
    return SOCKET_ERROR;
}

// The loop reports no failure to arm a socket to its event (WSAEventSelect) or to make it
// block again (ioctlsocket): the run carries on, here to a timer's stop, and returns.
TEST(WindowsSystemCallFailureTest, FailedArmingOrModeChangeLeavesTheRunToCarryOn) {
    // No operation and no text: both cases do the same thing, which is to run the loop, and
    // neither expects a report.
    const Case cases[] = {
        {"WSAEventSelect", [](SystemCalls& c) { c.eventSelect = &FailEventSelect; }, nullptr,
         nullptr},
        {"ioctlsocket", [](SystemCalls& c) { c.ioctlSocket = &FailIoctlSocket; }, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        korvane_test::LoopbackPair pair;
        ReceiveMultiplexer multiplexer;
        struct : PacketListener {
            void OnPacket(const char*, std::int32_t, const IpEndpoint&) override {}
        } listener;
        // Registered while the real calls are in place, so only the run itself meets the failing
        // one.
        multiplexer.AddSocketListener(&pair.receiver, &listener);
        korvane_test::RecordingTimer stop;
        stop.action = [&multiplexer] { multiplexer.Stop(); };
        // Due at once. No datagram is sent in this test, so this timer is what ends Run.
        multiplexer.ScheduleAfter(0, &stop);
        modeCalls_ = 0;
        {
            ScopedSystemCalls calls;
            c.fail(*calls.operator->());
            calls.Apply();
            EXPECT_NO_THROW(multiplexer.Run());
        }
        // Without this the test would also pass if the loop had stopped making the call, and would
        // then show nothing about its failure.
        EXPECT_GT(modeCalls_, 0) << "the failing call was not made";
        EXPECT_EQ(stop.fired, 1);
        multiplexer.RemoveSocketListener(&pair.receiver, &listener);
    }
}

// A failed read is no datagram: Receive returns 0 and leaves the endpoint as it was.
TEST(WindowsSystemCallFailureTest, FailedReceiveCountsAsNoDatagram) {
    korvane_test::LoopbackPair pair;
    // Sent with the real calls, so a datagram is waiting when the read fails and the 0 cannot come
    // from an empty queue.
    pair.Send("abc");
    // A recognisable value, to show afterwards whether the failed read wrote to it.
    IpEndpoint from(1, 2);
    char buffer[8];
    {
        ScopedSystemCalls calls;
        calls->recvFrom = &FailRecvFrom;
        calls.Apply();
        EXPECT_EQ(pair.receiver.Receive(from, buffer, sizeof buffer), 0);
    }
    EXPECT_EQ(from, IpEndpoint(1, 2));
    EXPECT_EQ(pair.receiver.Receive(from, buffer, sizeof buffer), 3);
}

}  // namespace
