#include "ip/posix/LoopPlatform.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "ip/UdpSocket.h"
#include "ip/posix/UdpSocketImpl.h"

namespace {

bool MakeNonBlockingCloseOnExec(int fd) noexcept {
    const int statusFlags = ::fcntl(fd, F_GETFL);
    const int descriptorFlags = ::fcntl(fd, F_GETFD);
    return statusFlags != -1 && descriptorFlags != -1 &&
           ::fcntl(fd, F_SETFL, statusFlags | O_NONBLOCK) != -1 &&
           ::fcntl(fd, F_SETFD, descriptorFlags | FD_CLOEXEC) != -1;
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

}  // namespace

// pipe() and fcntl() rather than pipe2(), which not every POSIX system has. The receiver
// has one thread, so no exec can slip in before close-on-exec is set.
StopEvent::StopEvent() {
    int ends[2];
    if (::pipe(ends) != 0) {
        throw std::runtime_error("unable to create stop event\n");
    }
    if (!MakeNonBlockingCloseOnExec(ends[0]) || !MakeNonBlockingCloseOnExec(ends[1])) {
        ::close(ends[0]);
        ::close(ends[1]);
        throw std::runtime_error("unable to create stop event\n");
    }
    readFd_ = ends[0];
    writeFd_ = ends[1];
}

StopEvent::~StopEvent() {
    ::close(readFd_);
    ::close(writeFd_);
}

void StopEvent::Signal() noexcept {
    // Called from the SIGINT handler: keep errno as the interrupted code left it. A failed
    // write means the pipe is full, that is, already signalled.
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(writeFd_, &byte, 1);
    errno = savedErrno;
}

void StopEvent::Reset() noexcept {
    char bytes[64];
    while (::read(readFd_, bytes, sizeof bytes) > 0) {
    }
}

WaitSet::WaitSet(const SocketListenerPairs& socketListeners, const StopEvent& stopEvent)
    : pollFds_(socketListeners.size() + 1), savedFlags_(socketListeners.size(), -1) {
    // Nothing below throws: once a socket is switched, the destructor will run.
    for (std::size_t i = 0; i < socketListeners.size(); ++i) {
        const int fd = socketListeners[i].second->impl_->NativeHandle();
        pollFds_[i] = pollfd{fd, POLLIN, 0};
        savedFlags_[i] = ::fcntl(fd, F_GETFL);
        if (savedFlags_[i] != -1) {
            ::fcntl(fd, F_SETFL, savedFlags_[i] | O_NONBLOCK);
        }
    }
    pollFds_.back() = pollfd{stopEvent.WaitHandle(), POLLIN, 0};
}

// In reverse: a socket registered in two pairs saved its own flags first and the armed
// ones second, so the first pair's restore must come last.
WaitSet::~WaitSet() {
    for (std::size_t i = savedFlags_.size(); i-- > 0;) {
        if (savedFlags_[i] != -1) {
            ::fcntl(pollFds_[i].fd, F_SETFL, savedFlags_[i]);
        }
    }
}

std::size_t WaitSet::Wait(std::int64_t timeoutUs) {
#ifdef __linux__
    timespec timeout{};
    if (timeoutUs >= 0) {
        timeout.tv_sec = static_cast<time_t>(timeoutUs / 1000000);
        timeout.tv_nsec = static_cast<long>(timeoutUs % 1000000) * 1000;
    }
    const int ready =
        ::ppoll(pollFds_.data(), pollFds_.size(), timeoutUs < 0 ? nullptr : &timeout, nullptr);
#else
    // Rounded up, so that a timer is never woken for before its time.
    const int timeoutMs =
        timeoutUs < 0 ? -1
                      : static_cast<int>(std::min<std::int64_t>((timeoutUs + 999) / 1000, INT_MAX));
    const int ready = ::poll(pollFds_.data(), pollFds_.size(), timeoutMs);
#endif
    if (ready < 0) {
        if (errno == EINTR) {
            return kTimedOut;
        }
        throw std::runtime_error("unable to wait for socket events\n");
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

std::int64_t MonotonicClock::NowUs() const noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail for CLOCK_MONOTONIC
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void InstallInterruptHandler(void (*handler)(int)) noexcept {
    SetSigIntAction(handler);
}

void RestoreDefaultInterruptAction() noexcept {
    SetSigIntAction(SIG_DFL);
}
