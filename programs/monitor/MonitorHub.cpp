/*
 * Fans received OSC messages out to the pages as JSON, through one bounded queue per client. A
 * message's dump line is collected first, then built into one record that is queued for each
 * client that is not paused and whose filter matches. The first record queued asks for a flush,
 * and FlushAll later packs the waiting records into frames while the outlet has room. Clients
 * enter through Configure and are forgotten when the outlet no longer knows them.
 */
#include "programs/monitor/MonitorHub.h"

#include <charconv>
#include <cmath>
#include <utility>

#include "osc/OscAddressPattern.h"
#include "osc/OscArgumentCursor.h"
#include "programs/tools/ToolText.h"

namespace korvane::monitor {

namespace {

// Seconds from 1900 (the time tags' era) to 1970.
constexpr std::uint64_t kUnixEpochSeconds = 2208988800u;

void AppendJsonString(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            // Not in a dump line, which escapes them; kept valid JSON all the same.
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += c;
        }
    }
    out += '"';
}

template <class Number>
void AppendNumber(std::string& out, Number value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
}

// JSON has no NaN or infinity, so these become null. A float arrives widened to double and shows
// the digits of the double: 0.1f is written as 0.10000000149011612.
void AppendReal(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    AppendNumber(out, value);
}

// The high 32 bits are seconds and the low 32 a binary fraction of a second. With seconds
// 2208988801 and fraction 0x80000000, the sum is 1 + 0.5 seconds, written as "1500.000". Times
// before 1970 come out negative.
void AppendArrivalMs(std::string& out, osc::TimeTag arrival) {
    const std::uint64_t seconds = arrival >> 32;
    const double fraction = static_cast<double>(arrival & 0xFFFFFFFFu) / 4294967296.0;
    const double ms =
        (static_cast<double>(seconds) - static_cast<double>(kUnixEpochSeconds) + fraction) * 1000.0;
    char text[48];
    const auto result = std::to_chars(text, text + sizeof text, ms, std::chars_format::fixed, 3);
    out.append(text, result.ptr);
}

void AppendValues(std::string& out, const osc::InboundMessage& message) {
    out += '[';
    bool first = true;
    for (osc::ArgumentCursor cursor = message.ArgumentsBegin(); !cursor.AtEnd(); cursor.Advance()) {
        const char tag = cursor.TypeTag();
        // Array brackets carry no value, so arrays are flattened: tags i[ff]s give four entries,
        // the last one null because strings have no number. Skipping before the comma is written
        // keeps the list well formed.
        if (tag == '[' || tag == ']') {
            continue;
        }
        if (!first) {
            out += ',';
        }
        first = false;
        switch (tag) {
            case 'i':
                AppendNumber(out, cursor.GetInt32());
                break;
            case 'h':
                AppendNumber(out, cursor.GetInt64());
                break;
            case 'f':
                AppendReal(out, static_cast<double>(cursor.GetFloat()));
                break;
            case 'd':
                AppendReal(out, cursor.GetDouble());
                break;
            default:
                out += "null";
        }
    }
    out += ']';
}

}  // namespace

// The line output is handed this hub's address, so the hub must not change its place in memory
// afterwards.
MonitorHub::MonitorHub(ClientOutlet& outlet, HubLimits limits, std::function<void()> requestFlush)
    : outlet_(outlet),
      limits_(limits),
      requestFlush_(std::move(requestFlush)),
      out_(&MonitorHub::CollectLine, this) {}

void MonitorHub::CollectLine(void* hub, const char* data, std::size_t size) {
    static_cast<MonitorHub*>(hub)->line_.append(data, size);
}

void MonitorHub::OnMessageLine(const osc::InboundMessage& message,
                               const tools::ArrivalStage::Stamp& stamp) {
    // The buffer holds this message's line alone (an earlier part of a very long one has
    // already been collected).
    out_.Flush();
    std::string_view line(line_);
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
    }
    const std::string_view address = message.AddressPattern();
    bool wanted = false;
    // A first look at the filters spares building the JSON when no client would take it.
    for (const auto& [id, client] : clients_) {
        wanted = wanted || (!client.paused && (client.filter.empty() ||
                                               osc::MatchesAddressPattern(client.filter, address)));
    }
    if (wanted) {
        // The record is left without its closing brace: Flush appends the count "n", which can
        // still grow while the record waits, and then closes it.
        record_.clear();
        record_ += "{\"t\":";
        AppendArrivalMs(record_, stamp.arrival);
        record_ += ",\"from\":";
        AppendJsonString(record_, tools::EndpointText(stamp.sender));
        record_ += ",\"line\":";
        AppendJsonString(record_, line);
        record_ += ",\"v\":";
        AppendValues(record_, message);
        for (auto& [id, client] : clients_) {
            if (!client.paused &&
                (client.filter.empty() || osc::MatchesAddressPattern(client.filter, address))) {
                Enqueue(client, address, record_);
            }
        }
        if (!flushRequested_ && requestFlush_) {
            // Set before the call, so a callback that flushes immediately leaves the flag clear.
            // Until FlushAll clears it, further messages make no new request.
            flushRequested_ = true;
            requestFlush_();
        }
    }
    // Cleared even when no client wanted the message, or the next line would be appended to this
    // one.
    line_.clear();
}

// When the queue is full, a waiting record of the same address is overwritten in place, keeping
// its position but carrying the newest values. If there is none, the oldest record makes way. An
// empty queue accepts a record of any size, so one larger than queueBytes can still be delivered.
void MonitorHub::Enqueue(Client& client, std::string_view address, const std::string& json) {
    const bool full = client.queue.size() >= limits_.queueEntries ||
                      client.queueBytes + json.size() > limits_.queueBytes;
    if (full && !client.queue.empty()) {
        const auto waiting = client.latest.find(std::string(address));
        if (waiting != client.latest.end()) {
            // The map holds running numbers, not indexes, so removals at the front do not disturb
            // it. With first at 40, number 42 is queue[2].
            Record& record = client.queue[waiting->second - client.first];
            client.queueBytes = client.queueBytes - record.json.size() + json.size();
            record.json = json;
            ++record.count;
            ++client.dropped;
            return;
        }
        client.dropped += client.queue.front().count;
        PopFront(client);
    }
    Record record;
    record.address = std::string(address);
    record.json = json;
    client.queueBytes += json.size();
    client.latest[record.address] = client.first + client.queue.size();
    client.queue.push_back(std::move(record));
}

void MonitorHub::PopFront(Client& client) {
    const Record& front = client.queue.front();
    const auto latest = client.latest.find(front.address);
    // The entry goes only if it names this very record; otherwise a newer record of the same
    // address is still queued and must stay findable.
    if (latest != client.latest.end() && latest->second == client.first) {
        client.latest.erase(latest);
    }
    client.queueBytes -= front.json.size();
    client.queue.pop_front();
    ++client.first;
}

// Returns an empty string on success, otherwise the reason. The filter is checked before anything
// changes, so a bad one leaves the client as it was. A known client can be reconfigured even when
// maxClients is reached.
std::string MonitorHub::Configure(ClientId client, std::string_view filter, bool paused) {
    if (!filter.empty() && !osc::IsWellFormedAddressPattern(filter)) {
        return "not an OSC address pattern: " + tools::QuotedText(filter);
    }
    auto found = clients_.find(client);
    if (found == clients_.end()) {
        if (clients_.size() >= limits_.maxClients) {
            return "too many pages";
        }
        found = clients_.emplace(client, Client()).first;
    }
    Client& state = found->second;
    // Records chosen by the old filter are discarded, and the numbering can restart because latest
    // is emptied with them. The dropped count is kept. Pausing alone leaves the queue intact, and
    // Flush still sends it.
    if (state.filter != filter) {
        state.filter = std::string(filter);
        state.queue.clear();
        state.latest.clear();
        state.queueBytes = 0;
        state.first = 0;
    }
    state.paused = paused;
    return std::string();
}

void MonitorHub::FlushAll() {
    // Cleared before the sending, so a message that comes in from here on can request another
    // flush.
    flushRequested_ = false;
    for (auto it = clients_.begin(); it != clients_.end();) {
        const ClientId id = it->first;
        ++it;  // Flush may forget this one
        Flush(id);
    }
}

void MonitorHub::Flush(ClientId id) {
    const auto found = clients_.find(id);
    if (found == clients_.end()) {
        return;
    }
    Client& client = found->second;
    std::optional<std::size_t> queued = outlet_.QueuedBytes(id);
    if (!queued) {
        clients_.erase(found);
        return;
    }
    // Stops once the outlet holds highWater bytes; what remains waits here, where newer values can
    // still replace it.
    while (!client.queue.empty() && *queued < limits_.highWater) {
        std::string frame = "{\"type\":\"messages\",\"dropped\":";
        AppendNumber(frame, client.dropped);
        frame += ",\"messages\":[";
        bool first = true;
        while (!client.queue.empty() &&
               (first || frame.size() + client.queue.front().json.size() < limits_.frameBytes)) {
            if (!first) {
                frame += ',';
            }
            first = false;
            const Record& record = client.queue.front();
            frame += record.json;
            frame += ",\"n\":";
            AppendNumber(frame, record.count);
            frame += '}';
            // Must come last, since record refers to the entry this destroys.
            PopFront(client);
        }
        frame += "]}";
        outlet_.Send(id, std::move(frame));
        queued = outlet_.QueuedBytes(id);
        if (!queued) {
            clients_.erase(id);
            return;
        }
    }
}

// Bypasses the queues, the filters and highWater: paused clients get the text too, and it
// overtakes records still waiting in the hub.
void MonitorHub::Broadcast(const std::string& text) {
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (!outlet_.QueuedBytes(it->first)) {
            it = clients_.erase(it);
            continue;
        }
        outlet_.Send(it->first, text);
        ++it;
    }
}

// An unknown client gives 0, the same as one that has lost nothing.
std::uint64_t MonitorHub::Dropped(ClientId client) const {
    const auto found = clients_.find(client);
    return found == clients_.end() ? 0 : found->second.dropped;
}

std::size_t MonitorHub::QueuedRecords(ClientId client) const {
    const auto found = clients_.find(client);
    return found == clients_.end() ? 0 : found->second.queue.size();
}

}  // namespace korvane::monitor
