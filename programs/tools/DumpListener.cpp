#include "programs/tools/DumpListener.h"

#include <string>

#include "programs/tools/DumpFormat.h"
#include "programs/tools/ToolText.h"

namespace korvane::tools {

void DumpListener::OnUnmatchedMessage(const osc::InboundMessage& message, const IpEndpoint&) {
    AppendMessageLine(message, out_);
    ++messagesWritten_;
}

void DumpListener::OnDispatchError(const osc::Exception& error, const IpEndpoint& remoteEndpoint) {
    ++invalidDatagrams_;
    // The lines before it go out first, so that a terminal shows both in the order of arrival.
    out_.Flush();
    std::fprintf(errors_, "korvane-dump: invalid packet from %s: %s\n",
                 EndpointText(remoteEndpoint).c_str(), error.what());
    std::fflush(errors_);
}

}  // namespace korvane::tools
