/*
 * Appends each message to the output buffer as a line and reports each refused datagram on the
 * error stream. When an arrival stage is set, both paths go through it to turn a token back into
 * the real sender.
 */
#include "programs/tools/DumpListener.h"

#include <string>

#include "programs/tools/DumpFormat.h"
#include "programs/tools/ToolText.h"

namespace korvane::tools {

void DumpListener::OnUnmatchedMessage(const osc::InboundMessage& message,
                                      const IpEndpoint& remoteEndpoint) {
    ArrivalStage::Stamp stamp;
    stamp.sender = remoteEndpoint;
    if (arrival_ != nullptr) {
        // Called once per message, because it also counts towards freeing the slot; the observer
        // below is given this same stamp.
        stamp = arrival_->TakeMessage(remoteEndpoint);
        AppendTimeTagText(out_, stamp.arrival);
        out_.Append(' ');
        if (stamp.inBundle) {
            out_.Append('@');
            AppendTimeTagText(out_, stamp.bundleTag);
            out_.Append(' ');
        }
    }
    AppendMessageLine(message, out_);
    ++messagesWritten_;
    if (observer_ != nullptr) {
        observer_->OnMessageLine(message, stamp);
    }
}

void DumpListener::OnDispatchError(const osc::Exception& error, const IpEndpoint& remoteEndpoint) {
    ++invalidDatagrams_;
    // The lines before it go out first, so that a terminal shows both in the order of arrival.
    out_.Flush();
    // Sender is a const lookup and takes no message from the slot.
    std::fprintf(
        errors_, "korvane-dump: invalid packet from %s: %s\n",
        EndpointText(arrival_ != nullptr ? arrival_->Sender(remoteEndpoint) : remoteEndpoint)
            .c_str(),
        error.what());
    std::fflush(errors_);
}

}  // namespace korvane::tools
