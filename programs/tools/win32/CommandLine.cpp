#include "programs/tools/CommandLine.h"

#include <windows.h>

#include <shellapi.h>

namespace korvane::tools {

namespace {

std::string Utf8(const wchar_t* text) {
    // A length of -1 makes the count include the terminating NUL.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return std::string();
    }
    std::string converted(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, converted.data(), size, nullptr, nullptr);
    converted.pop_back();  // the NUL that the count included
    return converted;
}

}  // namespace

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    int count = 0;
    wchar_t** const wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) {
        arguments.push_back(Utf8(wide[i]));
    }
    // The pointers and their strings share one allocation, so one call frees both.
    LocalFree(wide);
    return arguments;
}

}  // namespace korvane::tools
