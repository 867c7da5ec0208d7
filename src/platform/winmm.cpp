// winmm: the timer resolution requests. Since Windows 10 2004 a request raises the resolution of
// the calling process only; it holds until the matching timeEndPeriod.
#include <mmsystem.h>

#include <map>
#include <mutex>

#include "timer_internal.h"

namespace {

constexpr int64_t kDefaultTickNs = 15625000;
// timeGetDevCaps' bounds on Windows: 1 ms to 1,000,000 ms.
constexpr UINT kMinPeriodMs = 1;
constexpr UINT kMaxPeriodMs = 1000000;

std::mutex g_mutex;
std::map<UINT, unsigned> g_periods;  // the periods asked for, each with its count

}  // namespace

namespace platform {

int64_t TimerTickNs() {
    std::lock_guard lock(g_mutex);
    if (g_periods.empty())
        return kDefaultTickNs;
    const int64_t asked = int64_t(g_periods.begin()->first) * 1000000;
    return asked < kDefaultTickNs ? asked : kDefaultTickNs;
}

}  // namespace platform

MMRESULT WINAPI timeBeginPeriod(UINT period) {
    if (period < kMinPeriodMs || period > kMaxPeriodMs)
        return TIMERR_NOCANDO;
    std::lock_guard lock(g_mutex);
    ++g_periods[period];
    return TIMERR_NOERROR;
}

MMRESULT WINAPI timeEndPeriod(UINT period) {
    std::lock_guard lock(g_mutex);
    auto it = g_periods.find(period);
    if (it == g_periods.end())
        return TIMERR_NOCANDO;
    if (--it->second == 0)
        g_periods.erase(it);
    return TIMERR_NOERROR;
}
