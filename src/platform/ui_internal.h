// Shared parts of the stand-in's user interface: the test script and the record (ui_script.cpp),
// and the device contexts GDI draws with on a window's surface (gdi32.cpp).
#pragma once

#include "kobject.h"

#include <cairo.h>

#include <functional>
#include <optional>
#include <string>

namespace platform::ui {

// The next scripted answer for a call of that kind ("MessageBoxW", ...), if any is left.
std::optional<std::string> NextAnswer(const std::string& kind);
// The next "do" step, if any is left; taken when a message loop has nothing else to do.
std::optional<std::string> NextAction();
// Appends one record line (a JSON object).
void Record(const std::string& json);
// A JSON string of UTF-16 text (null for a null pointer).
std::string JsonString(const wchar_t* text);
std::string JsonString(const std::string& utf8);

// Runs the task on that thread when its message loop dispatches the posted message that carries
// it (a message of a hidden window, in order with the thread's other posted messages). False when
// the thread has no live message queue.
bool PostTask(DWORD thread, std::function<void()> task);

// Sets a key's down state in the thread's key state, as input another area delivers changes it.
void SetKeyDown(DWORD thread, UINT virtual_key, bool down);

// Draws what another area shows on top of a window's client area (a web view's picture) when
// SaveWindowPng composes the window at (x, y); called with the window tables locked.
using WindowPictureProvider = std::function<void(HWND window, cairo_t* cr, double x, double y)>;
void SetWindowPictureProvider(WindowPictureProvider provider);

// Gives a key press to the web view shown on a window (the script's "do webkey"); false when
// there is none.
using WebViewKeyHandler = std::function<bool(HWND window, UINT virtual_key, bool ctrl)>;
void SetWebViewKeyHandler(WebViewKeyHandler handler);

}  // namespace platform::ui

namespace platform::gdi {

// A device context that draws on a window's client surface (the context keeps its own reference
// to the surface). ReleaseWindowDc ends it.
HDC CreateWindowDc(HWND window, cairo_surface_t* surface);
void ReleaseWindowDc(HDC dc);
COLORREF SystemColor(int index);

}  // namespace platform::gdi
