#pragma once

// The address space as JSON, the request targets and the WebSocket commands: everything the
// server does that needs no network, so that tests and fuzz targets reach it directly.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "osc/OscDispatcher.h"
#include "oscquery/Export.h"

namespace oscquery {

// A request target split as the server reads it: the path, percent-decoded, without a
// trailing '/' (except the root's), and the query, which names one attribute (or
// HOST_INFO). A fragment is dropped. Not valid: a raw control character or space, no
// leading '/', a malformed or NUL percent-escape, a '?' or '#' decoded into the path, or a query
// with '=' or '&'.
struct QueryTarget {
    bool valid = false;
    std::string path;
    std::string attribute;  // empty: the whole node
};
KORVANE_OSCQUERY_API QueryTarget ParseQueryTarget(std::string_view target);

// A text frame from a client: {"COMMAND": name, "DATA": value}. data is DATA's text when
// it is a JSON string and its JSON otherwise ("" when absent). Not valid: no JSON object
// (nesting deeper than kMaxCommandDepth counts as none), or COMMAND missing or no string.
struct ClientCommand {
    bool valid = false;
    std::string command;
    std::string data;
    bool dataIsString = false;
};
constexpr int kMaxCommandDepth = 16;
KORVANE_OSCQUERY_API ClientCommand ParseClientCommand(std::string_view text);

// A text frame from the server: {"COMMAND": command, "DATA": data}.
KORVANE_OSCQUERY_API std::string CommandJson(std::string_view command, std::string_view data);

// What GET /?HOST_INFO tells.
struct HostInfo {
    std::string name;
    std::string oscIp;
    std::uint16_t oscPort = 0;
    std::string oscTransport = "UDP";
    std::string wsIp;
    std::uint16_t wsPort = 0;
};
KORVANE_OSCQUERY_API std::string HostInfoJson(const HostInfo& info);

// The answer to GET path?attribute: 200 with the node (or {"ATTRIBUTE": value}), 404 for
// a path that is no node, 400 for an attribute the server does not know, 204 (no body)
// for one it knows that this node does not have. Nodes are the addresses of the methods
// without pattern characters and every prefix of them (containers); where several methods
// share an address, the first added describes the node.
struct JsonReply {
    unsigned status = 200;
    std::string body;
};
KORVANE_OSCQUERY_API JsonReply DescribePath(const osc::Dispatcher& dispatcher,
                                            std::string_view path, std::string_view attribute);

// Whether the method is a node of the address space and the first method at its address
// (so the one that describes it): what decides PATH_ADDED and PATH_REMOVED.
KORVANE_OSCQUERY_API bool DescribesNode(const osc::Dispatcher& dispatcher,
                                        const osc::MethodView& method);

// The method's current value as an OSC message to its address, written into buffer: its
// size, or 0 when the method has no value getter or the getter failed (threw, or its
// arguments do not fit).
KORVANE_OSCQUERY_API std::size_t WriteValueMessage(const osc::MethodView& method, char* buffer,
                                                   std::size_t capacity);

}  // namespace oscquery
