// The hand-off to another thread: how long a message takes from its datagram's arrival on
// the receiving thread to its dispatch on a consumer thread, and how many such messages
// per second get through, for ours against liblo's, in one run.
//
// Ours: a ReceiveThread runs the receive loop; the socket's listener stamps the arrival and
// pushes the datagram into an osc::HandoffQueue, which a consumer thread empties with
// DispatchReady into an osc::Dispatcher whose "/h" handler stamps the dispatch. liblo:
// lo_server_thread with a "/h" "i" method that stamps the arrival and pushes the id into a
// std::deque under a std::mutex, which the consumer thread empties under the same mutex,
// stamping each dispatch: the way liblo's users hand messages to an audio thread. The
// arrival stamp is the first code of ours on the receiving thread: on our side before the
// datagram is copied, on liblo's after liblo has read and parsed it.
//
// Latency: kPaced messages, one every kGapUs, sent by a thread of this process to the
// loopback port; p50, p99 and max of dispatch minus arrival. Throughput: kFlood messages
// sent as fast as the sender can, messages dispatched per second from the first send to the
// last dispatch (the kernel may drop some of a flood: the count received is printed). Both
// consumers spin, as a real-time thread polling at its callback would at best. Heap calls
// (operator new and malloc) per message over a whole paced round, on every thread. The
// sides alternate over kRounds rounds. Not run by CI.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/MallocCounter.h"
#include "ip/IpEndpoint.h"
#include "ip/PacketListener.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/ReceiveThread.h"
#include "ip/UdpSocket.h"
#include "osc/OscArgumentCursor.h"
#include "osc/OscDispatcher.h"
#include "osc/OscHandoffQueue.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscWireFormat.h"
#include "tests/support/AllocationCounter.h"

#ifdef KORVANE_HAVE_LIBLO
#include <lo/lo.h>
#endif

namespace {

constexpr int kPaced = 20000;
constexpr int kGapUs = 50;
constexpr int kFlood = 200000;
constexpr int kRounds = 3;

std::int64_t NowNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// One round's stamps, indexed by the message's id; allocated before the round.
struct Stamps {
    explicit Stamps(int count) : arrival(count, 0), dispatch(count, 0) {}
    std::vector<std::int64_t> arrival;
    std::vector<std::int64_t> dispatch;
    std::atomic<int> dispatched{0};
};

// "/h" ",i" and the id: 12 bytes, the id at offset 8.
void SendAll(std::uint16_t port, int count, int gapUs, std::int64_t& firstSendNs) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char packet[12] = {'/', 'h', 0, 0, ',', 'i', 0, 0, 0, 0, 0, 0};
    firstSendNs = NowNs();
    std::int64_t next = firstSendNs;
    for (int id = 0; id < count; ++id) {
        osc::WriteBigEndian32(packet + 8, static_cast<std::uint32_t>(id));
        ::sendto(fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (gapUs > 0) {
            next += gapUs * 1000;
            while (NowNs() < next) {
            }
        }
    }
    ::close(fd);
}

// Waits until count messages were dispatched or nothing came for half a second.
void AwaitDispatched(const Stamps& stamps, int count) {
    int last = -1;
    std::int64_t since = NowNs();
    while (stamps.dispatched.load() < count) {
        const int now = stamps.dispatched.load();
        if (now != last) {
            last = now;
            since = NowNs();
        } else if (NowNs() - since > 500000000) {
            return;
        }
        std::this_thread::yield();
    }
}

struct Round {
    std::vector<std::int64_t> latencies;  // of the paced messages
    double heapCallsPerMessage = 0;
    int floodReceived = 0;
    double floodPerSecond = 0;
};

// Runs one side: setUp(stamps) starts receiving and returns the port; stop ends it.
template <typename Side>
Round RunSide(Side& side) {
    Round round;
    for (const bool flood : {false, true}) {
        const int count = flood ? kFlood : kPaced;
        Stamps stamps(count);
        const std::uint16_t port = side.Start(stamps);
        const std::uint64_t mallocStart = korvane_bench::MallocCalls();
        const korvane_test::AllocationScope newCalls;
        std::int64_t firstSend = 0;
        SendAll(port, count, flood ? 0 : kGapUs, firstSend);
        AwaitDispatched(stamps, count);
        const double heapCalls =
            static_cast<double>(newCalls.Count() + (korvane_bench::MallocCalls() - mallocStart));
        side.Stop();
        const int received = stamps.dispatched.load();
        if (flood) {
            const std::int64_t last =
                *std::max_element(stamps.dispatch.begin(), stamps.dispatch.end());
            round.floodReceived = received;
            round.floodPerSecond = received / (static_cast<double>(last - firstSend) * 1e-9);
        } else {
            round.heapCallsPerMessage = heapCalls / count;
            for (int id = 0; id < count; ++id) {
                if (stamps.dispatch[id] != 0) {
                    round.latencies.push_back(stamps.dispatch[id] - stamps.arrival[id]);
                }
            }
        }
    }
    return round;
}

// ---- Ours.

class StampingListener : public PacketListener {
public:
    StampingListener(osc::HandoffQueue& queue, Stamps*& stamps) : queue_(queue), stamps_(stamps) {}
    void OnPacket(const char* data, std::int32_t size, const IpEndpoint& from) override {
        if (size == 12) {
            stamps_->arrival[osc::ReadBigEndian32(data + 8)] = NowNs();
        }
        queue_.OnPacket(data, size, from);
    }

private:
    osc::HandoffQueue& queue_;
    Stamps*& stamps_;
};

class Ours {
public:
    Ours() : queue_(1 << 20), listener_(queue_, stamps_) {
        dispatcher_.AddMethod("/h", "i", [this](const osc::InboundMessage& m, const IpEndpoint&) {
            stamps_->dispatch[m.ArgumentsBegin().GetInt32()] = NowNs();
            stamps_->dispatched.fetch_add(1, std::memory_order_relaxed);
        });
    }

    std::uint16_t Start(Stamps& stamps) {
        stamps_ = &stamps;
        socket_.emplace();
        socket_->SetReceiveQueueSize(8 << 20);
        socket_->Bind(IpEndpoint(0x7F000001, 0));
        loop_.emplace();
        loop_->SetReceiveBatchSize(64);
        loop_->AddSocketListener(&*socket_, &listener_);
        network_.emplace(*loop_);
        network_->Start();
        running_.store(true);
        std::atomic<int> started{0};
        consumer_ = std::thread([this, &started] {
            queue_.DispatchReady(dispatcher_);
            started.fetch_add(1);
            while (running_.load(std::memory_order_relaxed)) {
                queue_.DispatchReady(dispatcher_);
            }
            queue_.DispatchReady(dispatcher_);
        });
        // Both threads past their start-up, which allocates, before the count begins.
        network_->Post([&started] { started.fetch_add(1); });
        while (started.load() < 2) {
            std::this_thread::yield();
        }
        return static_cast<std::uint16_t>(socket_->LocalEndpoint().port);
    }

    void Stop() {
        network_->Stop();
        network_->Join();
        network_.reset();
        running_.store(false);
        consumer_.join();
        loop_.reset();
        socket_.reset();
    }

    std::uint64_t Dropped() const { return queue_.DroppedCount(); }

private:
    osc::HandoffQueue queue_;
    Stamps* stamps_ = nullptr;
    StampingListener listener_;
    osc::Dispatcher dispatcher_;
    std::optional<UdpSocket> socket_;
    std::optional<ReceiveMultiplexer> loop_;
    std::optional<ReceiveThread> network_;
    std::atomic<bool> running_{false};
    std::thread consumer_;
};

#ifdef KORVANE_HAVE_LIBLO
// ---- liblo.

class Liblo {
public:
    std::uint16_t Start(Stamps& stamps) {
        stamps_ = &stamps;
        server_ = lo_server_thread_new_with_proto(nullptr, LO_UDP, nullptr);
        lo_server_thread_add_method(server_, "/h", "i", &Liblo::Handler, this);
        const int fd = lo_server_get_socket_fd(lo_server_thread_get_server(server_));
        const int size = 8 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        lo_server_thread_start(server_);
        running_.store(true);
        consumer_ = std::thread([this] { Consume(); });
        return static_cast<std::uint16_t>(lo_server_thread_get_port(server_));
    }

    void Stop() {
        lo_server_thread_stop(server_);
        lo_server_thread_free(server_);
        running_.store(false);
        consumer_.join();
    }

private:
    static int Handler(const char*, const char*, lo_arg** argv, int, lo_message, void* self) {
        auto* side = static_cast<Liblo*>(self);
        const int id = argv[0]->i;
        side->stamps_->arrival[id] = NowNs();
        const std::lock_guard<std::mutex> lock(side->mutex_);
        side->queue_.push_back(id);
        return 0;
    }

    void Consume() {
        for (;;) {
            const bool running = running_.load(std::memory_order_relaxed);
            for (;;) {
                int id;
                {
                    const std::lock_guard<std::mutex> lock(mutex_);
                    if (queue_.empty()) {
                        break;
                    }
                    id = queue_.front();
                    queue_.pop_front();
                }
                stamps_->dispatch[id] = NowNs();
                stamps_->dispatched.fetch_add(1, std::memory_order_relaxed);
            }
            if (!running) {
                return;
            }
        }
    }

    Stamps* stamps_ = nullptr;
    lo_server_thread server_ = nullptr;
    std::mutex mutex_;
    std::deque<int> queue_;
    std::atomic<bool> running_{false};
    std::thread consumer_;
};
#endif

struct Summary {
    std::vector<std::int64_t> latencies;
    double heapCalls = 0;
    double perSecond = 0;
    int received = 0;
};

void Add(Summary& summary, const Round& round) {
    summary.latencies.insert(summary.latencies.end(), round.latencies.begin(),
                             round.latencies.end());
    summary.heapCalls += round.heapCallsPerMessage / kRounds;
    summary.perSecond += round.floodPerSecond / kRounds;
    summary.received += round.floodReceived;
}

double Percentile(std::vector<std::int64_t>& values, double p) {
    std::sort(values.begin(), values.end());
    const std::size_t at = std::min(
        values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
    return static_cast<double>(values[at]) / 1000.0;
}

void Print(const char* name, Summary& s) {
    if (s.latencies.empty()) {
        std::printf("%-8s nothing dispatched\n", name);
        return;
    }
    std::printf(
        "%-8s p50 %8.2f us  p99 %8.2f us  max %9.2f us  (%zu of %d paced)  "
        "%10.0f msg/s (%d of %d flooded)  %.5f heap calls/msg\n",
        name, Percentile(s.latencies, 0.5), Percentile(s.latencies, 0.99),
        Percentile(s.latencies, 1.0), s.latencies.size(), kPaced * kRounds, s.perSecond, s.received,
        kFlood * kRounds, s.heapCalls);
}

}  // namespace

int main() {
    Summary ours;
    Summary liblo;
    Ours oursSide;
#ifdef KORVANE_HAVE_LIBLO
    Liblo libloSide;
#endif
    for (int round = 0; round < kRounds; ++round) {
        Add(ours, RunSide(oursSide));
#ifdef KORVANE_HAVE_LIBLO
        Add(liblo, RunSide(libloSide));
#endif
    }
    std::printf("hand-off latency, arrival on the receiving thread to dispatch on another\n");
    Print("korvane", ours);
    std::printf("         %llu dropped by the hand-off queue\n",
                static_cast<unsigned long long>(oursSide.Dropped()));
#ifdef KORVANE_HAVE_LIBLO
    Print("liblo", liblo);
    std::vector<std::int64_t> a = ours.latencies;
    std::vector<std::int64_t> b = liblo.latencies;
    std::printf("ratio liblo/korvane: p50 %.2f  p99 %.2f  max %.2f  throughput %.2f (ours/liblo)\n",
                Percentile(b, 0.5) / Percentile(a, 0.5), Percentile(b, 0.99) / Percentile(a, 0.99),
                Percentile(b, 1.0) / Percentile(a, 1.0), ours.perSecond / liblo.perSecond);
#else
    std::printf("liblo-dev not found: no comparison\n");
#endif
    return 0;
}
