/*
 * Checks how the command line of korvane-dump becomes a DumpCommand, and which text a wrong one
 * gives. Each case goes through Parse, which builds an argument array as main would receive it and
 * hands it to ParseDumpArguments. The first two tests read the fields of the returned command, for
 * IPv4 and general options and then for IPv6; the last expects a UsageError and compares its whole
 * message. The cases share no state, so their order does not matter.
 */
#include "programs/tools/DumpCommand.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// The array holds pointers into the strings of arguments, so these must stay alive and unchanged
// until ParseDumpArguments returns. The reference to const guarantees that even for a braced list
// at the call, which lives to the end of the full expression.
korvane::tools::DumpCommand Parse(const std::vector<std::string>& arguments) {
    // The program name takes slot 0, so the count passed on is one more than the number of
    // arguments: Parse({"9000"}) passes 2, and an empty list still passes 1.
    std::vector<const char*> argv{"korvane-dump"};
    for (const std::string& a : arguments) {
        argv.push_back(a.c_str());
    }
    return korvane::tools::ParseDumpArguments(static_cast<int>(argv.size()), argv.data());
}

TEST(DumpCommand, OptionsBeforeThePort) {
    // Kept for the whole test: the later checks on plain show that a field set by some option or
    // URL stays unset when only a port is given.
    const korvane::tools::DumpCommand plain = Parse({"9000"});
    EXPECT_EQ(plain.action, korvane::tools::DumpCommand::Action::kListen);
    EXPECT_FALSE(plain.immediate);
    EXPECT_FALSE(plain.stats);
    EXPECT_FALSE(plain.bindAddress.has_value());
    EXPECT_FALSE(plain.multicastGroup.has_value());
    EXPECT_EQ(plain.port, 9000);

    // Covers both spellings of an option's value, as the next argument and after '=', and the
    // lowest port allowed. The part after '@' goes to multicastInterface, apart from the group.
    const korvane::tools::DumpCommand all = Parse(
        {"--immediate", "--stats", "--bind", "127.0.0.1", "--multicast=239.0.0.9@127.0.0.1", "1"});
    EXPECT_TRUE(all.immediate);
    EXPECT_TRUE(all.stats);
    EXPECT_EQ(all.bindAddress, 0x7F000001u);
    EXPECT_EQ(all.multicastGroup, 0xEF000009u);
    EXPECT_EQ(all.multicastInterface, 0x7F000001u);
    EXPECT_EQ(all.port, 1);
    // No horizon differs from a horizon of zero, which is why the field is optional; --horizon=0
    // below must give a value.
    EXPECT_FALSE(all.horizonUs.has_value());
    EXPECT_FALSE(all.dropLate);

    const korvane::tools::DumpCommand policies =
        Parse({"--horizon", "2.5", "--late", "drop", "9000"});
    // Seconds become whole microseconds, with fractions accepted: 2.5 * 1000000 = 2500000.
    EXPECT_EQ(policies.horizonUs, 2500000);
    EXPECT_TRUE(policies.dropLate);
    EXPECT_FALSE(Parse({"--late=deliver", "--horizon=0", "9000"}).dropLate);
    EXPECT_EQ(Parse({"--horizon=0", "9000"}).horizonUs, 0);

    // The highest port, and a group without '@', which leaves the interface unset rather than
    // zero.
    const korvane::tools::DumpCommand group = Parse({"--multicast", "224.0.0.1", "65535"});
    EXPECT_EQ(group.multicastGroup, 0xE0000001u);
    EXPECT_FALSE(group.multicastInterface.has_value());

    EXPECT_TRUE(Parse({"-T", "9"}).time);
    EXPECT_TRUE(Parse({"--time", "9"}).time);
    EXPECT_FALSE(plain.time);

    // A URL: its host is the address to bind, or the group to join; none listens on all.
    const korvane::tools::DumpCommand anyUrl = Parse({"osc.udp://:9001"});
    EXPECT_EQ(anyUrl.port, 9001);
    EXPECT_FALSE(anyUrl.bindAddress.has_value());
    EXPECT_FALSE(anyUrl.multicastGroup.has_value());
    // The slash after the port is accepted and changes nothing.
    const korvane::tools::DumpCommand bindUrl = Parse({"osc.udp://127.0.0.1:9002/"});
    EXPECT_EQ(bindUrl.bindAddress, 0x7F000001u);
    EXPECT_EQ(bindUrl.port, 9002);
    // A group in the URL fills multicastGroup only, so --bind can still give the local address.
    // With an ordinary address in the URL the two would clash, as a row of the error table shows.
    const korvane::tools::DumpCommand groupUrl =
        Parse({"--bind", "127.0.0.1", "osc.udp://239.0.0.9:9003"});
    EXPECT_EQ(groupUrl.multicastGroup, 0xEF000009u);
    EXPECT_EQ(groupUrl.bindAddress, 0x7F000001u);

    EXPECT_FALSE(plain.ipv6Bind.has_value());
    EXPECT_FALSE(plain.ipv6Group.has_value());

    // osc.tcp: connections on the port, their framing detected unless told.
    const korvane::tools::DumpCommand tcp = Parse({"osc.tcp://127.0.0.1:3032"});
    EXPECT_TRUE(tcp.tcp);
    EXPECT_EQ(tcp.port, 3032);
    EXPECT_EQ(tcp.bindAddress, 0x7F000001u);
    EXPECT_EQ(tcp.framing, StreamFraming::kDetect);
    EXPECT_FALSE(plain.tcp);
    EXPECT_EQ(Parse({"--framing", "length", "osc.tcp://:1"}).framing, StreamFraming::kLengthPrefix);
    EXPECT_EQ(Parse({"--framing=slip", "osc.tcp://:1"}).framing, StreamFraming::kSlip);

    EXPECT_EQ(Parse({"--help"}).action, korvane::tools::DumpCommand::Action::kHelp);
    EXPECT_EQ(Parse({"--version"}).action, korvane::tools::DumpCommand::Action::kVersion);
}

// IPv6 in brackets in a URL, bare after --bind and --multicast: an address to bind or a
// group (ff00::/8) to join, whose interface is its scope or follows '@'; never mixed with
// IPv4 ones.
TEST(DumpCommand, IpSixAddressesAndGroups) {
    const std::array<std::uint8_t, 16> any{};
    const std::array<std::uint8_t, 16> loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // The bytes of ff12::7 in network order: the first group gives 0xff and 0x12, the "::" stands
    // for zeros, and 7 is the last byte.
    const std::array<std::uint8_t, 16> group = {0xff, 0x12, 0, 0, 0, 0, 0, 0,
                                                0,    0,    0, 0, 0, 0, 0, 7};
    const korvane::tools::DumpCommand dual = Parse({"osc.udp://[::]:9000"});
    // ASSERT rather than EXPECT, here and below: the next line dereferences the optional, which is
    // undefined behaviour when it is empty, so the test has to stop first.
    ASSERT_TRUE(dual.ipv6Bind.has_value());
    EXPECT_EQ(dual.ipv6Bind->address6, any);
    EXPECT_FALSE(dual.bindAddress.has_value());
    EXPECT_EQ(dual.port, 9000);
    const korvane::tools::DumpCommand local = Parse({"--bind", "::1", "9001"});
    ASSERT_TRUE(local.ipv6Bind.has_value());
    EXPECT_EQ(local.ipv6Bind->address6, loopback);
    const korvane::tools::DumpCommand joined = Parse({"osc.udp://[ff12::7%4]:9002"});
    ASSERT_TRUE(joined.ipv6Group.has_value());
    // The scope after '%' is no part of the sixteen bytes; it is stored beside them in scopeId.
    EXPECT_EQ(joined.ipv6Group->address6, group);
    EXPECT_EQ(joined.ipv6Group->scopeId, 4u);
    EXPECT_FALSE(joined.ipv6Bind.has_value());
    const korvane::tools::DumpCommand atInterface = Parse({"--multicast", "ff12::7@5", "9003"});
    ASSERT_TRUE(atInterface.ipv6Group.has_value());
    EXPECT_EQ(atInterface.ipv6Group->scopeId, 5u);
    // The last --multicast counts, of either family.
    const korvane::tools::DumpCommand last =
        Parse({"--multicast", "ff12::7", "--multicast", "239.0.0.1", "9004"});
    // The later IPv4 group must also clear the IPv6 one; if both stayed set, the command would mix
    // two families.
    EXPECT_FALSE(last.ipv6Group.has_value());
    EXPECT_EQ(last.multicastGroup, 0xEF000001u);
}

// Pairs argument lists with the exact message expected. Conflicting options appear in both orders,
// as with --immediate before --late and after --horizon, so the check cannot depend on which is
// read first. The value -1 shows that an option takes the next argument even when it starts with a
// dash. Control bytes appear escaped in the message, so "9000\r\n" is quoted with \x0D\x0A.
TEST(DumpCommand, UsageErrorsNameTheBadArgument) {
    // The horizon's upper bound is 365 days: 365 * 86400 = 31536000 seconds. The value 1e9 is
    // refused, as are the negative one and the word.
    const std::vector<std::pair<std::vector<std::string>, const char*>> rows = {
        {{}, "missing PORT"},
        {{"--stats"}, "missing PORT"},
        {{"0"}, "bad PORT '0': a number from 1 to 65535"},
        {{"65536"}, "bad PORT '65536': a number from 1 to 65535"},
        {{"http"}, "bad PORT 'http': a number from 1 to 65535"},
        {{"9000\r\n"}, "bad PORT '9000\\x0D\\x0A': a number from 1 to 65535"},
        {{"9000", "9001"}, "extra argument '9001' after PORT"},
        {{"9000", "--stats"}, "extra argument '--stats' after PORT"},
        {{"--quiet", "9000"}, "unknown option '--quiet'"},
        {{"--horizon", "-1", "9000"}, "bad --horizon value '-1': seconds from 0 to 31536000"},
        {{"--horizon", "soon", "9000"}, "bad --horizon value 'soon': seconds from 0 to 31536000"},
        {{"--horizon", "1e9", "9000"}, "bad --horizon value '1e9': seconds from 0 to 31536000"},
        {{"--late", "never", "9000"}, "bad --late value 'never': deliver or drop"},
        {{"--immediate", "--late", "drop", "9000"},
         "--horizon and --late hold or drop bundles: not with --immediate"},
        {{"--horizon", "1", "--immediate", "9000"},
         "--horizon and --late hold or drop bundles: not with --immediate"},
        {{"--bind"}, "option --bind needs a value"},
        {{"--bind", "any", "9000"},
         "bad --bind value 'any': an IPv4 or IPv6 address such as 127.0.0.1 or ::1"},
        {{"--bind", "[::1]", "9000"},
         "bad --bind value '[::1]': an IPv4 or IPv6 address such as 127.0.0.1 or ::1"},
        {{"--multicast", "fe80::1", "9000"},
         "bad --multicast value 'fe80::1': an IPv6 group of ff00::/8, optionally followed by @ "
         "and the name or index of an interface"},
        {{"--multicast", "ff12::1@no-such-interface", "9000"},
         "bad --multicast value 'ff12::1@no-such-interface': an IPv6 group of ff00::/8, "
         "optionally followed by @ and the name or index of an interface"},
        {{"--bind", "::1", "osc.udp://239.0.0.1:9000"},
         "the address to bind and the group to join must be of one family"},
        {{"--multicast", "ff12::1", "osc.udp://127.0.0.1:9000"},
         "the address to bind and the group to join must be of one family"},
        {{"--bind", "::1", "osc.udp://[::2]:9000"},
         "URL 'osc.udp://[::2]:9000' and --bind both give the address"},
        {{"osc.udp://[::1:9000"}, "URL 'osc.udp://[::1:9000': no ']' after the IPv6 address"},
        {{"osc.udp://[::1]9000"},
         "URL 'osc.udp://[::1]9000': no port; the form is osc.udp://[ADDRESS]:PORT"},
        {{"osc.udp://[127.0.0.1]:9000"},
         "URL 'osc.udp://[127.0.0.1]:9000': bad IPv6 address '127.0.0.1'"},
        {{"osc.udp://[::g]:9000"}, "URL 'osc.udp://[::g]:9000': bad IPv6 address '::g'"},
        {{"osc.udp://::1:9000"},
         "URL 'osc.udp://::1:9000': bad host '::1' (an IPv6 address goes in brackets)"},
        {{"--multicast", "127.0.0.1", "9000"},
         "bad --multicast value '127.0.0.1': a group of 224.0.0.0 to 239.255.255.255, "
         "optionally followed by @ and the IPv4 address of an interface"},
        {{"--multicast", "240.0.0.1", "9000"},
         "bad --multicast value '240.0.0.1': a group of 224.0.0.0 to 239.255.255.255, "
         "optionally followed by @ and the IPv4 address of an interface"},
        {{"--multicast", "239.1.1.1@", "9000"},
         "bad interface in --multicast value '239.1.1.1@': an IPv4 address such as 127.0.0.1"},
        {{"osc.unix://:9000"},
         "URL 'osc.unix://:9000': scheme 'osc.unix' is not supported yet; only osc.udp://HOST:PORT "
         "and osc.tcp://HOST:PORT"},
        {{"--framing", "slip", "9000"}, "--framing is for osc.tcp:// URLs only"},
        {{"--framing", "cobs", "osc.tcp://:9000"},
         "bad --framing value 'cobs': length, slip or detect"},
        {{"--multicast", "239.0.0.1", "osc.tcp://:9000"}, "--multicast is for UDP only"},
        {{"osc.udp://localhost:9000"},
         "bad host in URL 'osc.udp://localhost:9000': an address to bind or a group to join, or "
         "none"},
        {{"--bind", "127.0.0.1", "osc.udp://127.0.0.2:9000"},
         "URL 'osc.udp://127.0.0.2:9000' and --bind both give the address"},
        {{"--multicast", "239.0.0.1", "osc.udp://239.0.0.2:9000"},
         "URL 'osc.udp://239.0.0.2:9000' and --multicast both give the group"},
        {{"--time=1", "9000"}, "unknown option '--time=1'"},
        {{"--multicast", "239.1.1.1@lo", "9000"},
         "bad interface in --multicast value '239.1.1.1@lo': an IPv4 address such as "
         "127.0.0.1"},
    };
    for (const auto& [arguments, message] : rows) {
        std::string text;
        for (const std::string& a : arguments) {
            // Quotes around each argument keep its limits visible in a failure, even when it is
            // empty or ends in a line break.
            text += " '" + a + "'";
        }
        // Lasts until the end of this iteration, so each failure names its own row; the rows share
        // the same lines of code and could not be told apart otherwise.
        SCOPED_TRACE(text);
        try {
            // Only the exception matters here, so the returned command is dropped.
            Parse(arguments);
            // Reached only if Parse returned normally. The failure is not fatal, so the remaining
            // rows still run.
            ADD_FAILURE() << "no usage error";
        } catch (const korvane::tools::UsageError& error) {
            // Compares the characters; EXPECT_EQ on two C strings would compare their pointers. An
            // exception of an unrelated type is not caught here and ends the test at this row.
            EXPECT_STREQ(error.what(), message);
        }
    }
}

}  // namespace
