// Headless windows with Windows' message semantics: window classes (and the BUTTON class),
// synchronous creation and destruction messages in Windows' order, owned and child windows,
// placement with WM_WINDOWPOSCHANGED/WM_SIZE/WM_MOVE, per-thread message queues with sent,
// posted, quit, paint and timer messages in Windows' priority order, key state, focus, the
// primary monitor, and message boxes answered by the test script. A window's client area is a
// cairo surface that GDI draws on.
#include "ui_internal.h"

#include <platform/faults.h>
#include <platform/ui_test.h>

#include "resources_internal.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using platform::ToUtf8;
using platform::ui::JsonString;

// Keeps windows, classes, timers and per-thread queues in process tables and carries messages to
// window procedures. A loop takes messages with GetMessageW, which asks NextMessage and, when
// idle, runs a scripted step; DispatchMessageW then calls the procedure. Send calls a procedure of
// the same thread directly and passes other messages through the target thread's queue.
// ApplyPlacement handles moving, sizing and showing, and DestroyTree takes windows down. g_mutex
// guards the tables and a queue's own mutex its contents; both are released before procedures run,
// so code must look a window up again afterwards.
int64_t NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Changes A to Z only; other letters stay as they are, so class names that differ in the case of
// such a letter are different classes.
std::wstring Lower(const std::wstring& text) {
    std::wstring out = text;
    for (wchar_t& c : out) {
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    return out;
}

// ---------------------------------------------------------------- classes and windows

struct WndClass {
    std::wstring name;
    UINT style = 0;
    WNDPROC proc = nullptr;
    // Counted in bytes; CreateWindowExW turns it into 8-byte slots.
    int window_extra = 0;
    HINSTANCE instance = nullptr;
    HICON icon = nullptr;
    HCURSOR cursor = nullptr;
    // When null, the default WM_ERASEBKGND paints nothing and returns 0.
    HBRUSH background = nullptr;
    ATOM atom = 0;
};

// Held by shared pointers: a function that still has one can read the object after the window was
// removed from g_windows. Only a new Find tells whether the window still exists.
struct Window {
    HWND hwnd = nullptr;
    std::shared_ptr<WndClass> cls;
    // Copied from the class at creation, so replacing it through GWLP_WNDPROC changes this window
    // and not its class.
    WNDPROC proc = nullptr;
    DWORD style = 0;
    DWORD ex_style = 0;
    std::wstring text;
    HWND parent = nullptr;  // child windows
    HWND owner = nullptr;   // top-level windows
    UINT_PTR id = 0;
    HINSTANCE instance = nullptr;
    int x = 0, y = 0, w = 0, h = 0;  // child: relative to the parent's client area; else screen
    bool visible = false;
    // The window's own flag; AllEnabled also takes the parents into account.
    bool enabled = true;
    // Set before the first destruction message, so that a nested DestroyWindow returns at once and
    // searches pass over the window.
    bool destroying = false;
    DWORD thread = 0;
    LONG_PTR user_data = 0;
    std::vector<LONG_PTR> extra;
    HFONT font = nullptr;
    std::vector<HWND> children;  // in creation order
    // WM_PAINT is made from this flag and not queued. It stays due until BeginPaint clears the
    // flag.
    bool invalid = false;
    bool erase = false;
    // Owned by the window, made on demand by SurfaceOf and dropped when the size changes or the
    // window is freed.
    cairo_surface_t* surface = nullptr;
    bool pressed = false;  // BUTTON state
    bool hot = false;
};

// One message sent across threads, shared by the sender and the receiving queue. result and done
// are written under the receiving queue's mutex, and result counts only once done is true.
struct Sent {
    HWND hwnd;
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
    LRESULT result = 0;
    bool done = false;
};

struct Queue {
    DWORD thread = 0;
    std::mutex mutex;
    // Serves two kinds of waiters: the owning thread waiting for messages, and other threads
    // waiting for a message they sent to be done.
    std::condition_variable cv;
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<Sent>> sent;
    // A flag instead of a queued message, so that WM_QUIT comes after the posted messages that
    // match.
    bool quit = false;
    int quit_code = 0;
    bool alive = true;
    // Bit 0x80 says the key is down, bit 0x01 is its toggle state. It follows the messages the
    // thread has taken from its queue, not those still waiting.
    BYTE keys[256] = {};
    // Work other stand-in areas run on this thread (web view callbacks), by the id its posted
    // message carries.
    std::unordered_map<WPARAM, std::function<void()>> tasks;
    WPARAM next_task = 1;
};

// The hidden window that carries task messages, as a runtime's own message window does.
const HWND kTaskWindow = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x1F000));
// DispatchMessageW recognises a task by this number together with kTaskWindow and then calls no
// window procedure.
const UINT kTaskMessage = 0x7FF1;

struct Timer {
    HWND hwnd;
    UINT_PTR id;
    UINT interval;
    TIMERPROC proc;
    // In milliseconds of the monotonic clock, as NowMs returns them.
    int64_t due;
    DWORD thread;
};

// Recursive because Find locks it again inside functions that already hold it.
std::recursive_mutex g_mutex;  // the tables below; never held while a window procedure runs
std::map<std::wstring, std::shared_ptr<WndClass>> g_classes;  // by lower-case name
ATOM g_next_atom = 0xC000;
std::unordered_map<uintptr_t, std::shared_ptr<Window>> g_windows;
std::vector<HWND> g_top_level;  // creation order
// Goes up by 4 for each window and is not wound back, so the handle of a destroyed window is not
// given to a later one. It starts above kTaskWindow, which therefore cannot match a real window.
uintptr_t g_next_hwnd = 0x20000;
std::unordered_map<DWORD, std::shared_ptr<Queue>> g_queues;
std::vector<Timer> g_timers;
UINT_PTR g_next_thread_timer = 0x7FF0;
HWND g_focus = nullptr;
HWND g_foreground = nullptr;
HWND g_capture = nullptr;
int g_cascade = 0;
// 0 means not yet set; the accepted contexts are negative numbers, so none of them looks like 0.
std::atomic<int> g_dpi_set{0};
platform::ui::WindowPictureProvider g_picture_provider;
platform::ui::WebViewKeyHandler g_webview_key;

struct Screen {
    int width = 1920, height = 1080;
    RECT work{0, 0, 1920, 1032};
};
Screen g_screen;
bool g_screen_read = false;

// Reads the environment once, on first use, unless SetScreen was called before. Text that does not
// parse leaves the values as they were.
Screen& CurrentScreen() {
    std::lock_guard lock(g_mutex);
    if (!g_screen_read) {
        g_screen_read = true;
        if (const char* s = std::getenv("PLATFORM_SCREEN")) {
            int w = 0, h = 0;
            if (std::sscanf(s, "%dx%d", &w, &h) == 2 && w > 0 && h > 0) {
                g_screen.width = w;
                g_screen.height = h;
                // A new screen size makes the whole screen the work area: "1280x720" gives {0, 0,
                // 1280, 720}. The work area variable is read afterwards so that it can narrow
                // this.
                g_screen.work = {0, 0, w, h};
            }
        }
        if (const char* s = std::getenv("PLATFORM_WORK_AREA")) {
            int l, t, r, b;
            if (std::sscanf(s, "%d,%d,%d,%d", &l, &t, &r, &b) == 4)
                g_screen.work = {l, t, r, b};
        }
    }
    return g_screen;
}

// Without create, a null result means the thread has no queue and cannot receive messages.
std::shared_ptr<Queue> QueueOf(DWORD thread, bool create) {
    std::lock_guard lock(g_mutex);
    auto it = g_queues.find(thread);
    if (it != g_queues.end())
        return it->second;
    if (!create)
        return nullptr;
    auto queue = std::make_shared<Queue>();
    queue->thread = thread;
    g_queues.emplace(thread, queue);
    return queue;
}

// The calling thread's queue, made on first use and marked dead when the thread ends.
struct ThreadQueueHolder {
    std::shared_ptr<Queue> queue;
    // Ends the waits of threads that sent messages here: their messages are marked done with
    // result 0. alive changes under the same mutex, so Send either sees the queue as dead or has
    // its message finished here. The mutex is released before g_mutex is taken.
    ~ThreadQueueHolder() {
        if (!queue)
            return;
        {
            std::lock_guard lock(queue->mutex);
            queue->alive = false;
            for (auto& s : queue->sent)
                s->done = true;
        }
        queue->cv.notify_all();
        std::lock_guard lock(g_mutex);
        g_queues.erase(queue->thread);
    }
};

std::shared_ptr<Queue> MyQueue() {
    thread_local ThreadQueueHolder holder;
    if (!holder.queue)
        holder.queue = QueueOf(GetCurrentThreadId(), true);
    return holder.queue;
}

std::shared_ptr<Window> Find(HWND hwnd) {
    std::lock_guard lock(g_mutex);
    auto it = g_windows.find(reinterpret_cast<uintptr_t>(hwnd));
    return it == g_windows.end() ? nullptr : it->second;
}

// For API calls that report a bad handle through the last error; Find leaves the last error alone.
std::shared_ptr<Window> FindOrFail(HWND hwnd) {
    auto window = Find(hwnd);
    if (!window)
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return window;
}

// Frame thickness and caption height of a style, at 96 DPI.
void FrameOf(DWORD style, int* frame, int* caption) {
    *frame = 0;
    *caption = 0;
    // A child gets at most a border of 1 and no caption, whatever its other style bits say.
    if (style & WS_CHILD) {
        if (style & WS_BORDER)
            *frame = 1;
        return;
    }
    if (style & WS_THICKFRAME)
        *frame = 8;
    else if (style & WS_DLGFRAME)
        *frame = 3;
    else if (style & WS_BORDER)
        *frame = 1;
    // WS_CAPTION consists of the bits WS_BORDER and WS_DLGFRAME, so both must be set. A test for
    // nonzero would give a caption to a window with only a border.
    if ((style & WS_CAPTION) == WS_CAPTION)
        *caption = 23;
}

// A window of 800 by 600 with a thick frame and a caption has a client area of 784 by 561: 600 - 2
// * 8 - 23. Windows smaller than their frame get 0, not a negative size.
void ClientSize(const Window& w, int* cw, int* ch) {
    int frame, caption;
    FrameOf(w.style, &frame, &caption);
    *cw = std::max(0, w.w - 2 * frame);
    *ch = std::max(0, w.h - 2 * frame - caption);
}

// The screen position of a window's client origin.
POINT ClientOrigin(HWND hwnd) {
    POINT p{0, 0};
    // Adds up position and frame from the window to its top-level ancestor. A borderless child at
    // (10, 20) in a window at (100, 50) with frame 8 and caption 23 starts at (118, 101). An
    // unknown handle gives (0, 0).
    for (auto w = Find(hwnd); w;) {
        int frame, caption;
        FrameOf(w->style, &frame, &caption);
        p.x += w->x + frame;
        p.y += w->y + frame + caption;
        w = (w->style & WS_CHILD) ? Find(w->parent) : nullptr;
    }
    return p;
}

// A child counts as visible only when its whole chain of parents is. An unknown handle gives true
// because the loop does not run, so callers check that the window exists.
bool AllVisible(HWND hwnd) {
    for (auto w = Find(hwnd); w; w = (w->style & WS_CHILD) ? Find(w->parent) : nullptr) {
        if (!w->visible)
            return false;
    }
    return true;
}

// Like AllVisible, this climbs through the parents and gives true for an unknown handle.
bool AllEnabled(HWND hwnd) {
    for (auto w = Find(hwnd); w; w = (w->style & WS_CHILD) ? Find(w->parent) : nullptr) {
        if (!w->enabled)
            return false;
    }
    return true;
}

// Only drops the old surface; the next SurfaceOf makes one in the new size.
void ReplaceSurface(Window& w) {
    if (w.surface) {
        cairo_surface_destroy(w.surface);
        w.surface = nullptr;
    }
}

cairo_surface_t* SurfaceOf(Window& w) {
    if (!w.surface) {
        int cw, ch;
        ClientSize(w, &cw, &ch);
        // At least 1 by 1, so that a window without client area still has something to draw on.
        // The window keeps ownership of the surface returned.
        w.surface =
            cairo_image_surface_create(CAIRO_FORMAT_RGB24, std::max(cw, 1), std::max(ch, 1));
    }
    return w.surface;
}

void Invalidate(HWND hwnd, bool erase) {
    std::lock_guard lock(g_mutex);
    if (auto w = Find(hwnd)) {
        w->invalid = true;
        // A request to erase stays until BeginPaint, even if a later call does not ask for it.
        w->erase = w->erase || erase;
    }
    if (auto w = Find(hwnd)) {
        // Wakes the window's thread so that its loop finds the paint without sitting out its wait.
        if (auto q = QueueOf(w->thread, false))
            q->cv.notify_all();
    }
}

LRESULT CallProc(WNDPROC proc, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    return proc ? proc(hwnd, message, wparam, lparam) : 0;
}

// Runs the sent messages waiting for this thread; true when one ran.
bool ProcessSent(const std::shared_ptr<Queue>& queue) {
    bool any = false;
    for (;;) {
        std::shared_ptr<Sent> sent;
        {
            // The lock covers only the removal. The procedure runs without it, since it may post
            // or send to this same queue.
            std::lock_guard lock(queue->mutex);
            if (queue->sent.empty())
                return any;
            sent = queue->sent.front();
            queue->sent.pop_front();
        }
        // The window may have been destroyed after the message was sent; the sender then gets 0.
        auto w = Find(sent->hwnd);
        LRESULT result =
            w ? CallProc(w->proc, sent->hwnd, sent->message, sent->wparam, sent->lparam) : 0;
        {
            std::lock_guard lock(queue->mutex);
            sent->result = result;
            sent->done = true;
        }
        // The sender sleeps on this queue's condition variable, not on its own.
        queue->cv.notify_all();
        any = true;
    }
}

LRESULT Send(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

// The caller holds the queue's mutex and has just removed msg from the queue.
void UpdateKeyState(const std::shared_ptr<Queue>& queue, const MSG& msg) {
    if (msg.message < WM_KEYDOWN || msg.message > WM_SYSKEYUP || msg.message == WM_CHAR ||
        msg.message == WM_SYSCHAR)
        return;
    bool down = msg.message == WM_KEYDOWN || msg.message == WM_SYSKEYDOWN;
    auto set = [&](size_t vk) {
        if (vk >= 256)
            return;
        if (down) {
            // The toggle bit flips when a key goes from up to down, so repeated key-down messages
            // leave it alone. From 0 a press gives 0x81, the release 0x01, and the next press
            // 0x80.
            if (!(queue->keys[vk] & 0x80))
                queue->keys[vk] ^= 0x01;
            queue->keys[vk] |= 0x80;
        } else {
            queue->keys[vk] &= static_cast<BYTE>(~0x80);
        }
    };
    size_t vk = static_cast<size_t>(msg.wParam);
    set(vk);
    // The message does not say which side was pressed, so the left key is marked as well.
    if (vk == VK_CONTROL)
        set(VK_LCONTROL);
    if (vk == VK_SHIFT)
        set(VK_LSHIFT);
}

// Two zeros mean no limit on the message number. The window filter wants the exact window;
// messages of its children do not match.
bool Matches(const MSG& msg, HWND filter, UINT min, UINT max) {
    if (filter && msg.hwnd != filter)
        return false;
    if (min == 0 && max == 0)
        return true;
    return msg.message >= min && msg.message <= max;
}

bool RunScriptAction(const std::string& action);

// Queues a message for a thread; false with the last error set when the thread has no queue.
bool PostTo(DWORD thread, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    // The calling thread gets a queue if it has none. Another thread must already have one, as a
    // message for it could not be kept.
    auto queue = thread == GetCurrentThreadId() ? MyQueue() : QueueOf(thread, false);
    if (!queue) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return false;
    }
    {
        std::lock_guard lock(queue->mutex);
        queue->posted.push_back(
            MSG{hwnd, message, wparam, lparam, static_cast<DWORD>(NowMs()), {}});
    }
    queue->cv.notify_all();
    return true;
}

// One message for the calling thread in Windows' order: sent messages are run on the way,
// then posted messages, the quit message, paint and timers. False when none is due.
bool NextMessage(const std::shared_ptr<Queue>& queue, MSG* msg, HWND filter, UINT min, UINT max,
                 bool remove, int64_t* next_due) {
    // Sent messages run here inside the call and are not returned to the caller. They come first,
    // and whatever the filter says, because their senders are blocked.
    ProcessSent(queue);
    {
        std::lock_guard lock(queue->mutex);
        // Takes the oldest message that matches and leaves those it skips in their order.
        for (auto it = queue->posted.begin(); it != queue->posted.end(); ++it) {
            if (!Matches(*it, filter, min, max))
                continue;
            *msg = *it;
            if (remove) {
                queue->posted.erase(it);
                // Key state moves on only when the message is really taken; a look without removal
                // must not press the key.
                UpdateKeyState(queue, *msg);
            }
            return true;
        }
        // Reached when no posted message matches. The window filter is left out on purpose, since
        // the quit message belongs to the thread and not to a window.
        if (queue->quit && Matches(MSG{nullptr, WM_QUIT, 0, 0, 0, {}}, nullptr, min, max)) {
            *msg = MSG{};
            msg->message = WM_QUIT;
            msg->wParam = static_cast<WPARAM>(queue->quit_code);
            if (remove)
                queue->quit = false;
            return true;
        }
    }
    // Paint and timers are read from the tables, so the queue's mutex has been given back before
    // this lock is taken.
    std::lock_guard lock(g_mutex);
    for (HWND top : std::vector<HWND>(g_top_level)) {
        // Parents before children, as Windows paints them.
        std::vector<HWND> order{top};
        for (size_t i = 0; i < order.size(); ++i) {
            // The list grows while the loop walks it, which adds the descendants level by level.
            if (auto w = Find(order[i]))
                order.insert(order.end(), w->children.begin(), w->children.end());
        }
        for (HWND hwnd : order) {
            auto w = Find(hwnd);
            // Nothing is cleared here, even with remove set: a window whose procedure does not
            // call BeginPaint gets WM_PAINT again on the next call.
            if (w && w->thread == queue->thread && w->invalid && AllVisible(hwnd)) {
                MSG paint{hwnd, WM_PAINT, 0, 0, 0, {}};
                if (Matches(paint, filter, min, max)) {
                    *msg = paint;
                    return true;
                }
            }
        }
    }
    int64_t now = NowMs();
    for (auto& t : g_timers) {
        if (t.thread != queue->thread)
            continue;
        MSG timer{t.hwnd, WM_TIMER, t.id, reinterpret_cast<LPARAM>(t.proc), 0, {}};
        if (t.due <= now && Matches(timer, filter, min, max)) {
            *msg = timer;
            msg->time = static_cast<DWORD>(now);
            // Counts from now and not from the old due time, so a late loop gets one message
            // instead of a burst. With an interval of 100, a timer due at 1000 and taken at 1350
            // is next due at 1450.
            if (remove)
                t.due = now + t.interval;
            return true;
        }
        // Collects the earliest due time of the timers passed over, -1 meaning none yet, so that
        // GetMessageW can limit its sleep.
        if (next_due && (*next_due < 0 || t.due < *next_due))
            *next_due = t.due;
    }
    return false;
}

// ---------------------------------------------------------------- window procedures

void DestroyTree(HWND hwnd);

LRESULT DefaultProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_NCCREATE: {
            auto* cs = reinterpret_cast<CREATESTRUCTW*>(lparam);
            // The title becomes the window's text here and nowhere else during creation. A
            // procedure that handles WM_NCCREATE without passing it on leaves the text empty.
            if (cs && cs->lpszName) {
                std::lock_guard lock(g_mutex);
                if (auto w = Find(hwnd))
                    w->text = cs->lpszName;
            }
            // Zero would make CreateWindowExW give the window up.
            return TRUE;
        }
        case WM_CLOSE:
            DestroyWindow(hwnd);
            return 0;
        case WM_SYSCOMMAND:
            // The low four bits of the command are not part of it and are masked off before the
            // comparison.
            if ((wparam & 0xFFF0) == SC_CLOSE)
                Send(hwnd, WM_CLOSE, 0, 0);
            return 0;
        case WM_SYSKEYDOWN:
            // Bit 29 of lparam says that Alt was down. The key may arrive at a child, so the loop
            // climbs to the top-level window.
            if (wparam == VK_F4 && (lparam & (1 << 29))) {
                auto w = Find(hwnd);
                HWND top = hwnd;
                while (w && (w->style & WS_CHILD)) {
                    top = w->parent;
                    w = Find(top);
                }
                // Posted, not sent, so that the window closes on a later turn of the loop and not
                // in the middle of the key message.
                PostMessageW(top, WM_SYSCOMMAND, SC_CLOSE, 0);
            }
            return 0;
        case WM_ERASEBKGND: {
            auto w = Find(hwnd);
            if (!w || !w->cls || !w->cls->background)
                return 0;
            RECT rc;
            GetClientRect(hwnd, &rc);
            FillRect(reinterpret_cast<HDC>(wparam), &rc, w->cls->background);
            return 1;
        }
        case WM_PAINT: {
            PAINTSTRUCT ps;
            // BeginPaint clears the invalid flag. Without this pair a window that does not handle
            // WM_PAINT would be offered it endlessly.
            BeginPaint(hwnd, &ps);
            EndPaint(hwnd, &ps);
            return 0;
        }
        case WM_SETTEXT: {
            std::lock_guard lock(g_mutex);
            auto w = Find(hwnd);
            if (!w)
                return FALSE;
            w->text = lparam ? reinterpret_cast<LPCWSTR>(lparam) : L"";
            return TRUE;
        }
        case WM_GETTEXT: {
            auto w = Find(hwnd);
            // wparam is the buffer's size with the terminator, so 0 leaves no room even for that
            // and would wrap in the subtraction below.
            if (!w || wparam == 0 || !lparam)
                return 0;
            std::wstring text;
            {
                std::lock_guard lock(g_mutex);
                text = w->text;
            }
            // Cuts the text to fit: "Hello" with wparam 4 is copied as "Hel", and the result is 3,
            // without the terminator.
            size_t n = std::min<size_t>(text.size(), wparam - 1);
            auto* out = reinterpret_cast<LPWSTR>(lparam);
            std::copy_n(text.begin(), n, out);
            out[n] = 0;
            return static_cast<LRESULT>(n);
        }
        case WM_GETTEXTLENGTH: {
            std::lock_guard lock(g_mutex);
            auto w = Find(hwnd);
            return w ? static_cast<LRESULT>(w->text.size()) : 0;
        }
        case WM_SETFONT: {
            {
                std::lock_guard lock(g_mutex);
                if (auto w = Find(hwnd))
                    w->font = reinterpret_cast<HFONT>(wparam);
            }
            // The low word of lparam asks for a redraw with the new font.
            if (LOWORD(lparam))
                Invalidate(hwnd, true);
            return 0;
        }
        case WM_GETFONT: {
            std::lock_guard lock(g_mutex);
            auto w = Find(hwnd);
            return w ? reinterpret_cast<LRESULT>(w->font) : 0;
        }
        case WM_WINDOWPOSCHANGED: {
            auto* pos = reinterpret_cast<WINDOWPOS*>(lparam);
            if (!pos)
                return 0;
            // WM_MOVE and WM_SIZE come from here after a placement. A procedure that keeps
            // WM_WINDOWPOSCHANGED to itself gets neither. ApplyPlacement has already set the flags
            // for whatever did not change.
            if (!(pos->flags & SWP_NOMOVE)) {
                POINT origin = ClientOrigin(hwnd);
                auto w = Find(hwnd);
                // A child's WM_MOVE gives its position in the parent's client area, so the
                // parent's origin is taken off.
                if (w && (w->style & WS_CHILD) && w->parent) {
                    POINT parent = ClientOrigin(w->parent);
                    origin.x -= parent.x;
                    origin.y -= parent.y;
                }
                Send(hwnd, WM_MOVE, 0, MAKELPARAM(origin.x, origin.y));
            }
            if (!(pos->flags & SWP_NOSIZE)) {
                RECT rc;
                GetClientRect(hwnd, &rc);
                Send(hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(rc.right, rc.bottom));
            }
            return 0;
        }
        default:
            return 0;
    }
}

// The BUTTON class: push buttons that report clicks to their parent, owner-drawn when asked.
LRESULT CALLBACK ButtonProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    // This pointer keeps the button's state readable to the end of the call, even if the parent
    // destroys the button while it handles the click.
    auto w = Find(hwnd);
    if (!w)
        return 0;
    // Mouse points are in client coordinates and signed: to the left of or above the button they
    // are negative.
    auto inside = [&](LPARAM point) {
        RECT rc;
        GetClientRect(hwnd, &rc);
        int x = GET_X_LPARAM(point), y = GET_Y_LPARAM(point);
        return x >= 0 && y >= 0 && x < rc.right && y < rc.bottom;
    };
    auto click = [&] {
        HWND parent = w->parent;
        Send(parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(w->id), BN_CLICKED),
             reinterpret_cast<LPARAM>(hwnd));
    };
    switch (message) {
        case WM_ERASEBKGND:
            // WM_PAINT covers the whole button, so a separate erase is reported as done.
            return 1;
        case WM_PAINT: {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(hwnd, &ps);
            RECT rc;
            GetClientRect(hwnd, &rc);
            UINT state = 0;
            if (!w->enabled)
                state |= ODS_DISABLED;
            if (w->pressed)
                state |= ODS_SELECTED;
            if (g_focus == hwnd)
                state |= ODS_FOCUS;
            if (w->hot)
                state |= ODS_HOTLIGHT;
            // The button's font (WM_SETFONT) is selected into the device context it hands out.
            HGDIOBJ previous_font = w->font ? SelectObject(dc, w->font) : nullptr;
            if ((w->style & BS_TYPEMASK) == BS_OWNERDRAW) {
                DRAWITEMSTRUCT item{};
                item.CtlType = ODT_BUTTON;
                item.CtlID = static_cast<UINT>(w->id);
                item.itemAction = ODA_DRAWENTIRE;
                item.itemState = state;
                item.hwndItem = hwnd;
                item.hDC = dc;
                item.rcItem = rc;
                // Sent, not posted: item lives on this stack and the device context ends with
                // EndPaint, so the parent has to draw before this returns.
                Send(w->parent, WM_DRAWITEM, w->id, reinterpret_cast<LPARAM>(&item));
            } else {
                FillRect(dc, &rc, GetSysColorBrush(COLOR_BTNFACE));
                std::wstring text;
                {
                    std::lock_guard lock(g_mutex);
                    text = w->text;
                }
                DrawTextW(dc, text.c_str(), -1, &rc, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
            }
            // The old font goes back in while the device context still exists; EndPaint releases
            // it.
            if (previous_font)
                SelectObject(dc, previous_font);
            EndPaint(hwnd, &ps);
            return 0;
        }
        case WM_LBUTTONDOWN:
            w->pressed = true;
            SetFocus(hwnd);
            // Capture records that the button wants the mouse until it is released; WM_LBUTTONUP
            // gives it back.
            SetCapture(hwnd);
            Invalidate(hwnd, false);
            return 0;
        case WM_LBUTTONUP:
            // A release without a press on this button is no click.
            if (!w->pressed)
                return 0;
            w->pressed = false;
            ReleaseCapture();
            Invalidate(hwnd, false);
            // Letting go outside the button cancels the click. The button's state is settled
            // before this, because the parent may do anything in its handler, including destroying
            // the button.
            if (inside(lparam))
                click();
            return 0;
        case WM_MOUSEMOVE:
            // Redraws on the first move only; further moves over a hot button change nothing.
            if (!w->hot) {
                w->hot = true;
                Invalidate(hwnd, false);
            }
            return 0;
        case WM_MOUSELEAVE:
            if (w->hot) {
                w->hot = false;
                Invalidate(hwnd, false);
            }
            return 0;
        case WM_KEYDOWN:
            // The space bar presses on the way down and clicks on the way up, like the mouse.
            if (wparam == VK_SPACE) {
                w->pressed = true;
                Invalidate(hwnd, false);
            }
            return 0;
        case WM_KEYUP:
            if (wparam == VK_SPACE && w->pressed) {
                w->pressed = false;
                Invalidate(hwnd, false);
                click();
            }
            return 0;
        case WM_SETFOCUS:
        case WM_KILLFOCUS:
        case WM_ENABLE:
            Invalidate(hwnd, false);
            return 0;
        case WM_SETTEXT: {
            // The text is stored first; the redraw requested afterwards then shows the new one.
            LRESULT r = DefaultProc(hwnd, message, wparam, lparam);
            Invalidate(hwnd, true);
            return r;
        }
        default:
            return DefaultProc(hwnd, message, wparam, lparam);
    }
}

// Lives outside g_classes, so the class exists without registration. The static is built once, on
// first use, and each call returns the same object, which UnregisterClassW relies on when it
// compares pointers.
std::shared_ptr<WndClass> ButtonClass() {
    static auto cls = [] {
        auto c = std::make_shared<WndClass>();
        c->name = L"BUTTON";
        c->proc = &ButtonProc;
        c->atom = 0xC0FF;
        return c;
    }();
    return cls;
}

std::shared_ptr<WndClass> FindClass(LPCWSTR name) {
    std::lock_guard lock(g_mutex);
    // A class can be named by the atom that registration returned, passed in place of the pointer.
    // It must be told apart before the value is read as text.
    if (IS_INTRESOURCE(name)) {
        ATOM atom = static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name));
        for (auto& [key, cls] : g_classes) {
            if (cls->atom == atom)
                return cls;
        }
        return nullptr;
    }
    // Registered classes are looked up first, then the built-in button; RegisterClassExW refuses
    // that name, so the two cannot clash.
    auto it = g_classes.find(Lower(name));
    if (it != g_classes.end())
        return it->second;
    if (Lower(name) == L"button")
        return ButtonClass();
    return nullptr;
}

// Returns finished JSON: a quoted name, or null when there is no such window.
std::string ClassNameOf(HWND hwnd) {
    auto w = Find(hwnd);
    return w && w->cls ? JsonString(w->cls->name.c_str()) : "null";
}

// The title is passed in because w.text is still empty at this time; WM_NCCREATE fills it. The
// style recorded lacks WS_VISIBLE, which CreateWindowExW holds back, and the position and size are
// those after CW_USEDEFAULT was resolved.
void RecordWindow(const Window& w, LPCWSTR title) {
    std::string json =
        "{\"kind\":\"CreateWindowExW\",\"class\":" + JsonString(w.cls->name.c_str()) +
        ",\"title\":" + JsonString(title ? title : L"") + ",\"style\":" + std::to_string(w.style) +
        ",\"exstyle\":" + std::to_string(w.ex_style) + ",\"x\":" + std::to_string(w.x) +
        ",\"y\":" + std::to_string(w.y) + ",\"width\":" + std::to_string(w.w) +
        ",\"height\":" + std::to_string(w.h) + ",\"parent\":" + ClassNameOf(w.parent) +
        ",\"owner\":" + ClassNameOf(w.owner) + ",\"id\":" + std::to_string(w.id) + "}";
    platform::ui::Record(json);
}

void ApplyPlacement(HWND hwnd, int x, int y, int cx, int cy, UINT flags, HWND insert_after);

// ---------------------------------------------------------------- sending

LRESULT Send(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    // An unknown window gives 0 with the last error set, which callers cannot tell from a
    // procedure's own 0 by the result alone.
    auto w = Find(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // Within a thread this is a plain call: it does not wait its turn behind queued messages.
    if (w->thread == GetCurrentThreadId())
        return CallProc(w->proc, hwnd, message, wparam, lparam);
    // Another thread's window: the message runs on that thread, which takes it in its message
    // loop; this thread meanwhile runs what is sent to it.
    auto target = QueueOf(w->thread, false);
    if (!target)
        return 0;
    // Shared, so that the message outlives whichever side finishes with it first.
    auto sent = std::make_shared<Sent>(Sent{hwnd, message, wparam, lparam});
    {
        std::lock_guard lock(target->mutex);
        // Tested under the mutex that the ending thread takes to clear it, so no message is added
        // after the last ones were marked done.
        if (!target->alive)
            return 0;
        target->sent.push_back(sent);
    }
    target->cv.notify_all();
    auto mine = MyQueue();
    for (;;) {
        {
            std::unique_lock lock(target->mutex);
            // The sleep is short because messages for this thread arrive at its own queue and do
            // not wake this wait. Between two sleeps ProcessSent answers them; without that, two
            // threads sending to each other would both wait forever.
            if (target->cv.wait_for(lock, std::chrono::milliseconds(5), [&] { return sent->done; }))
                return sent->result;
        }
        ProcessSent(mine);
    }
}

// ---------------------------------------------------------------- destruction

void CollectDestroy(HWND hwnd) {
    // Owned windows first, each destroyed whole.
    std::vector<HWND> owned;
    {
        // Collects the handles under the lock and destroys after releasing it, since destruction
        // runs window procedures and changes g_top_level.
        std::lock_guard lock(g_mutex);
        for (HWND top : g_top_level) {
            auto w = Find(top);
            if (w && w->owner == hwnd && !w->destroying)
                owned.push_back(top);
        }
    }
    for (HWND o : owned)
        DestroyTree(o);
}

// The parent hears WM_DESTROY before its children. The child list is read after that message, so
// children the handler has already destroyed are left out.
void SendDestroy(HWND hwnd) {
    Send(hwnd, WM_DESTROY, 0, 0);
    std::vector<HWND> children;
    if (auto w = Find(hwnd))
        children = w->children;
    for (HWND c : children)
        SendDestroy(c);
}

// Runs the other way round from SendDestroy: children are freed first, so a parent's WM_NCDESTROY
// comes when they are gone.
void SendNcDestroyAndFree(HWND hwnd) {
    std::vector<HWND> children;
    if (auto w = Find(hwnd))
        children = w->children;
    for (HWND c : children)
        SendNcDestroyAndFree(c);
    // The last message the window gets. It must go out while the handle is still in g_windows, as
    // Send finds the procedure there.
    Send(hwnd, WM_NCDESTROY, 0, 0);
    std::lock_guard lock(g_mutex);
    auto w = Find(hwnd);
    // The handler may have freed the window itself, and then nothing is left to take out of the
    // tables.
    if (!w)
        return;
    if (w->parent) {
        if (auto p = Find(w->parent)) {
            auto& list = p->children;
            list.erase(std::remove(list.begin(), list.end(), hwnd), list.end());
        }
    }
    g_top_level.erase(std::remove(g_top_level.begin(), g_top_level.end(), hwnd), g_top_level.end());
    // Timers, focus, foreground and capture refer to the window by handle; they are cleared here
    // so that none of them names a window that no longer exists.
    g_timers.erase(std::remove_if(g_timers.begin(), g_timers.end(),
                                  [&](const Timer& t) { return t.hwnd == hwnd; }),
                   g_timers.end());
    if (g_focus == hwnd)
        g_focus = nullptr;
    if (g_foreground == hwnd)
        g_foreground = nullptr;
    if (g_capture == hwnd)
        g_capture = nullptr;
    ReplaceSurface(*w);
    g_windows.erase(reinterpret_cast<uintptr_t>(hwnd));
}

// Marks the descendants as well, so that a handler that destroys a child during the teardown gets
// TRUE back without starting a second one.
void MarkDestroying(HWND hwnd) {
    std::lock_guard lock(g_mutex);
    auto w = Find(hwnd);
    if (!w)
        return;
    w->destroying = true;
    for (HWND c : w->children)
        MarkDestroying(c);
}

// The order matters: mark, destroy the owned windows, hide, then WM_DESTROY through the tree from
// the top and WM_NCDESTROY from the bottom. Marking comes first because each later step can run
// window procedures that call DestroyWindow again.
void DestroyTree(HWND hwnd) {
    MarkDestroying(hwnd);
    CollectDestroy(hwnd);
    auto w = Find(hwnd);
    if (w && w->visible) {
        SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
                     SWP_HIDEWINDOW | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    SendDestroy(hwnd);
    SendNcDestroyAndFree(hwnd);
}

// ---------------------------------------------------------------- placement

void ApplyPlacement(HWND hwnd, int x, int y, int cx, int cy, UINT flags, HWND insert_after) {
    // The handler of WM_WINDOWPOSCHANGING may edit this structure. Position, size and flags are
    // therefore read from pos below and not from the parameters.
    WINDOWPOS pos{hwnd, insert_after, x, y, cx, cy, flags};
    if (!(flags & SWP_NOSENDCHANGING))
        Send(hwnd, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&pos));
    bool moved = false, sized = false, shown = false;
    {
        std::lock_guard lock(g_mutex);
        auto w = Find(hwnd);
        // The handler may also have destroyed the window.
        if (!w)
            return;
        // A move to the same place is not a move: moved stays false and no WM_MOVE follows.
        if (!(pos.flags & SWP_NOMOVE) && (pos.x != w->x || pos.y != w->y)) {
            w->x = pos.x;
            w->y = pos.y;
            moved = true;
        }
        if (!(pos.flags & SWP_NOSIZE)) {
            int ncx = std::max(0, pos.cx), ncy = std::max(0, pos.cy);
            if (ncx != w->w || ncy != w->h) {
                w->w = ncx;
                w->h = ncy;
                sized = true;
                // The surface has the old client size. Its picture is lost, so the window is
                // invalidated below.
                ReplaceSurface(*w);
            }
        }
        // Of the stacking order only the topmost style bit is kept; other values of insert_after
        // have no effect.
        if (!(pos.flags & SWP_NOZORDER) && insert_after == HWND_TOPMOST)
            w->ex_style |= WS_EX_TOPMOST;
        if (!(pos.flags & SWP_NOZORDER) && insert_after == HWND_NOTOPMOST)
            w->ex_style &= ~static_cast<DWORD>(WS_EX_TOPMOST);
        if ((pos.flags & SWP_SHOWWINDOW) && !w->visible) {
            w->visible = true;
            shown = true;
        }
        if ((pos.flags & SWP_HIDEWINDOW) && w->visible) {
            w->visible = false;
            // A hidden window cannot keep the focus, which goes to no window.
            if (g_focus == hwnd)
                g_focus = nullptr;
        }
    }
    // Moving alone keeps the surface and its picture, so only a new size or becoming visible needs
    // a repaint.
    if ((sized || shown) && !(pos.flags & SWP_NOREDRAW))
        Invalidate(hwnd, true);
    WINDOWPOS done = pos;
    // Tells the receiver what really changed. A call that gives a new size and the old position
    // arrives with SWP_NOMOVE set, and the default procedure then sends WM_SIZE only.
    if (!moved)
        done.flags |= SWP_NOMOVE;
    if (!sized)
        done.flags |= SWP_NOSIZE;
    Send(hwnd, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&done));
}

// ---------------------------------------------------------------- the script's user

HWND FindByClass(const std::wstring& name) {
    // Returns the first match in creation order and leaves out windows being destroyed, so a step
    // reaches the oldest live window of that class.
    std::lock_guard lock(g_mutex);
    std::wstring wanted = Lower(name);
    for (HWND top : g_top_level) {
        auto w = Find(top);
        if (w && w->cls && Lower(w->cls->name) == wanted && !w->destroying)
            return top;
    }
    return nullptr;
}

UINT KeyCode(const std::string& key) {
    if (key == "Escape")
        return VK_ESCAPE;
    if (key == "Enter")
        return VK_RETURN;
    if (key == "Space")
        return VK_SPACE;
    if (key == "Tab")
        return VK_TAB;
    if (key == "F4")
        return VK_F4;
    // The virtual-key codes of letters and digits equal their upper-case ASCII codes: "a" gives
    // 0x41.
    if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0])))
        return static_cast<UINT>(std::toupper(static_cast<unsigned char>(key[0])));
    // 0 means unknown; callers then report the step as not done.
    return 0;
}

bool RunScriptAction(const std::string& action) {
    // Splits at spaces and skips runs of them: "key Main F4 alt" gives four words. A class name
    // that contains a space can therefore not be named in a step.
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < action.size()) {
        size_t end = action.find(' ', pos);
        if (end == std::string::npos)
            end = action.size();
        if (end > pos)
            words.push_back(action.substr(pos, end - pos));
        pos = end + 1;
    }
    bool done = false;
    if (words.size() == 2 && words[0] == "wait") {
        // Sleeps on the thread that runs the message loop, so its windows handle nothing in the
        // meantime.
        Sleep(static_cast<DWORD>(std::strtoul(words[1].c_str(), nullptr, 10)));
        done = true;
    } else if (!words.empty() && words[0] == "wait-file") {
        done = true;  // handed out only once the file exists
    } else if (words.size() >= 2) {
        HWND target = FindByClass(platform::FromUtf8(words[1]));
        if (target && words[0] == "close" && words.size() == 2) {
            done = PostMessageW(target, WM_SYSCOMMAND, SC_CLOSE, 0) != FALSE;
        } else if (target && words[0] == "key" && words.size() >= 3) {
            // Modifiers come after the key and in either order. The size was checked before, so
            // begin() + 3 stays within the words.
            bool ctrl = std::find(words.begin() + 3, words.end(), "ctrl") != words.end();
            bool alt = std::find(words.begin() + 3, words.end(), "alt") != words.end();
            UINT vk = KeyCode(words[2]);
            done = vk && platform::ui::PressKey(target, vk, ctrl, alt);
        } else if (target && words[0] == "webkey" && words.size() >= 3) {
            bool ctrl = std::find(words.begin() + 3, words.end(), "ctrl") != words.end();
            UINT vk = KeyCode(words[2]);
            platform::ui::WebViewKeyHandler handler;
            {
                // Copies the handler under the lock and calls it without, because it is foreign
                // code that may need the tables or another thread.
                std::lock_guard lock(g_mutex);
                handler = g_webview_key;
            }
            done = vk && handler && handler(target, vk, ctrl);
        } else if (target && words[0] == "click" && words.size() == 3) {
            HWND control = GetDlgItem(target, std::atoi(words[2].c_str()));
            done = control && platform::ui::Click(control);
        }
    }
    // Steps that failed are recorded too, with done false: an unknown word, a missing window or an
    // unknown key does not stop the script.
    platform::ui::Record("{\"kind\":\"do\",\"action\":" + JsonString(action) +
                         ",\"done\":" + (done ? "true" : "false") + "}");
    return done;
}

}  // namespace

// ---------------------------------------------------------------- the API: classes

ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* wc) {
    if (auto code = platform::CheckFault("RegisterClassExW")) {
        SetLastError(*code);
        return 0;
    }
    // The structure's size must match exactly, and the name must be text; an atom is refused here.
    if (!wc || wc->cbSize != sizeof(WNDCLASSEXW) || !wc->lpszClassName || !wc->lpfnWndProc ||
        wc->cbWndExtra < 0 || IS_INTRESOURCE(wc->lpszClassName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard lock(g_mutex);
    std::wstring key = Lower(wc->lpszClassName);
    // The button name is taken in any mixture of cases, because key is already in lower case.
    if (g_classes.count(key) || key == L"button") {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    auto cls = std::make_shared<WndClass>();
    // The name keeps its spelling for the record, while the table is keyed by the lower-case form.
    cls->name = wc->lpszClassName;
    cls->style = wc->style;
    cls->proc = wc->lpfnWndProc;
    cls->window_extra = wc->cbWndExtra;
    cls->instance = wc->hInstance;
    cls->icon = wc->hIcon;
    cls->cursor = wc->hCursor;
    cls->background = wc->hbrBackground;
    cls->atom = g_next_atom++;
    g_classes.emplace(key, cls);
    return cls->atom;
}

ATOM WINAPI RegisterClassW(const WNDCLASSW* wc) {
    if (!wc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Goes through the extended call so that both share its checks and its fault point. The last
    // field, the small icon, has no counterpart here.
    WNDCLASSEXW ex{sizeof(WNDCLASSEXW), wc->style,        wc->lpfnWndProc,   wc->cbClsExtra,
                   wc->cbWndExtra,      wc->hInstance,    wc->hIcon,         wc->hCursor,
                   wc->hbrBackground,   wc->lpszMenuName, wc->lpszClassName, nullptr};
    return RegisterClassExW(&ex);
}

BOOL WINAPI UnregisterClassW(LPCWSTR class_name, HINSTANCE) {
    std::lock_guard lock(g_mutex);
    auto cls = FindClass(class_name);
    // The built-in class cannot be removed.
    if (!cls || cls == ButtonClass()) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    // A class stays as long as a window uses it, even one that is only partly destroyed.
    for (auto& [key, w] : g_windows) {
        if (w->cls == cls) {
            SetLastError(ERROR_CLASS_HAS_WINDOWS);
            return FALSE;
        }
    }
    g_classes.erase(Lower(cls->name));
    return TRUE;
}

// ---------------------------------------------------------------- the API: windows

HWND WINAPI CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR window_name, DWORD style,
                            int x, int y, int width, int height, HWND parent, HMENU menu,
                            HINSTANCE instance, LPVOID param) {
    if (auto code = platform::CheckFault("CreateWindowExW")) {
        SetLastError(*code);
        return nullptr;
    }
    auto cls = class_name ? FindClass(class_name) : nullptr;
    if (!cls) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    if ((style & WS_CHILD) && !parent) {
        SetLastError(ERROR_TLW_WITH_WSCHILD);
        return nullptr;
    }
    if (parent && !Find(parent)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    auto w = std::make_shared<Window>();
    w->cls = cls;
    w->proc = cls->proc;
    // WS_VISIBLE is held back until the creation messages are through; the end of this function
    // shows the window.
    w->style = style & ~static_cast<DWORD>(WS_VISIBLE);
    w->ex_style = ex_style;
    w->instance = instance;
    w->thread = GetCurrentThreadId();
    // Rounds the bytes up to whole 8-byte slots: 12 bytes give (12 + 7) / 8 = 2 slots. They start
    // at 0.
    w->extra.assign(static_cast<size_t>(cls->window_extra + 7) / 8, 0);
    w->enabled = !(style & WS_DISABLED);
    if (style & WS_CHILD) {
        w->parent = parent;
        // For a child the menu argument carries the control's id, which GetDlgItem looks for.
        w->id = reinterpret_cast<UINT_PTR>(menu);
    } else if (parent) {
        // The owner of a top-level window is the top-level ancestor of the window given.
        HWND top = parent;
        for (auto p = Find(top); p && (p->style & WS_CHILD); p = Find(top))
            top = p->parent;
        w->owner = top;
    }
    bool overlapped = !(style & (WS_CHILD | WS_POPUP));
    Screen& screen = CurrentScreen();
    // Only x is tested; with a default x the y given is ignored.
    if (x == CW_USEDEFAULT) {
        if (overlapped) {
            std::lock_guard lock(g_mutex);
            // Cascades in steps of 26: the first window is 26 from the work area's corner, the
            // eighth 208, and the ninth starts again at 26.
            int step = 26 * (1 + (g_cascade++ % 8));
            x = screen.work.left + step;
            y = screen.work.top + step;
        } else {
            x = 0;
            y = 0;
        }
    }
    if (width == CW_USEDEFAULT) {
        if (overlapped) {
            // Three quarters of the work area, and the height given is ignored. The built-in work
            // area of 1920 by 1032 gives 1440 by 774.
            width = (screen.work.right - screen.work.left) * 3 / 4;
            height = (screen.work.bottom - screen.work.top) * 3 / 4;
        } else {
            width = 0;
            height = 0;
        }
    }
    w->x = x;
    w->y = y;
    w->w = std::max(0, width);
    w->h = std::max(0, height);
    HWND hwnd;
    {
        // The window enters the tables before its first message, so that its procedure can already
        // use the handle with other calls.
        std::lock_guard lock(g_mutex);
        hwnd = reinterpret_cast<HWND>(g_next_hwnd);
        g_next_hwnd += 4;
        w->hwnd = hwnd;
        g_windows.emplace(reinterpret_cast<uintptr_t>(hwnd), w);
        if (w->parent)
            Find(w->parent)->children.push_back(hwnd);
        else
            g_top_level.push_back(hwnd);
    }
    // Makes sure the thread has a queue from now on; without it other threads could neither post
    // nor send to this window.
    MyQueue();
    // Recorded once the window exists, before its first message.
    RecordWindow(*w, window_name);

    // The structure lists height before width and y before x. Its style is the one the caller
    // gave, with WS_VISIBLE still in it.
    CREATESTRUCTW cs{
        param,       instance,   menu,    parent, w->h, w->w, w->y, w->x, static_cast<LONG>(style),
        window_name, class_name, ex_style};
    // The first message and the first chance for the procedure to refuse. FALSE takes the window
    // down again, although WM_CREATE was not sent.
    if (!Send(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
        DestroyTree(hwnd);
        // Creation stopped by the procedure is not an error of the call, so the last error is
        // cleared.
        SetLastError(ERROR_SUCCESS);
        return nullptr;
    }
    if (Send(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        // The procedure may have destroyed the window before it returned -1.
        if (Find(hwnd))
            DestroyTree(hwnd);
        SetLastError(ERROR_SUCCESS);
        return nullptr;
    }
    if (!Find(hwnd))
        return nullptr;  // destroyed during its creation
    RECT rc;
    GetClientRect(hwnd, &rc);
    // The first size and position are reported directly, not through ApplyPlacement, since nothing
    // has changed since creation.
    Send(hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(rc.right, rc.bottom));
    POINT origin = ClientOrigin(hwnd);
    if (w->parent) {
        POINT p = ClientOrigin(w->parent);
        origin.x -= p.x;
        origin.y -= p.y;
    }
    Send(hwnd, WM_MOVE, 0, MAKELPARAM(origin.x, origin.y));
    if (w->parent && !(ex_style & WS_EX_NOPARENTNOTIFY))
        Send(w->parent, WM_PARENTNOTIFY, MAKEWPARAM(WM_CREATE, static_cast<WORD>(w->id)),
             reinterpret_cast<LPARAM>(hwnd));
    if (style & WS_VISIBLE) {
        {
            std::lock_guard lock(g_mutex);
            w->style |= WS_VISIBLE;
        }
        // Comes last, when the procedure has seen creation, size and position. ShowWindow then
        // sends WM_SHOWWINDOW and invalidates the window, which leads to its first paint.
        ShowWindow(hwnd, SW_SHOW);
    }
    SetLastError(ERROR_SUCCESS);
    return hwnd;
}

BOOL WINAPI DestroyWindow(HWND hwnd) {
    auto w = FindOrFail(hwnd);
    if (!w)
        return FALSE;
    // Only the thread that created a window may destroy it, so the destruction messages run as
    // direct calls.
    if (w->thread != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Called again from a handler during the teardown: the outer call finishes the work.
    if (w->destroying)
        return TRUE;
    DestroyTree(hwnd);
    return TRUE;
}

LRESULT WINAPI DefWindowProcW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    return DefaultProc(hwnd, message, wparam, lparam);
}

LRESULT WINAPI CallWindowProcW(WNDPROC proc, HWND hwnd, UINT message, WPARAM wparam,
                               LPARAM lparam) {
    return CallProc(proc, hwnd, message, wparam, lparam);
}

BOOL WINAPI IsWindow(HWND hwnd) {
    return Find(hwnd) ? TRUE : FALSE;
}

BOOL WINAPI IsWindowVisible(HWND hwnd) {
    std::lock_guard lock(g_mutex);
    return Find(hwnd) && AllVisible(hwnd) ? TRUE : FALSE;
}

BOOL WINAPI IsWindowEnabled(HWND hwnd) {
    auto w = Find(hwnd);
    // Looks at this window only. A child of a disabled parent still counts as enabled here, unlike
    // in AllEnabled.
    return w && w->enabled ? TRUE : FALSE;
}

BOOL WINAPI ShowWindow(HWND hwnd, int command) {
    auto w = FindOrFail(hwnd);
    if (!w)
        return FALSE;
    bool was = w->visible;
    // Anything but SW_HIDE shows the window; there is no minimised or maximised state. The result
    // is whether it was visible before.
    bool show = command != SW_HIDE;
    if (show == was)
        return was ? TRUE : FALSE;
    Send(hwnd, WM_SHOWWINDOW, show ? TRUE : FALSE, 0);
    // The handler of WM_SHOWWINDOW may have destroyed the window.
    if (!Find(hwnd))
        return was ? TRUE : FALSE;
    ApplyPlacement(
        hwnd, 0, 0, 0, 0,
        (show ? SWP_SHOWWINDOW : SWP_HIDEWINDOW) | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER |
            ((command == SW_SHOWNA || command == SW_SHOWNOACTIVATE) ? SWP_NOACTIVATE : 0),
        nullptr);
    {
        // Brings the style bit in line with visible, for callers that read it through
        // GetWindowLongPtrW. The window is looked up again because the placement messages ran in
        // between.
        std::lock_guard lock(g_mutex);
        if (auto now = Find(hwnd)) {
            if (show)
                now->style |= WS_VISIBLE;
            else
                now->style &= ~static_cast<DWORD>(WS_VISIBLE);
        }
    }
    return was ? TRUE : FALSE;
}

BOOL WINAPI UpdateWindow(HWND hwnd) {
    auto w = FindOrFail(hwnd);
    if (!w)
        return FALSE;
    bool due;
    {
        std::lock_guard lock(g_mutex);
        due = w->invalid && AllVisible(hwnd);
    }
    // Sent straight to the procedure, ahead of whatever waits in the queue. An invalid window with
    // a hidden parent is not painted and stays invalid.
    if (due)
        Send(hwnd, WM_PAINT, 0, 0);
    return TRUE;
}

BOOL WINAPI EnableWindow(HWND hwnd, BOOL enable) {
    auto w = FindOrFail(hwnd);
    if (!w)
        return FALSE;
    // The result tells the state before the call: nonzero when the window was disabled.
    bool was_disabled = !w->enabled;
    bool now = enable != FALSE;
    if (w->enabled != now) {
        {
            std::lock_guard lock(g_mutex);
            w->enabled = now;
            if (now)
                w->style &= ~static_cast<DWORD>(WS_DISABLED);
            else
                w->style |= WS_DISABLED;
        }
        // A disabled window must not keep the keyboard, so it loses the focus before it hears
        // WM_ENABLE.
        if (!now && g_focus == hwnd)
            SetFocus(nullptr);
        Send(hwnd, WM_ENABLE, now ? TRUE : FALSE, 0);
    }
    return was_disabled ? TRUE : FALSE;
}

BOOL WINAPI SetWindowPos(HWND hwnd, HWND insert_after, int x, int y, int cx, int cy, UINT flags) {
    if (auto code = platform::CheckFault("SetWindowPos")) {
        SetLastError(*code);
        return FALSE;
    }
    if (!FindOrFail(hwnd))
        return FALSE;
    ApplyPlacement(hwnd, x, y, cx, cy, flags, insert_after);
    return TRUE;
}

BOOL WINAPI MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint) {
    if (!FindOrFail(hwnd))
        return FALSE;
    // Calls ApplyPlacement directly, so a fault set for SetWindowPos does not reach this call.
    ApplyPlacement(hwnd, x, y, width, height,
                   SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0 : SWP_NOREDRAW), nullptr);
    return TRUE;
}

BOOL WINAPI GetWindowRect(HWND hwnd, LPRECT rect) {
    std::lock_guard lock(g_mutex);
    auto w = FindOrFail(hwnd);
    if (!w || !rect)
        return FALSE;
    POINT origin{w->x, w->y};
    // Children are stored relative to their parent's client area, and the result is in screen
    // coordinates.
    if ((w->style & WS_CHILD) && w->parent) {
        POINT p = ClientOrigin(w->parent);
        origin.x += p.x;
        origin.y += p.y;
    }
    *rect = {origin.x, origin.y, origin.x + w->w, origin.y + w->h};
    return TRUE;
}

BOOL WINAPI GetClientRect(HWND hwnd, LPRECT rect) {
    std::lock_guard lock(g_mutex);
    auto w = FindOrFail(hwnd);
    if (!w || !rect)
        return FALSE;
    int cw, ch;
    ClientSize(*w, &cw, &ch);
    *rect = {0, 0, cw, ch};
    return TRUE;
}

// The reverse of ClientSize: {0, 0, 784, 561} with a thick frame and a caption becomes {-8, -31,
// 792, 569}, which is 800 by 600. The menu and extended style arguments are not used.
BOOL WINAPI AdjustWindowRectEx(LPRECT rect, DWORD style, BOOL, DWORD) {
    if (!rect) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int frame, caption;
    FrameOf(style, &frame, &caption);
    rect->left -= frame;
    rect->right += frame;
    rect->top -= frame + caption;
    rect->bottom += frame;
    return TRUE;
}

BOOL WINAPI SetWindowTextW(HWND hwnd, LPCWSTR text) {
    if (!FindOrFail(hwnd))
        return FALSE;
    // Goes through the window procedure, so a subclass sees the change and a button redraws
    // itself.
    return Send(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) ? TRUE : FALSE;
}

int WINAPI GetWindowTextW(HWND hwnd, LPWSTR text, int max_count) {
    if (!text || max_count <= 0)
        return 0;
    // Terminates the buffer first, so the caller finds an empty text there even when the window is
    // unknown or its procedure writes nothing.
    text[0] = 0;
    if (!FindOrFail(hwnd))
        return 0;
    return static_cast<int>(
        Send(hwnd, WM_GETTEXT, static_cast<WPARAM>(max_count), reinterpret_cast<LPARAM>(text)));
}

int WINAPI GetWindowTextLengthW(HWND hwnd) {
    if (!FindOrFail(hwnd))
        return 0;
    return static_cast<int>(Send(hwnd, WM_GETTEXTLENGTH, 0, 0));
}

HWND WINAPI GetParent(HWND hwnd) {
    auto w = FindOrFail(hwnd);
    if (!w)
        return nullptr;
    if (w->style & WS_CHILD)
        return w->parent;
    // The owner is reported for a popup only; GetWindow with GW_OWNER gives it for other top-level
    // windows too.
    return (w->style & WS_POPUP) ? w->owner : nullptr;
}

HWND WINAPI GetWindow(HWND hwnd, UINT command) {
    auto w = FindOrFail(hwnd);
    if (!w)
        return nullptr;
    if (command == GW_OWNER)
        return w->owner;
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
}

int WINAPI GetDlgCtrlID(HWND hwnd) {
    auto w = FindOrFail(hwnd);
    return w && (w->style & WS_CHILD) ? static_cast<int>(w->id) : 0;
}

HWND WINAPI GetDlgItem(HWND dialog, int id) {
    std::lock_guard lock(g_mutex);
    auto w = FindOrFail(dialog);
    if (!w)
        return nullptr;
    // Searches direct children in creation order, so with equal ids the oldest child is found.
    for (HWND c : w->children) {
        auto child = Find(c);
        if (child && child->id == static_cast<UINT_PTR>(id))
            return c;
    }
    SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return nullptr;
}

// This process's top-level windows only (Windows searches every process of the desktop).
HWND WINAPI FindWindowW(LPCWSTR class_name, LPCWSTR window_name) {
    std::lock_guard lock(g_mutex);
    for (HWND top : g_top_level) {
        auto w = Find(top);
        // A null class name or window name matches everything. Windows being destroyed are passed
        // over, so a search made during teardown does not return them.
        if (!w || w->destroying)
            continue;
        if (class_name && Lower(w->cls->name) != Lower(class_name))
            continue;
        if (window_name && w->text != window_name)
            continue;
        return top;
    }
    return nullptr;
}

LONG_PTR WINAPI GetWindowLongPtrW(HWND hwnd, int index) {
    std::lock_guard lock(g_mutex);
    auto w = FindOrFail(hwnd);
    if (!w)
        return 0;
    switch (index) {
        case GWLP_USERDATA:
            return w->user_data;
        case GWLP_WNDPROC:
            return reinterpret_cast<LONG_PTR>(w->proc);
        case GWLP_ID:
            return static_cast<LONG_PTR>(w->id);
        case GWL_STYLE:
            // Goes through the signed 32-bit type, so a style with the top bit set, such as
            // WS_POPUP, comes back as a negative number.
            return static_cast<LONG_PTR>(static_cast<LONG>(w->style));
        case GWL_EXSTYLE:
            return static_cast<LONG_PTR>(static_cast<LONG>(w->ex_style));
        case GWLP_HINSTANCE:
            return reinterpret_cast<LONG_PTR>(w->instance);
        case GWLP_HWNDPARENT:
            return reinterpret_cast<LONG_PTR>((w->style & WS_CHILD) ? w->parent : w->owner);
        default:
            // The index is a byte offset: 8 means the second slot. Offsets that are not a multiple
            // of 8 or lie past the extra bytes are refused.
            if (index >= 0 && index % 8 == 0 && static_cast<size_t>(index / 8) < w->extra.size())
                return w->extra[static_cast<size_t>(index / 8)];
            SetLastError(ERROR_INVALID_INDEX);
            return 0;
    }
}

LONG_PTR WINAPI SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
    std::lock_guard lock(g_mutex);
    auto w = FindOrFail(hwnd);
    if (!w)
        return 0;
    LONG_PTR old;
    switch (index) {
        case GWLP_USERDATA:
            old = w->user_data;
            w->user_data = value;
            return old;
        case GWLP_WNDPROC:
            // The old procedure is returned so that the new one can pass messages on to it with
            // CallWindowProcW.
            old = reinterpret_cast<LONG_PTR>(w->proc);
            w->proc = reinterpret_cast<WNDPROC>(value);
            return old;
        case GWLP_ID:
            old = static_cast<LONG_PTR>(w->id);
            w->id = static_cast<UINT_PTR>(value);
            return old;
        default:
            // Style bits have no case here, so GWL_STYLE and the other negative indexes end in
            // ERROR_INVALID_INDEX.
            if (index >= 0 && index % 8 == 0 && static_cast<size_t>(index / 8) < w->extra.size()) {
                old = w->extra[static_cast<size_t>(index / 8)];
                w->extra[static_cast<size_t>(index / 8)] = value;
                return old;
            }
            SetLastError(ERROR_INVALID_INDEX);
            return 0;
    }
}

HWND WINAPI SetFocus(HWND hwnd) {
    if (hwnd && !FindOrFail(hwnd))
        return nullptr;
    HWND old;
    {
        std::lock_guard lock(g_mutex);
        old = g_focus;
        // Setting the focus where it already is sends no messages.
        if (old == hwnd)
            return old;
        // Changed before the messages go out, so GetFocus inside the handlers names the new
        // window. The lock ends here because Send runs procedures.
        g_focus = hwnd;
    }
    if (old && Find(old))
        Send(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hwnd), 0);
    if (hwnd)
        Send(hwnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
    return old;
}

HWND WINAPI GetFocus() {
    std::lock_guard lock(g_mutex);
    return g_focus;
}

BOOL WINAPI SetForegroundWindow(HWND hwnd) {
    if (!FindOrFail(hwnd))
        return FALSE;
    std::lock_guard lock(g_mutex);
    g_foreground = hwnd;
    return TRUE;
}

HWND WINAPI GetForegroundWindow() {
    std::lock_guard lock(g_mutex);
    return g_foreground;
}

// Keeps the handle and returns the old one; neither this nor ReleaseCapture sends a message.
HWND WINAPI SetCapture(HWND hwnd) {
    std::lock_guard lock(g_mutex);
    HWND old = g_capture;
    g_capture = hwnd;
    return old;
}

BOOL WINAPI ReleaseCapture() {
    std::lock_guard lock(g_mutex);
    g_capture = nullptr;
    return TRUE;
}

BOOL WINAPI InvalidateRect(HWND hwnd, const RECT*, BOOL erase) {
    if (!hwnd) {
        std::lock_guard lock(g_mutex);
        // A null window means every window of this process. The rectangle is ignored throughout: a
        // window is invalid as a whole or not at all.
        for (auto& [key, w] : g_windows)
            Invalidate(w->hwnd, erase != FALSE);
        return TRUE;
    }
    if (!FindOrFail(hwnd))
        return FALSE;
    Invalidate(hwnd, erase != FALSE);
    return TRUE;
}

BOOL WINAPI RedrawWindow(HWND hwnd, const RECT*, HRGN, UINT flags) {
    auto w = FindOrFail(hwnd);
    if (!w)
        return FALSE;
    std::vector<HWND> order{hwnd};
    if (flags & RDW_ALLCHILDREN) {
        std::lock_guard lock(g_mutex);
        // Gathers the descendants level by level, so parents are painted before the children that
        // lie on them.
        for (size_t i = 0; i < order.size(); ++i) {
            if (auto c = Find(order[i]))
                order.insert(order.end(), c->children.begin(), c->children.end());
        }
    }
    for (HWND h : order) {
        if (flags & RDW_INVALIDATE)
            Invalidate(h, (flags & RDW_ERASE) != 0);
        // UpdateWindow runs a window procedure, which is why the list was completed under the lock
        // and is walked without it.
        if (flags & RDW_UPDATENOW)
            UpdateWindow(h);
    }
    return TRUE;
}

// ---------------------------------------------------------------- the API: messages

BOOL WINAPI GetMessageW(LPMSG msg, HWND hwnd, UINT min, UINT max) {
    if (!msg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        // -1 is neither TRUE nor FALSE; a loop that tests only for nonzero would take it for a
        // message.
        return -1;
    }
    if (hwnd && !Find(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    auto queue = MyQueue();
    for (;;) {
        int64_t next_due = -1;
        if (NextMessage(queue, msg, hwnd, min, max, true, &next_due))
            return msg->message == WM_QUIT ? FALSE : TRUE;
        // A scripted step is taken when no message is due for this call, so the program has
        // finished its reaction to the previous step's messages.
        if (auto action = platform::ui::NextAction()) {
            RunScriptAction(*action);
            continue;
        }
        std::unique_lock lock(queue->mutex);
        // Looks again under the mutex. Something posted after NextMessage gave up has already sent
        // its notification, and without this test the thread would sleep through it.
        if (!queue->posted.empty() || !queue->sent.empty() || queue->quit)
            continue;
        // Paint and timers are looked at again after a short wait at most.
        int64_t wait = 20;
        // A timer due in 7 ms limits the sleep to 7, an overdue one to 0, and one due in 500
        // leaves it at 20.
        if (next_due >= 0)
            wait = std::clamp<int64_t>(next_due - NowMs(), 0, 20);
        queue->cv.wait_for(lock, std::chrono::milliseconds(wait));
    }
}

BOOL WINAPI PeekMessageW(LPMSG msg, HWND hwnd, UINT min, UINT max, UINT remove) {
    if (!msg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto queue = MyQueue();
    // Does not wait and does not run scripted steps; those are left to GetMessageW.
    return NextMessage(queue, msg, hwnd, min, max, (remove & PM_REMOVE) != 0, nullptr) ? TRUE
                                                                                       : FALSE;
}

BOOL WINAPI TranslateMessage(const MSG* msg) {
    if (!msg || (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN))
        return FALSE;
    auto queue = MyQueue();
    bool ctrl, shift;
    {
        std::lock_guard lock(queue->mutex);
        // These states are as of the last key message the thread took from its queue, so a Ctrl
        // pressed before this key already counts.
        ctrl = (queue->keys[VK_CONTROL] & 0x80) != 0;
        shift = (queue->keys[VK_SHIFT] & 0x80) != 0;
    }
    UINT vk = static_cast<UINT>(msg->wParam);
    wchar_t c = 0;
    // With Ctrl, letters become the control characters 1 to 26, so Ctrl+C gives 3. Otherwise Shift
    // decides between "C" and "c"; digits ignore it.
    if (vk >= 'A' && vk <= 'Z')
        c = ctrl ? static_cast<wchar_t>(vk - 'A' + 1)
                 : static_cast<wchar_t>(shift ? vk : vk - 'A' + 'a');
    else if (vk >= '0' && vk <= '9')
        c = static_cast<wchar_t>(vk);
    else if (vk == VK_SPACE || vk == VK_RETURN || vk == VK_ESCAPE || vk == VK_BACK || vk == VK_TAB)
        c = vk == VK_RETURN ? L'\r' : static_cast<wchar_t>(vk);
    if (!c)
        return FALSE;
    UINT message = msg->message == WM_SYSKEYDOWN ? WM_SYSCHAR : WM_CHAR;
    std::lock_guard lock(queue->mutex);
    // Put at the front so that the character comes before the key-up message that may already be
    // waiting.
    queue->posted.push_front(
        MSG{msg->hwnd, message, static_cast<WPARAM>(c), msg->lParam, msg->time, msg->pt});
    return TRUE;
}

LRESULT WINAPI DispatchMessageW(const MSG* msg) {
    if (!msg)
        return 0;
    if (msg->hwnd == kTaskWindow && msg->message == kTaskMessage) {
        auto queue = MyQueue();
        std::function<void()> task;
        {
            std::lock_guard lock(queue->mutex);
            auto it = queue->tasks.find(msg->wParam);
            if (it == queue->tasks.end())
                return 0;
            // Taken out of the table before it runs, so it runs once even if the message is
            // dispatched again, and without the queue's mutex, since it may post or send.
            task = std::move(it->second);
            queue->tasks.erase(it);
        }
        task();
        return 0;
    }
    // NextMessage puts the timer's callback in lParam; it is called here in place of the window
    // procedure.
    if (msg->message == WM_TIMER && msg->lParam) {
        reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, msg->time);
        return 0;
    }
    // Messages posted to a thread without a window have no procedure to go to.
    if (!msg->hwnd)
        return 0;
    auto w = Find(msg->hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // A procedure runs only on its window's own thread.
    if (w->thread != GetCurrentThreadId()) {
        SetLastError(ERROR_MESSAGE_SYNC_ONLY);
        return 0;
    }
    return CallProc(w->proc, msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

BOOL WINAPI PostThreadMessageW(DWORD thread, UINT message, WPARAM wparam, LPARAM lparam) {
    return PostTo(thread, nullptr, message, wparam, lparam) ? TRUE : FALSE;
}

BOOL WINAPI PostMessageW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    // Without a window the message goes to the calling thread's own queue.
    DWORD thread = GetCurrentThreadId();
    if (hwnd) {
        auto w = FindOrFail(hwnd);
        if (!w)
            return FALSE;
        thread = w->thread;
    }
    return PostTo(thread, hwnd, message, wparam, lparam) ? TRUE : FALSE;
}

LRESULT WINAPI SendMessageW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    return Send(hwnd, message, wparam, lparam);
}

void WINAPI PostQuitMessage(int exit_code) {
    auto queue = MyQueue();
    {
        std::lock_guard lock(queue->mutex);
        // Only marks the queue, so several calls before the loop sees it give one WM_QUIT with the
        // last exit code.
        queue->quit = true;
        queue->quit_code = exit_code;
    }
    queue->cv.notify_all();
}

UINT_PTR WINAPI SetTimer(HWND hwnd, UINT_PTR id, UINT elapse_ms, TIMERPROC proc) {
    if (auto code = platform::CheckFault("SetTimer")) {
        SetLastError(*code);
        return 0;
    }
    DWORD thread = GetCurrentThreadId();
    if (hwnd) {
        auto w = FindOrFail(hwnd);
        if (!w)
            return 0;
        if (w->thread != thread) {
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
    }
    // Very short and very long times are pulled to the limits: with the minimum of 10, a request
    // for 3 ms runs every 10 ms.
    UINT interval = std::clamp<UINT>(elapse_ms, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
    std::lock_guard lock(g_mutex);
    if (!hwnd) {
        // A thread timer: a new id unless it replaces one of the thread's.
        bool known = std::any_of(g_timers.begin(), g_timers.end(), [&](const Timer& t) {
            // The thread is compared because thread timers of different threads share the null
            // window.
            return !t.hwnd && t.id == id && t.thread == thread;
        });
        if (!known)
            id = g_next_thread_timer++;
    }
    for (auto& t : g_timers) {
        // The same window and id restart the existing timer with the new interval and callback
        // instead of adding a second one.
        if (t.hwnd == hwnd && t.id == id) {
            t.interval = interval;
            t.proc = proc;
            t.due = NowMs() + interval;
            return hwnd ? (id ? id : 1) : id;
        }
    }
    g_timers.push_back(Timer{hwnd, id, interval, proc, NowMs() + interval, thread});
    MyQueue()->cv.notify_all();
    // For a window timer with id 0 the result is 1, because 0 would mean failure. The timer itself
    // is still stored under id 0.
    return hwnd ? (id ? id : 1) : id;
}

BOOL WINAPI KillTimer(HWND hwnd, UINT_PTR id) {
    std::lock_guard lock(g_mutex);
    auto it = std::find_if(g_timers.begin(), g_timers.end(),
                           [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
    if (it == g_timers.end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // WM_TIMER is made on demand from g_timers, so after this no message of the timer is left
    // waiting in the queue.
    g_timers.erase(it);
    return TRUE;
}

SHORT WINAPI GetKeyState(int virtual_key) {
    if (virtual_key < 0 || virtual_key > 255)
        return 0;
    auto queue = MyQueue();
    std::lock_guard lock(queue->mutex);
    BYTE state = queue->keys[virtual_key];
    // A key that is down gives a negative number, which is how callers test for it: 0x80 becomes
    // 0xFF80, and 0xFF81 with the toggle bit set.
    return static_cast<SHORT>(((state & 0x80) ? 0xFF80 : 0) | (state & 0x01));
}

// ---------------------------------------------------------------- the API: painting

HDC WINAPI BeginPaint(HWND hwnd, LPPAINTSTRUCT paint) {
    if (!paint) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    *paint = PAINTSTRUCT{};
    auto w = FindOrFail(hwnd);
    if (!w)
        return nullptr;
    HDC dc;
    bool erase;
    {
        std::lock_guard lock(g_mutex);
        // The context holds its own reference to the surface, so a resize during painting can drop
        // the window's reference without pulling the surface away.
        dc = platform::gdi::CreateWindowDc(hwnd, SurfaceOf(*w));
        erase = w->erase;
        // Cleared before anything is drawn. A handler that invalidates the window while painting
        // thus asks for another paint instead of having its request wiped out.
        w->invalid = false;
        w->erase = false;
    }
    paint->hdc = dc;
    GetClientRect(hwnd, &paint->rcPaint);
    paint->fErase = TRUE;
    // Sent after the lock is released, with the new context in wparam, so the background is drawn
    // before the caller paints over it.
    if (erase && Send(hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0))
        paint->fErase = FALSE;
    return dc;
}

BOOL WINAPI EndPaint(HWND, const PAINTSTRUCT* paint) {
    if (paint && paint->hdc)
        platform::gdi::ReleaseWindowDc(paint->hdc);
    return TRUE;
}

HDC WINAPI GetDC(HWND hwnd) {
    if (!hwnd) {
        // No desktop picture exists, so a context for the whole screen draws on a surface of one
        // pixel, made once and shared by these calls.
        static cairo_surface_t* screen = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
        return platform::gdi::CreateWindowDc(nullptr, screen);
    }
    auto w = FindOrFail(hwnd);
    if (!w)
        return nullptr;
    std::lock_guard lock(g_mutex);
    return platform::gdi::CreateWindowDc(hwnd, SurfaceOf(*w));
}

int WINAPI ReleaseDC(HWND, HDC dc) {
    if (!dc)
        return 0;
    platform::gdi::ReleaseWindowDc(dc);
    return 1;
}

// ---------------------------------------------------------------- the API: system

namespace {

// Its address serves as the handle; the content is not read.
struct StockHandle {
    int unused;
};
StockHandle g_arrow_cursor, g_application_icon;
std::mutex g_icons_mutex;
// Keyed by file and icon number, so loading the same icon again gives the same handle. The objects
// stay allocated while the map grows, which keeps handed-out handles valid.
std::map<std::pair<std::string, WORD>, std::unique_ptr<StockHandle>> g_icons;
StockHandle g_monitor;

}  // namespace

HCURSOR WINAPI LoadCursorW(HINSTANCE instance, LPCWSTR name) {
    if (!instance && name == IDC_ARROW)
        return reinterpret_cast<HCURSOR>(&g_arrow_cursor);
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
}

HICON WINAPI LoadIconW(HINSTANCE instance, LPCWSTR name) {
    if (!instance) {
        if (name == IDI_APPLICATION)
            return reinterpret_cast<HICON>(&g_application_icon);
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    if (!IS_INTRESOURCE(name)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);  // icons are numbered in the system
        return nullptr;
    }
    wchar_t path[4096];
    DWORD n = GetModuleFileNameW(instance, path, 4096);
    // A result as long as the buffer means the path was cut off and would name a wrong file.
    if (n == 0 || n >= 4096)
        return nullptr;
    WORD id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name));
    std::vector<uint8_t> data;
    DWORD error = 0;
    std::string file = platform::NativePath(path);
    // Only checks that the icon is in the module's resources; the bytes read are not used.
    if (!platform::FindResourceData(file, 14, id, &data, &error)) {
        SetLastError(error);
        return nullptr;
    }
    std::lock_guard lock(g_icons_mutex);
    auto& icon = g_icons[{file, id}];
    if (!icon)
        icon = std::make_unique<StockHandle>();
    return reinterpret_cast<HICON>(icon.get());
}

int WINAPI GetSystemMetrics(int index) {
    Screen& screen = CurrentScreen();
    switch (index) {
        case SM_CXSCREEN:
            return screen.width;
        case SM_CYSCREEN:
            return screen.height;
        default:
            // Metrics other than the screen size are reported as 0, without an error.
            return 0;
    }
}

BOOL WINAPI SystemParametersInfoW(UINT action, UINT, PVOID pvparam, UINT) {
    if (action == SPI_GETWORKAREA && pvparam) {
        *static_cast<RECT*>(pvparam) = CurrentScreen().work;
        return TRUE;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

HMONITOR WINAPI MonitorFromPoint(POINT, DWORD) {
    // There is one monitor, so each point and window belongs to it, and the default flags are not
    // needed.
    return reinterpret_cast<HMONITOR>(&g_monitor);
}

HMONITOR WINAPI MonitorFromWindow(HWND, DWORD) {
    return reinterpret_cast<HMONITOR>(&g_monitor);
}

BOOL WINAPI GetMonitorInfoW(HMONITOR monitor, LPMONITORINFO info) {
    // Accepts larger structures, as the extended form starts with the same fields; only these are
    // filled in.
    if (monitor != reinterpret_cast<HMONITOR>(&g_monitor) || !info ||
        info->cbSize < sizeof(MONITORINFO)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Screen& screen = CurrentScreen();
    info->rcMonitor = {0, 0, screen.width, screen.height};
    info->rcWork = screen.work;
    info->dwFlags = MONITORINFOF_PRIMARY;
    return TRUE;
}

BOOL WINAPI SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT context) {
    intptr_t value = reinterpret_cast<intptr_t>(context);
    // The predefined contexts are the small negative numbers -1 to -5, not pointers.
    if (value > -1 || value < -5) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Set once per process, as the manifest or the first call sets it.
    int expected = 0;
    // The exchange succeeds for the first caller only, even when two threads call at once; later
    // calls fail although they may ask for the same value.
    if (!g_dpi_set.compare_exchange_strong(expected, static_cast<int>(value))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

UINT WINAPI GetDpiForWindow(HWND hwnd) {
    // Everything is laid out at 96 DPI, whatever awareness was set. An unknown window gives 0.
    return Find(hwnd) ? 96 : 0;
}

// ---------------------------------------------------------------- message boxes

namespace {

// The order counts: MessageBoxW uses the default-button number as an index into this list. Unknown
// types get a single OK, so the list is not empty.
std::vector<int> MessageBoxButtons(UINT type) {
    switch (type & MB_TYPEMASK) {
        case MB_OKCANCEL:
            return {IDOK, IDCANCEL};
        case MB_ABORTRETRYIGNORE:
            return {IDABORT, IDRETRY, IDIGNORE};
        case MB_YESNOCANCEL:
            return {IDYES, IDNO, IDCANCEL};
        case MB_YESNO:
            return {IDYES, IDNO};
        case MB_RETRYCANCEL:
            return {IDRETRY, IDCANCEL};
        case MB_CANCELTRYCONTINUE:
            return {IDCANCEL, IDTRYAGAIN, IDCONTINUE};
        default:
            return {IDOK};
    }
}

// The names carry their own quotes, so the record can insert them or null as they are.
const char* IconName(UINT type) {
    switch (type & MB_ICONMASK) {
        case MB_ICONHAND:
            return "\"error\"";
        case MB_ICONQUESTION:
            return "\"question\"";
        case MB_ICONEXCLAMATION:
            return "\"warning\"";
        case MB_ICONASTERISK:
            return "\"information\"";
        default:
            return "null";
    }
}

int ButtonId(const std::string& word) {
    static const std::pair<const char*, int> names[] = {
        {"IDOK", IDOK},       {"IDCANCEL", IDCANCEL},     {"IDABORT", IDABORT},
        {"IDRETRY", IDRETRY}, {"IDIGNORE", IDIGNORE},     {"IDYES", IDYES},
        {"IDNO", IDNO},       {"IDTRYAGAIN", IDTRYAGAIN}, {"IDCONTINUE", IDCONTINUE}};
    for (const auto& [name, id] : names) {
        if (word == name)
            return id;
    }
    char* end = nullptr;
    long value = std::strtol(word.c_str(), &end, 10);
    // Numbers are accepted too, so "6" and "IDYES" mean the same button. Text after the digits, as
    // in "6x", gives 0, which is no button.
    return end && *end == 0 && !word.empty() ? static_cast<int>(value) : 0;
}

}  // namespace

int WINAPI MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    if (auto code = platform::CheckFault("MessageBoxW")) {
        SetLastError(*code);
        return 0;
    }
    if (owner && !Find(owner)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    std::vector<int> buttons = MessageBoxButtons(type);
    // MB_DEFBUTTON2 is 0x100, which gives index 1. A number past the last button is pulled back to
    // the last one.
    size_t def = std::min<size_t>((type & MB_DEFMASK) >> 8, buttons.size() - 1);
    bool has_cancel = std::find(buttons.begin(), buttons.end(), IDCANCEL) != buttons.end();
    int answer = 0;
    // Without a scripted answer the box behaves as if Enter was pressed, so a program does not
    // stop at it.
    std::string script = platform::ui::NextAnswer("MessageBoxW").value_or("Enter");
    if (script == "Enter" || script == "Space") {
        answer = buttons[def];
    } else if (script == "Escape") {
        // Esc ends a box with a Cancel button, or one with only OK (then IDOK), else nothing.
        answer = has_cancel ? IDCANCEL : buttons.size() == 1 ? IDOK : 0;
    } else {
        int id = ButtonId(script);
        // An answer counts only if the box has that button; IDYES for an OK box is treated as no
        // answer.
        if (std::find(buttons.begin(), buttons.end(), id) != buttons.end())
            answer = id;
    }
    // Noted before the default button fills in, so the record can show that the script's answer
    // did not fit this box.
    bool unanswered = answer == 0;
    if (unanswered)
        answer = buttons[def];
    platform::ui::Record(
        "{\"kind\":\"MessageBoxW\",\"owner\":" + ClassNameOf(owner) +
        ",\"caption\":" + JsonString(caption ? caption : L"Error") +
        ",\"text\":" + JsonString(text ? text : L"") + ",\"icon\":" + IconName(type) +
        ",\"type\":" + std::to_string(type) + ",\"script\":" + JsonString(script) +
        ",\"answer\":" + std::to_string(answer) + (unanswered ? ",\"unanswered\":true" : "") + "}");
    return answer;
}

// ---------------------------------------------------------------- test control

namespace platform::ui {

bool Click(HWND window) {
    {
        std::lock_guard lock(g_mutex);
        // As with a real mouse, a hidden or disabled window or parent blocks the click.
        if (!Find(window) || !AllVisible(window) || !AllEnabled(window))
            return false;
    }
    RECT rc;
    GetClientRect(window, &rc);
    LPARAM centre = MAKELPARAM(rc.right / 2, rc.bottom / 2);
    // Posted, so the function returns before the click is handled; true means it was queued. The
    // move comes first so that a button turns hot as under a real pointer.
    PostMessageW(window, WM_MOUSEMOVE, 0, centre);
    PostMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, centre);
    PostMessageW(window, WM_LBUTTONUP, 0, centre);
    return true;
}

bool PressKey(HWND window, UINT virtual_key, bool ctrl, bool alt) {
    {
        std::lock_guard lock(g_mutex);
        if (!Find(window) || !AllVisible(window) || !AllEnabled(window))
            return false;
    }
    const LPARAM context = alt ? (1 << 29) : 0;
    // Bits 30 and 31 mark a key that was down and is being released; the low 1 is the repeat
    // count.
    const LPARAM up = static_cast<LPARAM>(0xC0000001);
    // Modifiers go down before the key and come up after it in reverse order, so the key state
    // shows them held when the key's own message is taken.
    if (ctrl)
        PostMessageW(window, WM_KEYDOWN, VK_CONTROL, 1);
    if (alt)
        PostMessageW(window, WM_SYSKEYDOWN, VK_MENU, 1 | context);
    // With Alt the key travels as a system key with bit 29 set, which the default procedure checks
    // for Alt+F4.
    PostMessageW(window, alt ? WM_SYSKEYDOWN : WM_KEYDOWN, virtual_key, 1 | context);
    PostMessageW(window, alt ? WM_SYSKEYUP : WM_KEYUP, virtual_key, up | context);
    if (alt)
        PostMessageW(window, WM_KEYUP, VK_MENU, up);
    if (ctrl)
        PostMessageW(window, WM_KEYUP, VK_CONTROL, up);
    return true;
}

bool MoveMouse(HWND window, bool inside) {
    {
        std::lock_guard lock(g_mutex);
        // Enabled state is not asked for here, so a disabled window can also receive the move.
        if (!Find(window) || !AllVisible(window))
            return false;
    }
    return PostMessageW(window, inside ? WM_MOUSEMOVE : WM_MOUSELEAVE, 0, 0) != FALSE;
}

void SetScreen(int width, int height, const RECT& work_area) {
    std::lock_guard lock(g_mutex);
    // Keeps CurrentScreen from reading the environment later and overwriting these values.
    g_screen_read = true;
    g_screen.width = width;
    g_screen.height = height;
    g_screen.work = work_area;
}

bool PostTask(DWORD thread, std::function<void()> task) {
    auto queue = thread == GetCurrentThreadId() ? MyQueue() : QueueOf(thread, false);
    if (!queue)
        return false;
    WPARAM id;
    {
        std::lock_guard lock(queue->mutex);
        // A queue whose thread is ending would not run the task any more.
        if (!queue->alive)
            return false;
        id = queue->next_task++;
        // The task is stored before its message is posted; the other way round, the thread could
        // dispatch the message and find nothing.
        queue->tasks.emplace(id, std::move(task));
    }
    return PostTo(thread, kTaskWindow, kTaskMessage, id, 0);
}

void SetKeyDown(DWORD thread, UINT virtual_key, bool down) {
    auto queue = thread == GetCurrentThreadId() ? MyQueue() : QueueOf(thread, false);
    if (!queue || virtual_key >= 256)
        return;
    std::lock_guard lock(queue->mutex);
    // Control also marks its left key, as UpdateKeyState does; the 0 for other keys is skipped.
    // The toggle bit is left alone.
    for (UINT vk : {virtual_key, virtual_key == VK_CONTROL ? static_cast<UINT>(VK_LCONTROL) : 0u}) {
        if (!vk)
            continue;
        if (down)
            queue->keys[vk] |= 0x80;
        else
            queue->keys[vk] &= static_cast<BYTE>(~0x80);
    }
}

void SetWebViewKeyHandler(WebViewKeyHandler handler) {
    std::lock_guard lock(g_mutex);
    g_webview_key = std::move(handler);
}

void SetWindowPictureProvider(WindowPictureProvider provider) {
    std::lock_guard lock(g_mutex);
    g_picture_provider = std::move(provider);
}

bool SaveWindowPng(HWND window, const std::string& path) {
    if (!Find(window))
        return false;
    // Paints the window and its descendants now, so the surfaces are up to date before they are
    // copied.
    RedrawWindow(window, nullptr, nullptr,
                 RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    int cw, ch;
    WindowPictureProvider provider;
    {
        std::lock_guard lock(g_mutex);
        // Painting ran window procedures, so the window has to be looked up again.
        auto w = Find(window);
        if (!w)
            return false;
        ClientSize(*w, &cw, &ch);
        provider = g_picture_provider;
    }
    cairo_surface_t* out =
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, std::max(cw, 1), std::max(ch, 1));
    cairo_t* cr = cairo_create(out);
    // The provider runs without the window tables locked: it may wait for another thread.
    std::function<void(HWND, double, double)> compose = [&](HWND hwnd, double x, double y) {
        // Children are copied out under the lock, with their positions, and drawn after it is
        // released.
        std::vector<std::pair<HWND, POINT>> children;
        {
            std::lock_guard lock(g_mutex);
            auto win = Find(hwnd);
            if (!win)
                return;
            cairo_save(cr);
            // Sets the window's client surface as the source at its place in the picture; saving
            // and restoring keeps the source from reaching later drawing.
            cairo_set_source_surface(cr, SurfaceOf(*win), x, y);
            cairo_paint(cr);
            cairo_restore(cr);
            for (HWND c : win->children) {
                auto child = Find(c);
                // Only the child's own flag is needed: a hidden parent is not composed, so its
                // children are not reached.
                if (child && child->visible)
                    children.push_back({c, POINT{child->x, child->y}});
            }
        }
        if (provider)
            provider(hwnd, cr, x, y);
        // Comes after the window's own picture and the provider's, so children lie on top. Offsets
        // add up on the way down: a child at (10, 20) inside one at (100, 50) is drawn at (110,
        // 70).
        for (auto& [c, at] : children)
            compose(c, x + at.x, y + at.y);
    };
    compose(window, 0, 0);
    // The drawing context ends before the surface is written, and the surface is destroyed whether
    // or not writing worked.
    cairo_destroy(cr);
    bool ok = cairo_surface_write_to_png(out, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(out);
    return ok;
}

}  // namespace platform::ui
