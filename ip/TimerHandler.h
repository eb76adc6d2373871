#pragma once

// Called by the receive loop when a periodic timer attached to it is due, on the thread
// that runs the loop; what OnTimer throws leaves the loop's Run.
class TimerHandler {
public:
    virtual ~TimerHandler() = default;
    virtual void OnTimer() = 0;
};
