#pragma once

// Message pumping for tests of windows and web views on the test's own thread.

#include <windows.h>

namespace test {

// Runs the thread's messages until none is left, for at least `ms` milliseconds (timers and web
// view events included).
inline void Pump(int ms = 0) {
    DWORD until = GetTickCount() + static_cast<DWORD>(ms);
    do {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        Sleep(1);
    } while (GetTickCount() < until);
}

// Pumps messages until the condition holds or the time-out passes; the condition's last value.
template <typename F>
bool PumpUntil(F condition, int timeout_ms = 30000) {
    DWORD until = GetTickCount() + static_cast<DWORD>(timeout_ms);
    while (!condition()) {
        if (GetTickCount() > until)
            return condition();
        Pump(5);
    }
    return true;
}

}  // namespace test
