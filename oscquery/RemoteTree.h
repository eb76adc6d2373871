#pragma once

// A remote server's address space and host description as the client reads them: the
// JSON of its answers parsed into plain structures, checked against what each attribute
// must be. Nothing here needs the network, so that tests and fuzz targets reach it
// directly. A remote server is outside input: every length, type and text it sends is
// checked before it is used, and an answer that fails a check is refused whole with an
// error that names the path and the attribute.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oscquery/Export.h"

namespace oscquery {

// What went wrong with a request, or kNone.
enum class ClientErrc {
    kNone,
    kResolve,     // the host name does not resolve
    kRefused,     // nothing listens at the address
    kNetwork,     // another failure of the connection (reset, unreachable)
    kTimeout,     // no complete answer within the time-out
    kHttpStatus,  // the server answered with a status other than 200 (status says which)
    kTooLarge,    // the body, or a WebSocket message, is longer than the limit
    kMalformed,   // not HTTP, not JSON, or JSON of the wrong shape
    kTooDeep,     // JSON nested deeper than the limit
    kWrongType,   // an attribute of the wrong JSON type, or a value that does not fit TYPE
    kNoValue,     // the node has no VALUE
    kClosed,      // the client was closed, or the WebSocket ended
};

struct ClientError {
    ClientErrc code = ClientErrc::kNone;
    unsigned status = 0;  // kHttpStatus: the status
    std::string message;  // for people: what failed, with the server's path where it matters

    explicit operator bool() const noexcept { return code != ClientErrc::kNone; }
};

// The client's bounds on what it reads.
struct TreeLimits {
    // Arrays and objects inside one another; a tree level takes two (the node and its
    // CONTENTS), so this allows trees some 60 levels deep.
    int maxJsonDepth = 128;
};

// A JSON value of VALUE, or of RANGE's MIN, MAX and VALS.
struct TreeValue {
    enum class Kind { kNull, kBool, kInteger, kUnsigned, kReal, kString, kArray };
    Kind kind = Kind::kNull;
    bool boolean = false;
    std::int64_t integer = 0;         // kInteger
    std::uint64_t unsignedValue = 0;  // kUnsigned: above the int64 range (time tags)
    double real = 0.0;                // kReal
    std::string text;                 // kString
    std::vector<TreeValue> items;     // kArray
};

// One entry of RANGE: bounds, a list of allowed values, both or neither (null or {}); an
// entry that is a JSON array holds the ranges of an OSC array's arguments.
struct TreeRange {
    std::optional<TreeValue> min;
    std::optional<TreeValue> max;
    std::vector<TreeValue> vals;
    bool isArray = false;
    std::vector<TreeRange> items;  // isArray
};

// One node. An attribute the server did not send is absent (nullopt), so that a node
// without a value is told from one whose value is empty.
struct RemoteNode {
    std::string name;      // its key in the parent's CONTENTS; "" for the node fetched
    std::string fullPath;  // FULL_PATH, or the parent's path and name when the server left it out
    std::optional<std::string> type;  // TYPE: OSC type tags without the comma
    std::optional<int> access;        // ACCESS: 0 to 3
    std::optional<std::vector<TreeValue>> value;
    std::optional<std::vector<TreeRange>> range;
    std::optional<std::string> description;
    std::optional<std::string> unit;
    bool container = false;            // it had CONTENTS
    std::vector<RemoteNode> contents;  // in the order of their names
};

// GET /?HOST_INFO.
struct RemoteHostInfo {
    std::string name;
    std::map<std::string, bool> extensions;
    std::string oscIp;          // "" when absent: the HTTP host
    std::uint16_t oscPort = 0;  // 0: the server takes no OSC of its own (absent or 0)
    bool oscTcp = false;        // OSC_TRANSPORT "TCP"; UDP when absent
    std::string wsIp;
    std::uint16_t wsPort = 0;  // 0: the HTTP port
};

// A node's answer, or part of one (GET path?ATTRIBUTE gives an object with that attribute
// alone). path names the node in errors and is its FULL_PATH when the answer has none.
KORVANE_OSCQUERY_API ClientError ParseNodeJson(std::string_view body, std::string_view path,
                                               const TreeLimits& limits, RemoteNode& node);
KORVANE_OSCQUERY_API ClientError ParseHostInfoJson(std::string_view body, const TreeLimits& limits,
                                                   RemoteHostInfo& info);

// Whether the node's VALUE fits its TYPE: one entry per argument, arrays nested, each of
// the JSON type its tag has ('i' 'h' 't' integers, 'f' 'd' numbers or null, 's' 'S'
// strings, 'c' a string of one character, 'r' "#RRGGBBAA", 'T' 'F' booleans, 'b' 'm'
// 'N' 'I' null). kNoValue when it has none, kWrongType naming the first that does not fit.
KORVANE_OSCQUERY_API ClientError CheckValue(const RemoteNode& node);

// The node's value as an OSC message to its FULL_PATH, written into buffer, in the types of
// its TYPE (a 'b' or 'm', which the tree gives as null, as nil): its size in size. The
// errors of CheckValue, and kTooLarge when it does not fit.
KORVANE_OSCQUERY_API ClientError WriteNodeValueMessage(const RemoteNode& node, char* buffer,
                                                       std::size_t capacity, std::size_t& size);

// A text frame from the server, {"COMMAND": ..., "DATA": ...}: PATH_ADDED, PATH_REMOVED and
// PATH_CHANGED carry a path, PATH_RENAMED an object {"OLD": ..., "NEW": ...}. valid is false
// for anything else, deeper than the limit included.
struct ServerNotice {
    bool valid = false;
    std::string command;
    std::string path;     // the path, or OLD for PATH_RENAMED
    std::string newPath;  // PATH_RENAMED: NEW
};
KORVANE_OSCQUERY_API ServerNotice ParseServerNotice(std::string_view text,
                                                    const TreeLimits& limits);

// An http://HOST[:PORT][/path] URL split for the client: the host (an IPv6 address without
// its brackets), the port (80 when absent) and the OSC path, percent-decoded, without a
// trailing '/' ("/" when absent). valid is false for another scheme, a missing host, a bad
// port, a query, a fragment, a malformed or NUL escape, or a byte outside printable ASCII.
struct QueryUrl {
    bool valid = false;
    std::string host;
    std::uint16_t port = 80;
    std::string path = "/";
};
KORVANE_OSCQUERY_API QueryUrl ParseQueryUrl(std::string_view url);

// An OSC path as a request target: every byte but letters, digits, '/' and the other
// characters a path may hold as they are percent-encoded (the server decodes them).
KORVANE_OSCQUERY_API std::string EncodePath(std::string_view path);

// A short name of each error: "connection refused", "timed out", ...
KORVANE_OSCQUERY_API const char* ClientErrcText(ClientErrc code) noexcept;

}  // namespace oscquery
