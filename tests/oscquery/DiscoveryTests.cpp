// Discovery in this process. On Linux: Avahi's poll interface on the io_context, over
// pipes and socket pairs (DNS-SD itself is tested in a namespace of its own,
// discovery_test.py). On Windows without the system's DNS-SD calls (wine): advertising and
// browsing report that they are not available, and the server serves all the same.
#include "oscquery/Discovery.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "oscquery/OscQueryServer.h"

#if defined(KORVANE_TEST_AVAHI_POLL)
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "oscquery/avahi/AsioAvahiPoll.h"
#endif

#if defined(_WIN32)
#include <windows.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "osc/OscDispatcher.h"
#endif

namespace {

namespace net = boost::asio;

TEST(AdvertiseSettings, ComeFromTheServersSettingsAndPort) {
    oscquery::ServerSettings server;
    server.name = "synth";
    server.bindAddress = "192.0.2.7";
    server.oscPort = 9000;
    server.oscTransport = "TCP";
    const oscquery::AdvertiseSettings settings = oscquery::AdvertiseSettingsFor(server, 8080);
    EXPECT_EQ(settings.name, "synth");
    EXPECT_EQ(settings.bindAddress, "192.0.2.7");
    EXPECT_EQ(settings.httpPort, 8080);
    EXPECT_EQ(settings.oscPort, 9000);
    EXPECT_EQ(settings.oscTransport, "TCP");
}

#if defined(KORVANE_TEST_AVAHI_POLL)

// Records each callback of a watch: the descriptor, the event passed, and what
// watch_get_events says from within the callback.
struct WatchLog {
    const AvahiPoll* api = nullptr;
    std::vector<AvahiWatchEvent> events;
    std::vector<AvahiWatchEvent> reported;
    int fd = -1;
    bool drain = true;           // read a byte, as Avahi reads what woke it
    bool quietAfterOut = false;  // want nothing more once writable, as after a flush
    bool freeInCallback = false;
    AvahiWatch* watch = nullptr;
};

void OnWatch(AvahiWatch* watch, int fd, AvahiWatchEvent event, void* userdata) {
    auto& log = *static_cast<WatchLog*>(userdata);
    log.fd = fd;
    log.events.push_back(event);
    log.reported.push_back(log.api->watch_get_events(watch));
    if ((event & AVAHI_WATCH_IN) && log.drain) {
        char byte;
        (void)::read(fd, &byte, 1);
    }
    if ((event & AVAHI_WATCH_OUT) && log.quietAfterOut) {
        log.api->watch_update(watch, AvahiWatchEvent{});
    }
    if (log.freeInCallback) {
        log.api->watch_free(watch);
        log.watch = nullptr;
    }
}

struct PollFixture : ::testing::Test {
    net::io_context io;
    oscquery::avahi::AsioPoll poll{io};
    const AvahiPoll* api = poll.Api();
    int pipeEnds[2] = {-1, -1};

    void SetUp() override { ASSERT_EQ(::pipe(pipeEnds), 0); }
    void TearDown() override {
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
    }
    // Runs what is ready now, the reactor's readiness included, without waiting; bounded,
    // since a watch whose descriptor stays ready fires on every pass.
    void RunReady() {
        io.restart();
        for (int step = 0; step < 100 && io.poll_one() > 0; ++step) {
        }
    }
};

TEST_F(PollFixture, AWatchFiresWhileItsDescriptorIsReadyAndForTheEventsItWants) {
    WatchLog log;
    log.api = api;
    log.watch = api->watch_new(api, pipeEnds[0], AVAHI_WATCH_IN, OnWatch, &log);
    ASSERT_NE(log.watch, nullptr);
    RunReady();
    EXPECT_TRUE(log.events.empty()) << "nothing to read yet";

    ASSERT_EQ(::write(pipeEnds[1], "x", 1), 1);
    RunReady();
    ASSERT_EQ(log.events, std::vector<AvahiWatchEvent>{AVAHI_WATCH_IN}) << "once: it was read";
    EXPECT_EQ(log.reported, std::vector<AvahiWatchEvent>{AVAHI_WATCH_IN});
    EXPECT_EQ(log.fd, pipeEnds[0]) << "Avahi's own descriptor, not the watch's duplicate";
    EXPECT_EQ(api->watch_get_events(log.watch), AvahiWatchEvent{})
        << "events are reported only within the callback";

    // Left unread, it fires again on the next passes, as a level would.
    log.drain = false;
    ASSERT_EQ(::write(pipeEnds[1], "x", 1), 1);
    RunReady();
    EXPECT_GT(log.events.size(), 2u);
    char byte;
    ASSERT_EQ(::read(pipeEnds[0], &byte, 1), 1);
    log.drain = true;
    std::size_t seen = log.events.size();
    RunReady();
    EXPECT_EQ(log.events.size(), seen);

    // Told to want nothing, it stays quiet though data waits; wanting it again, it fires.
    ASSERT_EQ(::write(pipeEnds[1], "x", 1), 1);
    api->watch_update(log.watch, AvahiWatchEvent{});
    RunReady();
    EXPECT_EQ(log.events.size(), seen);
    api->watch_update(log.watch, AVAHI_WATCH_IN);
    RunReady();
    EXPECT_EQ(log.events.size(), seen + 1);
    ASSERT_EQ(::write(pipeEnds[1], "x", 1), 1);
    api->watch_free(log.watch);
    RunReady();
    EXPECT_EQ(log.events.size(), seen + 1) << "a freed watch is never called";
}

TEST_F(PollFixture, OneDescriptorWatchedTwiceForReadingAndWriting) {
    // Avahi's D-Bus connection watches its socket once per direction.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    WatchLog reading;
    WatchLog writing;
    reading.api = writing.api = api;
    writing.quietAfterOut = true;
    reading.watch = api->watch_new(api, pair[0], AVAHI_WATCH_IN, OnWatch, &reading);
    writing.watch = api->watch_new(api, pair[0], AVAHI_WATCH_OUT, OnWatch, &writing);
    ASSERT_NE(reading.watch, nullptr);
    ASSERT_NE(writing.watch, nullptr);
    ASSERT_EQ(::write(pair[1], "x", 1), 1);
    RunReady();
    EXPECT_EQ(reading.events, std::vector<AvahiWatchEvent>{AVAHI_WATCH_IN});
    EXPECT_EQ(writing.events, std::vector<AvahiWatchEvent>{AVAHI_WATCH_OUT});
    api->watch_free(reading.watch);
    api->watch_free(writing.watch);
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST_F(PollFixture, AWatchFreedInItsOwnCallbackIsNotTouchedAgain) {
    WatchLog log;
    log.api = api;
    log.freeInCallback = true;
    log.watch = api->watch_new(api, pipeEnds[0], AvahiWatchEvent(AVAHI_WATCH_IN | AVAHI_WATCH_OUT),
                               OnWatch, &log);
    ASSERT_EQ(::write(pipeEnds[1], "x", 1), 1);
    RunReady();
    RunReady();
    EXPECT_EQ(log.events.size(), 1u);
    EXPECT_EQ(log.watch, nullptr);
}

struct TimeoutLog {
    const AvahiPoll* api = nullptr;
    int calls = 0;
    bool again = false;  // set it anew, for now, from within the callback
};

void OnTimeout(AvahiTimeout* timeout, void* userdata) {
    auto& log = *static_cast<TimeoutLog*>(userdata);
    ++log.calls;
    if (log.again) {
        log.again = false;
        struct timeval now {};
        gettimeofday(&now, nullptr);
        log.api->timeout_update(timeout, &now);
    }
}

struct timeval FromNow(long seconds) {
    struct timeval when {};
    gettimeofday(&when, nullptr);
    when.tv_sec += seconds;
    return when;
}

TEST_F(PollFixture, TimeoutsFireOnceWhenDueAndNotWhenDisabledOrFreed) {
    TimeoutLog log;
    log.api = api;
    const struct timeval past = FromNow(-5);
    const struct timeval later = FromNow(3600);

    AvahiTimeout* due = api->timeout_new(api, &past, OnTimeout, &log);
    RunReady();
    RunReady();
    EXPECT_EQ(log.calls, 1) << "once, until set again";

    log.again = true;
    api->timeout_update(due, &past);
    RunReady();
    RunReady();
    EXPECT_EQ(log.calls, 3) << "set again from within its callback, it fires again";

    api->timeout_update(due, &later);
    RunReady();
    EXPECT_EQ(log.calls, 3) << "an hour ahead";
    api->timeout_update(due, &past);
    api->timeout_update(due, nullptr);
    RunReady();
    EXPECT_EQ(log.calls, 3) << "disabled";
    api->timeout_free(due);

    AvahiTimeout* disabled = api->timeout_new(api, nullptr, OnTimeout, &log);
    AvahiTimeout* freed = api->timeout_new(api, &past, OnTimeout, &log);
    api->timeout_free(freed);
    RunReady();
    EXPECT_EQ(log.calls, 3);
    api->timeout_free(disabled);
}

#endif  // KORVANE_TEST_AVAHI_POLL

#if defined(_WIN32)

std::string Get(std::uint16_t port, const std::string& target) {
    net::io_context io;
    net::ip::tcp::socket socket(io);
    socket.connect({net::ip::make_address("127.0.0.1"), port});
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    net::write(socket, net::buffer(request));
    std::string response;
    boost::system::error_code error;
    net::read(socket, net::dynamic_buffer(response), error);
    return response;
}

bool SystemHasDnsSd() {
    HMODULE module = LoadLibraryW(L"dnsapi.dll");
    return module != nullptr && GetProcAddress(module, "DnsServiceRegister") != nullptr;
}

TEST(DiscoveryWithoutTheSystemsCalls, ReportsNotAvailableAndTheServerServes) {
    if (SystemHasDnsSd()) {
        GTEST_SKIP() << "this system has the DNS-SD calls: advertising would reach its network "
                        "(discovery is tested in a namespace on Linux)";
    }
    net::io_context io;
    osc::Dispatcher dispatcher;
    oscquery::Server server(io, dispatcher);
    std::vector<oscquery::AdvertiseEvent> advertised;
    std::vector<oscquery::BrowseEvent> browsed;
    oscquery::Advertiser advertiser(
        io, oscquery::AdvertiseSettingsFor(oscquery::ServerSettings{}, server.Port()),
        [&](const oscquery::AdvertiseEvent& event) { advertised.push_back(event); });
    oscquery::Browser browser(
        io, [&](const oscquery::BrowseEvent& event) { browsed.push_back(event); });
    EXPECT_TRUE(advertised.empty()) << "events come from the io_context, not the constructor";
    EXPECT_EQ(advertiser.State(), oscquery::AdvertiseState::Failed);
    EXPECT_NE(advertiser.Error().find("not available"), std::string::npos) << advertiser.Error();

    std::string response;
    auto work = net::make_work_guard(io);
    std::thread client([&] {
        response = Get(server.Port(), "/?HOST_INFO");
        net::post(io, [&] { io.stop(); });
    });
    io.run();
    client.join();
    EXPECT_EQ(response.substr(9, 3), "200") << response;

    ASSERT_EQ(advertised.size(), 1u);
    EXPECT_EQ(advertised[0].kind, oscquery::AdvertiseEvent::Kind::Failed);
    EXPECT_EQ(advertised[0].error, advertiser.Error());
    ASSERT_EQ(browsed.size(), 1u);
    EXPECT_EQ(browsed[0].kind, oscquery::BrowseEvent::Kind::Failed);
    EXPECT_NE(browsed[0].error.find("not available"), std::string::npos) << browsed[0].error;
}

// What needs the system's calls (announcing, a collision's new name, browsing, withdrawal)
// is not run here: wine has none of them, and on a Windows that has them the test would
// reach that machine's network. The namespace tests on Linux run these cases on Avahi.
TEST(DiscoveryOnTheSystemsCalls, NotRunHere) {
    GTEST_SKIP() << (SystemHasDnsSd() ? "this system has the DNS-SD calls: announcing and browsing "
                                        "would reach its network"
                                      : "no DnsServiceRegister here (wine): announcing, renaming, "
                                        "browsing and withdrawal are not run");
}

#endif  // _WIN32

}  // namespace
