#pragma once

// What korvane-send's command line asks for, and the datagram it makes of it. Kept apart
// from the program's main so that the tests can check arguments against exact bytes
// without a socket.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ip/StreamFraming.h"
#include "osc/OscWireFormat.h"
#include "programs/tools/UsageError.h"

namespace korvane::tools {

// One argument of the message, already converted from its text: which member holds the
// value depends on the tag. A '[' or ']' is an argument without a value.
struct SendArgument {
    char tag;
    std::int64_t integer = 0;   // i h c r m (c, r and m: the byte or the four bytes)
    double real = 0.0;          // d
    float single = 0.0f;        // f
    std::string text;           // s S; b: the blob's bytes
    osc::TimeTag timeTag = 0;   // t, unless timeTagIsNow
    bool timeTagIsNow = false;  // t "now": the time the datagram is made
};

struct SendMessage {
    std::string address;
    std::vector<SendArgument> arguments;
};

// On the command line, the argument between two messages that go in one bundle.
inline constexpr char kMessageSeparator[] = ",";

struct SendCommand {
    enum class Action { kSend, kReplay, kHelp, kVersion };
    enum class Wrap { kNone, kImmediateBundle, kDelayedBundle };

    Action action = Action::kSend;
    // Several messages are always bundled: kNone then means the immediate time tag.
    Wrap wrap = Wrap::kNone;
    double delaySeconds = 0.0;
    std::optional<std::uint32_t> interfaceAddress;  // host byte order
    std::optional<std::int32_t> multicastTtl;       // 0 to 255; the system's (1) when absent
    std::string host;                               // from HOST or a URL
    std::int32_t port = 0;
    bool tcp = false;  // an osc.tcp:// URL: one connection, each packet a frame
    StreamFraming framing = StreamFraming::kLengthPrefix;  // --framing, with tcp only
    std::vector<SendMessage> messages;                     // at least one, unless replaying
    std::string replayFile;                                // kReplay: the dump to send again
    double speed = 1.0;  // kReplay: how much faster than recorded, > 0
};

// The largest UDP payload over IPv4: the whole packet must fit in one datagram.
inline constexpr std::size_t kMaximumDatagramSize = 65507;

// argv[0] is the program's name and is not looked at. HOST PORT may be one osc.udp:// or
// osc.tcp:// URL instead. Options are read only before HOST,
// so that a VALUE such as -5 is never taken for one. Throws UsageError, naming the
// argument at fault, for anything malformed.
SendCommand ParseSendArguments(int argc, const char* const* argv);

// One message from its address, TYPES and VALUEs as korvane-send reads them from its command
// line (for tools that take the types from elsewhere). Throws UsageError as
// ParseSendArguments does.
SendMessage ParseTypedMessage(const std::string& address, const std::string& types,
                              const std::vector<std::string>& values);

// Writes the packet into buffer and returns its size. now is the time stamp for "now" time
// tags and the base of --delay. Throws UsageError when the packet would be longer than
// capacity (at most kMaximumDatagramSize is ever asked for) or the delay cannot be
// expressed as a time tag.
std::size_t BuildSendPacket(const SendCommand& command, osc::TimeTag now, char* buffer,
                            std::size_t capacity);

// The messages bare (one message, bundleTag empty) or in one bundle with bundleTag; now is
// the time stamp for "now" time tags. Throws UsageError as BuildSendPacket does.
// The count messages from first; a replay hands one message of its lines without a copy.
std::size_t BuildMessagesPacket(const SendMessage* first, std::size_t count,
                                std::optional<osc::TimeTag> bundleTag, osc::TimeTag now,
                                char* buffer, std::size_t capacity);

}  // namespace korvane::tools
