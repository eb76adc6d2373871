// Every argument type, written into one message, sent over UDP to HOST:PORT (PORT 0: one
// the system chooses), received and read back: one line per argument, its type tag and
// its value. Ends after that message, or after TIMEOUT_MS milliseconds with status 1.
//
//     types HOST PORT TIMEOUT_MS

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <string_view>

#include "GuideSupport.h"
#include "ip/IpEndpoint.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/UdpSocket.h"
#include "osc/OscException.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscOutboundPacketStream.h"
#include "osc/OscPacketListener.h"
#include "osc/OscTimeTag.h"

// One argument of each type, in the order of the table in docs/types.md.
std::size_t WriteEveryType(char* buffer, std::size_t capacity) {
    using namespace std::chrono;
    const unsigned char waveform[5] = {0x00, 0x5A, 0x7F, 0x5A, 0x00};
    // 2026-01-01 00:00:00.5 UTC as a time tag: seconds since 1900 and a 32-bit fraction.
    const osc::TimeTag newYear = osc::TimeTagFromTimePoint(
        system_clock::time_point(seconds(1767225600) + milliseconds(500)));

    osc::OutboundPacketStream stream(buffer, capacity);
    stream.BeginMessage("/guide/types")
        .AppendInt32(-42)                       // i
        .AppendFloat(0.25f)                     // f
        .AppendString("warm pad")               // s
        .AppendSymbol("sine")                   // S
        .AppendBlob(waveform, sizeof waveform)  // b
        .AppendInt64(-7000000000)               // h
        .AppendTimeTag(newYear)                 // t
        .AppendTimeTag(osc::kImmediateTimeTag)  // t, the value 1: "at once"
        .AppendDouble(440.125)                  // d
        .AppendChar('A')                        // c
        .AppendRgbaColor(0xFF8000FF)            // r, 0xRRGGBBAA
        .AppendMidiMessage(0, 0x90, 60, 100)    // m: port, status, data1, data2
        .AppendBool(true)                       // T
        .AppendBool(false)                      // F
        .AppendNil()                            // N
        .AppendInfinitum()                      // I
        .EndMessage();
    return stream.PacketSize();
}

// A time tag as a UTC date, with milliseconds.
void PrintTimeTag(osc::TimeTag tag) {
    using namespace std::chrono;
    if (osc::IsImmediateTimeTag(tag)) {  // it has no time point: converting it throws
        std::printf("immediate\n");
        return;
    }
    const system_clock::time_point when = osc::TimePointFromTimeTag(tag);
    const auto whole = floor<seconds>(when);
    const std::time_t time = system_clock::to_time_t(whole);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", std::gmtime(&time));
    const auto ms = duration_cast<milliseconds>(when - whole).count();
    std::printf("%016" PRIx64 " = %s.%03d UTC\n", tag, date, static_cast<int>(ms));
}

class TypesListener : public osc::OscPacketListener {
public:
    explicit TypesListener(ReceiveMultiplexer& loop) : loop_(loop) {}

    void OnMessage(const osc::InboundMessage& message, const IpEndpoint&) override {
        std::printf("%s, %d arguments\n", message.AddressPattern(),
                    static_cast<int>(message.ArgumentCount()));
        for (const osc::ArgumentCursor& argument : message.Arguments()) {
            std::printf("%c ", argument.TypeTag());
            switch (argument.TypeTag()) {
                case 'i':
                    std::printf("%" PRId32 "\n", argument.GetInt32());
                    break;
                case 'f':
                    std::printf("%g\n", argument.GetFloat());
                    break;
                case 's':
                case 'S': {  // views into the packet, ending at its NUL
                    const std::string_view text =
                        argument.TypeTag() == 's' ? argument.GetString() : argument.GetSymbol();
                    std::printf("\"%.*s\"\n", static_cast<int>(text.size()), text.data());
                    break;
                }
                case 'b': {
                    const osc::Blob blob = argument.GetBlob();  // a view too
                    std::printf("%u bytes:", static_cast<unsigned>(blob.size));
                    for (std::size_t i = 0; i < blob.size; ++i) {
                        std::printf(" %02X", static_cast<unsigned char>(blob.data[i]));
                    }
                    std::printf("\n");
                    break;
                }
                case 'h':
                    std::printf("%" PRId64 "\n", argument.GetInt64());
                    break;
                case 't':
                    PrintTimeTag(argument.GetTimeTag());
                    break;
                case 'd':
                    std::printf("%.17g\n", argument.GetDouble());
                    break;
                case 'c':
                    std::printf("'%c'\n", argument.GetChar());
                    break;
                case 'r':
                    std::printf("0x%08" PRIX32 "\n", argument.GetRgbaColor());
                    break;
                case 'm': {
                    const osc::MidiMessage midi = argument.GetMidiMessage();
                    std::printf("port %u, status 0x%02X, data %u %u\n", unsigned{midi.port},
                                unsigned{midi.status}, unsigned{midi.data1}, unsigned{midi.data2});
                    break;
                }
                case 'T':
                case 'F':
                    std::printf("%s\n", argument.GetBool() ? "true" : "false");
                    break;
                case 'N':  // no data: the tag is the value
                    std::printf("nil\n");
                    break;
                case 'I':
                    std::printf("infinitum\n");
                    break;
            }
        }
        loop_.Stop();
    }

private:
    ReceiveMultiplexer& loop_;
};

int main(int argc, char* argv[]) {
    if (argc != 4) {
        guide::Usage("types HOST PORT TIMEOUT_MS");
    }
    const std::uint32_t host = guide::Address(argv[1]);
    const auto port = static_cast<std::int32_t>(guide::Number(argv[2], 0, 65535, "PORT"));
    const auto timeoutMs =
        static_cast<std::int32_t>(guide::Number(argv[3], 1, 3600000, "TIMEOUT_MS"));

    try {
        char buffer[256];
        const std::size_t size = WriteEveryType(buffer, sizeof buffer);
        std::printf("a message of %u bytes\n", static_cast<unsigned>(size));

        UdpSocket receiving;
        receiving.Bind(IpEndpoint(host, port == 0 ? kAnyPort : port));
        UdpSocket sending;
        const IpEndpoint to(host == kAnyAddress ? 0x7F000001 : host,
                            receiving.LocalEndpoint().port);
        sending.SendTo(to, buffer, static_cast<std::int32_t>(size));

        ReceiveMultiplexer loop;
        TypesListener listener(loop);
        guide::StopLoop timeout(loop);
        loop.AddSocketListener(&receiving, &listener);
        loop.AttachPeriodicTimerListener(timeoutMs, timeoutMs, &timeout);
        loop.Run();
        loop.RemoveSocketListener(&receiving, &listener);
        if (timeout.Fired()) {
            std::printf("timed out\n");
            return 1;
        }
    } catch (const std::exception& e) {  // osc::Exception or NetworkException
        guide::PrintError("types", e);
        return 1;
    }
    return 0;
}
