#pragma once

// korvane-send --replay: the messages of a dump read back from its lines, and when each is
// sent again. Reading and planning are pure; RunReplay takes the clock it waits on, so that
// the tests check the times without waiting.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "osc/OscWireFormat.h"
#include "programs/tools/SendCommand.h"
#include "programs/tools/UsageError.h"

namespace korvane::tools {

// One line of a dump: when its datagram arrived, the time tag of the bundle it came in (none
// for a bare message), and the message.
struct ReplayLine {
    osc::TimeTag stamp = 0;
    std::optional<osc::TimeTag> bundleTag;
    SendMessage message;
};

// A line of korvane-dump --time, "STAMP [@TAG] ADDRESS [TYPES VALUE...]", or else one of
// liblo's oscdump, "STAMP /address types values". Throws UsageError with the reason when it
// is neither (the reason korvane-dump's form gives, unless the line can only be oscdump's).
ReplayLine ParseReplayLine(std::string_view line);

// Every line of input but empty ones, each checked to fit one datagram; throws UsageError
// "NAME:LINE: reason" for the first that does not read, so that a bad file sends nothing.
std::vector<ReplayLine> ReadReplayLines(std::istream& input, const std::string& name);

// When each line goes, as offsets from the start in time tag units (2^-32 s): the first at
// 0, each later one after the previous by the difference of their stamps divided by speed,
// or at once after it when its stamp is earlier.
std::vector<osc::TimeTag> PlanReplay(const std::vector<ReplayLine>& lines, double speed);

// The time the replay reads and waits on, as time tags of the wall clock.
class ReplayClock {
public:
    ReplayClock() = default;
    ReplayClock(const ReplayClock&) = delete;
    ReplayClock& operator=(const ReplayClock&) = delete;
    virtual ~ReplayClock() = default;

    virtual osc::TimeTag Now() = 0;
    // Returns once Now() has reached time (at once when it has already).
    virtual void WaitUntil(osc::TimeTag time) = 0;
};

// The wall clock read once, then followed on the monotonic clock: a change of the system's
// time during a replay does not move its sends.
class SteadyReplayClock : public ReplayClock {
public:
    SteadyReplayClock();
    osc::TimeTag Now() override;
    void WaitUntil(osc::TimeTag time) override;

private:
    std::int64_t startNs_;  // of std::chrono::steady_clock
    osc::TimeTag startTag_;
};

using DatagramSink = std::function<void(const char* data, std::size_t size)>;

// Sends every line's message at its planned time, measured from clock.Now() at the call: a
// bundle's time tag moved by as much as its line (from its stamp to its send time), the
// immediate tag left as it is. buffer is where each datagram is built.
void RunReplay(const std::vector<ReplayLine>& lines, double speed, ReplayClock& clock,
               const DatagramSink& sink, char* buffer, std::size_t capacity);

}  // namespace korvane::tools
