// Test control of the stand-in's web views.
#pragma once

#include <WebView2.h>

namespace platform::webview2 {

// A key press (down, then up) in the view as a user gives it while the view has the focus, with
// Ctrl held when ctrl: queued on the view's thread as input is. False when the controller is
// closed or not the stand-in's.
bool PressKey(ICoreWebView2Controller* controller, UINT virtual_key, bool ctrl = false);

// The browser processes that this process runs now.
int LiveBrowsers();

}  // namespace platform::webview2
