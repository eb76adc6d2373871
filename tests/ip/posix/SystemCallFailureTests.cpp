// Each system call of the POSIX transport made to fail through the table of system calls:
// the operation that makes it reports the failure with its own text and the call's errno,
// or, where failures are not reported, carries on as the contract says.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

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

using namespace korvane::detail;

namespace {

using korvane_test::kLoopback;

// The errno every failing stand-in sets: one that no real call here would give.
constexpr int kError = ENOTRECOVERABLE;

int FailSocket(int, int, int) {
    errno = kError;
    return -1;
}
int FailAddress(int, const sockaddr*, socklen_t) {
    errno = kError;
    return -1;
}
ssize_t FailSendTo(int, const void*, std::size_t, int, const sockaddr*, socklen_t) {
    errno = kError;
    return -1;
}
// The socket is never touched, so a datagram that waits in its queue is still there afterwards.
ssize_t FailRecvFrom(int, void*, std::size_t, int, sockaddr*, socklen_t*) {
    errno = kError;
    return -1;
}
int FailSetSockOpt(int, int, int, const void*, socklen_t) {
    errno = kError;
    return -1;
}
int FailGetSockOpt(int, int, int, void*, socklen_t*) {
    errno = kError;
    return -1;
}
int FailGetSockName(int, sockaddr*, socklen_t*) {
    errno = kError;
    return -1;
}
int FailPipe(int*) {
    errno = kError;
    return -1;
}
// Only F_SETFL fails. Other commands go to the default table, so code that reads the flags before
// setting them gets a real answer and fails at the set.
int FailSetFlags(int fd, int command, int argument) {
    if (command == F_SETFL) {
        errno = kError;
        return -1;
    }
    return DefaultSystemCalls().fcntl(fd, command, argument);
}
int FailPoll(pollfd*, nfds_t, const timespec*) {
    errno = kError;
    return -1;
}

struct Case {
    const char* call;
    std::function<void(SystemCalls&)> fail;
    // Makes the call fail, given a bound socket and a connected one made before.
    std::function<void(UdpSocket& bound, UdpSocket& connected)> operation;
    const char* text;
};

TEST(SystemCallFailureTest, EveryFailedCallIsReportedWithItsTextAndErrno) {
    // Made while the real calls are in place, because the constructor of an IPv6 socket calls
    // setsockopt itself, as the first row shows. The pointer lets the test destroy it before the
    // use count is read at the end.
    auto six = std::make_unique<UdpSocket>(IpFamily::kIpv6);
    // The leading 0xff makes this a multicast address, and the 2 in the second byte gives it
    // link-local scope.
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
        {"bind", [](SystemCalls& c) { c.bind = &FailAddress; },
         [](UdpSocket&, UdpSocket&) {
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
             UdpSocket socket;
             socket.SendTo(bound.LocalEndpoint(), "x", 1);
         },
         "unable to send udp packet to endpoint\n"},
        {"getsockname", [](SystemCalls& c) { c.getSockName = &FailGetSockName; },
         [](UdpSocket& bound, UdpSocket&) { bound.LocalEndpoint(); },
         "unable to get udp socket address\n"},
        {"setsockopt", [](SystemCalls& c) { c.setSockOpt = &FailSetSockOpt; },
         [](UdpSocket& bound, UdpSocket&) { bound.SetBroadcast(true); },
         "unable to set udp broadcast\n"},
        {"getsockopt", [](SystemCalls& c) { c.getSockOpt = &FailGetSockOpt; },
         [](UdpSocket& bound, UdpSocket&) { bound.SetReceiveQueueSize(65536); },
         "unable to set udp receive queue size\n"},
        {"pipe", [](SystemCalls& c) { c.pipe = &FailPipe; },
         [](UdpSocket&, UdpSocket&) { ReceiveMultiplexer multiplexer; },
         "unable to create stop event\n"},
        {"fcntl", [](SystemCalls& c) { c.fcntl = &FailSetFlags; },
         [](UdpSocket&, UdpSocket&) { ReceiveMultiplexer multiplexer; },
         "unable to create stop event\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        korvane_test::LoopbackPair pair;
        std::optional<NetworkException> caught;
        {
            ScopedSystemCalls calls;
            c.fail(*calls.operator->());
            calls.Apply();
            try {
                c.operation(pair.receiver, pair.sender);
            } catch (const NetworkException& error) {
                // Copied out of the handler, since the exception object is gone once the handler
                // ends.
                caught = error;
            }
        }
        // ASSERT rather than EXPECT, because the lines below dereference the optional, which is
        // empty if nothing was thrown.
        ASSERT_TRUE(caught) << "nothing was thrown";
        EXPECT_STREQ(caught->what(), c.text);
        EXPECT_EQ(caught->Code(), std::error_code(kError, std::system_category()));
    }
    // The pairs went with their loop turns, so this is the last socket the test holds. A
    // constructor that threw without giving back its use would leave the count above 0.
    six.reset();
    EXPECT_EQ(NetworkUseCount(), 0);
}

// An IPv6 socket whose IPv6-only setting the system refuses is closed before the
// constructor throws.
int gCloses = 0;
// Counts and then really closes, so the test leaks no descriptor.
int CountClose(int fd) {
    ++gCloses;
    return DefaultSystemCalls().close(fd);
}

TEST(SystemCallFailureTest, RefusedIpSixOnlySettingClosesTheSocket) {
    ScopedSystemCalls calls;
    calls->setSockOpt = &FailSetSockOpt;
    calls->close = &CountClose;
    calls.Apply();
    // The counter is a global, so it starts from 0 here whatever ran before.
    gCloses = 0;
    // No destructor runs for an object whose constructor throws, so the close has to come from the
    // constructor's own failure path. A count of 1 also rules out closing the descriptor twice.
    EXPECT_THROW(UdpSocket(IpFamily::kIpv6), NetworkException);
    EXPECT_EQ(gCloses, 1);
}

// A failed wait leaves Run with its text and errno, and the next run works.
TEST(SystemCallFailureTest, FailedWaitLeavesRunWithItsTextAndErrno) {
    korvane_test::LoopbackPair pair;
    ReceiveMultiplexer multiplexer;
    // Records the size and stops the loop from inside the callback, which is what ends the second
    // run.
    struct StopOnPacket : PacketListener {
        explicit StopOnPacket(ReceiveMultiplexer& m) : multiplexer(m) {}
        void OnPacket(const char*, std::int32_t size, const IpEndpoint&) override {
            received = size;
            multiplexer.Stop();
        }
        ReceiveMultiplexer& multiplexer;
        std::int32_t received = 0;
    } listener(multiplexer);
    multiplexer.AddSocketListener(&pair.receiver, &listener);
    std::optional<NetworkException> caught;
    {
        ScopedSystemCalls calls;
        calls->poll = &FailPoll;
        calls.Apply();
        try {
            // Nothing has been sent yet, so the failed wait is the only way out of this run.
            multiplexer.Run();
        } catch (const NetworkException& error) {
            caught = error;
        }
    }
    ASSERT_TRUE(caught);
    EXPECT_STREQ(caught->what(), "unable to wait for socket events\n");
    EXPECT_EQ(caught->Code(), std::error_code(kError, std::system_category()));
    // The datagram is queued before the run starts, so the first real wait finds it. Its single
    // byte is the 1 expected in received.
    pair.Send("x");
    multiplexer.Run();
    EXPECT_EQ(listener.received, 1);
    // Unregistered by hand while the loop, the socket and the listener are all still alive.
    multiplexer.RemoveSocketListener(&pair.receiver, &listener);
}

// A failed read is no datagram: Receive returns 0 and leaves the endpoint as it was.
TEST(SystemCallFailureTest, FailedReceiveCountsAsNoDatagram) {
    korvane_test::LoopbackPair pair;
    pair.Send("abc");
    // No loopback sender has this address and port, so a write to the endpoint by the failed call
    // would show in the comparison below.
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
