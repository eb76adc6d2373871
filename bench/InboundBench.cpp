// Validates and dispatches received packets: the sender's 36-byte packet (one immediate
// bundle holding "/" with the id 4 and the float 0.5) through an osc::OscPacketListener
// whose OnMessage reads both arguments, and a 4096-byte bundle of 204 such messages. When
// liblo is installed the same bytes go through lo_server_dispatch_data to a "/" "if"
// handler that reads both arguments. Each side must have seen 4 and 0.5 before it is
// timed. Prints how many times faster ours is.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/MallocCounter.h"
#include "bench/RatioReporter.h"
#include "ip/IpEndpoint.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscPacketListener.h"
#include "osc/OscWireFormat.h"
#include "tests/support/OscBytes.h"
#include "tests/support/SenderMessageReader.h"

#ifdef KORVANE_HAVE_LIBLO
#include <unistd.h>

#include <lo/lo.h>
#endif

namespace {

constexpr std::int32_t kId = 4;
constexpr float kValue = 0.5f;

const std::string kSenderPacket = korvane_test::SenderPacket(kId);

// 16 header bytes and 204 elements of 20 bytes (a size field and the sender's message).
constexpr int kBundleMessages = 204;
constexpr std::size_t kBundleSize = 16 + kBundleMessages * 20;
static_assert(kBundleSize == 4096, "the large bundle fills 4 KB exactly");

std::vector<char> SenderPacket() {
    return std::vector<char>(kSenderPacket.begin(), kSenderPacket.end());
}

std::vector<char> LargeBundle() {
    const std::string message =
        korvane_test::Message("/", "if", korvane_test::Int32(kId) + korvane_test::Float32(kValue));
    const std::string bundle =
        korvane_test::Bundle(std::vector<std::string>(kBundleMessages, message));
    return std::vector<char>(bundle.begin(), bundle.end());
}

const IpEndpoint kSender(0x7F000001u, 57120);

// Reads what the receiver reads: the id and the float after it.
class ReadingListener : public korvane_test::SenderMessageReader {
public:
    bool SawOnly(int messages) const {
        return messages_ == messages && id_ == kId && value_ == kValue;
    }
    void Clear() { *this = ReadingListener(); }
};

// Heap allocations per packet, counted over untimed dispatches before the timed loop, so
// that the benchmark framework's own allocations are not counted.
constexpr int kCountedPackets = 1000;

void RunKorvane(benchmark::State& state, const std::vector<char>& packet, int messages) {
    const char* data = packet.data();
    const auto size = static_cast<std::int32_t>(packet.size());
    ReadingListener listener;
    listener.OnPacket(data, size, kSender);
    if (!listener.SawOnly(messages)) {
        state.SkipWithError("the listener did not read id 4 and 0.5");
        return;
    }
    korvane_bench::ReportHeapCallsPerPacket(state, kCountedPackets, [&] {
        benchmark::DoNotOptimize(data);
        listener.OnPacket(data, size, kSender);
        benchmark::DoNotOptimize(listener.id_);
    });
    for (auto _ : state) {
        benchmark::DoNotOptimize(data);
        listener.OnPacket(data, size, kSender);
        benchmark::DoNotOptimize(listener.id_);
        benchmark::DoNotOptimize(listener.value_);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
}

void BM_SenderPacket_Korvane(benchmark::State& state) {
    RunKorvane(state, SenderPacket(), 1);
}
BENCHMARK(BM_SenderPacket_Korvane);

void BM_Bundle4K_Korvane(benchmark::State& state) {
    RunKorvane(state, LargeBundle(), kBundleMessages);
}
BENCHMARK(BM_Bundle4K_Korvane);

#ifdef KORVANE_HAVE_LIBLO
struct LibloSeen {
    std::int32_t id = 0;
    float value = 0.0f;
    int messages = 0;
};

int ReadBoth(const char*, const char*, lo_arg** argv, int, lo_message, void* user) {
    auto* seen = static_cast<LibloSeen*>(user);
    seen->id = argv[0]->i;
    seen->value = argv[1]->f;
    ++seen->messages;
    return 0;
}

void IgnoreError(int, const char*, const char*) {}

// A liblo server on a local-domain socket: dispatch_data needs a server, and this one is
// reachable from no network.
class LibloServer {
public:
    LibloServer() {
        std::snprintf(path_, sizeof path_, "/tmp/korvane-inbound-bench-%ld",
                      static_cast<long>(getpid()));
        server_ = lo_server_new_with_proto(path_, LO_UNIX, IgnoreError);
        if (server_ != nullptr) {
            lo_server_add_method(server_, "/", "if", ReadBoth, &seen_);
        }
    }
    ~LibloServer() {
        if (server_ != nullptr) {
            lo_server_free(server_);
        }
        unlink(path_);
    }
    LibloServer(const LibloServer&) = delete;
    LibloServer& operator=(const LibloServer&) = delete;

    lo_server Get() const { return server_; }
    LibloSeen& Seen() { return seen_; }

private:
    char path_[64];
    lo_server server_ = nullptr;
    LibloSeen seen_;
};

void RunLiblo(benchmark::State& state, std::vector<char> packet, int messages) {
    LibloServer server;
    if (server.Get() == nullptr) {
        state.SkipWithError("liblo could not make a server");
        return;
    }
    const std::vector<char> original = packet;
    const int dispatched = lo_server_dispatch_data(server.Get(), packet.data(), packet.size());
    const LibloSeen& seen = server.Seen();
    if (dispatched <= 0 || seen.messages != messages || seen.id != kId || seen.value != kValue) {
        state.SkipWithError("liblo's handler did not read id 4 and 0.5");
        return;
    }
    if (packet != original) {
        state.SkipWithError("liblo changed the packet in place; it cannot be dispatched twice");
        return;
    }
    korvane_bench::ReportHeapCallsPerPacket(state, kCountedPackets, [&] {
        benchmark::DoNotOptimize(packet.data());
        lo_server_dispatch_data(server.Get(), packet.data(), packet.size());
        benchmark::DoNotOptimize(server.Seen().id);
    });
    for (auto _ : state) {
        benchmark::DoNotOptimize(packet.data());
        lo_server_dispatch_data(server.Get(), packet.data(), packet.size());
        benchmark::DoNotOptimize(server.Seen().id);
        benchmark::DoNotOptimize(server.Seen().value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(packet.size()));
}

void BM_SenderPacket_Liblo(benchmark::State& state) {
    RunLiblo(state, SenderPacket(), 1);
}
BENCHMARK(BM_SenderPacket_Liblo);

void BM_Bundle4K_Liblo(benchmark::State& state) {
    RunLiblo(state, LargeBundle(), kBundleMessages);
}
BENCHMARK(BM_Bundle4K_Liblo);
#endif

}  // namespace

int main(int argc, char** argv) {
    return korvane_bench::RunComparisons(
        argc, argv, {{"sender packet", "BM_SenderPacket"}, {"4 KB bundle", "BM_Bundle4K"}});
}
