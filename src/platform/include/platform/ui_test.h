// Test control of the stand-in's user interface: the script that answers message boxes, task
// dialogs and the shell and acts as the user, what was shown, simulated input, the primary
// monitor, and a window's drawing as a PNG.
//
// The script is text, one step a line ('#' starts a comment):
//   MessageBoxW <answer>          IDOK, IDCANCEL, IDYES, ..., a number, Enter or Escape
//   TaskDialogIndirect <keys>     a button id, or keys and actions in order: Enter, Space,
//                                 Escape, AltF4, Close (the title bar's close button)
//   ShellExecuteW <result>        the value ShellExecuteW returns (default 42)
//   do close <window class>       the user closes that window (its system Close command)
//   do key <window class> <key> [ctrl] [alt]    a key press in that window (Escape, W, F4, ...)
//   do click <window class> <control id>        a click on a control of that window
//   do webkey <window class> <key> [ctrl]       a key press in the web view shown on that window
//   do wait <milliseconds>
//   do wait-file <path>           the steps after it wait, while the program runs on, until
//                                 the file exists
// Answers are taken in order by the calls of their kind; "do" steps run in order whenever the
// thread's message loop has nothing else to do. A dialog without an answer left is answered as
// if Enter was pressed. In a child process PLATFORM_UI_SCRIPT names a file with the script and
// PLATFORM_UI_RECORD a file to which every record line is appended.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace platform::ui {

void SetScript(const std::string& text);
// Every record of this process so far, one JSON object a line: each window created, message
// box, task dialog, shell call and scripted action.
std::vector<std::string> Records();
void ClearRecords();

// Input as a user gives it: false (and nothing sent) when the window is hidden or disabled, or
// an ancestor is.
bool Click(HWND window);
bool PressKey(HWND window, UINT virtual_key, bool ctrl = false, bool alt = false);
bool MoveMouse(HWND window, bool inside);

// The primary monitor (default 1920 x 1080 with the work area 0, 0, 1920, 1032; a child reads
// PLATFORM_SCREEN "WxH" and PLATFORM_WORK_AREA "left,top,right,bottom").
void SetScreen(int width, int height, const RECT& work_area);

// Repaints the window and its visible children now and writes their client areas, composed, as
// a PNG; a visible web view on a window is drawn at its bounds from the browser's screenshot.
bool SaveWindowPng(HWND window, const std::string& path);

}  // namespace platform::ui
