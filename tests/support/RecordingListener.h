#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ip/IpEndpoint.h"
#include "ip/PacketListener.h"

namespace korvane_test {

// Records every datagram it is handed, in order, then runs `action` (which may stop the
// loop that called it, or throw). Given a log shared with other listeners (and timers), it
// also appends to it "<name>:<size>", or with no name the datagram's bytes, so that a test
// can check the order of what a run loop did across all of them.
class RecordingListener : public PacketListener {
public:
    RecordingListener() = default;
    RecordingListener(std::string name, std::vector<std::string>& events)
        : name_(std::move(name)), events_(&events) {}
    explicit RecordingListener(std::vector<std::string>& events) : events_(&events) {}

    void OnPacket(const char* data, std::int32_t size, const IpEndpoint& remote) override {
        datagrams.emplace_back(data, static_cast<std::size_t>(size));
        remotes.push_back(remote);
        if (events_ != nullptr) {
            events_->push_back(name_.empty() ? datagrams.back()
                                             : name_ + ":" + std::to_string(size));
        }
        if (action) {
            action();
        }
    }

    std::size_t Count() const { return datagrams.size(); }

    std::vector<std::string> datagrams;
    std::vector<IpEndpoint> remotes;
    std::function<void()> action;

private:
    std::string name_;
    std::vector<std::string>* events_ = nullptr;
};

}  // namespace korvane_test
