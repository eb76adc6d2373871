// A libuv loop drives the receive loop: a poll handle on each socket's native handle and a
// timer for our next timer's due time, each ending in a Step that does not wait. The
// program's own libuv timer sends it three messages, 10 ms apart; it prints each, and 20 ms
// after the third our own one-shot timer stops everything. It ends with status 1 if that
// has not happened within TIMEOUT_MS (default 10000).
//
//     libuv_loop [TIMEOUT_MS]

#include <uv.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include "ip/IpEndpoint.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/UdpSocket.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscOutboundPacketStream.h"
#include "osc/OscPacketListener.h"

// Serves a ReceiveMultiplexer from a uv_loop_t, between its Open and Close. The poll
// handles only watch: the multiplexer reads the sockets, which stay the UdpSockets' own.
// libuv makes a polled descriptor non-blocking, as an open multiplexer has already made it;
// Close gives it the mode it had before Open.
class UvDriver {
public:
    UvDriver(uv_loop_t* uv, ReceiveMultiplexer& loop, const std::vector<UdpSocket*>& sockets)
        : uv_(uv), loop_(loop), polls_(sockets.size()) {
        loop_.Open();
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            uv_poll_init(uv_, &polls_[i], sockets[i]->NativeHandle());
            polls_[i].data = this;
            uv_poll_start(&polls_[i], UV_READABLE, [](uv_poll_t* poll, int status, int) {
                if (status == 0) {
                    static_cast<UvDriver*>(poll->data)->Serve();
                }
            });
        }
        uv_timer_init(uv_, &deadline_);
        deadline_.data = this;
        ArmDeadline();
    }
    // The handles are closed by Finish; uv_run returns once their close callbacks ran.
    ~UvDriver() = default;
    UvDriver(const UvDriver&) = delete;
    UvDriver& operator=(const UvDriver&) = delete;

    bool Stopped() const { return stopped_; }

    // Stops watching and closes the multiplexer (also after a time-out).
    void Finish() {
        if (stopped_) {
            return;
        }
        stopped_ = true;
        for (uv_poll_t& poll : polls_) {
            uv_close(reinterpret_cast<uv_handle_t*>(&poll), nullptr);
        }
        uv_close(reinterpret_cast<uv_handle_t*>(&deadline_), nullptr);
        loop_.Close();
    }

private:
    // Poll handles are level-triggered: a socket that still has datagrams after this step
    // is reported again at once.
    // What a callback throws must not cross libuv's C frames: it is kept, the driver
    // finishes, and RethrowFailure throws it once uv_run has returned.
    void Serve() {
        if (stopped_) {
            return;
        }
        try {
            if (!loop_.Step(0)) {
                Finish();
                return;
            }
        } catch (...) {
            failure_ = std::current_exception();
            Finish();
            return;
        }
        ArmDeadline();
    }

public:
    void RethrowFailure() {
        if (failure_) {
            std::rethrow_exception(failure_);
        }
    }

private:
    // Set again after every step: a callback may have scheduled an earlier timer. libuv's
    // timers count whole milliseconds, so the wait is rounded up, never fired early.
    void ArmDeadline() {
        const std::int64_t waitUs = loop_.TimeUntilNextTimerUs();
        if (waitUs < 0) {
            uv_timer_stop(&deadline_);
            return;
        }
        const std::uint64_t waitMs = static_cast<std::uint64_t>((waitUs + 999) / 1000);
        uv_timer_start(
            &deadline_, [](uv_timer_t* timer) { static_cast<UvDriver*>(timer->data)->Serve(); },
            waitMs, 0);
    }

    uv_loop_t* uv_;
    ReceiveMultiplexer& loop_;
    std::vector<uv_poll_t> polls_;
    uv_timer_t deadline_;
    bool stopped_ = false;
    std::exception_ptr failure_;
};

// Prints each message; after the third, our one-shot timer stops the loop 20 ms later.
class Counter : public osc::OscPacketListener {
public:
    explicit Counter(ReceiveMultiplexer& loop) : loop_(loop) {}
    void OnMessage(const osc::InboundMessage& message, const IpEndpoint&) override {
        std::printf("received %s %d\n", message.AddressPattern(),
                    static_cast<int>(message.ArgumentsBegin().GetInt32()));
        if (++received_ == 3) {
            loop_.ScheduleAfter(std::chrono::milliseconds(20), [this] {
                std::printf("our timer: stopping\n");
                loop_.Stop();
            });
        }
    }

private:
    ReceiveMultiplexer& loop_;
    int received_ = 0;
};

// The application's own work on its loop: a message every 10 ms, three in all; and the
// time-out.
struct Application {
    UdpTransmitSocket* sending;
    UvDriver* driver;
    uv_timer_t sendTimer;
    uv_timer_t timeout;
    int sent = 0;
    bool timedOut = false;
};

int main(int argc, char* argv[]) {
    const long timeoutMs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10000;
    int status = 0;
    uv_loop_t uv;
    uv_loop_init(&uv);
    try {
        ReceiveMultiplexer loop;
        UdpSocket receiving;
        receiving.Bind(IpEndpoint(0x7F000001, kAnyPort));  // 127.0.0.1, a port of the system's
        UdpTransmitSocket sending(receiving.LocalEndpoint());
        Counter counter(loop);
        loop.AddSocketListener(&receiving, &counter);

        UvDriver driver(&uv, loop, {&receiving});
        Application application{&sending, &driver, {}, {}, 0, false};
        uv_timer_init(&uv, &application.sendTimer);
        application.sendTimer.data = &application;
        uv_timer_start(
            &application.sendTimer,
            [](uv_timer_t* timer) {
                auto& app = *static_cast<Application*>(timer->data);
                char buffer[64];
                osc::OutboundPacketStream stream(buffer, sizeof buffer);
                stream.BeginMessage("/count").AppendInt32(++app.sent).EndMessage();
                app.sending->Send(stream.PacketStart(),
                                  static_cast<std::int32_t>(stream.PacketSize()));
                if (app.sent == 3) {
                    uv_close(reinterpret_cast<uv_handle_t*>(timer), nullptr);
                }
            },
            10, 10);
        uv_timer_init(&uv, &application.timeout);
        application.timeout.data = &application;
        uv_timer_start(
            &application.timeout,
            [](uv_timer_t* timer) {
                auto& app = *static_cast<Application*>(timer->data);
                app.timedOut = true;
                app.driver->Finish();
                if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&app.sendTimer))) {
                    uv_close(reinterpret_cast<uv_handle_t*>(&app.sendTimer), nullptr);
                }
                uv_close(reinterpret_cast<uv_handle_t*>(timer), nullptr);
                std::fprintf(stderr, "libuv_loop: timed out\n");
            },
            static_cast<std::uint64_t>(timeoutMs), 0);
        // The stop closes the driver's handles, and the time-out is then the only one left.
        uv_prepare_t closeTimeout;
        uv_prepare_init(&uv, &closeTimeout);
        closeTimeout.data = &application;
        uv_prepare_start(&closeTimeout, [](uv_prepare_t* prepare) {
            auto& app = *static_cast<Application*>(prepare->data);
            if (app.driver->Stopped()) {
                if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&app.timeout))) {
                    uv_close(reinterpret_cast<uv_handle_t*>(&app.timeout), nullptr);
                }
                uv_close(reinterpret_cast<uv_handle_t*>(prepare), nullptr);
            }
        });
        uv_run(&uv, UV_RUN_DEFAULT);
        driver.RethrowFailure();
        status = application.timedOut ? 1 : 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "libuv_loop: %s", e.what());
        status = 1;
    }
    uv_loop_close(&uv);
    return status;
}
