// Builds the sender's packet (one immediate bundle holding the message "/" with the id 7
// and the float 0.5) and a message of 16 arguments, 8 int32 and 8 floats alternating (where
// the appends themselves are most of the work), with our stream and, when liblo is
// installed, with liblo, and prints how many times faster ours is. Both are checked
// against the expected bytes before they are timed.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "bench/MallocCounter.h"
#include "bench/RatioReporter.h"
#include "osc/OscOutboundPacketStream.h"
#include "tests/support/OscBytes.h"

#ifdef KORVANE_HAVE_LIBLO
#include <lo/lo.h>
#endif

namespace {

// Goes into both the built packets and the expected bytes, so changing it here keeps the check and
// the two sides in step.
constexpr std::int32_t kId = 7;
constexpr std::size_t kBufferSize = 1024;

// Built once during static initialisation, before main, so the timed loops never pay for it.
const std::string kExpectedPacket = korvane_test::SenderPacket(kId);

// The length is compared first, so memcmp never reads beyond the expected string, and a packet
// that is cut short or too long fails.
bool IsExpectedPacket(const void* data, std::size_t size) {
    return size == kExpectedPacket.size() && std::memcmp(data, kExpectedPacket.data(), size) == 0;
}

constexpr int kArgumentPairs = 8;

// Runs from -3 at i = 0 to 6997 at i = 7, so one argument is negative and its sign bits are
// checked too.
std::int32_t IntAt(int i) {
    return 1000 * i - 3;
}

// Multiples of 1/8, from 0 to 0.875, which a float holds exactly, so the byte comparison does not
// hang on rounding.
float FloatAt(int i) {
    return 0.125f * static_cast<float>(i);
}

// The tags and the arguments grow in the same pass, which keeps "if" in step with the int and
// float bytes. In OSC's 4-byte padding the message takes 96 bytes: 12 for the address, 20 for the
// comma and 16 tags, 64 for the arguments.
std::string ExpectedArgumentsMessage() {
    std::string tags;
    std::string arguments;
    for (int i = 0; i < kArgumentPairs; ++i) {
        tags += "if";
        arguments += korvane_test::Int32(IntAt(i)) + korvane_test::Float32(FloatAt(i));
    }
    return korvane_test::Message("/mix/frame", tags, arguments);
}

const std::string kExpectedArguments = ExpectedArgumentsMessage();

bool IsExpectedArguments(const void* data, std::size_t size) {
    return size == kExpectedArguments.size() &&
           std::memcmp(data, kExpectedArguments.data(), size) == 0;
}

// The id travels with the address in MessageBegin, so the float appended next is the second
// argument. The size is read after the message and the bundle are closed.
std::size_t BuildWithStream(char* buffer) {
    osc::OutboundPacketStream stream(buffer, kBufferSize);
    stream.BeginImmediateBundle()
        .BeginMessage(osc::MessageBegin{"/", kId})
        .AppendFloat(0.5f)
        .EndMessage()
        .EndBundle();
    return stream.PacketSize();
}

// A bare message without a bundle. Each pass appends the int before the float, the order of the
// expected "if" tags.
std::size_t BuildArgumentsWithStream(char* buffer) {
    osc::OutboundPacketStream stream(buffer, kBufferSize);
    stream.BeginMessage("/mix/frame");
    for (int i = 0; i < kArgumentPairs; ++i) {
        stream.AppendInt32(IntAt(i)).AppendFloat(FloatAt(i));
    }
    stream.EndMessage();
    return stream.PacketSize();
}

// Heap allocations per packet, counted over untimed builds before the timed loop, so that
// the benchmark framework's own allocations are not counted.
constexpr int kCountedPackets = 1000;

// Each counted run calls build on a fresh stack buffer, which adds no heap calls of its own.
// Capturing build by reference works because all runs end before this function returns.
template <typename Build>
void ReportAllocations(benchmark::State& state, Build build) {
    korvane_bench::ReportHeapCallsPerPacket(state, kCountedPackets, [&build] {
        char buffer[kBufferSize];
        std::size_t size = build(buffer);
        benchmark::DoNotOptimize(buffer);
        benchmark::DoNotOptimize(size);
    });
}

void BM_SenderPacket_Korvane(benchmark::State& state) {
    {
        char buffer[kBufferSize];
        const std::size_t size = BuildWithStream(buffer);
        // Returning here also skips the heap count, so a wrong packet yields an error and no
        // figures.
        if (!IsExpectedPacket(buffer, size)) {
            state.SkipWithError("the stream did not build the expected bytes");
            return;
        }
    }
    ReportAllocations(state, BuildWithStream);
    for (auto _ : state) {
        char buffer[kBufferSize];
        std::size_t size = BuildWithStream(buffer);
        benchmark::DoNotOptimize(buffer);
        benchmark::DoNotOptimize(size);
        // Makes the compiler treat the bytes written to the buffer as observed, so it cannot drop
        // the stores.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SenderPacket_Korvane);

void BM_SixteenArguments_Korvane(benchmark::State& state) {
    {
        char buffer[kBufferSize];
        const std::size_t size = BuildArgumentsWithStream(buffer);
        if (!IsExpectedArguments(buffer, size)) {
            state.SkipWithError("the stream did not build the expected bytes");
            return;
        }
    }
    ReportAllocations(state, BuildArgumentsWithStream);
    for (auto _ : state) {
        char buffer[kBufferSize];
        std::size_t size = BuildArgumentsWithStream(buffer);
        benchmark::DoNotOptimize(buffer);
        benchmark::DoNotOptimize(size);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SixteenArguments_Korvane);

#ifdef KORVANE_HAVE_LIBLO
// LO_TT_IMMEDIATE is a C compound literal; the same time tag, seconds 0 and fraction 1.
const lo_timetag kLibloImmediate = {0u, 1u};

// Creating and freeing the message and bundle belong to each packet's work, so they count in both
// the time and the heap calls.
std::size_t BuildWithLiblo(char* buffer) {
    lo_message message = lo_message_new();
    lo_message_add_int32(message, kId);
    lo_message_add_float(message, 0.5f);
    lo_bundle bundle = lo_bundle_new(kLibloImmediate);
    lo_bundle_add_message(bundle, "/", message);
    std::size_t size = kBufferSize;
    // With a non-null buffer liblo serialises in place, and it writes the packet's length into
    // size.
    lo_bundle_serialise(bundle, buffer, &size);
    // Frees the message along with the bundle, so a separate lo_message_free would free it twice.
    lo_bundle_free_recursive(bundle);
    return size;
}

void BM_SenderPacket_Liblo(benchmark::State& state) {
    {
        char buffer[kBufferSize];
        const std::size_t size = BuildWithLiblo(buffer);
        if (!IsExpectedPacket(buffer, size)) {
            state.SkipWithError("liblo did not build the expected bytes");
            return;
        }
    }
    ReportAllocations(state, BuildWithLiblo);
    for (auto _ : state) {
        char buffer[kBufferSize];
        std::size_t size = BuildWithLiblo(buffer);
        benchmark::DoNotOptimize(buffer);
        benchmark::DoNotOptimize(size);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SenderPacket_Liblo);

std::size_t BuildArgumentsWithLiblo(char* buffer) {
    lo_message message = lo_message_new();
    for (int i = 0; i < kArgumentPairs; ++i) {
        lo_message_add_int32(message, IntAt(i));
        lo_message_add_float(message, FloatAt(i));
    }
    std::size_t size = kBufferSize;
    lo_message_serialise(message, "/mix/frame", buffer, &size);
    // No bundle holds this message, so it is freed directly.
    lo_message_free(message);
    return size;
}

void BM_SixteenArguments_Liblo(benchmark::State& state) {
    {
        char buffer[kBufferSize];
        const std::size_t size = BuildArgumentsWithLiblo(buffer);
        if (!IsExpectedArguments(buffer, size)) {
            state.SkipWithError("liblo did not build the expected bytes");
            return;
        }
    }
    ReportAllocations(state, BuildArgumentsWithLiblo);
    for (auto _ : state) {
        char buffer[kBufferSize];
        std::size_t size = BuildArgumentsWithLiblo(buffer);
        benchmark::DoNotOptimize(buffer);
        benchmark::DoNotOptimize(size);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SixteenArguments_Liblo);
#endif

}  // namespace

// Each prefix must match the benchmark function names up to _Korvane and _Liblo, or the ratio is
// silently left out. Medians of 50 ns for ours and 200 ns for liblo would print 4.0. A benchmark
// skipped with an error does not change the exit code.
int main(int argc, char** argv) {
    return korvane_bench::RunComparisons(
        argc, argv,
        {{"sender packet", "BM_SenderPacket"}, {"sixteen arguments", "BM_SixteenArguments"}});
}
