#include "ip/detail/SocketLibrary.h"

#include <winsock2.h>

namespace korvane::detail {

bool StartSocketLibrary() noexcept {
    // The start-up record is filled by the library and not needed afterwards.
    WSADATA record;
    return WSAStartup(MAKEWORD(1, 1), &record) == 0;
}

void StopSocketLibrary() noexcept {
    WSACleanup();
}

}  // namespace korvane::detail
