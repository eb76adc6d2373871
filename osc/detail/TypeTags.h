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

}  // namespace osc::detail
