/*
 * Turns a page's send request into an OSC packet by rebuilding the command line that korvane-send
 * would have been given and running that program's parser and packet builder on it. The
 * destination is checked against the allowed list before the rest is read, and a refused request
 * throws tools::UsageError, whose text the caller shows to the page. Nothing is sent here: the
 * result is an index into that list and a size in the caller's buffer.
 */
#include "programs/monitor/MonitorSend.h"

#include <nlohmann/json.hpp>
#include <string>

#include "programs/tools/SendCommand.h"
#include "programs/tools/ToolText.h"

namespace korvane::monitor {

namespace {

std::string StringField(const nlohmann::json& request, const char* name) {
    const auto found = request.find(name);
    if (found == request.end() || !found->is_string()) {
        throw tools::UsageError(std::string("the request has no text \"") + name + "\"");
    }
    return found->get<std::string>();
}

}  // namespace

SendRequest BuildRequestedPacket(std::string_view data, const std::vector<SendDestination>& allowed,
                                 osc::TimeTag now, char* buffer, std::size_t capacity) {
    // Malformed text gives a discarded value instead of an exception, so it fails the object test
    // as well.
    const nlohmann::json request = nlohmann::json::parse(data, nullptr, false);
    if (!request.is_object()) {
        throw tools::UsageError("the request is not a JSON object");
    }
    const std::string to = StringField(request, "to");
    SendRequest result;
    for (result.destination = 0; result.destination < allowed.size(); ++result.destination) {
        if (allowed[result.destination].text == to) {
            break;
        }
    }
    if (result.destination == allowed.size()) {
        throw tools::UsageError("not a destination this monitor may send to: " +
                                tools::QuotedText(to));
    }
    // korvane-send's own reading of the message: the destination's text, the address, the
    // types and the values, as they would stand on its command line.
    const std::string& destination = allowed[result.destination].text;
    const std::size_t colon = destination.rfind(':');
    // For localhost:9000, address /a, types "if" and values "1" and "0.5", the words end up as
    // korvane-send, localhost, 9000, /a, if, 1, 0.5.
    std::vector<std::string> words = {"korvane-send", destination.substr(0, colon),
                                      destination.substr(colon + 1),
                                      StringField(request, "address")};
    const auto types = request.find("types");
    if (types != request.end() && !types->is_string()) {
        throw tools::UsageError("\"types\" is not text");
    }
    const std::string typeText = types != request.end() ? types->get<std::string>() : "";
    const auto values = request.find("values");
    if (values != request.end() && !values->is_array()) {
        throw tools::UsageError("\"values\" is not a list");
    }
    if (!typeText.empty()) {
        words.push_back(typeText);
        if (values != request.end()) {
            for (const auto& value : *values) {
                if (!value.is_string()) {
                    throw tools::UsageError("a value that is not text");
                }
                words.push_back(value.get<std::string>());
            }
        }
    } else if (values != request.end() && !values->empty()) {
        throw tools::UsageError("values without types");
    }
    // The pointers reach into the strings of words, so words must not grow or change from here
    // until the parse is done.
    std::vector<const char*> argv;
    for (const std::string& word : words) {
        argv.push_back(word.c_str());
    }
    const tools::SendCommand command =
        tools::ParseSendArguments(static_cast<int>(argv.size()), argv.data());
    result.size = tools::BuildSendPacket(command, now, buffer, capacity);
    return result;
}

}  // namespace korvane::monitor
