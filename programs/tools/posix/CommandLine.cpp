/*
 * Copies argv into strings unchanged, the program's name included.
 */
#include "programs/tools/CommandLine.h"

namespace tools {

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace tools
