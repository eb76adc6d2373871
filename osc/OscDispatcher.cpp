#include "osc/OscDispatcher.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include "osc/OscAddressPattern.h"
#include "osc/OscInboundPacket.h"
#include "osc/OscPacketValidation.h"
#include "osc/OscTypeTags.h"
#include "osc/detail/AddressPatternMatch.h"

namespace osc {

struct Dispatcher::Method {
    MethodId id;
    std::string address;
    bool anyTypeTags;
    std::string typeTags;
    Handler handler;
    bool removed = false;

    bool Takes(std::string_view messageTypeTags) const noexcept {
        return anyTypeTags || typeTags == messageTypeTags;
    }
};

struct Dispatcher::ExactGroup {
    std::string address;
    std::vector<Method*> methods;  // in the order added
};

// One dispatch of one message: claims the next range of matched_ and gives it back, also
// when a handler's exception leaves; the outermost erases the methods removed meanwhile.
class Dispatcher::DispatchScope {
public:
    explicit DispatchScope(Dispatcher& dispatcher) noexcept
        : dispatcher_(dispatcher), begin_(dispatcher.matched_.size()) {
        ++dispatcher_.dispatchDepth_;
    }
    ~DispatchScope() {
        dispatcher_.matched_.resize(begin_);  // shrinks: never allocates
        if (--dispatcher_.dispatchDepth_ == 0 && dispatcher_.removalPending_) {
            dispatcher_.EraseRemovedMethods();
        }
    }
    DispatchScope(const DispatchScope&) = delete;
    DispatchScope& operator=(const DispatchScope&) = delete;

    std::size_t Begin() const noexcept { return begin_; }

private:
    Dispatcher& dispatcher_;
    std::size_t begin_;
};

namespace {

// The few bytes of an address mixed eight at a time; any fixed function would do, since the
// index lives only in this process.
std::uint64_t HashAddress(std::string_view address) noexcept {
    constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15u;
    std::uint64_t hash = address.size() * kMultiplier;
    std::size_t i = 0;
    for (; i + 8 <= address.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, address.data() + i, 8);
        hash = (hash ^ word) * kMultiplier;
        hash ^= hash >> 29;
    }
    std::uint64_t tail = 0;
    for (std::size_t shift = 0; i < address.size(); ++i, shift += 8) {
        tail |= std::uint64_t{static_cast<unsigned char>(address[i])} << shift;
    }
    hash = (hash ^ tail) * kMultiplier;
    return hash ^ hash >> 32;
}

std::string_view TypeTagsOf(const InboundMessage& message) noexcept {
    const char* const tags = message.ArgumentsBegin().TagPosition();
    return tags == nullptr
               ? std::string_view()
               : std::string_view(tags, static_cast<std::size_t>(message.ArgumentCount()));
}

bool StartsWith(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

Dispatcher::Dispatcher() = default;
Dispatcher::~Dispatcher() = default;

Dispatcher::MethodId Dispatcher::AddMethod(std::string_view address, Handler handler) {
    return Add(address, true, std::string_view(), std::move(handler));
}

Dispatcher::MethodId Dispatcher::AddMethod(std::string_view address, std::string_view typeTags,
                                           Handler handler) {
    for (const char tag : typeTags) {
        if (TypeTagDataKind(tag) == kUnknownTag) {
            throw std::invalid_argument("type-tag filter holds a character that is no type tag");
        }
    }
    return Add(address, false, typeTags, std::move(handler));
}

Dispatcher::MethodId Dispatcher::Add(std::string_view address, bool anyTypeTags,
                                     std::string_view typeTags, Handler handler) {
    if (!IsWellFormedAddressPattern(address)) {
        throw std::invalid_argument(
            "method address must begin with '/' and be a well-formed address pattern");
    }
    if (!handler) {
        throw std::invalid_argument("method handler is empty");
    }
    auto method = std::make_unique<Method>(Method{nextId_, std::string(address), anyTypeTags,
                                                  std::string(typeTags), std::move(handler)});
    Method* const added = method.get();
    // Room first, so that a failure below leaves every table as it was. Twice the methods
    // lets one handler dispatch a message of its own without allocating.
    const std::size_t room = 2 * (methods_.size() + 1);
    if (matched_.capacity() < room) {
        matched_.reserve(std::max(room, 2 * matched_.capacity()));
    }
    methods_.reserve(methods_.size() + 1);
    if (HasPatternCharacters(address)) {
        patternMethods_.push_back(added);
    } else {
        const auto group =
            std::lower_bound(exactGroups_.begin(), exactGroups_.end(), address,
                             [](const ExactGroup& g, std::string_view a) { return g.address < a; });
        if (group != exactGroups_.end() && group->address == address) {
            group->methods.push_back(added);
        } else {
            exactGroups_.insert(group, ExactGroup{std::string(address), {added}});
            RebuildExactIndex();
        }
    }
    methods_.push_back(std::move(method));
    return nextId_++;
}

void Dispatcher::RemoveMethod(MethodId id) {
    const auto found =
        std::lower_bound(methods_.begin(), methods_.end(), id,
                         [](const std::unique_ptr<Method>& m, MethodId i) { return m->id < i; });
    if (found == methods_.end() || (*found)->id != id || (*found)->removed) {
        return;
    }
    Method* const method = found->get();
    method->removed = true;
    if (HasPatternCharacters(method->address)) {
        patternMethods_.erase(std::find(patternMethods_.begin(), patternMethods_.end(), method));
    } else {
        const auto group = std::lower_bound(
            exactGroups_.begin(), exactGroups_.end(), method->address,
            [](const ExactGroup& g, const std::string& a) { return g.address < a; });
        std::vector<Method*>& methods = group->methods;
        methods.erase(std::find(methods.begin(), methods.end(), method));
        if (methods.empty()) {
            exactGroups_.erase(group);
            RebuildExactIndex();
        }
    }
    if (dispatchDepth_ == 0) {
        methods_.erase(found);
    } else {
        removalPending_ = true;  // the handler may be running; erased when dispatch ends
    }
}

void Dispatcher::EraseRemovedMethods() noexcept {
    methods_.erase(std::remove_if(methods_.begin(), methods_.end(),
                                  [](const std::unique_ptr<Method>& m) { return m->removed; }),
                   methods_.end());
    removalPending_ = false;
}

void Dispatcher::RebuildExactIndex() {
    // A power of two at least twice the groups, so that probes stay short.
    std::size_t slots = 8;
    while (slots < 2 * exactGroups_.size()) {
        slots *= 2;
    }
    std::vector<std::uint32_t> index(slots, 0);
    for (std::size_t g = 0; g < exactGroups_.size(); ++g) {
        std::size_t slot = HashAddress(exactGroups_[g].address) & (slots - 1);
        while (index[slot] != 0) {
            slot = (slot + 1) & (slots - 1);
        }
        index[slot] = static_cast<std::uint32_t>(g + 1);
    }
    exactIndex_.swap(index);
}

const Dispatcher::ExactGroup* Dispatcher::FindExact(std::string_view address) const noexcept {
    if (exactGroups_.empty()) {
        return nullptr;
    }
    const std::size_t mask = exactIndex_.size() - 1;
    for (std::size_t slot = HashAddress(address) & mask;; slot = (slot + 1) & mask) {
        const std::uint32_t entry = exactIndex_[slot];
        if (entry == 0) {
            return nullptr;
        }
        const ExactGroup& group = exactGroups_[entry - 1];
        if (group.address == address) {
            return &group;
        }
    }
}

void Dispatcher::CollectMatches(std::string_view address, std::string_view typeTags) {
    const std::size_t begin = matched_.size();
    std::size_t patternStart = 0;
    while (patternStart < address.size() && address[patternStart] != '?' &&
           address[patternStart] != '*' && address[patternStart] != '[' &&
           address[patternStart] != '{') {
        ++patternStart;
    }
    if (patternStart == address.size()) {
        // A literal address: its exact methods directly, merged by id with the pattern
        // methods that match it, both lists being in the order added.
        const ExactGroup* const group = FindExact(address);
        Method* const* exact = group != nullptr ? group->methods.data() : nullptr;
        Method* const* const exactEnd = group != nullptr ? exact + group->methods.size() : nullptr;
        for (Method* const method : patternMethods_) {
            if (!method->Takes(typeTags) || !MatchesAddressPattern(method->address, address)) {
                continue;
            }
            for (; exact != exactEnd && (*exact)->id < method->id; ++exact) {
                if ((*exact)->Takes(typeTags)) {
                    matched_.push_back(*exact);
                }
            }
            matched_.push_back(method);
        }
        for (; exact != exactEnd; ++exact) {
            if ((*exact)->Takes(typeTags)) {
                matched_.push_back(*exact);
            }
        }
        return;
    }
    // A pattern: only the exact addresses that begin with its literal text can match it.
    const std::string_view prefix = address.substr(0, patternStart);
    auto group =
        std::lower_bound(exactGroups_.begin(), exactGroups_.end(), prefix,
                         [](const ExactGroup& g, std::string_view p) { return g.address < p; });
    for (; group != exactGroups_.end() && StartsWith(group->address, prefix); ++group) {
        if (!detail::MatchesAddressPatternAfterPrefix(address, group->address, patternStart)) {
            continue;
        }
        for (Method* const method : group->methods) {
            if (method->Takes(typeTags)) {
                matched_.push_back(method);
            }
        }
    }
    for (Method* const method : patternMethods_) {
        if (method->Takes(typeTags) && MatchesAddressPattern(method->address, address)) {
            matched_.push_back(method);
        }
    }
    // Back into the order added. In place and without allocating; the ranges are short.
    for (std::size_t i = begin + 1; i < matched_.size(); ++i) {
        Method* const method = matched_[i];
        std::size_t j = i;
        for (; j > begin && matched_[j - 1]->id > method->id; --j) {
            matched_[j] = matched_[j - 1];
        }
        matched_[j] = method;
    }
}

void Dispatcher::OnPacket(const char* data, std::int32_t size, const IpEndpoint& remoteEndpoint) {
    if (!InboundPacket(data, size).IsBundle()) {
        // A lone message: its view is its whole validation.
        std::optional<InboundMessage> message;
        try {
            message.emplace(data, size);
        } catch (const Exception& error) {
            ReportError(error, remoteEndpoint);
            return;
        }
        OnMessage(*message, remoteEndpoint);
        return;
    }
    try {
        ValidatePacket(data, size);
    } catch (const Exception& error) {
        ReportError(error, remoteEndpoint);
        return;
    }
    // Every view the walk makes is now known to be valid.
    OscPacketListener::OnPacket(data, size, remoteEndpoint);
}

void Dispatcher::OnMessage(const InboundMessage& message, const IpEndpoint& remoteEndpoint) {
    DispatchMessage(message, remoteEndpoint);
}

void Dispatcher::DispatchMessage(const InboundMessage& message, const IpEndpoint& remoteEndpoint) {
    DispatchScope scope(*this);
    CollectMatches(message.AddressPattern(), TypeTagsOf(message));
    const std::size_t end = matched_.size();
    if (scope.Begin() == end) {
        OnUnmatchedMessage(message, remoteEndpoint);
        return;
    }
    // By index: a handler that adds a method may move matched_ to a larger block, and a
    // nested dispatch uses the room above end.
    for (std::size_t i = scope.Begin(); i < end; ++i) {
        Method* const method = matched_[i];
        try {
            method->handler(message, remoteEndpoint);
        } catch (const Exception& error) {
            ReportError(error, remoteEndpoint);
        }
    }
}

void Dispatcher::ReportError(const Exception& error, const IpEndpoint& remoteEndpoint) {
    ++errorCount_;
    OnDispatchError(error, remoteEndpoint);
}

void Dispatcher::OnUnmatchedMessage(const InboundMessage&, const IpEndpoint&) {}

void Dispatcher::OnDispatchError(const Exception&, const IpEndpoint&) {}

}  // namespace osc
