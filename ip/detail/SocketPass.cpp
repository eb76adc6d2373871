/*
 * Gives each socket from position on at most one read per pass, so a busy one cannot starve those
 * after it; all reads share one buffer, which the next read may overwrite.
 */
#include "ip/detail/SocketPass.h"

void ReadSocketsFrom(const SocketListenerPairs& socketListeners, std::size_t position, char* buffer,
                     std::int32_t capacity, IpEndpoint& remoteEndpoint,
                     const std::atomic<bool>& stopRequested) {
    for (std::size_t i = position; i < socketListeners.size(); ++i) {
        const auto& pair = socketListeners[i];
        const std::int32_t size = pair.second->Receive(remoteEndpoint, buffer, capacity);
        if (size > 0) {
            pair.first->OnPacket(buffer, size, remoteEndpoint);
            if (stopRequested.load()) {
                return;
            }
        }
    }
}
