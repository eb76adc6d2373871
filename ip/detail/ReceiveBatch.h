#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ip/IpEndpoint.h"
#include "ip/UdpSocket.h"
#include "ip/detail/SocketAddress.h"

namespace korvane::detail {

// The platform's state for reading a whole batch in one call (recvmmsg on Linux), made for
// one batch's storage; platforms without such a call make none.
struct MultiRead;
struct MultiReadDeleter {
    void operator()(MultiRead* multiRead) const noexcept;
};
using MultiReadPointer = std::unique_ptr<MultiRead, MultiReadDeleter>;
// Null where datagrams are read one call at a time (always for a single slot).
MultiReadPointer MakeMultiRead(char* storage, std::size_t slots, std::int32_t slotBytes);
// One call that fills slots from slot 0 and returns how many it filled; a slot holding a
// datagram longer than the slot gets size 0 and counts in tooLong. Throws nothing.
std::size_t ReadMultiple(MultiRead& multiRead, NativeSocket socket, std::int32_t* sizes,
                         IpEndpoint* senders, std::uint64_t& tooLong) noexcept;

// Room for the datagrams one pass reads from one socket: Slots() slots of SlotBytes() bytes,
// each with its datagram's size and sender. Made only when the loop's settings change and
// kept across runs, since what a stopped pass leaves in it is delivered by the next run.
class ReceiveBatch {
public:
    ReceiveBatch(std::size_t slots, std::int32_t slotBytes);  // slots >= 1, slotBytes >= 1
    ~ReceiveBatch();

    ReceiveBatch(const ReceiveBatch&) = delete;
    ReceiveBatch& operator=(const ReceiveBatch&) = delete;

    std::size_t Slots() const noexcept { return sizes_.size(); }
    std::int32_t SlotBytes() const noexcept { return slotBytes_; }

    // Reads what the (non-blocking) socket has waiting, until it has no more or Slots()
    // reads were made, and returns how many slots it filled, from slot 0: in one call where
    // the platform has one (recvmmsg on Linux) and there is more than one slot, else one
    // read after another. A filled slot whose Size() is 0 held an empty datagram or one
    // longer than SlotBytes(), which was discarded whole and added to tooLong; skip it.
    // Throws nothing.
    std::size_t Read(UdpSocket& socket, std::uint64_t& tooLong) noexcept;

    const char* Data(std::size_t slot) const noexcept {
        return storage_.get() + slot * static_cast<std::size_t>(slotBytes_);
    }
    std::int32_t Size(std::size_t slot) const noexcept { return sizes_[slot]; }
    const IpEndpoint& Sender(std::size_t slot) const noexcept { return senders_[slot]; }

private:
    std::int32_t slotBytes_;
    std::unique_ptr<char[]> storage_;
    std::vector<std::int32_t> sizes_;
    std::vector<IpEndpoint> senders_;
    MultiReadPointer multiRead_;
};

}  // namespace korvane::detail
