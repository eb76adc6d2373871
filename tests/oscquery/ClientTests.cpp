// The client against a server in this process and against fake servers that answer what a
// test gives them, all on the test's one io_context (the client's model: one thread).
#include "oscquery/OscQueryClient.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ip/ReceiveMultiplexer.h"
#include "ip/UdpSocket.h"
#include "osc/OscArgumentCursor.h"
#include "osc/OscDispatcher.h"
#include "osc/OscOutboundPacketStream.h"
#include "osc/OscWireFormat.h"
#include "oscquery/MultiplexerDriver.h"
#include "oscquery/OscQueryServer.h"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using oscquery::ClientErrc;
using oscquery::ClientError;
using oscquery::RemoteNode;

const osc::Dispatcher::Handler kIgnore = [](const osc::InboundMessage&, const IpEndpoint&) {};

// Runs the io_context until done() holds; the bound only keeps a broken test from hanging.
bool RunUntil(net::io_context& io, const std::function<bool()>& done) {
    // The steady clock is used because a change of the system's time must not shorten or stretch
    // the 20 seconds.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < give_up) {
        // An io_context that has run out of work stays stopped, and run_one_for would then return
        // at once without running what was started since. It has to be restarted first.
        if (io.stopped()) {
            io.restart();
        }
        // At most one handler runs per turn, so done() is looked at after each one and a test sees
        // the state before any later handler can change it. The 50 ms wait lets the time limit be
        // noticed when nothing happens.
        io.run_one_for(std::chrono::milliseconds(50));
    }
    // The condition is asked once more, so a run that ends because time is up reports false and
    // fails the caller's assertion.
    return done();
}

// The pointer leads into the given node's own contents, so it is good only while that tree lives
// unchanged. It is null when no child has the name.
const RemoteNode* Child(const RemoteNode& node, const std::string& name) {
    for (const RemoteNode& child : node.contents) {
        if (child.name == name) {
            return &child;
        }
    }
    return nullptr;
}

std::vector<char> FloatMessage(const char* address, float value) {
    std::vector<char> buffer(256);
    osc::OutboundPacketStream stream(buffer.data(), buffer.size());
    stream.BeginMessage(address).AppendFloat(value).EndMessage();
    // Cut down to the bytes written, since the whole vector is sent. "/a" with a float takes 12:
    // four for the padded address, four for the padded ",f" and four for the value.
    buffer.resize(stream.PacketSize());
    return buffer;
}

// A mixer's address space: a level to read and write, a mode, a label read only.
struct ClientFixture : ::testing::Test {
    // Servers and clients are locals of the tests, so they are destroyed before this context and
    // the dispatcher that they work with.
    net::io_context io;
    osc::Dispatcher dispatcher;
    // The message handler writes this and the getter reads it, so a test can tell from it that a
    // message has reached the dispatcher, apart from what the server sends back.
    float level = 0.5f;
    float mode = 2;
    osc::Dispatcher::MethodId levelId = 0;
    osc::Dispatcher::MethodId modeId = 0;

    ClientFixture() {
        osc::MethodInfo levelInfo;
        levelInfo.description = "main level";
        levelInfo.unit = "dB";
        levelInfo.ranges.push_back(osc::ValueRange::Between(0.0, 1.0));
        // The getter reads the member each time it is asked, so answers and pushed values show the
        // level as it is then, not as it was when the method was added.
        levelInfo.value = [this](osc::OutboundPacketStream& s) { s.AppendFloat(level); };
        levelId = dispatcher.AddMethod(
            "/mixer/level", "f",
            [this](const osc::InboundMessage& m, const IpEndpoint&) {
                level = m.ArgumentsBegin().GetFloat();
            },
            levelInfo);
        osc::MethodInfo modeInfo;
        modeInfo.value = [this](osc::OutboundPacketStream& s) { s.AppendFloat(mode); };
        modeId = dispatcher.AddMethod(
            "/mixer/mode", "f",
            [this](const osc::InboundMessage& m, const IpEndpoint&) {
                mode = m.ArgumentsBegin().GetFloat();
            },
            modeInfo);
        osc::MethodInfo labelInfo;
        // Read access alone shows as ACCESS 1, even though the method has a handler and a getter.
        labelInfo.access = osc::MethodAccess::kRead;
        // Two arguments, matching the "sT" of the type string: the value of one node can be a list
        // of mixed types.
        labelInfo.value = [](osc::OutboundPacketStream& s) {
            s.AppendString("main").AppendBool(true);
        };
        dispatcher.AddMethod("/mixer/label", "sT", kIgnore, labelInfo);
    }

    // With the default port 0 the server offers no OSC port and the client's messages go over the
    // WebSocket; a real port makes the client send them there.
    oscquery::ServerSettings Settings(std::uint16_t oscPort = 0) {
        oscquery::ServerSettings settings;
        settings.name = "mixer";
        settings.oscPort = oscPort;
        return settings;
    }
};

TEST_F(ClientFixture, ReadsHostInfoTreeNodeAttributeAndValue) {
    oscquery::Server server(io, dispatcher, Settings());
    oscquery::Client client(io, "127.0.0.1", server.Port());
    // Each optional stays empty until its handler has run, which is how the wait below knows that
    // an answer, good or bad, has come.
    std::optional<oscquery::RemoteHostInfo> info;
    std::optional<RemoteNode> tree, attribute, value, label;
    std::optional<ClientError> missing, unknownAttribute, container;
    client.FetchHostInfo([&](const ClientError& error, oscquery::RemoteHostInfo i) {
        EXPECT_FALSE(error) << error.message;
        info = i;
    });
    client.FetchNode("/", [&](const ClientError& error, RemoteNode node) {
        EXPECT_FALSE(error) << error.message;
        tree = std::move(node);
    });
    client.FetchAttribute("/mixer/level", "VALUE", [&](const ClientError& error, RemoteNode node) {
        EXPECT_FALSE(error) << error.message;
        attribute = std::move(node);
    });
    client.FetchValue("/mixer/level", [&](const ClientError& error, RemoteNode node) {
        EXPECT_FALSE(error) << error.message;
        value = std::move(node);
    });
    client.FetchValue("/mixer/label", [&](const ClientError& error, RemoteNode node) {
        EXPECT_FALSE(error) << error.message;
        label = std::move(node);
    });
    // These last three requests are meant to fail, so their handlers keep the error for later
    // instead of expecting none.
    client.FetchNode("/mixer/none", [&](const ClientError& error, RemoteNode) { missing = error; });
    client.FetchAttribute("/mixer/level", "COLOUR",
                          [&](const ClientError& error, RemoteNode) { unknownAttribute = error; });
    client.FetchValue("/mixer", [&](const ClientError& error, RemoteNode) { container = error; });
    // All eight requests are started before the context runs, so they are pending together, and
    // their answers may come in any order.
    ASSERT_TRUE(RunUntil(io, [&] {
        return info && tree && attribute && value && label && missing && unknownAttribute &&
               container;
    }));

    EXPECT_EQ(info->name, "mixer");
    // HTTP and the WebSocket share one port, the one the client was given.
    EXPECT_EQ(info->wsPort, server.Port());
    EXPECT_EQ(info->oscPort, 0);
    EXPECT_TRUE(info->extensions.at("VALUE"));

    const RemoteNode* mixer = Child(*tree, "mixer");
    ASSERT_NE(mixer, nullptr);
    EXPECT_TRUE(mixer->container);
    ASSERT_EQ(mixer->contents.size(), 3u);
    const RemoteNode* levelNode = Child(*mixer, "level");
    ASSERT_NE(levelNode, nullptr);
    EXPECT_EQ(levelNode->fullPath, "/mixer/level");
    EXPECT_EQ(levelNode->type, "f");
    EXPECT_EQ(levelNode->access, 3);
    EXPECT_EQ(levelNode->unit, "dB");
    EXPECT_EQ(levelNode->description, "main level");
    // Asserted before the indexing below, which would be undefined on a missing or empty list.
    ASSERT_TRUE(levelNode->value && levelNode->value->size() == 1);
    // 0.5 has an exact binary form, so the value survives the way from float to text to double and
    // can be compared exactly.
    EXPECT_EQ((*levelNode->value)[0].real, 0.5);
    ASSERT_TRUE(levelNode->range && levelNode->range->size() == 1);
    EXPECT_EQ((*levelNode->range)[0].min->real, 0.0);
    EXPECT_EQ((*levelNode->range)[0].max->real, 1.0);
    EXPECT_EQ(Child(*mixer, "label")->access, 1);

    // An attribute's answer holds that attribute alone.
    EXPECT_FALSE(attribute->type);
    ASSERT_TRUE(attribute->value);
    EXPECT_EQ(attribute->value->size(), 1u);

    // Unlike the single attribute above, the answer of FetchValue knows its type as well.
    EXPECT_EQ(value->type, "f");
    ASSERT_TRUE(label->value && label->value->size() == 2);
    EXPECT_EQ((*label->value)[0].text, "main");
    EXPECT_TRUE((*label->value)[1].boolean);

    // An unknown path and an unknown attribute are both refused by the server and differ in the
    // status, 404 against 400. The container does exist, so its error is the client's own: there
    // is no value to hand over.
    EXPECT_EQ(missing->code, ClientErrc::kHttpStatus);
    EXPECT_EQ(missing->status, 404u);
    EXPECT_EQ(unknownAttribute->status, 400u);
    EXPECT_EQ(container->code, ClientErrc::kNoValue);
}

TEST_F(ClientFixture, ListenedPathsDeliverTheirValuesAndIgnoredOnesStop) {
    oscquery::Server server(io, dispatcher, Settings());
    oscquery::Client client(io, "127.0.0.1", server.Port());
    std::vector<std::string> arrived;
    oscquery::ClientEvents events;
    events.onMessage = [&](const osc::InboundMessage& message) {
        // An entry reads like "/mixer/level 0.750000", as std::to_string writes six decimals. The
        // values used here are exact in binary, so the text is predictable.
        arrived.push_back(std::string(message.AddressPattern()) + " " +
                          std::to_string(message.ArgumentsBegin().GetFloat()));
    };
    std::optional<ClientError> opened;
    client.Listen("/mixer/level");  // before the WebSocket exists: nothing to do yet
    client.OpenWebSocket(events, [&](const ClientError& error) { opened = error; });
    client.Listen("/mixer/level");  // kept until it opens
    ASSERT_TRUE(RunUntil(io, [&] { return opened.has_value(); }));
    ASSERT_FALSE(*opened) << opened->message;
    EXPECT_TRUE(client.WebSocketOpen());

    // The server reads a client's frames in order: the value set through the WebSocket
    // arrives after the LISTEN.
    const std::vector<char> set = FloatMessage("/mixer/level", 0.75f);
    // The settings name no OSC port, so this goes over the WebSocket, behind the LISTEN that was
    // kept until it opened.
    client.Send(set.data(), set.size(),
                [](const ClientError& error) { EXPECT_FALSE(error) << error.message; });
    // The client's own message comes back to it: the handler changes the level, and the server
    // then sends the new value to those who listen to it.
    ASSERT_TRUE(RunUntil(io, [&] { return arrived.size() == 1; }));
    EXPECT_EQ(arrived[0], "/mixer/level 0.750000");
    EXPECT_EQ(level, 0.75f);

    // Once ignored, a change of the level sends nothing: the change of the mode, listened
    // to after it, arrives alone.
    client.Ignore("/mixer/level");
    client.Listen("/mixer/mode");
    const std::vector<char> quieter = FloatMessage("/mixer/level", 0.25f);
    const std::vector<char> other = FloatMessage("/mixer/mode", 3.0f);
    // No handler is given, as the outcome shows in the level and in what arrives.
    client.Send(quieter.data(), quieter.size(), {});
    client.Send(other.data(), other.size(), {});
    // Had the IGNORE not worked, the level's 0.25 would have arrived first and taken the place
    // that is checked for the mode.
    ASSERT_TRUE(RunUntil(io, [&] { return arrived.size() >= 2; }));
    EXPECT_EQ(arrived[1], "/mixer/mode 3.000000");
    EXPECT_EQ(arrived.size(), 2u);
    // The level did change, so its silence comes from the IGNORE and not from a message that was
    // lost.
    EXPECT_EQ(level, 0.25f);
    EXPECT_EQ(client.InvalidPackets(), 0u);
}

TEST_F(ClientFixture, PathsAddedAndRemovedAreTold) {
    oscquery::Server server(io, dispatcher, Settings());
    oscquery::Client client(io, "127.0.0.1", server.Port());
    std::vector<std::string> notices;
    oscquery::ClientEvents events;
    // The sign in front keeps both kinds of notice apart in one list, so their order can be
    // checked too. No path is listened to here: these notices come without it.
    events.onPathAdded = [&](const std::string& path) { notices.push_back("+" + path); };
    events.onPathRemoved = [&](const std::string& path) { notices.push_back("-" + path); };
    std::optional<ClientError> opened;
    client.OpenWebSocket(events, [&](const ClientError& error) { opened = error; });
    ASSERT_TRUE(RunUntil(io, [&] { return opened.has_value(); }));
    ASSERT_FALSE(*opened) << opened->message;
    // The method is added only once the WebSocket is open, and removed only after the first notice
    // has come, so each notice is tied to one change.
    const auto id = dispatcher.AddMethod("/mixer/mute", "T", kIgnore);
    ASSERT_TRUE(RunUntil(io, [&] { return notices.size() == 1; }));
    dispatcher.RemoveMethod(id);
    ASSERT_TRUE(RunUntil(io, [&] { return notices.size() == 2; }));
    EXPECT_EQ(notices, (std::vector<std::string>{"+/mixer/mute", "-/mixer/mute"}));
}

// A server with an OSC port takes the message there, not on the WebSocket.
TEST_F(ClientFixture, SendsToTheServersUdpPort) {
    UdpSocket socket;
    socket.Bind(IpEndpoint(0x7F000001u, kAnyPort));
    ReceiveMultiplexer loop;
    loop.AddSocketListener(&socket, &dispatcher);
    oscquery::Server server(io, dispatcher,
                            Settings(static_cast<std::uint16_t>(socket.LocalEndpoint().port)));
    // The driver lets the io_context serve the multiplexer's socket, so the UDP packet is received
    // on the same thread that runs the client and the server.
    oscquery::MultiplexerDriver driver(io, loop, {&socket});
    oscquery::Client client(io, "127.0.0.1", server.Port());
    const std::vector<char> set = FloatMessage("/mixer/level", 0.125f);
    std::optional<ClientError> sent;
    client.Send(set.data(), set.size(), [&](const ClientError& error) { sent = error; });
    // The send handler tells only that the packet has left, as UDP brings no reply. The level
    // shows that it has arrived, so both are waited for.
    ASSERT_TRUE(RunUntil(io, [&] { return sent.has_value() && level == 0.125f; }));
    EXPECT_FALSE(*sent) << sent->message;
    EXPECT_FALSE(client.WebSocketOpen());
    // The driver stops before the listener is taken off the loop that it drives.
    driver.Close();
    loop.RemoveSocketListener(&socket, &dispatcher);
}

// A fake server: each connection gets the answer the test gives (none: it stalls), after
// the request's header has arrived.
class FakeServer {
public:
    // Port 0 lets the system pick a free port, which Port() then reads back. The handlers hold a
    // bare pointer to this object, so the context must not run once it is gone.
    FakeServer(net::io_context& io, std::function<std::string(const std::string&)> answer)
        : acceptor_(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)),
          answer_(std::move(answer)) {
        Accept();
    }
    std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

private:
    // Asio only refers to the socket and to both strings while it reads and writes. They live
    // together in one shared object, which each handler holds until its operation is over.
    struct Connection {
        explicit Connection(tcp::socket s) : socket(std::move(s)) {}
        tcp::socket socket;
        std::string request;
        std::string response;
    };
    void Accept() {
        acceptor_.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
            if (error) {
                // An error, such as the acceptor being closed, ends the chain: no further accept
                // is started.
                return;
            }
            auto connection = std::make_shared<Connection>(std::move(socket));
            // Keeps a stalled connection open. Without this the last reference would go when the
            // read handler returns, the socket would close, and the client would see a lost
            // connection instead of a timeout.
            connections_.push_back(connection);
            net::async_read_until(
                connection->socket, net::dynamic_buffer(connection->request), "\r\n\r\n",
                [this, connection](const boost::system::error_code& read, std::size_t) {
                    if (read) {
                        return;
                    }
                    // The answer is made from the request's text, so a test can look at the
                    // request line and reply accordingly.
                    connection->response = answer_(connection->request);
                    if (connection->response.empty()) {
                        return;  // stalls, the connection kept open
                    }
                    net::async_write(connection->socket, net::buffer(connection->response),
                                     [connection](const boost::system::error_code&, std::size_t) {
                                         boost::system::error_code ignored;
                                         // The client may have hung up already, so a failure here
                                         // means nothing and is dropped.
                                         connection->socket.shutdown(tcp::socket::shutdown_both,
                                                                     ignored);
                                     });
                });
            // Started again after each connection, so one fake server can take several requests.
            Accept();
        });
    }
    tcp::acceptor acceptor_;
    std::function<std::string(const std::string&)> answer_;
    std::vector<std::shared_ptr<Connection>> connections_;
};

// The length is taken from the body and so is right by construction. Cases that need a false
// length or no HTTP at all write their bytes out by hand.
std::string Response(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

struct BadAnswer {
    const char* name;
    std::string response;  // empty: the server never answers
    ClientErrc expected;
};

TEST(ClientErrors, EachBadAnswerGivesItsError) {
    // The rows go from the HTTP status through the limits on size and depth to the types of the
    // members. The false Content-Length must be refused for the number alone, since only two bytes
    // of body follow it.
    const std::vector<BadAnswer> cases = {
        {"not found", Response("404 Not Found", "no\n"), ClientErrc::kHttpStatus},
        {"server error", Response("500 Internal Server Error", ""), ClientErrc::kHttpStatus},
        {"not JSON", Response("200 OK", "{\"FULL_PATH\": "), ClientErrc::kMalformed},
        {"not UTF-8", Response("200 OK", "{\"DESCRIPTION\": \"\xff\"}"), ClientErrc::kMalformed},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", ClientErrc::kMalformed},
        {"deep", Response("200 OK", std::string(300, '[') + std::string(300, ']')),
         ClientErrc::kTooDeep},
        {"deep in CONTENTS",
         Response("200 OK",
                  [] {
                      std::string body;
                      // Each round opens two levels, so 100 rounds nest 200 deep in about 1,900
                      // bytes. That stays below the body limit of 4096, so the depth is what gets
                      // refused.
                      for (int i = 0; i < 100; ++i) {
                          body += "{\"CONTENTS\":{\"a\":";
                      }
                      body += "{}";
                      for (int i = 0; i < 100; ++i) {
                          body += "}}";
                      }
                      return body;
                  }()),
         ClientErrc::kTooDeep},
        {"body beyond the limit", Response("200 OK", "\"" + std::string(5000, 'x') + "\""),
         ClientErrc::kTooLarge},
        {"length beyond the limit", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n{}",
         ClientErrc::kTooLarge},
        {"TYPE a number", Response("200 OK", R"({"FULL_PATH":"/a","TYPE":5})"),
         ClientErrc::kWrongType},
        {"CONTENTS an array", Response("200 OK", R"({"FULL_PATH":"/","CONTENTS":[]})"),
         ClientErrc::kWrongType},
        {"VALUE not of TYPE", Response("200 OK", R"({"FULL_PATH":"/a","TYPE":"i","VALUE":["x"]})"),
         ClientErrc::kWrongType},
        {"stalls after the request", "", ClientErrc::kTimeout},
    };
    for (const BadAnswer& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh context for each case, so nothing left pending by one can run during the next.
        net::io_context io;
        FakeServer fake(io, [&](const std::string&) { return c.response; });
        oscquery::ClientSettings settings;
        // Small enough for the string of 5,000 characters to exceed it, yet large enough for both
        // deep bodies.
        settings.maxBodyBytes = 4096;
        // Only the stalled case waits this long, and it is far below the 20 seconds of RunUntil,
        // so the client's own timeout is what ends it.
        settings.timeout = std::chrono::milliseconds(200);
        oscquery::Client client(io, "127.0.0.1", fake.Port(), settings);
        std::optional<ClientError> result;
        // FetchValue is used for all rows because it also needs the value to fit its TYPE, which
        // the last of the type errors relies on.
        client.FetchValue("/a", [&](const ClientError& error, RemoteNode) { result = error; });
        ASSERT_TRUE(RunUntil(io, [&] { return result.has_value(); }));
        EXPECT_EQ(result->code, c.expected) << result->message;
        EXPECT_FALSE(result->message.empty());
    }
}

TEST(ClientErrors, RefusedAndClosedConnections) {
    net::io_context io;
    std::uint16_t closedPort = 0;
    {
        // Binding and then closing at the end of the block yields a port on which nothing listens,
        // so connecting to it is refused.
        tcp::acceptor taken(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
        closedPort = taken.local_endpoint().port();
    }
    oscquery::Client refused(io, "127.0.0.1", closedPort);
    std::optional<ClientError> refusedResult, refusedSend, closedResult;
    refused.FetchNode("/", [&](const ClientError& error, RemoteNode) { refusedResult = error; });
    const std::vector<char> message = FloatMessage("/a", 1);
    // Send has to ask for the host info before it knows where the packet goes, so a refused
    // connection shows up here as well.
    refused.Send(message.data(), message.size(),
                 [&](const ClientError& error) { refusedSend = error; });

    // A server that closes as soon as the request is in.
    tcp::acceptor closing(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    std::shared_ptr<tcp::socket> accepted;
    closing.async_accept([&](const boost::system::error_code&, tcp::socket socket) {
        accepted = std::make_shared<tcp::socket>(std::move(socket));
        // Closed in the accept handler without a byte of answer. The connection itself succeeded,
        // so the client must report a network error and not a refusal.
        accepted->close();
    });
    oscquery::Client closed(io, "127.0.0.1", closing.local_endpoint().port());
    closed.FetchHostInfo(
        [&](const ClientError& error, oscquery::RemoteHostInfo) { closedResult = error; });
    ASSERT_TRUE(RunUntil(io, [&] { return refusedResult && refusedSend && closedResult; }));
    EXPECT_EQ(refusedResult->code, ClientErrc::kRefused) << refusedResult->message;
    EXPECT_EQ(refusedSend->code, ClientErrc::kRefused) << refusedSend->message;
    EXPECT_EQ(closedResult->code, ClientErrc::kNetwork) << closedResult->message;
}

// Close ends what is pending without calling its handlers.
TEST(ClientErrors, CloseDropsPendingHandlers) {
    net::io_context io;
    FakeServer stalls(io, [](const std::string&) { return std::string(); });
    oscquery::ClientSettings settings;
    settings.timeout = std::chrono::milliseconds(100);
    // Declared outside the block so that it outlives the client: a late call would then be seen
    // instead of writing to a dead variable.
    bool called = false;
    {
        oscquery::Client client(io, "127.0.0.1", stalls.Port(), settings);
        client.FetchNode("/", [&](const ClientError&, RemoteNode) { called = true; });
        // Long enough to start the request, but shorter than the 100 ms timeout, so the request is
        // still pending when the client is destroyed at the end of the block.
        io.run_for(std::chrono::milliseconds(20));
    }
    io.restart();
    // Runs well past the 100 ms, so a timeout still armed would have fired by now and set the
    // flag.
    io.run_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(called);
}

// HOST_INFO that says TCP: the packet goes over a TCP connection, framed by its length.
TEST(ClientSending, OverTcpWhenTheServerSaysSo) {
    net::io_context io;
    tcp::acceptor osc(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    // Put together at run time, as the port is known only once the acceptor is bound.
    const std::string hostInfo = R"({"NAME":"t","OSC_PORT":)" +
                                 std::to_string(osc.local_endpoint().port()) +
                                 R"(,"OSC_TRANSPORT":"TCP"})";
    FakeServer fake(io, [&](const std::string& request) {
        // The search starts and ends at position 0, so this checks that the request begins with
        // this line. The client must ask for the host info before it sends.
        EXPECT_EQ(request.rfind("GET /?HOST_INFO HTTP/1.1\r\n", 0), 0u) << request;
        return Response("200 OK", hostInfo);
    });
    // Four bytes of length and twelve of packet. The read below completes only when all 16 have
    // arrived, so the size has to match the frame exactly.
    std::string frame(4 + 12, '\0');
    bool received = false;
    tcp::socket peer(io);
    osc.async_accept(peer, [&](const boost::system::error_code& error) {
        // Inside a handler this only leaves the handler. The flag then stays false and the wait
        // below fails the test.
        ASSERT_FALSE(error);
        net::async_read(
            peer, net::buffer(frame),
            [&](const boost::system::error_code& read, std::size_t) { received = !read; });
    });
    oscquery::Client client(io, "127.0.0.1", fake.Port());
    const std::vector<char> message = FloatMessage("/a", 1.5f);
    ASSERT_EQ(message.size(), 12u);
    std::optional<ClientError> sent;
    client.Send(message.data(), message.size(), [&](const ClientError& error) { sent = error; });
    // Sending and receiving finish independently, in either order, so both are waited for before
    // the frame is looked at.
    ASSERT_TRUE(RunUntil(io, [&] { return sent && received; }));
    EXPECT_FALSE(*sent) << sent->message;
    // The length is big-endian and counts the packet alone, 12 and not 16.
    EXPECT_EQ(osc::ReadBigEndian32(frame.data()), 12u);
    EXPECT_EQ(frame.substr(4), std::string(message.data(), message.size()));
}

}  // namespace
