#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "ip/IpEndpoint.h"
#include "ip/PacketListener.h"
#include "osc/OscWireFormat.h"

namespace korvane::tools {

using WallClock = osc::TimeTag (*)();

// Warns on standard error of a bundle due more than a day ahead, which korvane-dump would
// hold for that long without a line: once per sender among the last kSenders senders warned.
// The table is fixed, since senders can be forged at will; a sender pushed out of it by
// kSenders others is warned again.
class FarFutureWarning {
public:
    static constexpr std::size_t kSenders = 64;
    // A day, in time tag units (2^-32 s).
    static constexpr std::int64_t kThreshold = std::int64_t{86400} << 32;

    explicit FarFutureWarning(std::FILE* errors) noexcept : errors_(errors) {}

    // data is a whole datagram, valid or not (an invalid one is left to the dispatcher's
    // report); now is the wall clock at its arrival.
    void Check(const char* data, std::int32_t size, const IpEndpoint& sender, osc::TimeTag now);
    // The same for a valid datagram whose latest bundle is due latest ahead of now, in time
    // tag units (INT64_MIN for none).
    void Consider(std::int64_t latest, const IpEndpoint& sender, osc::TimeTag now);

    std::uint64_t Warnings() const noexcept { return warnings_; }

private:
    bool Remember(const IpEndpoint& sender) noexcept;  // false when it was known

    std::FILE* errors_;
    std::array<IpEndpoint, kSenders> senders_{};
    std::size_t count_ = 0;
    std::size_t next_ = 0;  // the oldest entry once the table is full
    std::uint64_t warnings_ = 0;
};

// The line of a warning, without its line end, into buffer: "bundle from HOST:PORT due
// YYYY-MM-DD hh:mm:ss UTC, in 66.1 years: a time tag counted from 1970 instead of 1900?"
// (the question only when the tag is within a day of now counted from 1970). distance is
// the tag's distance from now in time tag units, as the era rule reads it; nowUnixSeconds
// the wall clock in seconds since 1970.
void FormatFarFutureWarning(char* buffer, std::size_t capacity, const IpEndpoint& sender,
                            std::int64_t distance, double nowUnixSeconds);

// What korvane-dump puts in front of the scheduling listener: the far-future warning and,
// for --time, each datagram's arrival. A held bundle's messages come back, at their due
// time, with no trace of when they arrived; so with stamps each datagram goes on under an
// endpoint of its own, a token for a slot of this table that keeps its sender, arrival and
// bundle time tag until the last of its messages has been written. The slots are allocated
// once: one per record the scheduling listener's store can hold, and one for the datagram
// being read.
class ArrivalStage : public PacketListener {
public:
    struct Stamp {
        IpEndpoint sender;
        osc::TimeTag arrival = 0;
        bool inBundle = false;
        osc::TimeTag bundleTag = 0;  // the outermost bundle's, when inBundle
    };

    // stampSlots 0: no stamps, datagrams go on with their sender's endpoint. warnings null:
    // no warning.
    ArrivalStage(PacketListener& next, FarFutureWarning* warnings, std::size_t stampSlots,
                 WallClock wallClock);

    void OnPacket(const char* data, std::int32_t size, const IpEndpoint& remoteEndpoint) override;

    bool Stamping() const noexcept { return !slots_.empty(); }
    // For each message written of a datagram that went on under token: its stamp. The slot
    // is freed with the datagram's last message.
    Stamp TakeMessage(const IpEndpoint& token);
    // The sender behind a token, for a report of an invalid datagram.
    IpEndpoint Sender(const IpEndpoint& token) const;

private:
    struct Slot {
        Stamp stamp;
        std::uint32_t remaining = 0;  // messages not written yet
    };

    std::size_t SlotOf(const IpEndpoint& token) const;
    void Free(std::size_t slot);

    PacketListener& next_;
    FarFutureWarning* warnings_;
    WallClock wallClock_;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;  // a stack of free slots; capacity reserved up front
    std::size_t current_ = static_cast<std::size_t>(-1);  // the slot of the datagram being read
};

}  // namespace korvane::tools
