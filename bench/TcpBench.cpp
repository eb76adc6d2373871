// OSC over one TCP connection on loopback, in one run, side by side: messages per second
// from a client thread to a listening socket whose loop reads each message's id and float,
// ours in both framings against liblo's TCP server and client; then the round trip of a
// message and its reply on the same connection, p50 and p99, ours against liblo's. Each
// side must have read 4 and 0.5 from every message. Heap calls per message on our side
// (operator new and malloc, both threads) are counted over the messages after the first
// thousand, once the buffers exist. Prints a table; not run by CI:
//
//   build/default/bench/tcp_bench [messages] [round trips]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/MallocCounter.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/TcpSocket.h"
#include "ip/TimerHandler.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/OscBytes.h"
#include "tests/support/SenderMessageReader.h"

#ifdef KORVANE_HAVE_LIBLO
#include <lo/lo.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kLoopback = 0x7F000001;
// Messages left out of the heap count. main refuses a message count that is not above this, so the
// divisor messages - kWarmUp is at least 1 and the warm-up mark is taken before the final one.
constexpr int kWarmUp = 1000;

// Built once and sent unchanged by our clients, so encoding is not part of our timings. In OSC
// encoding it takes 16 bytes: 4 for the padded address, 4 for ",if" and its terminator, 4 for each
// argument. The liblo side passes the same values to lo_send instead.
const std::string kMessage =
    korvane_test::Message("/", "if", korvane_test::Int32(4) + korvane_test::Float32(0.5f));

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

struct Throughput {
    double messagesPerSecond = 0;
    // Stays at -1 when a run could not be made, which no real count can give; LibloThroughput
    // returns it so when it gets no server.
    double heapCallsPerMessage = -1;
    bool allRead = false;
};

// Reads every message; stops the loop at the last, counting heap calls after the warm-up.
class CountingReader : public korvane_test::SenderMessageReader {
public:
    CountingReader(ReceiveMultiplexer& loop, int total) : loop_(loop), total_(total) {}
    void OnPacket(const char* data, std::int32_t size, const IpEndpoint& remote) override {
        // The base class must read the packet first: id_, value_ and messages_ below are what it
        // leaves behind.
        korvane_test::SenderMessageReader::OnPacket(data, size, remote);
        // Sticky: a single wrong message makes the whole run count as not read, whatever follows
        // it.
        allRead_ = allRead_ && id_ == 4 && value_ == 0.5f;
        // The heap counters run on for the whole process, so a run is measured as the difference
        // of two readings. Both are taken at the reader's own count: with a total of 1000000, the
        // difference spans the arrival of the last 999000 messages, and includes whatever the
        // sending thread allocates in that time.
        if (messages_ == kWarmUp) {
            newAtWarmUp_ = korvane_test::HeapAllocationCount();
            mallocAtWarmUp_ = korvane_bench::MallocCalls();
        }
        if (messages_ == total_) {
            heapCalls_ = (korvane_test::HeapAllocationCount() - newAtWarmUp_) +
                         (korvane_bench::MallocCalls() - mallocAtWarmUp_);
            loop_.Stop();
        }
    }
    ReceiveMultiplexer& loop_;
    int total_;
    bool allRead_ = true;
    std::uint64_t newAtWarmUp_ = 0;
    std::uint64_t mallocAtWarmUp_ = 0;
    std::uint64_t heapCalls_ = 0;
};

// How our client sends: one blocking Send per message outside any loop (a write each), or
// from its own loop's idle callback, kBatch messages a pass, which the loop writes
// together before its wait.
enum class Sending { kBlocking, kQueuedInLoop };
// Upper limit for one idle pass, so that the loop gets to write what is queued before more is
// added.
constexpr int kBatch = 256;

// Runs the receiving loop on the calling thread and the client on a second one. The clock starts
// before that thread exists and stops when the receiving loop returns, so thread start and
// connecting are timed too; over many messages they weigh little.
Throughput OursThroughput(StreamFraming framing, Sending sending, int messages) {
    ReceiveMultiplexer loop;
    TcpListeningSocket server(IpEndpoint(kLoopback, kAnyPort));
    CountingReader reader(loop, messages);
    loop.AddSocketListener(&server, &reader);
    // The port is picked by the system, so it has to be read back here, before the client thread
    // needs it.
    const IpEndpoint to = server.LocalEndpoint();
    // Set by the receiving thread and read by the client's idle callback, hence atomic. The
    // blocking client does not look at it.
    std::atomic<bool> received{false};
    const Clock::time_point start = Clock::now();
    std::thread sender([&] {
        TcpSettings settings;
        settings.framing = framing;
        TcpClientSocket client(to, settings);
        if (sending == Sending::kBlocking) {
            for (int i = 0; i < messages; ++i) {
                client.Send(kMessage.data(), static_cast<std::int32_t>(kMessage.size()));
            }
            return;
        }
        ReceiveMultiplexer clientLoop;
        // The client is registered with its loop through a listener, but CountingReader sends
        // nothing back, so there is nothing to handle.
        struct Ignore : PacketListener {
            void OnPacket(const char*, std::int32_t, const IpEndpoint&) override {}
        } ignore;
        clientLoop.AddSocketListener(&client, &ignore);
        int sent = 0;
        clientLoop.SetIdleCallback([&] {
            // With 1000 messages and no refusals this takes four passes: 256, 256, 256 and 232.
            // Later passes skip the loop, because sent has reached messages.
            for (int i = 0; i < kBatch && sent < messages; ++i) {
                // A refusal (the queue is full) is sent again in the next pass.
                if (!client.Send(kMessage.data(), static_cast<std::int32_t>(kMessage.size()))) {
                    break;
                }
                ++sent;
            }
            // Both conditions are needed. sent counts messages that Send accepted, and some of
            // those may still be queued, so the client loop keeps stepping until the receiver
            // reports that it has read them all.
            if (sent == messages && received.load()) {
                clientLoop.Stop();
            }
        });
        // Steps that do not wait: each sends a batch, which the step writes before its wait.
        clientLoop.Open();
        while (clientLoop.Step(0)) {
        }
        clientLoop.Close();
    });
    loop.Run();
    const Clock::time_point end = Clock::now();
    // Must come after the end time, so that shutdown is not timed, and before the join: a
    // loop-queued client stops only once it sees this flag, and joining first would wait forever.
    received = true;
    sender.join();
    Throughput result;
    result.messagesPerSecond = messages / Seconds(end - start);
    // For example, 999 heap calls in a run of 1000000 messages give 999 / 999000 = 0.0010 per
    // message.
    result.heapCallsPerMessage =
        static_cast<double>(reader.heapCalls_) / static_cast<double>(messages - kWarmUp);
    result.allRead = reader.allRead_ && reader.messages_ == messages;
    return result;
}

struct RoundTrips {
    double p50Us = 0;
    double p99Us = 0;
    bool ok = false;
};

// Takes its own copy because it sorts. The percentiles are plain positions in the sorted times,
// without interpolation: 20000 trips give p50 at index 10000 and p99 at index 19800, 200 trips
// give 100 and 198. With no times at all, ok stays false.
RoundTrips Percentiles(std::vector<double> us) {
    RoundTrips r;
    if (us.empty()) {
        return r;
    }
    std::sort(us.begin(), us.end());
    r.p50Us = us[us.size() / 2];
    r.p99Us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    r.ok = true;
    return r;
}

// Keeps one message in flight: a serving thread echoes it, and the arrival of the reply on the
// calling thread records the time and sends the next. times and sent are touched by the calling
// thread alone and need no lock.
RoundTrips OursRoundTrips(int trips) {
    ReceiveMultiplexer serverLoop;
    TcpListeningSocket server(IpEndpoint(kLoopback, kAnyPort));
    struct Echo : PacketListener {
        void OnPacket(const char* data, std::int32_t size, const IpEndpoint&) override {
            server->Reply(data, size);
        }
        TcpListeningSocket* server = nullptr;
    } echo;
    // Has to be set before the serving thread starts, since OnPacket uses the pointer unchecked.
    echo.server = &server;
    serverLoop.AddSocketListener(&server, &echo);
    std::thread serving([&] { serverLoop.Run(); });

    ReceiveMultiplexer clientLoop;
    TcpClientSocket client(server.LocalEndpoint());
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(trips));
    Clock::time_point sent;
    struct Timing : korvane_test::SenderMessageReader {
        std::function<void()> next;
        void OnPacket(const char* data, std::int32_t size, const IpEndpoint& remote) override {
            korvane_test::SenderMessageReader::OnPacket(data, size, remote);
            next();
        }
    } timing;
    // Runs once for each reply. The first message is sent below, so for 20000 trips this sends
    // 19999 and stops at the last reply. It must be assigned before the client loop runs, because
    // calling an empty std::function throws.
    timing.next = [&] {
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
        if (static_cast<int>(times.size()) == trips) {
            clientLoop.Stop();
            return;
        }
        // Read after the previous time is stored, so that the bookkeeping falls outside the next
        // trip.
        sent = Clock::now();
        client.Send(kMessage.data(), static_cast<std::int32_t>(kMessage.size()));
    };
    clientLoop.AddSocketListener(&client, &timing);
    sent = Clock::now();
    client.Send(kMessage.data(), static_cast<std::int32_t>(kMessage.size()));
    clientLoop.Run();
    // The serving loop has no end of its own; without this Stop the join would not return.
    serverLoop.Stop();
    serving.join();
    RoundTrips r = Percentiles(times);
    // Checks the values the reader holds after the last reply, so a run with good times but wrong
    // contents is still reported as failed.
    r.ok = r.ok && timing.id_ == 4 && timing.value_ == 0.5f;
    return r;
}

#ifdef KORVANE_HAVE_LIBLO
void IgnoreError(int, const char*, const char*) {}

// The handler runs inside lo_server_recv_noblock, on the thread that also reads the result, so the
// plain fields need no lock.
struct LibloCount {
    std::atomic<int> messages{0};
    bool allRead = true;
    int total = 0;
    std::uint64_t newAtWarmUp = 0;
    std::uint64_t mallocAtWarmUp = 0;
    std::uint64_t heapCalls = 0;
};

// liblo's counterpart of CountingReader, with the same checks and the same two heap marks. The
// method is registered for types "if", which is what makes reading argv[0] as an int and argv[1]
// as a float valid. Returning 0 tells liblo that the message is handled.
int CountMessage(const char*, const char*, lo_arg** argv, int, lo_message, void* user) {
    auto* count = static_cast<LibloCount*>(user);
    count->allRead = count->allRead && argv[0]->i == 4 && argv[1]->f == 0.5f;
    const int n = ++count->messages;
    if (n == kWarmUp) {
        count->newAtWarmUp = korvane_test::HeapAllocationCount();
        count->mallocAtWarmUp = korvane_bench::MallocCalls();
    }
    if (n == count->total) {
        count->heapCalls = (korvane_test::HeapAllocationCount() - count->newAtWarmUp) +
                           (korvane_bench::MallocCalls() - count->mallocAtWarmUp);
    }
    return 0;
}

// Here the receiving side has no loop to stop: the calling thread polls until the handler has
// counted every message. If the server cannot be created, the default result goes back, with 0
// messages per second and allRead false.
Throughput LibloThroughput(int messages, bool noDelay) {
    Throughput result;
    lo_server server = lo_server_new_with_proto(nullptr, LO_TCP, IgnoreError);
    if (server == nullptr) {
        return result;
    }
    LibloCount count;
    count.total = messages;
    lo_server_add_method(server, "/", "if", CountMessage, &count);
    const std::string port = std::to_string(lo_server_get_port(server));
    const Clock::time_point start = Clock::now();
    std::thread sender([&] {
        lo_address to = lo_address_new_with_proto(LO_TCP, "127.0.0.1", port.c_str());
        // Set before the first lo_send, which is what opens the connection, so the choice holds
        // from the first message on.
        lo_address_set_tcp_nodelay(to, noDelay ? 1 : 0);
        for (int i = 0; i < messages; ++i) {
            lo_send(to, "/", "if", 4, 0.5f);
        }
        lo_address_free(to);
    });
    while (count.messages < messages) {
        // Waits at most 100 ms for data, then returns so that the count is tested again.
        lo_server_recv_noblock(server, 100);
    }
    const Clock::time_point end = Clock::now();
    sender.join();
    lo_server_free(server);
    result.messagesPerSecond = messages / Seconds(end - start);
    result.heapCallsPerMessage =
        static_cast<double>(count.heapCalls) / static_cast<double>(messages - kWarmUp);
    result.allRead = count.allRead;
    return result;
}

// Gives the handler the server it must answer from.
struct LibloEcho {
    lo_server server;
};

int EchoMessage(const char*, const char*, lo_arg** argv, int, lo_message message, void* user) {
    auto* echo = static_cast<LibloEcho*>(user);
    lo_send_from(lo_message_get_source(message), echo->server, LO_TT_IMMEDIATE, "/", "if",
                 argv[0]->i, argv[1]->f);
    return 0;
}

// got belongs to a single trip and is cleared before each send; read gathers over all trips and
// stays false after one wrong reply.
struct LibloReply {
    bool got = false;
    bool read = true;
};

int TakeReply(const char*, const char*, lo_arg** argv, int, lo_message, void* user) {
    auto* reply = static_cast<LibloReply*>(user);
    reply->got = true;
    reply->read = reply->read && argv[0]->i == 4 && argv[1]->f == 0.5f;
    return 0;
}

// Same one-in-flight exchange as OursRoundTrips, but as a plain loop: send, poll until TakeReply
// sets got, store the time. ok stays false if a server is missing, a trip gets no reply in time,
// or a reply carries wrong values.
RoundTrips LibloRoundTrips(int trips, bool noDelay) {
    RoundTrips result;
    LibloEcho echo{lo_server_new_with_proto(nullptr, LO_TCP, IgnoreError)};
    lo_server client = lo_server_new_with_proto(nullptr, LO_TCP, IgnoreError);
    if (echo.server == nullptr || client == nullptr) {
        return result;
    }
    lo_server_add_method(echo.server, "/", "if", EchoMessage, &echo);
    LibloReply reply;
    lo_server_add_method(client, "/", "if", TakeReply, &reply);
    std::atomic<bool> done{false};
    std::thread serving([&] {
        while (!done) {
            // The short timeout lets the thread notice done soon after the last trip, even when no
            // more messages come.
            lo_server_recv_noblock(echo.server, 10);
        }
    });
    const std::string port = std::to_string(lo_server_get_port(echo.server));
    lo_address to = lo_address_new_with_proto(LO_TCP, "127.0.0.1", port.c_str());
    lo_address_set_tcp_nodelay(to, noDelay ? 1 : 0);
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(trips));
    for (int i = 0; i < trips; ++i) {
        // Without this the previous trip's reply would end the wait at once and the time would
        // mean nothing.
        reply.got = false;
        const Clock::time_point sent = Clock::now();
        // Sent from the client's server, so that the connection is one of its sockets and
        // the reply on it is read by its lo_server_recv.
        lo_send_from(to, client, LO_TT_IMMEDIATE, "/", "if", 4, 0.5f);
        // A call may return having read no message (a socket's other business): until the
        // reply, or 2 s without one.
        while (!reply.got && Clock::now() - sent < std::chrono::seconds(2)) {
            lo_server_recv_noblock(client, 100);
        }
        if (!reply.got) {
            break;
        }
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    // The serving thread uses echo.server until it ends, so it is told to stop and joined before
    // that server is freed.
    done = true;
    serving.join();
    lo_address_free(to);
    lo_server_free(client);
    lo_server_free(echo.server);
    // A run cut short by a missing reply is dropped whole, so percentiles are not drawn from part
    // of the trips.
    if (static_cast<int>(times.size()) == trips) {
        result = Percentiles(times);
        result.ok = reply.read;
    }
    return result;
}
#endif

void PrintThroughput(const char* name, const Throughput& t) {
    std::printf("  %-28s %12.0f msg/s   heap calls/msg %.4f%s\n", name, t.messagesPerSecond,
                t.heapCallsPerMessage, t.allRead ? "" : "   (NOT every message read)");
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering shows each finished row at once, even when the output goes to a pipe or a
    // file; the runs between rows can be long.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int messages = argc > 1 ? std::atoi(argv[1]) : 1000000;
    const int trips = argc > 2 ? std::atoi(argv[2]) : 20000;
    // atoi gives 0 for text that is not a number, so such arguments are refused here as well.
    if (messages <= kWarmUp || trips <= 0) {
        std::fprintf(stderr, "usage: tcp_bench [messages > %d] [round trips > 0]\n", kWarmUp);
        return 2;
    }
    std::printf("%d messages of %zu bytes over one TCP connection on loopback\n", messages,
                kMessage.size());
    std::printf(" (ours with TCP_NODELAY, its default; liblo both ways, Nagle its default)\n");
    // The runs follow one another, each with its own sockets and threads, so the sides do not
    // compete for the processor.
    const Throughput lengthQueued =
        OursThroughput(StreamFraming::kLengthPrefix, Sending::kQueuedInLoop, messages);
    const Throughput slipQueued =
        OursThroughput(StreamFraming::kSlip, Sending::kQueuedInLoop, messages);
    const Throughput lengthBlocking =
        OursThroughput(StreamFraming::kLengthPrefix, Sending::kBlocking, messages);
    const Throughput slipBlocking =
        OursThroughput(StreamFraming::kSlip, Sending::kBlocking, messages);
    PrintThroughput("korvane length, loop-queued", lengthQueued);
    PrintThroughput("korvane slip, loop-queued", slipQueued);
    PrintThroughput("korvane length, blocking", lengthBlocking);
    PrintThroughput("korvane slip, blocking", slipBlocking);
#ifdef KORVANE_HAVE_LIBLO
    const Throughput liblo = LibloThroughput(messages, false);
    const Throughput libloNoDelay = LibloThroughput(messages, true);
    PrintThroughput("liblo, Nagle (its default)", liblo);
    PrintThroughput("liblo, TCP_NODELAY", libloNoDelay);
    // A rate of 0 means liblo had no server; the ratios would then divide by zero.
    if (liblo.messagesPerSecond > 0 && libloNoDelay.messagesPerSecond > 0) {
        // Above 1 means ours was faster: 3000000 against 1500000 messages per second prints 2.00.
        std::printf("  loop-queued / liblo default: length %.2f, slip %.2f\n",
                    lengthQueued.messagesPerSecond / liblo.messagesPerSecond,
                    slipQueued.messagesPerSecond / liblo.messagesPerSecond);
        // Sets like against like: one send call per message on both sides, with Nagle's algorithm
        // off.
        std::printf("  blocking / liblo TCP_NODELAY: length %.2f, slip %.2f\n",
                    lengthBlocking.messagesPerSecond / libloNoDelay.messagesPerSecond,
                    slipBlocking.messagesPerSecond / libloNoDelay.messagesPerSecond);
    }
#else
    std::printf("  liblo: not built (liblo-dev not found)\n");
#endif
    std::printf("%d round trips of a message and its reply on one connection\n", trips);
    const RoundTrips ours = OursRoundTrips(trips);
    std::printf("  %-28s p50 %8.1f us   p99 %8.1f us%s\n", "korvane", ours.p50Us, ours.p99Us,
                ours.ok ? "" : "   (replies NOT read)");
#ifdef KORVANE_HAVE_LIBLO
    // liblo writes a message's size and its bytes apart; with Nagle's algorithm the second
    // write waits for the peer's delayed acknowledgement (its server's replies too, whatever
    // the client sets), so a trip takes tens of milliseconds and fewer trips are timed.
    const int libloTrips = std::min(trips, 200);
    for (const bool noDelay : {false, true}) {
        const RoundTrips theirs = LibloRoundTrips(libloTrips, noDelay);
        const char* name = noDelay ? "liblo, client TCP_NODELAY" : "liblo, Nagle (its default)";
        if (theirs.ok) {
            std::printf("  %-28s p50 %8.1f us   p99 %8.1f us   (%d trips)\n", name, theirs.p50Us,
                        theirs.p99Us, libloTrips);
        } else {
            std::printf("  %-28s no reply came back on the connection\n", name);
        }
    }
#endif
    return 0;
}
