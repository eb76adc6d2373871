#pragma once

#include <cstddef>
#include <cstdint>
#include <system_error>

#include "ip/IpEndpoint.h"
#include "ip/detail/SocketAddress.h"

namespace korvane::detail {

// The platform's stream socket calls (ip/<platform>/TcpSocket.cpp), each through the
// platform's table of system calls. Every stream socket is non-blocking and close-on-exec
// from its creation to its close; waiting, where it is wanted, is done with a poll.

// What a failed call is reported as: the operation's text for NetworkException, and the
// system's code.
struct StreamFailure {
    const char* text = nullptr;
    std::error_code code;
};

// A socket bound to local and listening, with a backlog as deep as the system allows; on
// failure kInvalidSocket and failure set.
NativeSocket OpenListeningSocket(const IpEndpoint& local, StreamFailure& failure) noexcept;
// One connection waiting to be accepted, non-blocking, or kInvalidSocket when none is.
NativeSocket AcceptConnection(NativeSocket listening, IpEndpoint& remote) noexcept;
// A connection to remote, waiting up to timeoutUs for it to be made; a refusal is found
// through the socket's pending error as well as through the wait's report.
NativeSocket OpenConnection(const IpEndpoint& remote, std::int64_t timeoutUs,
                            StreamFailure& failure) noexcept;

// What a read or a write that took nothing means.
inline constexpr long kStreamWouldBlock = -1;
inline constexpr long kStreamFailed = -2;
// Bytes read (0: the peer ended the stream), or kStreamWouldBlock, or kStreamFailed.
long ReceiveFromStream(NativeSocket socket, char* buffer, std::size_t size) noexcept;
// Bytes written, or kStreamWouldBlock, or kStreamFailed (the error in error). Never raises
// SIGPIPE.
long SendToStream(NativeSocket socket, const char* data, std::size_t size,
                  std::error_code& error) noexcept;
// Waits until socket takes more bytes, up to timeoutUs; false past it.
bool WaitUntilWritable(NativeSocket socket, std::int64_t timeoutUs) noexcept;
void CloseStreamSocket(NativeSocket socket) noexcept;
bool SetNoDelay(NativeSocket socket, bool enabled) noexcept;
bool StreamLocalEndpoint(NativeSocket socket, IpEndpoint& local, std::error_code& error) noexcept;

}  // namespace korvane::detail
