#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "oscquery/Discovery.h"

namespace korvane::tools {

// korvane-query list: browses for OSCQuery servers until the time-out and prints one line
// per server still there, sorted by name:
//
//   NAME<TAB>HOST<TAB>http://ADDRESS:PORT<TAB>osc.udp://ADDRESS:PORT
//
// the last field from the _osc._udp service of the same name ("-" when there is none).
// args are what follows "list" (--timeout SECONDS, default 2). Exit status 0 (also when
// none was found), 1 when the responder cannot be reached; a usage error throws UsageError.
int RunQueryList(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The lines for what a browse found (the list command's output, testable without one).
std::vector<std::string> QueryListLines(const std::vector<oscquery::ServiceInstance>& services);

}  // namespace korvane::tools
