// korvane-query list as a program of its own: korvane-query-list [--timeout SECONDS].
// See programs/tools/QueryList.h.
#include <iostream>
#include <string>
#include <vector>

#include "programs/tools/CommandLine.h"
#include "programs/tools/QueryList.h"

int main(int argc, char** argv) {
    std::vector<std::string> args = korvane::tools::CommandLineArguments(argc, argv);
    args.erase(args.begin());
    return korvane::tools::RunQueryList(args, std::cout, std::cerr);
}
