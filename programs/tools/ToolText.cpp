/*
 * Formats addresses, endpoints and transport failures as single-line text for messages.
 * EndpointText builds on Ipv4Text; nothing is printed here.
 */
#include "programs/tools/ToolText.h"

namespace tools {

std::string Ipv4Text(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xFF) + "." +
           std::to_string(address >> 8 & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::string EndpointText(const IpEndpoint& endpoint) {
    return Ipv4Text(endpoint.address) + ":" + std::to_string(endpoint.port);
}

std::string SystemErrorText(const NetworkException& error) {
    std::string text = error.what();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    // An error code of zero means the system gave no reason, so no brackets are added.
    if (error.Code()) {
        std::string reason = error.Code().message();
        // System messages may end in a full stop or line break, which would look wrong before the
        // closing bracket.
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                                   reason.back() == ' ' || reason.back() == '.')) {
            reason.pop_back();
        }
        text += " (" + reason + ")";
    }
    return text;
}

}  // namespace tools
