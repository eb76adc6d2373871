// korvane-query: reads and writes a remote OSCQuery server's address space, and follows
// its values, with one subcommand a run (the table below). Exit status 0 when done, 1 when
// the server cannot be reached or its answer is refused (an HTTP error, malformed JSON, a
// value of the wrong type, a time-out), 2 for a usage error (nothing is sent then).

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "oscquery/OscQueryClient.h"
#include "programs/tools/CommandLine.h"
#include "programs/tools/DumpFormat.h"
#include "programs/tools/QueryFormat.h"
#include "programs/tools/SendCommand.h"
#include "programs/tools/ToolText.h"

namespace {

using korvane::tools::OutputBuffer;
using korvane::tools::QueryOptions;
using korvane::tools::UsageError;

constexpr char kUsage[] =
    "Usage: korvane-query tree [--timeout SECONDS] http://HOST:PORT[/PATH]\n"
    "       korvane-query get [--timeout SECONDS] http://HOST:PORT/PATH\n"
    "       korvane-query set [--timeout SECONDS] http://HOST:PORT/PATH [VALUE...]\n"
    "       korvane-query listen [--count N] [--seconds S] [--timeout SECONDS]\n"
    "                     http://HOST:PORT [PATH...]\n"
    "Reads an OSCQuery server's address space over HTTP, writes to it over OSC and follows\n"
    "its values over the WebSocket.\n"
    "\n"
    "  tree     every node from PATH (default /) down, one line each: the address, TYPE and\n"
    "           VALUE as korvane-dump writes a message, then access, range, unit and\n"
    "           description\n"
    "  get      the node's value, as korvane-dump writes the message that carries it\n"
    "  set      sends the node one message with VALUEs in the types of its TYPE, read as\n"
    "           korvane-send reads them (a boolean, T or F, as true or false), to the\n"
    "           server's OSC port (UDP, or TCP when the server says so), or over the\n"
    "           WebSocket when it has none\n"
    "  listen   the values of the PATHs (default: every readable node with a TYPE, and\n"
    "           those added later) as they change, one korvane-dump line each, until\n"
    "           Ctrl-C; paths added and removed are told on standard error\n"
    "\n"
    "  --timeout SECONDS  how long to wait for each answer (default 5)\n"
    "  --count N          listen: end after N messages\n"
    "  --seconds S        listen: end after S seconds\n"
    "  --help, --version\n"
    "\n"
    "Example: korvane-query set http://127.0.0.1:8080/synth/1/freq 440\n";

// The sink that each OutputBuffer here is built with; its first argument is the context pointer,
// passed as nullptr because stdout needs none.
void WriteToStandardOutput(void*, const char* data, std::size_t size) {
    std::fwrite(data, 1, size, stdout);
}

// A message from the client, whose text may hold the server's bytes, shown without control
// sequences.
std::string Shown(const std::string& text) {
    // QuotedText puts a quote at each end, so dropping the first and last character leaves only
    // the escaped text.
    const std::string quoted = korvane::tools::QuotedText(text);
    return quoted.substr(1, quoted.size() - 2);
}

void Report(const oscquery::ClientError& error) {
    std::fprintf(stderr, "korvane-query: %s\n", Shown(error.message).c_str());
}

// Turns a malformed URL into a UsageError before a Client exists, so nothing has been sent by
// then. With pathAllowed false only the path "/" passes, since listen takes its paths as separate
// operands.
oscquery::QueryUrl ReadUrl(const std::string& text, bool pathAllowed) {
    oscquery::QueryUrl url = oscquery::ParseQueryUrl(text);
    if (!url.valid) {
        throw UsageError("bad URL " + korvane::tools::QuotedText(text) +
                         ": http://HOST:PORT followed by a path");
    }
    if (!pathAllowed && url.path != "/") {
        throw UsageError("URL " + korvane::tools::QuotedText(text) +
                         " names a path: give the paths after it");
    }
    return url;
}

oscquery::ClientSettings Settings(const QueryOptions& options) {
    oscquery::ClientSettings settings;
    settings.timeout = options.timeout;
    return settings;
}

// Names the first surplus operand: with allowed 1 and two URLs given, the size 2 is above 1 and
// operands[1] is quoted. The size check keeps that index in range.
void NoExtraOperands(const QueryOptions& options, std::size_t allowed) {
    if (options.operands.size() > allowed) {
        throw UsageError("extra argument " + korvane::tools::QuotedText(options.operands[allowed]));
    }
}

// Fetches one node with everything below it and prints the lines in a single callback. The
// callback captures locals by reference, which holds because io.run() returns before they go out
// of scope.
int RunTree(int argc, const char* const* argv) {
    const QueryOptions options = korvane::tools::ParseQueryOptions(argc, argv, false, 1);
    if (options.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // ParseQueryOptions has already ensured at least one operand, so after this check there is
    // exactly one and operands[0] exists.
    NoExtraOperands(options, 1);
    const oscquery::QueryUrl url = ReadUrl(options.operands[0], true);
    boost::asio::io_context io;
    oscquery::Client client(io, url.host, url.port, Settings(options));
    int status = 0;
    OutputBuffer out(WriteToStandardOutput, nullptr);
    client.FetchNode(url.path, [&](const oscquery::ClientError& error, oscquery::RemoteNode node) {
        if (error) {
            Report(error);
            status = 1;
            return;
        }
        korvane::tools::AppendTreeLines(node, out);
        out.Flush();
    });
    // FetchNode only starts the request; the callback runs in here, so status has its final value
    // only once this returns.
    io.run();
    return status;
}

// Works as RunTree does, but a fetched node can still be refused, so two kinds of failure end in
// the same report.
int RunGet(int argc, const char* const* argv) {
    const QueryOptions options = korvane::tools::ParseQueryOptions(argc, argv, false, 1);
    if (options.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    NoExtraOperands(options, 1);
    const oscquery::QueryUrl url = ReadUrl(options.operands[0], true);
    boost::asio::io_context io;
    oscquery::Client client(io, url.host, url.port, Settings(options));
    int status = 0;
    OutputBuffer out(WriteToStandardOutput, nullptr);
    client.FetchNode(url.path, [&](const oscquery::ClientError& error, oscquery::RemoteNode node) {
        // A writable copy, because AppendValueLine puts its own reason there. The && keeps it from
        // looking at the node when the fetch itself failed, and whichever error is set last is the
        // one reported.
        oscquery::ClientError refused = error;
        if (!refused && korvane::tools::AppendValueLine(node, out, refused)) {
            out.Flush();
            return;
        }
        Report(refused);
        status = 1;
    });
    io.run();
    return status;
}

// Reads the node first, because its TYPE decides how the values are encoded, then sends one
// message from inside the fetch's callback. The exit status is 1 for a failed fetch, a refused
// write or a failed send, and 2 for values that do not fit the TYPE.
int RunSet(int argc, const char* const* argv) {
    const QueryOptions options = korvane::tools::ParseQueryOptions(argc, argv, false, 1);
    if (options.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const oscquery::QueryUrl url = ReadUrl(options.operands[0], true);
    // The minimum of one operand makes begin() + 1 valid; a URL alone gives no values, as suits a
    // node whose types take none.
    const std::vector<std::string> values(options.operands.begin() + 1, options.operands.end());
    boost::asio::io_context io;
    oscquery::Client client(io, url.host, url.port, Settings(options));
    int status = 0;
    // Declared outside the callbacks so that the bytes stay in place until io.run() returns, even
    // if the send completes after the fetch's callback has ended.
    std::vector<char> packet(korvane::tools::kMaximumDatagramSize);
    client.FetchNode(url.path, [&](const oscquery::ClientError& error, oscquery::RemoteNode node) {
        if (error) {
            Report(error);
            status = 1;
            return;
        }
        // Bit 2 of ACCESS is the right to write: 1 (read only) gives 1 & 2 = 0 and is refused, 3
        // passes. A node that states no ACCESS is taken as writable.
        if (node.access && (*node.access & 2) == 0) {
            std::fprintf(stderr, "korvane-query: node %s is not writable (ACCESS %d)\n",
                         korvane::tools::QuotedText(node.fullPath).c_str(), *node.access);
            status = 1;
            return;
        }
        std::size_t size = 0;
        // The values can only be checked once the TYPE is known, so this usage error arises inside
        // the callback. It is handled here with the same text and status as main gives the others,
        // and nothing has been sent to the node yet.
        try {
            size = korvane::tools::BuildSetPacket(node, values, packet.data(), packet.size());
        } catch (const UsageError& usage) {
            std::fprintf(stderr, "korvane-query: %s\nTry 'korvane-query --help'.\n", usage.what());
            status = 2;
            return;
        }
        client.Send(packet.data(), size, [&](const oscquery::ClientError& sent) {
            if (sent) {
                Report(sent);
                status = 1;
            }
            // Closed whether or not the send worked, and only after its outcome is known. Nothing
            // here calls io.stop(), so io.run() ends by running out of work.
            client.Close();
        });
    });
    io.run();
    return status;
}

// Runs until a signal, the --seconds timer, the --count limit or an error calls stop. The order
// is: choose the paths, open the WebSocket, then ask for each path. Handlers capture locals by
// reference, so they must not run after io.run() has returned.
int RunListen(int argc, const char* const* argv) {
    const QueryOptions options = korvane::tools::ParseQueryOptions(argc, argv, true, 1);
    if (options.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const oscquery::QueryUrl url = ReadUrl(options.operands[0], false);
    std::vector<std::string> paths(options.operands.begin() + 1, options.operands.end());
    // Fixed now, because paths is filled later when it starts empty. It also decides whether nodes
    // that appear during the run are followed.
    const bool everything = paths.empty();
    for (const std::string& path : paths) {
        if (path.empty() || path[0] != '/') {
            throw UsageError("bad PATH " + korvane::tools::QuotedText(path) +
                             ": it must begin with '/'");
        }
    }

    // Must come before any other use of stdout. Without a stdio buffer each flushed line reaches a
    // pipe at once instead of waiting for a block to fill.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    OutputBuffer out(WriteToStandardOutput, nullptr);
    boost::asio::io_context io;
    oscquery::Client client(io, url.host, url.port, Settings(options));
    int status = 0;
    std::uint64_t written = 0;
    // The common way out: writes what is still buffered, closes the client, then makes io.run()
    // return even though the signal wait or the timer may still be pending.
    const auto stop = [&] {
        out.Flush();
        client.Close();
        io.stop();
    };
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& error, int) {
        if (!error) {
            stop();
        }
    });
    boost::asio::steady_timer end(io);
    if (options.seconds) {
        // Rounded to whole milliseconds, so --seconds 0.25 waits 250 ms. The timer starts here,
        // before the connection, so the time to connect and fetch counts too.
        end.expires_after(std::chrono::milliseconds(std::llround(*options.seconds * 1000.0)));
        end.async_wait([&](const boost::system::error_code& error) {
            if (!error) {
                stop();
            }
        });
    }

    oscquery::ClientEvents events;
    events.onMessage = [&](const osc::InboundMessage& message) {
        korvane::tools::AppendMessageLine(message, out);
        out.Flush();
        // The count goes up only when --count was given. The line is already flushed, so --count 1
        // prints the first message and then stops.
        if (options.count && ++written >= *options.count) {
            stop();
        }
    };
    events.onPathAdded = [&](const std::string& path) {
        // Flushing the value lines before writing to stderr keeps the two streams in order on a
        // shared terminal; the other path handlers do the same.
        out.Flush();
        std::fprintf(stderr, "korvane-query: path added %s\n",
                     korvane::tools::QuotedText(path).c_str());
        // With PATHs named on the command line the addition is only reported, so the output stays
        // limited to what was asked for.
        if (everything) {
            client.Listen(path);
        }
    };
    events.onPathRemoved = [&](const std::string& path) {
        out.Flush();
        std::fprintf(stderr, "korvane-query: path removed %s\n",
                     korvane::tools::QuotedText(path).c_str());
    };
    events.onPathRenamed = [&](const std::string& from, const std::string& to) {
        out.Flush();
        std::fprintf(stderr, "korvane-query: path renamed %s to %s\n",
                     korvane::tools::QuotedText(from).c_str(),
                     korvane::tools::QuotedText(to).c_str());
        // A renamed node is asked for again under its new address, but only when following
        // everything.
        if (everything) {
            client.Listen(to);
        }
    };
    events.onClosed = [&](const oscquery::ClientError& error) {
        Report(error);
        status = 1;
        stop();
    };
    // Moves events away, so it may be called only once a run; the two branches below each call it
    // at most once. The handlers must all be set before this.
    const auto open = [&] {
        client.OpenWebSocket(std::move(events), [&](const oscquery::ClientError& error) {
            if (error) {
                Report(error);
                status = 1;
                return stop();
            }
            // The requests wait for this callback because they need the open WebSocket.
            for (const std::string& path : paths) {
                client.Listen(path);
            }
            std::fprintf(stderr, "korvane-query: listening to %zu paths\n", paths.size());
        });
    };
    if (everything) {
        // Every node that has a value to tell.
        client.FetchNode("/", [&](const oscquery::ClientError& error, oscquery::RemoteNode root) {
            if (error) {
                Report(error);
                status = 1;
                return stop();
            }
            // Walks the tree with its own stack rather than by recursion, so depth costs heap and
            // not call stack. The pointers lead into root, which lives until this callback
            // returns; the addresses are copied into paths.
            std::vector<const oscquery::RemoteNode*> pending{&root};
            while (!pending.empty()) {
                const oscquery::RemoteNode* node = pending.back();
                pending.pop_back();
                // Bit 1 of ACCESS is the right to read, so ACCESS 2 is skipped, while a node
                // without ACCESS is taken as readable. A container without a TYPE is not listened
                // to, but its children are still visited.
                if (node->type && !node->type->empty() && (!node->access || (*node->access & 1))) {
                    paths.push_back(node->fullPath);
                }
                for (const oscquery::RemoteNode& child : node->contents) {
                    pending.push_back(&child);
                }
            }
            // Opened only after the walk, so that paths is complete when the WebSocket callback
            // goes through it.
            open();
        });
    } else {
        open();
    }
    io.run();
    out.Flush();
    return status;
}

// The subcommands, by name; each reads its own options from argv, argv[0] its name.
struct Subcommand {
    const char* name;
    int (*run)(int argc, const char* const* argv);
};
// The dispatch needs only a row here for a new subcommand; its help text is separate, in kUsage.
constexpr Subcommand kSubcommands[] = {
    {"tree", RunTree},
    {"get", RunGet},
    {"set", RunSet},
    {"listen", RunListen},
};

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments = korvane::tools::CommandLineArguments(argc, argv);
    // These point into the strings of arguments, which must stay alive and unchanged. No null
    // pointer ends the list as it does in argv, so the subcommands have to go by argc.
    std::vector<const char*> pointers;
    for (const std::string& argument : arguments) {
        pointers.push_back(argument.c_str());
    }
    const int count = static_cast<int>(pointers.size());
    if (count < 2) {
        std::fprintf(stderr, "korvane-query: missing subcommand\nTry 'korvane-query --help'.\n");
        return 2;
    }
    const std::string_view first = pointers[1];
    if (first == "--help" || first == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (first == "--version") {
        std::printf("korvane-query %s\n", korvane::tools::kVersion);
        return 0;
    }
    for (const Subcommand& subcommand : kSubcommands) {
        if (first != subcommand.name) {
            continue;
        }
        try {
            // Shifted by one so that the subcommand's name becomes argv[0]: for "korvane-query get
            // URL" count is 3, and RunGet receives 2 arguments, "get" and the URL.
            return subcommand.run(count - 1, pointers.data() + 1);
        } catch (const UsageError& error) {
            std::fprintf(stderr, "korvane-query: %s\nTry 'korvane-query --help'.\n", error.what());
            return 2;
        }
    }
    std::fprintf(stderr, "korvane-query: unknown subcommand %s\nTry 'korvane-query --help'.\n",
                 korvane::tools::QuotedText(first).c_str());
    return 2;
}
