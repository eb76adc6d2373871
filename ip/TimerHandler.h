#pragma once

// Called by the receive loop when a timer attached to it (periodic, or one-shot through
// Scheduler) is due, on the thread that runs the loop; what OnTimer throws leaves the
// loop's Run.
class TimerHandler {
public:
    virtual ~TimerHandler() = default;
    virtual void OnTimer() = 0;
};
