#include "osc/OscDispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "ip/IpEndpoint.h"
#include "osc/OscException.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscTypeTags.h"
#include "osc/OscWireFormat.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/ExactBytes.h"

namespace {

using korvane_test::ExactBytes;

// Handlers and hooks compare the endpoint's address with that of this object, so the reference
// given to OnPacket has to be handed on as it is; a copy with equal values would fail.
const IpEndpoint kSender(0x7F000001u, 57120);

// Wire bytes of a message: the address and the tags (with their comma, or none at all),
// each padded, then the argument bytes as given.
std::string Padded(const std::string& text) {
    // An OSC string ends in at least one NUL and fills whole groups of four bytes, so one to four
    // NULs are added: "/a" gets 2 and becomes 4 bytes, while "/abc" gets 4 and becomes 8.
    return text + std::string(4 - text.size() % 4, '\0');
}
std::string Message(const std::string& address, const char* tags = ",",
                    const std::string& arguments = "") {
    // Null `tags` leaves the type-tag string out altogether, whereas "," writes one that announces
    // no arguments. The arguments get no padding here, so callers pass whole four-byte values.
    return Padded(address) + (tags != nullptr ? Padded(tags) : "") + arguments;
}
std::string Bundle(const std::vector<std::string>& elements) {
    // The length is given because the literal holds NULs: 8 bytes of marker, then a big-endian
    // time tag of 1 in bytes 8 to 15.
    std::string bytes("#bundle\0\0\0\0\0\0\0\0\1", 16);
    for (const std::string& element : elements) {
        char size[4];
        // The size field counts the element without its own four bytes: Message("/a") is 4 bytes
        // of address and 4 of tags, so 00 00 00 08 goes before it.
        osc::WriteBigEndian32(size, static_cast<std::uint32_t>(element.size()));
        bytes.append(size, 4).append(element);
    }
    return bytes;
}
const std::string kFloat("\x3F\0\0\0", 4);  // 0.5
const std::string kInt("\0\0\0\x07", 4);    // 7

// Records, as one line per call, every handler call, unmatched message and error.
class RecordingDispatcher : public osc::Dispatcher {
public:
    // A method whose calls are recorded as "<name> <address>".
    MethodId Record(const std::string& name, const std::string& address) {
        return AddMethod(address, Recorder(name));
    }
    MethodId Record(const std::string& name, const std::string& address,
                    const std::string& typeTags) {
        return AddMethod(address, typeTags, Recorder(name));
    }
    Handler Recorder(const std::string& name) {
        // The handler captures `this`, so it may only run while this dispatcher lives. It records
        // the address of the message, not of the method, which is why a method on "/synth/3/freq"
        // can show up as "A /synth/?/freq".
        return [this, name](const osc::InboundMessage& message, const IpEndpoint& endpoint) {
            EXPECT_EQ(&endpoint, &kSender);
            calls.push_back(name + " " + message.AddressPattern());
        };
    }

    std::vector<std::string> Deliver(const std::string& datagram) {
        calls.clear();
        // The copy is freed when Deliver returns, so a handler that wants to keep message bytes
        // must copy them. If OnPacket throws, nothing is returned and `calls` keeps what was
        // recorded up to then.
        const ExactBytes bytes = ExactBytes::Copy(datagram.data(), datagram.size());
        OnPacket(bytes.Data(), bytes.Size(), kSender);
        return calls;
    }

    std::vector<std::string> calls;

protected:
    void OnUnmatchedMessage(const osc::InboundMessage& message,
                            const IpEndpoint& endpoint) override {
        EXPECT_EQ(&endpoint, &kSender);
        calls.push_back(std::string("unmatched ") + message.AddressPattern());
    }
    // The base version is not called, yet tests expect ErrorCount() to rise with this override in
    // place, so the counting must not depend on the hook.
    void OnDispatchError(const osc::Exception& error, const IpEndpoint& endpoint) override {
        EXPECT_EQ(&endpoint, &kSender);
        calls.push_back(std::string("error ") + error.what());
    }
};

using Calls = std::vector<std::string>;

// Registration order holds across exact and pattern methods alike: for "/synth/3/freq" the pattern
// method B comes between the exact methods A and C. Looking up the two kinds separately is fine
// only if the results are merged by age.
TEST(Dispatcher, EveryMatchingMethodInTheOrderAdded) {
    RecordingDispatcher d;
    d.Record("A", "/synth/3/freq");
    d.Record("B", "/synth/*/freq");
    d.Record("C", "/synth/3/freq");
    d.Record("D", "/synth/3/*");
    d.Record("E", "/synth/4/freq");
    d.Record("F", "/synth/{3,4}/gate");
    d.Record("G", "/synth/3/freq/x");
    d.Record("H", "/synth/30/freq");
    const struct {
        const char* address;
        Calls calls;
    } cases[] = {
        // Literal addresses: the exact methods, and the pattern methods matching them.
        {"/synth/3/freq",
         {"A /synth/3/freq", "B /synth/3/freq", "C /synth/3/freq", "D /synth/3/freq"}},
        {"/synth/4/freq", {"B /synth/4/freq", "E /synth/4/freq"}},
        {"/synth/4/gate", {"F /synth/4/gate"}},
        {"/synth/3/gate", {"D /synth/3/gate", "F /synth/3/gate"}},
        {"/synth/5/pan", {"unmatched /synth/5/pan"}},
        // Patterns in the message: matched against the exact methods; the pattern methods
        // take the message's address literally.
        {"/synth/?/freq",
         {"A /synth/?/freq", "B /synth/?/freq", "C /synth/?/freq", "E /synth/?/freq"}},
        {"/synth/[34]/freq",
         {"A /synth/[34]/freq", "B /synth/[34]/freq", "C /synth/[34]/freq", "E /synth/[34]/freq"}},
        {"/synth/3*/freq",
         {"A /synth/3*/freq", "B /synth/3*/freq", "C /synth/3*/freq", "H /synth/3*/freq"}},
        {"/*/3/freq", {"A /*/3/freq", "C /*/3/freq"}},
        {"/synth/3/{freq,pan}",
         {"A /synth/3/{freq,pan}", "C /synth/3/{freq,pan}", "D /synth/3/{freq,pan}"}},
        {"/synth/?/gate", {"unmatched /synth/?/gate"}},
        // Malformed as a pattern, so no exact method takes it; taken literally it matches.
        {"/synth/[3/freq", {"B /synth/[3/freq"}},
        {"synth/3/freq", {"unmatched synth/3/freq"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(d.Deliver(Message(c.address)), c.calls) << c.address;
    }
    // Neither an unmatched message nor an address that is malformed as a pattern counts as an
    // error.
    EXPECT_EQ(d.ErrorCount(), 0u);
}

// The exact table is found by a hash of the address read from the message a word at a
// time, and a pattern by its first pattern character; both at every length and position
// around the words' boundaries, in messages with a type-tag string and without one.
TEST(Dispatcher, AddressesOfEveryLengthAreFoundExactlyAndAsPatterns) {
    RecordingDispatcher d;
    std::vector<std::string> addresses;
    for (std::size_t length = 1; length <= 25; ++length) {
        std::string address = "/";
        for (std::size_t i = 1; i < length; ++i) {
            address += static_cast<char>('a' + i % 26);
        }
        addresses.push_back(address);
        d.Record("M" + std::to_string(length), address);
    }
    // With an argument the address is read up to its padded end; without one (no type
    // tags, or a comma alone) it is measured first.
    const struct {
        const char* tags;
        std::string arguments;
    } forms[] = {{",i", kInt}, {",", ""}, {nullptr, ""}};
    for (const std::string& address : addresses) {
        const std::string name = "M" + std::to_string(address.size());
        for (const auto& form : forms) {
            const auto deliver = [&](const std::string& a) {
                return d.Deliver(Message(a, form.tags, form.arguments));
            };
            EXPECT_EQ(deliver(address), Calls{name + " " + address}) << address;
            // The same length with another last character is no method's.
            if (address.size() > 1) {
                std::string other = address;
                other.back() = 'Z';
                EXPECT_EQ(deliver(other), Calls{"unmatched " + other}) << other;
            }
            // One character made a '?' takes its own method alone, wherever it stands.
            for (std::size_t k = 1; k < address.size(); ++k) {
                std::string pattern = address;
                pattern[k] = '?';
                EXPECT_EQ(deliver(pattern), Calls{name + " " + pattern}) << pattern;
            }
        }
    }
    EXPECT_EQ(d.ErrorCount(), 0u);
}

TEST(Dispatcher, TypeTagFilters) {
    RecordingDispatcher d;
    d.Record("f", "/x", "f");
    d.Record("none", "/x", "");
    d.Record("any", "/x");
    d.Record("if", "/x", "if");
    d.Record("pattern-f", "/?", "f");
    d.Record("array", "/x", "i[ff]");
    d.Record("empty-array", "/x", "[]");
    const struct {
        std::string datagram;
        Calls calls;
    } cases[] = {
        {Message("/x", ",f", kFloat), {"f /x", "any /x", "pattern-f /x"}},
        {Message("/x", ",if", kInt + kFloat), {"any /x", "if /x"}},
        {Message("/x", ",", ""), {"none /x", "any /x"}},
        {Message("/x", nullptr), {"none /x", "any /x"}},
        {Message("/x", ",i", kInt), {"any /x"}},
        {Message("/x", ",fi", kFloat + kInt), {"any /x"}},
        {Message("/?", ",f", kFloat), {"f /?", "any /?", "pattern-f /?"}},
        {Message("/y", ",i", kInt), {"unmatched /y"}},
        // Brackets are tags like the others: the filter takes exactly its own.
        {Message("/x", ",i[ff]", kInt + kFloat + kFloat), {"any /x", "array /x"}},
        {Message("/x", ",iff", kInt + kFloat + kFloat), {"any /x"}},
        {Message("/x", ",i[f]f", kInt + kFloat + kFloat), {"any /x"}},
        {Message("/x", ",[]", ""), {"any /x", "empty-array /x"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(d.Deliver(c.datagram), c.calls);
    }
    // The same filters on methods alone at their addresses, with no pattern method: the
    // address then leads straight to its method, whose filter must still be applied.
    RecordingDispatcher alone;
    alone.Record("f", "/f", "f");
    alone.Record("none", "/none", "");
    alone.Record("any", "/any");
    alone.Record("eight", "/eight", "iiiiiiii");
    const std::string eightInts = kInt + kInt + kInt + kInt + kInt + kInt + kInt + kInt;
    const struct {
        std::string datagram;
        Calls calls;
    } aloneCases[] = {
        {Message("/f", ",f", kFloat), {"f /f"}},
        {Message("/f", ",i", kInt), {"unmatched /f"}},
        {Message("/f", nullptr), {"unmatched /f"}},
        {Message("/f", ",ff", kFloat + kFloat), {"unmatched /f"}},
        {Message("/none", nullptr), {"none /none"}},
        {Message("/none", ",f", kFloat), {"unmatched /none"}},
        {Message("/any", ",if", kInt + kFloat), {"any /any"}},
        {Message("/eight", ",iiiiiiii", eightInts), {"eight /eight"}},
        {Message("/eight", ",iiiiiiif", eightInts), {"unmatched /eight"}},
    };
    for (const auto& c : aloneCases) {
        EXPECT_EQ(alone.Deliver(c.datagram), c.calls);
    }
}

// Filters of more than eight tags are compared as text, not as one word of tags: the tags
// must be the same throughout, the ninth and later included, for an exact method and a
// pattern method alike.
TEST(Dispatcher, TypeTagFiltersLongerThanEightTags) {
    RecordingDispatcher d;
    const std::string nine = "iiiiiiiif";
    d.Record("nine", "/x", nine);
    d.Record("eight", "/x", "iiiiiiii");
    d.Record("sixteen", "/x", "ifsifsifsifsifsi");
    d.Record("pattern-nine", "/?", nine);
    const auto arguments = [](const std::string& tags) {
        std::string bytes;
        for (const char tag : tags) {
            bytes += tag == 's' ? Padded("s") : kInt;
        }
        return bytes;
    };
    const auto with = [&](const std::string& tags) {
        return Message("/x", ("," + tags).c_str(), arguments(tags));
    };
    const struct {
        std::string datagram;
        Calls calls;
    } cases[] = {
        {with(nine), {"nine /x", "pattern-nine /x"}},
        {with("iiiiiiiii"), {"unmatched /x"}},   // the ninth differs
        {with("fiiiiiiif"), {"unmatched /x"}},   // the first differs
        {with("iiiiiiiifi"), {"unmatched /x"}},  // one more
        {with("iiiiiiii"), {"eight /x"}},        // one fewer: the eight-tag filter
        {with("ifsifsifsifsifsi"), {"sixteen /x"}},
        {with("ifsifsifsifsifsf"), {"unmatched /x"}},
        {Message("/?", ",iiiiiiiif", arguments(nine)), {"nine /?", "pattern-nine /?"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(d.Deliver(c.datagram), c.calls);
    }
}

// A message's pattern of a fixed width (no '*', no braces) longer than the dispatcher
// prepares on the stack is matched against the exact methods all the same, on either side
// of that limit, and a difference anywhere in it, the prefix included, is seen.
TEST(Dispatcher, LongFixedWidthPatternsMatchTheExactMethods) {
    for (const std::size_t width : {90u, 96u, 97u, 200u, 1000u}) {
        SCOPED_TRACE(width);
        RecordingDispatcher d;
        // "/" + stem + "/" + digit + "/x" takes width characters.
        const std::string stem(width - 6, 'a');
        for (int i = 0; i < 10; ++i) {
            d.Record(std::to_string(i), "/" + stem + "/" + std::to_string(i) + "/x");
        }
        d.Record("other", "/" + stem + "/10/x");
        const std::string base = "/" + stem + "/";
        EXPECT_EQ(d.Deliver(Message(base + "?/x")).size(), 10u);
        EXPECT_EQ(d.Deliver(Message(base + "[3-4]/x")),
                  (Calls{"3 " + base + "[3-4]/x", "4 " + base + "[3-4]/x"}));
        EXPECT_EQ(d.Deliver(Message(base + "[!0-8]/?")), (Calls{"9 " + base + "[!0-8]/?"}));
        EXPECT_EQ(d.Deliver(Message(base + "?"
                                           "?/x")),
                  (Calls{"other " + base +
                         "?"
                         "?/x"}));
        std::string changed = base + "?/x";
        changed[width / 2] = 'b';
        EXPECT_EQ(d.Deliver(Message(changed)), (Calls{"unmatched " + changed}));
        EXPECT_EQ(d.Deliver(Message(base + "?/y")), (Calls{"unmatched " + base + "?/y"}));
    }
}

// A '?' of a message's pattern takes any character of an exact method's address but '/',
// wherever it stands: among the first 64 characters, beyond them, and in a pattern too long
// to be prepared.
TEST(Dispatcher, QuestionMarksNeverTakeASlashOfAnExactMethod) {
    for (const std::size_t stem : {1u, 10u, 62u, 63u, 70u, 100u}) {
        SCOPED_TRACE(stem);
        RecordingDispatcher d;
        const std::string head = "/" + std::string(stem, 's');
        d.Record("slash", head + "/1/x");
        d.Record("letter", head + "a1/x");
        d.Record("digit", head + "71/x");
        const std::string pattern = head + "?1/x";
        EXPECT_EQ(d.Deliver(Message(pattern)), (Calls{"letter " + pattern, "digit " + pattern}));
        // Two of them, one on the method's '/'.
        const std::string two = head + "?" + "?/x";
        EXPECT_EQ(d.Deliver(Message(two)), (Calls{"letter " + two, "digit " + two}));
    }
}

TEST(Dispatcher, RefusesMalformedRegistrations) {
    RecordingDispatcher d;
    d.Record("kept", "/a");
    const auto handler = d.Recorder("refused");
    for (const char* address : {"", "a", "a/b", "*", "/a[", "/a{b", "/[]", "/[!]", "/[a/b]",
                                "/{a/b}", "/ok/[", "/ok/{"}) {
        EXPECT_THROW(d.AddMethod(address, handler), std::invalid_argument) << address;
        EXPECT_THROW(d.AddMethod(address, "f", handler), std::invalid_argument) << address;
    }
    // Brackets that do not match, or nest deeper than a message may, no message can have.
    const std::string tooDeep =
        std::string(osc::kMaxArrayDepth + 1, '[') + std::string(osc::kMaxArrayDepth + 1, ']');
    for (const std::string tags :
         {",f", "f,", "x", " ", "[f", "f]", "][", "[]]", "[[]", "[,]", tooDeep.c_str()}) {
        EXPECT_THROW(d.AddMethod("/a", tags, handler), std::invalid_argument) << tags;
    }
    const std::string deepest =
        std::string(osc::kMaxArrayDepth, '[') + std::string(osc::kMaxArrayDepth, ']');
    EXPECT_NO_THROW(d.RemoveMethod(d.AddMethod("/a", deepest, handler)));
    EXPECT_THROW(d.AddMethod("/a", osc::Dispatcher::Handler()), std::invalid_argument);
    // Nothing of the refused methods stays behind.
    EXPECT_EQ(d.Deliver(Message("/a")), Calls{"kept /a"});
    EXPECT_EQ(d.Deliver(Message("/*")), Calls{"kept /*"});
}

TEST(Dispatcher, RemovedMethodsNoLongerTakeMessages) {
    RecordingDispatcher d;
    const auto a1 = d.Record("A1", "/a");
    d.Record("A2", "/a");
    const auto star = d.Record("star", "/*");
    const auto b = d.Record("B", "/b");
    d.RemoveMethod(a1);
    d.RemoveMethod(star);
    // Removal goes by id, not by address: A2 stays although it shares "/a" with the removed A1.
    EXPECT_EQ(d.Deliver(Message("/a")), Calls{"A2 /a"});
    EXPECT_EQ(d.Deliver(Message("/?")), Calls({"A2 /?", "B /?"}));
    d.RemoveMethod(b);  // the last method of its address
    EXPECT_EQ(d.Deliver(Message("/b")), Calls{"unmatched /b"});
    // The literal "/b" and a pattern reach exact methods by different routes, so both are tried
    // once the address has no methods left.
    EXPECT_EQ(d.Deliver(Message("/?")), Calls{"A2 /?"});
    // Removing again, or an id never given, changes nothing.
    d.RemoveMethod(a1);
    d.RemoveMethod(9999);
    EXPECT_EQ(d.Deliver(Message("/a")), Calls{"A2 /a"});
    // Ids are not reused: a new method on the same address gets a new one.
    const auto again = d.Record("A3", "/a");
    EXPECT_NE(again, a1);
    EXPECT_EQ(d.Deliver(Message("/a")), Calls({"A2 /a", "A3 /a"}));
}

// Changes made by a handler take effect from the next message on, the next message of the
// same bundle included.
TEST(Dispatcher, HandlersChangeTheMethodsForTheNextMessage) {
    RecordingDispatcher d;
    // The handlers capture these ids by reference, since the methods they name are added only
    // after the first handler has been built.
    osc::Dispatcher::MethodId later = 0;
    osc::Dispatcher::MethodId self = 0;
    bool changed = false;
    d.AddMethod("/m", [&](const osc::InboundMessage&, const IpEndpoint&) {
        d.calls.push_back("first");
        // The first handler runs for each message; the flag keeps it from adding the two new
        // methods again on the second.
        if (!changed) {
            changed = true;
            d.RemoveMethod(later);  // added after this one: still gets this message
            d.RemoveMethod(self);   // removes a method whose handler is about to run
            d.Record("added", "/m");
            d.Record("added-pattern", "/?");
        }
    });
    later = d.Record("later", "/m");
    self = d.AddMethod("/*", [&](const osc::InboundMessage&, const IpEndpoint&) {
        d.calls.push_back("self");
        d.RemoveMethod(self);  // a handler removing itself while it runs
    });
    // The first message runs the methods as they stood when its dispatch began, so "later" and
    // "self" are still called and the two added ones are not. The second message, in the same
    // bundle, sees the new set.
    EXPECT_EQ(d.Deliver(Bundle({Message("/m"), Message("/m")})),
              Calls({"first", "later /m", "self", "first", "added /m", "added-pattern /m"}));
    EXPECT_EQ(d.Deliver(Message("/m")), Calls({"first", "added /m", "added-pattern /m"}));
}

TEST(Dispatcher, HandlerErrorsGoToTheHookAndDispatchGoesOn) {
    RecordingDispatcher d;
    d.AddMethod("/v", [&](const osc::InboundMessage& message, const IpEndpoint&) {
        d.calls.push_back("reads an int");
        // Throws an osc::Exception, which ends this handler only: the next method and the rest of
        // the bundle still get their turn. The third message has no arguments at all, hence the
        // different error text.
        message.ArgumentsBegin().GetInt32();  // the argument is a float
        d.calls.push_back("not reached");
    });
    d.Record("next", "/v");
    EXPECT_EQ(d.Deliver(Bundle({Message("/v", ",f", kFloat), Message("/w"), Message("/v")})),
              Calls({"reads an int", "error wrong argument type", "next /v", "unmatched /w",
                     "reads an int", "error missing argument", "next /v"}));
    // The unmatched "/w" is not counted.
    EXPECT_EQ(d.ErrorCount(), 2u);
}

// The error hook names the failing message, by its address and type tags, whenever the
// failure belongs to one; a datagram refused by validation has none to name.
TEST(Dispatcher, ErrorHookTellsWhichMessageFailed) {
    struct Naming : osc::Dispatcher {
        void OnDispatchError(const osc::Exception& error, const IpEndpoint&) override {
            const osc::InboundMessage* const message = FailedMessage();
            calls.push_back(std::string(error.what()) + " @ " +
                            (message == nullptr ? std::string("datagram")
                                                : std::string(message->AddressPattern()) + " ," +
                                                      std::string(message->TypeTags())));
        }
        const osc::InboundMessage* FailedMessageOutsideTheHook() const { return FailedMessage(); }
        std::vector<std::string> calls;
    };
    const struct {
        const char* name;
        std::string datagram;
        Calls calls;
    } cases[] = {
        {"a handler's error, in a bundle",
         Bundle({Message("/ok", ",i", kInt), Message("/read", ",f", kFloat),
                 Message("/read", ",i", kInt)}),
         {"wrong argument type @ /read ,f"}},
        {"a lone message",
         Message("/read", ",fi", kFloat + kInt),
         {"wrong argument type @ /read ,fi"}},
        {"without arguments", Message("/read", nullptr), {"missing argument @ /read ,"}},
        {"refused for the budget",
         Message("/?", ",i", kInt),
         {"message exceeds the packet's step budget @ /? ,i"}},
        {"validation",
         Bundle({Message("/read", ",i", kInt), Message("/read", ",x")}),
         {"unknown type tag @ datagram"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Naming d;
        d.AddMethod("/ok", [](const osc::InboundMessage&, const IpEndpoint&) {});
        d.AddMethod("/read", [](const osc::InboundMessage& message, const IpEndpoint&) {
            message.ArgumentsBegin().GetInt32();
        });
        d.AddMethod("/[a-z]", [](const osc::InboundMessage&, const IpEndpoint&) {});
        if (std::string(c.name) == "refused for the budget") {
            d.SetPacketStepBudget(0);
        }
        const ExactBytes bytes = ExactBytes::Copy(c.datagram.data(), c.datagram.size());
        d.OnPacket(bytes.Data(), bytes.Size(), kSender);
        EXPECT_EQ(d.calls, c.calls);
        EXPECT_EQ(d.FailedMessageOutsideTheHook(), nullptr);
    }
}

// A hook that dispatches a message of its own, which fails too, sees its own message again
// once the inner report is over.
TEST(Dispatcher, FailedMessageIsRestoredAfterANestedReport) {
    struct Nesting : osc::Dispatcher {
        void OnDispatchError(const osc::Exception&, const IpEndpoint& endpoint) override {
            const osc::InboundMessage* const before = FailedMessage();
            calls.push_back(std::string("in ") + before->AddressPattern());
            if (std::string(before->AddressPattern()) == "/outer") {
                const std::string inner = Message("/inner", ",f", kFloat);
                DispatchMessage(
                    osc::InboundMessage(inner.data(), static_cast<std::int32_t>(inner.size())),
                    endpoint);
            }
            calls.push_back(std::string("out ") + FailedMessage()->AddressPattern());
        }
        std::vector<std::string> calls;
    } d;
    d.AddMethod("/*", [](const osc::InboundMessage& message, const IpEndpoint&) {
        message.ArgumentsBegin().GetInt32();
    });
    const std::string outer = Message("/outer", ",f", kFloat);
    const ExactBytes bytes = ExactBytes::Copy(outer.data(), outer.size());
    d.OnPacket(bytes.Data(), bytes.Size(), kSender);
    EXPECT_EQ(d.calls, Calls({"in /outer", "in /inner", "out /inner", "out /outer"}));
    EXPECT_EQ(d.ErrorCount(), 2u);
}

// Both hooks as callables, without a subclass; an override replaces a callable unless it
// calls the base, and an empty function removes one.
TEST(Dispatcher, HooksAsCallables) {
    osc::Dispatcher d;
    Calls calls;
    d.AddMethod("/read", [](const osc::InboundMessage& message, const IpEndpoint&) {
        message.ArgumentsBegin().GetInt32();
    });
    d.SetUnmatchedHandler([&](const osc::InboundMessage& message, const IpEndpoint& endpoint) {
        EXPECT_EQ(&endpoint, &kSender);
        calls.push_back(std::string("unmatched ") + message.AddressPattern());
    });
    d.SetErrorHandler([&](const osc::Exception& error, const IpEndpoint& endpoint,
                          const osc::InboundMessage* message) {
        EXPECT_EQ(&endpoint, &kSender);
        calls.push_back(std::string("error ") + error.what() + " @ " +
                        (message != nullptr ? message->AddressPattern() : "datagram"));
    });
    const auto deliver = [&](osc::Dispatcher& dispatcher, const std::string& datagram) {
        calls.clear();
        const ExactBytes bytes = ExactBytes::Copy(datagram.data(), datagram.size());
        dispatcher.OnPacket(bytes.Data(), bytes.Size(), kSender);
        return calls;
    };
    const std::string mixed =
        Bundle({Message("/nobody"), Message("/read", ",f", kFloat), Message("/read", ",i", kInt)});
    const std::string malformed = Message("/read", ",x");
    EXPECT_EQ(deliver(d, mixed), Calls({"unmatched /nobody", "error wrong argument type @ /read"}));
    EXPECT_EQ(deliver(d, malformed), Calls({"error unknown type tag @ datagram"}));
    {
        // Calling them allocates nothing.
        int unmatched = 0;
        int errors = 0;
        d.SetUnmatchedHandler([&](const osc::InboundMessage&, const IpEndpoint&) { ++unmatched; });
        d.SetErrorHandler(
            [&](const osc::Exception&, const IpEndpoint&, const osc::InboundMessage* message) {
                errors += message != nullptr;
            });
        const ExactBytes bytes = ExactBytes::Copy(mixed.data(), mixed.size());
        const korvane_test::AllocationScope scope;
        d.OnPacket(bytes.Data(), bytes.Size(), kSender);
        EXPECT_EQ(scope.Count(), 0u);
        EXPECT_EQ(unmatched, 1);
        EXPECT_EQ(errors, 1);
    }
    d.SetUnmatchedHandler(nullptr);
    d.SetErrorHandler({});
    EXPECT_EQ(deliver(d, mixed), Calls{});
    EXPECT_EQ(d.ErrorCount(), 4u);

    struct Overriding : osc::Dispatcher {
        void OnUnmatchedMessage(const osc::InboundMessage& message,
                                const IpEndpoint& endpoint) override {
            log->push_back("override");
            osc::Dispatcher::OnUnmatchedMessage(message, endpoint);  // the callable too
        }
        void OnDispatchError(const osc::Exception&, const IpEndpoint&) override {
            log->push_back("override error");  // the callable is not called
        }
        Calls* log = nullptr;
    } o;
    o.log = &calls;
    o.SetUnmatchedHandler(
        [&](const osc::InboundMessage&, const IpEndpoint&) { calls.push_back("callable"); });
    o.SetErrorHandler([&](const osc::Exception&, const IpEndpoint&, const osc::InboundMessage*) {
        calls.push_back("callable error");
    });
    EXPECT_EQ(deliver(o, Bundle({Message("/x"), Message("/y", ",x")})), Calls({"override error"}));
    EXPECT_EQ(deliver(o, Message("/x")), Calls({"override", "callable"}));
}

// Only osc::Exception is turned into a hook call. Anything else passes through OnPacket to its
// caller and abandons the rest of the datagram, so neither "after" nor the second message is
// reached and no error is counted.
TEST(Dispatcher, OtherExceptionsLeaveOnPacket) {
    RecordingDispatcher d;
    bool fail = true;
    d.AddMethod("/v", [&](const osc::InboundMessage&, const IpEndpoint&) {
        if (fail) {
            throw std::runtime_error("handler failed");
        }
    });
    d.Record("after", "/v");
    EXPECT_THROW(d.Deliver(Bundle({Message("/v"), Message("/v")})), std::runtime_error);
    EXPECT_EQ(d.calls, Calls{});
    EXPECT_EQ(d.ErrorCount(), 0u);
    // The dispatcher is whole afterwards.
    fail = false;
    // Unwinding in the middle of a message must leave no dispatch state behind that would block or
    // alter the next one.
    EXPECT_EQ(d.Deliver(Message("/v")), Calls{"after /v"});
}

// The whole datagram is checked before the first handler runs, nested bundles included; otherwise
// the good "/a" messages ahead of a fault would show up in `calls`. An empty element is refused
// here although osc::InboundBundle accepts it as framing.
TEST(Dispatcher, MalformedDatagramsDeliverNothing) {
    RecordingDispatcher d;
    d.Record("A", "/a");
    const struct {
        std::string datagram;
        const char* error;
    } cases[] = {
        {Bundle({Message("/a"), Message("/a"), Message("/a", ",x")}), "unknown type tag"},
        {Bundle({Message("/a"), Bundle({Message("/a"), Message("/a", ",i")})}),
         "arguments exceed message size"},
        {Bundle({Message("/a"), std::string()}), "zero length messages not permitted"},
        {Bundle({Message("/a")}).substr(0, 20), "packet too short for bundle element"},
        {std::string("#bundle\0\0\0\0\0\0\0\0\1\0\0", 18), "bundle size must be multiple of four"},
        {"/a\0", "message size must be multiple of four"},
        {"", "zero length messages not permitted"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(d.Deliver(c.datagram), Calls{std::string("error ") + c.error}) << c.error;
    }
    // One error for each datagram, however many messages it holds.
    EXPECT_EQ(d.ErrorCount(), 7u);
    // The default hooks count and otherwise ignore.
    osc::Dispatcher plain;
    // A plain dispatcher records no calls, so its count is the only evidence: the unknown tag adds
    // one, the unmatched message none.
    const ExactBytes bad("'/a' 0000 ',x' 0000");
    plain.OnPacket(bad.Data(), bad.Size(), kSender);
    const ExactBytes unmatched("'/a' 0000");
    plain.OnPacket(unmatched.Data(), unmatched.Size(), kSender);
    EXPECT_EQ(plain.ErrorCount(), 1u);
}

TEST(Dispatcher, DispatchMessageDeliversOneMessageWithTheSameErrorHandling) {
    RecordingDispatcher d;
    d.AddMethod("/v", "f", [&](const osc::InboundMessage& message, const IpEndpoint&) {
        // The filter lets the float through and reading it as an int throws, so the error arises
        // inside the handler rather than in matching.
        message.ArgumentsBegin().GetInt32();
    });
    d.Record("next", "/v");
    const std::string bytes = Message("/v", ",f", kFloat);
    const osc::InboundMessage message(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    d.DispatchMessage(message, kSender);
    const std::string other = Message("/w");
    d.DispatchMessage(osc::InboundMessage(other.data(), static_cast<std::int32_t>(other.size())),
                      kSender);
    EXPECT_EQ(d.calls, Calls({"error wrong argument type", "next /v", "unmatched /w"}));
    EXPECT_EQ(d.ErrorCount(), 1u);
}

TEST(Dispatcher, OnBundleOverrideSeesEveryBundleAndCanDeliverLater) {
    // Holds every bundle with time tag 2 and delivers its messages afterwards.
    struct Holding : RecordingDispatcher {
        void OnBundle(const osc::InboundBundle& bundle, const IpEndpoint& endpoint) override {
            // Returning without the base call keeps the bundle's messages from being delivered
            // now.
            if (osc::ReadBigEndian64(bundle.TimeTagPosition()) == 2) {
                for (auto e = bundle.ElementsBegin(); e.Position() != bundle.ElementsEnd();
                     e = e.Next()) {
                    // The bytes are copied because Deliver frees the datagram before the held
                    // message is dispatched.
                    held.push_back(std::string(e.Contents(), e.Size()));
                }
                return;
            }
            // The base version walks the elements and comes back to this override for a nested
            // bundle, which is how the inner one with tag 2 gets here from an outer one with tag
            // 1.
            osc::Dispatcher::OnBundle(bundle, endpoint);
        }
        std::vector<std::string> held;
    };
    Holding d;
    d.Record("A", "/*");
    std::string later = Bundle({Message("/b")});
    // Byte 15 is the lowest byte of the big-endian time tag, so this changes the tag from 1 to 2.
    later[15] = 2;
    EXPECT_EQ(d.Deliver(Bundle({Message("/a"), later, Message("/c")})), Calls({"A /a", "A /c"}));
    // Fatal on failure, since held[0] is read below.
    ASSERT_EQ(d.held.size(), 1u);
    d.calls.clear();
    d.DispatchMessage(
        osc::InboundMessage(d.held[0].data(), static_cast<std::int32_t>(d.held[0].size())),
        kSender);
    EXPECT_EQ(d.calls, Calls{"A /b"});
}

// Covers the error paths as well as plain delivery: a throwing handler and a datagram refused for
// its second message are both measured.
TEST(Dispatcher, DispatchAllocatesNothing) {
    osc::Dispatcher d;
    int calls = 0;
    std::uint64_t sum = 0;
    const auto count = [&](const osc::InboundMessage& message, const IpEndpoint&) {
        ++calls;
        sum += static_cast<std::uint64_t>(message.ArgumentCount());
    };
    for (int voice = 0; voice < 100; ++voice) {
        d.AddMethod("/synth/" + std::to_string(voice) + "/freq", "f", count);
    }
    d.AddMethod("/synth/*/gate", count);
    d.AddMethod("/synth/{1,2}/freq", count);
    d.AddMethod("/throws", [](const osc::InboundMessage& message, const IpEndpoint&) {
        message.ArgumentsBegin().GetInt32();
    });
    const std::string datagrams[] = {
        Message("/synth/57/freq", ",f", kFloat),
        Message("/synth/5?/freq", ",f", kFloat),
        Message("/synth/*/freq", ",f", kFloat),
        Message("/synth/1/freq", ",f", kFloat),
        Message("/synth/3/gate"),
        Message("/nobody"),
        Message("/throws", ",f", kFloat),
        Bundle({Message("/synth/57/freq", ",f", kFloat), Bundle({Message("/synth/{1,5}/gate")}),
                Message("/synth/[0-9]/freq", ",f", kFloat)}),
        Bundle({Message("/synth/57/freq", ",f", kFloat), Message("/bad", ",x")}),
    };
    // The buffers are built before the scope opens, so the allocations of the test itself are not
    // counted.
    std::vector<ExactBytes> bytes;
    for (const std::string& datagram : datagrams) {
        bytes.push_back(ExactBytes::Copy(datagram.data(), datagram.size()));
    }
    const korvane_test::AllocationScope scope;
    for (const ExactBytes& datagram : bytes) {
        d.OnPacket(datagram.Data(), datagram.Size(), kSender);
    }
    EXPECT_EQ(scope.Count(), 0u);
    // 1 + 10 + 100 + 2 + 1 + 0 + 0 + (1 + 1 + 10) + 0 handler calls.
    EXPECT_EQ(calls, 126);
    // One from "/throws" and one from the bundle with the unknown tag, whose valid first message
    // is not delivered either.
    EXPECT_EQ(d.ErrorCount(), 2u);
}

// The tables after an AddMethod that failed at any one of its allocations route as a fresh
// dispatcher with the methods before it; and the same call, made again, as one with it too.
TEST(Dispatcher, AddMethodThatFailsToAllocateChangesNothing) {
    const std::vector<std::string> base = {"/b", "/d", "/c/d", "/e", "/*"};
    const std::vector<std::string> probes = {"/a", "/aa", "/b",     "/c/d", "/d",   "/e",
                                             "/?", "/*",  "/[a-c]", "/c/*", "/*/d", "/zz"};
    const char* const added[] = {
        "/a",    // a new group before the others, which grows the index
        "/ba",   // a new group between two
        "/d",    // one more method of a group
        "/?",    // a pattern method
        "/c/?",  // another
    };
    const auto fill = [](RecordingDispatcher& d, const std::vector<std::string>& addresses) {
        for (const std::string& address : addresses) {
            d.Record(address, address);
        }
    };
    const auto route = [&](RecordingDispatcher& d) {
        std::vector<Calls> calls;
        for (const std::string& probe : probes) {
            calls.push_back(d.Deliver(Message(probe)));
        }
        return calls;
    };
    for (const char* address : added) {
        RecordingDispatcher before;
        fill(before, base);
        RecordingDispatcher after;
        fill(after, base);
        after.Record(address, address);
        std::uint64_t failures = 0;
        for (std::uint64_t n = 0;; ++n) {
            RecordingDispatcher d;
            fill(d, base);
            const osc::Dispatcher::Handler handler = d.Recorder(address);
            bool threw = false;
            {
                const korvane_test::AllocationFailure failure(n);
                try {
                    d.AddMethod(address, handler);
                } catch (const std::bad_alloc&) {
                    threw = true;
                }
                EXPECT_EQ(threw, failure.Failed()) << address << " allocation " << n;
            }
            if (!threw) {
                EXPECT_EQ(route(d), route(after)) << address;
                break;
            }
            ++failures;
            EXPECT_EQ(route(d), route(before)) << address << " allocation " << n;
            d.AddMethod(address, handler);
            EXPECT_EQ(route(d), route(after)) << address << " allocation " << n;
        }
        EXPECT_GT(failures, 1u) << address;
    }
}

TEST(Dispatcher, RemoveMethodAllocatesNothing) {
    RecordingDispatcher d;
    static_assert(noexcept(d.RemoveMethod(1)));
    std::vector<osc::Dispatcher::MethodId> ids;
    for (int i = 0; i < 20; ++i) {
        ids.push_back(d.Record("m" + std::to_string(i), "/m/" + std::to_string(i)));
    }
    const auto shared = d.Record("shared", "/m/3");
    const auto pattern = d.Record("pattern", "/m/*");
    osc::Dispatcher::MethodId self = 0;
    self = d.AddMethod("/self", [&](const osc::InboundMessage&, const IpEndpoint&) {
        const korvane_test::AllocationScope scope;
        d.RemoveMethod(self);  // while its own handler runs
        d.RemoveMethod(ids[7]);
        EXPECT_EQ(scope.Count(), 0u);
    });
    {
        const korvane_test::AllocationScope scope;
        d.RemoveMethod(ids[0]);  // the first group: every other group moves
        d.RemoveMethod(shared);  // a group that keeps a method
        d.RemoveMethod(pattern);
        d.RemoveMethod(ids[19]);  // the last group
        d.RemoveMethod(ids[0]);   // again
        d.RemoveMethod(9999);     // never added
        EXPECT_EQ(scope.Count(), 0u);
    }
    EXPECT_EQ(d.Deliver(Message("/self")), Calls{});
    // Every method left still takes its messages; the removed ones take none.
    for (int i = 0; i < 20; ++i) {
        const std::string address = "/m/" + std::to_string(i);
        const bool removed = i == 0 || i == 7 || i == 19;
        EXPECT_EQ(d.Deliver(Message(address)),
                  removed ? Calls{"unmatched " + address}
                          : Calls{"m" + std::to_string(i) + " " + address});
    }
    EXPECT_EQ(d.Deliver(Message("/m/?")).size(), 8u);  // 1 to 9 but 7
}

// ---- The step budget of a packet.

// Every call of the error hook, and whether it came with the budget's exception.
class BudgetDispatcher : public osc::Dispatcher {
public:
    std::vector<std::string> Deliver(const std::string& datagram) {
        calls.clear();
        const ExactBytes bytes = ExactBytes::Copy(datagram.data(), datagram.size());
        OnPacket(bytes.Data(), bytes.Size(), kSender);
        return calls;
    }
    Handler Recorder() {
        return [this](const osc::InboundMessage& message, const IpEndpoint&) {
            calls.push_back(message.AddressPattern());
        };
    }
    std::vector<std::string> calls;

protected:
    void OnUnmatchedMessage(const osc::InboundMessage&, const IpEndpoint&) override {
        calls.push_back("unmatched");
    }
    void OnDispatchError(const osc::Exception& error, const IpEndpoint&) override {
        calls.push_back(dynamic_cast<const osc::DispatchBudgetExceededException*>(&error) != nullptr
                            ? "over budget"
                            : "other error");
    }
};

std::string Repeated(const std::string& text, std::size_t times) {
    std::string result;
    for (std::size_t i = 0; i < times; ++i) {
        result += text;
    }
    return result;
}

// The attack: a pattern whose last part costs much against every one of many methods.
void AddTracks(BudgetDispatcher& d, int count) {
    for (int i = 0; i < count; ++i) {
        d.AddMethod("/track/" + std::to_string(i) + "/xyxyxyxyxyxyxyxy", d.Recorder());
    }
}

TEST(DispatcherBudget, CostlyPatternsAreRefusedOnceThePacketsBudgetIsSpent) {
    BudgetDispatcher d;
    AddTracks(d, 1000);
    const std::uint64_t budget = osc::Dispatcher::kDefaultPacketStepBudget;
    EXPECT_EQ(d.PacketStepBudget(), budget);
    // Nearly a full default receive buffer: about 80,000 steps a method.
    const std::string big = Message("/track/*/" + Repeated("{,x,y}", 680));
    EXPECT_EQ(d.Deliver(big), Calls{"over budget"});
    EXPECT_GE(d.LastPacketSteps(), budget);
    EXPECT_LT(d.LastPacketSteps(), 2 * budget);
    EXPECT_EQ(d.OverBudgetCount(), 1u);
    EXPECT_EQ(d.ErrorCount(), 1u);
    // A bundle of cheaper ones (which match no method), about 50,000 steps each: the first
    // are tried on every method, then the rest of the packet is refused, message by message.
    const std::string small = Message("/track/*/" + Repeated("{,x,y}", 2));
    const Calls calls = d.Deliver(Bundle(std::vector<std::string>(550, small)));
    ASSERT_EQ(calls.size(), 550u);
    const auto delivered =
        static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "unmatched"));
    EXPECT_GE(delivered, 10u);
    EXPECT_LE(delivered, 20u);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i], i < delivered ? "unmatched" : "over budget") << i;
    }
    EXPECT_LT(d.LastPacketSteps(), 2 * budget);
    EXPECT_EQ(d.OverBudgetCount(), 1u + 550u - delivered);
    EXPECT_EQ(d.ErrorCount(), d.OverBudgetCount());
    // A smaller budget takes from the next packet on.
    d.SetPacketStepBudget(budget / 10);
    const Calls fewer = d.Deliver(Bundle(std::vector<std::string>(550, small)));
    EXPECT_EQ(std::count(fewer.begin(), fewer.end(), "unmatched"), 1);
}

// The bound holds for packets far larger than a datagram, whatever they hold: one long
// pattern, one long address against pattern methods, and many small costly messages.
TEST(DispatcherBudget, TheBoundHoldsForPacketsOfSixteenMebibytes) {
    constexpr std::size_t kSize = 16u << 20;
    BudgetDispatcher d;
    AddTracks(d, 1000);
    for (const char* pattern : {"/track/*/*", "/track/*a*a*a*a*a*b", "/track/{1,2}*{x,y}*"}) {
        d.AddMethod(pattern, d.Recorder());
    }
    const std::uint64_t budget = osc::Dispatcher::kDefaultPacketStepBudget;
    const std::string costly = Message("/track/*/" + Repeated("{,x,y}", 16));  // 116 bytes
    const std::string cases[] = {
        Message("/track/*/" + Repeated("{,x,y}", kSize / 6 - 4)),
        Message("/track/1/" + std::string(kSize - 16, 'a')),
        Message("/track/*/" + std::string(kSize - 16, '*')),
        Bundle(std::vector<std::string>(kSize / 116, costly)),
    };
    for (const std::string& datagram : cases) {
        ASSERT_LE(datagram.size(), kSize + 16);
        const Calls calls = d.Deliver(datagram);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), "over budget");
        EXPECT_LT(d.LastPacketSteps(), 2 * budget);
    }
}

// A pair begun with little of the budget left can take several times its lengths before
// the matcher next checks (long braces are read more than once): the bound holds all the
// same, for a pattern tried on exact methods and for a pattern method tried on a literal
// address.
TEST(DispatcherBudget, APairBegunLateInTheBudgetStaysWithinTheBound) {
    BudgetDispatcher d;
    AddTracks(d, 4);
    for (const std::uint64_t budget : {1000u, 8000u}) {
        d.SetPacketStepBudget(budget);
        for (const std::uint64_t share : {4u, 3u, 2u}) {
            const std::string braces = "{" + std::string(budget / share, 'x') + "}";
            for (const std::string& address : {"/" + braces + "y", "/track/1/" + braces}) {
                d.Deliver(Message(address));
                EXPECT_LE(d.LastPacketSteps(), 2 * budget + 2) << budget << " " << address.size();
            }
        }
    }
    BudgetDispatcher patterns;
    patterns.AddMethod("/{" + std::string(400, 'x') + "}y", patterns.Recorder());
    patterns.SetPacketStepBudget(1000);
    patterns.Deliver(Message("/" + std::string(400, 'x') + "z"));
    EXPECT_LE(patterns.LastPacketSteps(), 2002u);
}

// Literal addresses with no pattern method cost no step: they are delivered even after a
// costly message of their packet spent the budget, and with a budget of 0.
TEST(DispatcherBudget, LiteralAddressesAreNeverRefusedWithoutPatternMethods) {
    BudgetDispatcher d;
    AddTracks(d, 1000);
    const std::string costly = Message("/track/*/" + Repeated("{,x,y}", 680));
    const std::string literal = Message("/track/7/xyxyxyxyxyxyxyxy");
    EXPECT_EQ(d.Deliver(Bundle({costly, literal, costly, literal})),
              Calls({"over budget", "/track/7/xyxyxyxyxyxyxyxy", "over budget",
                     "/track/7/xyxyxyxyxyxyxyxy"}));
    d.SetPacketStepBudget(0);
    EXPECT_EQ(d.Deliver(Bundle({literal, Message("/track/7/*")})),
              Calls({"/track/7/xyxyxyxyxyxyxyxy", "over budget"}));
}

// DispatchMessage outside a packet has a budget of its own; under a PacketBudget, the
// messages share one, as do a packet and what its handlers dispatch on the same dispatcher.
TEST(DispatcherBudget, PacketBudgetOpensOneBudgetForADelivery) {
    BudgetDispatcher d;
    AddTracks(d, 1000);
    const std::string bytes = Message("/track/*/" + Repeated("{,x,y}", 2));  // 50,000 steps
    const osc::InboundMessage message(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    d.SetPacketStepBudget(120000);
    for (int i = 0; i < 3; ++i) {
        d.DispatchMessage(message, kSender);
    }
    EXPECT_EQ(d.calls, Calls({"unmatched", "unmatched", "unmatched"}));
    d.calls.clear();
    {
        const osc::Dispatcher::PacketBudget budget(d);
        const osc::Dispatcher::PacketBudget inner(&d);  // opens nothing
        for (int i = 0; i < 3; ++i) {
            d.DispatchMessage(message, kSender);
        }
    }
    EXPECT_EQ(d.calls, Calls({"unmatched", "unmatched", "over budget"}));
    const osc::Dispatcher::PacketBudget none(nullptr);
    // A handler that dispatches a packet of its own draws on the outer packet's budget.
    d.AddMethod("/again", [&](const osc::InboundMessage&, const IpEndpoint&) {
        const ExactBytes inner = ExactBytes::Copy(bytes.data(), bytes.size());
        d.OnPacket(inner.Data(), inner.Size(), kSender);
    });
    EXPECT_EQ(d.Deliver(Bundle({bytes, Message("/again"), Message("/again")})),
              Calls({"unmatched", "unmatched", "over budget"}));
}

}  // namespace
