#pragma once

#include <stdexcept>
#include <string>

namespace korvane::tools {

// A command line the tool cannot act on. what() names the argument at fault, without the
// program's name; the tool prints it and ends with exit status 2 before doing anything.
class UsageError : public std::runtime_error {
public:
    explicit UsageError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace korvane::tools
