// korvane-dump: listens on a UDP port and writes one line per OSC message received
// (DumpFormat.h) to standard output until Ctrl-C, which ends it with status 0. Exit status 1
// when the socket cannot be set up (the port is taken, say), 2 for a usage error.

#include <cstdio>
#include <optional>
#include <string>

#include "ip/IpEndpoint.h"
#include "ip/NetworkException.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/UdpSocket.h"
#include "programs/tools/DumpCommand.h"
#include "programs/tools/DumpPipeline.h"
#include "programs/tools/OutputBuffer.h"
#include "programs/tools/ToolText.h"

namespace {

constexpr char kUsage[] =
    "Usage: korvane-dump [--immediate | [--horizon SECONDS] [--late deliver|drop]] [--time]\n"
    "                    [--stats] [--bind ADDRESS] [--multicast GROUP[@INTERFACE]]\n"
    "                    PORT | osc.udp://[HOST]:PORT\n"
    "Writes one line per OSC message received on UDP PORT until Ctrl-C. Bundles are held\n"
    "until their time tag is due; those still held at Ctrl-C are discarded. A URL's HOST is\n"
    "the IPv4 address to listen on, or a group to join.\n"
    "\n"
    "  --immediate                    write every message at once, in packet order\n"
    "  --horizon SECONDS              write a bundle due further ahead than this at once\n"
    "  --late deliver|drop            a bundle whose time tag has passed on arrival is\n"
    "                                 written (the default) or dropped\n"
    "  --time, -T                     begin each line with its datagram's arrival time,\n"
    "                                 and a bundle's message with @ and the bundle's tag\n"
    "  --stats                        on exit, counts of messages, datagrams and drops\n"
    "                                 on standard error\n"
    "  --bind ADDRESS                 listen on this IPv4 address only\n"
    "  --multicast GROUP[@INTERFACE]  join GROUP, on the interface with that IPv4\n"
    "                                 address; several listeners may share PORT\n"
    "  --help, --version\n"
    "\n"
    "A line: ADDRESS TYPES VALUE..., for example\n"
    "  /a/b ihfsbTt 4 -7000000000 0.5 \"hi \\\"you\\\"\" 0x616263 true 00000000.00000001\n";

// Datagrams read from the socket in one pass of the loop; the batch's buffers take this
// many times 65507 bytes.
constexpr std::int32_t kReceiveBatchSize = 32;

// Standard output unbuffered by stdio: the tool's own buffer decides when to write, and each
// flush is then one write.
void WriteToStandardOutput(void*, const char* data, std::size_t size) {
    std::fwrite(data, 1, size, stdout);
}

void WriteStats(const korvane::tools::DumpPipeline& pipeline, bool dropLate, std::size_t discarded,
                std::optional<std::uint32_t> dropsAtStart, std::optional<std::uint32_t> drops) {
    // The system's count is 32 bits and may wrap: the difference modulo 2^32 stays right.
    const std::string dropText =
        drops && dropsAtStart ? std::to_string(static_cast<std::uint32_t>(*drops - *dropsAtStart)) +
                                    " dropped by the system"
                              : std::string("drops by the system not known on this platform");
    std::fprintf(stderr,
                 "korvane-dump: %llu messages written, %llu datagrams received, %llu invalid, "
                 "%llu bundles delivered early (store full), %llu beyond the horizon, %llu late%s, "
                 "%llu bundles discarded at exit, %s\n",
                 static_cast<unsigned long long>(pipeline.MessagesWritten()),
                 static_cast<unsigned long long>(pipeline.DatagramsReceived()),
                 static_cast<unsigned long long>(pipeline.InvalidDatagrams()),
                 static_cast<unsigned long long>(pipeline.DeliveredEarly()),
                 static_cast<unsigned long long>(pipeline.BeyondHorizon()),
                 static_cast<unsigned long long>(pipeline.Late()), dropLate ? " (dropped)" : "",
                 static_cast<unsigned long long>(discarded), dropText.c_str());
}

int Listen(const korvane::tools::DumpCommand& command) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    korvane::tools::OutputBuffer out(WriteToStandardOutput, nullptr);
    try {
        UdpSocket socket;
        if (command.multicastGroup) {
            // Only listeners to a group share their port; a second plain listener must fail.
            socket.SetAddressReuse(true);
        }
        socket.Bind(IpEndpoint(command.bindAddress.value_or(kAnyAddress), command.port));
        if (command.multicastGroup) {
            socket.JoinMulticastGroup(*command.multicastGroup,
                                      command.multicastInterface.value_or(kAnyAddress));
        }
        const std::optional<std::uint32_t> dropsAtStart = socket.ReceiveDropCount();

        ReceiveMultiplexer multiplexer;
        // No datagram is too long for the buffer, and a flood is read in batches.
        multiplexer.SetReceiveBufferSize(ReceiveMultiplexer::kMaxReceiveBufferSize);
        multiplexer.SetReceiveBatchSize(kReceiveBatchSize);
        // Lines reach the output before each wait: promptly for one datagram, in few
        // writes for a flood.
        multiplexer.SetIdleCallback([&out] { out.Flush(); });
        korvane::tools::DumpPipeline::Options options;
        options.timeStamps = command.time;
        if (command.horizonUs) {
            options.policy.horizonUs = *command.horizonUs;
        }
        if (command.dropLate) {
            options.policy.late = osc::SchedulingListener::Action::kDrop;
        }
        korvane::tools::DumpPipeline pipeline(out, stderr,
                                              command.immediate ? nullptr : &multiplexer, options);
        multiplexer.AddSocketListener(&socket, &pipeline.Entry());
        multiplexer.RunUntilInterrupted();
        multiplexer.RemoveSocketListener(&socket, &pipeline.Entry());
        out.Flush();
        // Held bundles are not delivered after Ctrl-C.
        const std::size_t discarded = pipeline.DiscardHeld();
        if (command.stats) {
            WriteStats(pipeline, command.dropLate, discarded, dropsAtStart,
                       socket.ReceiveDropCount());
        }
    } catch (const NetworkException& error) {
        out.Flush();
        std::fprintf(stderr, "korvane-dump: port %d: %s\n", static_cast<int>(command.port),
                     korvane::tools::SystemErrorText(error).c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    korvane::tools::DumpCommand command;
    try {
        command = korvane::tools::ParseDumpArguments(argc, argv);
    } catch (const korvane::tools::UsageError& error) {
        std::fprintf(stderr, "korvane-dump: %s\nTry 'korvane-dump --help'.\n", error.what());
        return 2;
    }
    switch (command.action) {
        case korvane::tools::DumpCommand::Action::kHelp:
            std::fputs(kUsage, stdout);
            return 0;
        case korvane::tools::DumpCommand::Action::kVersion:
            std::printf("korvane-dump %s\n", korvane::tools::kVersion);
            return 0;
        case korvane::tools::DumpCommand::Action::kListen:
            break;
    }
    return Listen(command);
}
