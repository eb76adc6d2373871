// Throughput of the receive path without drops. Each drain gets a fresh loopback socket
// whose receive queue is made large enough for kDatagrams copies of the sender's packet
// (SO_RCVBUFFORCE, which needs root; without it the queue may be too small and the drain is
// skipped), fills it while nobody reads, checks that the system dropped none, then times
// how long one loop takes to take them all off again and read the id and the float:
//
//   korvane        ReceiveMultiplexer::Run and an osc::OscPacketListener, one datagram
//                  per socket and pass (the default)
//   korvane-batch  the same with SetReceiveBatchSize(kBatch): recvmmsg on Linux
//   recvfrom       a bare blocking recvfrom loop, the floor
//   recvmmsg       a bare loop of non-blocking recvmmsg calls of kBatch datagrams
//   poll+recvfrom  a hand-written loop of our shape: poll over the socket and a pipe, then
//                  one recvfrom on the non-blocking socket, the call UdpSocket::Receive
//                  makes on Linux (there with MSG_TRUNC, which costs nothing more), so that
//                  the loop's own cost shows apart from that of the system calls
//   poll+recvmsg   the same with recvmsg, the call UdpSocket::Receive makes on the other
//                  POSIX systems, where only the message flags tell a datagram cut short
//   liblo          lo_server_recv with a "/" "if" handler (when liblo-dev is installed)
//
// The references read the two numbers at their fixed offsets without validating the
// packet; ours and liblo validate it. Repetitions of the loops are interleaved, so that a
// drifting machine affects them alike. Printed per drain kind: datagrams per second, CPU
// ns per datagram (user and system time of the thread), heap allocations per datagram
// (operator new and malloc), and at the end the medians and their ratios. Not run by CI.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/MallocCounter.h"
#include "ip/IpEndpoint.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/UdpSocket.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscPacketListener.h"
#include "osc/OscWireFormat.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/OscBytes.h"
#include "tests/support/SocketProbe.h"

#ifdef KORVANE_HAVE_LIBLO
#include <lo/lo.h>
#endif

using korvane_bench::MallocCalls;

namespace {

constexpr int kDatagrams = 20000;
// Datagrams per read of the batched loops.
constexpr int kBatch = 64;
constexpr std::int32_t kId = 4;
constexpr float kValue = 0.5f;
constexpr std::uint32_t kLoopback = 0x7F000001;
// Far more than kDatagrams small datagrams take, with the system's per-datagram overhead.
constexpr int kReceiveQueueBytes = kDatagrams * 4096;

const std::string kPacket = korvane_test::SenderPacket(kId);
// Where the references find the numbers: a 16-byte bundle header, the element size, "/"
// padded to 4, ",if" padded to 4.
constexpr std::size_t kIdOffset = 28;
constexpr std::size_t kValueOffset = 32;

// The numbers every loop reads from every datagram; checked after each drain.
struct Readings {
    void Add(std::int32_t id, float value) {
        idSum += id;
        valuesRight += value == kValue ? 1 : 0;
        ++count;
    }
    bool Complete() const {
        return count == kDatagrams && idSum == std::int64_t{kId} * kDatagrams &&
               valuesRight == kDatagrams;
    }
    std::int64_t idSum = 0;
    int valuesRight = 0;
    int count = 0;
};

void ReadAtFixedOffsets(const char* datagram, Readings& readings) {
    readings.Add(osc::BitsToInt32(osc::ReadBigEndian32(datagram + kIdOffset)),
                 osc::BitsToFloat(osc::ReadBigEndian32(datagram + kValueOffset)));
}

std::int32_t PortOf(int descriptor) {
    sockaddr_in address{};
    return test_probe::LocalAddress(descriptor, address) ? ntohs(address.sin_port) : -1;
}

// What /proc/net/udp says the system dropped for the socket on local port; -1 if none.
long DropsOfPort(std::int32_t port) {
    test_probe::UdpSocketState state;
    return test_probe::ReadUdpSocketState(port, state) ? state.drops : -1;
}

// Gives the socket its large queue and fills it with kDatagrams copies of the packet from
// a second socket; an empty string when all of them wait in the queue.
std::string FillQueue(int descriptor) {
    const int bytes = kReceiveQueueBytes;
    if (::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
        ::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    const std::int32_t port = PortOf(descriptor);
    test_probe::PlainSender sender;
    int sent = 0;
    for (int i = 0; i < kDatagrams; ++i) {
        sent += sender.SendTo(port, kPacket.data(), kPacket.size()) ? 1 : 0;
    }
    if (sent != kDatagrams) {
        return "not every datagram could be sent";
    }
    if (DropsOfPort(port) != 0) {
        return "the receive queue dropped datagrams (SO_RCVBUFFORCE needs root)";
    }
    return "";
}

struct Drain {
    double wallSeconds;
    double cpuSeconds;
    std::uint64_t newCalls;
    std::uint64_t mallocCalls;
};

std::map<std::string, std::vector<Drain>> drains;

double ThreadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Times one drain; allocations are counted from countFrom, which ours moves to its first
// datagram so that the run's one-time set-up is not charged to the datagrams.
class DrainClock {
public:
    DrainClock() : wallStart_(std::chrono::steady_clock::now()), cpuStart_(ThreadCpuSeconds()) {
        CountFromHere();
    }
    void CountFromHere() {
        newStart_ = korvane_test::HeapAllocationCount();
        mallocStart_ = MallocCalls();
    }
    Drain Stop() const {
        const std::uint64_t newCalls = korvane_test::HeapAllocationCount() - newStart_;
        const std::uint64_t mallocCalls = MallocCalls() - mallocStart_;
        const double cpu = ThreadCpuSeconds() - cpuStart_;
        const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wallStart_;
        return Drain{wall.count(), cpu, newCalls, mallocCalls};
    }

private:
    std::chrono::steady_clock::time_point wallStart_;
    double cpuStart_;
    std::uint64_t newStart_ = 0;
    std::uint64_t mallocStart_ = 0;
};

void Record(benchmark::State& state, const char* kind, const Drain& drain) {
    state.SetIterationTime(drain.wallSeconds);
    drains[kind].push_back(drain);
}

void Report(benchmark::State& state, const char* kind, std::size_t firstDrain) {
    const std::vector<Drain>& all = drains[kind];
    double wall = 0, cpu = 0, newCalls = 0, mallocCalls = 0;
    for (std::size_t i = firstDrain; i < all.size(); ++i) {
        wall += all[i].wallSeconds;
        cpu += all[i].cpuSeconds;
        newCalls += static_cast<double>(all[i].newCalls);
        mallocCalls += static_cast<double>(all[i].mallocCalls);
    }
    const double datagrams = static_cast<double>((all.size() - firstDrain) * kDatagrams);
    state.counters["dgram/s"] = datagrams / wall;
    state.counters["cpu_ns/dgram"] = cpu * 1e9 / datagrams;
    state.counters["new/dgram"] = newCalls / datagrams;
    state.counters["malloc/dgram"] = mallocCalls / datagrams;
}

// Reads what the receiver reads, and stops the loop after the last datagram.
class ReadingListener : public osc::OscPacketListener {
public:
    ReadingListener(ReceiveMultiplexer& multiplexer, DrainClock*& clock)
        : multiplexer_(multiplexer), clock_(clock) {}
    void OnMessage(const osc::InboundMessage& message, const IpEndpoint&) override {
        if (readings.count == 0) {
            clock_->CountFromHere();
        }
        osc::ArgumentCursor cursor = message.ArgumentsBegin();
        const std::int32_t id = cursor.GetInt32();
        cursor.Advance();
        readings.Add(id, cursor.GetFloat());
        if (readings.count == kDatagrams) {
            multiplexer_.Stop();
        }
    }
    Readings readings;

private:
    ReceiveMultiplexer& multiplexer_;
    DrainClock*& clock_;
};

void KorvaneDrain(benchmark::State& state, const char* kind, std::int32_t batch) {
    const std::size_t first = drains[kind].size();
    for (auto _ : state) {
        UdpSocket socket;
        socket.Bind(IpEndpoint(kLoopback, kAnyPort));
        const std::string failure =
            FillQueue(test_probe::FindSocketDescriptor(socket.LocalEndpoint().port));
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
        ReceiveMultiplexer multiplexer;
        multiplexer.SetReceiveBatchSize(batch);
        DrainClock* clock = nullptr;
        ReadingListener listener(multiplexer, clock);
        multiplexer.AddSocketListener(&socket, &listener);

        DrainClock drainClock;
        clock = &drainClock;
        multiplexer.Run();
        const Drain drain = drainClock.Stop();

        multiplexer.RemoveSocketListener(&socket, &listener);
        if (!listener.readings.Complete()) {
            state.SkipWithError("korvane: wrong readings");
            return;
        }
        Record(state, kind, drain);
    }
    Report(state, kind, first);
}

void BM_Korvane(benchmark::State& state) {
    KorvaneDrain(state, "korvane", 1);
}
void BM_KorvaneBatch(benchmark::State& state) {
    KorvaneDrain(state, "korvane-batch", kBatch);
}

int BoundPlainSocket() {
    const int descriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(kLoopback);
    ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return descriptor;
}

void BM_Recvfrom(benchmark::State& state) {
    const std::size_t first = drains["recvfrom"].size();
    std::vector<char> buffer(ReceiveMultiplexer::kReceiveBufferSize);
    for (auto _ : state) {
        const int descriptor = BoundPlainSocket();
        const std::string failure = FillQueue(descriptor);
        if (!failure.empty()) {
            ::close(descriptor);
            state.SkipWithError(failure.c_str());
            return;
        }
        Readings readings;
        DrainClock clock;
        for (int i = 0; i < kDatagrams; ++i) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t size = ::recvfrom(descriptor, buffer.data(), buffer.size(), 0,
                                            reinterpret_cast<sockaddr*>(&from), &length);
            if (size == static_cast<ssize_t>(kPacket.size())) {
                ReadAtFixedOffsets(buffer.data(), readings);
            }
        }
        const Drain drain = clock.Stop();
        ::close(descriptor);
        if (!readings.Complete()) {
            state.SkipWithError("recvfrom: wrong readings");
            return;
        }
        Record(state, "recvfrom", drain);
    }
    Report(state, "recvfrom", first);
}

// kBatch datagrams per call into kBatch buffers, with their senders; the queue is full, so
// every call but the last returns a whole batch.
void BM_Recvmmsg(benchmark::State& state) {
    const std::size_t first = drains["recvmmsg"].size();
    const std::size_t slot = ReceiveMultiplexer::kReceiveBufferSize;
    std::vector<char> buffers(slot * kBatch);
    std::vector<mmsghdr> messages(kBatch);
    std::vector<iovec> parts(kBatch);
    std::vector<sockaddr_in> senders(kBatch);
    for (int i = 0; i < kBatch; ++i) {
        parts[i] = iovec{buffers.data() + i * slot, slot};
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &senders[i];
    }
    for (auto _ : state) {
        const int descriptor = BoundPlainSocket();
        const std::string failure = FillQueue(descriptor);
        if (!failure.empty()) {
            ::close(descriptor);
            state.SkipWithError(failure.c_str());
            return;
        }
        Readings readings;
        DrainClock clock;
        while (readings.count < kDatagrams) {
            for (int i = 0; i < kBatch; ++i) {
                messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            }
            // MSG_WAITFORONE: only the first datagram is waited for, so a last batch shorter
            // than kBatch returns instead of waiting for more.
            const int taken =
                ::recvmmsg(descriptor, messages.data(), kBatch, MSG_WAITFORONE, nullptr);
            for (int i = 0; i < taken; ++i) {
                if (messages[i].msg_len == kPacket.size()) {
                    ReadAtFixedOffsets(buffers.data() + i * slot, readings);
                }
            }
        }
        const Drain drain = clock.Stop();
        ::close(descriptor);
        if (!readings.Complete()) {
            state.SkipWithError("recvmmsg: wrong readings");
            return;
        }
        Record(state, "recvmmsg", drain);
    }
    Report(state, "recvmmsg", first);
}

// One datagram with its sender, as recvfrom takes it (UdpSocket::Receive on Linux) or, with
// useRecvmsg, as recvmsg does (UdpSocket::Receive on the other POSIX systems).
ssize_t ReceiveOne(int descriptor, std::vector<char>& buffer, bool useRecvmsg) {
    sockaddr_in from{};
    if (!useRecvmsg) {
        socklen_t length = sizeof from;
        return ::recvfrom(descriptor, buffer.data(), buffer.size(), 0,
                          reinterpret_cast<sockaddr*>(&from), &length);
    }
    iovec part{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    return ::recvmsg(descriptor, &message, 0);
}

void PollLoop(benchmark::State& state, const char* kind, bool useRecvmsg) {
    const std::size_t first = drains[kind].size();
    std::vector<char> buffer(ReceiveMultiplexer::kReceiveBufferSize);
    int stopPipe[2];
    if (::pipe(stopPipe) != 0) {
        state.SkipWithError("no pipe");
        return;
    }
    ::fcntl(stopPipe[0], F_SETFL, O_NONBLOCK);
    for (auto _ : state) {
        const int descriptor = BoundPlainSocket();
        const std::string failure = FillQueue(descriptor);
        if (!failure.empty()) {
            ::close(descriptor);
            state.SkipWithError(failure.c_str());
            break;
        }
        ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK);
        pollfd entries[2] = {{descriptor, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        Readings readings;
        DrainClock clock;
        while (readings.count < kDatagrams) {
            if (::poll(entries, 2, -1) <= 0 || entries[0].revents == 0) {
                continue;
            }
            if (ReceiveOne(descriptor, buffer, useRecvmsg) ==
                static_cast<ssize_t>(kPacket.size())) {
                ReadAtFixedOffsets(buffer.data(), readings);
            }
        }
        const Drain drain = clock.Stop();
        ::close(descriptor);
        if (!readings.Complete()) {
            state.SkipWithError("poll loop: wrong readings");
            break;
        }
        Record(state, kind, drain);
    }
    ::close(stopPipe[0]);
    ::close(stopPipe[1]);
    Report(state, kind, first);
}

void BM_PollRecvfrom(benchmark::State& state) {
    PollLoop(state, "poll+recvfrom", false);
}
void BM_PollRecvmsg(benchmark::State& state) {
    PollLoop(state, "poll+recvmsg", true);
}

#ifdef KORVANE_HAVE_LIBLO
int LibloHandler(const char*, const char*, lo_arg** argv, int, lo_message, void* userData) {
    static_cast<Readings*>(userData)->Add(argv[0]->i, argv[1]->f);
    return 0;
}

void LibloError(int, const char*, const char*) {}

void BM_Liblo(benchmark::State& state) {
    const std::size_t first = drains["liblo"].size();
    for (auto _ : state) {
        lo_server server = lo_server_new_with_proto(nullptr, LO_UDP, LibloError);
        if (server == nullptr) {
            state.SkipWithError("liblo: no server");
            return;
        }
        Readings readings;
        lo_server_add_method(server, "/", "if", LibloHandler, &readings);
        const std::string failure = FillQueue(lo_server_get_socket_fd(server));
        if (!failure.empty()) {
            lo_server_free(server);
            state.SkipWithError(failure.c_str());
            return;
        }
        DrainClock clock;
        while (readings.count < kDatagrams) {
            lo_server_recv(server);
        }
        const Drain drain = clock.Stop();
        lo_server_free(server);
        if (!readings.Complete()) {
            state.SkipWithError("liblo: wrong readings");
            return;
        }
        Record(state, "liblo", drain);
    }
    Report(state, "liblo", first);
}
#endif

constexpr int kDrainsPerRepetition = 3;
constexpr int kRepetitions = 7;

BENCHMARK(BM_Korvane)
    ->UseManualTime()
    ->Iterations(kDrainsPerRepetition)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KorvaneBatch)
    ->UseManualTime()
    ->Iterations(kDrainsPerRepetition)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Recvmmsg)
    ->UseManualTime()
    ->Iterations(kDrainsPerRepetition)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Recvfrom)
    ->UseManualTime()
    ->Iterations(kDrainsPerRepetition)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PollRecvfrom)
    ->UseManualTime()
    ->Iterations(kDrainsPerRepetition)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PollRecvmsg)
    ->UseManualTime()
    ->Iterations(kDrainsPerRepetition)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMillisecond);
#ifdef KORVANE_HAVE_LIBLO
BENCHMARK(BM_Liblo)
    ->UseManualTime()
    ->Iterations(kDrainsPerRepetition)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMillisecond);
#endif

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0.0 : (n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

struct Summary {
    double datagramsPerSecond;
    double cpuNsPerDatagram;
    double allocationsPerDatagram;  // the larger of the two counts
};

bool Summarise(const char* kind, Summary& summary) {
    const auto found = drains.find(kind);
    if (found == drains.end() || found->second.empty()) {
        return false;
    }
    std::vector<double> rates, cpu, allocations;
    for (const Drain& drain : found->second) {
        rates.push_back(kDatagrams / drain.wallSeconds);
        cpu.push_back(drain.cpuSeconds * 1e9 / kDatagrams);
        allocations.push_back(static_cast<double>(std::max(drain.newCalls, drain.mallocCalls)) /
                              kDatagrams);
    }
    summary = Summary{Median(rates), Median(cpu), Median(allocations)};
    return true;
}

void PrintSummary() {
    std::printf("\nmedians over every drain of %d datagrams of %zu bytes:\n", kDatagrams,
                kPacket.size());
    std::printf("  %-14s %14s %14s %14s\n", "loop", "datagrams/s", "cpu ns/dgram", "allocs/dgram");
    for (const char* kind : {"korvane", "korvane-batch", "recvfrom", "recvmmsg", "poll+recvfrom",
                             "poll+recvmsg", "liblo"}) {
        Summary s{};
        if (Summarise(kind, s)) {
            std::printf("  %-14s %14.0f %14.1f %14.4f\n", kind, s.datagramsPerSecond,
                        s.cpuNsPerDatagram, s.allocationsPerDatagram);
        }
    }
    for (const char* ourKind : {"korvane", "korvane-batch"}) {
        Summary ours{};
        if (!Summarise(ourKind, ours)) {
            continue;
        }
        std::printf("%s against each (throughput ratio, CPU-per-datagram ratio them/us):\n",
                    ourKind);
        for (const char* kind :
             {"recvfrom", "recvmmsg", "poll+recvfrom", "poll+recvmsg", "liblo"}) {
            Summary s{};
            if (Summarise(kind, s)) {
                std::printf("  %-14s %6.3f x throughput   %6.3f x CPU\n", kind,
                            ours.datagramsPerSecond / s.datagramsPerSecond,
                            s.cpuNsPerDatagram / ours.cpuNsPerDatagram);
            }
        }
    }
    std::printf(
        "goals: korvane >= 0.9 x poll+recvfrom and >= 1.5 x liblo; korvane-batch >= 1 x "
        "recvfrom and >= 2.5 x liblo; 0 allocations per datagram\n");
}

}  // namespace

int main(int argc, char** argv) {
    // Interleave the repetitions of the loops unless told otherwise.
    std::vector<char*> arguments(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    arguments.insert(arguments.begin() + 1, interleave);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintSummary();
    return 0;
}
