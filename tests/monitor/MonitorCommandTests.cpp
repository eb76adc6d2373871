/*
 * Checks how the monitor's command line becomes its settings, and how a JSON request from its page
 * becomes an OSC packet. Parse feeds word lists to the argument parser; one test reads the fields
 * of accepted lines and the next expects refusals. The last test makes its list of allowed
 * destinations with ParseSendDestination and compares the packet built for a request with the one
 * korvane-send's own functions build. Refusals of either kind arrive as UsageError.
 */
#include "programs/monitor/MonitorCommand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ip/EndpointText.h"
#include "programs/monitor/MonitorSend.h"
#include "programs/tools/SendCommand.h"

namespace {

using korvane::monitor::MonitorCommand;

// Puts a program name in front, as argv[0], so the count is one more than the words given:
// {"9000"} gives 2 and an empty list gives 1. The list is taken by value, so the caller's words
// stay as they were.
MonitorCommand Parse(std::vector<const char*> words) {
    words.insert(words.begin(), "korvane-monitor");
    return korvane::monitor::ParseMonitorArguments(static_cast<int>(words.size()), words.data());
}

TEST(MonitorCommand, ReadsItsOwnOptionsAndLeavesTheRestToKorvaneDump) {
    const MonitorCommand plain = Parse({"9000"});
    EXPECT_EQ(plain.listen.port, 9000);
    // Without --http the page's port is the listening port plus one, here 9000 + 1.
    EXPECT_EQ(plain.httpPort, 9001);
    EXPECT_EQ(plain.httpBind, "127.0.0.1");
    EXPECT_TRUE(plain.allowSend.empty());
    EXPECT_TRUE(plain.listen.time);
    EXPECT_FALSE(plain.listen.immediate);

    // Mixes the monitor's options with those passed on, and the form "--name value" with
    // "--name=value", to show that neither order nor form matters here. --allow-send may be
    // repeated and its destinations keep their order.
    const MonitorCommand full =
        Parse({"--http", "8080", "--http-bind=::1", "--allow-send", "127.0.0.1:9100", "--horizon",
               "2", "--allow-send", "localhost:9101", "--multicast", "239.1.2.3",
               "--allow-send=osc.udp://10.0.0.7:9102", "osc.udp://:9000"});
    EXPECT_EQ(full.httpPort, 8080);
    EXPECT_EQ(full.httpBind, "::1");
    ASSERT_EQ(full.allowSend.size(), 3u);
    EXPECT_EQ(full.allowSend[0].text, "127.0.0.1:9100");
    EXPECT_EQ(full.allowSend[1].text, "127.0.0.1:9101");
    EXPECT_EQ(full.allowSend[1].endpoint, IpEndpoint(0x7F000001, 9101));
    EXPECT_EQ(full.allowSend[2].text, "10.0.0.7:9102");
    // Given in seconds and kept in microseconds: 2 becomes 2000000.
    EXPECT_EQ(full.listen.horizonUs, 2000000);
    // The first part of the address is the highest byte: 239, 1, 2, 3 are EF, 01, 02, 03.
    EXPECT_EQ(full.listen.multicastGroup, 0xEF010203u);
    EXPECT_EQ(full.listen.port, 9000);

    EXPECT_FALSE(full.listen.tcp);

    // TCP as korvane-dump takes it, --framing and its value passed on to it.
    const MonitorCommand tcp = Parse({"--framing", "slip", "osc.tcp://127.0.0.1:9000"});
    EXPECT_TRUE(tcp.listen.tcp);
    EXPECT_EQ(tcp.listen.framing, StreamFraming::kSlip);
    EXPECT_EQ(tcp.listen.port, 9000);
    EXPECT_EQ(tcp.httpPort, 9001);
    EXPECT_EQ(Parse({"osc.tcp://:9000"}).listen.framing, StreamFraming::kDetect);

    EXPECT_EQ(Parse({"--help"}).action, MonitorCommand::Action::kHelp);
    EXPECT_EQ(Parse({"--version"}).action, MonitorCommand::Action::kVersion);
}

TEST(MonitorCommand, RefusesWhatItCannotServe) {
    // A row that tests one option also gives a usable port, so the refusal is not for a missing
    // one. In the first row the default would be 65535 + 1 = 65536, which no port can be.
    const std::vector<std::vector<const char*>> cases = {
        {"65535"},  // the page's default port past 65535
        {"--http", "8080", "0"},
        {"--http", "0", "9000"},
        {"--http", "65536", "9000"},
        {"--http-bind", "localhost", "9000"},  // an address, not a name
        {"--time", "9000"},
        {"--stats", "9000"},
        {"--multicast", "239.1.2.3", "osc.tcp://:9000"},  // UDP only
        {"--framing", "slip", "9000"},                    // TCP only
        {"--allow-send", "127.0.0.1", "9000"},            // no port
        {"--allow-send", "127.0.0.1:0", "9000"},
        {"--allow-send", "example.org:9000", "9000"},
        {"--allow-send", "osc.tcp://127.0.0.1:9000", "9000"},
        {"--immediate", "--late", "drop", "9000"},  // korvane-dump's own refusals
        {"--bogus", "9000"},
        {},
    };
    for (const auto& words : cases) {
        std::string text;
        for (const char* word : words) {
            text += std::string(word) + " ";
        }
        // The words are joined into the failure message, since the rows have no names.
        EXPECT_THROW(Parse(words), korvane::tools::UsageError) << text;
    }
}

// The form's message is korvane-send's: the same bytes as its command line makes, sent only
// to a destination given with --allow-send.
TEST(MonitorSend, BuildsKorvaneSendsPacketOnlyForAnAllowedDestination) {
    // The order matters: a request's destination is reported as an index into this list.
    const std::vector<korvane::monitor::SendDestination> allowed = {
        korvane::monitor::ParseSendDestination("127.0.0.1:9100"),
        korvane::monitor::ParseSendDestination("127.0.0.1:9101")};
    char packet[1024];
    const korvane::monitor::SendRequest request = korvane::monitor::BuildRequestedPacket(
        R"({"to":"127.0.0.1:9101","address":"/a/b","types":"ifs","values":["-4","0.25","two words"]})",
        allowed, 1, packet, sizeof packet);
    // Port 9101 is the second entry, so its index is 1.
    EXPECT_EQ(request.destination, 1u);
    // The same message as words of a command line. The JSON values are strings too, so both ways
    // start from the same text for each argument.
    const char* argv[] = {"korvane-send", "127.0.0.1", "9101", "/a/b",
                          "ifs",          "-4",        "0.25", "two words"};
    char expected[1024];
    const std::size_t size = korvane::tools::BuildSendPacket(
        korvane::tools::ParseSendArguments(8, argv), 1, expected, sizeof expected);
    // Compared by size and not as C strings, because OSC pads with zero bytes and a comparison
    // would end at the first.
    EXPECT_EQ(std::string(packet, request.size), std::string(expected, size));

    const korvane::monitor::SendRequest bare = korvane::monitor::BuildRequestedPacket(
        R"({"to":"127.0.0.1:9100","address":"/x"})", allowed, 1, packet, sizeof packet);
    // Without types the packet still carries an empty type tag string. "/x" and its ending zero
    // are padded to 4 bytes, and so is the lone comma, which makes 8.
    EXPECT_EQ(std::string(packet, bare.size), std::string("/x\0\0,\0\0\0", 8));

    // The later rows have an allowed destination and one fault each: a value that does not fit its
    // type, a value without types, a JSON number where a string is expected, an address without
    // its slash.
    for (const char* refused : {
             R"({"to":"127.0.0.1:9102","address":"/a"})",  // not allowed
             R"({"to":"localhost:9100","address":"/a"})",  // not the text the page was given
             R"({"address":"/a"})",
             R"({"to":"127.0.0.1:9100","address":"/a","types":"i","values":["x"]})",
             R"({"to":"127.0.0.1:9100","address":"/a","values":["1"]})",
             R"({"to":"127.0.0.1:9100","address":"/a","types":"i","values":[1]})",
             R"({"to":"127.0.0.1:9100","address":"a"})",
             R"(not json)",
         }) {
        EXPECT_THROW(
            korvane::monitor::BuildRequestedPacket(refused, allowed, 1, packet, sizeof packet),
            korvane::tools::UsageError)
            << refused;
    }
}

}  // namespace
