/*
 * Derives what an advertiser announces from a server's settings: the names and ports, the text
 * record, the OSC service type and whether every interface is meant.
 */
#include "oscquery/Discovery.h"

#include "oscquery/DiscoveryDetail.h"
#include "oscquery/OscQueryServer.h"

namespace oscquery {

AdvertiseSettings AdvertiseSettingsFor(const ServerSettings& server, std::uint16_t httpPort) {
    // The text entries stay empty, so the record holds only txtvers=1 unless the caller adds some.
    AdvertiseSettings settings;
    settings.name = server.name;
    settings.bindAddress = server.bindAddress;
    settings.httpPort = httpPort;
    settings.oscPort = server.oscPort;
    settings.oscTransport = server.oscTransport;
    return settings;
}

namespace detail {

std::vector<TextEntry> TextRecordOf(const AdvertiseSettings& settings) {
    std::vector<TextEntry> text{{"txtvers", "1"}};
    text.insert(text.end(), settings.text.begin(), settings.text.end());
    return text;
}

const char* OscServiceTypeOf(const std::string& transport) {
    // Case matters: "tcp" counts as UDP.
    return transport == "TCP" ? kOscTcpServiceType : kOscUdpServiceType;
}

bool IsAnyAddress(const std::string& address) {
    return address == "0.0.0.0" || address == "::" || address == "[::]";
}

}  // namespace detail

}  // namespace oscquery
