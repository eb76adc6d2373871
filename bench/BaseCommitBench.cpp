// The sender's packet (one immediate bundle holding "/" with an int32 id and the float 0.5)
// encoded with osc::OutboundPacketStream, and decoded and dispatched through an
// osc::OscPacketListener whose OnMessage reads both arguments. bench/compare_base.py builds
// this one source against the libraries of two commits, so it keeps to the calls that
// every version since the first has: it includes nothing from tests/ or bench/, and writes
// its expected bytes itself.
//
// As a benchmark it prints Google Benchmark's table. Given `--count encode|decode N` it
// instead does that work N times untimed and exits, for an instruction count under
// callgrind (the count of N packets less that of 0 is N packets' instructions).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ip/IpEndpoint.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscOutboundPacketStream.h"
#include "osc/OscPacketListener.h"

namespace {

constexpr std::int32_t kId = 7;
constexpr std::size_t kBufferSize = 1024;

// #bundle, the immediate time tag, the element's size, "/" ,if 7 0.5.
const unsigned char kPacket[36] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0,   0,    0, 0, 0,
                                   0,   0,   0,   1,   0,   0,   0,   16,  '/',  0, 0, 0,
                                   ',', 'i', 'f', 0,   0,   0,   0,   kId, 0x3F, 0, 0, 0};

std::size_t Encode(char* buffer) {
    osc::OutboundPacketStream stream(buffer, kBufferSize);
    stream.BeginImmediateBundle()
        .BeginMessage(osc::MessageBegin{"/", kId})
        .AppendFloat(0.5f)
        .EndMessage()
        .EndBundle();
    return stream.PacketSize();
}

class ReadingListener : public osc::OscPacketListener {
public:
    void OnMessage(const osc::InboundMessage& message, const IpEndpoint&) override {
        osc::ArgumentCursor cursor = message.ArgumentsBegin();
        id_ = cursor.GetInt32();
        cursor.Advance();
        value_ = cursor.GetFloat();
        ++messages_;
    }

    std::int32_t id_ = 0;
    float value_ = 0.0f;
    int messages_ = 0;
};

const IpEndpoint kSender(0x7F000001u, 57120);

bool EncodesThePacket() {
    char buffer[kBufferSize];
    const std::size_t size = Encode(buffer);
    return size == sizeof kPacket && std::memcmp(buffer, kPacket, size) == 0;
}

bool DecodesThePacket() {
    ReadingListener listener;
    listener.OnPacket(reinterpret_cast<const char*>(kPacket), sizeof kPacket, kSender);
    return listener.messages_ == 1 && listener.id_ == kId && listener.value_ == 0.5f;
}

void BM_Encode(benchmark::State& state) {
    if (!EncodesThePacket()) {
        state.SkipWithError("the stream did not build the expected bytes");
        return;
    }
    for (auto _ : state) {
        char buffer[kBufferSize];
        std::size_t size = Encode(buffer);
        benchmark::DoNotOptimize(buffer);
        benchmark::DoNotOptimize(size);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Encode);

void BM_Decode(benchmark::State& state) {
    if (!DecodesThePacket()) {
        state.SkipWithError("the listener did not read the id and 0.5");
        return;
    }
    ReadingListener listener;
    const char* data = reinterpret_cast<const char*>(kPacket);
    for (auto _ : state) {
        benchmark::DoNotOptimize(data);
        listener.OnPacket(data, sizeof kPacket, kSender);
        benchmark::DoNotOptimize(listener.id_);
        benchmark::DoNotOptimize(listener.value_);
    }
}
BENCHMARK(BM_Decode);

int Count(const char* work, long packets) {
    if (std::strcmp(work, "encode") == 0) {
        if (!EncodesThePacket()) {
            return 1;
        }
        for (long i = 0; i < packets; ++i) {
            char buffer[kBufferSize];
            std::size_t size = Encode(buffer);
            benchmark::DoNotOptimize(buffer);
            benchmark::DoNotOptimize(size);
            benchmark::ClobberMemory();
        }
        return 0;
    }
    if (std::strcmp(work, "decode") == 0) {
        if (!DecodesThePacket()) {
            return 1;
        }
        ReadingListener listener;
        const char* data = reinterpret_cast<const char*>(kPacket);
        for (long i = 0; i < packets; ++i) {
            benchmark::DoNotOptimize(data);
            listener.OnPacket(data, sizeof kPacket, kSender);
            benchmark::DoNotOptimize(listener.id_);
            benchmark::DoNotOptimize(listener.value_);
        }
        return 0;
    }
    std::fprintf(stderr, "--count takes encode or decode\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--count") == 0) {
        return Count(argv[2], std::strtol(argv[3], nullptr, 10));
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
