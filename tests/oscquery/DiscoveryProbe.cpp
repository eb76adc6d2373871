// The discovery tests' browser: prints what oscquery::Browser reports, one line per event,
// until SECONDS have passed (or SIGTERM):
//
//   discovery_probe SECONDS [TYPE...]
//
//   added NAME<TAB>TYPE<TAB>HOST<TAB>ADDRESS<TAB>PORT<TAB>INTERFACE<TAB>KEY=VALUE,...
//   removed NAME<TAB>TYPE
//   failed ERROR
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "oscquery/Discovery.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: discovery_probe SECONDS [TYPE...]\n";
        return 2;
    }
    std::vector<std::string> types(argv + 2, argv + argc);
    if (types.empty()) {
        types = {oscquery::kHttpServiceType, oscquery::kOscUdpServiceType};
    }
    boost::asio::io_context io;
    oscquery::Browser browser(
        io,
        [](const oscquery::BrowseEvent& event) {
            const oscquery::ServiceInstance& s = event.service;
            switch (event.kind) {
                case oscquery::BrowseEvent::Kind::Added: {
                    std::string text;
                    for (const auto& [key, value] : s.text) {
                        text += (text.empty() ? "" : ",") + key + "=" + value;
                    }
                    std::cout << "added " << s.name << '\t' << s.type << '\t' << s.host << '\t'
                              << s.address << '\t' << s.port << '\t' << s.interfaceIndex << '\t'
                              << text << std::endl;
                    break;
                }
                case oscquery::BrowseEvent::Kind::Removed:
                    std::cout << "removed " << s.name << '\t' << s.type << std::endl;
                    break;
                case oscquery::BrowseEvent::Kind::Failed:
                    std::cout << "failed " << event.error << std::endl;
                    break;
            }
        },
        types);
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
    boost::asio::steady_timer end(
        io, std::chrono::milliseconds(static_cast<long>(std::atof(argv[1]) * 1000)));
    end.async_wait([&](const boost::system::error_code& error) {
        if (!error) {
            io.stop();
        }
    });
    std::cout << "browsing" << std::endl;
    io.run();
    return 0;
}
