#include "programs/AddressMap.h"

#include <cstdio>
#include <cstring>
#include <type_traits>

#include "osc/Assert.h"

// How the loader reads "map.txt":
//
// - The file is opened in binary mode and a CR immediately followed by LF is taken as one
//   line-end character, on every platform. A file thus reads the same with either line-end
//   convention even where a piece boundary falls between the CR and the LF: a line of 126
//   characters and CR LF is one piece of 126 characters plus its line end, as with LF alone.
//   A CR that is not followed by LF is an ordinary character, and so is every other byte
//   (0x1A included).
// - A piece holds at most kMapLineBufferSize - 1 characters, the line end counted as one; a
//   NUL ends the text of its piece, and the piece's remaining bytes are dropped.
// - Lines with more than two fields: the third and later fields are ignored, so trailing data
//   after the name does not cost the line its entry.
// - An id outside the signed 32-bit range makes no entry: a clamped or wrapped id could give
//   the address an id that another line means.
// - Once all kAddressMapCapacity entries are filled, the loader stops reading; later lines
//   could not make an entry anyway.
// - A read error ends the loading like the end of the file; the piece it interrupted is
//   dropped.

// No constructor and no dynamic initialiser: the table is zero-initialised before any
// dynamic initialiser of any file runs, so a loader that runs early is never undone.
static_assert(std::is_trivially_default_constructible_v<AddressMapEntry>);
static_assert(std::is_trivially_destructible_v<AddressMapEntry>);

AddressMapEntry AddressMap[kAddressMapCapacity];

namespace {

constexpr std::size_t kNameCapacity = sizeof(AddressMapEntry::name);
constexpr std::size_t kMaxPieceLength = kMapLineBufferSize - 1;
static_assert(kMaxPieceLength < kNameCapacity, "every field of a piece must fit a name");

// Reads the next piece of a line into buffer, like fgets with a size of kMapLineBufferSize but
// with CR LF taken as one line-end character, which is removed. The buffer is NUL-terminated
// behind the piece, so its text ends at its first NUL, whether that came from the file or not.
// Returns false when nothing is left or the read failed.
bool ReadLinePiece(std::FILE* file, char (&buffer)[kMapLineBufferSize]) {
    std::size_t count = 0;
    bool endsLine = false;
    while (count < kMaxPieceLength) {
        int c = std::getc(file);
        if (c == EOF) {
            break;
        }
        if (c == '\r') {
            const int next = std::getc(file);
            if (next == '\n') {
                c = '\n';
            } else if (next != EOF) {
                std::ungetc(next, file);
            }
        }
        if (c == '\n') {
            endsLine = true;
            break;
        }
        buffer[count++] = static_cast<char>(c);
    }
    if (std::ferror(file) || (count == 0 && !endsLine)) {
        return false;
    }
    buffer[count] = '\0';
    return true;
}

struct Field {
    const char* start;
    std::size_t length;
};

// Finds the next maximal run of non-comma characters at or after position; false when only
// commas are left.
bool NextField(const char* text, std::size_t length, std::size_t& position, Field& field) {
    while (position < length && text[position] == ',') {
        ++position;
    }
    if (position == length) {
        return false;
    }
    const std::size_t start = position;
    while (position < length && text[position] != ',') {
        ++position;
    }
    field.start = text + start;
    field.length = position - start;
    return true;
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Leading white space, an optional sign, then decimal digits up to the first other character;
// no digits give 0. False when the number lies outside the signed 32-bit range.
bool ParseId(const Field& field, std::int32_t& id) {
    const char* p = field.start;
    const char* const end = field.start + field.length;
    while (p != end && IsSpace(*p)) {
        ++p;
    }
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    // The magnitude is checked after every digit, so it never exceeds 2^31 * 10 + 9.
    const std::int64_t limit = negative ? std::int64_t{1} << 31 : (std::int64_t{1} << 31) - 1;
    std::int64_t magnitude = 0;
    for (; p != end && *p >= '0' && *p <= '9'; ++p) {
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > limit) {
            return false;
        }
    }
    id = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
    return true;
}

}  // namespace

bool LoadAddressMap() {
    for (AddressMapEntry& entry : AddressMap) {
        entry = AddressMapEntry{};
    }

    std::FILE* file = std::fopen("map.txt", "rb");
    if (file == nullptr) {
        return false;
    }

    char buffer[kMapLineBufferSize];
    std::size_t nextFree = 0;
    while (nextFree < kAddressMapCapacity && ReadLinePiece(file, buffer)) {
        const std::size_t textLength = std::strlen(buffer);

        std::size_t position = 0;
        Field idField;
        Field nameField;
        if (!NextField(buffer, textLength, position, idField) ||
            !NextField(buffer, textLength, position, nameField)) {
            continue;
        }
        std::int32_t id = 0;
        if (!ParseId(idField, id)) {
            continue;
        }

        AddressMapEntry& entry = AddressMap[nextFree++];
        KORVANE_ASSERT(nameField.length < kNameCapacity);
        std::memcpy(entry.name, nameField.start, nameField.length);
        entry.name[nameField.length] = '\0';
        entry.id = id;
    }

    std::fclose(file);
    return true;
}

std::int32_t LookupAddressId(const char* name) {
    KORVANE_ASSERT(name != nullptr);
    for (const AddressMapEntry& entry : AddressMap) {
        if (std::strcmp(entry.name, name) == 0) {
            return entry.id;
        }
    }
    return 0;
}

const char* LookupAddressName(std::int32_t id) {
    for (const AddressMapEntry& entry : AddressMap) {
        if (entry.id == id) {
            return entry.name;
        }
    }
    return nullptr;
}
