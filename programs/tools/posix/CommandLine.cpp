#include "programs/tools/CommandLine.h"

namespace korvane::tools {

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace korvane::tools
