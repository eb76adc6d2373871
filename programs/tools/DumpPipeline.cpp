/*
 * Wires the stages that turn received datagrams into dump lines, and words the statistics about
 * them. A datagram enters at the counter, passes the arrival stage and reaches the dump listener
 * directly or, given a scheduler, through the scheduling listener. That listener sets its timers
 * on a FlushingScheduler, whose slots stand in for the real handlers so that the output buffer is
 * flushed once a handler has returned.
 */
#include "programs/tools/DumpPipeline.h"

#include <cstdio>
#include <stdexcept>

namespace korvane::tools {

FlushingScheduler::~FlushingScheduler() {
    // The inner scheduler was given pointers into slots_, so whatever is still pending must be
    // cancelled before the slots go.
    for (Slot& slot : slots_) {
        if (slot.handler != nullptr) {
            inner_.Cancel(slot.innerId);
        }
    }
}

// Hands the address of the first free slot to the inner scheduler as the handler. The inner id is
// returned unchanged, which is what lets Cancel find the slot again.
Scheduler::TimerId FlushingScheduler::ScheduleAt(std::int64_t timeUs, TimerHandler* handler) {
    for (Slot& slot : slots_) {
        if (slot.handler == nullptr) {
            slot.owner = this;
            slot.innerId = inner_.ScheduleAt(timeUs, &slot);
            slot.handler = handler;  // only once the inner scheduler took it
            return slot.innerId;
        }
    }
    throw std::length_error("flushing scheduler: every timer slot is pending");
}

void FlushingScheduler::Cancel(TimerId id) noexcept {
    for (Slot& slot : slots_) {
        // A freed slot keeps its old innerId, so the handler is tested too: the id of a timer that
        // has fired or was cancelled matches nothing.
        if (slot.handler != nullptr && slot.innerId == id) {
            inner_.Cancel(id);
            slot.handler = nullptr;
            return;
        }
    }
}

void FlushingScheduler::Slot::OnTimer() {
    // Freed first: the handler may schedule its next timer into this very slot.
    TimerHandler* const fired = handler;
    handler = nullptr;
    fired->OnTimer();
    owner->out_.Flush();
}

DumpPipeline::DumpPipeline(OutputBuffer& out, std::FILE* errors, Scheduler* scheduler)
    : DumpPipeline(out, errors, scheduler, Options()) {}

DumpPipeline::DumpPipeline(OutputBuffer& out, std::FILE* errors, Scheduler* scheduler,
                           const Options& options)
    : dump_(out, errors), warnings_(errors), counter_(dump_) {
    // The chain is built from its end towards its start, each stage being given the one after it.
    // counter_ was constructed with dump_ as its target and is pointed at the arrival stage last.
    PacketListener* next = &dump_;
    if (scheduler != nullptr) {
        flushing_ = std::make_unique<FlushingScheduler>(*scheduler, out);
        scheduling_ = std::make_unique<osc::SchedulingListener>(
            dump_, *flushing_, options.storeBytes, options.policy, options.wallClock);
        next = scheduling_.get();
    }
    // A slot for each record the store can hold (the smallest a bundle of 16 bytes), and one
    // for the datagram being read.
    const std::size_t slots =
        !options.timeStamps ? 0
        : scheduler == nullptr
            ? 1
            : options.storeBytes / (osc::SchedulingListener::kRecordOverhead + 16) + 1;
    arrival_ = std::make_unique<ArrivalStage>(*next, scheduler != nullptr ? &warnings_ : nullptr,
                                              slots, options.wallClock);
    if (options.timeStamps) {
        dump_.SetArrivalStamps(arrival_.get());
    }
    counter_.SetNext(*arrival_);
}

// Members are destroyed in reverse order of declaration, so the scheduling listener goes before
// the FlushingScheduler and the dump listener it was given.
DumpPipeline::~DumpPipeline() = default;

std::size_t DumpPipeline::DiscardHeld() noexcept {
    return scheduling_ ? scheduling_->DropHeld() : 0;
}

std::string DumpStatsText(const DumpPipeline& pipeline, bool dropLate,
                          std::optional<std::size_t> discarded, const std::string& tail) {
    char text[512];
    std::snprintf(
        text, sizeof text,
        "%llu messages written, %llu datagrams received, %llu invalid, "
        "%llu bundles delivered early (store full), %llu beyond the horizon, %llu late%s, ",
        static_cast<unsigned long long>(pipeline.MessagesWritten()),
        static_cast<unsigned long long>(pipeline.DatagramsReceived()),
        static_cast<unsigned long long>(pipeline.InvalidDatagrams()),
        static_cast<unsigned long long>(pipeline.DeliveredEarly()),
        static_cast<unsigned long long>(pipeline.BeyondHorizon()),
        static_cast<unsigned long long>(pipeline.Late()), dropLate ? " (dropped)" : "");
    std::string result = text;
    if (discarded) {
        result += std::to_string(*discarded) + " bundles discarded at exit, ";
    }
    return result + tail;
}

std::string SystemDropText(std::optional<std::uint32_t> atStart, std::optional<std::uint32_t> now) {
    // With 4294967290 at the start and 5 now, the unsigned subtraction gives 11.
    return now && atStart ? std::to_string(static_cast<std::uint32_t>(*now - *atStart)) +
                                " dropped by the system"
                          : std::string("drops by the system not known on this platform");
}

}  // namespace korvane::tools
