#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "ip/PacketListener.h"
#include "ip/Scheduler.h"
#include "ip/TimerHandler.h"
#include "osc/OscSchedulingListener.h"
#include "osc/OscTimeTag.h"
#include "programs/tools/DumpArrival.h"
#include "programs/tools/DumpListener.h"
#include "programs/tools/OutputBuffer.h"

namespace korvane::tools {

// A Scheduler in front of another that flushes an output buffer after each of its timers
// has fired, so that the lines a due bundle writes reach the output at once. At most
// kSlots timers may be pending at a time (the scheduling listener keeps one); one more
// throws std::length_error, as a full scheduler does.
class FlushingScheduler : public Scheduler {
public:
    static constexpr std::size_t kSlots = 4;

    FlushingScheduler(Scheduler& inner, OutputBuffer& out) noexcept : inner_(inner), out_(out) {}
    ~FlushingScheduler() override;

    std::int64_t Now() const noexcept override { return inner_.Now(); }
    TimerId ScheduleAt(std::int64_t timeUs, TimerHandler* handler) override;
    void Cancel(TimerId id) noexcept override;

private:
    class Slot : public TimerHandler {
    public:
        void OnTimer() override;

        FlushingScheduler* owner = nullptr;
        TimerHandler* handler = nullptr;  // null: free
        TimerId innerId = kNoTimer;
    };

    Scheduler& inner_;
    OutputBuffer& out_;
    std::array<Slot, kSlots> slots_;
};

// What korvane-dump puts between its socket and its output: a count of datagrams, then the
// arrival stage (the far-future warning when bundles are held, and the stamps of --time),
// then (unless immediate) the scheduling listener, which holds bundles until due, then the
// dump listener, which writes the lines.
class DumpPipeline {
public:
    // The scheduling listener's store: a few MiB of held bundles.
    static constexpr std::size_t kStoreBytes = 4 * 1024 * 1024;

    struct Options {
        bool timeStamps = false;  // --time
        std::size_t storeBytes = kStoreBytes;
        WallClock wallClock = &osc::CurrentTimeTag;  // of the stamps, warnings and holding
        osc::SchedulingListener::Policy policy;      // --horizon and --late
    };

    // scheduler null: every message is written at once, in packet order. Otherwise it must
    // outlive the pipeline.
    DumpPipeline(OutputBuffer& out, std::FILE* errors, Scheduler* scheduler);
    DumpPipeline(OutputBuffer& out, std::FILE* errors, Scheduler* scheduler,
                 const Options& options);
    ~DumpPipeline();

    DumpPipeline(const DumpPipeline&) = delete;
    DumpPipeline& operator=(const DumpPipeline&) = delete;

    // Where the socket's datagrams go.
    PacketListener& Entry() noexcept { return counter_; }

    void SetLineObserver(LineObserver* observer) noexcept { dump_.SetLineObserver(observer); }

    // Drops the bundles still held and returns how many there were (0 when immediate).
    std::size_t DiscardHeld() noexcept;

    std::uint64_t MessagesWritten() const noexcept { return dump_.MessagesWritten(); }
    std::uint64_t DatagramsReceived() const noexcept { return counter_.Count(); }
    std::uint64_t InvalidDatagrams() const noexcept { return dump_.InvalidDatagrams(); }
    std::uint64_t FarFutureWarnings() const noexcept { return warnings_.Warnings(); }
    std::uint64_t DeliveredEarly() const noexcept {
        return scheduling_ ? scheduling_->DeliveredEarlyCount() : 0;
    }
    std::uint64_t BeyondHorizon() const noexcept {
        return scheduling_ ? scheduling_->BeyondHorizonCount() : 0;
    }
    std::uint64_t Late() const noexcept { return scheduling_ ? scheduling_->LateCount() : 0; }

private:
    DumpListener dump_;
    std::unique_ptr<FlushingScheduler> flushing_;
    std::unique_ptr<osc::SchedulingListener> scheduling_;
    FarFutureWarning warnings_;
    std::unique_ptr<ArrivalStage> arrival_;
    DatagramCounter counter_;
};

// The counts of korvane-dump's --stats line, without its name and line end: "N messages
// written, N datagrams received, ..., " and then the transport's own part, tail (say,
// SystemDropText's). Bundles discarded at exit are told when discarded is given.
std::string DumpStatsText(const DumpPipeline& pipeline, bool dropLate,
                          std::optional<std::size_t> discarded, const std::string& tail);

// "N dropped by the system" from the socket's count at the start and now (the system's count
// is 32 bits and may wrap: the difference modulo 2^32 stays right), or that it is not known.
std::string SystemDropText(std::optional<std::uint32_t> atStart, std::optional<std::uint32_t> now);

}  // namespace korvane::tools
