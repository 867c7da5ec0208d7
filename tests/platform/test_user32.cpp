// The stand-in's windows, messages, timers, dialogs and GDI: the Windows semantics the desktop
// host relies on.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <platform/ui_test.h>

#include "message_pump.h"
#include "test_support.h"

#include <string>
#include <thread>
#include <vector>

namespace {

struct Logged {
    HWND window;
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
};
std::vector<Logged> g_log;
std::vector<std::wstring> g_names;  // the window's title at each logged message
SHORT g_ctrl_at_keydown = 0;
LRESULT (*g_create_result)(HWND) = nullptr;

bool Interesting(UINT m) {
    switch (m) {
        case WM_NCCREATE:
        case WM_CREATE:
        case WM_SIZE:
        case WM_MOVE:
        case WM_DESTROY:
        case WM_NCDESTROY:
        case WM_CLOSE:
        case WM_KEYDOWN:
        case WM_COMMAND:
        case WM_TIMER:
        case WM_SHOWWINDOW:
        case WM_ENABLE:
        case WM_PARENTNOTIFY:
            return true;
        default:
            return false;
    }
}

LRESULT CALLBACK LoggingProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    if (Interesting(m)) {
        g_log.push_back({w, m, wp, lp});
        wchar_t title[64] = {};
        if (m != WM_NCCREATE)
            GetWindowTextW(w, title, 64);
        g_names.push_back(title);
    }
    if (m == WM_KEYDOWN)
        g_ctrl_at_keydown = GetKeyState(VK_CONTROL);
    if (m == WM_CREATE && g_create_result)
        return g_create_result(w);
    if (m == WM_DESTROY && GetParent(w) == nullptr && GetWindow(w, GW_OWNER) == nullptr)
        PostQuitMessage(7);
    return DefWindowProcW(w, m, wp, lp);
}

class Windows : public ::testing::Test {
  protected:
    void SetUp() override {
        g_log.clear();
        g_names.clear();
        g_create_result = nullptr;
        platform::ui::SetScript("");
        platform::ui::ClearRecords();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = LoggingProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
        wc.lpszClassName = L"TestWindow";
        if (!RegisterClassExW(&wc))
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
    }

    static HWND Make(const wchar_t* title, DWORD style, HWND parent = nullptr, int id = 0) {
        return CreateWindowExW(0, L"TestWindow", title, style, 10, 20, 300, 200, parent,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                               GetModuleHandleW(nullptr), nullptr);
    }

    // The titles of the windows that got a message, in order.
    static std::vector<std::wstring> Sequence(UINT message) {
        std::vector<std::wstring> out;
        for (size_t i = 0; i < g_log.size(); ++i) {
            if (g_log[i].message == message)
                out.push_back(g_names[i]);
        }
        return out;
    }

    static void Pump(int ms = 0) { test::Pump(ms); }
};

TEST_F(Windows, ClassesAndCreationMessages) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = LoggingProc;
    wc.lpszClassName = L"testwindow";
    EXPECT_EQ(RegisterClassExW(&wc), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
    wc.cbSize = sizeof(wc) - 1;
    wc.lpszClassName = L"Other";
    EXPECT_EQ(RegisterClassExW(&wc), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(
        CreateWindowExW(0, L"NoSuchClass", L"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr),
        nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
    EXPECT_EQ(Make(L"orphan", WS_CHILD), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TLW_WITH_WSCHILD));

    HWND w = Make(L"main", WS_OVERLAPPEDWINDOW);
    ASSERT_TRUE(w);
    // Sent before CreateWindowExW returns, in Windows' order; the title is set by WM_NCCREATE.
    std::vector<UINT> order;
    for (const auto& l : g_log)
        order.push_back(l.message);
    EXPECT_EQ(order, (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_SIZE, WM_MOVE}));
    EXPECT_EQ(g_names[1], L"main");
    RECT rc;
    ASSERT_TRUE(GetClientRect(w, &rc));
    EXPECT_EQ(g_log[2].lparam, MAKELPARAM(rc.right, rc.bottom));
    EXPECT_EQ(rc.right, 300 - 16);  // a sizing frame of 8 on each side
    EXPECT_EQ(rc.bottom, 200 - 16 - 23);
    ASSERT_TRUE(GetWindowRect(w, &rc));
    EXPECT_EQ(rc.left, 10);
    EXPECT_EQ(rc.bottom, 220);
    EXPECT_FALSE(IsWindowVisible(w));

    // WM_CREATE answering -1 fails the creation, after the window's destruction messages.
    g_log.clear();
    g_create_result = [](HWND) -> LRESULT { return -1; };
    EXPECT_EQ(Make(L"refused", WS_OVERLAPPEDWINDOW), nullptr);
    order.clear();
    for (const auto& l : g_log)
        order.push_back(l.message);
    EXPECT_EQ(order, (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
    DestroyWindow(w);
}

TEST_F(Windows, DestructionOrder) {
    HWND main = Make(L"main", WS_OVERLAPPEDWINDOW);
    HWND child = Make(L"child", WS_CHILD | WS_VISIBLE, main, 5);
    HWND grandchild = Make(L"grandchild", WS_CHILD, child, 6);
    HWND owned = Make(L"owned", WS_POPUP, main);
    HWND owned_child = Make(L"owned child", WS_CHILD, owned, 7);
    EXPECT_EQ(GetParent(child), main);
    EXPECT_EQ(GetParent(owned), main);  // a popup's owner
    EXPECT_EQ(GetWindow(owned, GW_OWNER), main);
    EXPECT_EQ(GetDlgItem(main, 5), child);
    EXPECT_EQ(GetDlgCtrlID(grandchild), 6);
    g_log.clear();
    g_names.clear();
    ASSERT_TRUE(DestroyWindow(main));
    // Owned windows go first and whole; then the window's WM_DESTROY before its children's,
    // and the children's WM_NCDESTROY before the window's.
    EXPECT_EQ(Sequence(WM_DESTROY), (std::vector<std::wstring>{L"owned", L"owned child", L"main",
                                                               L"child", L"grandchild"}));
    EXPECT_EQ(
        Sequence(WM_NCDESTROY),
        (std::vector<std::wstring>{L"owned child", L"owned", L"grandchild", L"child", L"main"}));
    for (HWND w : {main, child, grandchild, owned, owned_child})
        EXPECT_FALSE(IsWindow(w));
    MSG msg;
    ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), FALSE);
    EXPECT_EQ(msg.wParam, 7u);
}

TEST_F(Windows, CloseSizeShowAndText) {
    HWND w = Make(L"main", WS_OVERLAPPEDWINDOW);
    g_log.clear();
    // WM_SIZE on every size change, and only then.
    SetWindowPos(w, HWND_TOP, 50, 60, 400, 300, SWP_NOACTIVATE);
    SetWindowPos(w, HWND_TOP, 70, 80, 400, 300, SWP_NOACTIVATE);
    MoveWindow(w, 70, 80, 500, 300, TRUE);
    SetWindowPos(w, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER);
    EXPECT_EQ(Sequence(WM_SIZE).size(), 2u);
    EXPECT_EQ(Sequence(WM_MOVE).size(), 2u);
    RECT rc;
    GetWindowRect(w, &rc);
    EXPECT_EQ(rc.left, 70);
    EXPECT_EQ(rc.right, 570);

    EXPECT_FALSE(ShowWindow(w, SW_SHOW));
    EXPECT_TRUE(ShowWindow(w, SW_SHOW));
    EXPECT_TRUE(IsWindowVisible(w));
    EXPECT_TRUE(ShowWindow(w, SW_HIDE));
    EXPECT_EQ(Sequence(WM_SHOWWINDOW).size(), 2u);
    EXPECT_FALSE(EnableWindow(w, FALSE));
    EXPECT_TRUE(EnableWindow(w, TRUE));
    EXPECT_EQ(Sequence(WM_ENABLE).size(), 2u);

    EXPECT_TRUE(SetWindowTextW(w, L"renamed"));
    wchar_t text[4];
    EXPECT_EQ(GetWindowTextW(w, text, 4), 3);
    EXPECT_EQ(std::wstring(text), L"ren");
    EXPECT_EQ(GetWindowTextLengthW(w), 7);

    // WM_CLOSE's default handling destroys the window; a posted system close command too.
    PostMessageW(w, WM_SYSCOMMAND, SC_CLOSE, 0);
    Pump();
    EXPECT_FALSE(IsWindow(w));
    EXPECT_EQ(Sequence(WM_CLOSE).size(), 1u);
    EXPECT_FALSE(PostMessageW(w, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(Windows, QueueOrderQuitAndKeys) {
    HWND w = Make(L"main", WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    Pump();
    g_log.clear();
    PostMessageW(w, WM_USER + 1, 0, 0);
    PostQuitMessage(3);
    PostMessageW(w, WM_USER + 2, 0, 0);
    // The quit message comes after the posted messages.
    MSG msg;
    std::vector<UINT> got;
    while (GetMessageW(&msg, nullptr, 0, 0))
        got.push_back(msg.message);
    EXPECT_EQ(got, (std::vector<UINT>{WM_USER + 1, WM_USER + 2}));
    EXPECT_EQ(msg.wParam, 3u);

    // The key state follows the keyboard messages as they are taken from the queue.
    ASSERT_TRUE(platform::ui::PressKey(w, 'W', true));
    Pump();
    EXPECT_LT(g_ctrl_at_keydown, 0);
    EXPECT_GE(GetKeyState(VK_CONTROL), 0);
    ASSERT_TRUE(platform::ui::PressKey(w, 'W'));
    Pump();
    EXPECT_GE(g_ctrl_at_keydown, 0);
    // No input reaches a disabled window.
    EnableWindow(w, FALSE);
    EXPECT_FALSE(platform::ui::PressKey(w, 'W'));
    DestroyWindow(w);
}

TEST_F(Windows, Timers) {
    HWND w = Make(L"main", WS_OVERLAPPEDWINDOW);
    EXPECT_EQ(SetTimer(w, 9, 30, nullptr), 9u);
    g_log.clear();
    Pump(200);
    size_t ticks = Sequence(WM_TIMER).size();
    EXPECT_GE(ticks, 2u);
    EXPECT_LE(ticks, 7u);
    EXPECT_EQ(g_log.back().wparam, 9u);
    EXPECT_TRUE(KillTimer(w, 9));
    EXPECT_FALSE(KillTimer(w, 9));
    g_log.clear();
    Pump(100);
    EXPECT_TRUE(Sequence(WM_TIMER).empty());
    EXPECT_EQ(SetTimer(reinterpret_cast<HWND>(0x1234), 1, 10, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    // A window's timers go with it.
    SetTimer(w, 1, 10, nullptr);
    DestroyWindow(w);
    EXPECT_FALSE(KillTimer(w, 1));
}

TEST_F(Windows, SendingFromAnotherThreadRunsOnTheWindowsThread) {
    HWND w = Make(L"main", WS_OVERLAPPEDWINDOW);
    DWORD owner = GetCurrentThreadId();
    static DWORD seen;
    seen = 0;
    SetWindowLongPtrW(
        w, GWLP_WNDPROC,
        reinterpret_cast<LONG_PTR>(+[](HWND h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
            if (m == WM_USER) {
                seen = GetCurrentThreadId();
                return 42;
            }
            return DefWindowProcW(h, m, wp, lp);
        }));
    LRESULT result = 0;
    std::thread other([&] { result = SendMessageW(w, WM_USER, 0, 0); });
    MSG msg;
    while (!result) {
        PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
        Sleep(1);
    }
    other.join();
    EXPECT_EQ(result, 42);
    EXPECT_EQ(seen, owner);
    // Only the window's thread may destroy it.
    BOOL destroyed = TRUE;
    std::thread([&] { destroyed = DestroyWindow(w); }).join();
    EXPECT_FALSE(destroyed);
    DestroyWindow(w);
}

TEST_F(Windows, ButtonClicks) {
    HWND parent = Make(L"main", WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    HWND button = CreateWindowExW(0, L"BUTTON", L"Go", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, 0, 0,
                                  80, 30, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(44)),
                                  nullptr, nullptr);
    ASSERT_TRUE(button);
    Pump();
    g_log.clear();
    ASSERT_TRUE(platform::ui::Click(button));
    Pump();
    auto commands = Sequence(WM_COMMAND);
    ASSERT_EQ(commands.size(), 1u);
    const Logged* command = nullptr;
    for (const auto& l : g_log)
        if (l.message == WM_COMMAND)
            command = &l;
    EXPECT_EQ(LOWORD(command->wparam), 44);
    EXPECT_EQ(HIWORD(command->wparam), BN_CLICKED);
    EXPECT_EQ(command->lparam, reinterpret_cast<LPARAM>(button));
    // A disabled button, or a hidden one, takes no clicks.
    EnableWindow(button, FALSE);
    EXPECT_FALSE(platform::ui::Click(button));
    EnableWindow(button, TRUE);
    ShowWindow(parent, SW_HIDE);
    EXPECT_FALSE(platform::ui::Click(button));
    DestroyWindow(parent);
}

TEST_F(Windows, MessageBoxAnswers) {
    struct Case {
        const char* script;
        UINT type;
        int answer;
    } cases[] = {
        {"", MB_OK, IDOK},
        {"MessageBoxW Escape", MB_OK, IDOK},
        {"MessageBoxW Escape", MB_OKCANCEL, IDCANCEL},
        {"MessageBoxW Enter", MB_YESNO | MB_DEFBUTTON2, IDNO},
        {"MessageBoxW IDYES", MB_YESNO, IDYES},
        {"MessageBoxW 7", MB_YESNO, IDNO},
    };
    for (const auto& c : cases) {
        platform::ui::SetScript(c.script);
        EXPECT_EQ(MessageBoxW(nullptr, L"text", L"caption", c.type), c.answer) << c.script;
    }
    EXPECT_EQ(MessageBoxW(reinterpret_cast<HWND>(0x4321), L"t", L"c", MB_OK), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(Windows, TaskDialogCancellation) {
    TASKDIALOG_BUTTON buttons[] = {{10, L"A"}, {11, L"B"}};
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof(config);
    config.pszWindowTitle = L"Title";
    config.cButtons = 2;
    config.pButtons = buttons;
    config.nDefaultButton = 11;
    struct Case {
        const char* script;
        DWORD flags;
        DWORD common;
        int answer;
    } cases[] = {
        {"TaskDialogIndirect Escape Close Enter", 0, 0, 11},
        {"TaskDialogIndirect Space", 0, 0, 11},
        {"TaskDialogIndirect 10", 0, 0, 10},
        {"TaskDialogIndirect 99 Enter", 0, 0, 11},
        {"TaskDialogIndirect AltF4", TDF_ALLOW_DIALOG_CANCELLATION, 0, IDCANCEL},
        {"TaskDialogIndirect Escape", 0, TDCBF_CANCEL_BUTTON, IDCANCEL},
        {"", 0, 0, 11},
    };
    for (const auto& c : cases) {
        platform::ui::SetScript(c.script);
        config.dwFlags = c.flags;
        config.dwCommonButtons = c.common;
        int pressed = 0;
        EXPECT_EQ(TaskDialogIndirect(&config, &pressed, nullptr, nullptr), S_OK) << c.script;
        EXPECT_EQ(pressed, c.answer) << c.script;
    }
    config.cbSize = sizeof(config) + 1;
    int pressed = 0;
    EXPECT_EQ(TaskDialogIndirect(&config, &pressed, nullptr, nullptr), E_INVALIDARG);
}

TEST_F(Windows, ScriptStepWaitsForAFileWhileMessagesFlow) {
    test::TempDir dir;
    const std::string go = (dir / "go").string();
    platform::ui::SetScript("do wait-file " + go + "\ndo close TestWindow\n");
    HWND w = Make(L"waits", WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    ASSERT_TRUE(SetTimer(w, 5, 10, nullptr));
    MSG msg;
    int ticks = 0;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == WM_TIMER && ++ticks == 5)
            test::WriteFile(go, "");
        DispatchMessageW(&msg);
    }
    // The close came once the file existed, after the timer messages that made it.
    EXPECT_FALSE(IsWindow(w));
    int before_close = 0;
    for (const auto& l : g_log) {
        if (l.message == WM_CLOSE)
            break;
        before_close += l.message == WM_TIMER;
    }
    EXPECT_GE(before_close, 5);
    EXPECT_EQ(Sequence(WM_CLOSE).size(), 1u);
}

TEST_F(Windows, PrimaryMonitor) {
    RECT work{};
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
    EXPECT_EQ(work.right, 1920);
    EXPECT_EQ(work.bottom, 1032);
    platform::ui::SetScreen(1280, 800, RECT{0, 0, 1280, 760});
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
    EXPECT_EQ(work.bottom, 760);
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info));
    EXPECT_EQ(info.rcMonitor.right, 1280);
    EXPECT_EQ(info.rcWork.bottom, 760);
    EXPECT_EQ(info.dwFlags, static_cast<DWORD>(MONITORINFOF_PRIMARY));
    EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 800);
    // The process's DPI awareness is set once.
    EXPECT_TRUE(SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2));
    EXPECT_FALSE(SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(Windows, Drawing) {
    HWND w = CreateWindowExW(0, L"TestWindow", L"", WS_POPUP | WS_VISIBLE, 0, 0, 40, 30, nullptr,
                             nullptr, nullptr, nullptr);
    Pump();
    HDC dc = GetDC(w);
    // The class background (COLOR_WINDOW + 1) was painted.
    EXPECT_EQ(GetPixel(dc, 20, 15), RGB(255, 255, 255));
    HBRUSH brush = CreateSolidBrush(RGB(10, 20, 30));
    HPEN pen = CreatePen(PS_SOLID, 1, RGB(200, 0, 0));
    HGDIOBJ old_brush = SelectObject(dc, brush);
    HGDIOBJ old_pen = SelectObject(dc, pen);
    // GDI's figures leave out their right and bottom edges.
    EXPECT_TRUE(Rectangle(dc, 5, 5, 15, 15));
    EXPECT_EQ(GetPixel(dc, 5, 5), RGB(200, 0, 0));
    EXPECT_EQ(GetPixel(dc, 14, 14), RGB(200, 0, 0));
    EXPECT_EQ(GetPixel(dc, 10, 10), RGB(10, 20, 30));
    EXPECT_EQ(GetPixel(dc, 15, 15), RGB(255, 255, 255));
    // An object selected into a device context is not deleted.
    EXPECT_FALSE(DeleteObject(brush));
    SelectObject(dc, old_brush);
    SelectObject(dc, old_pen);
    EXPECT_TRUE(DeleteObject(brush));
    EXPECT_TRUE(DeleteObject(pen));
    EXPECT_FALSE(DeleteObject(brush));
    RECT rc{20, 0, 40, 30};
    EXPECT_EQ(FillRect(dc, &rc, reinterpret_cast<HBRUSH>(GetStockObject(BLACK_BRUSH))), 1);
    EXPECT_EQ(GetPixel(dc, 30, 20), RGB(0, 0, 0));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(255, 255, 255));
    EXPECT_GT(DrawTextW(dc, L"Hi", -1, &rc, DT_CENTER | DT_VCENTER | DT_SINGLELINE), 0);
    ReleaseDC(w, dc);
    DestroyWindow(w);
}

}  // namespace
