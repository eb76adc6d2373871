#include "ip/ReceiveMultiplexer.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "assert/Assert.h"
#include "ip/NetworkUser.h"
#include "ip/detail/AssertionTexts.h"
#include "ip/detail/CallableTimers.h"
#include "ip/detail/LoopTime.h"
#include "ip/detail/OneShotTimers.h"
#include "ip/detail/ReceiveBatch.h"
#include "ip/detail/SocketListenerPairs.h"
#include "ip/detail/StreamSocket.h"

// The platform half of the loop (StopEvent, WaitSet, MonotonicClock and
// SIGINT's action), from the platform folder the build puts on this library's private
// include path.
#include "LoopPlatform.h"

using namespace korvane::detail;

using StreamWaitHandleType = ReceiveMultiplexer::StreamWaitHandleType;

namespace {

const StreamPoller* StreamPollerOf(const std::unique_ptr<StreamLoop>& streams) noexcept {
    return streams == nullptr ? nullptr : &streams->Poller();
}

}  // namespace

// A multiplexer's state and its run loop, the same on every platform.
class ReceiveMultiplexerImpl {
public:
    ReceiveMultiplexerImpl()
        : timers_(ReceiveMultiplexer::kDefaultTimerCapacity),
          callableTimers_(ReceiveMultiplexer::kDefaultTimerCapacity) {}

    void AddSocketListener(UdpSocket* socket, PacketListener* listener);
    void RemoveSocketListener(UdpSocket* socket, PacketListener* listener);

    void SetReceiveBatchSize(std::int32_t datagrams);
    std::int32_t ReceiveBatchSize() const noexcept { return batchSize_; }
    void SetReceiveBufferSize(std::int32_t bytes);
    std::int32_t ReceiveBufferSize() const noexcept { return bufferSize_; }
    std::uint64_t OversizedDatagramCount() const noexcept { return oversizedDatagrams_; }
    void SetIdleCallback(std::function<void()> callback) {
        KORVANE_ASSERT(!inIdleCallback_);
        idleCallback_ = std::move(callback);
    }

    std::int64_t Now() const noexcept { return clock_.NowUs(); }
    // Both kinds of timer; a periodic attachment, and a detach, go straight to the store.
    OneShotTimers& Timers() noexcept { return timers_; }
    CallableTimers& Callables() noexcept { return callableTimers_; }

    // The stream sockets' part of the loop, made by the first stream registration; during a
    // run the wait is then built again to watch it.
    StreamLoop& Streams() {
        if (streams_ == nullptr) {
            streams_ = std::make_unique<StreamLoop>();
            streams_->SetRunning(running_);
            streams_->SetInPass(inStep_);
            waitSetStale_ = running_;
        }
        return *streams_;
    }

    void Run();
    void RunUntilInterrupted();

    void Open();
    bool Step(std::int64_t maxWaitUs);
    void Close() noexcept;
    bool IsOpen() const noexcept { return running_; }
    // The timers' earliest due time and, while open, the streams' own: frames left to
    // deliver, a failed write to close, an idle time-out to check. Another loop that steps
    // only on readiness and this time needs both.
    bool EarliestTimerDueUs(std::int64_t& dueUs) const noexcept {
        bool any = timers_.EarliestDueUs(dueUs);
        if (running_ && streams_ != nullptr) {
            const std::int64_t nowUs = clock_.NowUs();
            const std::int64_t streamsUs = streams_->TimeoutUs(nowUs);
            if (streamsUs >= 0) {
                const std::int64_t streamsDueUs = SaturatingAdd(nowUs, streamsUs);
                if (!any || streamsDueUs < dueUs) {
                    dueUs = streamsDueUs;
                }
                any = true;
            }
        }
        return any;
    }
    StreamWaitHandleType StreamWaitHandle() const noexcept {
        if (streams_ == nullptr || streams_->Empty()) {
            return ReceiveMultiplexer::kNoStreamWaitHandle;
        }
        return static_cast<StreamWaitHandleType>(streams_->Poller().WaitHandle());
    }

    // Safe in a signal handler and from any thread: an atomic store and the stop event's
    // Signal. The flag is set first, so the woken loop finds it set.
    void Stop() noexcept {
        stopRequested_.store(true);
        stopEvent_.Signal();
    }
    // The stop event without the flag: the wait returns, and the pass goes on as after a
    // timeout.
    void Wake() noexcept { stopEvent_.Signal(); }
    bool StopRequested() const noexcept { return stopRequested_.load(); }

private:
    using Pair = std::pair<PacketListener*, UdpSocket*>;

    // Open and the run proper, once the caller has cleared stopRequested_.
    void OpenWithStopCleared();
    void RunWithStopCleared();
    // Delivers the slots of the batch from pendingNext_ on to pendingPair_'s listener, with
    // the stop test after each callback; false when a stop ended it early.
    bool DeliverPending();
    // The socket pass after a wait that reported position, the lowest ready one: from there
    // to the last pair in the wait, one batch read each, delivered in arrival order. The
    // sockets before position were not ready; those after it may have been and are read
    // anyway, since a run keeps them non-blocking and a read with nothing waiting returns at
    // once. Pairs added during the run and not yet in the wait are not read. The stop
    // event's position reads nothing.
    void ReadSocketsFrom(std::size_t position);
    void RunIdleCallback();

    NetworkUser networkUser_;  // first: held until the stop event and every list are gone
    // (listener, socket) in registration order; a pair's position is its socket's position
    // in a run's wait. The first waitSet_->SocketCount() pairs are in the wait (a removal
    // takes its pair out of both); the pairs after them were added during the run, and the
    // wait is built again with them before its next call. Nothing here is owned.
    SocketListenerPairs socketListeners_;

    // A run's state, engaged from Open to Close (Run opens and closes around its steps);
    // running_ tells callbacks that the multiplexer is open.
    bool running_ = false;
    bool inStep_ = false;
    // Set by Open: the first step delivers what an earlier run left undelivered, then
    // makes the batch's buffers again if the settings changed.
    bool batchCheckDue_ = false;
    std::optional<WaitSet> waitSet_;
    bool waitSetStale_ = false;  // pairs were added since waitSet_ was built
    // The socket pass's next position; a removal before it moves it down with the pairs.
    std::size_t nextPair_ = 0;
    // Written by Stop (also from the SIGINT handler) and cleared only when a run starts.
    std::atomic<bool> stopRequested_{false};
    StopEvent stopEvent_;  // outlives every run, so a late stop stays pending
    MonotonicClock clock_;
    // The one-shot timers, the periodic attachments, and a run's repeating entries.
    OneShotTimers timers_;
    // Slots for the callable timers, as many as timers_ has room for one-shot timers; the
    // store holds the pending ones as handlers.
    CallableTimers callableTimers_;

    std::int32_t batchSize_ = 1;
    std::int32_t bufferSize_ = ReceiveMultiplexer::kReceiveBufferSize;
    // Made by the first run and again by a run after the settings changed, once nothing is
    // pending in it; kept across runs for what a stopped pass leaves undelivered, which is
    // slots pendingNext_ to pendingEnd_ for pendingPair_ (at most one pair at a time: a
    // pass stops at the batch it could not finish).
    std::unique_ptr<ReceiveBatch> batch_;
    Pair pendingPair_{nullptr, nullptr};
    std::size_t pendingNext_ = 0;
    std::size_t pendingEnd_ = 0;
    std::uint64_t oversizedDatagrams_ = 0;

    std::function<void()> idleCallback_;
    bool inIdleCallback_ = false;

    std::unique_ptr<StreamLoop> streams_;
};

static_assert(std::atomic<bool>::is_always_lock_free);

void ReceiveMultiplexerImpl::AddSocketListener(UdpSocket* socket, PacketListener* listener) {
    KORVANE_ASSERT_TEXT(std::find(socketListeners_.begin(), socketListeners_.end(),
                                  std::make_pair(listener, socket)) == socketListeners_.end(),
                        kPairNotRegisteredYetText);
    if (socketListeners_.size() >= WaitSet::kMaxSockets) {
        throw std::runtime_error("unable to attach more than " +
                                 std::to_string(WaitSet::kMaxSockets) + " udp sockets\n");
    }
    socketListeners_.emplace_back(listener, socket);
    if (running_) {
        waitSetStale_ = true;
    }
}

void ReceiveMultiplexerImpl::RemoveSocketListener(UdpSocket* socket, PacketListener* listener) {
    const auto i = std::find(socketListeners_.begin(), socketListeners_.end(),
                             std::make_pair(listener, socket));
    KORVANE_ASSERT_TEXT(i != socketListeners_.end(), kPairRegisteredText);
    if (*i == pendingPair_) {
        pendingPair_ = Pair{nullptr, nullptr};
        pendingNext_ = pendingEnd_ = 0;
    }
    const std::size_t position = static_cast<std::size_t>(i - socketListeners_.begin());
    if (waitSet_ && position < waitSet_->SocketCount()) {
        waitSet_->Remove(position);  // the socket's mode back now: its owner may close it
    }
    if (position < nextPair_) {
        --nextPair_;  // the pair after it, now at its position, keeps its turn
    }
    socketListeners_.erase(i);
}

void ReceiveMultiplexerImpl::SetReceiveBatchSize(std::int32_t datagrams) {
    if (datagrams < 1 || datagrams > ReceiveMultiplexer::kMaxReceiveBatchSize) {
        throw std::invalid_argument("receive batch size must be 1 to 1024 datagrams");
    }
    batchSize_ = datagrams;
}

void ReceiveMultiplexerImpl::SetReceiveBufferSize(std::int32_t bytes) {
    if (bytes < 1 || bytes > ReceiveMultiplexer::kMaxReceiveBufferSize) {
        throw std::invalid_argument("receive buffer size must be 1 to 65507 bytes");
    }
    bufferSize_ = bytes;
}

// A stop made while no run was active is cleared here; RunUntilInterrupted clears it in
// its own place in the wiring of SIGINT.
void ReceiveMultiplexerImpl::Run() {
    stopRequested_.store(false);
    RunWithStopCleared();
}

void ReceiveMultiplexerImpl::Open() {
    stopRequested_.store(false);
    OpenWithStopCleared();
}

bool ReceiveMultiplexerImpl::DeliverPending() {
    while (pendingNext_ < pendingEnd_) {
        const std::size_t slot = pendingNext_++;  // counted as delivered should it throw
        const std::int32_t size = batch_->Size(slot);
        if (size > 0) {
            pendingPair_.first->OnPacket(batch_->Data(slot), size, batch_->Sender(slot));
            if (stopRequested_.load()) {
                return false;
            }
        }
    }
    return true;
}

void ReceiveMultiplexerImpl::ReadSocketsFrom(std::size_t position) {
    // By position rather than by iterator: a callback may remove pairs (and moves nextPair_
    // with them) or add some after the end.
    for (nextPair_ = position; nextPair_ < waitSet_->SocketCount();) {
        const std::size_t i = nextPair_++;
        pendingPair_ = socketListeners_[i];
        pendingNext_ = 0;
        pendingEnd_ = batch_->Read(*pendingPair_.second, oversizedDatagrams_);
        if (!DeliverPending()) {
            return;
        }
    }
}

void ReceiveMultiplexerImpl::RunIdleCallback() {
    struct Mark {
        explicit Mark(bool& flag) : flag_(flag) { flag_ = true; }
        Mark(const Mark&) = delete;
        Mark& operator=(const Mark&) = delete;
        ~Mark() { flag_ = false; }
        bool& flag_;
    } mark(inIdleCallback_);
    idleCallback_();
}

// Open and the first step make everything a pass needs, so that a step allocates nothing
// after the first (unless a callback added a registration: then the wait is built again).
// Close gives the run's state back; Run closes on every way out, an exception from a
// callback included.
void ReceiveMultiplexerImpl::OpenWithStopCleared() {
    KORVANE_ASSERT_TEXT(!running_, kNotRunningText);
    waitSet_.emplace(socketListeners_, stopEvent_, StreamPollerOf(streams_));
    try {
        timers_.StartRepeating(clock_.NowUs());
    } catch (...) {
        waitSet_.reset();
        throw;
    }
    running_ = true;
    if (streams_ != nullptr) {
        streams_->SetRunning(true);
    }
    batchCheckDue_ = true;
}

void ReceiveMultiplexerImpl::Close() noexcept {
    KORVANE_ASSERT_TEXT(!inStep_, kNotSteppingText);
    running_ = false;
    waitSetStale_ = false;
    timers_.StopRepeating();
    waitSet_.reset();  // gives every socket its blocking mode back
    if (streams_ != nullptr) {
        streams_->FlushQueued();  // what the last pass queued, as far as it goes now
        streams_->SetRunning(false);
    }
}

// One pass: the idle callback, the wait built again when pairs were added, the timeout
// from the timers (and maxWaitUs), the wait, the stop test, the socket pass, the timer
// pass; every callback is followed by the stop test. Run is Open, Step(-1) until it
// returns false, Close, so a run and a series of steps serve the same things in the same
// order.
bool ReceiveMultiplexerImpl::Step(std::int64_t maxWaitUs) {
    KORVANE_ASSERT_TEXT(running_ && !inStep_, kOpenNotSteppingText);
    if (stopRequested_.load()) {
        return false;
    }
    struct StepMark {
        explicit StepMark(ReceiveMultiplexerImpl& impl) : impl_(impl) { Set(true); }
        StepMark(const StepMark&) = delete;
        StepMark& operator=(const StepMark&) = delete;
        ~StepMark() { Set(false); }
        void Set(bool inStep) noexcept {
            impl_.inStep_ = inStep;
            if (impl_.streams_ != nullptr) {  // may have been made inside the step
                impl_.streams_->SetInPass(inStep);
            }
        }
        ReceiveMultiplexerImpl& impl_;
    } mark(*this);

    // What an earlier run left undelivered comes before anything this run reads.
    if (!DeliverPending()) {
        return false;
    }
    if (batchCheckDue_) {
        if (batch_ == nullptr || batch_->Slots() != static_cast<std::size_t>(batchSize_) ||
            batch_->SlotBytes() != bufferSize_) {
            batch_.reset();  // the old buffers go before the new ones are taken
            batch_ =
                std::make_unique<ReceiveBatch>(static_cast<std::size_t>(batchSize_), bufferSize_);
        }
        batchCheckDue_ = false;
    }

    if (idleCallback_) {
        RunIdleCallback();
        if (stopRequested_.load()) {
            return false;
        }
    }
    if (waitSetStale_) {
        waitSet_.reset();  // the old set gives the sockets back before the new one arms them
        waitSetStale_ = false;
        waitSet_.emplace(socketListeners_, stopEvent_, StreamPollerOf(streams_));
    }
    if (streams_ != nullptr) {
        streams_->FlushQueued();  // the frames the callbacks queued, before the wait
    }
    const std::int64_t nowUs = clock_.NowUs();
    std::int64_t timeoutUs = timers_.WaitTimeoutUs(nowUs, WaitSet::kMaxTimeoutUs);
    if (streams_ != nullptr) {
        const std::int64_t streamsUs = streams_->TimeoutUs(nowUs);
        if (streamsUs >= 0 && (timeoutUs < 0 || streamsUs < timeoutUs)) {
            timeoutUs = streamsUs;
        }
    }
    if (maxWaitUs >= 0) {
        const std::int64_t limitUs = std::min(maxWaitUs, WaitSet::kMaxTimeoutUs);
        timeoutUs = timeoutUs < 0 ? limitUs : std::min(timeoutUs, limitUs);
    }
    const std::size_t position = waitSet_->Wait(timeoutUs);
    if (position == waitSet_->StopPosition()) {
        // Only when the wait reports it: a stop left pending beside a ready socket is
        // reported by the next wait.
        stopEvent_.Reset();
    }
    if (stopRequested_.load()) {
        return false;
    }
    if (position != WaitSet::kTimedOut) {
        ReadSocketsFrom(position);
    }
    if (streams_ != nullptr && !stopRequested_.load()) {
        streams_->Service(position != WaitSet::kTimedOut && waitSet_->StreamsReady(),
                          clock_.NowUs(), stopRequested_);
    }
    // The clock read after the wait decides what is due: a wait that returned early
    // fires nothing before its time, and the next pass waits for the rest.
    timers_.FireDue([this] { return clock_.NowUs(); }, stopRequested_);
    if (streams_ != nullptr) {
        // Also here, not only before the next wait: a loop driven from outside steps again
        // only when a handle is ready, and a reply queued in this pass must not wait for
        // that. What does not go out now is watched for writing, which makes the stream
        // handle ready when the connection takes more.
        streams_->FlushQueued();
    }
    return !stopRequested_.load();
}

void ReceiveMultiplexerImpl::RunWithStopCleared() {
    OpenWithStopCleared();
    struct RunEnd {
        explicit RunEnd(ReceiveMultiplexerImpl& impl) : impl_(impl) {}
        RunEnd(const RunEnd&) = delete;
        RunEnd& operator=(const RunEnd&) = delete;
        ~RunEnd() { impl_.Close(); }
        ReceiveMultiplexerImpl& impl_;
    } runEnd(*this);
    while (Step(-1)) {
    }
}

namespace {

// The multiplexer that SIGINT stops; null whenever no RunUntilInterrupted is active. The
// handler reads it, so it must be lock-free to be touched from a signal handler. The
// handler may run on any thread, concurrently with the loop (on Windows the C run time
// always calls it on a thread of its own): interruptHandlersActive_ lets
// RunUntilInterrupted wait, before it returns and its multiplexer may be destroyed, for a
// handler that has already read the pointer.
std::atomic<ReceiveMultiplexerImpl*> multiplexerInstanceToAbortWithSigInt_{nullptr};
std::atomic<int> interruptHandlersActive_{0};
static_assert(std::atomic<ReceiveMultiplexerImpl*>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

extern "C" {
// Only async-signal-safe work: lock-free atomic operations, the stop event's Signal, and
// SIGINT's action put back to the default, so that a second Ctrl-C takes the default action
// while the run winds down.
static void InterruptSignalHandler(int) {
    interruptHandlersActive_.fetch_add(1);
    if (ReceiveMultiplexerImpl* const multiplexer = multiplexerInstanceToAbortWithSigInt_.load()) {
        multiplexer->Stop();
        RestoreDefaultInterruptAction();
    }
    interruptHandlersActive_.fetch_sub(1);
}
}

void ReceiveMultiplexerImpl::RunUntilInterrupted() {
    KORVANE_ASSERT_TEXT(multiplexerInstanceToAbortWithSigInt_ == 0, kNoInterruptibleRunText);
    // Cleared before the handler goes in, so a Ctrl-C from then on is never lost; Run would
    // clear it again after the handler had already set it.
    stopRequested_.store(false);
    multiplexerInstanceToAbortWithSigInt_.store(this);

    // Undone also when a listener or a timer handler throws: the default action back in
    // place before the pointer is cleared, so a handler that runs finds the pointer set.
    // A handler that read the pointer on another thread is waited for; one that starts
    // after the wait reads null (both sequentially consistent). A handler on this thread
    // interrupts the wait and ends before it goes on.
    struct InterruptScope {
        InterruptScope() = default;
        InterruptScope(const InterruptScope&) = delete;
        InterruptScope& operator=(const InterruptScope&) = delete;
        ~InterruptScope() {
            RestoreDefaultInterruptAction();
            multiplexerInstanceToAbortWithSigInt_.store(nullptr);
            while (interruptHandlersActive_.load() != 0) {
                std::this_thread::yield();
            }
        }
    } interruptScope;
    InstallInterruptHandler(&InterruptSignalHandler);

    RunWithStopCleared();
}

ReceiveMultiplexer::ReceiveMultiplexer() : impl_(std::make_unique<ReceiveMultiplexerImpl>()) {}

ReceiveMultiplexer::~ReceiveMultiplexer() = default;

void ReceiveMultiplexer::AddSocketListener(UdpSocket* socket, PacketListener* listener) {
    impl_->AddSocketListener(socket, listener);
}

void ReceiveMultiplexer::RemoveSocketListener(UdpSocket* socket, PacketListener* listener) {
    impl_->RemoveSocketListener(socket, listener);
}

void ReceiveMultiplexer::AddSocketListener(TcpListeningSocket* socket, PacketListener* listener) {
    impl_->Streams().Add(StreamSocketAccess::Impl(*socket), listener);
}

void ReceiveMultiplexer::AddSocketListener(TcpClientSocket* socket, PacketListener* listener) {
    impl_->Streams().Add(StreamSocketAccess::Impl(*socket), listener);
}

void ReceiveMultiplexer::RemoveSocketListener(TcpListeningSocket* socket,
                                              PacketListener* listener) {
    impl_->Streams().Remove(StreamSocketAccess::Impl(*socket), listener);
}

void ReceiveMultiplexer::RemoveSocketListener(TcpClientSocket* socket, PacketListener* listener) {
    impl_->Streams().Remove(StreamSocketAccess::Impl(*socket), listener);
}

void ReceiveMultiplexer::AttachPeriodicTimerListener(std::int32_t initialDelayMs,
                                                     std::int32_t periodMs, TimerHandler* handler) {
    impl_->Timers().Attach(MakeTimerAttachment(initialDelayMs, periodMs, handler));
}

void ReceiveMultiplexer::AttachPeriodicTimerListener(std::int32_t periodMs, TimerHandler* handler) {
    AttachPeriodicTimerListener(periodMs, periodMs, handler);
}

void ReceiveMultiplexer::DetachPeriodicTimerListener(TimerHandler* handler) {
    impl_->Timers().Detach(handler);
}

void ReceiveMultiplexer::SetReceiveBatchSize(std::int32_t datagrams) {
    impl_->SetReceiveBatchSize(datagrams);
}

std::int32_t ReceiveMultiplexer::ReceiveBatchSize() const noexcept {
    return impl_->ReceiveBatchSize();
}

void ReceiveMultiplexer::SetReceiveBufferSize(std::int32_t bytes) {
    impl_->SetReceiveBufferSize(bytes);
}

std::int32_t ReceiveMultiplexer::ReceiveBufferSize() const noexcept {
    return impl_->ReceiveBufferSize();
}

std::uint64_t ReceiveMultiplexer::OversizedDatagramCount() const noexcept {
    return impl_->OversizedDatagramCount();
}

void ReceiveMultiplexer::SetIdleCallback(std::function<void()> callback) {
    impl_->SetIdleCallback(std::move(callback));
}

std::int64_t ReceiveMultiplexer::Now() const noexcept {
    return impl_->Now();
}

Scheduler::TimerId ReceiveMultiplexer::ScheduleAt(std::int64_t timeUs, TimerHandler* handler) {
    return impl_->Timers().Add(timeUs, handler);
}

Scheduler::TimerId ReceiveMultiplexer::ScheduleAfter(std::int64_t delayUs, TimerHandler* handler) {
    // Clamped rather than wrapped: a delay beyond the clock's range means never (or at
    // once), in effect.
    return impl_->Timers().Add(SaturatingAdd(impl_->Now(), delayUs), handler);
}

void ReceiveMultiplexer::Cancel(TimerId id) noexcept {
    impl_->Timers().Cancel(id);
    impl_->Callables().Cancel(id);
}

CallableTimer& ReceiveMultiplexer::AcquireCallableTimer() {
    return impl_->Callables().Acquire();
}

void ReceiveMultiplexer::ReleaseCallableTimer(CallableTimer& timer) noexcept {
    impl_->Callables().Release(timer);
}

Scheduler::TimerId ReceiveMultiplexer::ScheduleCallableTimer(std::int64_t timeUs,
                                                             CallableTimer& timer) {
    TimerId id = kNoTimer;
    try {
        id = impl_->Timers().Add(timeUs, &timer);
    } catch (...) {
        impl_->Callables().Release(timer);
        throw;
    }
    CallableTimers::Scheduled(timer, id);
    return id;
}

std::int64_t ReceiveMultiplexer::DueAfter(std::int64_t delayUs) const noexcept {
    return SaturatingAdd(impl_->Now(), delayUs);
}

void ReceiveMultiplexer::SetTimerCapacity(std::size_t timers) {
    // The slots first, so that a failure to allocate them leaves both as they were; the
    // store refuses while timers are pending, and no slot is in use without a pending timer.
    std::unique_ptr<CallableTimer[]> slots = CallableTimers::Allocate(timers);
    impl_->Timers().SetCapacity(timers);
    impl_->Callables().Adopt(std::move(slots), timers);
}

std::size_t ReceiveMultiplexer::TimerCapacity() const noexcept {
    return impl_->Timers().Capacity();
}

std::size_t ReceiveMultiplexer::PendingTimerCount() const noexcept {
    return impl_->Timers().Pending();
}

void ReceiveMultiplexer::Run() {
    impl_->Run();
}

void ReceiveMultiplexer::Stop() noexcept {
    impl_->Stop();
}

void ReceiveMultiplexer::RunUntilInterrupted() {
    impl_->RunUntilInterrupted();
}

bool ReceiveMultiplexer::StopRequested() const noexcept {
    return impl_->StopRequested();
}

void ReceiveMultiplexer::Wake() noexcept {
    impl_->Wake();
}

void ReceiveMultiplexer::Open() {
    impl_->Open();
}

bool ReceiveMultiplexer::IsOpen() const noexcept {
    return impl_->IsOpen();
}

ReceiveMultiplexer::StreamWaitHandleType ReceiveMultiplexer::StreamWaitHandle() const noexcept {
    return impl_->StreamWaitHandle();
}

bool ReceiveMultiplexer::Step(std::int64_t maxWaitUs) {
    return impl_->Step(maxWaitUs);
}

void ReceiveMultiplexer::Close() noexcept {
    impl_->Close();
}

std::optional<std::int64_t> ReceiveMultiplexer::NextTimerDueUs() const noexcept {
    std::int64_t dueUs = 0;
    if (!impl_->EarliestTimerDueUs(dueUs)) {
        return std::nullopt;
    }
    return dueUs;
}

std::int64_t ReceiveMultiplexer::TimeUntilNextTimerUs() const noexcept {
    std::int64_t dueUs = 0;
    if (!impl_->EarliestTimerDueUs(dueUs)) {
        return -1;
    }
    return TimeoutUntil(dueUs, impl_->Now(), kLoopTimeMax);
}
