// What the client makes of a server's JSON, without a network.
#include "oscquery/RemoteTree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "osc/OscDispatcher.h"
#include "osc/OscOutboundPacketStream.h"
#include "oscquery/AddressSpace.h"

namespace {

using oscquery::ClientErrc;
using oscquery::RemoteNode;

// The tests only describe methods and read their values; none dispatches a message, so the handler
// has nothing to do.
const osc::Dispatcher::Handler kIgnore = [](const osc::InboundMessage&, const IpEndpoint&) {};

// Parses body as the node at "/n" under the default limits and keeps only the error code. The node
// is copied to out even after a failure, so a caller must check the code before reading it.
ClientErrc ParseCode(const std::string& body, RemoteNode* out = nullptr) {
    RemoteNode node;
    const oscquery::ClientError error = oscquery::ParseNodeJson(body, "/n", {}, node);
    if (out != nullptr) {
        *out = node;
    }
    return error.code;
}

// Our server's answer read back: the value message the client writes from it has the bytes
// of the one the server writes from the method (blobs and MIDI, which JSON does not carry,
// left out).
TEST(RemoteTree, ValuesOfEveryTypeReadBackToTheServersMessage) {
    osc::Dispatcher dispatcher;
    osc::MethodInfo info;
    info.value = [](osc::OutboundPacketStream& s) {
        // 9007199254740993 is 2^53 + 1, which a double cannot hold: a reader that took JSON
        // numbers through double would get ...992 and the bytes would differ.
        s.AppendInt32(-7).AppendFloat(2.5f).AppendInt64(9007199254740993).AppendDouble(0.125);
        // This time tag lies above the largest signed 64-bit integer, so it must be read back as
        // unsigned. The string has a non-ASCII letter and quotes to exercise the JSON escaping.
        s.AppendTimeTag(0xFFFFFFFF00000001u).AppendString("t\u00e9xt \"q\"").AppendSymbol("sym");
        // The char is a single byte above 0x7F; it has to come back as that one byte, not as the
        // two bytes UTF-8 needs for the same letter.
        s.AppendChar('\xE9').AppendRgbaColor(0xFF000080u).AppendBool(true).AppendBool(false);
        s.AppendNil().AppendInfinitum();
        s.BeginArray().AppendInt32(1).BeginArray().AppendInt32(2).EndArray().EndArray();
    };
    info.ranges.push_back(osc::ValueRange::Between(std::int64_t{-10}, std::int64_t{10}));
    info.description = "every type";
    const auto id = dispatcher.AddMethod("/all", "ifhdtsScrTFNI[i[i]]", kIgnore, info);
    char expected[1024];
    std::size_t expectedSize = 0;
    // The server's own bytes are the reference. expectedSize stays 0 if the method is not visited,
    // which the assertion after the loop catches before two empty messages could compare equal.
    dispatcher.ForEachMethod([&](const osc::MethodView& m) {
        if (m.id == id) {
            expectedSize = oscquery::WriteValueMessage(m, expected, sizeof expected);
        }
    });
    ASSERT_GT(expectedSize, 0u);

    RemoteNode root;
    // Describes the whole tree from the root, so the method arrives as a child in CONTENTS and its
    // name and path are tested along with its value.
    const auto tree = oscquery::DescribePath(dispatcher, "/", "");
    ASSERT_FALSE(oscquery::ParseNodeJson(tree.body, "/", {}, root));
    ASSERT_EQ(root.contents.size(), 1u);
    const RemoteNode& node = root.contents[0];
    EXPECT_EQ(node.name, "all");
    EXPECT_EQ(node.fullPath, "/all");
    EXPECT_EQ(node.description, "every type");
    ASSERT_TRUE(node.range);
    EXPECT_EQ((*node.range)[0].min->integer, -10);
    char written[1024];
    std::size_t size = 0;
    const oscquery::ClientError error =
        oscquery::WriteNodeValueMessage(node, written, sizeof written, size);
    ASSERT_FALSE(error) << error.message;
    // Both strings are built with explicit sizes because OSC messages contain NUL padding, at
    // which a plain C string would end.
    EXPECT_EQ(std::string(written, size), std::string(expected, expectedSize));

    // Too small a buffer is an error, not a partial message.
    EXPECT_EQ(oscquery::WriteNodeValueMessage(node, written, 16, size).code, ClientErrc::kTooLarge);
}

// One row: a TYPE string, the JSON array served as its VALUE, and whether CheckValue should accept
// the pair.
struct Fit {
    const char* type;
    const char* value;  // VALUE's JSON
    bool fits;
};

TEST(RemoteTree, ValueMustFitType) {
    // Many rows sit on a limit: 2147483647 is the largest 32-bit integer and one more fails;
    // U+00E9 fits the one byte of a char, U+0100 (256) does not. An OSC array is one argument, so
    // "[i[i]]" needs [[1,[2]]]: the outer brackets are VALUE's own list.
    const std::vector<Fit> cases = {
        {"i", "[2147483647]", true},
        {"i", "[2147483648]", false},
        {"i", "[1.5]", false},
        {"h", "[-9223372036854775808]", true},
        {"t", "[18446744073709551615]", true},
        {"t", "[-1]", false},
        {"f", "[null]", true},  // what servers write for nan and the infinities
        {"d", "[3]", true},
        {"f", "[\"1\"]", false},
        {"s", "[\"a\\u0000b\"]", false},  // no NUL in an OSC string
        {"c", "[\"\\u00e9\"]", true},
        {"c", "[\"\\u0100\"]", false},
        {"c", "[\"ab\"]", false},
        {"r", "[\"#ff000080\"]", true},
        {"r", "[\"#ff0000\"]", false},
        {"T", "[false]", true},  // T and F both stand for a boolean
        {"F", "[0]", false},
        {"bmNI", "[null,null,null,null]", true},
        {"N", "[0]", false},
        {"[i[i]]", "[[1,[2]]]", true},
        {"[i[i]]", "[[1,2]]", false},
        {"[ii]", "[[1]]", false},
        {"ii", "[1]", false},
        {"i", "[1,2]", false},
    };
    for (const Fit& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.value);
        RemoteNode node;
        // Parsing must succeed even for rows that do not fit: ParseNodeJson does not compare VALUE
        // with TYPE, and the mismatch shows only in CheckValue. c.value is spliced in unquoted
        // because it is JSON already.
        ASSERT_FALSE(oscquery::ParseNodeJson(
            std::string("{\"TYPE\":\"") + c.type + "\",\"VALUE\":" + c.value + "}", "/n", {},
            node));
        const oscquery::ClientError error = oscquery::CheckValue(node);
        EXPECT_EQ(error.code, c.fits ? ClientErrc::kNone : ClientErrc::kWrongType) << error.message;
    }
    // A node without VALUE still parses, and CheckValue reports that with a code of its own rather
    // than as a wrong type.
    RemoteNode bare;
    ASSERT_FALSE(oscquery::ParseNodeJson(R"({"TYPE":"i"})", "/n", {}, bare));
    EXPECT_EQ(oscquery::CheckValue(bare).code, ClientErrc::kNoValue);
}

TEST(RemoteTree, AttributesOfTheWrongShapeAreRefused) {
    // kWrongType is for valid JSON whose attribute has the wrong kind or an unusable value, such
    // as ACCESS 4 or a FULL_PATH without a leading slash. kMalformed covers text that is not JSON
    // and also child names that cannot form a path: an empty one or one with a slash.
    const std::vector<std::pair<const char*, ClientErrc>> cases = {
        {R"([])", ClientErrc::kWrongType},
        {R"({"FULL_PATH":7})", ClientErrc::kWrongType},
        {R"({"FULL_PATH":"a"})", ClientErrc::kWrongType},
        {R"({"FULL_PATH":"/a\u0000b"})", ClientErrc::kWrongType},
        {R"({"TYPE":"ix"})", ClientErrc::kWrongType},
        {R"({"TYPE":"[i"})", ClientErrc::kWrongType},
        {R"({"ACCESS":4})", ClientErrc::kWrongType},
        {R"({"ACCESS":"3"})", ClientErrc::kWrongType},
        {R"({"VALUE":1})", ClientErrc::kWrongType},
        {R"({"VALUE":[{}]})", ClientErrc::kWrongType},
        {R"({"RANGE":[{"MIN":[1]}]})", ClientErrc::kWrongType},
        {R"({"RANGE":[{"VALS":1}]})", ClientErrc::kWrongType},
        {R"({"DESCRIPTION":1})", ClientErrc::kWrongType},
        {R"({"UNIT":[1]})", ClientErrc::kWrongType},
        {R"({"CONTENTS":{"a":[]}})", ClientErrc::kWrongType},
        {R"({"CONTENTS":{"a/b":{}}})", ClientErrc::kMalformed},
        {R"({"CONTENTS":{"":{}}})", ClientErrc::kMalformed},
        {R"({"TYPE":"i",)", ClientErrc::kMalformed},
        // Accepted: unknown attributes, a null range, units per argument.
        {R"({"TYPE":"ff","RANGE":[null,{"MAX":2}],"UNIT":["m","s"],"CRITICAL":true})",
         ClientErrc::kNone},
    };
    for (const auto& [body, code] : cases) {
        SCOPED_TRACE(body);
        EXPECT_EQ(ParseCode(body), code);
    }
    // A child's path is its parent's and its name where the server sends no FULL_PATH.
    RemoteNode node;
    // Neither child sends FULL_PATH, so both paths grow from the "/n" that ParseCode passes in:
    // "/n/b", then "/n/b/c".
    ASSERT_EQ(ParseCode(R"({"CONTENTS":{"b":{"CONTENTS":{"c":{}}}}})", &node), ClientErrc::kNone);
    EXPECT_EQ(node.contents.at(0).contents.at(0).fullPath, "/n/b/c");
}

TEST(RemoteTree, DepthIsBoundedBeforeParsing) {
    oscquery::TreeLimits limits;
    limits.maxJsonDepth = 4;
    RemoteNode node;
    // The enclosing object counts as a level: with three arrays inside it the depth is 4, just at
    // the limit. The next body has four arrays, depth 5, and is refused.
    EXPECT_FALSE(oscquery::ParseNodeJson(R"({"VALUE":[[[1]]]})", "/", limits, node));
    EXPECT_EQ(oscquery::ParseNodeJson(R"({"VALUE":[[[[1]]]]})", "/", limits, node).code,
              ClientErrc::kTooDeep);
    // Brackets inside strings, escaped quotes among them, are text.
    EXPECT_FALSE(oscquery::ParseNodeJson(R"({"DESCRIPTION":"[[[[\"[[[[{{{{"})", "/", limits, node));
    EXPECT_EQ(
        oscquery::ParseServerNotice(R"({"COMMAND":"PATH_ADDED","DATA":[[[[1]]]]})", limits).valid,
        false);
}

TEST(RemoteTree, HostInfo) {
    oscquery::HostInfo served;
    served.name = "synth";
    served.oscIp = "127.0.0.1";
    served.oscPort = 9000;
    served.oscTransport = "TCP";
    served.wsIp = "127.0.0.1";
    served.wsPort = 8080;
    oscquery::RemoteHostInfo info;
    // Feeds the server's own HOST_INFO writer into the client's parser, so a change to the
    // attribute names on one side alone fails here.
    ASSERT_FALSE(oscquery::ParseHostInfoJson(oscquery::HostInfoJson(served), {}, info));
    EXPECT_EQ(info.name, "synth");
    EXPECT_EQ(info.oscPort, 9000);
    EXPECT_TRUE(info.oscTcp);
    EXPECT_EQ(info.wsPort, 8080);
    // at() throws when the key is missing, so an extension left out fails the test as surely as
    // one that is false.
    EXPECT_TRUE(info.extensions.at("LISTEN"));

    // info still holds the first answer, port 9000 over TCP. The checks below therefore also show
    // that parsing resets what the new body leaves out instead of keeping old values.
    ASSERT_FALSE(oscquery::ParseHostInfoJson(R"({"NAME":"bare"})", {}, info));
    EXPECT_EQ(info.oscPort, 0);  // no OSC port: the client uses the WebSocket
    EXPECT_FALSE(info.oscTcp);
    // Leaving an attribute out is accepted, but one that is present must be usable: 70000 exceeds
    // the 16-bit port range, a quoted number is not a number, and null is no name. The last body
    // is valid JSON but not an object.
    for (const char* bad :
         {R"({"OSC_PORT":70000})", R"({"OSC_PORT":"9000"})", R"({"OSC_TRANSPORT":"SCTP"})",
          R"({"EXTENSIONS":{"VALUE":1}})", R"({"NAME":null})", R"("HOST")"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(oscquery::ParseHostInfoJson(bad, {}, info).code, ClientErrc::kWrongType);
    }
}

TEST(RemoteTree, ServerNotices) {
    const auto added = oscquery::ParseServerNotice(oscquery::CommandJson("PATH_ADDED", "/a"), {});
    EXPECT_TRUE(added.valid);
    EXPECT_EQ(added.command, "PATH_ADDED");
    EXPECT_EQ(added.path, "/a");
    // A rename carries an object instead of a string: OLD lands in path, the field other notices
    // use, and NEW in newPath.
    const auto renamed = oscquery::ParseServerNotice(
        R"({"COMMAND":"PATH_RENAMED","DATA":{"OLD":"/a","NEW":"/b"}})", {});
    EXPECT_TRUE(renamed.valid);
    EXPECT_EQ(renamed.path, "/a");
    EXPECT_EQ(renamed.newPath, "/b");
    // A refused notice is told only by valid being false, whether the text is not JSON, DATA is
    // missing, or DATA has the wrong shape for its command, as with a rename given a plain string.
    for (const char* bad :
         {R"({"COMMAND":"PATH_ADDED"})", R"({"COMMAND":1,"DATA":"/a"})",
          R"({"COMMAND":"PATH_RENAMED","DATA":"/a"})", R"(["PATH_ADDED"])", "not json"}) {
        EXPECT_FALSE(oscquery::ParseServerNotice(bad, {}).valid) << bad;
    }
}

TEST(RemoteTree, Urls) {
    // For rows with valid false the other fields are placeholders and are not compared.
    struct Case {
        const char* url;
        bool valid;
        const char* host;
        unsigned port;
        const char* path;
    };
    // With no colon the port defaults to 80, but a colon with no digits after it is refused, as
    // are 0 and 65536. A trailing slash is dropped ("/synth/1/" gives "/synth/1"), an empty path
    // becomes "/", the IPv6 brackets are stripped and %20 is decoded.
    const std::vector<Case> cases = {
        {"http://127.0.0.1:8080", true, "127.0.0.1", 8080, "/"},
        {"http://localhost:8080/synth/1/", true, "localhost", 8080, "/synth/1"},
        {"http://[::1]:9/a%20b", true, "::1", 9, "/a b"},
        {"http://host/x", true, "host", 80, "/x"},
        {"https://host:1/", false, "", 0, ""},
        {"http://:80/", false, "", 0, ""},
        {"http://host:0/", false, "", 0, ""},
        {"http://host:65536/", false, "", 0, ""},
        {"http://host:/", false, "", 0, ""},
        {"http://host:80/a?VALUE", false, "", 0, ""},
        {"http://host:80/a#f", false, "", 0, ""},
        {"http://host:80/a%2", false, "", 0, ""},
        {"http://host:80/a%00", false, "", 0, ""},
        {"http://user@host:80/", false, "", 0, ""},
        {"http://host:80/a b", false, "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const oscquery::QueryUrl url = oscquery::ParseQueryUrl(c.url);
        // A failed ASSERT leaves the whole test, so the rows after the first wrong validity are
        // not run; the trace names the URL at fault.
        ASSERT_EQ(url.valid, c.valid);
        if (c.valid) {
            EXPECT_EQ(url.host, c.host);
            EXPECT_EQ(url.port, c.port);
            EXPECT_EQ(url.path, c.path);
        }
    }
    // What the server decodes back (ParseQueryTarget) is the path itself.
    const std::string path = "/a b/\xC3\xA9?#%";
    const oscquery::QueryTarget target = oscquery::ParseQueryTarget(oscquery::EncodePath(path));
    EXPECT_FALSE(target.valid);  // '?' and '#' have no place in a node's path
    // The same path without '?' and '#' makes the full round trip. Its space, two-byte letter and
    // final '%' all need escaping; a bare '%' at the end would read as an incomplete escape.
    const oscquery::QueryTarget plain =
        oscquery::ParseQueryTarget(oscquery::EncodePath("/a b/\xC3\xA9%"));
    ASSERT_TRUE(plain.valid);
    EXPECT_EQ(plain.path, "/a b/\xC3\xA9%");
}

}  // namespace
