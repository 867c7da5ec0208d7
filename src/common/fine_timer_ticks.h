// 1 ms ticks of the system timer for as long as the object lives. Timed waits (Sleep, waits on
// events and condition variables) last whole ticks, 15.6 ms on Windows unless the process asks for
// finer ones: a thread that paces frames keeps one of these while it runs.
#pragma once

#include <windows.h>
#include <mmsystem.h>

class FineTimerTicks {
  public:
    FineTimerTicks() : asked_(timeBeginPeriod(1) == TIMERR_NOERROR) {}
    ~FineTimerTicks() {
        if (asked_)
            timeEndPeriod(1);
    }
    FineTimerTicks(const FineTimerTicks&) = delete;
    FineTimerTicks& operator=(const FineTimerTicks&) = delete;

  private:
    bool asked_;
};
