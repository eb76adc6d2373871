// osc::OutboundPacketStream driven by a byte-coded sequence of operations over an arbitrary
// capacity. The input is read as:
//
//   capacity (2 bytes, taken modulo 4100), the buffer's misalignment (1 byte, modulo 8),
//   then operations, one byte each (its value modulo 25) followed by its operands:
//     0 BeginBundle, time tag: 8 bytes          12 AppendTimeTag, 8 bytes
//     1 BeginImmediateBundle                    13 AppendDouble, bits: 8 bytes
//     2 BeginMessage with an id: address        14 AppendChar, 1 byte
//       length (1 byte, modulo 48), the         15 AppendRgbaColor, 4 bytes
//       address, id: 4 bytes                    16 AppendMidiMessage, 4 bytes
//     3 AppendInt32, value: 4 bytes             17 AppendBool, 1 byte (its low bit)
//     4 AppendFloat, bits: 4 bytes              18 AppendNil
//     5 EndMessage                              19 AppendInfinitum
//     6 EndBundle                               20 BeginMessage with the address alone:
//     7 AppendInt32 repeated count (1 byte)        length (1 byte, modulo 48), address
//       times, values counting up from 4 bytes  21 Clear
//     8 AppendString, 9 AppendSymbol: form      22 count (1 byte, modulo 64) arguments
//       (1 byte: low bit set, with a length),      without data, each kind from the
//       length (1 byte, modulo 64), the bytes      bits of 1 byte
//       (with NULs: the length form refuses
//       them, the plain form ends at the first)
//    10 AppendBlob: size (1 byte: 250 is 2^31 - 1, 251 is 2^31, 252 the largest size_t,
//       any other the size itself), then that many bytes for sizes below 250
//    11 AppendInt64, 8 bytes                     23 BeginArray
//                                               24 EndArray
//   Missing operand bytes read as 0.
//
// Every operation comes in any order, the wrong ones included: an append with no message
// open, EndMessage or EndBundle with nothing to end, a Begin inside a message, EndArray
// with no array open, EndMessage with one open, arrays deeper than the stream takes, Clear
// in any state. A model of the packet (the tree of bundles and messages built so far, every
// argument as its wire bytes) predicts which step throws what and what PacketSize is after
// every step. After every step the target checks that PacketSize matches and never exceeds
// the capacity and that the guard bytes around the buffer are untouched; a refused step
// must leave every byte of the buffer as it was. Whenever the top-level element closes,
// the finished packet must be the model's bytes exactly, ValidatePacket must accept it,
// and the inbound views must read back the same bundles, addresses and arguments, each
// argument through its typed read, value for value. A further BeginBundle or BeginMessage
// must then throw PacketCompleteException; the harness then clears the stream and builds
// the next packet over the same buffer.
//
// A message address that begins with '#' gets '/' in its place, because on the wire such a
// message is taken for a bundle.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "ip/IpEndpoint.h"
#include "osc/OscArgumentCursor.h"
#include "osc/OscException.h"
#include "osc/OscInboundBundle.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscOutboundPacketStream.h"
#include "osc/OscPacketListener.h"
#include "osc/OscPacketValidation.h"
#include "osc/OscTypeTags.h"
#include "osc/OscWireFormat.h"
#include "tests/support/OscBytes.h"

namespace {

constexpr std::size_t kCapacityModulus = 4100;
constexpr std::size_t kGuardSize = 16;
constexpr unsigned char kGuardByte = 0xA5;
constexpr unsigned char kUnwrittenByte = 0xCD;
constexpr std::size_t kMaxAddressLength = 47;

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool Empty() const { return position_ >= size_; }
    std::uint8_t Byte() { return position_ < size_ ? data_[position_++] : 0; }
    std::uint32_t Word() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            value = value << 8 | Byte();
        }
        return value;
    }
    std::uint64_t DoubleWord() { return std::uint64_t{Word()} << 32 | Word(); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

std::size_t Padded(std::size_t n) {
    return (n + 3) / 4 * 4;
}

// ---- The model.

// An argument as its tag and the exact bytes of its data on the wire; a bracket is a tag
// without data.
struct Argument {
    char tag;
    std::string data;
};

std::string Word32(std::uint32_t value) {
    std::string bytes;
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<char>(value >> shift));
    }
    return bytes;
}

std::string Word64(std::uint64_t value) {
    return Word32(static_cast<std::uint32_t>(value >> 32)) +
           Word32(static_cast<std::uint32_t>(value));
}

std::string PaddedString(const std::string& s) {
    std::string bytes = s;
    bytes.resize(Padded(s.size() + 1), '\0');
    return bytes;
}

std::string BlobData(const std::string& s) {
    std::string bytes = Word32(static_cast<std::uint32_t>(s.size())) + s;
    bytes.resize(4 + Padded(s.size()), '\0');
    return bytes;
}

std::size_t DataSize(const std::vector<Argument>& arguments) {
    std::size_t size = 0;
    for (const Argument& a : arguments) {
        size += a.data.size();
    }
    return size;
}

struct Element {
    bool isBundle = false;
    std::uint64_t timeTag = 0;
    std::string address;
    std::vector<Argument> arguments;
    int arraysOpen = 0;  // while the message is open
    std::vector<std::unique_ptr<Element>> children;

    std::size_t Size() const {
        if (!isBundle) {
            return Padded(address.size() + 1) + Padded(arguments.size() + 2) + DataSize(arguments);
        }
        std::size_t size = 16;
        for (const auto& child : children) {
            size += 4 + child->Size();
        }
        return size;
    }
};

// The wire form of an element, written from the layout rules by the tests' builder. The
// size field of each element is what it takes; the model's own Size() must agree with it.
std::string Serialize(const Element& e) {
    if (e.isBundle) {
        std::vector<std::string> elements;
        for (const auto& child : e.children) {
            elements.push_back(Serialize(*child));
            KORVANE_FUZZ_CHECK(elements.back().size() == child->Size());
        }
        return korvane_test::Bundle(elements, e.timeTag);
    }
    std::string tags;
    std::string arguments;
    for (const Argument& a : e.arguments) {
        tags.push_back(a.tag);
        arguments += a.data;
    }
    return korvane_test::Message(e.address, tags, arguments);
}

// What OnBundle and OnMessage report, in call order.
struct Event {
    bool isBundle;
    std::uint64_t timeTag;
    std::string address;
    std::vector<Argument> arguments;
};

void Flatten(const Element& e, std::vector<Event>& events) {
    events.push_back({e.isBundle, e.timeTag, e.address, e.arguments});
    for (const auto& child : e.children) {
        Flatten(*child, events);
    }
}

class RecordingListener : public osc::OscPacketListener {
public:
    std::vector<Event> events;

    void OnBundle(const osc::InboundBundle& bundle, const IpEndpoint& remoteEndpoint) override {
        const auto* t = reinterpret_cast<const unsigned char*>(bundle.TimeTagPosition());
        std::uint64_t timeTag = 0;
        for (int i = 0; i < 8; ++i) {
            timeTag = timeTag << 8 | t[i];
        }
        events.push_back({true, timeTag, {}, {}});
        osc::OscPacketListener::OnBundle(bundle, remoteEndpoint);
    }

    // Every argument through its typed read, turned back into wire bytes to compare with
    // the model's.
    void OnMessage(const osc::InboundMessage& message, const IpEndpoint&) override {
        Event event{false, 0, message.AddressPattern(), {}};
        std::size_t count = 0;
        for (const osc::ArgumentCursor& a : message.Arguments()) {
            ++count;
            const char tag = a.TypeTag();
            std::string data;
            switch (tag) {
                case 'i':
                    data = Word32(static_cast<std::uint32_t>(a.GetInt32()));
                    break;
                case 'f':
                    data = Word32(osc::FloatToBits(a.GetFloat()));
                    break;
                case 's':
                    data = PaddedString(std::string(a.GetString()));
                    break;
                case 'S':
                    data = PaddedString(std::string(a.GetSymbol()));
                    break;
                case 'b': {
                    const osc::Blob blob = a.GetBlob();
                    data = BlobData(std::string(blob.data, blob.size));
                    break;
                }
                case 'h':
                    data = Word64(static_cast<std::uint64_t>(a.GetInt64()));
                    break;
                case 't':
                    data = Word64(a.GetTimeTag());
                    break;
                case 'd':
                    data = Word64(osc::DoubleToBits(a.GetDouble()));
                    break;
                case 'c':
                    data = Word32(static_cast<unsigned char>(a.GetChar()));
                    break;
                case 'r':
                    data = Word32(a.GetRgbaColor());
                    break;
                case 'm': {
                    const osc::MidiMessage m = a.GetMidiMessage();
                    data = {static_cast<char>(m.port), static_cast<char>(m.status),
                            static_cast<char>(m.data1), static_cast<char>(m.data2)};
                    break;
                }
                case 'T':
                case 'F':
                    KORVANE_FUZZ_CHECK(a.GetBool() == (tag == 'T'));
                    break;
                case 'N':
                    KORVANE_FUZZ_CHECK(a.IsNil());
                    break;
                case 'I':
                    KORVANE_FUZZ_CHECK(a.IsInfinitum());
                    break;
                case '[':
                case ']':
                    break;
                default:
                    KORVANE_FUZZ_CHECK(!"a tag the stream never writes");
            }
            event.arguments.push_back({tag, data});
        }
        KORVANE_FUZZ_CHECK(count == static_cast<std::size_t>(message.ArgumentCount()));
        events.push_back(std::move(event));
    }
};

bool SameArguments(const std::vector<Argument>& a, const std::vector<Argument>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].tag != b[i].tag || a[i].data != b[i].data) {
            return false;
        }
    }
    return true;
}

enum class Outcome {
    kDone,
    kOutOfBufferMemory,
    kMessageInProgress,
    kBundleNotInProgress,
    kMessageNotInProgress,
    kAppendOutsideMessage,
    kPacketComplete,
    kStringHoldsNul,
    kBlobTooLong,
    kArrayInProgress,
    kArrayNotInProgress,
    kArrayTooDeep
};

// One stream over one guarded buffer, and the model of the packet it is building.
class Harness {
public:
    Harness(std::size_t capacity, std::size_t misalignment)
        : capacity_(capacity),
          misalignment_(misalignment),
          storage_(kGuardSize + misalignment + capacity + kGuardSize, kGuardByte) {
        Restart();
    }

    void Step(Input& in) {
        switch (in.Byte() % 25) {
            case 0:
                BeginBundle(in.DoubleWord(), false);
                break;
            case 1:
                BeginBundle(osc::kImmediateTimeTag, true);
                break;
            case 2:
                BeginMessage(in, true);
                break;
            case 3: {
                const std::uint32_t v = in.Word();
                Append('i', Word32(v), [v](osc::OutboundPacketStream& s) {
                    s.AppendInt32(static_cast<std::int32_t>(v));
                });
                break;
            }
            case 4: {
                const std::uint32_t v = in.Word();
                Append('f', Word32(v),
                       [v](osc::OutboundPacketStream& s) { s.AppendFloat(osc::BitsToFloat(v)); });
                break;
            }
            case 5:
                EndMessage();
                break;
            case 6:
                EndBundle();
                break;
            case 7: {
                const std::size_t count = in.Byte();
                std::uint32_t value = in.Word();
                for (std::size_t i = 0; i < count && MessageOpen(); ++i, ++value) {
                    const std::uint32_t v = value;
                    Append('i', Word32(v), [v](osc::OutboundPacketStream& s) {
                        s.AppendInt32(static_cast<std::int32_t>(v));
                    });
                }
                break;
            }
            case 8:
                AppendString(in, 's');
                break;
            case 9:
                AppendString(in, 'S');
                break;
            case 10:
                AppendBlob(in);
                break;
            case 11: {
                const std::uint64_t v = in.DoubleWord();
                Append('h', Word64(v),
                       [v](osc::OutboundPacketStream& s) { s.AppendInt64(osc::BitsToInt64(v)); });
                break;
            }
            case 12: {
                const std::uint64_t v = in.DoubleWord();
                Append('t', Word64(v), [v](osc::OutboundPacketStream& s) { s.AppendTimeTag(v); });
                break;
            }
            case 13: {
                const std::uint64_t v = in.DoubleWord();
                Append('d', Word64(v),
                       [v](osc::OutboundPacketStream& s) { s.AppendDouble(osc::BitsToDouble(v)); });
                break;
            }
            case 14: {
                const std::uint8_t v = in.Byte();
                Append('c', Word32(v),
                       [v](osc::OutboundPacketStream& s) { s.AppendChar(static_cast<char>(v)); });
                break;
            }
            case 15: {
                const std::uint32_t v = in.Word();
                Append('r', Word32(v), [v](osc::OutboundPacketStream& s) { s.AppendRgbaColor(v); });
                break;
            }
            case 16: {
                const std::uint32_t v = in.Word();
                Append('m', Word32(v), [v](osc::OutboundPacketStream& s) {
                    s.AppendMidiMessage(
                        static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                        static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v));
                });
                break;
            }
            case 17:
                AppendWithoutData(in.Byte() & 1 ? 0 : 1);
                break;
            case 18:
                AppendWithoutData(2);
                break;
            case 19:
                AppendWithoutData(3);
                break;
            case 20:
                BeginMessage(in, false);
                break;
            case 21:
                Clear();
                break;
            case 22: {
                const std::size_t count = in.Byte() % 64;
                for (std::size_t i = 0; i < count && MessageOpen(); ++i) {
                    AppendWithoutData(in.Byte() % 4);
                }
                break;
            }
            case 23:
                BeginArray();
                break;
            case 24:
                EndArray();
                break;
        }
    }

private:
    char* Buffer() { return storage_.data() + kGuardSize + misalignment_; }

    void Restart() {
        std::memset(Buffer(), kUnwrittenByte, capacity_);
        stream_ = std::make_unique<osc::OutboundPacketStream>(Buffer(), capacity_);
        root_.reset();
        open_.clear();
        size_ = 0;
        complete_ = false;
        CheckInvariants();
    }

    // Clear keeps the buffer as it is: the next packet is written over the last one.
    void Clear() {
        stream_->Clear();
        root_.reset();
        open_.clear();
        size_ = 0;
        complete_ = false;
        KORVANE_FUZZ_CHECK(stream_->PacketSize() == 0);
        CheckInvariants();
    }

    bool MessageOpen() const { return !open_.empty() && !open_.back()->isBundle; }

    std::vector<char> Snapshot() { return std::vector<char>(Buffer(), Buffer() + capacity_); }

    bool Unchanged(const std::vector<char>& before) {
        return capacity_ == 0 || std::memcmp(before.data(), Buffer(), capacity_) == 0;
    }

    // After a refused BeginBundle or BeginMessage on a finished packet: nothing changed,
    // and the harness goes on with the next packet over the same buffer.
    void AfterRefusedNewElement(const std::vector<char>& before) {
        KORVANE_FUZZ_CHECK(Unchanged(before));
        CheckInvariants();
        Clear();
    }

    // Kept up to date step by step; checked against the whole tree when a packet is done.
    std::size_t ModelSize() const { return size_; }

    // The size after adding an element of the given size under the innermost open one.
    std::size_t SizeWithElement(std::size_t elementSize) const {
        return ModelSize() + (open_.empty() ? 0 : 4) + elementSize;
    }

    void Attach(std::unique_ptr<Element> element) {
        Element* raw = element.get();
        size_ += (open_.empty() ? 0 : 4) + element->Size();
        if (open_.empty()) {
            root_ = std::move(element);
        } else {
            open_.back()->children.push_back(std::move(element));
        }
        open_.push_back(raw);
    }

    template <typename Operation>
    static Outcome Run(Operation operation) {
        try {
            operation();
        } catch (const osc::OutOfBufferMemoryException& e) {
            KORVANE_FUZZ_CHECK(std::strcmp(e.what(), "out of buffer memory") == 0);
            return Outcome::kOutOfBufferMemory;
        } catch (const osc::MessageInProgressException& e) {
            KORVANE_FUZZ_CHECK(std::strcmp(e.what(),
                                           "opening or closing bundle or message "
                                           "while message is in progress") == 0);
            return Outcome::kMessageInProgress;
        } catch (const osc::BundleNotInProgressException& e) {
            KORVANE_FUZZ_CHECK(
                std::strcmp(e.what(), "call to EndBundle when bundle is not in progress") == 0);
            return Outcome::kBundleNotInProgress;
        } catch (const osc::MessageNotInProgressException& e) {
            if (std::strcmp(e.what(), "call to append when message is not in progress") == 0) {
                return Outcome::kAppendOutsideMessage;
            }
            KORVANE_FUZZ_CHECK(
                std::strcmp(e.what(), "call to EndMessage when message is not in progress") == 0);
            return Outcome::kMessageNotInProgress;
        } catch (const osc::PacketCompleteException& e) {
            KORVANE_FUZZ_CHECK(std::strcmp(e.what(), "packet already complete") == 0);
            return Outcome::kPacketComplete;
        } catch (const osc::StringHoldsNulException& e) {
            KORVANE_FUZZ_CHECK(std::strcmp(e.what(), "string holds a NUL byte") == 0);
            return Outcome::kStringHoldsNul;
        } catch (const osc::BlobTooLongException& e) {
            KORVANE_FUZZ_CHECK(std::strcmp(e.what(), "blob too long") == 0);
            return Outcome::kBlobTooLong;
        } catch (const osc::ArrayInProgressException& e) {
            KORVANE_FUZZ_CHECK(
                std::strcmp(e.what(), "call to EndMessage while array is in progress") == 0);
            return Outcome::kArrayInProgress;
        } catch (const osc::ArrayNotInProgressException& e) {
            KORVANE_FUZZ_CHECK(
                std::strcmp(e.what(), "call to EndArray when array is not in progress") == 0);
            return Outcome::kArrayNotInProgress;
        } catch (const osc::ArrayTooDeepException& e) {
            KORVANE_FUZZ_CHECK(std::strcmp(e.what(), "arrays nested too deep") == 0);
            return Outcome::kArrayTooDeep;
        }
        return Outcome::kDone;
    }

    void BeginBundle(std::uint64_t timeTag, bool immediate) {
        Outcome expected = Outcome::kDone;
        if (MessageOpen()) {
            expected = Outcome::kMessageInProgress;
        } else if (complete_) {
            expected = Outcome::kPacketComplete;
        } else if (SizeWithElement(16) > capacity_) {
            expected = Outcome::kOutOfBufferMemory;
        }
        const std::vector<char> before = Snapshot();
        const Outcome outcome = Run([&] {
            if (immediate) {
                stream_->BeginImmediateBundle();
            } else {
                stream_->BeginBundle(timeTag);
            }
        });
        KORVANE_FUZZ_CHECK(outcome == expected);
        if (outcome == Outcome::kPacketComplete) {
            AfterRefusedNewElement(before);
            return;
        }
        KORVANE_FUZZ_CHECK(outcome == Outcome::kDone || Unchanged(before));
        if (outcome == Outcome::kDone) {
            auto bundle = std::make_unique<Element>();
            bundle->isBundle = true;
            bundle->timeTag = timeTag;
            Attach(std::move(bundle));
        }
        CheckInvariants();
    }

    void BeginMessage(Input& in, bool withId) {
        std::string address;
        const std::size_t length = in.Byte() % (kMaxAddressLength + 1);
        for (std::size_t i = 0; i < length; ++i) {
            const char c = static_cast<char>(in.Byte());
            address.push_back(c == '\0' ? 'x' : c);
        }
        if (!address.empty() && address[0] == '#') {
            address[0] = '/';
        }
        const std::int32_t id = withId ? static_cast<std::int32_t>(in.Word()) : 0;

        Outcome expected = Outcome::kDone;
        bool opens = false;
        if (MessageOpen()) {
            expected = Outcome::kMessageInProgress;
        } else if (complete_) {
            expected = Outcome::kPacketComplete;
        } else if (SizeWithElement(Padded(address.size() + 1) + 4) > capacity_) {
            expected = Outcome::kOutOfBufferMemory;
        } else {
            opens = true;
            if (id != 0 && SizeWithElement(Padded(address.size() + 1) + 8) > capacity_) {
                expected = Outcome::kOutOfBufferMemory;  // open, without the id
            }
        }
        const std::vector<char> before = Snapshot();
        const Outcome outcome = Run([&] {
            if (withId) {
                stream_->BeginMessage(osc::MessageBegin{address.c_str(), id});
            } else {
                stream_->BeginMessage(address.c_str());
            }
        });
        KORVANE_FUZZ_CHECK(outcome == expected);
        if (outcome == Outcome::kPacketComplete) {
            AfterRefusedNewElement(before);
            return;
        }
        // Only an id that does not fit leaves a change behind: its message is open.
        KORVANE_FUZZ_CHECK(outcome == Outcome::kDone || opens || Unchanged(before));
        if (opens) {
            auto message = std::make_unique<Element>();
            message->address = address;
            if (id != 0 && outcome == Outcome::kDone) {
                message->arguments.push_back({'i', Word32(static_cast<std::uint32_t>(id))});
            }
            Attach(std::move(message));
        }
        CheckInvariants();
    }

    // Appends one argument whose wire data is `data`. With no message open the stream
    // refuses it before any other test; `refusal` is what it must throw otherwise before it
    // looks at the room, if anything.
    template <typename Call>
    void Append(char tag, const std::string& data, Call call, Outcome refusal = Outcome::kDone) {
        if (!MessageOpen()) {
            const std::vector<char> before = Snapshot();
            KORVANE_FUZZ_CHECK(Run([&] { call(*stream_); }) == Outcome::kAppendOutsideMessage);
            KORVANE_FUZZ_CHECK(Unchanged(before));
            CheckInvariants();
            return;
        }
        Element& message = *open_.back();
        const std::size_t n = TagsCounted(message);
        const std::size_t grows = Padded(n + 3) - Padded(n + 2) + data.size();
        Outcome expected = refusal;
        if (expected == Outcome::kDone && ModelSize() + grows > capacity_) {
            expected = Outcome::kOutOfBufferMemory;
        }
        const std::vector<char> before = Snapshot();
        const Outcome outcome = Run([&] { call(*stream_); });
        KORVANE_FUZZ_CHECK(outcome == expected);
        if (outcome == Outcome::kDone) {
            message.arguments.push_back({tag, data});
            size_ += grows;
        } else {
            KORVANE_FUZZ_CHECK(Unchanged(before));
        }
        CheckInvariants();
    }

    // 0 true, 1 false, 2 nil, 3 infinitum.
    void AppendWithoutData(int kind) {
        static const char kTags[] = "TFNI";
        Append(kTags[kind], std::string(), [kind](osc::OutboundPacketStream& s) {
            switch (kind) {
                case 0:
                    s.AppendBool(true);
                    break;
                case 1:
                    s.AppendBool(false);
                    break;
                case 2:
                    s.AppendNil();
                    break;
                default:
                    s.AppendInfinitum();
            }
        });
    }

    void AppendString(Input& in, char tag) {
        const bool withLength = (in.Byte() & 1) != 0;
        const std::size_t length = in.Byte() % 64;
        std::string bytes;
        for (std::size_t i = 0; i < length; ++i) {
            bytes.push_back(static_cast<char>(in.Byte()));
        }
        if (withLength) {
            const bool holdsNul = bytes.find('\0') != std::string::npos;
            Append(
                tag, PaddedString(bytes),
                [&](osc::OutboundPacketStream& s) {
                    if (tag == 's') {
                        s.AppendString(bytes.data(), bytes.size());
                    } else {
                        s.AppendSymbol(bytes.data(), bytes.size());
                    }
                },
                holdsNul ? Outcome::kStringHoldsNul : Outcome::kDone);
        } else {
            // The NUL-terminated form ends at the first NUL.
            const std::string terminated(bytes.c_str());
            Append(tag, PaddedString(terminated), [&](osc::OutboundPacketStream& s) {
                if (tag == 's') {
                    s.AppendString(bytes.c_str());
                } else {
                    s.AppendSymbol(bytes.c_str());
                }
            });
        }
    }

    void AppendBlob(Input& in) {
        static const char kNeverRead[1] = {};
        const std::uint8_t sizeCode = in.Byte();
        if (sizeCode >= 250 && sizeCode <= 252) {
            // Sizes the wire cannot carry, or the largest it can, far beyond any capacity
            // here; the data pointer is never read.
            const std::size_t size = sizeCode == 250   ? std::size_t{0x7FFFFFFF}
                                     : sizeCode == 251 ? std::size_t{0x80000000}
                                                       : ~std::size_t{0};
            Append(
                'b', std::string(),
                [size](osc::OutboundPacketStream& s) { s.AppendBlob(kNeverRead, size); },
                sizeCode == 250 ? Outcome::kOutOfBufferMemory : Outcome::kBlobTooLong);
            return;
        }
        std::string bytes;
        for (std::size_t i = 0; i < sizeCode; ++i) {
            bytes.push_back(static_cast<char>(in.Byte()));
        }
        Append('b', BlobData(bytes),
               [&](osc::OutboundPacketStream& s) { s.AppendBlob(bytes.data(), bytes.size()); });
    }

    // The tags an open message's type-tag string counts: those appended and the ']' of
    // each open array, which BeginArray already made room for.
    static std::size_t TagsCounted(const Element& message) {
        return message.arguments.size() + static_cast<std::size_t>(message.arraysOpen);
    }

    // Refused like an append with no message open; beyond the depth before the room is
    // looked at. Both brackets take room at once, so EndArray never needs any.
    void BeginArray() {
        if (!MessageOpen()) {
            const std::vector<char> before = Snapshot();
            KORVANE_FUZZ_CHECK(Run([&] { stream_->BeginArray(); }) ==
                               Outcome::kAppendOutsideMessage);
            KORVANE_FUZZ_CHECK(Unchanged(before));
            CheckInvariants();
            return;
        }
        Element& message = *open_.back();
        const std::size_t n = TagsCounted(message);
        const std::size_t grows = Padded(n + 4) - Padded(n + 2);
        Outcome expected = Outcome::kDone;
        if (message.arraysOpen == osc::kMaxArrayDepth) {
            expected = Outcome::kArrayTooDeep;
        } else if (ModelSize() + grows > capacity_) {
            expected = Outcome::kOutOfBufferMemory;
        }
        const std::vector<char> before = Snapshot();
        const Outcome outcome = Run([&] { stream_->BeginArray(); });
        KORVANE_FUZZ_CHECK(outcome == expected);
        if (outcome == Outcome::kDone) {
            message.arguments.push_back({'[', std::string()});
            ++message.arraysOpen;
            size_ += grows;
        } else {
            KORVANE_FUZZ_CHECK(Unchanged(before));
        }
        CheckInvariants();
    }

    void EndArray() {
        Outcome expected = Outcome::kDone;
        if (!MessageOpen()) {
            expected = Outcome::kAppendOutsideMessage;
        } else if (open_.back()->arraysOpen == 0) {
            expected = Outcome::kArrayNotInProgress;
        }
        const std::vector<char> before = Snapshot();
        const Outcome outcome = Run([&] { stream_->EndArray(); });
        KORVANE_FUZZ_CHECK(outcome == expected);
        if (outcome == Outcome::kDone) {
            open_.back()->arguments.push_back({']', std::string()});
            --open_.back()->arraysOpen;
        } else {
            KORVANE_FUZZ_CHECK(Unchanged(before));
        }
        CheckInvariants();
    }

    void EndMessage() {
        Outcome expected = MessageOpen() ? Outcome::kDone : Outcome::kMessageNotInProgress;
        if (expected == Outcome::kDone && open_.back()->arraysOpen != 0) {
            expected = Outcome::kArrayInProgress;
        }
        const std::vector<char> before = Snapshot();
        const Outcome outcome = Run([&] { stream_->EndMessage(); });
        KORVANE_FUZZ_CHECK(outcome == expected);
        if (outcome == Outcome::kDone) {
            Close();
        } else {
            KORVANE_FUZZ_CHECK(Unchanged(before));
            CheckInvariants();
        }
    }

    void EndBundle() {
        Outcome expected = Outcome::kDone;
        if (open_.empty()) {
            expected = Outcome::kBundleNotInProgress;
        } else if (MessageOpen()) {
            expected = Outcome::kMessageInProgress;
        }
        const Outcome outcome = Run([&] { stream_->EndBundle(); });
        KORVANE_FUZZ_CHECK(outcome == expected);
        if (outcome == Outcome::kDone) {
            Close();
        } else {
            CheckInvariants();
        }
    }

    void Close() {
        open_.pop_back();
        CheckInvariants();
        if (open_.empty()) {
            CheckFinishedPacket();
            complete_ = true;
        }
    }

    void CheckInvariants() {
        KORVANE_FUZZ_CHECK(stream_->PacketStart() == Buffer());
        KORVANE_FUZZ_CHECK(stream_->PacketSize() <= capacity_);
        KORVANE_FUZZ_CHECK(stream_->PacketSize() == ModelSize());
        const char* const before = storage_.data();
        const char* const after = Buffer() + capacity_;
        for (std::size_t i = 0; i < kGuardSize + misalignment_; ++i) {
            KORVANE_FUZZ_CHECK(static_cast<unsigned char>(before[i]) == kGuardByte);
        }
        for (std::size_t i = 0; i < kGuardSize; ++i) {
            KORVANE_FUZZ_CHECK(static_cast<unsigned char>(after[i]) == kGuardByte);
        }
    }

    void CheckFinishedPacket() {
        KORVANE_FUZZ_CHECK(root_ != nullptr);
        KORVANE_FUZZ_CHECK(root_->Size() == size_);
        const std::string expected = Serialize(*root_);
        const std::size_t size = stream_->PacketSize();
        KORVANE_FUZZ_CHECK(size == expected.size());
        KORVANE_FUZZ_CHECK(std::memcmp(stream_->PacketStart(), expected.data(), size) == 0);

        // Read back from a copy of exactly the packet's size, so that a read past its end
        // is caught by the address sanitizer.
        std::unique_ptr<char[]> copy(new char[size]);
        std::memcpy(copy.get(), stream_->PacketStart(), size);
        osc::ValidatePacket(copy.get(), static_cast<std::int32_t>(size));
        RecordingListener listener;
        listener.OnPacket(copy.get(), static_cast<std::int32_t>(size), IpEndpoint());
        std::vector<Event> model;
        Flatten(*root_, model);
        KORVANE_FUZZ_CHECK(listener.events.size() == model.size());
        for (std::size_t i = 0; i < model.size(); ++i) {
            const Event& seen = listener.events[i];
            KORVANE_FUZZ_CHECK(seen.isBundle == model[i].isBundle);
            KORVANE_FUZZ_CHECK(seen.timeTag == model[i].timeTag);
            KORVANE_FUZZ_CHECK(seen.address == model[i].address);
            KORVANE_FUZZ_CHECK(SameArguments(seen.arguments, model[i].arguments));
        }
    }

    const std::size_t capacity_;
    const std::size_t misalignment_;
    std::vector<char> storage_;
    std::unique_ptr<osc::OutboundPacketStream> stream_;
    std::unique_ptr<Element> root_;
    std::vector<Element*> open_;  // innermost last
    std::size_t size_ = 0;        // the packet's length once every open element is closed
    bool complete_ = false;       // the top-level element has closed
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const std::size_t capacity = ((std::size_t{in.Byte()} << 8) | in.Byte()) % kCapacityModulus;
    const std::size_t misalignment = in.Byte() % 8;
    Harness harness(capacity, misalignment);
    while (!in.Empty()) {
        harness.Step(in);
    }
    return 0;
}
