#pragma once

#include <cstdint>

// Outside the library's interface: installed only because the inline code of the argument
// cursor and the message view uses it, and free to change in any release.
namespace osc::detail {

// The argument data that follows each type-tag character, shared by message validation
// and the argument cursor so that the two can never disagree. A value of 0 or more is a
// fixed size in bytes; the negative ones are the kinds below. Every character outside the
// accepted set, NUL included, is kUnknownTag, and so are the array brackets '[' and ']':
// they carry no data and are no argument of their own, so every walk over the tags tests
// for them where it would otherwise stop or refuse. Keeping them out of the fixed sizes
// keeps them off the path of messages without arrays.
inline constexpr std::int8_t kPaddedStringTag = -1;
inline constexpr std::int8_t kBlobTag = -2;
inline constexpr std::int8_t kUnknownTag = -3;

struct TypeTagTable {
    std::int8_t dataKinds[256];
};

constexpr TypeTagTable MakeTypeTagTable() noexcept {
    TypeTagTable table{};
    for (std::int8_t& kind : table.dataKinds) {
        kind = kUnknownTag;
    }
    const auto set = [&table](const char* tags, std::int8_t kind) {
        for (const char* tag = tags; *tag != '\0'; ++tag) {
            table.dataKinds[static_cast<unsigned char>(*tag)] = kind;
        }
    };
    set("TFNI", 0);
    set("ifcrm", 4);
    set("hdt", 8);
    set("sS", kPaddedStringTag);
    set("b", kBlobTag);
    return table;
}

// Arrays: a '[' opens one, the matching ']' closes it (osc::kMaxArrayDepth in
// osc/OscTypeTags.h bounds how many are open at once).
constexpr bool IsArrayBracket(char tag) noexcept {
    return tag == '[' || tag == ']';
}

inline constexpr TypeTagTable kTypeTagTable = MakeTypeTagTable();

constexpr std::int8_t TypeTagDataKind(char tag) noexcept {
    return kTypeTagTable.dataKinds[static_cast<unsigned char>(tag)];
}

// The same table widened for message validation's walk over the tags, which adds one step a
// tag: a fixed-size tag's step is its size, every other tag's -2^48 plus a small code, in
// its lowest byte, that names its kind. The sizes of a run of fixed-size tags, at most 8
// for each of fewer than 2^31 tags, stay far below 2^48, so the running sum turns
// negative at the first tag that is not fixed-size, and the step of that tag, subtracted
// again, leaves the run's size. Derived from the table above, so that the two can never
// disagree; NUL and each bracket get codes of their own here, so that the walk tells them
// apart by the step alone.
inline constexpr std::uint8_t kStringCode = 1;
inline constexpr std::uint8_t kBlobCode = 2;
inline constexpr std::uint8_t kTagsEndCode = 3;  // the NUL after the tags
inline constexpr std::uint8_t kArrayOpenCode = 4;
inline constexpr std::uint8_t kArrayCloseCode = 5;
inline constexpr std::uint8_t kUnknownCode = 6;

constexpr std::int64_t TagWalkStepOfCode(std::uint8_t code) noexcept {
    return -(std::int64_t{1} << 48) + code;
}

// The code of a step that is not a size (step < 0).
constexpr std::uint8_t TagWalkCode(std::int64_t step) noexcept {
    return static_cast<std::uint8_t>(static_cast<std::uint64_t>(step) & 0xFFu);
}

struct TagWalkTable {
    std::int64_t steps[256];
};

constexpr TagWalkTable MakeTagWalkTable() noexcept {
    TagWalkTable table{};
    for (int c = 0; c < 256; ++c) {
        const std::int8_t kind = kTypeTagTable.dataKinds[c];
        std::uint8_t code = kUnknownCode;
        if (kind == kPaddedStringTag) {
            code = kStringCode;
        } else if (kind == kBlobTag) {
            code = kBlobCode;
        } else if (c == 0) {
            code = kTagsEndCode;
        } else if (c == '[') {
            code = kArrayOpenCode;
        } else if (c == ']') {
            code = kArrayCloseCode;
        }
        table.steps[c] = kind >= 0 ? kind : TagWalkStepOfCode(code);
    }
    return table;
}

inline constexpr TagWalkTable kTagWalkTable = MakeTagWalkTable();

// A run of fixed-size tags as long as any message can hold, each of the largest size,
// leaves room below the smallest other step, so the sum turns negative at the run's end.
static_assert(8 * (std::int64_t{1} << 31) < -TagWalkStepOfCode(kUnknownCode),
              "fixed sizes must never reach the steps of the other kinds");

constexpr std::int64_t TagWalkStep(char tag) noexcept {
    return kTagWalkTable.steps[static_cast<unsigned char>(tag)];
}

}  // namespace osc::detail
