/*
 * Checks the JSON that describes a dispatcher's methods as an OSCQuery address space, and the text
 * parsers around it, without any network. Tests register methods, some with getters that write
 * argument values, then ask DescribePath for a path and an optional attribute and compare its
 * status and body, often byte for byte. Later tests feed query targets and client commands to
 * their parsers as tables of cases, where the parsed fields count only if the text is valid. Each
 * test builds its own dispatcher, so none depends on what another has added or removed.
 */
#include "oscquery/AddressSpace.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "osc/OscDispatcher.h"
#include "osc/OscOutboundPacketStream.h"

namespace {

const osc::Dispatcher::Handler kIgnore = [](const osc::InboundMessage&, const IpEndpoint&) {};

// Only the getter is set and the rest of the info keeps its defaults. With the default access, a
// node that has a getter is expected to show ACCESS 3 and one without a getter ACCESS 2.
osc::MethodInfo WithValue(osc::ValueGetter getter) {
    osc::MethodInfo info;
    info.value = std::move(getter);
    return info;
}

// A tree holding every type, a described method, a pattern method, one without a filter.
struct Tree {
    osc::Dispatcher d;
    Tree() {
        // The getter must append its arguments in the order of this type string: -7 for 'i', 0.5
        // for 'f' and so on, down to the nested "[i[f]]", where each bracket pairs with a
        // BeginArray or EndArray.
        d.AddMethod("/types/all", "ifhdtsScrTFbmNI[i[f]]", kIgnore,
                    WithValue([](osc::OutboundPacketStream& s) {
                        const char blob[3] = {1, 2, 3};
                        // Several values are picked for what JSON cannot hold or must escape. A
                        // detour through a double would turn 2^53 + 1 into 9007199254740992, NaN
                        // and infinity have no JSON number, and the string mixes a quote, a
                        // backslash, a newline and a bare control character.
                        s.AppendInt32(-7)
                            .AppendFloat(0.5f)
                            .AppendInt64(9007199254740993)  // 2^53 + 1
                            .AppendDouble(std::numeric_limits<double>::quiet_NaN())
                            .AppendTimeTag(0x0102030405060708u)
                            .AppendString("a\"b\\c\n\x01")
                            .AppendSymbol("sym")
                            .AppendChar('A')
                            .AppendRgbaColor(0x11AA22FFu)
                            .AppendBool(true)
                            .AppendBool(false)
                            .AppendBlob(blob, sizeof blob)
                            .AppendMidiMessage(0, 0x90, 60, 100)
                            .AppendNil()
                            .AppendInfinitum()
                            .BeginArray()
                            .AppendInt32(3)
                            .BeginArray()
                            .AppendFloat(std::numeric_limits<float>::infinity())
                            .EndArray()
                            .EndArray();
                    }));
        osc::MethodInfo freq = WithValue([](osc::OutboundPacketStream& s) { s.AppendFloat(440); });
        freq.description = "oscillator frequency";
        freq.unit = "Hz";
        freq.ranges.push_back(osc::ValueRange::Between(20.0, 20000.0));
        d.AddMethod("/synth/1/freq", "f", kIgnore, freq);
        osc::MethodInfo wave;
        wave.ranges.push_back(osc::ValueRange::OneOf({"sine", "square", "saw"}));
        // With no access and no getter the node still shows its TYPE and RANGE, but its ACCESS is
        // 0, the same as a mere container's.
        wave.access = osc::MethodAccess::kNone;
        d.AddMethod("/synth/1/wave", "s", kIgnore, wave);
        d.AddMethod("/synth/*/gate", "T", kIgnore);  // a pattern: no node
        d.AddMethod("/any", kIgnore);
    }
};

TEST(AddressSpace, GoldenJsonOfEveryType) {
    Tree tree;
    const oscquery::JsonReply reply = oscquery::DescribePath(tree.d, "/types/all", "");
    EXPECT_EQ(reply.status, 200u);
    // Members stand in alphabetical order, so the text can be compared whole. The time tag is
    // written as a decimal integer and the colour as hex text. The four nulls in a row are the
    // blob, the MIDI message, nil and infinitum; the NaN and the infinity become null as well.
    EXPECT_EQ(reply.body,
              R"({"ACCESS":3,"FULL_PATH":"/types/all","TYPE":"ifhdtsScrTFbmNI[i[f]]",)"
              R"("VALUE":[-7,0.5,9007199254740993,null,72623859790382856,"a\"b\\c\n\u0001",)"
              R"("sym","A","#11AA22FF",true,false,null,null,null,null,[3,[null]]]})");
}

TEST(AddressSpace, GoldenJsonOfTheWholeTree) {
    Tree tree;
    const oscquery::JsonReply reply = oscquery::DescribePath(tree.d, "/", "");
    EXPECT_EQ(reply.status, 200u);
    const std::string synth =
        R"({"ACCESS":0,"CONTENTS":{"1":{"ACCESS":0,"CONTENTS":{)"
        R"("freq":{"ACCESS":3,"DESCRIPTION":"oscillator frequency","FULL_PATH":"/synth/1/freq",)"
        R"("RANGE":[{"MAX":20000.0,"MIN":20.0}],"TYPE":"f","UNIT":["Hz"],"VALUE":[440.0]},)"
        R"("wave":{"ACCESS":0,"FULL_PATH":"/synth/1/wave","RANGE":[{"VALS":["sine","square","saw"]}],)"
        R"("TYPE":"s"}},"FULL_PATH":"/synth/1"}},"FULL_PATH":"/synth"})";
    // The text for /types comes from a query of its own, so this checks that a subtree reads the
    // same inside its parent as when asked for directly. Children are sorted by name: "any" comes
    // first although it was added last.
    const std::string types = oscquery::DescribePath(tree.d, "/types", "").body;
    EXPECT_EQ(reply.body, R"({"ACCESS":0,"CONTENTS":{"any":{"ACCESS":2,"FULL_PATH":"/any"},)"
                          R"("synth":)" +
                              synth + R"(,"types":)" + types + R"(},"FULL_PATH":"/"})");
    EXPECT_EQ(oscquery::DescribePath(tree.d, "/synth", "").body, synth);
}

TEST(AddressSpace, StatusOfEachKindOfQuery) {
    Tree tree;
    struct Case {
        const char* path;
        const char* attribute;
        unsigned status;
        const char* body;  // null: not compared
    };
    // The rows fix the order of the checks: an unknown path gives 404 whatever the attribute, then
    // an unknown attribute gives 400, then a known one that the node lacks gives 204 with an empty
    // body. A found attribute comes back as an object with that single member.
    const Case cases[] = {
        {"/synth/1/freq", "RANGE", 200, R"({"RANGE":[{"MAX":20000.0,"MIN":20.0}]})"},
        {"/synth/1/freq", "VALUE", 200, R"({"VALUE":[440.0]})"},
        {"/synth/1/freq", "ACCESS", 200, R"({"ACCESS":3})"},
        {"/synth/1", "FULL_PATH", 200, R"({"FULL_PATH":"/synth/1"})"},
        {"/any", "VALUE", 204, ""},  // known, but this node has none
        {"/any", "TYPE", 204, ""},   // takes any arguments: no TYPE
        {"/synth/1/wave", "VALUE", 204, ""},
        {"/any", "BOGUS", 400, nullptr},  // unknown attribute
        {"/any", "value", 400, nullptr},  // attributes are upper case
        {"/nope", "", 404, nullptr},
        {"/synth/2/gate", "", 404, nullptr},  // only a pattern method covers it
        {"/synth/*/gate", "", 404, nullptr},
        {"/nope", "BOGUS", 404, nullptr},  // the path is looked at first
        {"/synth//1", "", 404, nullptr},   // an empty part names no node
        {"/synth/1/", "", 404, nullptr},   // (a request's target loses one trailing '/')
        {"//synth", "", 404, nullptr},
    };
    for (const Case& c : cases) {
        const oscquery::JsonReply reply = oscquery::DescribePath(tree.d, c.path, c.attribute);
        EXPECT_EQ(reply.status, c.status) << c.path << "?" << c.attribute;
        // The bodies of the 400 and 404 answers are left open, so their wording may change without
        // breaking this test.
        if (c.body != nullptr) {
            EXPECT_EQ(reply.body, c.body) << c.path << "?" << c.attribute;
        }
    }
}

TEST(AddressSpace, TextThatIsNoUtf8IsReplacedNotRefused) {
    osc::Dispatcher d;
    d.AddMethod("/s", "s", kIgnore, WithValue([](osc::OutboundPacketStream& s) {
                    s.AppendString(
                        "x\xff"
                        "y");
                }));
    const oscquery::JsonReply reply = oscquery::DescribePath(d, "/s", "VALUE");
    EXPECT_EQ(reply.status, 200u);
    // The byte 0xFF can never occur in UTF-8. It becomes U+FFFD, the bytes EF BF BD, and the
    // letters on both sides stay.
    EXPECT_EQ(reply.body, "{\"VALUE\":[\"x\xEF\xBF\xBDy\"]}");
}

TEST(AddressSpace, AGetterThatFailsLeavesTheValueOut) {
    osc::Dispatcher d;
    d.AddMethod("/wrong", "i", kIgnore, WithValue([](osc::OutboundPacketStream& s) {
                    s.BeginArray();  // left open: EndMessage throws
                }));
    // The exception stays inside DescribePath, and only VALUE is dropped. ACCESS is still 3,
    // because it follows from the method's info and not from whether the getter succeeds.
    EXPECT_EQ(oscquery::DescribePath(d, "/wrong", "").body,
              R"({"ACCESS":3,"FULL_PATH":"/wrong","TYPE":"i"})");
}

TEST(AddressSpace, TheTreeFollowsMethodsAddedAndRemoved) {
    osc::Dispatcher d;
    const auto first = d.AddMethod("/a/b", "i", kIgnore);
    const auto second = d.AddMethod("/a/b", "f", kIgnore);  // the first describes the node
    EXPECT_EQ(oscquery::DescribePath(d, "/a/b", "TYPE").body, R"({"TYPE":"i"})");
    ASSERT_TRUE(d.FindMethod(second));
    // Two methods share the address, but only the one that supplies the node's description counts
    // as describing it.
    EXPECT_TRUE(oscquery::DescribesNode(d, *d.FindMethod(first)));
    EXPECT_FALSE(oscquery::DescribesNode(d, *d.FindMethod(second)));
    // The second method takes over the node once the first has gone, so TYPE changes from "i" to
    // "f" and the path stays known.
    d.RemoveMethod(first);
    EXPECT_EQ(oscquery::DescribePath(d, "/a/b", "TYPE").body, R"({"TYPE":"f"})");
    d.RemoveMethod(second);
    // "/a" existed only as the way to "/a/b" and vanishes with the last method below it. The root
    // stays, with empty CONTENTS.
    EXPECT_EQ(oscquery::DescribePath(d, "/a", "").status, 404u);
    EXPECT_EQ(oscquery::DescribePath(d, "/", "").body,
              R"({"ACCESS":0,"CONTENTS":{},"FULL_PATH":"/"})");
}

TEST(AddressSpace, HostInfo) {
    oscquery::HostInfo info;
    info.name = "synth \"one\"";
    info.oscIp = "127.0.0.1";
    info.oscPort = 9000;
    info.wsIp = "127.0.0.1";
    info.wsPort = 8080;
    const std::string json = oscquery::HostInfoJson(info);
    // Only pieces of the JSON are searched for, so further members can be added without touching
    // this test. Members quoted together in one piece must stay neighbours and in that order.
    EXPECT_NE(json.find(R"("NAME":"synth \"one\"")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("OSC_IP":"127.0.0.1","OSC_PORT":9000,"OSC_TRANSPORT":"UDP")"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find(R"("WS_IP":"127.0.0.1","WS_PORT":8080)"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("LISTEN":true)"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("PATH_ADDED":true)"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("PATH_RENAMED":false)"), std::string::npos) << json;
}

TEST(QueryTarget, ParsesPathAttributeAndEscapes) {
    struct Case {
        const char* target;
        bool valid;
        const char* path;
        const char* attribute;
    };
    // One trailing slash is dropped, also before a '?', but "/" alone stays. A fragment is cut
    // off, and escapes are decoded afterwards, so "%2f" ends up as a slash in the path. Broken
    // escapes, an escaped NUL or '?', and queries with '=' or '&' are refused.
    const Case cases[] = {
        {"/", true, "/", ""},
        {"/a/b?VALUE", true, "/a/b", "VALUE"},
        {"/a/b/", true, "/a/b", ""},
        {"/a/?HOST_INFO", true, "/a", "HOST_INFO"},
        {"/a#part", true, "/a", ""},
        {"/a?VALUE#part", true, "/a", "VALUE"},
        {"/a?", true, "/a", ""},
        {"/a%20b%2fc", true, "/a b/c", ""},
        {"/%e2%82%ac", true, "/\xE2\x82\xAC", ""},
        {"", false, "", ""},
        {"a/b", false, "", ""},
        {"http://host/a", false, "", ""},
        {"?HOST_INFO", false, "", ""},
        {"/a%", false, "", ""},
        {"/a%4", false, "", ""},
        {"/a%zz", false, "", ""},
        {"/a%00b", false, "", ""},
        {"/a%3Fb", false, "", ""},  // a '?' that would read as a query
        {"/a?VALUE=1", false, "", ""},
        {"/a?VALUE&TYPE", false, "", ""},
    };
    // Raw control characters and spaces, which only their escapes may stand for.
    for (const std::string_view raw :
         {std::string_view("/P/c\0/Pd/", 10), std::string_view("/a\tb"), std::string_view("/a b"),
          std::string_view("/a\x7f"), std::string_view("/a?VAL\nUE")}) {
        // The first text is given with an explicit length because it holds a NUL: built from the
        // pointer alone, the view would end there and be the harmless "/P/c".
        EXPECT_FALSE(oscquery::ParseQueryTarget(raw).valid) << raw;
    }
    for (const Case& c : cases) {
        const oscquery::QueryTarget target = oscquery::ParseQueryTarget(c.target);
        EXPECT_EQ(target.valid, c.valid) << c.target;
        if (c.valid) {
            EXPECT_EQ(target.path, c.path) << c.target;
            EXPECT_EQ(target.attribute, c.attribute) << c.target;
        }
    }
}

TEST(ClientCommand, ParsesCommandAndData) {
    struct Case {
        std::string text;
        bool valid;
        const char* command;
        // For a string this is its unescaped content; for any other JSON value it is that value's
        // own text, and dataIsString tells the two apart.
        const char* data;
        bool dataIsString;
    };
    // The command object is itself one level, so 15 nested arrays make 16 levels, which is
    // accepted, and 16 make 17, which is refused.
    const std::string deep16 = std::string(15, '[') + std::string(15, ']');
    const std::string deep17 = std::string(16, '[') + std::string(16, ']');
    // DATA may be absent, but COMMAND must be there and be a string. Bad UTF-8 is refused here,
    // whereas a getter's text has it replaced. A second object after the first makes the whole
    // text invalid.
    const Case cases[] = {
        {R"({"COMMAND":"LISTEN","DATA":"/a/b"})", true, "LISTEN", "/a/b", true},
        {R"({"DATA":"/a\"b","COMMAND":"IGNORE"})", true, "IGNORE", "/a\"b", true},
        {R"({"COMMAND":"SET","DATA":{"x":[1,2]}})", true, "SET", R"({"x":[1,2]})", false},
        {R"({"COMMAND":"PING"})", true, "PING", "", false},
        {R"({"COMMAND":"X","DATA":)" + deep16 + "}", true, "X", deep16.c_str(), false},
        {R"({"COMMAND":"X","DATA":)" + deep17 + "}", false, "", "", false},
        {R"({"COMMAND":7,"DATA":"/a"})", false, "", "", false},
        {R"({"DATA":"/a"})", false, "", "", false},
        {R"(["COMMAND","LISTEN"])", false, "", "", false},
        {R"("LISTEN")", false, "", "", false},
        {R"({"COMMAND":"LISTEN","DATA":"/a")", false, "", "", false},
        {"{\"COMMAND\":\"L\xff\"}", false, "", "", false},
        {"", false, "", "", false},
        {R"({"COMMAND":"A"} {"COMMAND":"B"})", false, "", "", false},
    };
    for (const Case& c : cases) {
        const oscquery::ClientCommand command = oscquery::ParseClientCommand(c.text);
        EXPECT_EQ(command.valid, c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(command.command, c.command) << c.text;
            EXPECT_EQ(command.data, c.data) << c.text;
            EXPECT_EQ(command.dataIsString, c.dataIsString) << c.text;
        }
    }
}

TEST(ClientCommand, ServerCommandsAreEscaped) {
    // The expected text is a raw string, so its \" and \n are two characters each: the quote and
    // the line break must arrive escaped.
    EXPECT_EQ(oscquery::CommandJson("PATH_ADDED", "/a\"\n"),
              R"({"COMMAND":"PATH_ADDED","DATA":"/a\"\n"})");
}

}  // namespace
