#pragma once

#include <exception>
#include <string>

namespace korvane_test {

// What ThrownText gives when the call returns.
inline constexpr const char* kNothingThrown = "(nothing thrown)";

// The what() of the exception of type E that call throws, kNothingThrown when it returns,
// and "another exception: " and its what() for any other std::exception, so that a test
// compares one text and names what went wrong. What is not a std::exception escapes.
template <typename E = std::exception, typename Call>
std::string ThrownText(Call&& call) {
    try {
        try {
            call();
        } catch (const E& error) {
            return error.what();
        }
    } catch (const std::exception& other) {
        return std::string("another exception: ") + other.what();
    }
    return kNothingThrown;
}

}  // namespace korvane_test
