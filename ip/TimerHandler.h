#pragma once

// Called by the receive loop when a timer attached to it (periodic, or one-shot through
// Scheduler) is due.
class TimerHandler {
public:
    virtual ~TimerHandler() = default;
    virtual void OnTimer() = 0;
};
