// korvane-monitor: receives OSC as korvane-dump does and serves a page that shows the
// messages live, with their values plotted, on one HTTP and WebSocket port. Ctrl-C (or
// SIGTERM) ends it with status 0; 1 when a socket cannot be set up, 2 for a usage error.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ip/EndpointText.h"
#include "ip/NetworkException.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/TcpSocket.h"
#include "ip/UdpSocket.h"
#include "osc/OscTimeTag.h"
#include "oscquery/MultiplexerDriver.h"
#include "oscquery/OscQueryServer.h"
#include "programs/monitor/MonitorCommand.h"
#include "programs/monitor/MonitorHub.h"
#include "programs/monitor/MonitorSend.h"
#include "programs/monitor/PageAssets.h"
#include "programs/tools/DumpPipeline.h"
#include "programs/tools/DumpSocket.h"
#include "programs/tools/SendCommand.h"
#include "programs/tools/ToolText.h"

namespace {

namespace net = boost::asio;
using korvane::monitor::MonitorCommand;

constexpr char kUsage[] =
    "Usage: korvane-monitor [--http PORT] [--http-bind ADDRESS] [--allow-send HOST:PORT]...\n"
    "                       [--immediate | [--horizon SECONDS] [--late deliver|drop]]\n"
    "                       [--bind ADDRESS] [--multicast GROUP[@INTERFACE]]\n"
    "                       PORT | osc.udp://[HOST]:PORT\n"
    "       korvane-monitor [--framing length|slip|detect] ... osc.tcp://[HOST]:PORT\n"
    "Receives OSC on UDP PORT as korvane-dump does and serves a page that shows it live: the\n"
    "messages, a table of addresses with their latest values, count and rate, plots of the\n"
    "numeric values, a filter by address pattern and the counts of korvane-dump --stats.\n"
    "With osc.tcp:// it accepts TCP connections on PORT instead, as korvane-dump does, and\n"
    "reports each connection that opens and closes on standard error.\n"
    "\n"
    "  --http PORT              the page's HTTP and WebSocket port (default: PORT + 1)\n"
    "  --http-bind ADDRESS      the page's address (default: 127.0.0.1, this machine only)\n"
    "  --allow-send HOST:PORT   a UDP destination the page's form may send to (IPv4 or\n"
    "                           localhost; repeatable). Without it the form is hidden and\n"
    "                           the monitor sends nothing\n"
    "  --immediate, --horizon, --late, --bind, --multicast, --framing   as for korvane-dump\n"
    "  --help, --version\n";

constexpr std::int32_t kReceiveBatchSize = 32;
// The wait is armed after each broadcast, so pages get at most about four updates a second.
constexpr std::chrono::milliseconds kStatsPeriod{250};

// Lets the hub write through the page's server without knowing its type. It keeps only a
// reference, so the server has to outlive it: Run declares the server first, then the outlet, then
// the hub.
class ServerOutlet : public korvane::monitor::ClientOutlet {
public:
    explicit ServerOutlet(oscquery::Server& server) : server_(server) {}
    void Send(korvane::monitor::ClientId client, std::string text) override {
        server_.SendText(client, std::move(text));
    }
    // The server's empty result passes through unchanged, since the hub takes it to mean that the
    // client has gone.
    std::optional<std::size_t> QueuedBytes(korvane::monitor::ClientId client) const override {
        return server_.QueuedBytes(client);
    }

private:
    oscquery::Server& server_;
};

// The text as a JSON string, quotes included, so callers join it into their messages as it is.
// Bytes that are not valid UTF-8 become U+FFFD; the library's default handler would throw on them,
// and some of this text comes from the command line or from system errors.
std::string JsonText(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Connections that open and close, on standard error, as korvane-dump reports them.
class ConnectionReport : public StreamEventListener {
public:
    void OnConnectionOpened(const IpEndpoint& remote) override {
        std::fprintf(stderr, "korvane-monitor: connection from %s\n",
                     EndpointToText(remote).c_str());
    }
    void OnConnectionClosed(const IpEndpoint& remote, StreamCloseReason reason) override {
        std::fprintf(stderr, "korvane-monitor: connection from %s closed: %s\n",
                     EndpointToText(remote).c_str(), StreamCloseReasonText(reason));
    }
};

// What the monitor receives on: a UDP socket, or a listening TCP socket.
struct OscInput {
    // OpenInput sets exactly one of udp and tcp, and the methods below take tcp for granted when
    // udp is null.
    std::unique_ptr<UdpSocket> udp;
    std::unique_ptr<TcpListeningSocket> tcp;
    ConnectionReport report;

    std::int32_t Port() const {
        return udp ? udp->LocalEndpoint().port : tcp->LocalEndpoint().port;
    }
    void Register(ReceiveMultiplexer& multiplexer, PacketListener& listener) {
        if (udp) {
            multiplexer.AddSocketListener(udp.get(), &listener);
        } else {
            multiplexer.AddSocketListener(tcp.get(), &listener);
        }
    }
    void Unregister(ReceiveMultiplexer& multiplexer, PacketListener& listener) {
        if (udp) {
            multiplexer.RemoveSocketListener(udp.get(), &listener);
        } else {
            multiplexer.RemoveSocketListener(tcp.get(), &listener);
        }
    }
    std::optional<std::uint32_t> ReceiveDropCount() const {
        return udp ? udp->ReceiveDropCount() : std::nullopt;
    }
};

// Opened as korvane-dump opens it; throws NetworkException.
std::unique_ptr<OscInput> OpenInput(const korvane::tools::DumpCommand& command) {
    // On the heap because the TCP socket is given the address of report below: the object must not
    // move when it is returned.
    auto input = std::make_unique<OscInput>();
    if (!command.tcp) {
        input->udp = korvane::tools::OpenDumpSocket(command);
        return input;
    }
    TcpSettings settings;
    settings.framing = command.framing;
    // An IPv6 address listens on IPv6 (:: on both families); else IPv4.
    const IpEndpoint local =
        command.ipv6Bind
            ? IpEndpoint::Ipv6(command.ipv6Bind->address6, command.port, command.ipv6Bind->scopeId)
            : IpEndpoint(command.bindAddress.value_or(kAnyAddress), command.port);
    input->tcp = std::make_unique<TcpListeningSocket>(local, settings);
    input->tcp->SetEventListener(&input->report);
    return input;
}

// Names the transport and the bound port, then the multicast group if there is one, as in "udp
// port 9000". Both the startup line and the hello replies carry it.
std::string ListenText(const korvane::tools::DumpCommand& command, const OscInput& input) {
    std::string text = (input.tcp ? "tcp port " : "udp port ") + std::to_string(input.Port());
    if (command.multicastGroup) {
        text += ", group " + korvane::tools::Ipv4Text(*command.multicastGroup);
    }
    if (command.ipv6Group) {
        text += ", group " + korvane::tools::EndpointText(*command.ipv6Group);
    }
    return text;
}

// Opens the input, then the page's server, and joins them through the hub and the pipeline before
// io.run takes over. The handlers hold references to locals of this function and run on the one
// thread inside io.run, so they share state without locks; a second thread running io would break
// that. The order of declarations matters, as locals are destroyed in reverse.
int Run(const MonitorCommand& command) {
    net::io_context io;
    std::unique_ptr<OscInput> input;
    try {
        input = OpenInput(command.listen);
    } catch (const NetworkException& error) {
        std::fprintf(stderr, "korvane-monitor: port %d: %s\n",
                     static_cast<int>(command.listen.port),
                     korvane::tools::SystemErrorText(error).c_str());
        return 1;
    }
    const std::optional<std::uint32_t> dropsAtStart = input->ReceiveDropCount();

    // The page's server has no address space of its own: its dispatcher stays empty, so OSC
    // that a WebSocket client sends it goes nowhere.
    osc::Dispatcher noMethods;
    oscquery::ServerSettings settings;
    settings.bindAddress = command.httpBind;
    settings.port = command.httpPort;
    settings.name = "korvane-monitor";
    settings.oscPort = static_cast<std::uint16_t>(input->Port());
    settings.maxConnections = 32;
    settings.maxBodyBytes = 0;
    std::unique_ptr<oscquery::Server> server;
    try {
        server = std::make_unique<oscquery::Server>(io, noMethods, settings);
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "korvane-monitor: http port %d on %s: %s\n",
                     static_cast<int>(command.httpPort), command.httpBind.c_str(), error.what());
        return 1;
    }

    ServerOutlet outlet(*server);
    korvane::monitor::HubLimits limits;
    // The hub's own default is 16 pages, while the server takes 32 connections here; without this
    // line the hub would refuse the 17th page although it had connected.
    limits.maxClients = settings.maxConnections;
    std::unique_ptr<korvane::monitor::MonitorHub> hub;
    // The callback runs only later, so it can hold a reference to the pointer that is being filled
    // here. Posting, rather than calling FlushAll directly, lets the handler that queued the
    // messages finish first, so a batch of datagrams can share frames.
    hub = std::make_unique<korvane::monitor::MonitorHub>(
        outlet, limits, [&io, &hub] { net::post(io, [&hub] { hub->FlushAll(); }); });
    // The other half of the flow control: the hub holds records back while a connection has too
    // much waiting, and this call resumes sending once it has drained.
    server->SetDrainedHandler([&hub](oscquery::ClientId client) { hub->Flush(client); });

    ReceiveMultiplexer multiplexer;
    multiplexer.SetReceiveBufferSize(ReceiveMultiplexer::kMaxReceiveBufferSize);
    multiplexer.SetReceiveBatchSize(kReceiveBatchSize);
    korvane::tools::DumpPipeline::Options options;
    options.timeStamps = true;
    if (command.listen.horizonUs) {
        options.policy.horizonUs = *command.listen.horizonUs;
    }
    if (command.listen.dropLate) {
        options.policy.late = osc::SchedulingListener::Action::kDrop;
    }
    // Lines go into the hub's buffer instead of a file, and diagnostics to standard error. The
    // pipeline refers to both the hub and the multiplexer, so it is declared after them and is
    // destroyed first.
    korvane::tools::DumpPipeline pipeline(
        hub->Output(), stderr, command.listen.immediate ? nullptr : &multiplexer, options);
    pipeline.SetLineObserver(hub.get());
    input->Register(multiplexer, pipeline.Entry());

    for (std::size_t i = 0; i < korvane::monitor::kPageAssetCount; ++i) {
        // The reference is to an element of a global array, so the handler that captures it stays
        // valid after the loop.
        const korvane::monitor::PageAsset& asset = korvane::monitor::kPageAssets[i];
        server->AddRoute(asset.path, [&asset](std::string_view, std::string_view) {
            oscquery::HttpReply reply;
            reply.contentType = asset.contentType;
            reply.body.assign(reinterpret_cast<const char*>(asset.data), asset.size);
            reply.headers = {{"Content-Security-Policy", korvane::monitor::kContentSecurityPolicy},
                             {"X-Content-Type-Options", "nosniff"},
                             {"Cache-Control", "no-store"}};
            return reply;
        });
    }

    // Browsers ask for an icon: nothing, rather than a refusal in the page's console.
    server->AddRoute("/favicon.ico", [](std::string_view, std::string_view) {
        oscquery::HttpReply reply;
        reply.status = 204;
        return reply;
    });

    std::string allowed = "[";
    for (const auto& destination : command.allowSend) {
        // The size is 1 while only the bracket is there, so the first entry gets no comma: two
        // destinations give ["a:1","b:2"], none gives [].
        allowed += (allowed.size() > 1 ? "," : "") + JsonText(destination.text);
    }
    allowed += "]";
    const std::string listenText = ListenText(command.listen, *input);
    // Answers each request with a hello, whether it was accepted or not; the error text is empty
    // when the settings were taken.
    server->AddCommand("MONITOR", [&](oscquery::ClientId client, std::string_view data) {
        // With exceptions turned off, malformed text yields a discarded value, which is no object
        // and so ends in the error below.
        const nlohmann::json request = nlohmann::json::parse(data, nullptr, false);
        std::string filter;
        bool paused = false;
        std::string error;
        // The object test comes first because value() throws on anything else. A missing key reads
        // as null, which fails the type test, so both fields are required in every request.
        if (request.is_object() && request.value("filter", nlohmann::json()).is_string() &&
            request.value("paused", nlohmann::json()).is_boolean()) {
            filter = request["filter"].get<std::string>();
            paused = request["paused"].get<bool>();
            error = hub->Configure(client, filter, paused);
        } else {
            error = "MONITOR takes {\"filter\": TEXT, \"paused\": BOOLEAN}";
        }
        // Sent before the flush, so the page has this answer ahead of the records that the flush
        // sends.
        server->SendText(client,
                         "{\"type\":\"hello\",\"version\":" + JsonText(korvane::tools::kVersion) +
                             ",\"listen\":" + JsonText(listenText) + ",\"allowSend\":" + allowed +
                             ",\"error\":" + JsonText(error) + "}");
        hub->Flush(client);
    });

    UdpSocket sendSocket;
    server->AddCommand("SEND", [&](oscquery::ClientId client, std::string_view data) {
        // Static to keep a buffer of the largest datagram off the stack. The requests can share it
        // because each packet is built and sent before the handler returns, on the one thread.
        static char packet[korvane::tools::kMaximumDatagramSize];
        std::string reply;
        try {
            const korvane::monitor::SendRequest request = korvane::monitor::BuildRequestedPacket(
                data, command.allowSend, osc::CurrentTimeTag(), packet, sizeof packet);
            const korvane::monitor::SendDestination& destination =
                command.allowSend[request.destination];
            sendSocket.SendTo(destination.endpoint, packet,
                              static_cast<std::int32_t>(request.size));
            reply = "{\"type\":\"sent\",\"to\":" + JsonText(destination.text) +
                    ",\"bytes\":" + std::to_string(request.size) + "}";
        } catch (const korvane::tools::UsageError& error) {
            reply = "{\"type\":\"error\",\"text\":" + JsonText(error.what()) + "}";
        } catch (const NetworkException& error) {
            reply =
                "{\"type\":\"error\",\"text\":" + JsonText(korvane::tools::SystemErrorText(error)) +
                "}";
        }
        server->SendText(client, reply);
    });

    net::steady_timer statsTimer(io);
    // A std::function, so that the wait handler can call it again by name; it and the timer must
    // live until io.run returns.
    std::function<void()> sendStats = [&] {
        std::string tail;
        if (input->tcp) {
            const TcpCounters& counters = input->tcp->Counters();
            // With 3 accepted, 1 framing error and 1 frame too long this reads "3 connections, 2
            // closed for their framing".
            tail = std::to_string(counters.accepted) + " connections, " +
                   std::to_string(counters.framingErrors + counters.framesTooLong) +
                   " closed for their framing";
        } else {
            tail = korvane::tools::SystemDropText(dropsAtStart, input->ReceiveDropCount());
        }
        const std::string counts =
            korvane::tools::DumpStatsText(pipeline, command.listen.dropLate, std::nullopt, tail);
        hub->Broadcast("{\"type\":\"stats\",\"text\":" + JsonText(counts) +
                       ",\"messages\":" + std::to_string(pipeline.MessagesWritten()) +
                       ",\"datagrams\":" + std::to_string(pipeline.DatagramsReceived()) + "}");
        statsTimer.expires_after(kStatsPeriod);
        // Cancelling the timer completes the wait with an error, which ends the chain.
        statsTimer.async_wait([&](const boost::system::error_code& error) {
            if (!error) {
                sendStats();
            }
        });
    };
    sendStats();

    // A TCP socket needs no list: the driver watches the multiplexer's stream handle.
    std::vector<UdpSocket*> udpSockets;
    if (input->udp) {
        udpSockets.push_back(input->udp.get());
    }
    // Built after Register, so the listener is in place before receiving starts. The callback
    // makes io.run return, and the cleanup after it still happens.
    oscquery::MultiplexerDriver driver(io, multiplexer, udpSockets, [&] { io.stop(); });
    net::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) {
        // Receiving stops first, then the timer, then the server, so nothing new is queued for
        // pages that are being closed.
        driver.Close();
        statsTimer.cancel();
        server->Close();
        io.stop();
    });

    // A colon in the address means IPv6, whose literal needs brackets in a URL to keep it apart
    // from the port.
    std::printf("korvane-monitor: the page is at http://%s%s%s:%u/ (OSC on %s)\n",
                command.httpBind.find(':') != std::string::npos ? "[" : "",
                command.httpBind.c_str(),
                command.httpBind.find(':') != std::string::npos ? "]" : "",
                static_cast<unsigned>(server->Port()), listenText.c_str());
    // Standard output is usually block-buffered when it goes to a pipe or a file, and io.run lasts
    // as long as the program: without the flush a reader would wait for this line.
    std::fflush(stdout);
    io.run();
    // After a signal this is the second call, so Close has to allow that; when the driver's
    // callback stopped io, it is the first.
    driver.Close();
    // The multiplexer outlives the pipeline, being declared before it, and must not keep a pointer
    // to its entry.
    input->Unregister(multiplexer, pipeline.Entry());
    pipeline.DiscardHeld();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    MonitorCommand command;
    try {
        command = korvane::monitor::ParseMonitorArguments(argc, argv);
    } catch (const korvane::tools::UsageError& error) {
        std::fprintf(stderr, "korvane-monitor: %s\nTry 'korvane-monitor --help'.\n", error.what());
        return 2;
    }
    // Help and version end here with status 0, before a socket is opened.
    switch (command.action) {
        case MonitorCommand::Action::kHelp:
            std::fputs(kUsage, stdout);
            return 0;
        case MonitorCommand::Action::kVersion:
            std::printf("korvane-monitor %s\n", korvane::tools::kVersion);
            return 0;
        case MonitorCommand::Action::kRun:
            break;
    }
    return Run(command);
}
