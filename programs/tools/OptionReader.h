#pragma once

#include <string>
#include <string_view>

#include "programs/tools/UsageError.h"

namespace korvane::tools {

// Walks the options that come before a tool's first operand: every argument that begins with
// '-', as "--name", "--name value" or "--name=value". Options end at the first argument that
// does not begin with '-', so operands such as -5 after it are never read as options.
class OptionReader {
public:
    OptionReader(int argc, const char* const* argv) noexcept : argc_(argc), argv_(argv) {}

    // Moves to the next option; false once the next argument is an operand or there is none.
    bool Next() {
        if (started_) {
            ++index_;
        }
        started_ = true;
        if (index_ >= argc_ || argv_[index_][0] != '-') {
            return false;
        }
        option_ = argv_[index_];
        name_ = option_;
        hasValue_ = false;
        if (const auto equals = option_.find('='); equals != std::string_view::npos) {
            name_ = option_.substr(0, equals);
            value_ = option_.substr(equals + 1);
            hasValue_ = true;
        }
        return true;
    }

    std::string_view Option() const noexcept { return option_; }  // as given, "=value" too
    std::string_view Name() const noexcept { return name_; }
    // Whether the option is name alone: a flag given "=value" is not that flag.
    bool Is(std::string_view name) const noexcept { return name_ == name && !hasValue_; }

    // The option's value: what follows '=', else the next argument, which it consumes.
    std::string_view TakeValue() {
        if (hasValue_) {
            return value_;
        }
        if (index_ + 1 >= argc_) {
            throw UsageError("option " + std::string(name_) + " needs a value");
        }
        return argv_[++index_];
    }

    // The position of the first operand, once Next has returned false.
    int OperandIndex() const noexcept { return index_; }

private:
    int argc_;
    const char* const* argv_;
    int index_ = 1;  // argv[0] is the program's name
    bool started_ = false;
    std::string_view option_;
    std::string_view name_;
    std::string_view value_;  // after '=', when hasValue_
    bool hasValue_ = false;
};

}  // namespace korvane::tools
