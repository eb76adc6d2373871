#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "programs/tools/DumpListener.h"
#include "programs/tools/OutputBuffer.h"

namespace korvane::monitor {

using ClientId = std::uint64_t;

// Where the hub's frames go: the page's WebSocket connections.
class ClientOutlet {
public:
    virtual ~ClientOutlet() = default;
    virtual void Send(ClientId client, std::string text) = 0;
    // What still waits to be written to the client; none once it has gone.
    virtual std::optional<std::size_t> QueuedBytes(ClientId client) const = 0;
};

struct HubLimits {
    // Per page: the messages waiting for it, by count and by their text's bytes. Beyond
    // either the queue is coalesced (see MonitorHub).
    std::size_t queueEntries = 4096;
    std::size_t queueBytes = 1 << 20;
    // A frame holds at most this much text (one message more when a single one is longer),
    // and is sent only while less than highWater waits in the connection.
    std::size_t frameBytes = 32 * 1024;
    std::size_t highWater = 64 * 1024;
    std::size_t maxClients = 16;
};

// Between korvane-dump's pipeline and the pages: each message's line (with its stamps,
// DumpFormat.h), its sender and its numeric values become one JSON record, queued for every
// page whose filter (an OSC address pattern, matched by the library against the message's
// address) takes it and that is not paused. Frames go out as the connection drains, so a page
// is sent no more than it reads.
//
// A page's queue is bounded. When it is full, a message whose address already waits replaces
// that record in place (the latest value wins; the record counts the messages it stands
// for), and any other pushes out the oldest record; both count as dropped for that page, and
// every frame carries the page's dropped count.
//
// Record: {"t":ARRIVAL_UNIX_MS,"from":"HOST:PORT","line":"LINE","v":[NUMBERS],"n":COUNT}
// where v has one entry per argument (arrays' brackets left out): i h f d as numbers, every
// other kind and non-finite values as null. Frame: {"type":"messages","dropped":D,
// "messages":[RECORD...]}.
class MonitorHub : public tools::LineObserver {
public:
    // requestFlush is called once after messages were queued, to have FlushAll run soon
    // (after the current batch of datagrams), until FlushAll has run.
    MonitorHub(ClientOutlet& outlet, HubLimits limits, std::function<void()> requestFlush);

    // Where the dump pipeline writes its lines.
    tools::OutputBuffer& Output() noexcept { return out_; }

    void OnMessageLine(const osc::InboundMessage& message,
                       const tools::ArrivalStage::Stamp& stamp) override;

    // A page's settings, from its MONITOR command: an empty filter takes every address.
    // Registers the page on its first call. Returns an error's text (a malformed pattern, too
    // many pages), empty when taken. A new filter empties the page's queue.
    std::string Configure(ClientId client, std::string_view filter, bool paused);

    // Sends each page what its connection can take now; forgets pages that have gone.
    void FlushAll();
    void Flush(ClientId client);
    // The same text to every page (the counts); forgets pages that have gone.
    void Broadcast(const std::string& text);

    std::size_t ClientCount() const noexcept { return clients_.size(); }
    std::uint64_t Dropped(ClientId client) const;
    std::size_t QueuedRecords(ClientId client) const;

private:
    struct Record {
        std::string address;  // the key of coalescing
        std::string json;     // without its count and closing brace
        std::uint64_t count = 1;
    };
    struct Client {
        std::string filter;
        bool paused = false;
        std::deque<Record> queue;
        std::size_t queueBytes = 0;
        std::uint64_t first = 0;  // the sequence number of queue.front()
        // The sequence number of each address's latest record in the queue.
        std::unordered_map<std::string, std::uint64_t> latest;
        std::uint64_t dropped = 0;
    };

    static void CollectLine(void* hub, const char* data, std::size_t size);
    void Enqueue(Client& client, std::string_view address, const std::string& json);
    void PopFront(Client& client);

    ClientOutlet& outlet_;
    const HubLimits limits_;
    std::function<void()> requestFlush_;
    bool flushRequested_ = false;
    std::string line_;  // the line being collected from out_
    tools::OutputBuffer out_;
    std::string record_;
    std::map<ClientId, Client> clients_;
};

}  // namespace korvane::monitor
