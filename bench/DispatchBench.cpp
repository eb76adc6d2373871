// Address-pattern matching and dispatch, ours and liblo's side by side.
//
// Matching: typical (pattern, address) pairs through osc::MatchesAddressPattern (which
// takes the lengths, so each call here includes finding them) and lo_pattern_match, and the
// pathological pattern "/" + "*a" × 14 + "b" against "/" + 28 'a's, which liblo's matcher
// takes exponential time on (one iteration of liblo's side).
//
// Dispatch: 100 methods "/synth/<0..99>/freq" taking one float; the message
// "/synth/57/freq" ,f 0.5 reaches one of them and "/synth/5?/freq" ,f 0.5 ten. Ours is an
// osc::Dispatcher given the datagram through OnPacket; liblo's the same 100 methods added
// with lo_server_add_method and the same bytes through lo_server_dispatch_data. Every side
// must have called the right handlers with 0.5 before it is timed. Prints how many times
// faster ours is.
//
// Attack: 1,000 methods "/track/N/xyxyxyxyxyxyxyxy" and one datagram "/track/*/" followed by
// "{,x,y}" repeated, of the default receive buffer (4,096 bytes) and of 65,408 bytes; ours
// only, since the packet's step budget is what is shown.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench/MallocCounter.h"
#include "bench/RatioReporter.h"
#include "ip/IpEndpoint.h"
#include "osc/OscAddressPattern.h"
#include "osc/OscDispatcher.h"
#include "osc/OscInboundMessage.h"

#ifdef KORVANE_HAVE_LIBLO
#include <unistd.h>

#include <lo/lo.h>
#endif

namespace {

struct Pair {
    const char* name;
    const char* pattern;
    const char* address;
    bool matches;
};

const Pair kPairs[] = {
    {"Literal", "/synth/57/freq", "/synth/57/freq", true},
    {"LiteralMismatch", "/synth/57/gate", "/synth/57/freq", false},
    {"Star", "/synth/*/freq", "/synth/57/freq", true},
    {"Question", "/synth/5?/freq", "/synth/57/freq", true},
    {"Range", "/synth/[0-9][0-9]/freq", "/synth/57/freq", true},
    {"Braces", "/synth/57/{gate,freq}", "/synth/57/freq", true},
    {"SeveralParts", "/*/[0-9]?/{gate,freq}", "/synth/57/freq", true},
};

const std::string kPathologicalPattern = [] {
    std::string p = "/";
    for (int i = 0; i < 14; ++i) {
        p += "*a";
    }
    return p + "b";
}();
const std::string kPathologicalAddress = "/" + std::string(28, 'a');

void MatchKorvane(benchmark::State& state, const char* pattern, const char* address, bool matches) {
    if (osc::MatchesAddressPattern(pattern, address) != matches) {
        state.SkipWithError("wrong result");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(pattern);
        benchmark::DoNotOptimize(address);
        // string_view from the C strings: the lengths are found in the timed loop, as
        // liblo, which takes C strings, finds its ends.
        const bool result = osc::MatchesAddressPattern(pattern, address);
        benchmark::DoNotOptimize(result);
    }
}

#ifdef KORVANE_HAVE_LIBLO
void MatchLiblo(benchmark::State& state, const char* pattern, const char* address, bool matches) {
    if ((lo_pattern_match(address, pattern) != 0) != matches) {
        state.SkipWithError("wrong result");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(pattern);
        benchmark::DoNotOptimize(address);
        const int result = lo_pattern_match(address, pattern);
        benchmark::DoNotOptimize(result);
    }
}
#endif

// ---- Dispatch among 100 methods.

constexpr int kMethods = 100;
constexpr int kCountedPackets = 1000;
const IpEndpoint kSender(0x7F000001u, 57120);

std::string MethodAddress(int voice) {
    return "/synth/" + std::to_string(voice) + "/freq";
}

// address ,f 0.5
std::vector<char> FloatMessage(const char* address) {
    std::vector<char> bytes(address, address + std::strlen(address));
    bytes.resize((bytes.size() / 4 + 1) * 4, '\0');
    const char tail[8] = {',', 'f', '\0', '\0', 0x3F, 0x00, 0x00, 0x00};
    bytes.insert(bytes.end(), tail, tail + sizeof tail);
    return bytes;
}

struct Seen {
    int calls = 0;
    float value = 0.0f;
};

void DispatchKorvane(benchmark::State& state, const char* address, int expectedCalls) {
    osc::Dispatcher dispatcher;
    Seen seen;
    for (int voice = 0; voice < kMethods; ++voice) {
        dispatcher.AddMethod(MethodAddress(voice), "f",
                             [&seen](const osc::InboundMessage& message, const IpEndpoint&) {
                                 seen.value = message.ArgumentsBegin().GetFloat();
                                 ++seen.calls;
                             });
    }
    const std::vector<char> packet = FloatMessage(address);
    const char* data = packet.data();
    const auto size = static_cast<std::int32_t>(packet.size());
    dispatcher.OnPacket(data, size, kSender);
    if (seen.calls != expectedCalls || seen.value != 0.5f || dispatcher.ErrorCount() != 0) {
        state.SkipWithError("the handlers did not read 0.5 as often as they should");
        return;
    }
    korvane_bench::ReportHeapCallsPerPacket(state, kCountedPackets, [&] {
        benchmark::DoNotOptimize(data);
        dispatcher.OnPacket(data, size, kSender);
    });
    for (auto _ : state) {
        benchmark::DoNotOptimize(data);
        dispatcher.OnPacket(data, size, kSender);
        benchmark::DoNotOptimize(seen.value);
    }
}

#ifdef KORVANE_HAVE_LIBLO
int ReadFloat(const char*, const char*, lo_arg** argv, int, lo_message, void* user) {
    auto* seen = static_cast<Seen*>(user);
    seen->value = argv[0]->f;
    ++seen->calls;
    return 0;
}

void IgnoreError(int, const char*, const char*) {}

void DispatchLiblo(benchmark::State& state, const char* address, int expectedCalls) {
    // A server on a local-domain socket: dispatch_data needs one, and this one is
    // reachable from no network.
    char path[64];
    std::snprintf(path, sizeof path, "/tmp/korvane-dispatch-bench-%ld",
                  static_cast<long>(getpid()));
    lo_server server = lo_server_new_with_proto(path, LO_UNIX, IgnoreError);
    if (server == nullptr) {
        state.SkipWithError("liblo could not make a server");
        return;
    }
    Seen seen;
    for (int voice = 0; voice < kMethods; ++voice) {
        lo_server_add_method(server, MethodAddress(voice).c_str(), "f", ReadFloat, &seen);
    }
    std::vector<char> packet = FloatMessage(address);
    const std::vector<char> original = packet;
    lo_server_dispatch_data(server, packet.data(), packet.size());
    if (seen.calls != expectedCalls || seen.value != 0.5f || packet != original) {
        state.SkipWithError("liblo's handlers did not read 0.5 as often as they should");
    } else {
        korvane_bench::ReportHeapCallsPerPacket(state, kCountedPackets, [&] {
            benchmark::DoNotOptimize(packet.data());
            lo_server_dispatch_data(server, packet.data(), packet.size());
        });
        for (auto _ : state) {
            benchmark::DoNotOptimize(packet.data());
            lo_server_dispatch_data(server, packet.data(), packet.size());
            benchmark::DoNotOptimize(seen.value);
        }
    }
    lo_server_free(server);
    unlink(path);
}
#endif

void DispatchAttack(benchmark::State& state, std::size_t datagramSize) {
    osc::Dispatcher dispatcher;
    for (int track = 0; track < 1000; ++track) {
        dispatcher.AddMethod("/track/" + std::to_string(track) + "/xyxyxyxyxyxyxyxy",
                             [](const osc::InboundMessage&, const IpEndpoint&) {});
    }
    std::string pattern = "/track/*/";
    while ((pattern.size() + 6) / 4 * 4 + 4 + 4 <= datagramSize) {
        pattern += "{,x,y}";
    }
    std::vector<char> packet(pattern.begin(), pattern.end());
    packet.resize((packet.size() / 4 + 1) * 4, '\0');
    const char tags[4] = {',', '\0', '\0', '\0'};
    packet.insert(packet.end(), tags, tags + 4);
    const auto size = static_cast<std::int32_t>(packet.size());
    for (auto _ : state) {
        dispatcher.OnPacket(packet.data(), size, kSender);
    }
    state.counters["bytes"] = static_cast<double>(size);
    state.counters["steps"] = static_cast<double>(dispatcher.LastPacketSteps());
}

void RegisterAll() {
    for (const Pair& pair : kPairs) {
        const std::string name = std::string("BM_Match") + pair.name;
        benchmark::RegisterBenchmark((name + "_Korvane").c_str(), MatchKorvane, pair.pattern,
                                     pair.address, pair.matches);
#ifdef KORVANE_HAVE_LIBLO
        benchmark::RegisterBenchmark((name + "_Liblo").c_str(), MatchLiblo, pair.pattern,
                                     pair.address, pair.matches);
#endif
    }
    benchmark::RegisterBenchmark("BM_MatchPathological_Korvane", MatchKorvane,
                                 kPathologicalPattern.c_str(), kPathologicalAddress.c_str(), false)
        ->Unit(benchmark::kMicrosecond);
#ifdef KORVANE_HAVE_LIBLO
    // Exponential: about a second a call.
    benchmark::RegisterBenchmark("BM_MatchPathological_Liblo", MatchLiblo,
                                 kPathologicalPattern.c_str(), kPathologicalAddress.c_str(), false)
        ->Unit(benchmark::kMicrosecond)  // the same unit as ours, for the ratio
        ->Iterations(1);
#endif
    benchmark::RegisterBenchmark("BM_DispatchExact_Korvane", DispatchKorvane, "/synth/57/freq", 1);
    benchmark::RegisterBenchmark("BM_DispatchPattern_Korvane", DispatchKorvane, "/synth/5?/freq",
                                 10);
    benchmark::RegisterBenchmark("BM_DispatchAttack4096_Korvane", DispatchAttack, 4096)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_DispatchAttack65408_Korvane", DispatchAttack, 65408)
        ->Unit(benchmark::kMicrosecond);
#ifdef KORVANE_HAVE_LIBLO
    benchmark::RegisterBenchmark("BM_DispatchExact_Liblo", DispatchLiblo, "/synth/57/freq", 1);
    benchmark::RegisterBenchmark("BM_DispatchPattern_Liblo", DispatchLiblo, "/synth/5?/freq", 10);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    RegisterAll();
    std::vector<korvane_bench::Comparison> comparisons;
    static std::vector<std::string> names;  // the comparisons point at these
    names.reserve(2 * (sizeof kPairs / sizeof kPairs[0]));
    for (const Pair& pair : kPairs) {
        names.push_back(std::string("match ") + pair.pattern + " / " + pair.address);
        names.push_back(std::string("BM_Match") + pair.name);
    }
    for (std::size_t i = 0; i < names.size(); i += 2) {
        comparisons.push_back({names[i].c_str(), names[i + 1].c_str()});
    }
    comparisons.push_back({"match pathological", "BM_MatchPathological"});
    comparisons.push_back({"dispatch /synth/57/freq among 100", "BM_DispatchExact"});
    comparisons.push_back({"dispatch /synth/5?/freq among 100 (10 calls)", "BM_DispatchPattern"});
    return korvane_bench::RunComparisons(argc, argv, std::move(comparisons));
}
