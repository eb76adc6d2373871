// korvane-query list's lines from what a browse found (the browse itself runs in the
// namespace tests, discovery_test.py).
#include "programs/tools/QueryList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Fixes the domain and host, so the entries below differ only in what the lines are built from:
// name, type, address and port.
oscquery::ServiceInstance Service(std::string name, const char* type, std::string address,
                                  std::uint16_t port) {
    oscquery::ServiceInstance service;
    service.name = std::move(name);
    service.type = type;
    service.domain = "local";
    service.host = "studio.local";
    service.address = std::move(address);
    service.port = port;
    return service;
}

TEST(QueryListLines, OneLinePerServerWithTheOscPortOfTheSameName) {
    // The order is deliberately unsorted: "another" is found last yet comes first in the output.
    // The two "synth" entries, OSC on 9000 and HTTP on 8080, join into one line by name, while
    // "mixer" has no HTTP service and so gives no line.
    const std::vector<oscquery::ServiceInstance> found = {
        Service("synth", oscquery::kOscUdpServiceType, "192.0.2.5", 9000),
        Service("synth", oscquery::kHttpServiceType, "192.0.2.5", 8080),
        Service("lights", oscquery::kHttpServiceType, "fe80::1", 8081),     // no OSC service
        Service("mixer", oscquery::kOscUdpServiceType, "192.0.2.6", 9001),  // OSC alone
        Service("another", oscquery::kHttpServiceType, "192.0.2.7", 80),
    };
    // Fields are split by tabs, an IPv6 address gets brackets, port 80 is still written out, and
    // "-" stands where no OSC service shares the name.
    EXPECT_EQ(korvane::tools::QueryListLines(found),
              (std::vector<std::string>{
                  "another\tstudio.local\thttp://192.0.2.7:80\t-",
                  "lights\tstudio.local\thttp://[fe80::1]:8081\t-",
                  "synth\tstudio.local\thttp://192.0.2.5:8080\tosc.udp://192.0.2.5:9000",
              }));
    EXPECT_TRUE(korvane::tools::QueryListLines({}).empty());
}

}  // namespace
