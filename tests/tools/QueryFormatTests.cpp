// korvane-query's reading of VALUEs by a node's TYPE, and its tree lines.
#include "programs/tools/QueryFormat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using korvane::tools::SendMessage;
using korvane::tools::UsageError;

oscquery::RemoteNode Node(const std::string& json) {
    oscquery::RemoteNode node;
    const oscquery::ClientError error = oscquery::ParseNodeJson(json, "/n", {}, node);
    EXPECT_FALSE(error) << error.message;
    return node;
}

std::string Tags(const SendMessage& message) {
    std::string tags;
    for (const auto& argument : message.arguments) {
        tags.push_back(argument.tag);
    }
    return tags;
}

TEST(QueryFormat, SetTakesOneValuePerArgumentOfTheType) {
    // Booleans take true or false whatever their tag; N, I and brackets take nothing.
    const SendMessage message = korvane::tools::SetMessage(Node(R"({"TYPE":"T[if]NFs"})"),
                                                           {"false", "3", "1.5", "true", "x y"});
    EXPECT_EQ(message.address, "/n");
    EXPECT_EQ(Tags(message), "F[if]NTs");
    EXPECT_EQ(message.arguments[2].integer, 3);
    EXPECT_EQ(message.arguments[3].single, 1.5f);
    EXPECT_EQ(message.arguments[7].text, "x y");

    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{"true", "3", "1.5"}, "missing value for type 'F'"},
        {{"yes", "3", "1.5", "true", "s"}, "bad value 'yes' for type 'T'"},
        {{"true", "3.5", "1.5", "true", "s"}, "bad value '3.5' for type 'i'"},
        {{"true", "3", "1.5", "true", "s", "extra"}, "extra value 'extra'"},
    };
    for (const auto& [values, text] : refused) {
        try {
            korvane::tools::SetMessage(Node(R"({"TYPE":"T[if]NFs"})"), values);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const UsageError& error) {
            EXPECT_NE(std::string(error.what()).find(text), std::string::npos) << error.what();
        }
    }
    EXPECT_THROW(korvane::tools::SetMessage(Node(R"({"ACCESS":2})"), {}), UsageError);
    EXPECT_EQ(korvane::tools::SetMessage(Node(R"({"TYPE":""})"), {}).arguments.size(), 0u);
}

TEST(QueryFormat, TreeLines) {
    const oscquery::RemoteNode root = Node(R"({"FULL_PATH":"/","ACCESS":0,"CONTENTS":{
        "b":{"FULL_PATH":"/b","TYPE":"is","ACCESS":3,"VALUE":[4,"a\u001bb"],
             "RANGE":[{"MIN":0,"MAX":9},{"VALS":["x","y"]}],"UNIT":"m","DESCRIPTION":"two\nlines"},
        "a":{"FULL_PATH":"/a b","TYPE":"f","VALUE":["loud"],"RANGE":[null]},
        "c":{"FULL_PATH":"/c","TYPE":"f","RANGE":[{"MIN":0.5}]}}})");
    std::string text;
    korvane::tools::OutputBuffer out(
        [](void* context, const char* data, std::size_t size) {
            static_cast<std::string*>(context)->append(data, size);
        },
        &text);
    korvane::tools::AppendTreeLines(root, out);
    out.Flush();
    EXPECT_EQ(text,
              "/  access none\n"
              "/a\\x20b f  value-mismatch  range -\n"
              "/b is 4 \"a\\x1Bb\"  access rw  range 0..9 {'x','y'}  unit 'm'  "
              "description 'two\\x0Alines'\n"
              "/c f  range 0.5..\n");
}

}  // namespace
