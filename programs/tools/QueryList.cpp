/*
 * Gathers the services a browse reports into a map until a timer or a failure stops the event
 * loop, then turns what is left into tab-separated lines. The browser and the timer share one
 * io_context, and the map and the failure text are read only after its run has returned and the
 * browser is stopped. Building the lines takes a plain vector and needs no network.
 */
#include "programs/tools/QueryList.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "programs/tools/TextParsing.h"
#include "programs/tools/ToolText.h"
#include "programs/tools/UsageError.h"

namespace korvane::tools {

namespace {

std::string HostPort(const oscquery::ServiceInstance& service) {
    const bool v6 = service.address.find(':') != std::string::npos;
    return (v6 ? "[" + service.address + "]" : service.address) + ":" +
           std::to_string(service.port);
}

}  // namespace

std::vector<std::string> QueryListLines(const std::vector<oscquery::ServiceInstance>& services) {
    // Both maps point into services, which must not change during the call. Of two entries with
    // the same name and type, the later one wins.
    std::map<std::string, const oscquery::ServiceInstance*> http;
    std::map<std::string, const oscquery::ServiceInstance*> osc;
    for (const oscquery::ServiceInstance& service : services) {
        if (service.type == oscquery::kHttpServiceType) {
            http[service.name] = &service;
        } else if (service.type == oscquery::kOscUdpServiceType) {
            osc[service.name] = &service;
        }
    }
    std::vector<std::string> lines;
    // Walking the HTTP map sorts the lines by name, and an OSC service without an HTTP one gets no
    // line.
    for (const auto& [name, service] : http) {
        const auto found = osc.find(name);
        lines.push_back(name + "\t" + service->host + "\thttp://" + HostPort(*service) + "\t" +
                        (found == osc.end() ? "-" : "osc.udp://" + HostPort(*found->second)));
    }
    return lines;
}

int RunQueryList(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    double seconds = 2;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--timeout" && i + 1 < args.size()) {
            const std::optional<double> value = ParseDouble(args[++i]);
            // The negated range also refuses NaN, for which both comparisons are false. The ++i
            // above has moved args[i] on to the value, which the message quotes.
            if (!value || !(*value > 0 && *value <= 3600)) {
                throw UsageError("--timeout takes seconds above 0, at most 3600, not " +
                                 QuotedText(args[i]));
            }
            seconds = *value;
            continue;
        }
        throw UsageError(args[i] == "--timeout" ? "--timeout needs SECONDS"
                                                : "unexpected argument " + QuotedText(args[i]));
    }

    boost::asio::io_context io;
    // The services present, by name and type: a removal takes one out again.
    std::map<std::pair<std::string, std::string>, oscquery::ServiceInstance> present;
    std::string failure;
    oscquery::Browser browser(io, [&](const oscquery::BrowseEvent& event) {
        // The type is part of the key so that removing a name's OSC service leaves its HTTP
        // service in place.
        const auto key = std::make_pair(event.service.name, event.service.type);
        switch (event.kind) {
            case oscquery::BrowseEvent::Kind::Added:
                present[key] = event.service;
                break;
            case oscquery::BrowseEvent::Kind::Removed:
                present.erase(key);
                break;
            case oscquery::BrowseEvent::Kind::Failed:
                failure = event.error;
                io.stop();
                break;
        }
    });
    boost::asio::steady_timer end(io,
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(seconds)));
    end.async_wait([&](const boost::system::error_code& error) {
        if (!error) {
            io.stop();
        }
    });
    io.run();
    browser.Stop();
    // A failure discards the services found before it.
    if (!failure.empty()) {
        err << "korvane-query list: " << failure << "\n";
        return 1;
    }
    std::vector<oscquery::ServiceInstance> services;
    for (const auto& [key, service] : present) {
        services.push_back(service);
    }
    for (const std::string& line : QueryListLines(services)) {
        out << line << "\n";
    }
    out.flush();
    return 0;
}

}  // namespace korvane::tools
