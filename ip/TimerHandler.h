#pragma once

// Called by the receive loop when a periodic timer attached to it is due.
class TimerHandler {
public:
    virtual ~TimerHandler() = default;
    virtual void OnTimer() = 0;
};
