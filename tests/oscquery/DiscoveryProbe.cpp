// The discovery tests' browser and advertiser:
//
//   discovery_probe SECONDS [TYPE...]
//       prints what oscquery::Browser reports, one line per event, until SECONDS have
//       passed (or SIGTERM):
//         added NAME<TAB>TYPE<TAB>HOST<TAB>ADDRESS<TAB>PORT<TAB>INTERFACE<TAB>KEY=VALUE,...
//         removed NAME<TAB>TYPE
//         failed ERROR
//   discovery_probe advertise NAME HTTP_PORT OSC_PORT
//       advertises through an oscquery::Advertiser on 127.0.0.1, printing its events
//       (advertised NAME, renamed OLD -> NEW, failed ERROR); the line "stop" on its input
//       stops it ("stopped"), the end of its input ends the program.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "oscquery/Discovery.h"

namespace {

// Reads commands on a thread of its own and hands each line to the io_context.
int Advertise(int argc, char** argv) {
    // Five counts the program name and the word "advertise" along with the three operands.
    if (argc != 5) {
        std::cerr << "usage: discovery_probe advertise NAME HTTP_PORT OSC_PORT\n";
        return 2;
    }
    boost::asio::io_context io;
    // Keeps io.run() from returning while the advertiser has nothing pending, for instance after
    // "stop"; only the end of input ends the run.
    auto work = boost::asio::make_work_guard(io);
    oscquery::AdvertiseSettings settings;
    settings.name = argv[2];
    settings.httpPort = static_cast<std::uint16_t>(std::atoi(argv[3]));
    settings.oscPort = static_cast<std::uint16_t>(std::atoi(argv[4]));
    // Each event ends with std::endl, whose flush lets a reader on a pipe see the line at once
    // instead of when a buffer fills.
    oscquery::Advertiser advertiser(io, settings, [](const oscquery::AdvertiseEvent& event) {
        switch (event.kind) {
            case oscquery::AdvertiseEvent::Kind::Advertised:
                std::cout << "advertised " << event.name << std::endl;
                break;
            case oscquery::AdvertiseEvent::Kind::Renamed:
                std::cout << "renamed " << event.previousName << " -> " << event.name << std::endl;
                break;
            case oscquery::AdvertiseEvent::Kind::Failed:
                std::cout << "failed " << event.error << std::endl;
                break;
        }
    });
    // std::getline blocks, so it needs a thread apart from io.run(). The lambda holds references
    // to locals of this function, which is why the thread is joined before returning.
    std::thread input([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line == "stop") {
                // Posted rather than called here, so that Stop() runs on the thread in io.run()
                // and does not race with the handlers there.
                boost::asio::post(io, [&] {
                    advertiser.Stop();
                    std::cout << "stopped" << std::endl;
                });
            }
        }
        // Reached once std::getline fails at the end of input. It is posted after any "stop" from
        // the same thread, so input of "stop" and then end of file still prints "stopped" first.
        boost::asio::post(io, [&] {
            work.reset();
            io.stop();
        });
    });
    io.run();
    // A std::thread destroyed while still joinable would terminate the program.
    input.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "advertise") {
        return Advertise(argc, argv);
    }
    if (argc < 2) {
        std::cerr << "usage: discovery_probe SECONDS [TYPE...]\n";
        return 2;
    }
    // With only SECONDS given, argc is 2 and the range is empty, which selects the defaults below.
    // The check above must come first, since argv + 2 would otherwise pass the end of the range.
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
                        // The comma goes before every entry but the first: a=1 and b=2 give
                        // "a=1,b=2", and no entries leave the last field empty.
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
    // Catching these signals lets the program leave through io.run() and return 0, as it does when
    // the time is up.
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
    // Fractions count: "1.5" becomes 1500 ms. Text that is not a number gives 0, so the run ends
    // almost at once.
    boost::asio::steady_timer end(
        io, std::chrono::milliseconds(static_cast<long>(std::atof(argv[1]) * 1000)));
    end.async_wait([&](const boost::system::error_code& error) {
        // A cancelled wait also calls the handler, with an error set; only a real expiry stops the
        // loop.
        if (!error) {
            io.stop();
        }
    });
    // Printed before io.run(), so it comes ahead of anything the handlers print from the loop.
    std::cout << "browsing" << std::endl;
    io.run();
    return 0;
}
