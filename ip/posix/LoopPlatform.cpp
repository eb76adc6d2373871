#include "ip/posix/LoopPlatform.h"

#include <errno.h>
#ifdef __linux__
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#endif
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "ip/NetworkException.h"
#include "ip/UdpSocket.h"
#include "ip/detail/DatagramRead.h"
#include "ip/detail/LoopTime.h"
#include "ip/detail/ReceiveBatch.h"
#include "ip/detail/SocketAccess.h"
#include "ip/detail/SocketAddress.h"
#include "ip/detail/SystemCalls.h"
#include "ip/detail/UdpSocketImpl.h"

namespace korvane::detail {

namespace {

bool MakeNonBlockingCloseOnExec(int fd) noexcept {
    const int statusFlags = Calls().fcntl(fd, F_GETFL, 0);
    const int descriptorFlags = Calls().fcntl(fd, F_GETFD, 0);
    return statusFlags != -1 && descriptorFlags != -1 &&
           Calls().fcntl(fd, F_SETFL, statusFlags | O_NONBLOCK) != -1 &&
           Calls().fcntl(fd, F_SETFD, descriptorFlags | FD_CLOEXEC) != -1;
}

void SetSigIntAction(void (*handler)(int)) noexcept {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // SA_RESTART: a Ctrl-C does not fail a blocking call that a callback makes (a write of
    // its output to a full pipe, say), which would lose that output. The wait still wakes:
    // Stop makes the stop pipe readable, and poll() is not restarted on Linux anyway.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
}

[[noreturn]] void ThrowLastError(const char* text) {
    throw NetworkException(text, std::error_code(errno, std::system_category()), IpEndpoint());
}

}  // namespace

// pipe() and fcntl() rather than pipe2(), which not every POSIX system has. The receiver
// has one thread, so no exec can slip in before close-on-exec is set.
StopEvent::StopEvent() {
    int ends[2];
    if (Calls().pipe(ends) != 0) {
        ThrowLastError("unable to create stop event\n");
    }
    if (!MakeNonBlockingCloseOnExec(ends[0]) || !MakeNonBlockingCloseOnExec(ends[1])) {
        const int error = errno;
        Calls().close(ends[0]);
        Calls().close(ends[1]);
        errno = error;
        ThrowLastError("unable to create stop event\n");
    }
    readFd_ = ends[0];
    writeFd_ = ends[1];
}

StopEvent::~StopEvent() {
    Calls().close(readFd_);
    Calls().close(writeFd_);
}

void StopEvent::Signal() noexcept {
    // Called from the SIGINT handler: keep errno as the interrupted code left it. A failed
    // write means the pipe is full, that is, already signalled.
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = Calls().write(writeFd_, &byte, 1);
    errno = savedErrno;
}

void StopEvent::Reset() noexcept {
    char bytes[64];
    while (Calls().read(readFd_, bytes, sizeof bytes) > 0) {
    }
}

WaitSet::WaitSet(const SocketListenerPairs& socketListeners, const StopEvent& stopEvent,
                 const StreamPoller* streams)
    : pollFds_(socketListeners.size() + (streams != nullptr ? 2 : 1)),
      savedFlags_(socketListeners.size(), -1) {
    // Nothing below throws: once a socket is switched, the destructor will run.
    for (std::size_t i = 0; i < socketListeners.size(); ++i) {
        const int fd = SocketAccess::Impl(*socketListeners[i].second).NativeHandle();
        pollFds_[i] = pollfd{fd, POLLIN, 0};
        savedFlags_[i] = Calls().fcntl(fd, F_GETFL, 0);
        if (savedFlags_[i] != -1) {
            Calls().fcntl(fd, F_SETFL, savedFlags_[i] | O_NONBLOCK);
        }
    }
    pollFds_[socketListeners.size()] = pollfd{stopEvent.WaitHandle(), POLLIN, 0};
    if (streams != nullptr) {
        pollFds_.back() = pollfd{streams->WaitHandle(), POLLIN, 0};
    }
}

// In reverse: a socket registered in two pairs saved its own flags first and the armed
// ones second, so the first pair's restore must come last.
WaitSet::~WaitSet() {
    for (std::size_t i = savedFlags_.size(); i-- > 0;) {
        if (savedFlags_[i] != -1) {
            Calls().fcntl(pollFds_[i].fd, F_SETFL, savedFlags_[i]);
        }
    }
}

void WaitSet::Remove(std::size_t position) noexcept {
    const int fd = pollFds_[position].fd;
    bool watchedBefore = false;
    std::size_t after = savedFlags_.size();  // the next position of the same socket, if any
    for (std::size_t i = 0; i < savedFlags_.size(); ++i) {
        if (i != position && pollFds_[i].fd == fd) {
            if (i < position) {
                watchedBefore = true;
            } else if (after == savedFlags_.size()) {
                after = i;
            }
        }
    }
    if (!watchedBefore) {
        if (after != savedFlags_.size()) {
            savedFlags_[after] = savedFlags_[position];  // the flags from before the run
        } else if (savedFlags_[position] != -1) {
            Calls().fcntl(fd, F_SETFL, savedFlags_[position]);
        }
    }
    pollFds_.erase(pollFds_.begin() + static_cast<std::ptrdiff_t>(position));
    savedFlags_.erase(savedFlags_.begin() + static_cast<std::ptrdiff_t>(position));
}

std::size_t WaitSet::Wait(std::int64_t timeoutUs) {
    timespec timeout{};
    if (timeoutUs >= 0) {
        timeout.tv_sec = static_cast<time_t>(
            std::min<std::int64_t>(timeoutUs / 1000000, std::numeric_limits<time_t>::max()));
        timeout.tv_nsec = static_cast<long>(timeoutUs % 1000000) * 1000;
    }
    const int ready =
        Calls().poll(pollFds_.data(), pollFds_.size(), timeoutUs < 0 ? nullptr : &timeout);
    if (ready < 0) {
        if (errno == EINTR) {
            return kTimedOut;
        }
        ThrowLastError("unable to wait for socket events\n");
    }
    if (ready == 0) {
        return kTimedOut;
    }
    std::size_t position = 0;
    while (pollFds_[position].revents == 0) {
        ++position;
    }
    return position;
}

#ifdef __linux__
// recvmmsg's records, one per slot, pointing into the batch's storage and addresses_.
struct MultiRead {
    std::vector<mmsghdr> messages_;
    std::vector<iovec> parts_;
    std::vector<sockaddr_storage> addresses_;  // of either family
};

MultiReadPointer MakeMultiRead(char* storage, std::size_t slots, std::int32_t slotBytes) {
    MultiReadPointer multiRead(new MultiRead);
    multiRead->messages_.resize(slots);
    multiRead->parts_.resize(slots);
    multiRead->addresses_.resize(slots);
    for (std::size_t i = 0; i < slots; ++i) {
        multiRead->parts_[i] = iovec{storage + i * static_cast<std::size_t>(slotBytes),
                                     static_cast<std::size_t>(slotBytes)};
        msghdr& header = multiRead->messages_[i].msg_hdr;
        header.msg_name = &multiRead->addresses_[i];
        header.msg_namelen = sizeof(sockaddr_storage);
        header.msg_iov = &multiRead->parts_[i];
        header.msg_iovlen = 1;
    }
    return multiRead;
}

void MultiReadDeleter::operator()(MultiRead* multiRead) const noexcept {
    delete multiRead;
}

std::size_t ReadMultiple(MultiRead& multiRead, NativeSocket socket, std::int32_t* sizes,
                         IpEndpoint* senders, std::uint64_t& tooLong) noexcept {
    // One call for the whole batch. The kernel caps a batch at 1024 (UIO_MAXIOV).
    const int taken =
        Calls().recvMmsg(socket, multiRead.messages_.data(),
                         static_cast<unsigned>(multiRead.messages_.size()), MSG_DONTWAIT, nullptr);
    if (taken <= 0) {
        return 0;
    }
    const std::size_t count = static_cast<std::size_t>(taken);
    for (std::size_t i = 0; i < count; ++i) {
        msghdr& header = multiRead.messages_[i].msg_hdr;
        const bool cutShort = (header.msg_flags & MSG_TRUNC) != 0;
        if (cutShort) {
            ++tooLong;
        }
        sizes[i] = cutShort ? 0 : static_cast<std::int32_t>(multiRead.messages_[i].msg_len);
        senders[i] = ToIpEndpoint(multiRead.addresses_[i], header.msg_namelen);
        // The call wrote both; the next one must find them as set up.
        header.msg_namelen = sizeof(sockaddr_storage);
        header.msg_flags = 0;
    }
    return count;
}
#else
// Elsewhere a batch is read one datagram per call.
struct MultiRead {};

MultiReadPointer MakeMultiRead(char*, std::size_t, std::int32_t) {
    return nullptr;
}

void MultiReadDeleter::operator()(MultiRead* multiRead) const noexcept {
    delete multiRead;
}

std::size_t ReadMultiple(MultiRead&, NativeSocket, std::int32_t*, IpEndpoint*,
                         std::uint64_t&) noexcept {
    return 0;
}
#endif

std::int64_t MonotonicClock::NowUs() const noexcept {
    timespec now{};
    Calls().clockGetTime(CLOCK_MONOTONIC, &now);  // cannot fail for CLOCK_MONOTONIC
    return SaturatingMicroseconds(static_cast<std::int64_t>(now.tv_sec), now.tv_nsec / 1000);
}

void InstallInterruptHandler(void (*handler)(int)) noexcept {
    SetSigIntAction(handler);
}

void RestoreDefaultInterruptAction() noexcept {
    SetSigIntAction(SIG_DFL);
}

}  // namespace korvane::detail
