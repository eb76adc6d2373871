#pragma once

#include <string>
#include <vector>

namespace korvane::tools {

// The program's arguments as UTF-8, argv[0] first. On POSIX they are argv's bytes as they
// stand; on Windows argv is in the ANSI code page, which cannot hold every character, so
// the arguments are read again from the wide command line and converted.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

}  // namespace korvane::tools
