#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "osc/detail/ByteWords.h"
#include "osc/detail/PatternRules.h"

// The dispatcher's matching of a pattern of fixed width against many exact method
// addresses. Internal; not installed.
namespace osc::detail {

// What the rest of a pattern from its first pattern character on is like, the text
// before it being plain: whether it is well formed (then so is the whole pattern, if it
// begins with '/'), and the number of address characters every match of it takes when it
// holds no '*' and no braces (each token then takes one), else -1; and whether it holds
// brackets.
struct PatternRestShape {
    bool wellFormed;
    std::ptrdiff_t fixedWidth;
    bool brackets;  // whether it holds brackets
};
PatternRestShape ShapeOfPatternRest(std::string_view patternRest) noexcept;

// Whether addressRest matches patternRest, for a well-formed patternRest whose fixed width
// equals addressRest's size: the two rests of a pair whose texts before them are equal and plain.
bool MatchesFixedWidth(std::string_view patternRest, std::string_view addressRest) noexcept;

// A message's pattern whose rest from its first pattern character on is well formed and of
// a fixed width (no '*', no braces), prepared once per message for the exact addresses it is
// tried on: its plain characters, the literal prefix included, as (mask, value) words, each
// compared with eight bytes of a candidate at once, and the positions of its '?', which take
// any character but '/' (compared with the candidate's slashes at once where they can be). Brackets
// are left to MatchesFixedWidth, after the words agree. On the stack: a pattern that takes more
// than kMaxSize characters, or fewer than a word, is not prepared. Bit i set where text[i] is '/',
// for the first 64 characters: what a candidate's '?' are tested against.
inline std::uint64_t SlashesOf(std::string_view text) noexcept {
    std::uint64_t slashes = 0;
    for (std::size_t i = 0; i < text.size() && i < 64; ++i) {
        slashes |= static_cast<std::uint64_t>(text[i] == '/') << i;
    }
    return slashes;
}

class FixedWidthPattern {
public:
    static constexpr std::size_t kMaxSize = 96;

    // plain: the rest holds no brackets either, so that the pattern is as long as the
    // addresses it matches.
    bool Prepare(std::string_view pattern, std::size_t patternStart, std::size_t width,
                 bool plain) noexcept {
        size_ = patternStart + width;
        if (size_ > kMaxSize || size_ < 8) {
            return false;
        }
        rest_ = pattern.substr(patternStart);
        patternStart_ = patternStart;
        // Byte by byte, unless plain: 0xFF under a plain character, 0 under a '?' or
        // brackets.
        unsigned char maskBytes[kMaxSize];
        unsigned char valueBytes[kMaxSize];
        if (plain) {
            // As long as its matches: copied whole, a word at a time (the last overlapping
            // the one before), the '?' masked off.
            for (std::size_t offset = 0;; offset += 8) {
                if (offset + 8 > size_) {
                    offset = size_ - 8;
                }
                std::memcpy(valueBytes + offset, pattern.data() + offset, 8);
                std::memset(maskBytes + offset, 0xFF, 8);
                if (offset + 8 == size_) {
                    break;
                }
            }
            for (std::size_t i = patternStart; i < size_; ++i) {
                if (pattern[i] == '?') {
                    NoteQuestion(i);
                    maskBytes[i] = 0;
                    valueBytes[i] = 0;
                }
            }
        } else {
            // The literal prefix at once, then the rest a character at a time.
            std::memset(maskBytes, 0xFF, patternStart);
            std::memcpy(valueBytes, pattern.data(), patternStart);
            std::size_t position = patternStart;
            for (std::size_t i = patternStart; i < pattern.size(); ++i, ++position) {
                const char c = pattern[i];
                const bool plainCharacter = c != '?' && c != '[';
                maskBytes[position] = plainCharacter ? 0xFF : 0;
                valueBytes[position] = plainCharacter ? static_cast<unsigned char>(c) : 0;
                if (plainCharacter) {
                    continue;
                }
                if (c == '?') {
                    NoteQuestion(position);
                } else {
                    hasBrackets_ = true;
                    const char* const open = pattern.data() + i;
                    i = static_cast<std::size_t>(
                        ReadBracketsApart(open, pattern.data() + pattern.size(), '\0').close -
                        pattern.data());
                }
            }
        }
        for (std::size_t offset = 0;; offset += 8) {
            if (offset + 8 > size_) {
                offset = size_ - 8;  // the last word overlaps the one before
            }
            offsets_[words_] = offset;
            std::memcpy(&masks_[words_], maskBytes + offset, 8);
            std::memcpy(&values_[words_], valueBytes + offset, 8);
            ++words_;
            if (offset + 8 == size_) {
                return true;
            }
        }
    }

    // The size every address that matches has.
    std::size_t Size() const noexcept { return size_; }

    // What the test of one candidate is charged before its brackets: its words and '?'.
    std::int64_t Steps() const noexcept {
        return static_cast<std::int64_t>(words_ + questionCount_);
    }

    // candidate: Size() characters, slashes: SlashesOf(candidate). Brackets, tested only
    // when the rest agrees, are charged to left.
    bool Matches(const char* candidate, std::uint64_t slashes, std::int64_t& left) const noexcept {
        if (words_ <= 2) {
            // Up to sixteen characters, the usual: both words at once (one twice for eight).
            const std::size_t last = words_ - 1;
            if ((((LoadWord(candidate) & masks_[0]) ^ values_[0]) |
                 ((LoadWord(candidate + offsets_[last]) & masks_[last]) ^ values_[last])) != 0) {
                return false;
            }
        } else {
            for (std::size_t i = 0; i < words_; ++i) {
                if ((LoadWord(candidate + offsets_[i]) & masks_[i]) != values_[i]) {
                    return false;
                }
            }
        }
        if ((slashes & questionMask_) != 0) {
            return false;
        }
        if (farQuestionCount_ == 0 && !hasBrackets_) {
            return true;
        }
        for (std::size_t i = 0; i < farQuestionCount_; ++i) {
            if (candidate[farQuestions_[i]] == '/') {
                return false;
            }
        }
        if (!hasBrackets_) {
            return true;
        }
        if (left < static_cast<std::int64_t>(rest_.size())) {
            left = -1;  // refused before the work
            return false;
        }
        left -= static_cast<std::int64_t>(rest_.size());
        return MatchesFixedWidth(
            rest_, std::string_view(candidate + patternStart_, size_ - patternStart_));
    }

private:
    std::string_view rest_;
    std::size_t patternStart_ = 0;
    std::size_t size_ = 0;
    std::size_t words_ = 0;
    std::size_t offsets_[kMaxSize / 8 + 1];
    std::uint64_t masks_[kMaxSize / 8 + 1];
    std::uint64_t values_[kMaxSize / 8 + 1];
    void NoteQuestion(std::size_t position) noexcept {
        ++questionCount_;
        if (position < 64) {
            questionMask_ |= std::uint64_t{1} << position;
        } else {
            farQuestions_[farQuestionCount_++] = static_cast<unsigned char>(position);
        }
    }

    std::size_t questionCount_ = 0;
    std::uint64_t questionMask_ = 0;  // bit i: a '?' at position i, for the first 64
    std::size_t farQuestionCount_ = 0;
    unsigned char farQuestions_[kMaxSize];  // the positions of the others
    bool hasBrackets_ = false;
};

}  // namespace osc::detail
