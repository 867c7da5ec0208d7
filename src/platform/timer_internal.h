// The system timer's tick, shared by the waits that last whole ticks (Sleep) and the resolution
// requests (timeBeginPeriod, timeEndPeriod).
#pragma once

#include <cstdint>

namespace platform {

// The tick in nanoseconds: the smallest period this process has asked for, else Windows' default
// of 15.625 ms.
int64_t TimerTickNs();

}  // namespace platform
