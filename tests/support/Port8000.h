#pragma once

// Port 8000 is fixed in both programs, and other test runs on the machine use it too. A test
// that needs it holds the machine-wide lock file for its duration (as `flock` in a shell
// does), then makes sure that nothing else has the port before it relies on it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/SocketProbe.h"

namespace test_port8000 {

inline constexpr int kPort = 8000;
inline constexpr const char* kLockPath = "/tmp/korvane-port8000.lock";

// Holds the lock from construction until destruction, if it could be had within 120 s.
class Lock {
public:
    Lock() {
        descriptor_ = ::open(kLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (descriptor_ < 0) {
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (::flock(descriptor_, LOCK_EX | LOCK_NB) != 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        held_ = true;
    }
    ~Lock() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);  // also releases the lock
        }
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    bool Held() const { return held_; }

private:
    int descriptor_ = -1;
    bool held_ = false;
};

// A plain UDP socket bound to port 8000 on every interface, or -1 (errno set) when the port
// is taken. The caller closes it.
inline int BindPort8000() {
    const int descriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(kPort);
    if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

// The receive queue of the socket bound to local port 8000; -1 when no socket has it.
inline long Port8000ReceiveQueue() {
    test_probe::UdpSocketState state;
    return test_probe::ReadUdpSocketState(kPort, state) ? state.receiveQueue : -1;
}

}  // namespace test_port8000
