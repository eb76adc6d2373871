// The address map loader over arbitrary contents of "map.txt". The target writes each input
// to map.txt in a directory of its own, loads it, and checks the table against a plain
// reading of the same bytes written here from the file's rules (pieces of at most 127
// characters, CR LF or LF ends a line, a NUL ends a piece's text, fields split on runs of
// commas, the id as a decimal number) and the loader's documented choices (an id outside
// the signed 32-bit range makes no entry, fields after the name are ignored, reading stops
// once the table is full). Then it checks both lookups for every entry made and for names
// and ids that no entry has.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "programs/AddressMap.h"

namespace {

struct ExpectedEntry {
    std::string name;
    std::int32_t id;
};

bool IsSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The id field: white space, a sign, digits up to the first other character. False when the
// value lies outside the signed 32-bit range.
bool ReadId(const std::string& field, std::int32_t& id) {
    std::size_t i = 0;
    while (i < field.size() && IsSpace(static_cast<unsigned char>(field[i]))) {
        ++i;
    }
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) {
        negative = field[i] == '-';
        ++i;
    }
    std::int64_t value = 0;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
        value = value * 10 + (field[i] - '0');
        if (value > (std::int64_t{1} << 31)) {
            return false;
        }
    }
    if (negative) {
        value = -value;
    }
    if (value > INT32_MAX || value < INT32_MIN) {
        return false;
    }
    id = static_cast<std::int32_t>(value);
    return true;
}

std::vector<ExpectedEntry> ReadMap(const std::uint8_t* data, std::size_t size) {
    std::vector<ExpectedEntry> entries;
    std::size_t position = 0;
    while (entries.size() < kAddressMapCapacity) {
        std::string piece;
        bool endsLine = false;
        while (piece.size() < kMapLineBufferSize - 1 && position < size) {
            char c = static_cast<char>(data[position++]);
            if (c == '\r' && position < size && data[position] == '\n') {
                ++position;
                c = '\n';
            }
            if (c == '\n') {
                endsLine = true;
                break;
            }
            piece.push_back(c);
        }
        if (piece.empty() && !endsLine) {
            break;  // the end of the file
        }
        piece = piece.substr(0, piece.find('\0'));

        std::vector<std::string> fields;
        std::size_t start = 0;
        while (start < piece.size()) {
            const std::size_t comma = piece.find(',', start);
            const std::size_t end = comma == std::string::npos ? piece.size() : comma;
            if (end > start) {
                fields.push_back(piece.substr(start, end - start));
            }
            start = end + 1;
        }
        std::int32_t id = 0;
        if (fields.size() >= 2 && ReadId(fields[0], id)) {
            entries.push_back({fields[1], id});
        }
    }
    return entries;
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// The loader reads "map.txt" from the working directory. Each input is written into a
// directory of this process's own, so that parallel fuzzing jobs never read each other's
// files, and the working directory is that one only while the map is written and loaded:
// the fuzzer resolves its corpus and artifact paths against the directory it started in.
// The directory is removed when the process exits normally (the end of a fuzzing run or
// of a replay); one that found a fault keeps it.
class OwnDirectory {
public:
    OwnDirectory() {
        std::random_device random;
        path_ = fs::temp_directory_path() / ("korvane-map-fuzz-" + std::to_string(random()));
        fs::create_directories(path_);
    }
    ~OwnDirectory() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    OwnDirectory(const OwnDirectory&) = delete;
    OwnDirectory& operator=(const OwnDirectory&) = delete;

    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

const fs::path& MapDirectory() {
    static const OwnDirectory directory;
    return directory.Path();
}

bool LoadMapFrom(const std::uint8_t* data, std::size_t size) {
    const fs::path startDirectory = fs::current_path();
    fs::current_path(MapDirectory());
    std::FILE* file = std::fopen("map.txt", "wb");
    KORVANE_FUZZ_CHECK(file != nullptr);
    KORVANE_FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, file) == size);
    KORVANE_FUZZ_CHECK(std::fclose(file) == 0);
    const bool opened = LoadAddressMap();
    fs::current_path(startDirectory);
    return opened;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    KORVANE_FUZZ_CHECK(LoadMapFrom(data, size));
    const std::vector<ExpectedEntry> expected = ReadMap(data, size);

    // The entries made, in file order from index 0, and every later entry empty.
    for (std::size_t i = 0; i < kAddressMapCapacity; ++i) {
        const AddressMapEntry& entry = AddressMap[i];
        KORVANE_FUZZ_CHECK(std::memchr(entry.name, '\0', sizeof entry.name) != nullptr);
        if (i < expected.size()) {
            KORVANE_FUZZ_CHECK(expected[i].name == entry.name);
            KORVANE_FUZZ_CHECK(entry.id == expected[i].id);
        } else {
            KORVANE_FUZZ_CHECK(entry.name[0] == '\0');
            KORVANE_FUZZ_CHECK(entry.id == 0);
        }
    }

    // Lookups find the first entry, in index order, with that name or id; the empty entries
    // take part in both scans.
    const std::size_t filled = expected.size();
    for (std::size_t i = 0; i < filled; ++i) {
        std::size_t firstWithName = i;
        std::size_t firstWithId = i;
        for (std::size_t j = i; j-- > 0;) {
            if (expected[j].name == expected[i].name) {
                firstWithName = j;
            }
            if (expected[j].id == expected[i].id) {
                firstWithId = j;
            }
        }
        KORVANE_FUZZ_CHECK(LookupAddressId(expected[i].name.c_str()) == expected[firstWithName].id);
        KORVANE_FUZZ_CHECK(LookupAddressName(expected[i].id) == AddressMap[firstWithId].name);
    }

    // A name no entry has (every name is shorter than 128 characters), and the empty name,
    // which matches the first empty entry when there is one.
    const std::string unknownName(200, '/');
    KORVANE_FUZZ_CHECK(LookupAddressId(unknownName.c_str()) == 0);
    KORVANE_FUZZ_CHECK(LookupAddressId("") == 0);

    // An id no entry has: among 129 candidates at least one is free.
    for (std::int32_t candidate = 1; candidate <= 129; ++candidate) {
        bool taken = false;
        for (const ExpectedEntry& entry : expected) {
            taken = taken || entry.id == candidate;
        }
        if (!taken) {
            KORVANE_FUZZ_CHECK(LookupAddressName(candidate) == nullptr);
            break;
        }
    }
    // Id 0: the first filled entry with id 0, else the first empty entry, else none.
    const char* zeroName = LookupAddressName(0);
    std::size_t zeroIndex = 0;
    while (zeroIndex < filled && expected[zeroIndex].id != 0) {
        ++zeroIndex;
    }
    if (zeroIndex < kAddressMapCapacity) {
        KORVANE_FUZZ_CHECK(zeroName == AddressMap[zeroIndex].name);
    } else {
        KORVANE_FUZZ_CHECK(zeroName == nullptr);
    }
    return 0;
}
