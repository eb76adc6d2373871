// osc::OutboundPacketStream driven by a byte-coded sequence of operations over an arbitrary
// capacity. The input is read as:
//
//   capacity (2 bytes, taken modulo 4100), the buffer's misalignment (1 byte, modulo 8),
//   then operations, one byte each (its value modulo 8) followed by its operands:
//     0 BeginBundle, time tag: 8 bytes         4 AppendFloat, bits: 4 bytes
//     1 BeginImmediateBundle                   5 EndMessage
//     2 BeginMessage, address length: 1 byte   6 EndBundle
//       (modulo 48), the address, id: 4 bytes  7 AppendInt32 repeated count (1 byte) times,
//     3 AppendInt32, value: 4 bytes              values counting up from 4 bytes
//   Missing operand bytes read as 0.
//
// A model of the packet (the tree of bundles and messages built so far) predicts which step
// throws and what PacketSize is after every step. After every step the target checks that
// PacketSize matches and never exceeds the capacity and that the guard bytes around the
// buffer are untouched. Whenever the top-level element closes, the finished packet must be
// the model's bytes exactly, and the inbound views must accept it and read back the same
// bundles, addresses and arguments in order; the next operation then starts a new stream.
//
// Two misuses that the stream leaves to its caller are not generated: arguments appended
// while no message is open are skipped, and a new stream begins once a packet is complete.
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

struct Argument {
    char tag;
    std::uint32_t bits;
};

struct Element {
    bool isBundle = false;
    std::uint64_t timeTag = 0;
    std::string address;
    std::vector<Argument> arguments;
    std::vector<std::unique_ptr<Element>> children;

    std::size_t Size() const {
        if (!isBundle) {
            return Padded(address.size() + 1) + Padded(arguments.size() + 2) + 4 * arguments.size();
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
        arguments += korvane_test::BigEndian32(a.bits);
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

    void OnMessage(const osc::InboundMessage& message, const IpEndpoint&) override {
        Event event{false, 0, message.AddressPattern(), {}};
        osc::ArgumentCursor cursor = message.ArgumentsBegin();
        for (std::int32_t i = 0; i < message.ArgumentCount(); ++i) {
            const char tag = *cursor.TagPosition();
            KORVANE_FUZZ_CHECK(tag == 'i' || tag == 'f');
            std::uint32_t bits;
            if (tag == 'i') {
                bits = static_cast<std::uint32_t>(cursor.GetInt32());
            } else {
                const float value = cursor.GetFloat();
                std::memcpy(&bits, &value, sizeof bits);
            }
            event.arguments.push_back({tag, bits});
            cursor.Advance();
        }
        events.push_back(std::move(event));
    }
};

bool SameArguments(const std::vector<Argument>& a, const std::vector<Argument>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].tag != b[i].tag || a[i].bits != b[i].bits) {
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
    kMessageNotInProgress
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
        switch (in.Byte() % 8) {
            case 0:
                BeginBundle(in.DoubleWord(), false);
                break;
            case 1:
                BeginBundle(osc::kImmediateTimeTag, true);
                break;
            case 2:
                BeginMessage(in);
                break;
            case 3:
                Append('i', in.Word());
                break;
            case 4:
                Append('f', in.Word());
                break;
            case 5:
                EndMessage();
                break;
            case 6:
                EndBundle();
                break;
            case 7: {
                const std::size_t count = in.Byte();
                std::uint32_t value = in.Word();
                for (std::size_t i = 0; i < count && open_.size() > 0; ++i) {
                    Append('i', value++);
                }
                break;
            }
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
        CheckInvariants();
    }

    bool MessageOpen() const { return !open_.empty() && !open_.back()->isBundle; }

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
            KORVANE_FUZZ_CHECK(
                std::strcmp(e.what(), "call to EndMessage when message is not in progress") == 0);
            return Outcome::kMessageNotInProgress;
        }
        return Outcome::kDone;
    }

    void BeginBundle(std::uint64_t timeTag, bool immediate) {
        Outcome expected = Outcome::kDone;
        if (MessageOpen()) {
            expected = Outcome::kMessageInProgress;
        } else if (SizeWithElement(16) > capacity_) {
            expected = Outcome::kOutOfBufferMemory;
        }
        const Outcome outcome = Run([&] {
            if (immediate) {
                stream_->BeginImmediateBundle();
            } else {
                stream_->BeginBundle(timeTag);
            }
        });
        KORVANE_FUZZ_CHECK(outcome == expected);
        if (outcome == Outcome::kDone) {
            auto bundle = std::make_unique<Element>();
            bundle->isBundle = true;
            bundle->timeTag = timeTag;
            Attach(std::move(bundle));
        }
        CheckInvariants();
    }

    void BeginMessage(Input& in) {
        std::string address;
        const std::size_t length = in.Byte() % (kMaxAddressLength + 1);
        for (std::size_t i = 0; i < length; ++i) {
            const char c = static_cast<char>(in.Byte());
            address.push_back(c == '\0' ? 'x' : c);
        }
        if (!address.empty() && address[0] == '#') {
            address[0] = '/';
        }
        const std::int32_t id = static_cast<std::int32_t>(in.Word());

        Outcome expected = Outcome::kDone;
        bool opens = false;
        if (MessageOpen()) {
            expected = Outcome::kMessageInProgress;
        } else if (SizeWithElement(Padded(address.size() + 1) + 4) > capacity_) {
            expected = Outcome::kOutOfBufferMemory;
        } else {
            opens = true;
            if (id != 0 && SizeWithElement(Padded(address.size() + 1) + 8) > capacity_) {
                expected = Outcome::kOutOfBufferMemory;  // open, without the id
            }
        }
        const Outcome outcome = Run([&] {
            stream_->BeginMessage(osc::MessageBegin{address.c_str(), id});
        });
        KORVANE_FUZZ_CHECK(outcome == expected);
        if (opens) {
            auto message = std::make_unique<Element>();
            message->address = address;
            if (id != 0 && outcome == Outcome::kDone) {
                message->arguments.push_back({'i', static_cast<std::uint32_t>(id)});
            }
            Attach(std::move(message));
        }
        CheckInvariants();
    }

    void Append(char tag, std::uint32_t bits) {
        if (!MessageOpen()) {
            return;  // the caller's duty, which the stream does not check
        }
        Element& message = *open_.back();
        const std::size_t n = message.arguments.size();
        const std::size_t grows = Padded(n + 3) - Padded(n + 2) + 4;
        const Outcome expected =
            ModelSize() + grows > capacity_ ? Outcome::kOutOfBufferMemory : Outcome::kDone;
        const Outcome outcome = Run([&] {
            if (tag == 'i') {
                stream_->AppendInt32(static_cast<std::int32_t>(bits));
            } else {
                float value;
                std::memcpy(&value, &bits, sizeof value);
                stream_->AppendFloat(value);
            }
        });
        KORVANE_FUZZ_CHECK(outcome == expected);
        if (outcome == Outcome::kDone) {
            message.arguments.push_back({tag, bits});
            size_ += grows;
        }
        CheckInvariants();
    }

    void EndMessage() {
        const Outcome expected = MessageOpen() ? Outcome::kDone : Outcome::kMessageNotInProgress;
        const Outcome outcome = Run([&] { stream_->EndMessage(); });
        KORVANE_FUZZ_CHECK(outcome == expected);
        if (outcome == Outcome::kDone) {
            Close();
        } else {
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
            Restart();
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
