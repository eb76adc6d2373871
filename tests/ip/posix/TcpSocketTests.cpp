// TCP streams in the receive loop, on loopback: real listening sockets, clients and raw
// peers that write exactly the bytes a test gives them.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "ip/NetworkException.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/TcpSocket.h"
#include "ip/detail/StreamFraming.h"
#include "ip/detail/SystemCalls.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/RecordingListener.h"
#include "tests/support/SimulatedTime.h"
#include "tests/support/StreamTestSupport.h"
#include "tests/support/ThrownText.h"

using korvane_test::EventLog;
using korvane_test::Framed;
using korvane_test::kAnyLoopbackPort;
using korvane_test::RecordingListener;
using korvane_test::RunGuarded;

namespace {

constexpr std::uint32_t kLoopback = korvane_test::kStreamLoopback;

const std::string& kMessage = korvane_test::kStreamMessage;
// The length is given because the text holds zero bytes, at which a plain C string would end. The
// last four bytes are SLIP's END and ESC codes, so in that framing each of them must be escaped
// into two bytes.
const std::string kEscapedMessage("/esc\0\0\0\0,i\0\0\xC0\xDB\xC0\xDB", 16);
const std::string& kBundle = korvane_test::kStreamBundle;

// EncodeFrame writes into a raw buffer, so the string is given its full size first. In SLIP that
// size depends on the content, not only on the length, because of the escapes.
std::string Encode(StreamFraming framing, const std::string& packet) {
    std::string out(korvane::detail::EncodedFrameSize(framing, packet.data(), packet.size()), '\0');
    korvane::detail::EncodeFrame(framing, packet.data(), packet.size(), out.data());
    return out;
}

// A peer that speaks raw bytes: a blocking loopback connection of its own.
class RawPeer {
public:
    explicit RawPeer(const IpEndpoint& to) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        EXPECT_GE(fd_, 0);
        // TCP_NODELAY sends small writes at once instead of holding them back to be joined, which
        // matters to the test that writes a frame byte by byte.
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // SeesEnd gives up after this, so that a connection that is never closed fails the
        // test instead of hanging it.
        const timeval patience{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(to.address);
        address.sin_port = htons(static_cast<std::uint16_t>(to.port));
        // This returns although the loop may not be running yet: the kernel completes the
        // handshake for a listening socket, and the connection waits there to be accepted.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        EXPECT_TRUE(connected_) << std::strerror(errno);
    }
    ~RawPeer() {
        // Close and Reset leave -1 behind, so a descriptor they have closed is not closed a second
        // time, when its number may belong to another socket.
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    void Write(const std::string& bytes) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test program. The ASSERT leaves only Write, so the calling test goes
        // on after a failure.
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    IpEndpoint Local() const {
        // The address and port bound on this side are what the server reports as the remote
        // endpoint. Ask before Close or Reset, since the descriptor is gone after them.
        sockaddr_in address{};
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        return IpEndpoint(ntohl(address.sin_addr.s_addr), ntohs(address.sin_port));
    }
    // Reads until the peer closes: true when it did, false when a read waited 10 s.
    bool SeesEnd() {
        char buffer[4096];
        for (;;) {
            // Bytes that still arrive are read and dropped; only the end of the stream matters.
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0) {
                // 0 is an orderly close. A reset counts as one too, since the kernel may send it
                // when a socket is closed with unread data. The receive time-out gives another
                // errno and so false.
                return got == 0 || errno == ECONNRESET;
            }
        }
    }
    // Ends the connection with a reset rather than an orderly close.
    void Reset() {
        // Lingering switched on with a time of 0 makes close drop the connection with a reset.
        const linger abort{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd_);
        fd_ = -1;
    }
    void Close() {
        ::close(fd_);
        fd_ = -1;
    }
    int Fd() const { return fd_; }

private:
    // -1 once Close or Reset has run.
    int fd_;
    bool connected_ = false;
};

// A port as a 4-byte word, so that a frame with it appended stays a multiple of 4.
std::string PortWord(const IpEndpoint& endpoint) {
    // Port 50000 is 0xC350, so it becomes the bytes 00 00 C3 50, in network order.
    return std::string{'\0', '\0', static_cast<char>(endpoint.port >> 8),
                       static_cast<char>(endpoint.port & 0xFF)};
}

TEST(TcpStreamTest, EachFramingCarriesFramesBothWaysAndRepliesGoToTheirOwnConnection) {
    struct Case {
        StreamFraming listening;
        StreamFraming client;
    };
    const Case cases[] = {
        {StreamFraming::kDetect, StreamFraming::kLengthPrefix},
        {StreamFraming::kDetect, StreamFraming::kSlip},
        {StreamFraming::kLengthPrefix, StreamFraming::kLengthPrefix},
        {StreamFraming::kSlip, StreamFraming::kSlip},
    };
    for (const Case& c : cases) {
        // Two digits in one number: the tens are the listening framing, the units the client's.
        SCOPED_TRACE(static_cast<int>(c.listening) * 10 + static_cast<int>(c.client));
        ReceiveMultiplexer loop;
        TcpListeningSocket server(kAnyLoopbackPort, Framed(c.listening));
        TcpClientSocket first(server.LocalEndpoint(), Framed(c.client));
        TcpClientSocket second(server.LocalEndpoint(), Framed(c.client));
        RecordingListener atServer;
        RecordingListener atFirst;
        RecordingListener atSecond;
        // Each frame is answered with its own bytes and the sender's port, on its connection.
        atServer.action = [&] {
            // The port differs between the two clients, so a reply sent down the wrong connection
            // would show in the text that client receives.
            const std::string reply = atServer.datagrams.back() + PortWord(atServer.remotes.back());
            EXPECT_TRUE(server.Reply(reply.data(), static_cast<std::int32_t>(reply.size())));
        };
        const auto stopWhenAnswered = [&] {
            // The first client sends two frames and the second one, so three answers end the run,
            // in whatever order the connections are served.
            if (atFirst.Count() + atSecond.Count() == 3) {
                loop.Stop();
            }
        };
        atFirst.action = stopWhenAnswered;
        atSecond.action = stopWhenAnswered;
        loop.AddSocketListener(&server, &atServer);
        loop.AddSocketListener(&first, &atFirst);
        loop.AddSocketListener(&second, &atSecond);
        // Sent before the run: blocking, outside the loop.
        EXPECT_TRUE(first.Send(kEscapedMessage.data(), 16));
        EXPECT_TRUE(first.Send(kBundle.data(), static_cast<std::int32_t>(kBundle.size())));
        EXPECT_TRUE(second.Send(kMessage.data(), 12));
        RunGuarded(loop);

        const std::string firstPort = PortWord(first.LocalEndpoint());
        const std::string secondPort = PortWord(second.LocalEndpoint());
        EXPECT_EQ(atFirst.datagrams,
                  (std::vector<std::string>{kEscapedMessage + firstPort, kBundle + firstPort}));
        EXPECT_EQ(atSecond.datagrams, std::vector<std::string>{kMessage + secondPort});
        // A client's listener is told the server's endpoint as the sender.
        EXPECT_EQ(atFirst.remotes.front(), server.LocalEndpoint());
        EXPECT_EQ(server.Counters().framesReceived, 3u);
        EXPECT_EQ(server.ConnectionCount(), 2u);
    }
}

// The loop runs until it has the frames, each write of a slow peer following the last read.
TEST(TcpStreamTest, FramesSplitIntoSingleBytesOrJoinedInOneWriteArriveWhole) {
    for (const StreamFraming framing : {StreamFraming::kLengthPrefix, StreamFraming::kSlip}) {
        ReceiveMultiplexer loop;
        // Default settings for both framings, so the server has to tell them apart from what the
        // peer sends.
        TcpListeningSocket server(kAnyLoopbackPort);
        RecordingListener listener;
        loop.AddSocketListener(&server, &listener);
        RawPeer peer(server.LocalEndpoint());
        // Three frames in a single write: the reader has to find their borders itself and must not
        // drop what follows the first one.
        const std::string joined =
            Encode(framing, kMessage) + Encode(framing, kBundle) + Encode(framing, kEscapedMessage);
        const std::string slow = Encode(framing, kEscapedMessage);
        peer.Write(joined);
        std::size_t written = 0;
        loop.SetIdleCallback([&] {
            // The single bytes start only after the three joined frames have arrived, so the slow
            // frame is not mixed into that write. With one byte per idle call, the loop gets to
            // run between the pieces.
            if (listener.Count() >= 3 && written < slow.size()) {
                peer.Write(slow.substr(written++, 1));
            }
        });
        listener.action = [&] {
            if (listener.Count() == 4) {
                loop.Stop();
            }
        };
        RunGuarded(loop);
        EXPECT_EQ(listener.datagrams,
                  (std::vector<std::string>{kMessage, kBundle, kEscapedMessage, kEscapedMessage}));
        EXPECT_EQ(listener.remotes.front(), peer.Local());
    }
}

TEST(TcpStreamTest, AFramingErrorClosesItsConnectionWithAReasonAndTheOthersGoOn) {
    struct Case {
        const char* name;
        StreamFraming framing;
        std::string bad;
        StreamCloseReason reason;
        // Points at the member of TcpCounters that this kind of error must raise, so one check
        // below serves every row.
        std::uint64_t TcpCounters::*counter;
    };
    // The rows break the stream in different ways. A length of 6 is no multiple of 4. In SLIP an
    // ESC may be followed only by its two escape codes, not by 0x41. An 'x' starts neither
    // framing. 0x44 is 68, a multiple of 4 but over the limit of 64, and with no body sent the
    // header alone must be enough to refuse it. The 80 slashes have no closing END, so that frame
    // must be refused before it is complete.
    const Case cases[] = {
        {"length 6", StreamFraming::kDetect, std::string("\0\0\0\x06/ab\0\0\0", 10),
         StreamCloseReason::kBadLength, &TcpCounters::framingErrors},
        {"bad escape", StreamFraming::kSlip, "\xC0/\xDB\x41\xC0", StreamCloseReason::kBadEscape,
         &TcpCounters::framingErrors},
        {"unknown first byte", StreamFraming::kDetect, "x/a\0", StreamCloseReason::kUnknownFraming,
         &TcpCounters::framingErrors},
        {"past the frame limit", StreamFraming::kDetect, std::string("\0\0\0\x44", 4),
         StreamCloseReason::kFrameTooLong, &TcpCounters::framesTooLong},
        {"slip past the frame limit", StreamFraming::kDetect, "\xC0" + std::string(80, '/'),
         StreamCloseReason::kFrameTooLong, &TcpCounters::framesTooLong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiveMultiplexer loop;
        TcpSettings settings = Framed(c.framing);
        // Small enough for the last two rows to pass it with a few bytes, and large enough for
        // kMessage.
        settings.frameLimit = 64;
        TcpListeningSocket server(kAnyLoopbackPort, settings);
        EventLog events;
        server.SetEventListener(&events);
        RecordingListener listener;
        loop.AddSocketListener(&server, &listener);
        RawPeer bad(server.LocalEndpoint());
        RawPeer good(server.LocalEndpoint());
        bad.Write(c.bad);
        // The good connection's frame comes once the bad one has been closed.
        events.action = [&] {
            // The bad connection may be closed before or after the second one is opened. Asking
            // for both events makes the write happen at whichever comes last.
            if (!events.closed.empty() && listener.Count() == 0 && events.opened.size() == 2) {
                // A server set to SLIP would not understand a length prefix, so the good frame
                // follows the row's framing.
                good.Write(Encode(c.framing == StreamFraming::kSlip ? StreamFraming::kSlip
                                                                    : StreamFraming::kLengthPrefix,
                                  kMessage));
            }
        };
        listener.action = [&] { loop.Stop(); };
        RunGuarded(loop);
        ASSERT_EQ(events.closed.size(), 1u);
        EXPECT_EQ(events.closed[0].first, bad.Local());
        EXPECT_EQ(events.closed[0].second, c.reason);
        EXPECT_EQ(server.Counters().*(c.counter), 1u);
        EXPECT_EQ(listener.datagrams, std::vector<std::string>{kMessage});
        EXPECT_EQ(listener.remotes, std::vector<IpEndpoint>{good.Local()});
        // The event alone would not prove that the descriptor was closed, so the peer's side is
        // asked as well.
        EXPECT_TRUE(bad.SeesEnd());
        EXPECT_EQ(server.ConnectionCount(), 1u);
    }
}

TEST(TcpStreamTest, TheReceiveBudgetIsSharedByTheConnectionsOfAListeningSocket) {
    ReceiveMultiplexer loop;
    TcpSettings settings;
    // 65536 bytes hold one frame of 40960 but not two, which need 81920.
    settings.receiveBudgetBytes = 64 * 1024;
    TcpListeningSocket server(kAnyLoopbackPort, settings);
    EventLog events;
    server.SetEventListener(&events);
    RecordingListener listener;
    loop.AddSocketListener(&server, &listener);
    // Two 40 KiB frames, each begun: the first connection's fits, the second's does not.
    const std::string big = "/big" + std::string(40 * 1024 - 4, '\0');
    // With its 4-byte length the frame is 40964 bytes long, so the 20000 written at first are less
    // than half of it. Both halves together come to 40000 bytes, under the budget, so the refusal
    // cannot rest on the received bytes alone: the announced size has to count.
    const std::string frame = Encode(StreamFraming::kLengthPrefix, big);
    RawPeer first(server.LocalEndpoint());
    RawPeer second(server.LocalEndpoint());
    first.Write(frame.substr(0, 20000));
    events.action = [&] {
        // Waits until both connections are open, so the second frame is begun while the first one
        // is still incomplete.
        if (events.opened.size() == 2 && events.closed.empty()) {
            second.Write(frame.substr(0, 20000));
        }
        if (events.closed.size() == 1) {
            first.Write(frame.substr(20000));  // the rest, now that the second one has gone
        }
    };
    listener.action = [&] { loop.Stop(); };
    RunGuarded(loop);
    ASSERT_EQ(events.closed.size(), 1u);
    EXPECT_EQ(events.closed[0].first, second.Local());
    EXPECT_EQ(events.closed[0].second, StreamCloseReason::kMemoryBudget);
    EXPECT_EQ(server.Counters().budgetExceeded, 1u);
    // The first connection's frame still arrives whole, so closing the second took nothing from
    // it.
    EXPECT_EQ(listener.datagrams, std::vector<std::string>{big});
}

TEST(TcpStreamTest, OnePastTheConnectionBoundIsAcceptedAndClosedAtOnce) {
    ReceiveMultiplexer loop;
    TcpSettings settings;
    settings.maxConnections = 2;
    TcpListeningSocket server(kAnyLoopbackPort, settings);
    EventLog events;
    server.SetEventListener(&events);
    RecordingListener listener;
    loop.AddSocketListener(&server, &listener);
    // The three connect in this order before the loop runs, and the expected order of the opened
    // events below relies on it.
    RawPeer first(server.LocalEndpoint());
    RawPeer second(server.LocalEndpoint());
    RawPeer third(server.LocalEndpoint());
    // The third frame is written once all three were accepted; it arrives only by the first.
    loop.SetIdleCallback([&] {
        // A refusal can be counted only after two connections were accepted, so a count of 1 means
        // that all three have been dealt with.
        if (server.Counters().refusedOverLimit == 1 && listener.Count() == 0) {
            third.Write(Encode(StreamFraming::kLengthPrefix, kBundle));
            first.Write(Encode(StreamFraming::kLengthPrefix, kMessage));
        }
    });
    listener.action = [&] { loop.Stop(); };
    RunGuarded(loop);
    EXPECT_TRUE(third.SeesEnd());
    // The refused connection counts neither as accepted nor as opened; it shows only in
    // refusedOverLimit.
    EXPECT_EQ(server.Counters().accepted, 2u);
    EXPECT_EQ(server.Counters().refusedOverLimit, 1u);
    EXPECT_EQ(events.opened, (std::vector<IpEndpoint>{first.Local(), second.Local()}));
    EXPECT_EQ(listener.datagrams, std::vector<std::string>{kMessage});
}

// On the loop's simulated clock: the wait lasts until the first time-out falls due.
TEST(TcpStreamTest, AConnectionThatCompletesNoFrameWithinTheIdleTimeOutIsClosed) {
    korvane_test::SimulatedTime time;
    ReceiveMultiplexer loop;
    // The limit is in microseconds, so 60 s of simulated time. Expired is checked after the run to
    // tell a run cut short from one that stopped by itself.
    time.Guard(loop, 60 * 1000000);
    TcpSettings settings;
    settings.idleTimeout = std::chrono::seconds(5);
    TcpListeningSocket server(kAnyLoopbackPort, settings);
    EventLog events;
    server.SetEventListener(&events);
    RecordingListener listener;
    loop.AddSocketListener(&server, &listener);
    RawPeer silent(server.LocalEndpoint());
    RawPeer talking(server.LocalEndpoint());
    RawPeer halfway(server.LocalEndpoint());
    std::int64_t openedUs = 0;
    std::int64_t closedUs = 0;
    events.action = [&] {
        // The start is taken when the third connection opens, and the test on openedUs keeps later
        // events from moving it or writing again.
        if (events.opened.size() == 3 && openedUs == 0) {
            openedUs = time.NowUs();
            talking.Write(Encode(StreamFraming::kLengthPrefix, kMessage));
            // 7 bytes are the 4-byte length and 3 bytes of the body. Bytes without a complete
            // frame must not count as activity, so this connection is closed like the silent one.
            halfway.Write(Encode(StreamFraming::kLengthPrefix, kMessage).substr(0, 7));
        }
        // Silent and halfway fall due 5 s after opening. The talking one got a frame at 3 s and is
        // not due before 8 s, so it is still open when the run stops.
        if (events.closed.size() == 2) {
            closedUs = time.NowUs();
            loop.Stop();
        }
    };
    // 3 s in, the talking one completes a second frame: its time-out starts again from there.
    loop.ScheduleAfter(std::chrono::seconds(3),
                       [&] { talking.Write(Encode(StreamFraming::kLengthPrefix, kBundle)); });
    loop.Run();
    EXPECT_FALSE(time.Expired());
    // A set, because the two closings fall due together and their order is not part of the test.
    std::set<std::uint32_t> closedPorts;
    for (const auto& [remote, reason] : events.closed) {
        EXPECT_EQ(reason, StreamCloseReason::kIdle);
        closedPorts.insert(static_cast<std::uint32_t>(remote.port));
    }
    EXPECT_EQ(closedPorts,
              (std::set<std::uint32_t>{static_cast<std::uint32_t>(silent.Local().port),
                                       static_cast<std::uint32_t>(halfway.Local().port)}));
    // Exact equality is possible only on a simulated clock; real time would need a margin.
    EXPECT_EQ(closedUs - openedUs, 5 * 1000000);
    EXPECT_EQ(server.Counters().idleClosed, 2u);
    EXPECT_EQ(server.ConnectionCount(), 1u);
    EXPECT_TRUE(silent.SeesEnd());
}

TEST(TcpStreamTest, APeerThatLeavesBetweenFramesClosedAndInsideOneVanished) {
    struct Case {
        const char* name;
        std::string bytes;
        bool reset;
        StreamCloseReason reason;
    };
    const std::string frame = Encode(StreamFraming::kLengthPrefix, kMessage);
    const std::string slip = Encode(StreamFraming::kSlip, kMessage);
    // The rows with a partial second frame cut it off after 9 bytes, or after 5 in SLIP, so the
    // peer leaves with a frame begun. A reset counts as vanished even though the last frame was
    // complete.
    const Case cases[] = {
        {"after a frame", frame, false, StreamCloseReason::kPeerClosed},
        {"after a slip frame", slip, false, StreamCloseReason::kPeerClosed},
        {"inside a frame", frame + frame.substr(0, 9), false, StreamCloseReason::kPeerVanished},
        {"inside a slip frame", slip + slip.substr(0, 5), false, StreamCloseReason::kPeerVanished},
        {"reset", frame, true, StreamCloseReason::kPeerVanished},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiveMultiplexer loop;
        TcpListeningSocket server(kAnyLoopbackPort);
        EventLog events;
        server.SetEventListener(&events);
        RecordingListener listener;
        loop.AddSocketListener(&server, &listener);
        RawPeer peer(server.LocalEndpoint());
        // Read now, because the peer's descriptor is closed by the time the event is checked.
        const IpEndpoint local = peer.Local();
        peer.Write(c.bytes);
        // The peer leaves from inside the callback for its first frame, so that frame is known to
        // have been delivered before the connection ends.
        listener.action = [&] { c.reset ? peer.Reset() : peer.Close(); };
        events.action = [&] {
            if (!events.closed.empty()) {
                loop.Stop();
            }
        };
        RunGuarded(loop);
        EXPECT_EQ(listener.Count(), 1u);
        ASSERT_EQ(events.closed.size(), 1u);
        EXPECT_EQ(events.closed[0].first, local);
        EXPECT_EQ(events.closed[0].second, c.reason);
        EXPECT_EQ(server.ConnectionCount(), 0u);
    }
}

TEST(TcpStreamTest, APeerThatNeverReadsGetsARefusalOnceItsQueueIsFullAndTheLoopGoesOn) {
    ReceiveMultiplexer loop;
    TcpSettings settings;
    settings.sendQueueBytes = 64 * 1024;
    TcpListeningSocket server(kAnyLoopbackPort, settings);
    RecordingListener listener;
    loop.AddSocketListener(&server, &listener);
    RawPeer reader(server.LocalEndpoint());
    RawPeer neverReads(server.LocalEndpoint());
    // A small receive buffer on the peer's side lets the kernel take fewer replies before they
    // pile up in the server's queue.
    const int small = 4096;
    ::setsockopt(neverReads.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // With the 4-byte length each reply takes 1024 bytes on the wire, so the 64 KiB queue has room
    // for 64 of them.
    const std::string reply(1020, '/');
    int queued = 0;
    bool refused = false;
    listener.action = [&] {
        if (listener.Count() == 1) {
            // Until the kernel's buffers and the queue are full: bounded by them, never
            // blocked.
            while (!refused && queued < 1000000) {
                // Reply returns false instead of waiting when the frame finds no room. The bound
                // of 1000000 ends the loop should that never happen.
                refused = !server.Reply(reply.data(), static_cast<std::int32_t>(reply.size()));
                queued += refused ? 0 : 1;
            }
            // Written only after the refusal, so its arrival proves that the loop still serves
            // other connections.
            reader.Write(Encode(StreamFraming::kLengthPrefix, kBundle));
        } else {
            loop.Stop();
        }
    };
    neverReads.Write(Encode(StreamFraming::kLengthPrefix, kMessage));
    RunGuarded(loop);
    EXPECT_TRUE(refused);
    // More than 64 replies were taken, more than the queue alone can hold, so the kernel's buffers
    // took some as well.
    EXPECT_GT(queued, 64);
    EXPECT_EQ(server.Counters().sendRefused, 1u);
    EXPECT_EQ(listener.datagrams, (std::vector<std::string>{kMessage, kBundle}));
    // A refused reply does not cost the peer its connection.
    EXPECT_EQ(server.ConnectionCount(), 2u);
}

TEST(TcpStreamTest, AThousandConnectionsAtOnceToOneListener) {
    constexpr int kConnections = 1000;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Both ends of a connection live in this process, so it takes two descriptors; 64 more are
    // left for everything else.
    const rlim_t wanted = 2 * kConnections + 64;
    if (limit.rlim_cur < wanted) {
        // A process may raise its soft limit only up to the hard one without special rights, so
        // the test is skipped when even that is too low.
        if (limit.rlim_max < wanted) {
            GTEST_SKIP() << "the descriptor limit is below " << wanted;
        }
        limit.rlim_cur = wanted;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    ReceiveMultiplexer loop;
    TcpSettings settings;
    // Exactly as many as will connect, so the last one must still be let in and nothing is
    // refused.
    settings.maxConnections = kConnections;
    TcpListeningSocket server(kAnyLoopbackPort, settings);
    RecordingListener listener;
    loop.AddSocketListener(&server, &listener);
    std::vector<std::unique_ptr<RawPeer>> peers;
    const std::string frame = Encode(StreamFraming::kLengthPrefix, kMessage);
    for (int i = 0; i < kConnections; ++i) {
        // Held by pointer, because a RawPeer can be neither copied nor moved when the vector
        // grows.
        peers.push_back(std::make_unique<RawPeer>(server.LocalEndpoint()));
        peers.back()->Write(frame);
    }
    listener.action = [&] {
        if (listener.Count() == kConnections) {
            loop.Stop();
        }
    };
    RunGuarded(loop);
    // Each peer has its own port and sends one frame. A connection served twice in place of
    // another would make the set smaller than 1000.
    std::set<std::int32_t> ports;
    for (const IpEndpoint& remote : listener.remotes) {
        ports.insert(remote.port);
    }
    EXPECT_EQ(ports.size(), static_cast<std::size_t>(kConnections));
    EXPECT_EQ(server.ConnectionCount(), static_cast<std::size_t>(kConnections));
    EXPECT_EQ(server.Counters().refusedOverLimit, 0u);
}

// A listening socket on :: takes IPv6 and IPv4 clients alike (dual stack), each answered on
// its own connection and told by its own endpoint.
TEST(TcpStreamTest, AListenerOnTheIpv6WildcardServesBothFamilies) {
    ReceiveMultiplexer loop;
    TcpListeningSocket server(IpEndpoint::Ipv6({}, kAnyPort));
    // The system picked the port, so it has to be asked for before the clients can be pointed at
    // it.
    const std::int32_t port = server.LocalEndpoint().port;
    std::array<std::uint8_t, 16> loopback6{};
    // Fifteen zero bytes and a 1 are ::1, the IPv6 loopback address.
    loopback6[15] = 1;
    TcpClientSocket overIpv6(IpEndpoint::Ipv6(loopback6, port));
    TcpClientSocket overIpv4(IpEndpoint(kLoopback, port), Framed(StreamFraming::kSlip));
    RecordingListener atServer;
    atServer.action = [&] {
        EXPECT_TRUE(server.Reply(atServer.datagrams.back().data(),
                                 static_cast<std::int32_t>(atServer.datagrams.back().size())));
    };
    RecordingListener at6;
    RecordingListener at4;
    const auto stopWhenBoth = [&] {
        if (at6.Count() + at4.Count() == 2) {
            loop.Stop();
        }
    };
    at6.action = stopWhenBoth;
    at4.action = stopWhenBoth;
    loop.AddSocketListener(&server, &atServer);
    loop.AddSocketListener(&overIpv6, &at6);
    loop.AddSocketListener(&overIpv4, &at4);
    overIpv6.Send(kMessage.data(), 12);
    overIpv4.Send(kBundle.data(), static_cast<std::int32_t>(kBundle.size()));
    RunGuarded(loop);
    EXPECT_EQ(at6.datagrams, std::vector<std::string>{kMessage});
    EXPECT_EQ(at4.datagrams, std::vector<std::string>{kBundle});
    std::vector<bool> families;
    for (const IpEndpoint& remote : atServer.remotes) {
        families.push_back(remote.IsIpv6());
        // The IPv4 client must be reported under the same endpoint it sees for itself, not as an
        // IPv6 address with the IPv4 one mapped into it.
        EXPECT_TRUE(remote == overIpv6.LocalEndpoint() || remote == overIpv4.LocalEndpoint());
    }
    // Either client may be served first. Sorting puts false before true, so the comparison does
    // not depend on the order.
    std::sort(families.begin(), families.end());
    EXPECT_EQ(families, (std::vector<bool>{false, true}));
}

// A connect that the system leaves in progress, and a wait that finds it never done.
TEST(TcpClientTest, AConnectNotDoneWithinTheTimeOutThrowsTimedOut) {
    korvane::detail::ScopedSystemCalls fakes;
    fakes->connect = [](int, const sockaddr*, socklen_t) {
        errno = EINPROGRESS;
        return -1;
    };
    // 0 from poll means that the time ran out with nothing ready. It comes back at once, so the
    // test does not wait for a real time-out.
    fakes->poll = [](pollfd*, nfds_t, const timespec*) { return 0; };
    fakes.Apply();
    TcpClientSocket client;
    const IpEndpoint somewhere(kLoopback, 9);
    try {
        client.Connect(somewhere);
        // Without this, a Connect that returned normally would skip the handler and its checks
        // unnoticed.
        ADD_FAILURE() << "connected";
    } catch (const NetworkException& error) {
        EXPECT_STREQ(error.what(), "unable to connect tcp socket\n");
        EXPECT_EQ(error.Code(), std::errc::timed_out);
        EXPECT_EQ(error.Endpoint(), somewhere);
    }
    EXPECT_FALSE(client.IsConnected());
}

TEST(TcpStreamTest, AStopLeavesTheFramesOfARunForTheNextRunAndRemovalInsideACallbackIsSafe) {
    ReceiveMultiplexer loop;
    auto server = std::make_unique<TcpListeningSocket>(kAnyLoopbackPort);
    RecordingListener listener;
    loop.AddSocketListener(server.get(), &listener);
    RawPeer first(server->LocalEndpoint());
    RawPeer second(server->LocalEndpoint());
    const std::string three = Encode(StreamFraming::kSlip, kMessage) +
                              Encode(StreamFraming::kSlip, kBundle) +
                              Encode(StreamFraming::kSlip, kEscapedMessage);
    first.Write(three);
    // Stops at the first frame, although the two behind it came in the same write and may already
    // have been read.
    listener.action = [&] { loop.Stop(); };
    RunGuarded(loop);
    EXPECT_EQ(listener.datagrams, std::vector<std::string>{kMessage});
    // The next run delivers the rest first. At the third frame, with the second peer's
    // frame read or waiting, the socket goes: no frame reaches the listener after that.
    second.Write(Encode(StreamFraming::kLengthPrefix, kMessage));
    listener.action = [&] {
        // The listener keeps its count from the first run, so the third frame is the second one
        // delivered in this run.
        if (listener.Count() == 3) {
            // Unregistered before it is destroyed, so the loop holds no pointer to a socket that
            // is gone. Both happen while this socket's own frame is being delivered.
            loop.RemoveSocketListener(server.get(), &listener);
            server.reset();
            // Stopping through a timer instead of directly gives the loop another turn, in which a
            // frame wrongly kept for the listener would still reach it and fail the check.
            loop.ScheduleAfter(std::chrono::microseconds(0), [&] { loop.Stop(); });
        }
    };
    RunGuarded(loop);
    EXPECT_EQ(listener.datagrams, (std::vector<std::string>{kMessage, kBundle, kEscapedMessage}));
    // Destroying the listening socket also closes the connections it had accepted.
    EXPECT_TRUE(first.SeesEnd());
}

TEST(TcpStreamTest, NoFrameAllocatesOnceTheConnectionsBuffersExist) {
    for (const StreamFraming framing : {StreamFraming::kLengthPrefix, StreamFraming::kSlip}) {
        ReceiveMultiplexer loop;
        TcpListeningSocket server(kAnyLoopbackPort);
        TcpClientSocket client(server.LocalEndpoint(), Framed(framing));
        // Sends each frame back as it came, so client and server keep one frame going to and fro.
        struct Echo : PacketListener {
            void OnPacket(const char* data, std::int32_t size, const IpEndpoint&) override {
                ++count;
                server->Reply(data, size);
            }
            TcpListeningSocket* server = nullptr;
            int count = 0;
        } echo;
        echo.server = &server;
        // A first exchange makes the buffers and queues; the thousand after it, counted from
        // inside the run (a run's set-up allocates its wait), allocate nothing.
        struct Counting : PacketListener {
            void OnPacket(const char* data, std::int32_t size, const IpEndpoint&) override {
                ++count;
                // The first ten frames are the warm-up. From here to frame 1010 there are a
                // thousand more, over which the allocations are counted.
                if (count == 10) {
                    start = korvane_test::HeapAllocationCount();
                }
                // Together with the Send before the run this makes 1010 frames, which both counts
                // below must match.
                if (count < 1010) {
                    client->Send(data, size);
                } else {
                    // Taken before Stop, so whatever the end of the run allocates or frees is left
                    // out.
                    allocations = korvane_test::HeapAllocationCount() - start;
                    loop->Stop();
                }
            }
            TcpClientSocket* client = nullptr;
            ReceiveMultiplexer* loop = nullptr;
            int count = 0;
            std::uint64_t start = 0;
            std::uint64_t allocations = 0;
        } atClientCounting;
        atClientCounting.client = &client;
        atClientCounting.loop = &loop;
        loop.AddSocketListener(&server, &echo);
        loop.AddSocketListener(&client, &atClientCounting);
        // Starts the exchange. This text holds the bytes that SLIP must escape, so the escaping
        // path is covered by the count too.
        client.Send(kEscapedMessage.data(), 16);
        RunGuarded(loop);
        EXPECT_EQ(atClientCounting.count, 1010);
        EXPECT_EQ(echo.count, 1010);
        EXPECT_EQ(atClientCounting.allocations, 0u);
    }
}

}  // namespace
