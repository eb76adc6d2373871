/*
 * Checks that ValidatePacket accepts well-formed datagrams and refuses malformed ones with the
 * right exception type and text, however deep the fault lies. Each table row is turned from text
 * into bytes and validated once; a row either expects no exception or names the message and which
 * of the two error types carries it.
 */
#include "osc/OscPacketValidation.h"

#include <gtest/gtest.h>

#include <string>

#include "osc/OscException.h"
#include "tests/support/ExactBytes.h"

namespace {

using korvane_test::ExactBytes;

#define HEADER "'#bundle' 00 00000000 00000001 "

struct ValidationCase {
    const char* name;
    const char* bytes;
    const char* error;  // null when valid
    // Selects the expected type: MalformedBundleException when true, MalformedMessageException
    // when false. It is not looked at when error is null.
    bool bundleError;
};

TEST(ValidatePacket, ChecksEveryNestedElement) {
    // Several rows put the fault behind valid elements, so a check that stopped early would miss
    // it. The nested size 0x28 is 40 bytes: a 16-byte header and two elements of 4 + 8 each.
    // '#bundlx' still counts as a bundle because of its '#', and so fails on the marker.
    const ValidationCase cases[] = {
        {"one message", "'/m' 0000 ',f' 0000 3F000000", nullptr, false},
        {"empty bundle", HEADER, nullptr, false},
        {"nested bundles",
         HEADER "00000008 '/a' 0000 ',' 000000"
                "00000028 '#bundle' 00 00000000 00000002"
                "         00000008 '/b' 0000 ',' 000000"
                "         00000008 '/c' 0000 ',' 000000",
         nullptr, false},
        {"last nested message malformed",
         HEADER "00000008 '/a' 0000 ',' 000000"
                "00000028 '#bundle' 00 00000000 00000002"
                "         00000008 '/b' 0000 ',' 000000"
                "         00000008 '/c' 0000 ',x' 0000",
         "unknown type tag", false},
        {"last message's argument missing",
         HEADER "00000008 '/a' 0000 ',' 000000 00000008 '/b' 0000 ',i' 0000",
         "arguments exceed message size", false},
        {"empty element", HEADER "00000008 '/a' 0000 ',' 000000 00000000",
         "zero length messages not permitted", false},
        {"nested bundle's framing",
         HEADER "00000008 '/a' 0000 ',' 000000"
                "00000014 '#bundle' 00 00000000 00000002 00000004",
         "packet too short for bundle element", true},
        {"nested bundle's marker", HEADER "00000010 '#bundlx' 00 00000000 00000002",
         "bad bundle address pattern", true},
        {"top-level framing", HEADER "00000010 '/a' 0000 ',' 000000",
         "packet too short for bundle element", true},
        {"message alone", "'/abc'", "unterminated address pattern", false},
        {"empty datagram", "", "zero length messages not permitted", false},
    };
    for (const ValidationCase& c : cases) {
        const ExactBytes bytes(c.bytes);
        if (c.error == nullptr) {
            EXPECT_NO_THROW(osc::ValidatePacket(bytes.Data(), bytes.Size())) << c.name;
            continue;
        }
        try {
            osc::ValidatePacket(bytes.Data(), bytes.Size());
            // Reached only if the call returned normally; without it a malformed packet that was
            // accepted would pass unnoticed.
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const osc::MalformedBundleException& e) {
            // The type is checked as well as the text, so the right words in the wrong exception
            // still fail.
            EXPECT_TRUE(c.bundleError) << c.name;
            EXPECT_STREQ(e.what(), c.error) << c.name;
        } catch (const osc::MalformedMessageException& e) {
            EXPECT_FALSE(c.bundleError) << c.name;
            EXPECT_STREQ(e.what(), c.error) << c.name;
        }
    }
}

TEST(ValidatePacket, NegativeSizeIsRefused) {
    // These 16 bytes are a valid empty bundle, accepted in the table above, so the refusal can
    // only come from the size, which is their length negated.
    const ExactBytes bytes(HEADER);
    EXPECT_THROW(osc::ValidatePacket(bytes.Data(), -16), osc::MalformedMessageException);
}

}  // namespace
