// The server in this process, on every platform (the end-to-end tests with curl, Node and
// Chromium run on Linux only): a client thread sends raw requests while the test's thread
// runs the io_context, which alone touches the server and the dispatcher.
#include "oscquery/OscQueryServer.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "osc/OscDispatcher.h"
#include "osc/OscOutboundPacketStream.h"
#include "oscquery/AddressSpace.h"

namespace {

namespace net = boost::asio;

const osc::Dispatcher::Handler kIgnore = [](const osc::InboundMessage&, const IpEndpoint&) {};

// One request on a connection of its own, read until the server closes it.
std::string Exchange(std::uint16_t port, const std::string& request,
                     const char* address = "127.0.0.1") {
    net::io_context io;
    net::ip::tcp::socket socket(io);
    socket.connect({net::ip::make_address(address), port});
    net::write(socket, net::buffer(request));
    std::string response;
    boost::system::error_code error;
    net::read(socket, net::dynamic_buffer(response), error);
    return response;
}

std::string Get(std::uint16_t port, const std::string& target, const std::string& host) {
    return Exchange(
        port, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
}

// The status line's code, and what follows the header.
std::string Status(const std::string& response) {
    return response.substr(9, 3);
}
std::string Body(const std::string& response) {
    const std::size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

struct ServerFixture : ::testing::Test {
    net::io_context io;
    osc::Dispatcher dispatcher;

    // Runs the io_context until the client's work is done.
    template <class Client>
    void RunWith(Client client) {
        auto work = net::make_work_guard(io);
        std::thread thread([&] {
            client();
            net::post(io, [&] { io.stop(); });
        });
        io.run();
        thread.join();
    }
    // Runs f on the io_context's thread and waits for it: from the client thread.
    template <class F>
    void OnServerThread(F f) {
        std::promise<void> done;
        net::post(io, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }
};

TEST_F(ServerFixture, AnswersWithTheTreeAsTheDispatcherHasIt) {
    osc::MethodInfo info;
    info.value = [](osc::OutboundPacketStream& s) { s.AppendInt32(7); };
    dispatcher.AddMethod("/a/b", "i", kIgnore, info);
    oscquery::Server server(io, dispatcher);
    const std::uint16_t port = server.Port();
    const std::string host = "127.0.0.1:" + std::to_string(port);
    std::string whole, value, added, removed, foreign, missing, hostInfo;
    osc::Dispatcher::MethodId id = 0;
    RunWith([&] {
        whole = Get(port, "/", host);
        value = Get(port, "/a/b?VALUE", "localhost");
        OnServerThread([&] { id = dispatcher.AddMethod("/a/c", "f", kIgnore); });
        added = Get(port, "/a/c", host);
        OnServerThread([&] { dispatcher.RemoveMethod(id); });
        removed = Get(port, "/a/c", host);
        foreign = Get(port, "/", "evil.example");
        missing = Get(port, "/nothing", host);
        hostInfo = Get(port, "/?HOST_INFO", host);
    });
    EXPECT_EQ(Status(whole), "200");
    EXPECT_EQ(Body(whole), oscquery::DescribePath(dispatcher, "/", "").body);
    EXPECT_NE(whole.find("Content-Type: application/json\r\n"), std::string::npos) << whole;
    EXPECT_EQ(Body(value), R"({"VALUE":[7]})");
    EXPECT_EQ(Status(added), "200");
    EXPECT_EQ(Body(added), R"({"ACCESS":2,"FULL_PATH":"/a/c","TYPE":"f"})");
    EXPECT_EQ(Status(removed), "404");
    EXPECT_EQ(Status(foreign), "403");
    EXPECT_EQ(Status(missing), "404");
    EXPECT_NE(Body(hostInfo).find("\"WS_PORT\":" + std::to_string(port)), std::string::npos)
        << hostInfo;
}

TEST_F(ServerFixture, RoutesAnswerBeforeTheTreeAndMalformedRequestsAreRefused) {
    dispatcher.AddMethod("/page", kIgnore);
    oscquery::Server server(io, dispatcher);
    server.AddRoute("/page", [](std::string_view path, std::string_view query) {
        return oscquery::HttpReply{200,
                                   "text/plain",
                                   std::string(path) + "|" + std::string(query),
                                   {{"Content-Security-Policy", "default-src 'self'"}}};
    });
    const std::uint16_t port = server.Port();
    std::string routed, garbage, after;
    RunWith([&] {
        routed = Get(port, "/page?X", "localhost");
        garbage = Exchange(port, "NOT HTTP\r\n\r\n");
        after = Get(port, "/page", "localhost");
    });
    EXPECT_EQ(Body(routed), "/page|X");
    EXPECT_NE(routed.find("Content-Type: text/plain\r\n"), std::string::npos) << routed;
    EXPECT_NE(routed.find("Content-Security-Policy: default-src 'self'\r\n"), std::string::npos)
        << routed;
    EXPECT_EQ(Status(garbage), "400");
    EXPECT_EQ(Body(after), "/page|");
    EXPECT_EQ(server.ConnectionCount(), 0u);
}

// A WebSocket client spoken by hand (the upgrade, one masked text frame out, unmasked
// frames in), so that this test needs no WebSocket library of its own.
struct RawWebSocket {
    net::io_context io;
    net::ip::tcp::socket socket{io};

    explicit RawWebSocket(std::uint16_t port) {
        socket.connect({net::ip::make_address("127.0.0.1"), port});
        net::write(socket, net::buffer("GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                                       "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
        std::string header;
        net::read_until(socket, net::dynamic_buffer(header), "\r\n\r\n");
        EXPECT_EQ(Status(header), "101") << header;
    }
    void SendText(const std::string& text) {
        // Short texts only: a 7-bit length, and a mask of zeros, which leaves the bytes as
        // they are.
        std::string frame = {'\x81', static_cast<char>(0x80 | text.size()), 0, 0, 0, 0};
        net::write(socket, net::buffer(frame + text));
    }
    std::string ReadText() {
        unsigned char head[2];
        net::read(socket, net::buffer(head));
        std::size_t size = head[1] & 0x7F;
        if (size == 126) {
            unsigned char extended[2];
            net::read(socket, net::buffer(extended));
            size = static_cast<std::size_t>(extended[0] << 8 | extended[1]);
        }
        std::string text(size, '\0');
        net::read(socket, net::buffer(text));
        return text;
    }
};

// A client's queue is counted from the send until its frames are written; the drained
// handler is called once the queue has emptied, not while frames remain.
TEST_F(ServerFixture, CountsAClientsQueuedBytesAndTellsWhenTheyAreWritten) {
    oscquery::Server server(io, dispatcher);
    oscquery::ClientId client = 0;
    std::vector<std::size_t> queued;  // after each send, then at each drain
    std::size_t drains = 0;
    std::optional<std::size_t> unknown = 0;
    server.AddCommand("HELLO", [&](oscquery::ClientId id, std::string_view) {
        client = id;
        unknown = server.QueuedBytes(id + 1);
        for (const std::string& text :
             {std::string("one"), std::string("two two"), std::string(300, 'x')}) {
            server.SendText(id, text);
            queued.push_back(server.QueuedBytes(id).value_or(12345));
        }
    });
    server.SetDrainedHandler([&](oscquery::ClientId id) {
        EXPECT_EQ(id, client);
        ++drains;
        queued.push_back(server.QueuedBytes(id).value_or(12345));
    });
    const std::uint16_t port = server.Port();
    std::vector<std::string> received;
    RunWith([&] {
        RawWebSocket ws(port);
        ws.SendText(R"({"COMMAND":"HELLO","DATA":null})");
        for (int i = 0; i < 3; ++i) {
            received.push_back(ws.ReadText());
        }
    });
    EXPECT_EQ(unknown, std::nullopt);
    EXPECT_EQ(received, (std::vector<std::string>{"one", "two two", std::string(300, 'x')}));
    EXPECT_EQ(queued, (std::vector<std::size_t>{3, 10, 310, 0}));
    EXPECT_EQ(drains, 1u);
}

// A port that is taken and an address that is none are refused with std::system_error, as
// the header says (Asio's own exception is not one).
TEST_F(ServerFixture, RefusesATakenPortAndABadAddressWithASystemError) {
    const oscquery::Server first(io, dispatcher);
    oscquery::ServerSettings taken;
    taken.port = first.Port();
    try {
        const oscquery::Server second(io, dispatcher, taken);
        ADD_FAILURE() << "a second server bound port " << taken.port;
    } catch (const std::system_error& error) {
#ifndef _WIN32
        EXPECT_EQ(error.code(), std::errc::address_in_use) << error.what();
#endif
        EXPECT_NE(std::string(error.what()).find(std::to_string(taken.port)), std::string::npos)
            << error.what();
    }
    oscquery::ServerSettings bad;
    bad.bindAddress = "not-an-address";
    EXPECT_THROW(oscquery::Server(io, dispatcher, bad), std::system_error);
}

// On IPv6 loopback the Host names the address in brackets.
TEST_F(ServerFixture, ListensOnIpv6Loopback) {
    dispatcher.AddMethod("/a", kIgnore);
    oscquery::ServerSettings settings;
    settings.bindAddress = "::1";
    std::unique_ptr<oscquery::Server> server;
    try {
        server = std::make_unique<oscquery::Server>(io, dispatcher, settings);
    } catch (const std::system_error& error) {
        GTEST_SKIP() << "no IPv6 loopback here: " << error.what();
    }
    const std::uint16_t port = server->Port();
    const auto get = [&](const std::string& host) {
        return Exchange(port, "GET /a HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n",
                        "::1");
    };
    std::string bracketed, bare, foreign;
    RunWith([&] {
        bracketed = get("[::1]:" + std::to_string(port));
        bare = get("[::1]");
        foreign = get("[::2]:" + std::to_string(port));
    });
    EXPECT_EQ(Status(bracketed), "200") << bracketed;
    EXPECT_EQ(Status(bare), "200") << bare;
    EXPECT_EQ(Status(foreign), "403") << foreign;
}

}  // namespace
