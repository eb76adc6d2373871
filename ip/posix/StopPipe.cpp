#include "ip/posix/StopPipe.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace {

bool MakeNonBlockingCloseOnExec(int fd) noexcept {
    const int statusFlags = ::fcntl(fd, F_GETFL);
    const int descriptorFlags = ::fcntl(fd, F_GETFD);
    return statusFlags != -1 && descriptorFlags != -1 &&
           ::fcntl(fd, F_SETFL, statusFlags | O_NONBLOCK) != -1 &&
           ::fcntl(fd, F_SETFD, descriptorFlags | FD_CLOEXEC) != -1;
}

}  // namespace

// pipe() and fcntl() rather than pipe2(), which not every POSIX system has. The receiver
// has one thread, so no exec can slip in before close-on-exec is set.
StopPipe::StopPipe() {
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

StopPipe::~StopPipe() {
    ::close(readFd_);
    ::close(writeFd_);
}

void StopPipe::Signal() noexcept {
    // Called from the SIGINT handler: keep errno as the interrupted code left it. A failed
    // write means the pipe is full, that is, already signalled.
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(writeFd_, &byte, 1);
    errno = savedErrno;
}

void StopPipe::Reset() noexcept {
    char bytes[64];
    while (::read(readFd_, bytes, sizeof bytes) > 0) {
    }
}
