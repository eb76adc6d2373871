#pragma once

// korvane-query's reading of its command line and its lines, kept apart from its main so
// that the tests drive them without a server.
//
// A node's line begins as korvane-dump writes a message (DumpFormat.h): the node's address,
// then its TYPE and, when it has a VALUE that fits the TYPE, the values; then, each
// after two spaces, what else the node says:
//   access none|r|w|rw
//   range R...    one per argument: MIN..MAX (a side left out when absent), {V,V,...}
//                 for the values allowed, or - for none; numbers as korvane-dump writes
//                 them, strings in single quotes
//   unit 'TEXT'   description 'TEXT'
// A VALUE that does not fit the TYPE is written "value-mismatch". Text from the server is
// escaped as QuotedText does (ToolText.h), so that no line can forge another.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "oscquery/RemoteTree.h"
#include "programs/tools/OutputBuffer.h"
#include "programs/tools/SendCommand.h"

namespace korvane::tools {

// The options a subcommand takes and its operands: argv[0] is the subcommand's name and is
// not looked at. Options come before the first operand. Throws UsageError for an option
// the subcommand does not take (only --timeout and --help unless countAndSeconds), a bad
// value, or fewer operands than minimum.
struct QueryOptions {
    bool help = false;
    std::chrono::milliseconds timeout{5000};  // --timeout SECONDS
    std::optional<std::uint64_t> count;       // --count N: end after N messages
    std::optional<double> seconds;            // --seconds S: end after S seconds
    std::vector<std::string> operands;
};
QueryOptions ParseQueryOptions(int argc, const char* const* argv, bool countAndSeconds,
                               std::size_t minimum);

// The node's line (see above) and those of every node below it, in the order of their
// names.
void AppendTreeLines(const oscquery::RemoteNode& node, OutputBuffer& out);

// The node's value as korvane-dump writes the message that carries it: false, with the
// reason in error, when the node has no VALUE or it does not fit the TYPE.
bool AppendValueLine(const oscquery::RemoteNode& node, OutputBuffer& out,
                     oscquery::ClientError& error);

// The message that sets the node to values, one per argument of its TYPE, each read as
// korvane-send reads a VALUE of that type; a 'T' or 'F' takes "true" or "false" (either tag
// stands for a boolean), 'N', 'I' and array brackets take none. Throws UsageError naming
// the value at fault, or when the node has no TYPE.
SendMessage SetMessage(const oscquery::RemoteNode& node, const std::vector<std::string>& values);

// That message written into buffer: its size. Throws UsageError as SetMessage does, and
// when it does not fit. (A program that includes <windows.h>, where SendMessage is a macro,
// calls this rather than naming the message.)
std::size_t BuildSetPacket(const oscquery::RemoteNode& node, const std::vector<std::string>& values,
                           char* buffer, std::size_t capacity);

}  // namespace korvane::tools
