// A program that names its own global classes and functions like internals of the transport
// and defines their members out of line, with the signatures those internals have or had,
// and then uses the transport, linked statically. While the transport kept such names in
// the global namespace this program did not link (a member defined twice) or, where the
// linker took the program's definition for the library's (an archive member not pulled
// in), ran the program's code in the transport's place. It exits 0 when its own
// definitions and the transport both work and neither reached the other.
#ifdef _WIN32
#include <winsock2.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "ip/HostLookup.h"
#include "ip/IpEndpoint.h"
#include "ip/PacketListener.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/TimerHandler.h"
#include "ip/UdpSocket.h"

namespace {
int ownCalls = 0;  // calls of this program's definitions, made by this program only
}

struct TimerAttachment {
    std::int32_t initialDelayMs;
    std::int32_t periodMs;
    TimerHandler* handler;
};
struct DatagramRead {
    int outcome;
    std::int32_t size;
};

class MonotonicClock {
public:
    MonotonicClock() noexcept;
    std::int64_t NowUs() const noexcept;
};
MonotonicClock::MonotonicClock() noexcept {
    ++ownCalls;
}
std::int64_t MonotonicClock::NowUs() const noexcept {
    return 7;
}

class StopEvent {
public:
    StopEvent();
    ~StopEvent();
    void Signal() noexcept;
    void Reset() noexcept;
};
StopEvent::StopEvent() {
    ++ownCalls;
}
StopEvent::~StopEvent() = default;
void StopEvent::Signal() noexcept {}
void StopEvent::Reset() noexcept {}

class WaitSet {
public:
    explicit WaitSet(int) {}
    ~WaitSet();
    void Remove(std::size_t position) noexcept;
    std::size_t Wait(std::int64_t timeoutUs);
};
WaitSet::~WaitSet() = default;
void WaitSet::Remove(std::size_t) noexcept {}
std::size_t WaitSet::Wait(std::int64_t) {
    return 3;
}

class ReceiveBatch {
public:
    ReceiveBatch(std::size_t slots, std::int32_t slotBytes);
    ~ReceiveBatch();
    std::size_t Read(UdpSocket& socket, std::uint64_t& tooLong) noexcept;
};
ReceiveBatch::ReceiveBatch(std::size_t, std::int32_t) {
    ++ownCalls;
}
ReceiveBatch::~ReceiveBatch() = default;
std::size_t ReceiveBatch::Read(UdpSocket&, std::uint64_t&) noexcept {
    return 0;
}

class TimerQueue {
public:
    TimerQueue(const std::vector<TimerAttachment>& attachments, std::int64_t nowUs);
    void Remove(TimerHandler* handler) noexcept;
    std::int64_t WaitTimeoutUs(std::int64_t nowUs, std::int64_t maxTimeoutUs) const noexcept;
};
TimerQueue::TimerQueue(const std::vector<TimerAttachment>&, std::int64_t) {
    ++ownCalls;
}
void TimerQueue::Remove(TimerHandler*) noexcept {}
std::int64_t TimerQueue::WaitTimeoutUs(std::int64_t, std::int64_t) const noexcept {
    return 0;
}

class OneShotTimers {
public:
    explicit OneShotTimers(std::size_t capacity);
    void Cancel(std::uint64_t id) noexcept;
    std::int64_t WaitTimeoutUs(std::int64_t nowUs, std::int64_t maxTimeoutUs) const noexcept;
};
OneShotTimers::OneShotTimers(std::size_t) {
    ++ownCalls;
}
void OneShotTimers::Cancel(std::uint64_t) noexcept {}
std::int64_t OneShotTimers::WaitTimeoutUs(std::int64_t, std::int64_t) const noexcept {
    return 0;
}

TimerAttachment MakeTimerAttachment(std::int32_t initialDelayMs, std::int32_t periodMs,
                                    TimerHandler* handler) {
    ++ownCalls;
    return TimerAttachment{initialDelayMs, periodMs, handler};
}

// The socket library's start and the use count's state: a library that called these would
// never start Winsock, or would see a count of 100.
bool StartSocketLibrary() noexcept {
    ++ownCalls;
    return false;
}
void StopSocketLibrary() noexcept {}
std::int32_t NetworkUseCount() noexcept {
    return 100;
}
bool NetworkStarted() noexcept {
    return false;
}

sockaddr_in ToSocketAddress(const IpEndpoint&) noexcept {
    ++ownCalls;
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    return address;
}

#ifdef _WIN32
const std::error_category& WinsockErrorCategory() noexcept {
    return std::generic_category();
}
#else
std::uint32_t FirstIpv4Address(const addrinfo*) noexcept {
    ++ownCalls;
    return 0;
}
#endif

namespace {

class PingListener : public PacketListener {
public:
    void OnPacket(const char* data, std::int32_t size, const IpEndpoint&) override {
        received_ = size == 4 && std::memcmp(data, "ping", 4) == 0;
    }
    bool received_ = false;
};

class CountingTimer : public TimerHandler {
public:
    void OnTimer() override { ++fired_; }
    int fired_ = 0;
};

// Ends the run once the datagram is in, looking again every millisecond until then.
class StopOnceReceived : public TimerHandler {
public:
    StopOnceReceived(ReceiveMultiplexer& multiplexer, const PingListener& listener)
        : multiplexer_(multiplexer), listener_(listener) {}
    void OnTimer() override {
        if (listener_.received_) {
            multiplexer_.Stop();
        } else {
            multiplexer_.ScheduleAfter(1000, this);
        }
    }

private:
    ReceiveMultiplexer& multiplexer_;
    const PingListener& listener_;
};

int Fail(const char* what) {
    std::fprintf(stderr, "one-definition program: %s\n", what);
    return 1;
}

}  // namespace

int main() {
    const std::uint32_t loopback = LookupHostAddress("127.0.0.1");
    if (loopback != 0x7F000001u) {
        return Fail("LookupHostAddress(\"127.0.0.1\") did not give 127.0.0.1");
    }

    ReceiveMultiplexer multiplexer;
    UdpSocket receiver;
    receiver.Bind(IpEndpoint(loopback, kAnyPort));
    PingListener listener;
    multiplexer.AddSocketListener(&receiver, &listener);
    CountingTimer periodic;
    multiplexer.AttachPeriodicTimerListener(0, 1000, &periodic);
    StopOnceReceived stopper(multiplexer, listener);
    multiplexer.ScheduleAfter(0, &stopper);

    UdpTransmitSocket sender(receiver.LocalEndpoint());
    sender.Send("ping", 4);
    multiplexer.Run();
    multiplexer.RemoveSocketListener(&receiver, &listener);

    if (ownCalls != 0) {
        return Fail("the transport called a definition of this program");
    }
    if (!listener.received_) {
        return Fail("the datagram did not arrive whole");
    }
    if (multiplexer.Now() == 7) {
        return Fail("the loop's clock is this program's");
    }
    if (periodic.fired_ < 1) {
        return Fail("the periodic timer did not fire");
    }

    // This program's own definitions are still its own.
    const MonotonicClock clock;
    const WaitSet waitSet(0);
    if (clock.NowUs() != 7 || const_cast<WaitSet&>(waitSet).Wait(0) != 3 ||
        NetworkUseCount() != 100 || ownCalls != 1) {
        return Fail("this program's own definitions did not run");
    }
    std::puts("one-definition program: ok");
    return 0;
}
