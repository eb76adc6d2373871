// Arbitrary datagrams of 0 to 4098 bytes through osc::OscPacketListener::OnPacket, whose
// OnMessage walks every argument with a cursor, steps over every tag kind and reads every
// argument with its typed read; at each array it takes the elements as a range and skips
// the array whole. Besides the sanitizers' checks, the target compares everything the
// listener reports with a plain reference reading of the same bytes, written here from
// the wire rules: which datagrams are accepted, the error text of each rejected one, the
// order of the OnBundle and OnMessage calls, every tag and argument position the cursor
// and the argument range take, where each array ends, and the value of every argument.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "ip/IpEndpoint.h"
#include "osc/OscArgumentCursor.h"
#include "osc/OscException.h"
#include "osc/OscInboundBundle.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscPacketListener.h"
#include "osc/OscTypeTags.h"

namespace {

// The receive buffer of the run loop delivers datagrams of at most this many bytes.
constexpr std::size_t kMaxDatagramSize = 4098;

// Throwing reads are slow; after this many per message the walk checks only the matching
// reads, which still cover every argument.
constexpr std::size_t kMaxRejectedReadsPerMessage = 8;

// ---- The reference reading: offsets into the datagram, counts compared, never pointers
// formed past the end.

struct ExpectedMessage {
    std::size_t address = 0;
    bool hasArguments = false;
    std::size_t tags = 0;                // offset of the first tag character
    std::vector<std::size_t> arguments;  // offset of each argument's data, in tag order
    std::size_t argumentsEnd = 0;        // just after the last argument's data
    std::vector<std::size_t> closes;     // for each tag that opens an array, the index of
                                         // its ']'; 0 for every other tag
};

struct ExpectedEvent {
    bool isBundle;
    std::size_t offset;   // the bundle's "#bundle" or the message's address
    std::size_t message;  // index into the expected messages when !isBundle
};

struct Reference {
    const unsigned char* bytes;
    std::vector<ExpectedEvent> events;
    std::vector<ExpectedMessage> messages;
    const char* error = nullptr;

    std::uint32_t Word(std::size_t at) const {
        return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
               std::uint32_t{bytes[at + 2]} << 8 | std::uint32_t{bytes[at + 3]};
    }

    // End of the padded string at start in [start, end): just after the first 4-byte group
    // whose last byte is NUL, a NUL first byte taking one group. False when there is none.
    bool PaddedEnd(std::size_t start, std::size_t end, std::size_t& result) const {
        if (start >= end) {
            return false;
        }
        if (bytes[start] == 0) {
            result = start + 4;
            return end - start >= 4;
        }
        for (std::size_t last = start + 3; last < end; last += 4) {
            if (bytes[last] == 0) {
                result = last + 1;
                return true;
            }
        }
        return false;
    }

    const char* Message(std::size_t start, std::size_t size, ExpectedMessage& m) const {
        const std::size_t end = start + size;
        m.address = start;
        if (size == 0) {
            return "zero length messages not permitted";
        }
        if (size % 4 != 0) {
            return "message size must be multiple of four";
        }
        std::size_t p;
        if (!PaddedEnd(start, end, p)) {
            return "unterminated address pattern";
        }
        if (p == end) {
            return nullptr;
        }
        if (bytes[p] != ',') {
            return "type tags not present";
        }
        if (bytes[p + 1] == 0) {
            return nullptr;
        }
        std::size_t a;
        if (!PaddedEnd(p, end, a)) {
            return "type tags were not terminated before end of message";
        }
        m.hasArguments = true;
        m.tags = p + 1;
        std::vector<std::size_t> open;  // indexes of the '[' not yet closed
        for (std::size_t t = p + 1; bytes[t] != 0; ++t) {
            m.arguments.push_back(a);
            m.closes.push_back(0);
            const std::size_t remaining = end - a;
            switch (bytes[t]) {
                case '[':
                    if (open.size() == static_cast<std::size_t>(osc::kMaxArrayDepth)) {
                        return "arrays nested too deep";
                    }
                    open.push_back(t - m.tags);
                    break;
                case ']':
                    if (open.empty()) {
                        return "array closed without being opened";
                    }
                    m.closes[open.back()] = t - m.tags;
                    open.pop_back();
                    break;
                case 'T':
                case 'F':
                case 'N':
                case 'I':
                    break;
                case 'i':
                case 'f':
                case 'c':
                case 'r':
                case 'm':
                    if (remaining < 4) {
                        return "arguments exceed message size";
                    }
                    a += 4;
                    break;
                case 'h':
                case 'd':
                case 't':
                    if (remaining < 8) {
                        return "arguments exceed message size";
                    }
                    a += 8;
                    break;
                case 's':
                case 'S':
                    if (remaining == 0) {
                        return "arguments exceed message size";
                    }
                    if (!PaddedEnd(a, end, a)) {
                        return "unterminated string argument";
                    }
                    break;
                case 'b': {
                    if (remaining < 4) {
                        return "arguments exceed message size";
                    }
                    const std::uint32_t count = Word(a);
                    if (count > remaining - 4) {
                        return "arguments exceed message size";
                    }
                    a += 4 + (count + 3) / 4 * 4;
                    break;
                }
                default:
                    return "unknown type tag";
            }
        }
        if (!open.empty()) {
            return "array not closed before end of type tags";
        }
        m.argumentsEnd = a;
        return nullptr;
    }

    const char* BundleFraming(std::size_t start, std::size_t size) const {
        if (size < 16) {
            return "packet too short for bundle";
        }
        if (size % 4 != 0) {
            return "bundle size must be multiple of four";
        }
        if (std::memcmp(bytes + start, "#bundle", 8) != 0) {
            return "bad bundle address pattern";
        }
        for (std::size_t p = start + 16; p < start + size;) {
            const std::uint32_t s = Word(p);
            if (s % 4 != 0) {
                return "bundle element size must be multiple of four";
            }
            if (s > start + size - p - 4) {
                return "packet too short for bundle element";
            }
            p += 4 + s;
        }
        return nullptr;
    }

    // The dispatch: false once an element failed, with error set.
    bool Dispatch(std::size_t start, std::size_t size) {
        if (size > 0 && bytes[start] == '#') {
            error = BundleFraming(start, size);
            if (error != nullptr) {
                return false;
            }
            events.push_back({true, start, 0});
            for (std::size_t p = start + 16; p < start + size;) {
                const std::uint32_t s = Word(p);
                if (!Dispatch(p + 4, s)) {
                    return false;
                }
                p += 4 + s;
            }
            return true;
        }
        ExpectedMessage m;
        error = Message(start, size, m);
        if (error != nullptr) {
            return false;
        }
        events.push_back({false, start, messages.size()});
        messages.push_back(std::move(m));
        return true;
    }
};

// ---- The code under test.

bool IsRejectedRead(const osc::WrongArgumentTypeException& e) {
    return std::strcmp(e.what(), "wrong argument type") == 0;
}

class WalkingListener : public osc::OscPacketListener {
public:
    WalkingListener(const Reference& reference, const char* data, const IpEndpoint& endpoint)
        : reference_(reference), data_(data), endpoint_(endpoint) {}

    std::size_t EventsSeen() const { return next_; }

    void OnBundle(const osc::InboundBundle& bundle, const IpEndpoint& remoteEndpoint) override {
        KORVANE_FUZZ_CHECK(remoteEndpoint == endpoint_);
        const ExpectedEvent& expected = NextEvent();
        KORVANE_FUZZ_CHECK(expected.isBundle);
        KORVANE_FUZZ_CHECK(bundle.TimeTagPosition() == data_ + expected.offset + 8);
        osc::OscPacketListener::OnBundle(bundle, remoteEndpoint);
    }

    void OnMessage(const osc::InboundMessage& message, const IpEndpoint& remoteEndpoint) override {
        KORVANE_FUZZ_CHECK(remoteEndpoint == endpoint_);
        const ExpectedEvent& event = NextEvent();
        KORVANE_FUZZ_CHECK(!event.isBundle);
        const ExpectedMessage& expected = reference_.messages[event.message];
        KORVANE_FUZZ_CHECK(message.AddressPattern() == data_ + expected.address);

        osc::ArgumentCursor cursor = message.ArgumentsBegin();
        if (!expected.hasArguments) {
            KORVANE_FUZZ_CHECK(cursor.TagPosition() == nullptr);
            KORVANE_FUZZ_CHECK(cursor.ArgumentPosition() == nullptr);
            KORVANE_FUZZ_CHECK(message.ArgumentCount() == 0);
            KORVANE_FUZZ_CHECK(message.Arguments().empty());
            KORVANE_FUZZ_CHECK(message.Arguments().begin() == message.Arguments().end());
            KORVANE_FUZZ_CHECK(cursor.AtEnd() && cursor.TypeTag() == '\0');
            try {
                cursor.GetString();
                KORVANE_FUZZ_CHECK(!"a message without arguments has a string");
            } catch (const osc::MissingArgumentException& e) {
                KORVANE_FUZZ_CHECK(std::strcmp(e.what(), "missing argument") == 0);
            }
            cursor.Advance();
            KORVANE_FUZZ_CHECK(cursor.TagPosition() == nullptr);
            try {
                osc::FirstArgumentAsInt32(message);
                KORVANE_FUZZ_CHECK(!"a message without arguments has a first argument");
            } catch (const osc::MissingArgumentException& e) {
                KORVANE_FUZZ_CHECK(std::strcmp(e.what(), "missing argument") == 0);
            }
            return;
        }

        const std::size_t count = expected.arguments.size();
        KORVANE_FUZZ_CHECK(message.ArgumentCount() == static_cast<std::int32_t>(count));
        KORVANE_FUZZ_CHECK(message.Arguments().size() == count);
        std::size_t rejectedReads = 0;
        osc::ArgumentIterator ranged = message.Arguments().begin();
        for (std::size_t i = 0; i < count; ++i, ++ranged) {
            KORVANE_FUZZ_CHECK(ranged != message.Arguments().end());
            KORVANE_FUZZ_CHECK(ranged->TagPosition() == cursor.TagPosition());
            KORVANE_FUZZ_CHECK(ranged->ArgumentPosition() == cursor.ArgumentPosition());
            KORVANE_FUZZ_CHECK(cursor.TagPosition() == data_ + expected.tags + i);
            KORVANE_FUZZ_CHECK(cursor.ArgumentPosition() == data_ + expected.arguments[i]);
            const char tag = *cursor.TagPosition();
            KORVANE_FUZZ_CHECK(cursor.TypeTag() == tag);
            KORVANE_FUZZ_CHECK(!cursor.AtEnd());
            KORVANE_FUZZ_CHECK(cursor.IsNil() == (tag == 'N'));
            KORVANE_FUZZ_CHECK(cursor.IsInfinitum() == (tag == 'I'));
            const std::size_t next =
                i + 1 < count ? expected.arguments[i + 1] : expected.argumentsEnd;
            CheckTypedRead(cursor, tag, expected.arguments[i], next);
            CheckArrayReads(cursor, expected, i);
            if (tag == 'i' && i == 0) {
                KORVANE_FUZZ_CHECK(static_cast<std::uint32_t>(osc::FirstArgumentAsInt32(message)) ==
                                   reference_.Word(expected.arguments[i]));
            }
            // One read of another kind per argument, a different one each time, while the
            // message's share of slow throws lasts.
            if (rejectedReads < kMaxRejectedReadsPerMessage) {
                ++rejectedReads;
                ExpectRejected(cursor, tag, i);
                if (i == 0 && tag != 'i') {
                    try {
                        osc::FirstArgumentAsInt32(message);
                        KORVANE_FUZZ_CHECK(!"a first argument that is not an int32 was read");
                    } catch (const osc::WrongArgumentTypeException& e) {
                        KORVANE_FUZZ_CHECK(IsRejectedRead(e));
                    }
                }
            }
            cursor.Advance();
        }
        KORVANE_FUZZ_CHECK(ranged == message.Arguments().end());

        // Past the last argument: on the tag terminator, and further steps stay there.
        KORVANE_FUZZ_CHECK(cursor.TagPosition() == data_ + expected.tags + count);
        KORVANE_FUZZ_CHECK(*cursor.TagPosition() == '\0');
        KORVANE_FUZZ_CHECK(cursor.ArgumentPosition() == data_ + expected.argumentsEnd);
        KORVANE_FUZZ_CHECK(cursor.AtEnd() && cursor.TypeTag() == '\0');
        KORVANE_FUZZ_CHECK(!cursor.IsNil() && !cursor.IsInfinitum());
        cursor.Advance();
        KORVANE_FUZZ_CHECK(cursor.TagPosition() == data_ + expected.tags + count);
        KORVANE_FUZZ_CHECK(cursor.ArgumentPosition() == data_ + expected.argumentsEnd);
        ExpectRejected(cursor, '\0', count);
    }

private:
    const ExpectedEvent& NextEvent() {
        KORVANE_FUZZ_CHECK(next_ < reference_.events.size());
        return reference_.events[next_++];
    }

    std::uint64_t Word64(std::size_t at) const {
        return std::uint64_t{reference_.Word(at)} << 32 | reference_.Word(at + 4);
    }

    // The argument's typed read against the reference's reading of its bytes at offset
    // `at`; `next` is where the following argument (or the end of the arguments) begins.
    void CheckTypedRead(const osc::ArgumentCursor& a, char tag, std::size_t at,
                        std::size_t next) const {
        const unsigned char* const b = reference_.bytes;
        switch (tag) {
            case 'i':
                KORVANE_FUZZ_CHECK(static_cast<std::uint32_t>(a.GetInt32()) == reference_.Word(at));
                break;
            case 'f': {
                const float value = a.GetFloat();
                std::uint32_t bits;
                std::memcpy(&bits, &value, sizeof bits);
                KORVANE_FUZZ_CHECK(bits == reference_.Word(at));
                break;
            }
            case 'c':
                KORVANE_FUZZ_CHECK(static_cast<unsigned char>(a.GetChar()) == b[at + 3]);
                break;
            case 'r':
                KORVANE_FUZZ_CHECK(a.GetRgbaColor() == reference_.Word(at));
                break;
            case 'm': {
                const osc::MidiMessage m = a.GetMidiMessage();
                KORVANE_FUZZ_CHECK(m.port == b[at] && m.status == b[at + 1] &&
                                   m.data1 == b[at + 2] && m.data2 == b[at + 3]);
                break;
            }
            case 'h':
                KORVANE_FUZZ_CHECK(static_cast<std::uint64_t>(a.GetInt64()) == Word64(at));
                break;
            case 't':
                KORVANE_FUZZ_CHECK(a.GetTimeTag() == Word64(at));
                break;
            case 'd': {
                const double value = a.GetDouble();
                std::uint64_t bits;
                std::memcpy(&bits, &value, sizeof bits);
                KORVANE_FUZZ_CHECK(bits == Word64(at));
                break;
            }
            case 's':
            case 'S': {
                // The characters up to the first NUL, which lies before the next argument.
                std::size_t length = 0;
                while (b[at + length] != 0) {
                    ++length;
                    KORVANE_FUZZ_CHECK(at + length < next);
                }
                const std::string_view view = tag == 's' ? a.GetString() : a.GetSymbol();
                KORVANE_FUZZ_CHECK(view.data() == data_ + at);
                KORVANE_FUZZ_CHECK(view.size() == length);
                break;
            }
            case 'b': {
                const osc::Blob blob = a.GetBlob();
                KORVANE_FUZZ_CHECK(blob.data == data_ + at + 4);
                KORVANE_FUZZ_CHECK(blob.size == reference_.Word(at));
                KORVANE_FUZZ_CHECK(at + 4 + blob.size <= next);
                break;
            }
            case 'T':
            case 'F':
                KORVANE_FUZZ_CHECK(a.GetBool() == (tag == 'T'));
                KORVANE_FUZZ_CHECK(next == at);
                break;
            case 'N':
            case 'I':
            case '[':
            case ']':
                KORVANE_FUZZ_CHECK(next == at);
                break;
            default:
                KORVANE_FUZZ_CHECK(!"a tag validation refuses");
        }
    }

    // At a '[': its elements as a range, from the next tag up to its ']', and Skip() to
    // just after that ']'. At any other tag Skip() is Advance().
    void CheckArrayReads(const osc::ArgumentCursor& cursor, const ExpectedMessage& expected,
                         std::size_t i) const {
        const std::size_t count = expected.arguments.size();
        const auto positionsAt = [&](std::size_t index, const osc::ArgumentCursor& c) {
            KORVANE_FUZZ_CHECK(c.TagPosition() == data_ + expected.tags + index);
            KORVANE_FUZZ_CHECK(
                c.ArgumentPosition() ==
                data_ + (index < count ? expected.arguments[index] : expected.argumentsEnd));
        };
        osc::ArgumentCursor skipped = cursor;
        skipped.Skip();
        if (cursor.TypeTag() != '[') {
            osc::ArgumentCursor advanced = cursor;
            advanced.Advance();
            positionsAt(i + 1, advanced);
            positionsAt(i + 1, skipped);
            return;
        }
        const std::size_t close = expected.closes[i];
        KORVANE_FUZZ_CHECK(close > i);
        positionsAt(close + 1, skipped);
        const osc::ArgumentRange elements = cursor.GetArray();
        KORVANE_FUZZ_CHECK(elements.size() == close - i - 1);
        KORVANE_FUZZ_CHECK(elements.empty() == (close == i + 1));
        positionsAt(i + 1, *elements.begin());
        KORVANE_FUZZ_CHECK(elements.end()->TagPosition() == data_ + expected.tags + close);
        KORVANE_FUZZ_CHECK(elements.end()->TypeTag() == ']');
    }

    // Each typed read and the tags it accepts.
    struct TypedRead {
        const char* tags;
        void (*read)(const osc::ArgumentCursor&);
    };
    static constexpr TypedRead kReads[] = {
        {"i", [](const osc::ArgumentCursor& a) { a.GetInt32(); }},
        {"f", [](const osc::ArgumentCursor& a) { a.GetFloat(); }},
        {"s", [](const osc::ArgumentCursor& a) { a.GetString(); }},
        {"S", [](const osc::ArgumentCursor& a) { a.GetSymbol(); }},
        {"b", [](const osc::ArgumentCursor& a) { a.GetBlob(); }},
        {"h", [](const osc::ArgumentCursor& a) { a.GetInt64(); }},
        {"t", [](const osc::ArgumentCursor& a) { a.GetTimeTag(); }},
        {"d", [](const osc::ArgumentCursor& a) { a.GetDouble(); }},
        {"c", [](const osc::ArgumentCursor& a) { a.GetChar(); }},
        {"r", [](const osc::ArgumentCursor& a) { a.GetRgbaColor(); }},
        {"m", [](const osc::ArgumentCursor& a) { a.GetMidiMessage(); }},
        {"TF", [](const osc::ArgumentCursor& a) { a.GetBool(); }},
        {"[", [](const osc::ArgumentCursor& a) { a.GetArray(); }},
    };

    // A read of a kind other than tag, chosen by `turn`, must throw "wrong argument type".
    static void ExpectRejected(const osc::ArgumentCursor& cursor, char tag, std::size_t turn) {
        constexpr std::size_t kCount = sizeof kReads / sizeof kReads[0];
        std::size_t r = turn % kCount;
        if (tag != '\0' && std::strchr(kReads[r].tags, tag) != nullptr) {
            r = (r + 1) % kCount;
        }
        try {
            kReads[r].read(cursor);
            KORVANE_FUZZ_CHECK(!"an argument was read as another kind");
        } catch (const osc::WrongArgumentTypeException& e) {
            KORVANE_FUZZ_CHECK(IsRejectedRead(e));
        }
    }

    const Reference& reference_;
    const char* data_;
    IpEndpoint endpoint_;
    std::size_t next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxDatagramSize) {
        return 0;
    }
    // libFuzzer may pass a null pointer for an empty input; the receive loop never does.
    static const std::uint8_t kNoBytes[1] = {0};
    const std::uint8_t* bytes = size == 0 ? kNoBytes : data;

    Reference reference{bytes, {}, {}, nullptr};
    reference.Dispatch(0, size);

    const char* datagram = reinterpret_cast<const char*>(bytes);
    const IpEndpoint endpoint(0x7F000001u, 54321);
    WalkingListener listener(reference, datagram, endpoint);
    const char* error = nullptr;
    try {
        listener.OnPacket(datagram, static_cast<std::int32_t>(size), endpoint);
    } catch (const osc::MalformedMessageException& e) {
        error = e.what();
    } catch (const osc::MalformedBundleException& e) {
        error = e.what();
    }
    // Every call the reference expects was made, in order, and the datagram failed exactly
    // when, and with the text with which, the reference says it fails.
    KORVANE_FUZZ_CHECK(listener.EventsSeen() == reference.events.size());
    KORVANE_FUZZ_CHECK((error == nullptr) == (reference.error == nullptr));
    KORVANE_FUZZ_CHECK(error == nullptr || std::strcmp(error, reference.error) == 0);
    return 0;
}
