// A Boost.Asio io_context drives the receive loop: a descriptor wait on each socket's
// native handle and a steady timer for our next timer's due time, each ending in a Step
// that does not wait. The program's own Asio timer sends it three messages, 10 ms apart;
// it prints each, and 20 ms after the third our own one-shot timer stops everything. It
// ends with status 1 if that has not happened within TIMEOUT_MS (default 10000).
//
//     asio_loop [TIMEOUT_MS]

#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "ip/IpEndpoint.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/UdpSocket.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscOutboundPacketStream.h"
#include "osc/OscPacketListener.h"

namespace asio = boost::asio;

// Serves a ReceiveMultiplexer from an io_context, between its Open and Close, and calls
// onStopped once a stop has ended it. The descriptors only wait: the multiplexer reads the
// sockets, and they stay the UdpSockets' own (released, never closed, by Asio).
class AsioDriver {
public:
    AsioDriver(asio::io_context& io, ReceiveMultiplexer& loop,
               const std::vector<UdpSocket*>& sockets, std::function<void()> onStopped)
        : loop_(loop), deadline_(io), onStopped_(std::move(onStopped)) {
        for (UdpSocket* socket : sockets) {
            descriptors_.push_back(
                std::make_unique<asio::posix::stream_descriptor>(io, socket->NativeHandle()));
        }
    }
    ~AsioDriver() {
        for (auto& descriptor : descriptors_) {
            descriptor->release();
        }
    }
    AsioDriver(const AsioDriver&) = delete;
    AsioDriver& operator=(const AsioDriver&) = delete;

    void Start() {
        loop_.Open();
        for (auto& descriptor : descriptors_) {
            WaitForSocket(*descriptor);
        }
        ArmDeadline();
    }
    bool Stopped() const { return stopped_; }

private:
    void WaitForSocket(asio::posix::stream_descriptor& descriptor) {
        descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                              [this, &descriptor](const boost::system::error_code& error) {
                                  if (error || stopped_) {
                                      return;
                                  }
                                  Serve();
                                  if (!stopped_) {
                                      WaitForSocket(descriptor);
                                  }
                              });
    }

    // Asio's reactor reports a descriptor when it becomes readable, not while it stays so,
    // and a step reads one datagram per socket: step again while any socket has more.
    void Serve() {
        do {
            if (!loop_.Step(0)) {
                Finish();
                return;
            }
        } while (AnyReadable());
        ArmDeadline();
    }

    // Set again after every step: a callback may have scheduled an earlier timer.
    void ArmDeadline() {
        const std::int64_t waitUs = loop_.TimeUntilNextTimerUs();
        if (waitUs < 0) {
            deadline_.cancel();
            return;
        }
        deadline_.expires_after(std::chrono::microseconds(waitUs));
        deadline_.async_wait([this](const boost::system::error_code& error) {
            if (!error && !stopped_) {
                Serve();
            }
        });
    }

    bool AnyReadable() {
        std::vector<pollfd> fds;
        for (auto& descriptor : descriptors_) {
            fds.push_back(pollfd{descriptor->native_handle(), POLLIN, 0});
        }
        return ::poll(fds.data(), fds.size(), 0) > 0;
    }

    void Finish() {
        stopped_ = true;
        deadline_.cancel();
        for (auto& descriptor : descriptors_) {
            descriptor->cancel();
        }
        loop_.Close();
        onStopped_();
    }

    ReceiveMultiplexer& loop_;
    std::vector<std::unique_ptr<asio::posix::stream_descriptor>> descriptors_;
    asio::steady_timer deadline_;
    std::function<void()> onStopped_;
    bool stopped_ = false;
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

int main(int argc, char* argv[]) {
    const long timeoutMs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10000;
    try {
        asio::io_context io;
        ReceiveMultiplexer loop;
        UdpSocket receiving;
        receiving.Bind(IpEndpoint(0x7F000001, kAnyPort));  // 127.0.0.1, a port of the system's
        UdpTransmitSocket sending(receiving.LocalEndpoint());
        Counter counter(loop);
        loop.AddSocketListener(&receiving, &counter);

        // The io_context runs until nothing is left to wait for: the driver's waits end
        // with the stop, which cancels the time-out too.
        asio::steady_timer timeout(io);
        timeout.expires_after(std::chrono::milliseconds(timeoutMs));
        timeout.async_wait([&](const boost::system::error_code& error) {
            if (!error) {
                io.stop();
            }
        });
        AsioDriver driver(io, loop, {&receiving}, [&] { timeout.cancel(); });
        driver.Start();

        // The application's own work on its loop: a message every 10 ms, three in all.
        asio::steady_timer sendTimer(io);
        int sent = 0;
        std::function<void(const boost::system::error_code&)> sendNext =
            [&](const boost::system::error_code& error) {
                if (error) {
                    return;
                }
                char buffer[64];
                osc::OutboundPacketStream stream(buffer, sizeof buffer);
                stream.BeginMessage("/count").AppendInt32(++sent).EndMessage();
                sending.Send(stream.PacketStart(), static_cast<std::int32_t>(stream.PacketSize()));
                if (sent < 3) {
                    sendTimer.expires_after(std::chrono::milliseconds(10));
                    sendTimer.async_wait(sendNext);
                }
            };
        sendTimer.expires_after(std::chrono::milliseconds(10));
        sendTimer.async_wait(sendNext);
        io.run();

        if (!driver.Stopped()) {
            loop.Close();
            std::fprintf(stderr, "asio_loop: timed out\n");
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "asio_loop: %s", e.what());
        return 1;
    }
    return 0;
}
