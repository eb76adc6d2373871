#include "programs/tools/SendCommand.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "programs/tools/UsageError.h"

namespace {

// Stands for the clock in "now" time tags and --delay.
constexpr osc::TimeTag kNow = 0xE0000000'80000000u;

std::vector<const char*> Argv(const std::vector<std::string>& arguments) {
    // The entry for the program's name comes first, so the arguments under test start at index 1.
    std::vector<const char*> argv{"korvane-send"};
    for (const std::string& a : arguments) {
        // These pointers refer to the caller's strings, so the result must not be used after those
        // strings are gone or changed.
        argv.push_back(a.c_str());
    }
    return argv;
}

korvane::tools::SendCommand Parse(const std::vector<std::string>& arguments) {
    const std::vector<const char*> argv = Argv(arguments);
    return korvane::tools::ParseSendArguments(static_cast<int>(argv.size()), argv.data());
}

std::string Hex(const char* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < size; ++i) {
        // Where char is signed, the byte 0xe9 is negative, and shifting it would give a negative
        // index into kDigits. As unsigned it gives 14 and 9, hence "e9".
        const auto byte = static_cast<unsigned char>(data[i]);
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0xF];
    }
    return hex;
}

// The datagram for the arguments, in hex.
std::string DatagramHex(const std::vector<std::string>& arguments) {
    const korvane::tools::SendCommand command = Parse(arguments);
    std::vector<char> buffer(korvane::tools::kMaximumDatagramSize);
    const std::size_t size =
        korvane::tools::BuildSendPacket(command, kNow, buffer.data(), buffer.size());
    return Hex(buffer.data(), size);
}

struct BytesRow {
    std::vector<std::string> arguments;  // after the program's name
    const char* hex;                     // the whole datagram, spaces ignored
};

std::string WithoutSpaces(const char* text) {
    // Lets the expected datagrams be written in groups of four bytes, while DatagramHex gives
    // unbroken digits.
    std::string s;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != ' ') {
            s += *p;
        }
    }
    return s;
}

TEST(SendCommand, ArgumentsGiveExactlyTheseDatagrams) {
    const std::vector<BytesRow> rows = {
        // No TYPES, and empty TYPES: the comma alone, as oscsend writes it.
        {{"h", "1", "/a"}, "2f610000 2c000000"},
        {{"h", "1", "/a", ""}, "2f610000 2c000000"},
        {{"h", "1", "/a", "i", "-2147483648"}, "2f610000 2c690000 80000000"},
        {{"h", "1", "/a", "i", "+7"}, "2f610000 2c690000 00000007"},
        {{"h", "1", "/a", "h", "-9223372036854775808"}, "2f610000 2c680000 80000000 00000000"},
        {{"h", "1", "/a", "h", "4294967296"}, "2f610000 2c680000 00000001 00000000"},
        {{"h", "1", "/a", "f", "0.5"}, "2f610000 2c660000 3f000000"},
        {{"h", "1", "/a", "f", "-0"}, "2f610000 2c660000 80000000"},
        {{"h", "1", "/a", "f", ".5"}, "2f610000 2c660000 3f000000"},
        {{"h", "1", "/a", "f", "5."}, "2f610000 2c660000 40a00000"},
        {{"h", "1", "/a", "f", "1e40"}, "2f610000 2c660000 7f800000"},
        {{"h", "1", "/a", "f", "-1e40"}, "2f610000 2c660000 ff800000"},
        {{"h", "1", "/a", "f", "1e-50"}, "2f610000 2c660000 00000000"},
        {{"h", "1", "/a", "f", "-1e-50"}, "2f610000 2c660000 80000000"},
        {{"h", "1", "/a", "f", "8e-46"}, "2f610000 2c660000 00000001"},
        {{"h", "1", "/a", "f", "3.4028235e38"}, "2f610000 2c660000 7f7fffff"},
        {{"h", "1", "/a", "f", "0.000000000000000000000000000000000000000000000000001e51"},
         "2f610000 2c660000 3f800000"},
        {{"h", "1", "/a", "f", "nan"}, "2f610000 2c660000 7fc00000"},
        {{"h", "1", "/a", "f", "inf"}, "2f610000 2c660000 7f800000"},
        {{"h", "1", "/a", "f", "-inf"}, "2f610000 2c660000 ff800000"},
        {{"h", "1", "/a", "d", "0.1"}, "2f610000 2c640000 3fb99999 9999999a"},
        {{"h", "1", "/a", "d", "1e400"}, "2f610000 2c640000 7ff00000 00000000"},
        {{"h", "1", "/a", "d", "-2e-324"}, "2f610000 2c640000 80000000 00000000"},
        {{"h", "1", "/a", "d", "4.9e-324"}, "2f610000 2c640000 00000000 00000001"},
        {{"h", "1", "/a", "d", "nan"}, "2f610000 2c640000 7ff80000 00000000"},
        // Strings: padded to four with at least one NUL; the empty one is four NULs.
        {{"h", "1", "/a", "s", ""}, "2f610000 2c730000 00000000"},
        {{"h", "1", "/a", "s", "abc"}, "2f610000 2c730000 61626300"},
        {{"h", "1", "/a", "S", "abcd"}, "2f610000 2c530000 61626364 00000000"},
        {{"h", "1", "/a", "c", "A"}, "2f610000 2c630000 00000041"},
        {{"h", "1", "/a", "c", "\xe9"}, "2f610000 2c630000 000000e9"},
        {{"h", "1", "/a", "m", "01a0Ff7e"}, "2f610000 2c6d0000 01a0ff7e"},
        {{"h", "1", "/a", "r", "ff000080"}, "2f610000 2c720000 ff000080"},
        {{"h", "1", "/a", "b", ""}, "2f610000 2c620000 00000000"},
        {{"h", "1", "/a", "b", "010203"}, "2f610000 2c620000 00000003 01020300"},
        {{"h", "1", "/a", "b", "01020304"}, "2f610000 2c620000 00000004 01020304"},
        {{"h", "1", "/a", "t", "immediate"}, "2f610000 2c740000 00000000 00000001"},
        {{"h", "1", "/a", "t", "now"}, "2f610000 2c740000 e0000000 80000000"},
        {{"h", "1", "/a", "t", "DEADBEEF.00000002"}, "2f610000 2c740000 deadbeef 00000002"},
        {{"h", "1", "/a", "TFNI"}, "2f610000 2c54464e 49000000"},
        // Arrays: the brackets take no value, and nest.
        {{"h", "1", "/a", "[]"}, "2f610000 2c5b5d00"},
        {{"h", "1", "/a", "i[f[s]]", "1", "0.5", "x"},
         "2f610000 2c695b66 5b735d5d 00000000 00000001 3f000000 78000000"},
        // Values and value-less tags interleaved.
        {{"h", "1", "/ab", "iTs", "1", "x"}, "2f616200 2c695473 00000000 00000001 78000000"},
        // Values that look like options, after HOST.
        {{"h", "1", "/a", "is", "-5", "--bundle"},
         "2f610000 2c697300 fffffffb 2d2d6275 6e646c65 00000000"},
        // --bundle: the immediate tag; --delay: now plus the seconds in 2^-32 units.
        {{"--bundle", "h", "1", "/a", "i", "1"},
         "2362756e 646c6500 00000000 00000001 0000000c 2f610000 2c690000 00000001"},
        {{"--delay", "1.5", "h", "1", "/a"},
         "2362756e 646c6500 e0000002 00000000 00000008 2f610000 2c000000"},
        {{"--delay=0", "h", "1", "/a"},
         "2362756e 646c6500 e0000000 80000000 00000008 2f610000 2c000000"},
        {{"--interface", "127.0.0.1", "h", "1", "/a"}, "2f610000 2c000000"},
        // Several messages, separated by ',': one bundle, immediate unless --delay; a ','
        // that a type takes as its value is a value.
        {{"h", "1", "/a", "i", "1", ",", "/b"},
         "2362756e 646c6500 00000000 00000001 0000000c 2f610000 2c690000 00000001"
         " 00000008 2f620000 2c000000"},
        {{"h", "1", "/a", ",", "/b", "s", ","},
         "2362756e 646c6500 00000000 00000001 00000008 2f610000 2c000000"
         " 0000000c 2f620000 2c730000 2c000000"},
        {{"--delay", "1.5", "h", "1", "/a", ",", "/b"},
         "2362756e 646c6500 e0000002 00000000 00000008 2f610000 2c000000"
         " 00000008 2f620000 2c000000"},
        {{"h", "1", "/a", "s", ","}, "2f610000 2c730000 2c000000"},
        // A URL for HOST PORT.
        {{"osc.udp://localhost:9000", "/a"}, "2f610000 2c000000"},
        {{"--bundle", "osc.udp://127.0.0.1:9000/", "/a", ",", "/b"},
         "2362756e 646c6500 00000000 00000001 00000008 2f610000 2c000000"
         " 00000008 2f620000 2c000000"},
    };
    for (const BytesRow& row : rows) {
        std::string arguments;
        for (const std::string& a : row.arguments) {
            arguments += " '" + a + "'";
        }
        SCOPED_TRACE(arguments);
        EXPECT_EQ(DatagramHex(row.arguments), WithoutSpaces(row.hex));
    }
}

TEST(SendCommand, OptionsAndDestination) {
    const korvane::tools::SendCommand plain = Parse({"example.org", "9000", "/a"});
    EXPECT_EQ(plain.action, korvane::tools::SendCommand::Action::kSend);
    EXPECT_EQ(plain.wrap, korvane::tools::SendCommand::Wrap::kNone);
    EXPECT_EQ(plain.host, "example.org");
    EXPECT_EQ(plain.port, 9000);
    EXPECT_FALSE(plain.interfaceAddress.has_value());
    EXPECT_FALSE(plain.multicastTtl.has_value());

    const korvane::tools::SendCommand multicast =
        Parse({"--interface=127.0.0.1", "--ttl", "0", "239.1.2.3", "65535", "/a"});
    EXPECT_EQ(multicast.interfaceAddress, 0x7F000001u);
    EXPECT_EQ(multicast.multicastTtl, 0);
    EXPECT_EQ(Parse({"--ttl=255", "h", "1", "/a"}).multicastTtl, 255);
    EXPECT_EQ(multicast.port, 65535);

    EXPECT_EQ(Parse({"--help"}).action, korvane::tools::SendCommand::Action::kHelp);
    EXPECT_EQ(Parse({"--bundle", "--version", "x"}).action,
              korvane::tools::SendCommand::Action::kVersion);

    const korvane::tools::SendCommand url = Parse({"osc.udp://example.org:7000", "/a"});
    EXPECT_EQ(url.host, "example.org");
    EXPECT_EQ(url.port, 7000);
    EXPECT_EQ(Parse({"osc.udp://:7000", "/a"}).host, "127.0.0.1");
    // IPv6: without brackets for the lookup, from a URL and from HOST in brackets or not.
    EXPECT_EQ(Parse({"osc.udp://[::1]:7000", "/a"}).host, "::1");
    EXPECT_EQ(Parse({"osc.udp://[fe80::1%1]:7000", "/a"}).host, "fe80::1%1");
    EXPECT_EQ(Parse({"[::1]", "7000", "/a"}).host, "::1");
    EXPECT_EQ(Parse({"::1", "7000", "/a"}).host, "::1");

    EXPECT_FALSE(url.tcp);

    // osc.tcp: one connection, framed with a length prefix unless told.
    const korvane::tools::SendCommand tcp = Parse({"osc.tcp://example.org:3032", "/a"});
    EXPECT_TRUE(tcp.tcp);
    EXPECT_EQ(tcp.host, "example.org");
    EXPECT_EQ(tcp.port, 3032);
    EXPECT_EQ(tcp.framing, StreamFraming::kLengthPrefix);
    EXPECT_EQ(Parse({"--framing", "slip", "osc.tcp://h:1", "/a"}).framing, StreamFraming::kSlip);
    EXPECT_EQ(Parse({"--framing=length", "osc.tcp://h:1", "/a"}).framing,
              StreamFraming::kLengthPrefix);

    const korvane::tools::SendCommand replay =
        Parse({"--replay", "dump.txt", "--speed=2.5", "--ttl", "0", "osc.udp://h:1"});
    EXPECT_EQ(replay.action, korvane::tools::SendCommand::Action::kReplay);
    EXPECT_EQ(replay.replayFile, "dump.txt");
    EXPECT_EQ(replay.speed, 2.5);
    EXPECT_EQ(replay.multicastTtl, 0);
    EXPECT_TRUE(replay.messages.empty());
    EXPECT_EQ(Parse({"--replay", "d", "h", "9"}).speed, 1.0);
}

// One refused command line and the complete text expected from what().
struct UsageRow {
    std::vector<std::string> arguments;
    const char* message;
};

// Every usage error names what is wrong, and the argument at fault.
TEST(SendCommand, UsageErrorsNameTheBadArgument) {
    const std::vector<UsageRow> rows = {
        {{}, "missing HOST"},
        {{"h"}, "missing PORT"},
        {{"h", "1"}, "missing ADDRESS"},
        {{"h", "0", "/a"}, "bad PORT '0': a number from 1 to 65535"},
        {{"h", "65536", "/a"}, "bad PORT '65536': a number from 1 to 65535"},
        {{"h", "+80", "/a"}, "bad PORT '+80': a number from 1 to 65535"},
        {{"h", "80x", "/a"}, "bad PORT '80x': a number from 1 to 65535"},
        {{"h", "1", "a"}, "bad ADDRESS 'a': it must begin with '/'"},
        {{"h", "1", ""}, "bad ADDRESS '': it must begin with '/'"},
        {{"--verbose", "h", "1", "/a"}, "unknown option '--verbose'"},
        {{"-5", "h", "1", "/a"}, "unknown option '-5'"},
        {{"--bundle=yes", "h", "1", "/a"}, "unknown option '--bundle=yes'"},
        {{"--bundle", "--delay", "1", "h", "1", "/a"},
         "--bundle and --delay cannot be used together"},
        {{"--delay"}, "option --delay needs a value"},
        {{"--delay", "-1", "h", "1", "/a"},
         "bad --delay value '-1': a decimal number of seconds, 0 to 2147483647"},
        {{"--delay", "-0", "h", "1", "/a"},
         "bad --delay value '-0': a decimal number of seconds, 0 to 2147483647"},
        {{"--delay", "inf", "h", "1", "/a"},
         "bad --delay value 'inf': a decimal number of seconds, 0 to 2147483647"},
        {{"--delay", "1s", "h", "1", "/a"},
         "bad --delay value '1s': a decimal number of seconds, 0 to 2147483647"},
        {{"--interface", "localhost", "h", "1", "/a"},
         "bad --interface value 'localhost': an IPv4 address such as 127.0.0.1"},
        {{"--interface", "127.0.0.256", "h", "1", "/a"},
         "bad --interface value '127.0.0.256': an IPv4 address such as 127.0.0.1"},
        {{"--ttl", "256", "h", "1", "/a"}, "bad --ttl value '256': a number from 0 to 255"},
        {{"--ttl", "-1", "h", "1", "/a"}, "bad --ttl value '-1': a number from 0 to 255"},
        {{"--ttl"}, "option --ttl needs a value"},
        {{"h", "1", "/a", "ix", "1", "2"}, "unknown type 'x' in TYPES 'ix'"},
        {{"h", "1", "/a", "[i", "1"}, "'[' without its ']' in TYPES '[i'"},
        {{"h", "1", "/a", "[]]"}, "']' without its '[' in TYPES '[]]'"},
        {{"h", "1", "/a", "]["}, "']' without its '[' in TYPES ']['"},
        {{"h", "1", "/a", std::string(17, '[') + std::string(17, ']')},
         "arrays nested deeper than 16 in TYPES '[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]'"},
        {{"h", "1", "/a", "i"}, "missing value for type 'i' of TYPES 'i'"},
        {{"h", "1", "/a", "Ts", "a", "b"}, "extra value 'b' after the values of TYPES 'Ts'"},
        {{"h", "1", "/a", "i", ""},
         "bad value '' for type 'i': a decimal int32 (-2147483648 to 2147483647)"},
        {{"h", "1", "/a", "i", " 5"},
         "bad value ' 5' for type 'i': a decimal int32 (-2147483648 to 2147483647)"},
        {{"h", "1", "/a", "i", "2147483648"},
         "bad value '2147483648' for type 'i': a decimal int32 (-2147483648 to 2147483647)"},
        {{"h", "1", "/a", "i", "0x10"},
         "bad value '0x10' for type 'i': a decimal int32 (-2147483648 to 2147483647)"},
        {{"h", "1", "/a", "h", "9223372036854775808"},
         "bad value '9223372036854775808' for type 'h': a decimal int64"},
        {{"h", "1", "/a", "f", "0x10"},
         "bad value '0x10' for type 'f': a decimal number, nan, inf or -inf"},
        {{"h", "1", "/a", "f", "1e"},
         "bad value '1e' for type 'f': a decimal number, nan, inf or -inf"},
        {{"h", "1", "/a", "f", "1.5 "},
         "bad value '1.5 ' for type 'f': a decimal number, nan, inf or -inf"},
        {{"h", "1", "/a", "d", "infinity"},
         "bad value 'infinity' for type 'd': a decimal number, nan, inf or -inf"},
        {{"h", "1", "/a", "d", "."},
         "bad value '.' for type 'd': a decimal number, nan, inf or -inf"},
        {{"h", "1", "/a", "c", ""}, "bad value '' for type 'c': exactly one byte"},
        {{"h", "1", "/a", "c", "AB"}, "bad value 'AB' for type 'c': exactly one byte"},
        {{"h", "1", "/a", "m", "0102030"},
         "bad value '0102030' for type 'm': exactly 8 hexadecimal digits"},
        {{"h", "1", "/a", "r", "010203040"},
         "bad value '010203040' for type 'r': exactly 8 hexadecimal digits"},
        {{"h", "1", "/a", "m", "0102030g"},
         "bad value '0102030g' for type 'm': exactly 8 hexadecimal digits"},
        {{"h", "1", "/a", "b", "123"},
         "bad value '123' for type 'b': an even number of hexadecimal digits"},
        {{"h", "1", "/a", "b", "zz"},
         "bad value 'zz' for type 'b': an even number of hexadecimal digits"},
        {{"h", "1", "/a", "t", "1.5"},
         "bad value '1.5' for type 't': immediate, now, or SECONDS.FRACTION as 8 and 8 "
         "hexadecimal digits"},
        // A value cannot add a line to the message or reach the terminal as a control:
        // controls, bytes that are not UTF-8 and bidirectional controls as \xNN, the rest,
        // valid UTF-8 too, as given.
        {{"h", "1", "/a", "i", "5\n\x1b[2Jkorvane-send: sent \\o/"},
         "bad value '5\\x0A\\x1B[2Jkorvane-send: sent \\o/' for type 'i': a decimal int32 "
         "(-2147483648 to 2147483647)"},
        {{"h", "1", "/a", "c", "\xe2\x80\xae\xff\xc2\x9b\xc3\xa9"},
         "bad value '\\xE2\\x80\\xAE\\xFF\\xC2\\x9B\xc3\xa9' for type 'c': exactly one byte"},
        {{"h", "1", "/a", "\xc3\xa9"}, "unknown type '\\xC3' in TYPES '\xc3\xa9'"},
        {{"h", "1", "/a", ","}, "missing ADDRESS after ','"},
        {{"h", "1", "/a", "i", "1", ","}, "missing ADDRESS after ','"},
        {{"h", "1", "/a", "i", "1", ",", "b"}, "bad ADDRESS 'b': it must begin with '/'"},
        {{"h", "1", "/a", "i", "1", "2", ",", "/b"},
         "extra value '2' after the values of TYPES 'i'"},
        {{"osc.unix://h:1", "/a"},
         "URL 'osc.unix://h:1': scheme 'osc.unix' is not supported yet; only osc.udp://HOST:PORT "
         "and osc.tcp://HOST:PORT"},
        {{"http://h:1", "/a"},
         "URL 'http://h:1': scheme 'http' is not supported; only osc.udp://HOST:PORT and "
         "osc.tcp://HOST:PORT"},
        {{"osc.tcp://h", "/a"}, "URL 'osc.tcp://h': no port; the form is osc.tcp://HOST:PORT"},
        {{"--framing", "slip", "h", "1", "/a"}, "--framing is for osc.tcp:// destinations only"},
        {{"--framing", "detect", "osc.tcp://h:1", "/a"},
         "bad --framing value 'detect': length or slip"},
        {{"--ttl", "0", "osc.tcp://h:1", "/a"}, "--ttl is for UDP destinations only"},
        {{"osc.udp://[example.org]:9000", "/a"},
         "URL 'osc.udp://[example.org]:9000': bad IPv6 address 'example.org'"},
        {{"osc.udp://h", "/a"}, "URL 'osc.udp://h': no port; the form is osc.udp://HOST:PORT"},
        {{"osc.udp://h:0", "/a"}, "URL 'osc.udp://h:0': bad port '0': a number from 1 to 65535"},
        {{"osc.udp://h:1"}, "missing ADDRESS"},
        {{"--replay", "f", "h", "1", "/a"},
         "extra argument '/a' after the destination: --replay takes the messages from FILE"},
        {{"--replay", "f", "--bundle", "h", "1"},
         "--bundle cannot be used with --replay: the dump says what was bundled"},
        {{"--speed", "2", "h", "1", "/a"}, "--speed is for --replay only"},
        {{"--replay", "f", "--speed", "0", "h", "1"},
         "bad --speed value '0': a decimal number greater than 0"},
        {{"--replay", "f", "--speed", "inf", "h", "1"},
         "bad --speed value 'inf': a decimal number greater than 0"},
        {{"h", "1", "/a", "t", "00000000:00000001"},
         "bad value '00000000:00000001' for type 't': immediate, now, or SECONDS.FRACTION as "
         "8 and 8 hexadecimal digits"},
    };
    for (const UsageRow& row : rows) {
        std::string arguments;
        for (const std::string& a : row.arguments) {
            arguments += " '" + a + "'";
        }
        SCOPED_TRACE(arguments);
        try {
            Parse(row.arguments);
            ADD_FAILURE() << "no usage error";
        } catch (const korvane::tools::UsageError& error) {
            EXPECT_STREQ(error.what(), row.message);
        }
    }
}

// The largest message that fits one datagram is sent; one byte of string more is a usage
// error, in a bundle too, whose header takes 20 bytes of the room.
TEST(SendCommand, MessageTooLargeForOneDatagram) {
    // "/a" (4 bytes), ",s" (4) and a string of n bytes with 1 to 4 NULs: 65504 bytes for
    // n = 65495, and 65508 for one more.
    const std::string fits(65495, 'x');
    EXPECT_EQ(DatagramHex({"h", "1", "/a", "s", fits}).size() / 2, 65504u);
    const std::string tooLong(65496, 'x');
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"h", "1", "/a", "s", tooLong},
          std::vector<std::string>{"--bundle", "h", "1", "/a", "s", fits}}) {
        try {
            DatagramHex(arguments);
            ADD_FAILURE() << "no usage error";
        } catch (const korvane::tools::UsageError& error) {
            EXPECT_STREQ(error.what(), "message too large for one datagram (at most 65507 bytes)");
        }
    }
}

}  // namespace
