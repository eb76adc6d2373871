// korvane-dump: listens on a UDP port (or for TCP connections) and writes one line per OSC message
// received (DumpFormat.h) to standard output until Ctrl-C, which ends it with status 0. Exit status
// 1 when the socket cannot be set up (the port is taken, say), 2 for a usage error.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "ip/EndpointText.h"
#include "ip/IpEndpoint.h"
#include "ip/NetworkException.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/TcpSocket.h"
#include "ip/UdpSocket.h"
#include "programs/tools/DumpCommand.h"
#include "programs/tools/DumpPipeline.h"
#include "programs/tools/DumpSocket.h"
#include "programs/tools/OutputBuffer.h"
#include "programs/tools/ToolText.h"

namespace {

// Printed whole for --help; a usage error gives just a hint to ask for it. The defaults named here
// (deliver, detect) have to agree with the initial values in DumpCommand.
constexpr char kUsage[] =
    "Usage: korvane-dump [--immediate | [--horizon SECONDS] [--late deliver|drop]] [--time]\n"
    "                    [--stats] [--bind ADDRESS] [--multicast GROUP[@INTERFACE]]\n"
    "                    PORT | osc.udp://[HOST]:PORT\n"
    "       korvane-dump [--framing length|slip|detect] ... osc.tcp://[HOST]:PORT\n"
    "Writes one line per OSC message received on UDP PORT until Ctrl-C. Bundles are held\n"
    "until their time tag is due; those still held at Ctrl-C are discarded. A URL's HOST is\n"
    "the address to listen on, or a group to join: IPv4, or IPv6 in brackets\n"
    "(osc.udp://[::]:PORT listens to IPv6 and IPv4 peers, osc.udp://[::1]:PORT to IPv6 on\n"
    "this machine).\n"
    "With osc.tcp:// it accepts TCP connections on PORT instead and takes each frame as a\n"
    "datagram; connections that open and close are told on standard error.\n"
    "\n"
    "  --immediate                    write every message at once, in packet order\n"
    "  --horizon SECONDS              write a bundle due further ahead than this at once\n"
    "  --late deliver|drop            a bundle whose time tag has passed on arrival is\n"
    "                                 written (the default) or dropped\n"
    "  --time, -T                     begin each line with its datagram's arrival time,\n"
    "                                 and a bundle's message with @ and the bundle's tag\n"
    "  --stats                        on exit, counts of messages, datagrams and drops\n"
    "                                 on standard error\n"
    "  --bind ADDRESS                 listen on this IPv4 or IPv6 address only (::\n"
    "                                 listens to both families)\n"
    "  --multicast GROUP[@INTERFACE]  join GROUP, on the interface with that IPv4\n"
    "                                 address, or for an IPv6 group of that name or\n"
    "                                 index; several listeners may share PORT\n"
    "  --framing length|slip|detect   how frames are cut from a TCP connection: after a\n"
    "                                 size (length, OSC 1.0), between SLIP END bytes (slip,\n"
    "                                 OSC 1.1), or decided per connection from its first\n"
    "                                 byte (detect, the default)\n"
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

// --time, --horizon and --late.
korvane::tools::DumpPipeline::Options PipelineOptions(const korvane::tools::DumpCommand& command) {
    // An option that was not given leaves the policy's own default in place.
    korvane::tools::DumpPipeline::Options options;
    options.timeStamps = command.time;
    // Tests for presence, so "--horizon 0" is passed on as 0.
    if (command.horizonUs) {
        options.policy.horizonUs = *command.horizonUs;
    }
    if (command.dropLate) {
        options.policy.late = osc::SchedulingListener::Action::kDrop;
    }
    return options;
}

// dropText is the part that depends on the transport: the system's datagram drops for UDP,
// connection counts for TCP. discarded is what DiscardHeld returned once the loop had ended.
void WriteStats(const korvane::tools::DumpPipeline& pipeline, bool dropLate, std::size_t discarded,
                const std::string& dropText) {
    std::fprintf(stderr, "korvane-dump: %s\n",
                 korvane::tools::DumpStatsText(pipeline, dropLate, discarded, dropText).c_str());
}

// Connections that open and close, on standard error, after the lines so far.
class ConnectionReport : public StreamEventListener {
public:
    // Keeps a reference, so the buffer must outlive the report; Listen owns it for the whole run.
    explicit ConnectionReport(korvane::tools::OutputBuffer& out) : out_(out) {}
    void OnConnectionOpened(const IpEndpoint& remote) override {
        out_.Flush();
        std::fprintf(stderr, "korvane-dump: connection from %s\n", EndpointToText(remote).c_str());
    }
    void OnConnectionClosed(const IpEndpoint& remote, StreamCloseReason reason) override {
        out_.Flush();
        std::fprintf(stderr, "korvane-dump: connection from %s closed: %s\n",
                     EndpointToText(remote).c_str(), StreamCloseReasonText(reason));
    }

private:
    korvane::tools::OutputBuffer& out_;
};

// Runs until Ctrl-C and returns 0. It is called inside Listen's try block, so a NetworkException
// from the socket setup or the loop ends up there and becomes status 1.
int ListenTcp(const korvane::tools::DumpCommand& command, korvane::tools::OutputBuffer& out) {
    TcpSettings settings;
    settings.framing = command.framing;
    // An IPv6 address listens on IPv6 (:: on both families); else IPv4.
    const IpEndpoint local =
        command.ipv6Bind
            ? IpEndpoint::Ipv6(command.ipv6Bind->address6, command.port, command.ipv6Bind->scopeId)
            : IpEndpoint(command.bindAddress.value_or(kAnyAddress), command.port);
    TcpListeningSocket socket(local, settings);
    ConnectionReport report(out);
    // Set before the loop runs, so that the first connection is reported too.
    socket.SetEventListener(&report);
    ReceiveMultiplexer multiplexer;
    multiplexer.SetIdleCallback([&out] { out.Flush(); });
    const korvane::tools::DumpPipeline::Options options = PipelineOptions(command);
    // With --immediate the pipeline gets no multiplexer, and so no loop to time held bundles by.
    // It is declared after the multiplexer so that it is destroyed first, while the pointer it was
    // given is still valid.
    korvane::tools::DumpPipeline pipeline(out, stderr, command.immediate ? nullptr : &multiplexer,
                                          options);
    multiplexer.AddSocketListener(&socket, &pipeline.Entry());
    multiplexer.RunUntilInterrupted();
    // Takes the same pair as AddSocketListener, and comes before the pipeline and the socket go
    // out of scope.
    multiplexer.RemoveSocketListener(&socket, &pipeline.Entry());
    out.Flush();
    // Runs with or without --stats; the count it returns is used by the statistics alone.
    const std::size_t discarded = pipeline.DiscardHeld();
    if (command.stats) {
        const TcpCounters& counters = socket.Counters();
        // Two counters are added up as framing failures: with 5 accepted, 2 framing errors and 1
        // frame too long, the text is "5 connections, 3 closed for their framing".
        WriteStats(pipeline, command.dropLate, discarded,
                   std::to_string(counters.accepted) + " connections, " +
                       std::to_string(counters.framingErrors + counters.framesTooLong) +
                       " closed for their framing");
    }
    return 0;
}

int Listen(const korvane::tools::DumpCommand& command) {
    // Must come before anything else is done with stdout, as setvbuf requires.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // Declared outside the try block so that the handler can still flush the lines it holds.
    korvane::tools::OutputBuffer out(WriteToStandardOutput, nullptr);
    try {
        if (command.tcp) {
            return ListenTcp(command, out);
        }
        const std::unique_ptr<UdpSocket> owned = korvane::tools::OpenDumpSocket(command);
        UdpSocket& socket = *owned;
        // Read before the loop, so that SystemDropText can set it against the count at exit. It is
        // optional, as there may be no count to read.
        const std::optional<std::uint32_t> dropsAtStart = socket.ReceiveDropCount();

        ReceiveMultiplexer multiplexer;
        // No datagram is too long for the buffer, and a flood is read in batches.
        multiplexer.SetReceiveBufferSize(ReceiveMultiplexer::kMaxReceiveBufferSize);
        // 32 buffers of 65507 bytes come to 2096224 bytes, about 2 MB, so raising the batch size
        // costs memory in proportion.
        multiplexer.SetReceiveBatchSize(kReceiveBatchSize);
        // Lines reach the output before each wait: promptly for one datagram, in few
        // writes for a flood.
        multiplexer.SetIdleCallback([&out] { out.Flush(); });
        const korvane::tools::DumpPipeline::Options options = PipelineOptions(command);
        // Declared after the multiplexer for the same reason as in ListenTcp: it may hold a
        // pointer to it and must be destroyed first.
        korvane::tools::DumpPipeline pipeline(out, stderr,
                                              command.immediate ? nullptr : &multiplexer, options);
        multiplexer.AddSocketListener(&socket, &pipeline.Entry());
        multiplexer.RunUntilInterrupted();
        multiplexer.RemoveSocketListener(&socket, &pipeline.Entry());
        // The lines of the last pass go out before the statistics, which take another stream.
        out.Flush();
        // Held bundles are not delivered after Ctrl-C.
        const std::size_t discarded = pipeline.DiscardHeld();
        if (command.stats) {
            WriteStats(pipeline, command.dropLate, discarded,
                       korvane::tools::SystemDropText(dropsAtStart, socket.ReceiveDropCount()));
        }
    } catch (const NetworkException& error) {
        // Lines received before the failure are written ahead of the error message, so none are
        // lost when the loop itself throws.
        out.Flush();
        std::fprintf(stderr, "korvane-dump: port %d: %s\n", static_cast<int>(command.port),
                     korvane::tools::SystemErrorText(error).c_str());
        return 1;
    }
    return 0;
}

}  // namespace

// The arguments are parsed in full before a socket is opened, so a usage error returns 2 without
// touching the network.
int main(int argc, char** argv) {
    korvane::tools::DumpCommand command;
    try {
        command = korvane::tools::ParseDumpArguments(argc, argv);
    } catch (const korvane::tools::UsageError& error) {
        std::fprintf(stderr, "korvane-dump: %s\nTry 'korvane-dump --help'.\n", error.what());
        return 2;
    }
    // There is no default label, so a compiler that checks switches over enums can point out an
    // Action added without a case. Help and version return here; kListen alone goes on to Listen,
    // whose result is the exit status.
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
