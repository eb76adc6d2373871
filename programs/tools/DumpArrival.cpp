/*
 * Notes when and from whom each datagram came, so that its messages can still be labelled after a
 * later stage has held them, and warns about bundles due too far ahead. ArrivalStage keeps the
 * stamp in a slot and passes the datagram on with the slot's number in place of the sender's
 * endpoint. That token comes back through Sender and TakeMessage, and the slot is reused once the
 * last message is taken. FarFutureWarning reports a sender once for as long as it remembers it.
 * Both rely on the same walk over a validated bundle.
 */
#include "programs/tools/DumpArrival.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "osc/OscException.h"
#include "osc/OscInboundBundle.h"
#include "osc/OscPacketValidation.h"
#include "osc/OscSchedulingListener.h"
#include "osc/OscTimeTag.h"
#include "programs/tools/ToolText.h"

namespace korvane::tools {

namespace {

constexpr double kUnitsPerSecond = 4294967296.0;
// Distances are counted in units of 2^-32 s, as time tags are, so a day is 86400 shifted by 32
// bits.
constexpr std::int64_t kDay = std::int64_t{86400} << 32;
// 2^32 s less the 2208988800 s from 1900, where time tags count, to 1970.
constexpr std::int64_t kSeventyYearsAhead = std::int64_t{2085978496} << 32;

struct Walk {
    std::uint32_t messages = 0;
    // The minimum stands for no usable tag; no threshold lies below it, so Consider then stays
    // silent.
    std::int64_t latest = std::numeric_limits<std::int64_t>::min();  // distance from now
};

// The messages of a valid bundle, and the latest of its bundles' tags: a nested bundle is
// due at the later of its own tag and its parent's, so the latest due is the latest tag.
void WalkBundle(const osc::InboundBundle& bundle, osc::TimeTag now, Walk& walk) {
    const osc::TimeTag tag = osc::ReadBigEndian64(bundle.TimeTagPosition());
    if (!osc::IsImmediateTimeTag(tag) && tag != 0) {
        // The unsigned difference read as signed gives the shorter way round the 2^32 s era, so a
        // tag just past the wrap still counts as ahead.
        walk.latest = std::max(walk.latest, static_cast<std::int64_t>(tag - now));
    }
    for (osc::InboundBundleElement element = bundle.ElementsBegin();
         element.Position() < bundle.ElementsEnd(); element = element.Next()) {
        if (element.IsBundle()) {
            WalkBundle(osc::InboundBundle(element), now, walk);
        } else {
            ++walk.messages;
        }
    }
}

bool IsBundle(const char* data, std::int32_t size) noexcept {
    return size > 0 && data[0] == '#';
}

// Whether the datagram is valid, and then its walk.
bool WalkDatagram(const char* data, std::int32_t size, osc::TimeTag now, Walk& walk) {
    try {
        // Has to come before the walk, which does no checking of its own and recurses into nested
        // bundles.
        osc::ValidatePacket(data, size);
    } catch (const osc::Exception&) {
        return false;
    }
    if (IsBundle(data, size)) {
        WalkBundle(osc::InboundBundle(data, size), now, walk);
    } else {
        walk.messages = 1;
    }
    return true;
}

// The civil date of a count of days since 1970-01-01 (proleptic Gregorian).
void CivilDate(std::int64_t days, std::int64_t& year, int& month, int& day) noexcept {
    // Moves the origin to 1 March of year 0, so that a leap day ends its year. Day 0 becomes
    // 719468: era 4, day of era 135080, year of era 369, day of year 306, month index 10, hence 1
    // January 1970.
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

double UnixSeconds(osc::TimeTag now) {
    const auto sinceEpoch = osc::TimePointFromTimeTag(now).time_since_epoch();
    return std::chrono::duration<double>(sinceEpoch).count();
}

}  // namespace

void FormatFarFutureWarning(char* buffer, std::size_t capacity, const IpEndpoint& sender,
                            std::int64_t distance, double nowUnixSeconds) {
    const double seconds = static_cast<double>(distance) / kUnitsPerSecond;
    const auto due = static_cast<std::int64_t>(std::floor(nowUnixSeconds + seconds));
    // Rounds down before 1970 too, where plain division would round toward zero: due -1 gives day
    // -1 and second 86399.
    const std::int64_t days = (due >= 0 ? due : due - 86399) / 86400;
    const std::int64_t secondOfDay = due - days * 86400;
    std::int64_t year = 0;
    int month = 0;
    int day = 0;
    CivilDate(days, year, month, day);
    const double dayCount = seconds / 86400.0;
    const bool years = dayCount >= 365.25;
    // A tag counted from 1970 lies 70 years behind: the era rule reads it as ahead by the
    // rest of the 2^32 s era.
    const bool looksLike1970 = std::llabs(distance - kSeventyYearsAhead) <= kDay;
    // A tag counted from 1970 shows here as about 66.1 years ahead, which is 2085978496 s.
    std::snprintf(buffer, capacity,
                  "bundle from %s due %04" PRId64 "-%02d-%02d %02d:%02d:%02d UTC, in %.1f %s%s",
                  EndpointText(sender).c_str(), year, month, day,
                  static_cast<int>(secondOfDay / 3600), static_cast<int>(secondOfDay / 60 % 60),
                  static_cast<int>(secondOfDay % 60), years ? dayCount / 365.25 : dayCount,
                  years ? "years" : "days",
                  looksLike1970 ? ": a time tag counted from 1970 instead of 1900?" : "");
}

bool FarFutureWarning::Remember(const IpEndpoint& sender) noexcept {
    const auto known = senders_.begin() + static_cast<std::ptrdiff_t>(count_);
    if (std::find(senders_.begin(), known, sender) != known) {
        return false;
    }
    // Once the table is full this replaces the sender remembered longest, which can then be warned
    // about again.
    senders_[next_] = sender;
    next_ = (next_ + 1) % kSenders;
    count_ = std::min(count_ + 1, kSenders);
    return true;
}

void FarFutureWarning::Check(const char* data, std::int32_t size, const IpEndpoint& sender,
                             osc::TimeTag now) {
    Walk walk;
    if (IsBundle(data, size) && WalkDatagram(data, size, now, walk)) {
        Consider(walk.latest, sender, now);
    }
}

void FarFutureWarning::Consider(std::int64_t latest, const IpEndpoint& sender, osc::TimeTag now) {
    // The order matters: Remember records the sender, so it is asked only when the distance calls
    // for a warning.
    if (latest <= kThreshold || !Remember(sender)) {
        return;
    }
    ++warnings_;
    char line[256];
    FormatFarFutureWarning(line, sizeof line, sender, latest, UnixSeconds(now));
    std::fprintf(errors_, "korvane-dump: %s\n", line);
    std::fflush(errors_);
}

ArrivalStage::ArrivalStage(PacketListener& next, FarFutureWarning* warnings, std::size_t stampSlots,
                           WallClock wallClock)
    : next_(next), warnings_(warnings), wallClock_(wallClock), slots_(stampSlots) {
    free_.reserve(stampSlots);
    // Filled from the top down, so that taking from the back hands out slots 0, 1, 2 in turn.
    for (std::size_t i = stampSlots; i > 0; --i) {
        free_.push_back(static_cast<std::uint32_t>(i - 1));
    }
}

void ArrivalStage::OnPacket(const char* data, std::int32_t size, const IpEndpoint& remoteEndpoint) {
    if (!Stamping()) {
        if (warnings_ != nullptr && IsBundle(data, size)) {
            warnings_->Check(data, size, remoteEndpoint, wallClock_());
        }
        next_.OnPacket(data, size, remoteEndpoint);
        return;
    }
    const osc::TimeTag now = wallClock_();
    if (free_.empty()) {
        // Each occupied slot is a datagram with a message in the store or the one being read.
        throw std::logic_error("korvane-dump: more datagrams held than the store can hold");
    }
    const std::size_t slot = free_.back();
    free_.pop_back();
    Walk walk;
    Slot& entry = slots_[slot];
    entry.stamp.sender = remoteEndpoint;
    entry.stamp.arrival = now;
    // The tag follows the 8 bytes of "#bundle" and its null, in bytes 8 to 15, so a shorter
    // datagram has none to read.
    entry.stamp.inBundle = IsBundle(data, size) && size >= 16;
    entry.stamp.bundleTag = entry.stamp.inBundle ? osc::ReadBigEndian64(data + 8) : 0;
    // An invalid datagram counts no messages, so its slot is returned as soon as the next stage is
    // done with it.
    entry.remaining = WalkDatagram(data, size, now, walk) ? walk.messages : 0;
    if (warnings_ != nullptr) {
        warnings_->Consider(walk.latest, remoteEndpoint, now);
    }
    // While current_ names the slot, TakeMessage leaves it occupied even when the count reaches
    // zero, and the code after the call frees it; otherwise it would be freed twice.
    current_ = slot;
    try {
        next_.OnPacket(data, size, IpEndpoint(static_cast<std::uint32_t>(slot), 0));
    } catch (...) {
        current_ = static_cast<std::size_t>(-1);
        if (slots_[slot].remaining == 0) {
            Free(slot);
        }
        throw;
    }
    current_ = static_cast<std::size_t>(-1);
    if (slots_[slot].remaining == 0) {
        Free(slot);
    }
}

std::size_t ArrivalStage::SlotOf(const IpEndpoint& token) const {
    if (token.address >= slots_.size()) {
        throw std::logic_error("korvane-dump: a message under an endpoint that is no token");
    }
    return token.address;
}

void ArrivalStage::Free(std::size_t slot) {
    free_.push_back(static_cast<std::uint32_t>(slot));
}

ArrivalStage::Stamp ArrivalStage::TakeMessage(const IpEndpoint& token) {
    const std::size_t slot = SlotOf(token);
    Slot& entry = slots_[slot];
    // A copy, because the slot may go to another datagram once it is freed. Call this once per
    // message, as each call counts one off.
    const Stamp stamp = entry.stamp;
    if (entry.remaining > 0 && --entry.remaining == 0 && slot != current_) {
        Free(slot);
    }
    return stamp;
}

// Leaves the count alone, so it can be asked repeatedly, but only until the datagram's last
// message is taken.
IpEndpoint ArrivalStage::Sender(const IpEndpoint& token) const {
    return slots_[SlotOf(token)].stamp.sender;
}

}  // namespace korvane::tools
