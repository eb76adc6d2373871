#include "ip/detail/ReceiveBatch.h"

#include "ip/detail/DatagramRead.h"
#include "ip/detail/SocketAccess.h"
#include "ip/detail/UdpSocketImpl.h"

namespace korvane::detail {

// The storage is zeroed, so that all of it is resident from the start: a flood that fills
// every slot for the first time does not make the program grow.
ReceiveBatch::ReceiveBatch(std::size_t slots, std::int32_t slotBytes)
    : slotBytes_(slotBytes),
      storage_(new char[slots * static_cast<std::size_t>(slotBytes)]()),
      sizes_(slots, 0),
      senders_(slots),
      multiRead_(slots > 1 ? MakeMultiRead(storage_.get(), slots, slotBytes) : nullptr) {}

ReceiveBatch::~ReceiveBatch() = default;

std::size_t ReceiveBatch::Read(UdpSocket& socket, std::uint64_t& tooLong) noexcept {
    UdpSocketImpl& impl = SocketAccess::Impl(socket);
    if (multiRead_ != nullptr) {
        return ReadMultiple(*multiRead_, impl.NativeHandle(), sizes_.data(), senders_.data(),
                            tooLong);
    }
    // One read after another into the next free slot; an empty or too long datagram takes
    // a read but leaves its slot free.
    std::size_t filled = 0;
    for (std::size_t reads = 0; reads < Slots(); ++reads) {
        const DatagramRead read =
            impl.Read(senders_[filled],
                      storage_.get() + filled * static_cast<std::size_t>(slotBytes_), slotBytes_);
        if (read.outcome == DatagramRead::kNothing) {
            break;
        }
        if (read.outcome == DatagramRead::kTooLong) {
            ++tooLong;
        } else if (read.outcome == DatagramRead::kDatagram) {
            sizes_[filled++] = read.size;
        }
    }
    return filled;
}

}  // namespace korvane::detail
