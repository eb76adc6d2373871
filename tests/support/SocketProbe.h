#pragma once

// Plain POSIX socket calls and /proc/net/udp for the tests and benchmarks: they look at what
// the library's sockets do from outside, without going through the code under test.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace test_probe {

inline bool LocalAddress(int descriptor, sockaddr_in& address) {
    socklen_t length = sizeof address;
    return ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
           length == sizeof address && address.sin_family == AF_INET;
}

// The descriptor of this process's IPv4 socket bound to port, or -1.
inline int FindSocketDescriptor(std::int32_t port) {
    for (int descriptor = 0; descriptor < 1024; ++descriptor) {
        sockaddr_in address{};
        if (LocalAddress(descriptor, address) && ntohs(address.sin_port) == port) {
            return descriptor;
        }
    }
    return -1;
}

inline bool IsCloseOnExec(int descriptor) {
    const int flags = ::fcntl(descriptor, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// Waits until the socket holds an error report (such as the connection refusal that an
// ICMP answer leaves), without consuming it.
inline bool WaitForPendingError(int descriptor, int timeoutMs) {
    pollfd entry{descriptor, 0, 0};
    return ::poll(&entry, 1, timeoutMs) == 1 && (entry.revents & POLLERR) != 0;
}

// An unconnected UDP socket bound to a loopback port of the system's choosing.
class PlainSender {
public:
    PlainSender() : descriptor_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        if (LocalAddress(descriptor_, address)) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~PlainSender() { ::close(descriptor_); }
    PlainSender(const PlainSender&) = delete;
    PlainSender& operator=(const PlainSender&) = delete;

    std::int32_t Port() const { return port_; }

    bool SendTo(std::int32_t port, const char* data, std::size_t size) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        return ::sendto(descriptor_, data, size, 0, reinterpret_cast<sockaddr*>(&address),
                        sizeof address) == static_cast<ssize_t>(size);
    }

private:
    int descriptor_;
    std::int32_t port_ = -1;
};

// What /proc/net/udp shows of the first IPv4 socket bound to a local port: the bytes
// waiting in its receive queue and the datagrams the system dropped for it.
struct UdpSocketState {
    long receiveQueue = 0;
    long drops = 0;
};

inline bool ReadUdpSocketState(std::int32_t port, UdpSocketState& state) {
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port));
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, socketState, queues;
        fields >> slot >> local >> remote >> socketState >> queues;
        if (local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) {
            const std::size_t colon = queues.find(':');
            state.receiveQueue =
                colon == std::string::npos ? 0 : std::stol(queues.substr(colon + 1), nullptr, 16);
            std::string field;
            for (std::string next; fields >> next;) {
                field = next;
            }
            state.drops = field.empty() ? 0 : std::stol(field);
            return true;
        }
    }
    return false;
}

}  // namespace test_probe
