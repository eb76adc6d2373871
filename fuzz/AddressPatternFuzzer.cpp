// Address-pattern matching and the dispatcher over arbitrary bytes. The first byte chooses:
//
//   even: a pattern and an address. The second byte is the pattern's length (the pattern
//         is cut short where the input ends), the address is the rest. Bit 1 of the first
//         byte puts a '/' before both, so that most inputs get past the first check.
//         osc::MatchesAddressPattern must give what a reference matcher written here gives,
//         and its counted work must stay within 4 × (pattern + 1) × (address + 1) steps.
//   odd:  the rest is a datagram for an osc::Dispatcher with a fixed table of methods
//         (exact and pattern addresses, type-tag filters, handlers that read arguments).
//         Every message must reach exactly the methods the reference rules name, in the
//         order added, or, once its packet's step budget (chosen by the first byte) is
//         spent, reach none and the error hook once; a datagram refused by
//         osc::ValidatePacket must deliver nothing and reach the error hook once.
//
// The reference matcher works on the whole strings at once, not part by part: a memoised
// recursion over (pattern position, address position), in which no wildcard may take a
// '/', and which judges a malformed pattern by its own scan.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "ip/IpEndpoint.h"
#include "osc/OscAddressPattern.h"
#include "osc/OscArgumentCursor.h"
#include "osc/OscDispatcher.h"
#include "osc/OscException.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscPacketValidation.h"
#include "osc/detail/AddressPatternMatch.h"

namespace {

constexpr std::size_t kMaxDatagramSize = 4098;
constexpr std::size_t kMaxAddressSize = 1024;  // keeps the reference's recursion shallow

// ---- The reference matcher.

class ReferenceMatcher {
public:
    ReferenceMatcher(std::string_view pattern, std::string_view address)
        : pattern_(pattern),
          address_(address),
          memo_((pattern.size() + 1) * (address.size() + 1), kUnknown) {}

    bool Matches() {
        if (pattern_.empty() || address_.empty() || pattern_[0] != '/' || address_[0] != '/') {
            return false;
        }
        return WellFormed() && At(0, 0);
    }

    // Brackets hold at least one character (after an optional '!') up to the first ']';
    // braces reach the first '}'; neither may hold a '/'.
    bool WellFormed() const {
        for (std::size_t i = 0; i < pattern_.size(); ++i) {
            if (pattern_[i] == '[' || pattern_[i] == '{') {
                const std::size_t close = Close(i);
                if (close == std::string_view::npos) {
                    return false;
                }
                i = close;
            }
        }
        return true;
    }

private:
    static constexpr signed char kUnknown = -1;

    std::size_t Close(std::size_t open) const {
        std::size_t first = open + 1;
        if (pattern_[open] == '[' && first < pattern_.size() && pattern_[first] == '!') {
            ++first;
        }
        const char closer = pattern_[open] == '[' ? ']' : '}';
        // For brackets the character right after the '[' or '!' is content, not the end.
        const std::size_t from = pattern_[open] == '[' ? first + 1 : first;
        if (pattern_[open] == '[' &&
            (first >= pattern_.size() || pattern_[first] == ']' || pattern_[first] == '/')) {
            return std::string_view::npos;
        }
        for (std::size_t k = from; k < pattern_.size(); ++k) {
            if (pattern_[k] == '/') {
                return std::string_view::npos;
            }
            if (pattern_[k] == closer) {
                return k;
            }
        }
        return std::string_view::npos;
    }

    // Whether c is in the brackets whose contents (after any '!') are items.
    static bool Listed(std::string_view items, unsigned char c) {
        std::size_t k = 0;
        while (k < items.size()) {
            const bool range = k + 2 < items.size() && items[k + 1] == '-';
            const unsigned char low = static_cast<unsigned char>(items[k]);
            const unsigned char high = static_cast<unsigned char>(range ? items[k + 2] : items[k]);
            if (low <= c && c <= high) {
                return true;
            }
            k += range ? 3 : 1;
        }
        return false;
    }

    bool At(std::size_t i, std::size_t j) {
        signed char& known = memo_[i * (address_.size() + 1) + j];
        if (known == kUnknown) {
            known = Compute(i, j) ? 1 : 0;
        }
        return known == 1;
    }

    bool Compute(std::size_t i, std::size_t j) {
        if (i == pattern_.size()) {
            return j == address_.size();
        }
        const bool more = j < address_.size();
        const bool wild = more && address_[j] != '/';  // what a wildcard may take
        switch (pattern_[i]) {
            case '*':
                return At(i + 1, j) || (wild && At(i, j + 1));
            case '?':
                return wild && At(i + 1, j + 1);
            case '[': {
                const std::size_t close = Close(i);
                const bool negated = pattern_[i + 1] == '!';
                const std::size_t first = negated ? i + 2 : i + 1;
                if (!wild) {
                    return false;
                }
                const bool listed = Listed(pattern_.substr(first, close - first),
                                           static_cast<unsigned char>(address_[j]));
                return listed != negated && At(close + 1, j + 1);
            }
            case '{': {
                const std::size_t close = Close(i);
                std::size_t start = i + 1;
                for (std::size_t k = i + 1; k <= close; ++k) {
                    if (pattern_[k] == ',' || k == close) {
                        const std::string_view alternative = pattern_.substr(start, k - start);
                        if (address_.substr(j, alternative.size()) == alternative &&
                            At(close + 1, j + alternative.size())) {
                            return true;
                        }
                        start = k + 1;
                    }
                }
                return false;
            }
            default:
                return more && address_[j] == pattern_[i] && At(i + 1, j + 1);
        }
    }

    std::string_view pattern_;
    std::string_view address_;
    std::vector<signed char> memo_;
};

bool ReferenceMatches(std::string_view pattern, std::string_view address) {
    return ReferenceMatcher(pattern, address).Matches();
}

bool ReferenceHasPatternCharacters(std::string_view text) {
    return text.find_first_of("?*[{") != std::string_view::npos;
}

void CheckMatcher(std::string_view pattern, std::string_view address) {
    const bool expected = ReferenceMatches(pattern, address);
    std::uint64_t steps = 0;
    KORVANE_FUZZ_CHECK(osc::detail::MatchesAddressPatternCountingSteps(pattern, address, steps) ==
                       expected);
    KORVANE_FUZZ_CHECK(osc::MatchesAddressPattern(pattern, address) == expected);
    KORVANE_FUZZ_CHECK(steps <= 4 * (pattern.size() + 1) * (address.size() + 1));
    const bool wellFormed =
        !pattern.empty() && pattern[0] == '/' && ReferenceMatcher(pattern, address).WellFormed();
    KORVANE_FUZZ_CHECK(osc::IsWellFormedAddressPattern(pattern) == wellFormed);
    KORVANE_FUZZ_CHECK(osc::HasPatternCharacters(pattern) ==
                       ReferenceHasPatternCharacters(pattern));
    // Text without pattern characters matches exactly itself.
    if (!ReferenceHasPatternCharacters(pattern)) {
        KORVANE_FUZZ_CHECK(expected == (pattern == address && pattern[0] == '/'));
    }
}

// ---- The dispatcher over a fixed table.

struct MethodEntry {
    const char* address;
    const char* typeTags;  // null: any
    bool readsInt;         // the handler reads its first argument as an int32
};

const MethodEntry kMethods[] = {
    {"/synth/1/freq", nullptr, false},
    {"/synth/1/freq", "f", true},
    {"/synth/2/freq", "f", false},
    {"/synth/*/freq", nullptr, false},
    {"/synth/?/gate", "i", true},
    {"/synth/[1-3]/*", "", false},
    {"/a", nullptr, true},
    {"/a/b", "if", false},
    {"/{a,b,}/b", nullptr, false},
    {"/*", nullptr, false},
    {"/[!a]*", "s", false},
    {"/", nullptr, false},
    {"//", nullptr, false},
    {"/a]b", nullptr, false},
    {"/x{y,yz}*z", nullptr, false},
    {"/synth/10/freq", "ff", false},
    // Filters of more than eight tags, which are compared as text.
    {"/synth/1/freq", "iiiiiiiif", true},
    {"/synth/?/freq", "iiiiiiiiff", false},
};
constexpr std::size_t kMethodCount = sizeof kMethods / sizeof kMethods[0];

class CheckingDispatcher : public osc::Dispatcher {
public:
    CheckingDispatcher() {
        for (std::size_t k = 0; k < kMethodCount; ++k) {
            const MethodEntry& method = kMethods[k];
            const auto handler = [this, k](const osc::InboundMessage& message, const IpEndpoint&) {
                called_.push_back(k);
                if (kMethods[k].readsInt) {
                    message.ArgumentsBegin().GetInt32();
                }
            };
            if (method.typeTags == nullptr) {
                AddMethod(method.address, handler);
            } else {
                AddMethod(method.address, method.typeTags, handler);
            }
        }
    }

    void OnMessage(const osc::InboundMessage& message, const IpEndpoint& endpoint) override {
        const std::string_view address = message.AddressPattern();
        const char* const tags = message.ArgumentsBegin().TagPosition();
        const std::string_view typeTags =
            tags == nullptr
                ? std::string_view()
                : std::string_view(tags, static_cast<std::size_t>(message.ArgumentCount()));
        std::vector<std::size_t> expected;
        std::uint64_t expectedErrors = errors_;
        for (std::size_t k = 0; k < kMethodCount; ++k) {
            const MethodEntry& method = kMethods[k];
            if (method.typeTags != nullptr && typeTags != method.typeTags) {
                continue;
            }
            const bool matches = ReferenceHasPatternCharacters(method.address)
                                     ? ReferenceMatches(method.address, address)
                                     : ReferenceMatches(address, method.address);
            if (matches) {
                expected.push_back(k);
                if (method.readsInt && (typeTags.empty() || typeTags[0] != 'i')) {
                    ++expectedErrors;
                }
            }
        }
        called_.clear();
        unmatched_ = false;
        const std::uint64_t refusedBefore = OverBudgetCount();
        const std::uint64_t errorsBefore = errors_;
        osc::Dispatcher::OnMessage(message, endpoint);
        ++messages_;
        if (OverBudgetCount() != refusedBefore) {
            // Refused for the packet's budget: no method, and one error.
            KORVANE_FUZZ_CHECK(OverBudgetCount() == refusedBefore + 1);
            KORVANE_FUZZ_CHECK(called_.empty() && !unmatched_);
            KORVANE_FUZZ_CHECK(errors_ == errorsBefore + 1);
            return;
        }
        KORVANE_FUZZ_CHECK(called_ == expected);
        KORVANE_FUZZ_CHECK(unmatched_ == expected.empty());
        KORVANE_FUZZ_CHECK(errors_ == expectedErrors);
    }

    void Deliver(const char* data, std::int32_t size) {
        bool valid = true;
        try {
            osc::ValidatePacket(data, size);
        } catch (const osc::Exception&) {
            valid = false;
        }
        messages_ = 0;
        const std::uint64_t errorsBefore = errors_;
        OnPacket(data, size, IpEndpoint(0x7F000001u, 9000));
        // Whatever the packet, its steps stay within twice the budget.
        KORVANE_FUZZ_CHECK(LastPacketSteps() <= 2 * PacketStepBudget() + 2);
        if (!valid) {
            KORVANE_FUZZ_CHECK(messages_ == 0);
            KORVANE_FUZZ_CHECK(errors_ == errorsBefore + 1);
        }
        KORVANE_FUZZ_CHECK(ErrorCount() == errors_);
    }

protected:
    void OnUnmatchedMessage(const osc::InboundMessage&, const IpEndpoint&) override {
        unmatched_ = true;
    }
    void OnDispatchError(const osc::Exception&, const IpEndpoint&) override { ++errors_; }

private:
    std::vector<std::size_t> called_;
    bool unmatched_ = false;
    std::uint64_t errors_ = 0;
    std::size_t messages_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const char* const bytes = reinterpret_cast<const char*>(data);
    if (data[0] % 2 == 1) {
        if (size - 1 > kMaxDatagramSize) {
            return 0;
        }
        // The datagram in a block of its own exact size, so that a read past it is seen.
        const std::vector<char> datagram(bytes + 1, bytes + size);
        static CheckingDispatcher dispatcher;
        // A budget small enough that some packets run out of it: 1,000 to 256,000 steps.
        dispatcher.SetPacketStepBudget(1000u * (1u + (data[0] >> 1)));
        dispatcher.Deliver(datagram.data(), static_cast<std::int32_t>(datagram.size()));
        return 0;
    }
    const bool slashes = (data[0] & 2) != 0;
    const std::string_view rest =
        size > 1 ? std::string_view(bytes + 2, size - 2) : std::string_view();
    const std::size_t patternSize = size > 1 ? std::min<std::size_t>(data[1], rest.size()) : 0;
    std::string pattern = slashes ? "/" : "";
    pattern.append(rest.substr(0, patternSize));
    std::string address = slashes ? "/" : "";
    address.append(rest.substr(patternSize));
    if (address.size() > kMaxAddressSize) {
        return 0;
    }
    CheckMatcher(pattern, address);
    return 0;
}
