// The address-space server's parsers, and the client's, over arbitrary bytes. The first
// byte, modulo 4, chooses:
//
//   0: the rest is an HTTP request target. A valid one has a path that begins with
//         '/' and holds no NUL, '?' or '#', and an attribute without '=', '&' or '%'; the
//         answer for it from a fixed address space is 200 (whose body is JSON, the node's
//         FULL_PATH being the path when no attribute was asked), 204, 400 or 404.
//   1: the rest is a WebSocket text frame. A valid command written back by the server's
//         writer (as a string DATA) reads back as the same command and data.
//   2: the rest is a node's answer to the client. Whatever the client accepts has valid
//         paths and type tags all the way down, and a value that fits its TYPE makes a
//         message that the codec validates, to the node's address.
//   3: the rest is HOST_INFO, a server's text frame and a URL to the client, none of which
//         may fail but by its result.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "osc/OscDispatcher.h"
#include "osc/OscException.h"
#include "osc/OscOutboundPacketStream.h"
#include "osc/OscPacketValidation.h"
#include "oscquery/AddressSpace.h"
#include "oscquery/RemoteTree.h"

namespace {

const osc::Dispatcher& AddressSpace() {
    static osc::Dispatcher* const dispatcher = [] {
        auto* d = new osc::Dispatcher;
        const osc::Dispatcher::Handler ignore = [](const osc::InboundMessage&, const IpEndpoint&) {
        };
        osc::MethodInfo info;
        info.description = "a \"quoted\" description";
        info.ranges.push_back(osc::ValueRange::Between(0.0, 1.0));
        info.value = [](osc::OutboundPacketStream& s) {
            s.AppendFloat(0.5f).AppendString("x\xff");
        };
        d->AddMethod("/a/b", "fs", ignore, info);
        d->AddMethod("/a/c d", "i", ignore);
        d->AddMethod("/a/*", ignore);
        d->AddMethod("/e", ignore);
        return d;
    }();
    return *dispatcher;
}

void CheckTarget(std::string_view text) {
    const oscquery::QueryTarget target = oscquery::ParseQueryTarget(text);
    if (!target.valid) {
        return;
    }
    KORVANE_FUZZ_CHECK(!target.path.empty() && target.path[0] == '/');
    KORVANE_FUZZ_CHECK(target.path.find_first_of(std::string_view("\0?#", 3)) == std::string::npos);
    KORVANE_FUZZ_CHECK(target.attribute.find_first_of("=&%") == std::string::npos);
    const oscquery::JsonReply reply =
        oscquery::DescribePath(AddressSpace(), target.path, target.attribute);
    KORVANE_FUZZ_CHECK(reply.status == 200 || reply.status == 204 || reply.status == 400 ||
                       reply.status == 404);
    if (reply.status == 200) {
        const nlohmann::json json = nlohmann::json::parse(reply.body, nullptr, false);
        KORVANE_FUZZ_CHECK(json.is_object());
        if (target.attribute.empty()) {
            KORVANE_FUZZ_CHECK(json.at("FULL_PATH") == target.path);
        } else {
            KORVANE_FUZZ_CHECK(json.size() == 1 && json.contains(target.attribute));
        }
    }
}

void CheckCommand(std::string_view text) {
    const oscquery::ClientCommand command = oscquery::ParseClientCommand(text);
    if (!command.valid) {
        return;
    }
    const oscquery::ClientCommand again =
        oscquery::ParseClientCommand(oscquery::CommandJson(command.command, command.data));
    KORVANE_FUZZ_CHECK(again.valid && again.dataIsString);
    // Text that is no UTF-8 is replaced on the way out, so only UTF-8 comes back equal; the
    // parser refuses anything else, so what it gave is UTF-8.
    KORVANE_FUZZ_CHECK(again.command == command.command && again.data == command.data);
}

void CheckNodeTree(const oscquery::RemoteNode& node) {
    KORVANE_FUZZ_CHECK(!node.fullPath.empty() && node.fullPath[0] == '/');
    KORVANE_FUZZ_CHECK(node.fullPath.find('\0') == std::string::npos);
    if (!oscquery::CheckValue(node)) {
        char buffer[4096];
        std::size_t size = 0;
        const oscquery::ClientError written =
            oscquery::WriteNodeValueMessage(node, buffer, sizeof buffer, size);
        KORVANE_FUZZ_CHECK(!written || written.code == oscquery::ClientErrc::kTooLarge);
        if (!written) {
            try {
                const osc::ValidatedPacket packet =
                    osc::ValidatePacket(buffer, static_cast<std::int32_t>(size));
                static_cast<void>(packet);
            } catch (const osc::Exception&) {
                KORVANE_FUZZ_CHECK(false);
            }
        }
    }
    for (const oscquery::RemoteNode& child : node.contents) {
        KORVANE_FUZZ_CHECK(!child.name.empty() && child.name.find('/') == std::string::npos);
        CheckNodeTree(child);
    }
}

void CheckClientNode(std::string_view text) {
    oscquery::TreeLimits limits;
    limits.maxJsonDepth = 32;
    oscquery::RemoteNode node;
    if (!oscquery::ParseNodeJson(text, "/fuzz", limits, node)) {
        CheckNodeTree(node);
    }
}

void CheckClientOthers(std::string_view text) {
    oscquery::TreeLimits limits;
    limits.maxJsonDepth = 32;
    oscquery::RemoteHostInfo info;
    static_cast<void>(oscquery::ParseHostInfoJson(text, limits, info));
    const oscquery::ServerNotice notice = oscquery::ParseServerNotice(text, limits);
    KORVANE_FUZZ_CHECK(!notice.valid || notice.command != "PATH_RENAMED" ||
                       text.find("NEW") != std::string_view::npos);
    const oscquery::QueryUrl url = oscquery::ParseQueryUrl(text);
    if (url.valid) {
        KORVANE_FUZZ_CHECK(!url.host.empty() && url.port != 0 && !url.path.empty() &&
                           url.path[0] == '/');
        // The path encoded for a request reads back as itself where the server takes it.
        const oscquery::QueryTarget target =
            oscquery::ParseQueryTarget(oscquery::EncodePath(url.path));
        KORVANE_FUZZ_CHECK(!target.valid || target.path == url.path);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            CheckTarget(rest);
            break;
        case 1:
            CheckCommand(rest);
            break;
        case 2:
            CheckClientNode(rest);
            break;
        default:
            CheckClientOthers(rest);
            break;
    }
    return 0;
}
