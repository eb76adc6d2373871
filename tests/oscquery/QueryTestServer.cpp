// The server the end-to-end tests talk to (curl, raw sockets, a Node WebSocket client and
// a browser page): an address space of every type and a VRChat-shaped one, and control
// methods the clients call over the WebSocket to change it.
//
//   query_test_server [--max-connections N] [--timeout-ms N] [--allow-origin O]...
//                     [--host-name H]... [--osc-port N] [--seconds N]
//
// --osc-port is the OSC port HOST_INFO tells (default 9000, where nothing listens; 0 for
// none, so that clients send over the WebSocket). Prints "http PORT" once listening, "report TEXT"
// for each REPORT command, and ends on GET /quit or after --seconds (default 120).
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>

#include "osc/OscDispatcher.h"
#include "osc/OscOutboundPacketStream.h"
#include "oscquery/OscQueryServer.h"

namespace {

// The page the browser test loads: it listens to a value, sets it with a binary OSC
// message, shows what the server pushes back and reports what it shows.
const char kPage[] = R"(<!doctype html>
<html><body><p id="value">waiting</p><script>
const path = "/avatar/parameters/VelocityX";
function padded(text) {
  const bytes = new TextEncoder().encode(text);
  const out = new Uint8Array((bytes.length + 4) & ~3);
  out.set(bytes);
  return out;
}
function floatMessage(address, value) {
  const a = padded(address), t = padded(",f");
  const out = new Uint8Array(a.length + t.length + 4);
  out.set(a); out.set(t, a.length);
  new DataView(out.buffer).setFloat32(a.length + t.length, value);
  return out;
}
const socket = new WebSocket("ws://" + location.host + "/");
socket.binaryType = "arraybuffer";
socket.onopen = () => {
  socket.send(JSON.stringify({COMMAND: "LISTEN", DATA: path}));
  socket.send(floatMessage(path, 0.25));
};
socket.onmessage = (event) => {
  if (typeof event.data === "string") return;
  const bytes = new Uint8Array(event.data);
  const view = new DataView(event.data);
  const nul = bytes.indexOf(0);
  const address = new TextDecoder().decode(bytes.subarray(0, nul));
  const value = view.getFloat32(bytes.length - 4);
  document.getElementById("value").textContent = address + " " + value;
  socket.send(JSON.stringify({COMMAND: "REPORT",
                              DATA: document.getElementById("value").textContent}));
};
</script></body></html>
)";

const osc::Dispatcher::Handler kIgnore = [](const osc::InboundMessage&, const IpEndpoint&) {};

}  // namespace

int main(int argc, char** argv) {
    oscquery::ServerSettings settings;
    settings.name = "query test server";
    settings.oscPort = 9000;
    int seconds = 120;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const char* value = argv[i + 1];
        if (option == "--max-connections") {
            settings.maxConnections = std::strtoul(value, nullptr, 10);
        } else if (option == "--timeout-ms") {
            settings.requestTimeout = std::chrono::milliseconds(std::atoi(value));
        } else if (option == "--allow-origin") {
            settings.allowedOrigins.push_back(value);
        } else if (option == "--host-name") {
            settings.hostNames.push_back(value);
        } else if (option == "--osc-port") {
            settings.oscPort = static_cast<std::uint16_t>(std::atoi(value));
        } else if (option == "--seconds") {
            seconds = std::atoi(value);
        } else {
            std::cerr << "unknown option " << option << "\n";
            return 2;
        }
    }

    boost::asio::io_context io;
    osc::Dispatcher dispatcher;

    // Every type, as the unit tests' golden tree has it.
    osc::MethodInfo all;
    all.value = [](osc::OutboundPacketStream& s) {
        const char blob[2] = {1, 2};
        s.AppendInt32(1).AppendFloat(2.5f).AppendInt64(9007199254740993).AppendDouble(0.125);
        s.AppendTimeTag(1).AppendString("text \"quoted\"").AppendSymbol("sym").AppendChar('c');
        s.AppendRgbaColor(0xFF000080u).AppendBool(true).AppendBool(false);
        s.AppendBlob(blob, 2).AppendMidiMessage(0, 0x90, 60, 1).AppendNil().AppendInfinitum();
        s.BeginArray().AppendInt32(1).BeginArray().AppendInt32(2).EndArray().EndArray();
    };
    dispatcher.AddMethod("/types/all", "ifhdtsScrTFbmNI[i[i]]", kIgnore, all);

    // The shape of a VRChat avatar's parameters and its tracking data.
    float velocityX = 0;
    bool grounded = true;
    int viseme = 0;
    osc::MethodInfo velocity;
    velocity.description = "avatar velocity along x";
    velocity.unit = "m/s";
    velocity.value = [&](osc::OutboundPacketStream& s) { s.AppendFloat(velocityX); };
    dispatcher.AddMethod(
        "/avatar/parameters/VelocityX", "f",
        [&](const osc::InboundMessage& m, const IpEndpoint&) {
            velocityX = m.ArgumentsBegin().GetFloat();
        },
        velocity);
    osc::MethodInfo groundedInfo;
    groundedInfo.value = [&](osc::OutboundPacketStream& s) { s.AppendBool(grounded); };
    groundedInfo.access = osc::MethodAccess::kRead;
    dispatcher.AddMethod("/avatar/parameters/Grounded", "T", kIgnore, groundedInfo);
    osc::MethodInfo visemeInfo;
    visemeInfo.value = [&](osc::OutboundPacketStream& s) { s.AppendInt32(viseme); };
    visemeInfo.ranges.push_back(osc::ValueRange::Between(std::int64_t{0}, std::int64_t{14}));
    dispatcher.AddMethod(
        "/avatar/parameters/Viseme", "i",
        [&](const osc::InboundMessage& m, const IpEndpoint&) {
            viseme = m.ArgumentsBegin().GetInt32();
        },
        visemeInfo);
    osc::MethodInfo change;
    change.description = "switch to the avatar with this id";
    dispatcher.AddMethod("/avatar/change", "s", kIgnore, change);
    osc::MethodInfo pose;
    pose.access = osc::MethodAccess::kRead;
    pose.value = [](osc::OutboundPacketStream& s) {
        s.AppendFloat(0)
            .AppendFloat(1.7f)
            .AppendFloat(0)
            .AppendFloat(0)
            .AppendFloat(90)
            .AppendFloat(0);
    };
    dispatcher.AddMethod("/tracking/vrsystem/head/pose", "ffffff", kIgnore, pose);
    dispatcher.AddMethod("/tracking/vrsystem/leftwrist/pose", "ffffff", kIgnore, pose);

    // Control: methods added, removed and changed by the application on request.
    std::map<std::string, osc::Dispatcher::MethodId> added;
    std::map<std::string, float> addedValues;
    dispatcher.AddMethod("/test/add", "s", [&](const osc::InboundMessage& m, const IpEndpoint&) {
        const std::string path(m.ArgumentsBegin().GetString());
        osc::MethodInfo info;
        info.value = [&addedValues, path](osc::OutboundPacketStream& s) {
            s.AppendFloat(addedValues[path]);
        };
        added[path] = dispatcher.AddMethod(path, "f", kIgnore, info);
    });
    dispatcher.AddMethod("/test/remove", "s", [&](const osc::InboundMessage& m, const IpEndpoint&) {
        const auto found = added.find(std::string(m.ArgumentsBegin().GetString()));
        if (found != added.end()) {
            dispatcher.RemoveMethod(found->second);
            added.erase(found);
        }
    });
    dispatcher.AddMethod("/test/bump", "s", [&](const osc::InboundMessage& m, const IpEndpoint&) {
        const std::string path(m.ArgumentsBegin().GetString());
        const auto found = added.find(path);
        if (found != added.end()) {
            addedValues[path] += 1;
            dispatcher.NotifyValueChanged(found->second);
        }
    });

    oscquery::Server server(io, dispatcher, settings);
    server.AddRoute("/page.html", [](std::string_view, std::string_view) {
        return oscquery::HttpReply{200, "text/html; charset=utf-8", kPage};
    });
    server.AddRoute("/quit", [&](std::string_view, std::string_view) {
        io.stop();
        return oscquery::HttpReply{200, "text/plain", "bye\n"};
    });
    server.AddCommand("REPORT", [](oscquery::ClientId, std::string_view data) {
        std::cout << "report " << data << std::endl;
    });
    boost::asio::steady_timer limit(io, std::chrono::seconds(seconds));
    limit.async_wait([&](const boost::system::error_code&) { io.stop(); });

    std::cout << "http " << server.Port() << std::endl;
    io.run();
    return 0;
}
