#include "ip/detail/SocketLibrary.h"

namespace korvane::detail {

// POSIX sockets need no start-up or clean-up call. The use count still runs through these,
// so that it behaves, and can be tested, as on platforms that need one.
bool StartSocketLibrary() noexcept {
    return true;
}
void StopSocketLibrary() noexcept {}

}  // namespace korvane::detail
