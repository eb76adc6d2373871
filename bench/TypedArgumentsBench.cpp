// One message holding one argument of each of the 14 kinds liblo carries (i f s b h t d S
// c m T F N I, 92 bytes), built and read back by our stream and cursor and, when liblo is
// installed, by lo_message_add_* + lo_message_serialise and lo_message_deserialise +
// lo_message_get_argv. Both sides must produce the same bytes and read the same values
// before they are timed. Prints how many times faster ours is.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "bench/MallocCounter.h"
#include "bench/RatioReporter.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscOutboundPacketStream.h"
#include "osc/OscWireFormat.h"

#ifdef KORVANE_HAVE_LIBLO
#include <lo/lo.h>
#endif

namespace {

// Fixed argument values feed every benchmark here: kExpected is assembled by hand from them before
// main starts, the builders must reproduce it, and the readers work on a copy of it. Each
// benchmark first runs its work once and compares the result, skipping itself on a mismatch, then
// has its heap calls counted, and only then enters the timed loop. The two libraries are thus held
// to the same independent reference rather than to each other's output.
constexpr std::size_t kBufferSize = 1024;
constexpr int kCountedPackets = 1000;

const char kAddress[] = "/liblo-kinds";
// Three bytes force one byte of padding after the data, and the leading zero would cut the blob
// short if it were handled as a C string.
const unsigned char kBlob[3] = {0x00, 0xFF, 0x7F};
constexpr std::int32_t kInt32 = -42;
// Like kDouble, exactly representable in binary, so AreExpected can compare with == after the
// round trip.
constexpr float kFloat = 0.75f;
const char kString[] = "text";
// Needs more than 32 bits, so a builder or reader that dropped the upper half would fail the
// check.
constexpr std::int64_t kInt64 = -5000000000;
// The upper 32 bits are whole seconds and the lower 32 the fraction, here 0x80000000 / 2^32, half
// a second.
constexpr osc::TimeTag kTimeTag = 0xE8A1B2C380000000u;
constexpr double kDouble = -0.5;
const char kSymbol[] = "sym";
constexpr char kChar = 'Z';
const std::uint8_t kMidi[4] = {0x00, 0x90, 0x3C, 0x7F};

// The message, assembled from the layout rules.
std::vector<char> ExpectedMessage() {
    std::vector<char> bytes;
    auto text = [&bytes](const char* s) {
        const std::size_t length = std::strlen(s);
        bytes.insert(bytes.end(), s, s + length);
        // Adds one to four zeros, never none, since a string needs its terminator: the
        // 12-character address grows to 16 bytes, "sym" to 4.
        bytes.resize(bytes.size() + 4 - length % 4, '\0');
    };
    // Appends the low `size` bytes of value, most significant first: -42 as four bytes becomes FF
    // FF FF D6.
    auto word = [&bytes](std::uint64_t value, int size) {
        for (int shift = 8 * (size - 1); shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<char>(value >> shift));
        }
    };
    text(kAddress);
    text(",ifsbhtdScmTFNI");
    word(static_cast<std::uint32_t>(kInt32), 4);
    word(osc::FloatToBits(kFloat), 4);
    text(kString);
    // The length field holds 3, the unpadded size; the zero pushed after the data is not counted
    // in it.
    word(sizeof kBlob, 4);
    bytes.insert(bytes.end(), kBlob, kBlob + sizeof kBlob);
    bytes.push_back('\0');
    word(static_cast<std::uint64_t>(kInt64), 8);
    word(kTimeTag, 8);
    word(osc::DoubleToBits(kDouble), 8);
    text(kSymbol);
    word(static_cast<unsigned char>(kChar), 4);
    bytes.insert(bytes.end(), kMidi, kMidi + 4);
    return bytes;
}

// Filled during static initialisation, after the constants above, and only read from then on.
const std::vector<char> kExpected = ExpectedMessage();

bool IsExpected(const void* data, std::size_t size) {
    // The size is compared first, so memcmp never reads beyond kExpected. Padding counts too: a
    // builder must write its zeros, because the buffers it gets are uninitialised.
    return size == kExpected.size() && std::memcmp(data, kExpected.data(), size) == 0;
}

// Every value read back, for the check before timing and as the timed loop's output.
struct Values {
    std::int32_t i = 0;
    float f = 0;
    // This view, symbol and blobData own nothing; they hold only while the storage they point into
    // lives.
    std::string_view s;
    const void* blobData = nullptr;
    std::size_t blobSize = 0;
    std::int64_t h = 0;
    std::uint64_t t = 0;
    double d = 0;
    std::string_view symbol;
    char c = 0;
    std::uint8_t m[4] = {};
    int trues = 0;
    int falses = 0;
    int nils = 0;
    int infinita = 0;
};

bool AreExpected(const Values& v) {
    // blobSize is tested before the memcmp, so a default Values, with its null blobData, is
    // rejected without being dereferenced.
    return v.i == kInt32 && v.f == kFloat && v.s == kString && v.blobSize == sizeof kBlob &&
           std::memcmp(v.blobData, kBlob, sizeof kBlob) == 0 && v.h == kInt64 && v.t == kTimeTag &&
           v.d == kDouble && v.symbol == kSymbol && v.c == kChar &&
           std::memcmp(v.m, kMidi, 4) == 0 && v.trues == 1 && v.falses == 1 && v.nils == 1 &&
           v.infinita == 1;
}

// Called ahead of the `for (auto _ : state)` loop, the only part the benchmark library times, so
// counting does not enter the measured time.
template <typename Work>
void ReportAllocations(benchmark::State& state, Work work) {
    korvane_bench::ReportHeapCallsPerPacket(state, kCountedPackets, work);
}

// ---- Ours.

std::size_t BuildWithStream(char* buffer) {
    // The caller's buffer must hold kBufferSize bytes, as the pointer carries no size. The appends
    // below must keep the order of the tag string in ExpectedMessage.
    osc::OutboundPacketStream stream(buffer, kBufferSize);
    stream.BeginMessage(kAddress)
        .AppendInt32(kInt32)
        .AppendFloat(kFloat)
        .AppendString(kString)
        .AppendBlob(kBlob, sizeof kBlob)
        .AppendInt64(kInt64)
        .AppendTimeTag(kTimeTag)
        .AppendDouble(kDouble)
        .AppendSymbol(kSymbol)
        .AppendChar(kChar)
        .AppendMidiMessage(kMidi[0], kMidi[1], kMidi[2], kMidi[3])
        .AppendBool(true)
        .AppendBool(false)
        .AppendNil()
        .AppendInfinitum()
        .EndMessage();
    return stream.PacketSize();
}

// Reads the arguments in their known order, as an application reads a message whose type
// tags it expects; each read still checks its tag.
void ReadWithCursor(const char* data, std::size_t size, Values& v) {
    // Constructed anew on each call, so the timing covers setting up the message as well as
    // reading its arguments.
    const osc::InboundMessage message(data, static_cast<std::int32_t>(size));
    osc::ArgumentCursor a = message.ArgumentsBegin();
    v.i = a.GetInt32();
    a.Advance();
    v.f = a.GetFloat();
    a.Advance();
    v.s = a.GetString();
    a.Advance();
    const osc::Blob blob = a.GetBlob();
    v.blobData = blob.data;
    v.blobSize = blob.size;
    a.Advance();
    v.h = a.GetInt64();
    a.Advance();
    v.t = a.GetTimeTag();
    a.Advance();
    v.d = a.GetDouble();
    a.Advance();
    v.symbol = a.GetSymbol();
    a.Advance();
    v.c = a.GetChar();
    a.Advance();
    const osc::MidiMessage midi = a.GetMidiMessage();
    v.m[0] = midi.port;
    v.m[1] = midi.status;
    v.m[2] = midi.data1;
    v.m[3] = midi.data2;
    a.Advance();
    v.trues = a.GetBool();
    a.Advance();
    // Negated so that a correctly read false gives 1, the value AreExpected wants in all four
    // counters.
    v.falses = !a.GetBool();
    a.Advance();
    v.nils = a.IsNil();
    a.Advance();
    v.infinita = a.IsInfinitum();
}

void BM_BuildEveryKind_Korvane(benchmark::State& state) {
    {
        char buffer[kBufferSize];
        // Both arguments are evaluated before IsExpected runs, so the buffer is already filled
        // when it is compared.
        if (!IsExpected(buffer, BuildWithStream(buffer))) {
            state.SkipWithError("the stream did not build the expected bytes");
            return;
        }
    }
    ReportAllocations(state, [] {
        char buffer[kBufferSize];
        std::size_t size = BuildWithStream(buffer);
        benchmark::DoNotOptimize(buffer);
        benchmark::DoNotOptimize(size);
    });
    for (auto _ : state) {
        char buffer[kBufferSize];
        std::size_t size = BuildWithStream(buffer);
        benchmark::DoNotOptimize(buffer);
        benchmark::DoNotOptimize(size);
        // Together with DoNotOptimize(buffer), makes the compiler treat the written bytes as
        // observed, so it cannot drop the stores.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BuildEveryKind_Korvane);

void BM_ReadEveryKind_Korvane(benchmark::State& state) {
    std::vector<char> packet = kExpected;
    Values v;
    ReadWithCursor(packet.data(), packet.size(), v);
    if (!AreExpected(v)) {
        state.SkipWithError("the cursor did not read the expected values");
        return;
    }
    ReportAllocations(state, [&packet, &v] {
        ReadWithCursor(packet.data(), packet.size(), v);
        benchmark::DoNotOptimize(v);
    });
    for (auto _ : state) {
        // Lets the packet's address escape; with ClobberMemory below, the compiler must assume the
        // bytes changed and parse them again each time round.
        benchmark::DoNotOptimize(packet.data());
        ReadWithCursor(packet.data(), packet.size(), v);
        benchmark::DoNotOptimize(v);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ReadEveryKind_Korvane);

// ---- liblo.

#ifdef KORVANE_HAVE_LIBLO
// The blob object is made once: its bytes are the caller's, like ours.
lo_blob LibloBlob() {
    // Created on the first call, which is the untimed check in BM_BuildEveryKind_Liblo, so the
    // loop does not pay for it.
    static const lo_blob blob = lo_blob_new(sizeof kBlob, kBlob);
    return blob;
}

// Creating and freeing the message belong to the measured work, since liblo collects the arguments
// in a message object before serialising them.
std::size_t BuildWithLiblo(char* buffer) {
    lo_message message = lo_message_new();
    lo_message_add_int32(message, kInt32);
    lo_message_add_float(message, kFloat);
    lo_message_add_string(message, kString);
    lo_message_add_blob(message, LibloBlob());
    lo_message_add_int64(message, kInt64);
    const lo_timetag timeTag = {static_cast<std::uint32_t>(kTimeTag >> 32),
                                static_cast<std::uint32_t>(kTimeTag)};
    lo_message_add_timetag(message, timeTag);
    lo_message_add_double(message, kDouble);
    lo_message_add_symbol(message, kSymbol);
    lo_message_add_char(message, kChar);
    // lo_message_add_midi takes a non-const array, so kMidi is copied first.
    std::uint8_t midi[4] = {kMidi[0], kMidi[1], kMidi[2], kMidi[3]};
    lo_message_add_midi(message, midi);
    lo_message_add_true(message);
    lo_message_add_false(message);
    lo_message_add_nil(message);
    lo_message_add_infinitum(message);
    std::size_t size = kBufferSize;
    // Given a buffer, liblo writes there instead of allocating, and stores the packet's length in
    // size, which is what gets returned.
    lo_message_serialise(message, kAddress, buffer, &size);
    lo_message_free(message);
    return size;
}

// The same for liblo: its arguments in their known order, after the type tags are
// checked. The values point into liblo's message, so `use` sees them before it is freed.
template <typename Use>
void ReadWithLiblo(const char* data, std::size_t size, Values& v, Use use) {
    int result = 0;
    lo_message message = lo_message_deserialise(const_cast<char*>(data), size, &result);
    if (message == nullptr) {
        return;
    }
    // liblo's type string has no leading comma, unlike the one in the packet. On a mismatch `use`
    // is not called, but the message is still freed.
    if (std::strcmp(lo_message_get_types(message), "ifsbhtdScmTFNI") == 0) {
        lo_arg** argv = lo_message_get_argv(message);
        v.i = argv[0]->i;
        v.f = argv[1]->f;
        // The s member is the first character of the text in place, so its address serves as a C
        // string; S and blob.data work alike.
        v.s = std::string_view(&argv[2]->s);
        v.blobData = &argv[3]->blob.data;
        v.blobSize = static_cast<std::size_t>(argv[3]->blob.size);
        v.h = argv[4]->h;
        // Widened to 64 bits before the shift, which would otherwise push the seconds out of a
        // 32-bit value.
        v.t = std::uint64_t{argv[5]->t.sec} << 32 | argv[5]->t.frac;
        v.d = argv[6]->d;
        v.symbol = std::string_view(&argv[7]->S);
        v.c = static_cast<char>(argv[8]->c);
        std::memcpy(v.m, argv[9]->m, 4);
        v.trues = v.falses = v.nils = v.infinita = 1;  // the tags said so
        use(v);
    }
    lo_message_free(message);
}

void BM_BuildEveryKind_Liblo(benchmark::State& state) {
    {
        char buffer[kBufferSize];
        if (!IsExpected(buffer, BuildWithLiblo(buffer))) {
            state.SkipWithError("liblo did not build the expected bytes");
            return;
        }
    }
    ReportAllocations(state, [] {
        char buffer[kBufferSize];
        std::size_t size = BuildWithLiblo(buffer);
        benchmark::DoNotOptimize(buffer);
        benchmark::DoNotOptimize(size);
    });
    for (auto _ : state) {
        char buffer[kBufferSize];
        std::size_t size = BuildWithLiblo(buffer);
        benchmark::DoNotOptimize(buffer);
        benchmark::DoNotOptimize(size);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BuildEveryKind_Liblo);

void BM_ReadEveryKind_Liblo(benchmark::State& state) {
    std::vector<char> packet = kExpected;
    Values v;
    // Stays false if deserialising fails or the tags differ, because the callback then never runs;
    // both cases end in the skip below.
    bool expected = false;
    ReadWithLiblo(packet.data(), packet.size(), v,
                  [&expected](Values& read) { expected = AreExpected(read); });
    if (!expected) {
        state.SkipWithError("liblo did not read the expected values");
        return;
    }
    // Runs while the message is still alive. Once ReadWithLiblo returns, the views in v dangle and
    // must not be followed.
    const auto keep = [](Values& read) { benchmark::DoNotOptimize(read); };
    ReportAllocations(
        state, [&packet, &v, &keep] { ReadWithLiblo(packet.data(), packet.size(), v, keep); });
    for (auto _ : state) {
        benchmark::DoNotOptimize(packet.data());
        ReadWithLiblo(packet.data(), packet.size(), v, keep);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ReadEveryKind_Liblo);
#endif

}  // namespace

int main(int argc, char** argv) {
    // Each second string is the common prefix of a _Korvane and a _Liblo benchmark name, so
    // renaming a benchmark means changing it here too. Without liblo only the _Korvane ones are
    // registered.
    return korvane_bench::RunComparisons(argc, argv,
                                         {{"build a message of 14 kinds", "BM_BuildEveryKind"},
                                          {"read a message of 14 kinds", "BM_ReadEveryKind"}});
}
