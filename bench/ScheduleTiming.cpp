// How close to their time tags future bundles are delivered: ReceiveMultiplexer with an
// osc::SchedulingListener against liblo's lo_server_thread (which also holds bundles until
// they are due), side by side in one run.
//
// For each side in turn, a child process (forked before the side starts receiving) sends
// kBundles bundles to the receiver's loopback port, one every kSpacingMs, each due a random
// 20 to 500 ms ahead of the wall clock at sending. A bundle holds one message "/due" whose
// arguments are the bundle's own time tag and a sequence number. The receiving handler
// reads the wall clock at delivery; the timing error is delivery minus due, both on the
// wall clock (the two processes share it). Printed per side: the median, 99th percentile and
// maximum of |error| (early counts as much as late), the earliest delivery, and how many
// were more than 0.1 ms early or missing. The sides alternate over kRounds rounds, so that a
// drifting machine affects both alike. Not run by CI.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "ip/IpEndpoint.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/UdpSocket.h"
#include "osc/OscArgumentCursor.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscOutboundPacketStream.h"
#include "osc/OscPacketListener.h"
#include "osc/OscSchedulingListener.h"
#include "osc/OscTimeTag.h"

#ifdef KORVANE_HAVE_LIBLO
#include <lo/lo.h>
#endif

namespace {

constexpr int kBundles = 300;
constexpr int kSpacingMs = 10;
constexpr int kRounds = 2;
constexpr int kMinLeadMs = 20;
constexpr int kMaxLeadMs = 500;
constexpr std::uint32_t kLoopback = 0x7F000001;
constexpr std::uint64_t kNtpToUnixSeconds = 2208988800u;

// Wall-clock microseconds since 1970.
double WallMicros() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) * 1e-3;
}

double TagMicros(osc::TimeTag tag) {
    const double seconds = static_cast<double>((tag >> 32) - kNtpToUnixSeconds);
    return seconds * 1e6 + static_cast<double>(tag & 0xFFFFFFFFu) * 1e6 / 4294967296.0;
}

// The sending process: kBundles bundles to port, each due 20 to 500 ms after it is sent.
[[noreturn]] void SendBundles(std::int32_t port, unsigned seed) {
    const int descriptor = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(kLoopback);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> leadMs(kMinLeadMs, kMaxLeadMs);
    ::usleep(100000);  // the receiver is bound already; let it settle into its loop
    char buffer[128];
    for (int i = 0; i < kBundles; ++i) {
        const osc::TimeTag due = osc::TimeTagFromTimePoint(
            std::chrono::system_clock::now() + std::chrono::milliseconds(leadMs(random)));
        osc::OutboundPacketStream stream(buffer, sizeof buffer);
        stream.BeginBundle(due)
            .BeginMessage("/due")
            .AppendTimeTag(due)
            .AppendInt32(i)
            .EndMessage()
            .EndBundle();
        ::sendto(descriptor, stream.PacketStart(), stream.PacketSize(), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
        ::usleep(kSpacingMs * 1000);
    }
    ::close(descriptor);
    ::_exit(0);
}

pid_t StartSender(std::int32_t port, unsigned seed) {
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        SendBundles(port, seed);
    }
    return child;
}

// delivery - due of every message, in microseconds; reserved up front.
struct Errors {
    Errors() { values.reserve(kBundles * kRounds); }
    std::vector<double> values;
    int missing = 0;
};

class TimingListener : public osc::OscPacketListener {
public:
    TimingListener(ReceiveMultiplexer& loop, Errors& errors) : loop_(loop), errors_(errors) {}
    int received = 0;

protected:
    void OnMessage(const osc::InboundMessage& message, const IpEndpoint&) override {
        const double now = WallMicros();
        const osc::TimeTag due = message.ArgumentsBegin().GetTimeTag();
        errors_.values.push_back(now - TagMicros(due));
        if (++received == kBundles) {
            loop_.Stop();
        }
    }

private:
    ReceiveMultiplexer& loop_;
    Errors& errors_;
};

class Deadline : public TimerHandler {
public:
    explicit Deadline(ReceiveMultiplexer& loop) : loop_(loop) {}
    void OnTimer() override { loop_.Stop(); }

private:
    ReceiveMultiplexer& loop_;
};

void RunKorvane(Errors& errors, unsigned seed) {
    ReceiveMultiplexer loop;
    UdpSocket socket;
    socket.Bind(IpEndpoint(kLoopback, kAnyPort));
    TimingListener timing(loop, errors);
    osc::SchedulingListener scheduling(timing, loop, 1 << 20);
    loop.AddSocketListener(&socket, &scheduling);
    Deadline deadline(loop);
    loop.ScheduleAfter((kBundles * kSpacingMs + kMaxLeadMs + 3000) * std::int64_t{1000}, &deadline);
    const pid_t sender = StartSender(socket.LocalEndpoint().port, seed);
    loop.Run();
    loop.RemoveSocketListener(&socket, &scheduling);
    ::waitpid(sender, nullptr, 0);
    errors.missing += kBundles - timing.received;
}

#ifdef KORVANE_HAVE_LIBLO
struct LibloState {
    Errors* errors;
    std::atomic<int> received{0};
};

int LibloHandler(const char*, const char*, lo_arg** argv, int, lo_message, void* data) {
    const double now = WallMicros();
    auto* state = static_cast<LibloState*>(data);
    const osc::TimeTag due = (osc::TimeTag{argv[0]->t.sec} << 32) | argv[0]->t.frac;
    state->errors->values.push_back(now - TagMicros(due));
    state->received.fetch_add(1);
    return 0;
}

void LibloError(int, const char*, const char*) {}

void RunLiblo(Errors& errors, unsigned seed) {
    LibloState state;
    state.errors = &errors;
    lo_server_thread server = lo_server_thread_new_with_proto(nullptr, LO_UDP, LibloError);
    if (server == nullptr) {
        std::printf("liblo: no server\n");
        return;
    }
    lo_server_thread_add_method(server, "/due", "ti", LibloHandler, &state);
    const int port = lo_server_thread_get_port(server);
    lo_server_thread_start(server);
    const pid_t sender = StartSender(port, seed);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(kBundles * kSpacingMs + kMaxLeadMs + 3000);
    while (state.received.load() < kBundles && std::chrono::steady_clock::now() < deadline) {
        ::usleep(10000);
    }
    lo_server_thread_stop(server);
    lo_server_thread_free(server);
    ::waitpid(sender, nullptr, 0);
    errors.missing += kBundles - state.received.load();
}
#endif

void Report(const char* name, const Errors& errors) {
    std::vector<double> magnitudes;
    double earliest = errors.values.empty() ? 0.0 : errors.values.front();
    int early = 0;
    for (const double e : errors.values) {
        magnitudes.push_back(std::fabs(e));
        earliest = std::min(earliest, e);
        early += e < -100.0 ? 1 : 0;
    }
    std::sort(magnitudes.begin(), magnitudes.end());
    const std::size_t n = magnitudes.size();
    if (n == 0) {
        std::printf("  %-8s no deliveries\n", name);
        return;
    }
    const auto at = [&](double q) {
        return magnitudes[std::min(n - 1, static_cast<std::size_t>(std::ceil(q * n)) - 1)];
    };
    std::printf("  %-8s %6zu %10.3f %10.3f %10.3f %12.3f %10d %8d\n", name, n, at(0.5) / 1e3,
                at(0.99) / 1e3, magnitudes.back() / 1e3, earliest / 1e3, early, errors.missing);
}

}  // namespace

int main() {
    Errors ours, liblo;
    for (int round = 0; round < kRounds; ++round) {
        const unsigned seed = 1000u + static_cast<unsigned>(round);
        RunKorvane(ours, seed);
#ifdef KORVANE_HAVE_LIBLO
        RunLiblo(liblo, seed);
#endif
    }
    std::printf("%d bundles per side, due %d to %d ms after sending, one every %d ms\n",
                kBundles * kRounds, kMinLeadMs, kMaxLeadMs, kSpacingMs);
    std::printf("  %-8s %6s %10s %10s %10s %12s %10s %8s\n", "side", "count", "median ms", "p99 ms",
                "max ms", "earliest ms", ">0.1ms early", "missing");
    Report("korvane", ours);
#ifdef KORVANE_HAVE_LIBLO
    Report("liblo", liblo);
#endif
    std::printf(
        "|error| = |delivery - due| on the wall clock; earliest: the most negative "
        "error (positive: none was early). Goals: korvane p99 within 1 ms, none more than 0.1 ms "
        "early, better "
        "than liblo\n");
    return 0;
}
