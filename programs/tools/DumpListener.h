#pragma once

#include <cstdint>
#include <cstdio>

#include "ip/IpEndpoint.h"
#include "ip/PacketListener.h"
#include "osc/OscDispatcher.h"
#include "programs/tools/DumpArrival.h"
#include "programs/tools/OutputBuffer.h"

namespace korvane::tools {

// Told of each message just after its line was appended to the output, with the sender and
// the arrival behind it (arrival 0 without stamps): for a program that shows the lines
// elsewhere than on a terminal.
class LineObserver {
public:
    virtual ~LineObserver() = default;
    virtual void OnMessageLine(const osc::InboundMessage& message,
                               const ArrivalStage::Stamp& stamp) = 0;
};

// korvane-dump's end of the chain: a dispatcher without methods, so every message arrives
// as unmatched and becomes one line in out (DumpFormat.h). The dispatcher validates each
// datagram whole first; one that fails reaches OnDispatchError and gives one line on
// errors, "korvane-dump: invalid packet from HOST:PORT: REASON", with nothing of it on out.
class DumpListener : public osc::Dispatcher {
public:
    DumpListener(OutputBuffer& out, std::FILE* errors) noexcept : out_(out), errors_(errors) {}

    // With stamps, each line begins with its datagram's arrival, "XXXXXXXX.XXXXXXXX ", and
    // for a message that came in a bundle the bundle's time tag, "@XXXXXXXX.XXXXXXXX ";
    // every endpoint is then a token of the stage.
    void SetArrivalStamps(ArrivalStage* stage) noexcept { arrival_ = stage; }
    void SetLineObserver(LineObserver* observer) noexcept { observer_ = observer; }

    std::uint64_t MessagesWritten() const noexcept { return messagesWritten_; }
    std::uint64_t InvalidDatagrams() const noexcept { return invalidDatagrams_; }

protected:
    void OnUnmatchedMessage(const osc::InboundMessage& message,
                            const IpEndpoint& remoteEndpoint) override;
    // With no methods the only errors are datagrams that failed validation.
    void OnDispatchError(const osc::Exception& error, const IpEndpoint& remoteEndpoint) override;

private:
    OutputBuffer& out_;
    std::FILE* errors_;
    ArrivalStage* arrival_ = nullptr;
    LineObserver* observer_ = nullptr;
    std::uint64_t messagesWritten_ = 0;
    std::uint64_t invalidDatagrams_ = 0;
};

// Counts the datagrams the socket delivers before passing them on, whatever the listener
// behind does with them (holds a bundle, refuses a malformed one).
class DatagramCounter : public PacketListener {
public:
    explicit DatagramCounter(PacketListener& next) noexcept : next_(&next) {}

    void SetNext(PacketListener& next) noexcept { next_ = &next; }

    void OnPacket(const char* data, std::int32_t size, const IpEndpoint& remoteEndpoint) override {
        ++count_;
        next_->OnPacket(data, size, remoteEndpoint);
    }

    std::uint64_t Count() const noexcept { return count_; }

private:
    PacketListener* next_;
    std::uint64_t count_ = 0;
};

}  // namespace korvane::tools
