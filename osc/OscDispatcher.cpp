#include "osc/OscDispatcher.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "osc/OscAddressPattern.h"
#include "osc/OscInboundPacket.h"
#include "osc/OscPacketValidation.h"
#include "osc/OscTypeTags.h"
#include "osc/detail/AddressPatternMatch.h"
#include "osc/detail/ByteWords.h"
#include "osc/detail/FixedWidthPattern.h"
#include "osc/detail/MethodDirectory.h"
#include "osc/detail/TypeTags.h"

namespace osc {

namespace {
std::uint64_t TagKey(std::string_view tags) noexcept;
// The tag keys that are no tags' of up to seven: those of more, and a method's of any.
constexpr std::uint64_t kLongTags = std::uint64_t{0xFF} << 56;
constexpr std::uint64_t kAnyTags = std::uint64_t{0xFE} << 56;
}  // namespace

// What dispatch reads first (the handler, the filter and the address) leads, within one
// cache line for an address of up to 15 characters, kept in the string itself.
struct alignas(64) Dispatcher::Method {
    Method(MethodId methodId, std::string_view methodAddress, bool anyTags, std::string_view tags,
           Handler methodHandler)
        : handler(std::move(methodHandler)),
          tagKey(anyTags ? kAnyTags : TagKey(tags)),
          id(methodId),
          anyTypeTags(anyTags),
          address(methodAddress),
          typeTags(tags) {}

    Handler handler;
    std::uint64_t tagKey;  // TagKey(typeTags), kAnyTags for any
    MethodId id;
    bool anyTypeTags;
    bool removed = false;
    std::string address;
    std::string typeTags;

    // messageTagKey is TagKey(messageTypeTags). Equal keys are equal tags, but for the
    // key of long ones; a method of any tags has a key no tags have.
    bool Takes(std::string_view messageTypeTags, std::uint64_t messageTagKey) const noexcept {
        if (tagKey == messageTagKey) {
            return messageTagKey != kLongTags || typeTags == messageTypeTags;
        }
        return anyTypeTags;
    }
};

struct Dispatcher::ExactGroup {
    std::string address;
    std::uint64_t hash;
    std::uint64_t head;     // HeadOf(address)
    std::uint64_t slashes;  // detail::SlashesOf(address)
    // The method when it is the only one, else null (FillExactIndex).
    Method* only;
    std::vector<Method*> methods;  // in the order added
};

// A dispatch running: while one is, removed methods stay alive (a handler may be the one
// removed); the outermost erases them when it ends, also when a handler's exception leaves.
class Dispatcher::DepthScope {
public:
    explicit DepthScope(Dispatcher& dispatcher) noexcept : dispatcher_(dispatcher) {
        ++dispatcher_.dispatchDepth_;
    }
    ~DepthScope() {
        if (--dispatcher_.dispatchDepth_ == 0 && dispatcher_.removalPending_) {
            dispatcher_.EraseRemovedMethods();
        }
    }
    DepthScope(const DepthScope&) = delete;
    DepthScope& operator=(const DepthScope&) = delete;

private:
    Dispatcher& dispatcher_;
};

// One dispatch of one message that collects its matches: claims the next range of matched_
// and gives it back however the dispatch ends.
class Dispatcher::DispatchScope {
public:
    explicit DispatchScope(Dispatcher& dispatcher) noexcept
        : depth_(dispatcher), dispatcher_(dispatcher), begin_(dispatcher.matched_.size()) {}
    ~DispatchScope() {
        dispatcher_.matched_.resize(begin_);  // shrinks: never allocates
    }
    DispatchScope(const DispatchScope&) = delete;
    DispatchScope& operator=(const DispatchScope&) = delete;

    std::size_t Begin() const noexcept { return begin_; }

private:
    DepthScope depth_;  // destroyed last: the range is given back before removed methods go
    Dispatcher& dispatcher_;
    std::size_t begin_;
};

// A message's address and type tags as the look-ups take them.
struct Dispatcher::MessageKey {
    std::string_view address;
    std::uint64_t hash;
    std::string_view typeTags;
};

namespace {

// What the visit of one candidate method is charged, before the steps of its comparison: a
// visit costs about as much as a couple of the matcher's steps.
constexpr std::int64_t kVisitSteps = 2;

constexpr std::uint64_t kHashMultiplier = 0x9E3779B97F4A7C15u;

// Each eight-byte chunk is multiplied on its own and folded in by a rotation, so that the
// multiplications of an address do not wait for one another: the look-up that follows
// waits for the hash.
std::uint64_t FoldWord(std::uint64_t hash, std::uint64_t word) noexcept {
    return ((hash << 23) | (hash >> 41)) ^ (word * kHashMultiplier);
}

std::uint64_t FinishHash(std::uint64_t hash, std::size_t length) noexcept {
    // The high half folded down, so that the low bits the index uses depend on every byte.
    hash = (hash ^ length) * 0xFF51AFD7ED558CCDu;
    return hash ^ (hash >> 32);
}

// An address's hash, for the exact table (any fixed function would do, since the index
// lives only in this process), and its length. The hash folds the text's eight-byte
// chunks, the last one filled with zero bytes, then its length, so that a message's
// address, read from its padded string, hashes as the same text does here.
struct AddressHash {
    std::uint64_t hash;
    std::size_t length;
};

AddressHash HashAddress(std::string_view address) noexcept {
    const std::size_t size = address.size();
    std::uint64_t hash = 0;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        hash = FoldWord(hash, detail::LoadWord(address.data() + i));
    }
    if (i < size) {
        std::uint64_t word = 0;  // the last bytes, in memory order, then zero bytes
        std::memcpy(&word, address.data() + i, size - i);
        hash = FoldWord(hash, word);
    }
    return {FinishHash(hash, size), size};
}

// The address of a message, given the end of its padded string (a multiple of four bytes
// from its start, its last byte a NUL): the same hash, finding the length on the way
// instead of before it. Reads only inside the padded string.
AddressHash HashMessageAddress(const char* address, const char* paddedEnd) noexcept {
    std::uint64_t hash = 0;
    for (std::size_t i = 0;; i += 8) {
        std::uint64_t word = 0;
        if (paddedEnd - (address + i) >= 8) {
            word = detail::LoadWord(address + i);
        } else {
            std::memcpy(&word, address + i, 4);  // the last four bytes
        }
        const std::uint64_t zeroFlag = detail::FirstZeroByteFlag(word);
        if (zeroFlag != 0) {
            const std::size_t take = detail::BytesBeforeFirstFlag(zeroFlag);
            if (take != 0) {
                hash = FoldWord(hash, detail::KeepLeadingBytes(word, take));
            }
            return {FinishHash(hash, i + take), i + take};
        }
        hash = FoldWord(hash, word);
    }
}

// Where the first character of a message's address that begins a wildcard (? * [ {)
// stands, npos when there is none, and whether it holds no '*', '[' or '{' (each of its
// wildcards then takes one character, and the rest needs no reading of its shape).
// paddedEnd is the end of the address's padded string: whole words are read up to it, and
// the bytes past the length masked off.
struct PatternScan {
    std::size_t first;
    bool onlyQuestions;
};

PatternScan ScanForPattern(const char* address, std::size_t length,
                           const char* paddedEnd) noexcept {
    PatternScan scan{std::string_view::npos, true};
    for (std::size_t i = 0; i < length; i += 8) {
        std::uint64_t word = 0;
        if (paddedEnd - (address + i) >= 8) {
            word = detail::LoadWord(address + i);
        } else {
            std::memcpy(&word, address + i, 4);  // the last four bytes
        }
        if (length - i < 8) {
            word = detail::KeepLeadingBytes(word, length - i);
        }
        // Flags exact in the first of each, and none where there is none.
        const std::uint64_t others =
            detail::FirstZeroByteFlag(word ^ (detail::kEveryByte * '*')) |
            detail::FirstZeroByteFlag((word | (detail::kEveryByte * 0x20)) ^
                                      (detail::kEveryByte * '{'));
        const std::uint64_t any =
            others | detail::FirstZeroByteFlag(word ^ (detail::kEveryByte * '?'));
        if (any != 0 && scan.first == std::string_view::npos) {
            scan.first = i + detail::BytesBeforeFirstFlag(any);
        }
        if (others != 0) {
            scan.onlyQuestions = false;
            break;
        }
    }
    return scan;
}

// The type tags of a message, up to seven of them, in one word with their count in its top
// byte (kLongTags for more), so that a filter's test is one comparison.
std::uint64_t TagKey(std::string_view tags) noexcept {
    if (tags.size() > 7) {
        return kLongTags;
    }
    std::uint64_t key = tags.size();
    for (const char tag : tags) {
        key = key << 8 | static_cast<unsigned char>(tag);
    }
    return key << (8 * (7 - tags.size()));
}

std::string_view TypeTagsOf(const InboundMessage& message) noexcept {
    const char* const tags = message.ArgumentsBegin().TagPosition();
    return tags == nullptr
               ? std::string_view()
               : std::string_view(tags, static_cast<std::size_t>(message.ArgumentCount()));
}

// Byte comparisons of short texts, eight bytes at a time, without a library call: the
// addresses compared during dispatch are a few words long.
bool SameBytes(const char* a, const char* b, std::size_t n) noexcept {
    if (n >= 8) {
        // Whole words, the last one overlapping the one before it.
        for (std::size_t i = 0; i + 8 < n; i += 8) {
            if (detail::LoadWord(a + i) != detail::LoadWord(b + i)) {
                return false;
            }
        }
        return detail::LoadWord(a + n - 8) == detail::LoadWord(b + n - 8);
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

bool Equal(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && SameBytes(a.data(), b.data(), a.size());
}

bool StartsWith(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && SameBytes(text.data(), prefix.data(), prefix.size());
}

// The first eight bytes of an address, zero bytes after a shorter one, as a number whose
// order is theirs: a sorted table of addresses is sorted by it too, so that a search by a
// prefix of up to eight bytes compares numbers, and a longer one, the few texts that share
// their first eight bytes.
std::uint64_t HeadOf(std::string_view address) noexcept {
#if defined(__GNUC__) && defined(__BYTE_ORDER__)
    if (address.size() >= 8) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        return __builtin_bswap64(detail::LoadWord(address.data()));
#else
        return detail::LoadWord(address.data());
#endif
    }
#endif
    std::uint64_t head = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        head = head << 8 | (i < address.size() ? static_cast<unsigned char>(address[i]) : 0u);
    }
    return head;
}

// Whether text orders before key, as std::string_view's operator< does.
bool Before(std::string_view text, std::string_view key) noexcept {
    const std::size_t n = text.size() < key.size() ? text.size() : key.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t differ =
            detail::LoadWord(text.data() + i) ^ detail::LoadWord(key.data() + i);
        if (differ != 0) {
            const std::size_t k = i + detail::BytesBeforeFirstFlag(detail::NonZeroBytes(differ));
            return static_cast<unsigned char>(text[k]) < static_cast<unsigned char>(key[k]);
        }
    }
    for (; i < n; ++i) {
        if (text[i] != key[i]) {
            return static_cast<unsigned char>(text[i]) < static_cast<unsigned char>(key[i]);
        }
    }
    return text.size() < key.size();
}

}  // namespace

Dispatcher::Dispatcher() = default;
Dispatcher::~Dispatcher() = default;

void Dispatcher::SetPacketStepBudget(std::uint64_t steps) noexcept {
    constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    packetStepBudget_ = steps;
    budgetLimit_ = static_cast<std::int64_t>(steps < kMost ? steps : kMost);
}

Dispatcher::MethodId Dispatcher::AddMethod(std::string_view address, Handler handler) {
    return AddListed(address, true, std::string_view(), std::move(handler), MethodInfo());
}

Dispatcher::MethodId Dispatcher::AddMethod(std::string_view address, std::string_view typeTags,
                                           Handler handler) {
    return AddListed(address, false, CheckedFilter(typeTags), std::move(handler), MethodInfo());
}

std::string_view Dispatcher::CheckedFilter(std::string_view typeTags) {
    // A filter no valid message could equal is refused: its brackets must match and nest
    // no deeper than a message's may.
    int depth = 0;
    for (const char tag : typeTags) {
        if (tag == '[') {
            if (++depth > kMaxArrayDepth) {
                throw std::invalid_argument("type-tag filter nests arrays too deep");
            }
        } else if (tag == ']') {
            if (depth-- == 0) {
                throw std::invalid_argument("type-tag filter's brackets do not match");
            }
        } else if (detail::TypeTagDataKind(tag) == detail::kUnknownTag) {
            throw std::invalid_argument("type-tag filter holds a character that is no type tag");
        }
    }
    if (depth != 0) {
        throw std::invalid_argument("type-tag filter's brackets do not match");
    }
    return typeTags;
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
    // Everything that may throw comes first, and no table changes until the last of it has
    // succeeded: a failed call leaves the dispatcher as it was.
    auto method =
        std::make_unique<Method>(nextId_, address, anyTypeTags, typeTags, std::move(handler));
    Method* const added = method.get();
    // Twice the methods lets one handler dispatch a message of its own without allocating.
    const std::size_t room = 2 * (methods_.size() + 1);
    if (matched_.capacity() < room) {
        matched_.reserve(std::max(room, 2 * matched_.capacity()));
    }
    ReserveOneMore(methods_);
    if (HasPatternCharacters(address)) {
        patternMethods_.push_back(added);  // the last step that may throw
    } else {
        const auto group =
            std::lower_bound(exactGroups_.begin(), exactGroups_.end(), address,
                             [](const ExactGroup& g, std::string_view a) { return g.address < a; });
        if (group != exactGroups_.end() && group->address == address) {
            group->methods.push_back(added);  // the last step that may throw
            FillExactIndex();                 // the group has no lone method any more
        } else {
            // An insertion into a table with room moves groups without throwing.
            static_assert(std::is_nothrow_move_constructible_v<ExactGroup> &&
                          std::is_nothrow_move_assignable_v<ExactGroup>);
            const auto at = group - exactGroups_.begin();
            ExactGroup fresh{std::string(address),
                             HashAddress(address).hash,
                             HeadOf(address),
                             detail::SlashesOf(address),
                             nullptr,
                             {added}};
            ReserveOneMore(exactGroups_);
            std::vector<IndexSlot> grown;
            const std::size_t slots = IndexSlotsFor(exactGroups_.size() + 1);
            if (slots > exactIndex_.size()) {
                grown.resize(slots);
            }
            // From here on nothing throws.
            exactGroups_.insert(exactGroups_.begin() + at, std::move(fresh));
            if (!grown.empty()) {
                exactIndex_.swap(grown);
            }
            FillExactIndex();
        }
    }
    methods_.push_back(std::move(method));  // room reserved above
    return nextId_++;
}

template <class T>
void Dispatcher::ReserveOneMore(std::vector<T>& table) {
    if (table.size() == table.capacity()) {
        table.reserve(std::max<std::size_t>(8, 2 * table.capacity()));
    }
}

void Dispatcher::RemoveMethod(MethodId id) noexcept {
    const auto found =
        std::lower_bound(methods_.begin(), methods_.end(), id,
                         [](const std::unique_ptr<Method>& m, MethodId i) { return m->id < i; });
    if (found == methods_.end() || (*found)->id != id || (*found)->removed) {
        return;
    }
    // Only erasures, and the index filled again in place: a table never needs more room
    // for fewer entries, so nothing here allocates or throws.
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
        }
        FillExactIndex();  // a group may be left with a lone method
    }
    if (dispatchDepth_ == 0) {
        methods_.erase(found);
    } else {
        removalPending_ = true;  // the handler may be running; erased when dispatch ends
    }
    Unlist(id);
}

void Dispatcher::EraseRemovedMethods() noexcept {
    methods_.erase(std::remove_if(methods_.begin(), methods_.end(),
                                  [](const std::unique_ptr<Method>& m) { return m->removed; }),
                   methods_.end());
    removalPending_ = false;
}

std::size_t Dispatcher::IndexSlotsFor(std::size_t groups) noexcept {
    // A power of two at least twice the groups, so that probes stay short.
    std::size_t slots = 8;
    while (slots < 2 * groups) {
        slots *= 2;
    }
    return slots;
}

void Dispatcher::FillExactIndex() noexcept {
    std::fill(exactIndex_.begin(), exactIndex_.end(), IndexSlot{0, nullptr, 0});
    const std::size_t mask = exactIndex_.size() - 1;
    indexSlots_ = exactIndex_.data();
    indexMask_ = mask;
    for (std::size_t g = 0; g < exactGroups_.size(); ++g) {
        const ExactGroup& group = exactGroups_[g];
        std::size_t slot = group.hash & mask;
        while (exactIndex_[slot].group != 0) {
            slot = (slot + 1) & mask;
        }
        exactIndex_[slot] =
            IndexSlot{group.hash, group.methods.size() == 1 ? group.methods.front() : nullptr,
                      static_cast<std::uint32_t>(g + 1)};
    }
}

inline const Dispatcher::IndexSlot* Dispatcher::FindExact(std::string_view address,
                                                          std::uint64_t hash) const noexcept {
    const std::size_t mask = indexMask_;
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const IndexSlot& entry = indexSlots_[slot];
        if (entry.group == 0) {
            return nullptr;
        }
        if (entry.hash == hash) {
            // A lone method holds the address too, beside its handler.
            const std::string& text =
                entry.only != nullptr ? entry.only->address : exactGroups_[entry.group - 1].address;
            if (Equal(text, address)) {
                return &entry;
            }
        }
    }
}

bool Dispatcher::CollectMatches(const MessageKey& key, const ExactGroup* group) {
    const std::size_t begin = matched_.size();
    const std::string_view address = key.address;
    const std::string_view typeTags = key.typeTags;
    const std::uint64_t tagKey = TagKey(typeTags);
    if (group != nullptr && patternMethods_.empty()) {
        // A literal address of several methods and no pattern methods: nothing is charged,
        // and nothing but the group is looked at.
        for (Method* const method : group->methods) {
            if (method->Takes(typeTags, tagKey)) {
                matched_.push_back(method);
            }
        }
        return true;
    }
    const PatternScan scan =
        group != nullptr
            ? PatternScan{std::string_view::npos, true}
            : ScanForPattern(address.data(), address.size(),
                             address.data() + ((address.size() + 4) & ~std::size_t{3}));
    if (scan.first == std::string_view::npos) {
        return CollectLiteralMatches(address, group, typeTags, tagKey);
    }
    return CollectPatternMatches(address, scan.first, scan.onlyQuestions, typeTags, tagKey, begin);
}

// A literal address: its exact methods (group, null when none) merged by id with the pattern
// methods that match it, both lists being in the order added. The hash look-up is not
// charged (its work is the address's length), so with no pattern methods a literal address
// is never refused. Out of line, so that the usual case above saves fewer registers.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
bool Dispatcher::CollectLiteralMatches(std::string_view address, const ExactGroup* group,
                                       std::string_view typeTags, std::uint64_t tagKey) {
    if (!patternMethods_.empty() && budgetLeft_ < 0) {
        return false;
    }
    Method* const* exact = group != nullptr ? group->methods.data() : nullptr;
    Method* const* const exactEnd = group != nullptr ? exact + group->methods.size() : nullptr;
    for (Method* const method : patternMethods_) {
        if (!MatchesPatternMethod(*method, address, typeTags, tagKey, budgetLeft_)) {
            if (budgetLeft_ < 0) {
                return false;
            }
            continue;
        }
        for (; exact != exactEnd && (*exact)->id < method->id; ++exact) {
            if ((*exact)->Takes(typeTags, tagKey)) {
                matched_.push_back(*exact);
            }
        }
        matched_.push_back(method);
    }
    for (; exact != exactEnd; ++exact) {
        if ((*exact)->Takes(typeTags, tagKey)) {
            matched_.push_back(*exact);
        }
    }
    return true;
}

bool Dispatcher::MatchesPatternMethod(const Method& method, std::string_view address,
                                      std::string_view typeTags, std::uint64_t tagKey,
                                      std::int64_t& left) noexcept {
    left -= kVisitSteps;
    if (!method.Takes(typeTags, tagKey)) {
        return false;
    }
    // A pair is begun only while the budget covers what it can take between two checks,
    // which bounds what one pair can overdraw.
    if (left < detail::PairStepsBetweenChecks(method.address.size(), address.size())) {
        left = -1;
        return false;
    }
    return detail::MatchesAddressPatternWithinBudget(method.address, address, 0, left);
}

bool Dispatcher::CollectPatternMatches(std::string_view address, std::size_t patternStart,
                                       bool onlyQuestions, std::string_view typeTags,
                                       std::uint64_t tagKey, std::size_t begin) {
    // The budget in a local, written back however this ends.
    struct Budget {
        std::int64_t& stored;
        std::int64_t left;
        ~Budget() { stored = left; }
    } budget{budgetLeft_, budgetLeft_};
    std::int64_t& left = budget.left;
    if (left < 0) {
        return false;
    }
    // Each match noted, and whether they still come in the order added.
    bool inOrder = true;
    MethodId lastId = 0;
    const auto take = [&](Method* method) {
        inOrder = inOrder && method->id > lastId;
        lastId = method->id;
        matched_.push_back(method);
    };
    // A pattern: only the exact addresses that begin with its literal text can match it, and
    // none when it is malformed. When the rest of it takes a fixed number of characters (no
    // '*', no braces), an address of another length is passed over at once. Each candidate
    // is charged its visit and the steps of its comparison.
    const std::string_view prefix = address.substr(0, patternStart);
    const std::string_view rest = address.substr(patternStart);
    const detail::PatternRestShape shape =
        onlyQuestions
            ? detail::PatternRestShape{true, static_cast<std::ptrdiff_t>(rest.size()), false}
            : detail::ShapeOfPatternRest(rest);
    const bool candidates = shape.wellFormed && !prefix.empty() && prefix[0] == '/';
    const std::ptrdiff_t width = shape.fixedWidth;
    detail::FixedWidthPattern fixed;
    const bool prepared =
        candidates && width >= 0 &&
        fixed.Prepare(address, patternStart, static_cast<std::size_t>(width), !shape.brackets);
    const std::int64_t visitSteps = prepared ? fixed.Steps() : kVisitSteps;
    // The first address not before the prefix: by the groups' heads, then, among those that
    // share the prefix's, by their addresses.
    const std::uint64_t head = HeadOf(prefix);
    auto group = std::lower_bound(exactGroups_.begin(), exactGroups_.end(), head,
                                  [](const ExactGroup& g, std::uint64_t h) { return g.head < h; });
    if (prefix.size() > 8) {
        const auto sameHead =
            std::upper_bound(group, exactGroups_.end(), head,
                             [](std::uint64_t h, const ExactGroup& g) { return h < g.head; });
        group = std::lower_bound(
            group, sameHead, prefix,
            [](const ExactGroup& g, std::string_view p) { return Before(g.address, p); });
    }
    // A matching group's methods that take the message's tags.
    const auto takeGroup = [&](const ExactGroup& matching) {
        if (Method* const method = matching.only) {
            if (method->Takes(typeTags, tagKey)) {
                take(method);
            }
            return;
        }
        for (Method* const method : matching.methods) {
            if (method->Takes(typeTags, tagKey)) {
                take(method);
            }
        }
    };
    const auto groupsEnd = exactGroups_.end();
    if (prepared) {
        // A prepared pattern compares the prefix too: the end of the candidates that share
        // it is looked for only after a candidate that does not match.
        const std::size_t size = fixed.Size();
        for (; group != groupsEnd; ++group) {
            left -= visitSteps;
            if (left < 0) {
                return false;
            }
            const std::string& candidate = group->address;
            if (candidate.size() != size ||
                !fixed.Matches(candidate.data(), group->slashes, left)) {
                if (!StartsWith(candidate, prefix)) {
                    break;
                }
                continue;
            }
            takeGroup(*group);
        }
    }
    for (; candidates && !prepared && group != groupsEnd; ++group) {
        left -= visitSteps;
        if (left < 0) {
            return false;
        }
        const std::string_view candidate = group->address;
        if (!StartsWith(candidate, prefix)) {
            break;
        }
        bool matches;
        if (width >= 0) {
            if (left < width) {
                left = -1;  // the budget does not cover the pair: spent
                return false;
            }
            left -= width;
            matches = candidate.size() - patternStart == static_cast<std::size_t>(width) &&
                      detail::MatchesFixedWidth(rest, candidate.substr(patternStart));
        } else {
            if (left < detail::PairStepsBetweenChecks(address.size(), candidate.size())) {
                left = -1;
                return false;
            }
            matches =
                detail::MatchesAddressPatternWithinBudget(address, candidate, patternStart, left);
            if (left < 0) {
                return false;
            }
        }
        if (matches) {
            takeGroup(*group);
        }
    }
    for (Method* const method : patternMethods_) {
        if (MatchesPatternMethod(*method, address, typeTags, tagKey, left)) {
            take(method);
        } else if (left < 0) {
            return false;
        }
    }
    // Back into the order added. The exact candidates come in the order of their addresses,
    // so a pattern that takes many of them needs a sort; in place, without allocating, and
    // charged its comparisons.
    const auto byId = [](const Method* a, const Method* b) { return a->id < b->id; };
    const auto first = matched_.begin() + static_cast<std::ptrdiff_t>(begin);
    if (!inOrder) {
        const auto n = static_cast<std::int64_t>(matched_.end() - first);
        std::int64_t log = 1;
        while ((std::int64_t{1} << log) < n) {
            ++log;
        }
        if (left < n * log) {
            left = -1;
            return false;
        }
        left -= n * log;
        std::sort(first, matched_.end(), byId);
    }
    return true;
}

void Dispatcher::OnPacket(const char* data, std::int32_t size, const IpEndpoint& remoteEndpoint) {
    const PacketBudget budget(*this);
    if (const ValidatedPacket* const packet = TakeValidatedPacket(data, size)) {
        DeliverValidated(*packet, remoteEndpoint);
        return;
    }
    if (!InboundPacket(data, size).IsBundle()) {
        // A lone message: its view is its whole validation.
        std::optional<InboundMessage> message;
        try {
            message.emplace(data, size);
        } catch (const Exception& error) {
            ReportError(error, remoteEndpoint, nullptr);
            return;
        }
        OnMessage(*message, remoteEndpoint);
        return;
    }
    std::optional<ValidatedPacket> packet;
    try {
        packet.emplace(ValidatePacket(data, size));
    } catch (const Exception& error) {
        ReportError(error, remoteEndpoint, nullptr);
        return;
    }
    // The walk makes every view without checking it again.
    OnBundle(packet->Bundle(), remoteEndpoint);
}

void Dispatcher::OnMessage(const InboundMessage& message, const IpEndpoint& remoteEndpoint) {
    if (budgetOpen_) {
        Dispatch(message, remoteEndpoint);
    } else {
        DispatchMessage(message, remoteEndpoint);
    }
}

void Dispatcher::DispatchMessage(const InboundMessage& message, const IpEndpoint& remoteEndpoint) {
    const PacketBudget budget(*this);  // this message's own, unless one is open
    Dispatch(message, remoteEndpoint);
}

void Dispatcher::OnValidatedMessage(const InboundMessage& message,
                                    const IpEndpoint& remoteEndpoint) {
    DispatchMessage(message, remoteEndpoint);
}

void Dispatcher::BeginDelivery() noexcept {
    if (deliveryDepth_++ == 0) {
        deliveryOpenedBudget_ = !budgetOpen_;
        if (deliveryOpenedBudget_) {
            OpenBudget();
        }
    }
}

void Dispatcher::EndDelivery() noexcept {
    if (--deliveryDepth_ == 0 && deliveryOpenedBudget_) {
        deliveryOpenedBudget_ = false;
        CloseBudget();
    }
}

inline void Dispatcher::DeliverToOne(Method& method, std::string_view typeTags,
                                     const InboundMessage& message,
                                     const IpEndpoint& remoteEndpoint) {
    const DepthScope depth(*this);
    if (!method.Takes(typeTags, TagKey(typeTags))) {
        OnUnmatchedMessage(message, remoteEndpoint);
        return;
    }
    try {
        method.handler(message, remoteEndpoint);
    } catch (const Exception& error) {
        ReportError(error, remoteEndpoint, &message);
    }
}

void Dispatcher::Dispatch(const InboundMessage& message, const IpEndpoint& remoteEndpoint) {
    const std::string_view typeTags = TypeTagsOf(message);
    // With arguments, the address's padded string ends just before the ',' of the tags.
    const char* const tags = message.ArgumentsBegin().TagPosition();
    const AddressHash scan = tags != nullptr
                                 ? HashMessageAddress(message.AddressPattern(), tags - 1)
                                 : HashAddress(message.AddressPattern());
    const MessageKey key{std::string_view(message.AddressPattern(), scan.length), scan.hash,
                         typeTags};
    // An address found among the exact ones holds no pattern character, since they hold
    // none; only one that is not found needs the search for one.
    const IndexSlot* const slot = FindExact(key.address, key.hash);
    if (slot != nullptr && slot->only != nullptr && patternMethods_.empty()) {
        // The usual case, a literal address of one method and no pattern methods: nothing
        // is charged, and nothing is collected.
        DeliverToOne(*slot->only, typeTags, message, remoteEndpoint);
        return;
    }
    DispatchScope scope(*this);
    if (!CollectMatches(key, slot != nullptr ? &exactGroups_[slot->group - 1] : nullptr)) {
        // No handler sees it; what it had matched gives its room back first, for a hook
        // that dispatches.
        matched_.resize(scope.Begin());
        RefuseOverBudget(message, remoteEndpoint);
        return;
    }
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
            ReportError(error, remoteEndpoint, &message);
        }
    }
}

// Out of line, so that the exception's making does not cost Dispatch's usual path the
// registers it saves.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
void Dispatcher::RefuseOverBudget(const InboundMessage& message,
                                  const IpEndpoint& remoteEndpoint) {
    ++overBudgetCount_;
    ReportError(DispatchBudgetExceededException("message exceeds the packet's step budget"),
                remoteEndpoint, &message);
}

void Dispatcher::ReportError(const Exception& error, const IpEndpoint& remoteEndpoint,
                             const InboundMessage* message) {
    ++errorCount_;
    // Put back afterwards, however the hook ends: a hook may dispatch a message of its own,
    // whose failure reaches the hook again with another message.
    struct Restore {
        const InboundMessage*& slot;
        const InboundMessage* saved;
        ~Restore() { slot = saved; }
    } const restore{failedMessage_, failedMessage_};
    failedMessage_ = message;
    OnDispatchError(error, remoteEndpoint);
}

void Dispatcher::OnUnmatchedMessage(const InboundMessage& message,
                                    const IpEndpoint& remoteEndpoint) {
    if (unmatchedHandler_) {
        unmatchedHandler_(message, remoteEndpoint);
    }
}

void Dispatcher::OnDispatchError(const Exception& error, const IpEndpoint& remoteEndpoint) {
    if (errorHandler_) {
        errorHandler_(error, remoteEndpoint, failedMessage_);
    }
}

}  // namespace osc
