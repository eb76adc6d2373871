#pragma once

// The receive loop's stop event on POSIX: a self-pipe that behaves like an auto-reset event.
// Signal writes one byte and may be called from a signal handler (write() is
// async-signal-safe); the loop polls ReadFd() and calls Reset() when the wait reports it,
// which drains every byte, so any number of signals before a wait count as one. Both ends
// are non-blocking, so a Signal on a full pipe (already signalled) and a Reset on an empty
// one return at once, and close-on-exec, so programs the owner starts do not inherit them.
class StopPipe {
public:
    StopPipe();  // throws std::runtime_error "unable to create stop event\n"
    ~StopPipe();

    StopPipe(const StopPipe&) = delete;
    StopPipe& operator=(const StopPipe&) = delete;

    void Signal() noexcept;
    void Reset() noexcept;

    int ReadFd() const noexcept { return readFd_; }

private:
    int readFd_;
    int writeFd_;
};
