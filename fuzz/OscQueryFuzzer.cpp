// The address-space server's parsers over arbitrary bytes. The first byte chooses:
//
//   even: the rest is an HTTP request target. A valid one has a path that begins with
//         '/' and holds no NUL, '?' or '#', and an attribute without '=', '&' or '%'; the
//         answer for it from a fixed address space is 200 (whose body is JSON, the node's
//         FULL_PATH being the path when no attribute was asked), 204, 400 or 404.
//   odd:  the rest is a WebSocket text frame. A valid command written back by the server's
//         writer (as a string DATA) reads back as the same command and data.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "osc/OscDispatcher.h"
#include "osc/OscOutboundPacketStream.h"
#include "oscquery/AddressSpace.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        CheckTarget(rest);
    } else {
        CheckCommand(rest);
    }
    return 0;
}
