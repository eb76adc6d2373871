#include "programs/AddressMap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/AllocationCounter.h"

namespace {

namespace fs = std::filesystem;

using namespace std::string_literals;

struct Entry {
    std::int32_t id;
    std::string name;
    bool operator==(const Entry& other) const { return id == other.id && name == other.name; }
};

void PrintTo(const Entry& entry, std::ostream* os) {
    *os << "(" << entry.id << ", \"" << entry.name << "\")";
}

// The filled entries in index order. Also checks the table's invariants: filled entries come
// first, each with a non-empty name that holds neither a separator nor a line end, and every
// entry after them is empty.
std::vector<Entry> FilledEntries() {
    std::vector<Entry> filled;
    std::size_t index = 0;
    for (; index < kAddressMapCapacity && AddressMap[index].name[0] != '\0'; ++index) {
        const AddressMapEntry& entry = AddressMap[index];
        const void* nul = std::memchr(entry.name, '\0', sizeof entry.name);
        if (nul == nullptr) {
            ADD_FAILURE() << "entry " << index << " is not NUL-terminated";
            return filled;
        }
        const std::size_t length =
            static_cast<std::size_t>(static_cast<const char*>(nul) - entry.name);
        const std::string name(entry.name, length);
        EXPECT_EQ(name.find_first_of(",\n"), std::string::npos) << "entry " << index;
        filled.push_back({entry.id, name});
    }
    for (; index < kAddressMapCapacity; ++index) {
        EXPECT_EQ(AddressMap[index].name[0], '\0') << "entry " << index << " follows a gap";
        EXPECT_EQ(AddressMap[index].id, 0) << "entry " << index;
    }
    return filled;
}

// Runs each test in a fresh temporary working directory, the place LoadAddressMap reads
// "map.txt" from, and restores the previous one afterwards.
class AddressMapFile : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = fs::current_path();
        std::random_device random;
        for (int attempt = 0;; ++attempt) {
            ASSERT_LT(attempt, 100) << "no fresh temporary directory";
            directory_ = fs::temp_directory_path() / ("korvane-map-" + std::to_string(random()));
            if (fs::create_directory(directory_)) {
                break;
            }
        }
        fs::current_path(directory_);
    }

    void TearDown() override {
        fs::current_path(previous_);
        fs::remove_all(directory_);
    }

    // Writes bytes unchanged (no line-end translation) as map.txt.
    static void WriteMap(const std::string& bytes) {
        std::ofstream file("map.txt", std::ios::binary | std::ios::trunc);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(file.good());
    }

    static std::vector<Entry> Load(const std::string& bytes) {
        WriteMap(bytes);
        EXPECT_TRUE(LoadAddressMap());
        return FilledEntries();
    }

    static std::optional<Entry> LoadOneLine(const std::string& line) {
        const std::vector<Entry> entries = Load(line);
        EXPECT_LE(entries.size(), 1u);
        if (entries.empty()) {
            return std::nullopt;
        }
        return entries.front();
    }

private:
    fs::path previous_;
    fs::path directory_;
};

TEST_F(AddressMapFile, MissingFileLeavesEveryEntryEmpty) {
    // An earlier load must not survive a failed one.
    Load("1,/lpf/1/cutoff\n");
    ASSERT_EQ(LookupAddressId("/lpf/1/cutoff"), 1);
    fs::remove("map.txt");

    EXPECT_FALSE(LoadAddressMap());
    EXPECT_TRUE(FilledEntries().empty());
    EXPECT_EQ(LookupAddressId("/lpf/1/cutoff"), 0);
    EXPECT_EQ(LookupAddressName(1), nullptr);
}

TEST_F(AddressMapFile, FilesWithoutEntriesLoadAnEmptyMap) {
    for (const std::string& bytes : {""s, "\n\n\n"s, ",\n,,,\r\n\n,"s, "\r\n"s}) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        EXPECT_TRUE(Load(bytes).empty());
        // The empty entries take part in the scan: id 0 finds the empty name.
        ASSERT_NE(LookupAddressName(0), nullptr);
        EXPECT_STREQ(LookupAddressName(0), "");
        EXPECT_EQ(LookupAddressId(""), 0);
    }
}

TEST_F(AddressMapFile, EachLineMakesTheEntryOfTheFormat) {
    struct Case {
        std::string line;
        std::optional<Entry> entry;
    };
    const Case cases[] = {
        {"12,/a/b", Entry{12, "/a/b"}},
        {",12,,/a/b,", Entry{12, "/a/b"}},
        {"x,/a", Entry{0, "/a"}},
        {"7 ,/a", Entry{7, "/a"}},
        {"-3,/a", Entry{-3, "/a"}},
        {"5,/a b  ", Entry{5, "/a b  "}},
        {" 7, /a ", Entry{7, " /a "}},  // the id skips white space, the name keeps it
        {"7", std::nullopt},
        {"7,", std::nullopt},
        {",/a", std::nullopt},  // "/a" is the only field
        {"", std::nullopt},
        {",,,", std::nullopt},
    };
    for (const Case& c : cases) {
        // The same line ending in LF, in CR LF, and ending the file without a line end.
        for (const char* lineEnd : {"\n", "\r\n", ""}) {
            SCOPED_TRACE(testing::PrintToString(c.line + lineEnd));
            EXPECT_EQ(LoadOneLine(c.line + lineEnd), c.entry);
        }
    }
    Load("-3,/a\n");
    ASSERT_NE(LookupAddressName(-3), nullptr);
    EXPECT_STREQ(LookupAddressName(-3), "/a");
}

TEST_F(AddressMapFile, EntriesFollowTheLinesThatMakeThem) {
    // A line without a name takes no index, also as the last line; the last name, which starts
    // with digits, gives no entry its number.
    EXPECT_EQ(Load("1,/a\n7\n\n2,3x\n7"), (std::vector<Entry>{{1, "/a"}, {2, "3x"}}));
    EXPECT_EQ(LookupAddressName(3), nullptr);
    EXPECT_EQ(LookupAddressId("3x"), 2);
}

TEST_F(AddressMapFile, ThirdAndLaterFieldsAreIgnored) {
    EXPECT_EQ(Load("1,/a,/b,9\n2,/c,,\n3,,/d,x,y,z\n"),
              (std::vector<Entry>{{1, "/a"}, {2, "/c"}, {3, "/d"}}));
    EXPECT_EQ(LookupAddressId("/b"), 0);
    EXPECT_EQ(LookupAddressName(9), nullptr);
}

TEST_F(AddressMapFile, IdIsTheDecimalNumberAtTheStartOfTheFirstField) {
    struct Case {
        std::string field;
        std::optional<std::int32_t> id;  // none: the line makes no entry
    };
    const Case cases[] = {
        {"+5", 5},
        {" \t\v\f+5x", 5},
        {"\r7", 7},  // a CR not followed by LF is white space like any other
        {"0000000000000000000000000042", 42},
        {"-0", 0},
        {"--5", 0},
        {"+", 0},
        {"- 5", 0},
        {"5-3", 5},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        // Outside the signed 32-bit range: no entry rather than a clamped or wrapped id.
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"4294967300", std::nullopt},  // would wrap to 4
        {"99999999999999999999999999999999999999999", std::nullopt},
        {"2147483648x", std::nullopt},
        {std::string(120, '9'), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.field));
        const std::optional<Entry> made = LoadOneLine(c.field + ",/a\n");
        if (c.id) {
            EXPECT_EQ(made, (Entry{*c.id, "/a"}));
        } else {
            EXPECT_EQ(made, std::nullopt);
        }
    }
    // A line whose id is out of range takes no index either.
    EXPECT_EQ(Load("1,/a\n2147483648,/b\n3,/c\n"), (std::vector<Entry>{{1, "/a"}, {3, "/c"}}));
}

TEST_F(AddressMapFile, EarliestMatchWinsBothLookups) {
    Load("1,/a\n2,/a\n3,/b\n3,/c\n0,/zero\n");
    EXPECT_EQ(LookupAddressId("/a"), 1);
    EXPECT_STREQ(LookupAddressName(3), "/b");
    // An id 0 before the first empty entry wins over it.
    EXPECT_STREQ(LookupAddressName(0), "/zero");
}

TEST_F(AddressMapFile, LookupsMatchWholeNamesExactly) {
    Load("4,/lpf/1/cutoff\n");
    EXPECT_EQ(LookupAddressId("/lpf/1/cutoff"), 4);
    for (const char* other : {"/lpf/1/cutoff ", "/lpf/1", "/lpf/1/cutoff/x", "/LPF/1/cutoff",
                              "lpf/1/cutoff", "/lpf/1/*", ""}) {
        EXPECT_EQ(LookupAddressId(other), 0) << other;
    }
    EXPECT_STREQ(LookupAddressName(4), "/lpf/1/cutoff");
    EXPECT_EQ(LookupAddressName(5), nullptr);
    // Before the first filled entry with id 0 comes an empty one.
    ASSERT_NE(LookupAddressName(0), nullptr);
    EXPECT_STREQ(LookupAddressName(0), "");
}

TEST_F(AddressMapFile, LongLinesAreReadInPiecesOf127Characters) {
    // 200 characters: the first 127 make one entry, the remaining 73 another.
    const std::string first = "1,/" + std::string(124, 'a');
    const std::string rest = "2,/" + std::string(70, 'b');
    ASSERT_EQ(first.size() + rest.size(), 200u);
    EXPECT_EQ(Load(first + rest + "\n3,/c\n"),
              (std::vector<Entry>{
                  {1, "/" + std::string(124, 'a')}, {2, "/" + std::string(70, 'b')}, {3, "/c"}}));

    // At 127 characters the line end falls into a piece of its own, which is an empty line.
    const std::string full = "5,/" + std::string(124, 'f');
    EXPECT_EQ(Load(full + "\n6,/g\n"), (std::vector<Entry>{{5, full.substr(2)}, {6, "/g"}}));
}

TEST_F(AddressMapFile, CrLfAndLfReadTheSame) {
    // Lines of every length around one and two piece sizes, so that a piece boundary falls
    // before, on and after the CR of a line end; the second piece of each long line starts
    // with an entry of its own.
    std::string lf;
    std::string crlf;
    for (std::size_t length = 118; length <= 262; ++length) {
        if (length == 136) {
            length = 245;
        }
        std::string line = std::to_string(length) + ",/";
        line.resize(length, 'n');
        if (length > 127) {
            line.replace(127, std::string::npos, "9,/t" + std::string(length - 127, 't'));
            line.resize(length);
        }
        lf += line + "\n";
        crlf += line + "\r\n";
    }
    const std::vector<Entry> fromLf = Load(lf);
    EXPECT_EQ(Load(crlf), fromLf);
    EXPECT_GT(fromLf.size(), 40u);

    // 126 characters and CR LF: one piece, its line end removed, as with LF alone.
    const std::string line = "1,/" + std::string(123, 'w');
    EXPECT_EQ(Load(line + "\r\n2,/b\r\n"), (std::vector<Entry>{{1, line.substr(2)}, {2, "/b"}}));

    // A CR that does not precede LF is part of the text.
    EXPECT_EQ(Load("1,/a\rb\n2,/c\r\r\n3,/d\r"),
              (std::vector<Entry>{{1, "/a\rb"}, {2, "/c\r"}, {3, "/d\r"}}));
}

TEST_F(AddressMapFile, NulEndsTheTextOfItsPiece) {
    EXPECT_EQ(LoadOneLine("12,/a\0b,c\n"s), (Entry{12, "/a"}));
    EXPECT_EQ(LoadOneLine("\0"
                          "12,/a\n"s),
              std::nullopt);
    EXPECT_EQ(LoadOneLine("1\0,/a\n"s), std::nullopt);
    // What follows the NUL is dropped up to the end of the piece, not of the file or the line.
    EXPECT_EQ(Load("1,/a\0zz\n2,/b\n"s), (std::vector<Entry>{{1, "/a"}, {2, "/b"}}));
    std::string piece = "1,/a\0"s;
    piece.resize(127, 'x');
    EXPECT_EQ(Load(piece + ",2,/b\n"), (std::vector<Entry>{{1, "/a"}, {2, "/b"}}));
}

TEST_F(AddressMapFile, LinesBeyondTheTableAreNotRead) {
    std::string bytes;
    for (int i = 1; i <= 10000; ++i) {
        bytes += std::to_string(i) + ",/n/" + std::to_string(i) + "\n";
    }
    const std::vector<Entry> entries = Load(bytes);
    ASSERT_EQ(entries.size(), kAddressMapCapacity);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::int32_t id = static_cast<std::int32_t>(i) + 1;
        EXPECT_EQ(entries[i], (Entry{id, "/n/" + std::to_string(id)}));
    }
    EXPECT_EQ(LookupAddressId("/n/129"), 0);
    EXPECT_EQ(LookupAddressName(129), nullptr);
    EXPECT_EQ(LookupAddressName(10000), nullptr);
}

TEST_F(AddressMapFile, OneMegabyteLineIsReadInPieces) {
    // The line's first piece makes an entry, its middle pieces hold one field each and make
    // none, and the line after it is read as usual.
    const std::string line = "5,/a" + std::string(1 << 20, 'x');
    EXPECT_EQ(Load(line + "\n3,/b\n"), (std::vector<Entry>{{5, line.substr(2, 125)}, {3, "/b"}}));

    // A megabyte of entries on one line fills the table and stops there.
    std::string entries;
    while (entries.size() < (1u << 20)) {
        entries += "9,/z,";
    }
    EXPECT_EQ(Load(entries).size(), kAddressMapCapacity);
}

TEST_F(AddressMapFile, BinaryFilesKeepTheTableSound) {
    std::string everyByte;
    for (int repeat = 0; repeat < 4; ++repeat) {
        for (int b = 0; b < 256; ++b) {
            everyByte += static_cast<char>(b);
        }
    }
    Load(everyByte);  // FilledEntries checks the invariants

    // Random bytes, weighted towards the ones the loader treats specially.
    const char special[] = {',', '\n', '\r', '\0', '-', '7', '/'};
    for (std::uint32_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        std::string bytes(64 * 1024, '\0');
        for (char& byte : bytes) {
            const std::uint32_t r = random();
            byte = (r & 1) != 0 ? special[(r >> 1) % sizeof special] : static_cast<char>(r >> 8);
        }
        Load(bytes);
    }
}

TEST_F(AddressMapFile, LookupsTakeNoHeapMemory) {
    Load("1,/a\n2,/b\n");
    korvane_test::AllocationScope scope;
    std::int32_t sum = 0;
    for (int i = 0; i < 100; ++i) {
        sum += LookupAddressId("/b") + LookupAddressId("/none");
        sum += LookupAddressName(1) != nullptr ? 1 : 0;
        sum += LookupAddressName(7) != nullptr ? 1 : 0;
    }
    EXPECT_EQ(scope.Count(), 0u);
    EXPECT_EQ(sum, 300);
}

TEST(AddressMapDeathTest, LookingUpANullNameIsAnAssertion) {
    EXPECT_DEATH(LookupAddressId(nullptr),
                 "Assertion failed: name != nullptr, file programs/AddressMap\\.cpp");
}

// Each program loads the map from a namespace-scope initialiser in its own main source, which
// may run before or after this library's initialisers. Writing into the table from this file's
// initialiser stands in for that load: if the table had a dynamic initialiser of its own, it
// would run later (this file links before the library) and wipe the entry.
bool earlyEntrySurvived = false;

class EarlyEntryCheck : public ::testing::Environment {
public:
    void SetUp() override {
        earlyEntrySurvived = AddressMap[0].id == 77 && std::strcmp(AddressMap[0].name, "/e") == 0;
    }
};

const bool kEarlyEntryWritten = [] {
    std::memcpy(AddressMap[0].name, "/e", 3);
    AddressMap[0].id = 77;
    ::testing::AddGlobalTestEnvironment(new EarlyEntryCheck);  // owned by GoogleTest
    return true;
}();

TEST(AddressMapTable, EntryWrittenBeforeMainSurvivesStaticInitialisation) {
    ASSERT_TRUE(kEarlyEntryWritten);
    EXPECT_TRUE(earlyEntrySurvived);
}

}  // namespace
