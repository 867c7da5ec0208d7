// WebView2 on Debian's headless Chromium, driven over the DevTools protocol through a socket on
// the browser's debugging pipe (fds 3 and 4): the loader finds the browser, the environment owns
// one browser process per user data folder (shared, as the runtime shares it), and each
// controller is one page target of it with its own flattened session. Page events, replies and
// web messages are read on a reader thread and delivered on the controller's thread through its
// message queue, in the order the browser reports them.
//
// As on Windows: completions and events never run inside the call that starts them, only when
// the thread's message loop dispatches them; calls from another thread fail with
// RPC_E_WRONG_THREAD, calls on a closed view (or after the browser died) with
// HRESULT_FROM_WIN32(ERROR_INVALID_STATE), and completions still waiting then get that code too;
// a missing runtime fails the loader at once with HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) and a
// user data folder that cannot be made fails through the handler. The WEBVIEW2_* environment
// variables for the browser folder, user data folder and browser arguments are honoured.
// window.chrome.webview.postMessage, the message event, document-created scripts, ExecuteScript's
// JSON, the user agent, window.open answered with a deferral and another view, bounds as the
// page's viewport and the default background colour are the browser's own behaviour.
//
// Differences: getUserMedia is answered by the permission handlers (the headless browser has no
// capture devices): an allowed request gets a generated picture and tone, any other refused, as
// the stand-in has no prompt to show. Script dialogs are accepted at once. A hidden view keeps
// running at full speed and only leaves the window's picture. Web messages of frames other than
// the top document are dropped. Navigation errors other than network ones (HTTP status codes)
// count as success. Events and methods the host does not use (NavigationStarting, SourceChanged,
// ContentLoading, HistoryChanged, ProcessFailed, focus, zoom and scale events, history,
// DevTools calls, web resource responses) answer E_NOTIMPL. Chromium runs with --no-sandbox when
// the process runs as root (the build root), which it refuses to do otherwise.
#include "com_internal.h"
#include "kobject.h"
#include "ui_internal.h"

#include <WebView2.h>
#include <wincrypt.h>
#include <wrl/client.h>

#include <platform/faults.h>
#include <platform/webview2_test.h>

#include <cairo.h>
#include <fcntl.h>
#include <signal.h>
#include <simdjson.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Carries the host's WebView2 calls as NUL-terminated JSON commands to a Chromium process, and
// brings its answers back as COM callbacks. The exported function starts or shares a Browser on a
// worker thread and hands out an Environment, which creates page targets and wraps each ready page
// in a WebView and a Controller. Link matches replies to commands by id and routes events by
// session id; OnViewEvent turns a page's events into changes of its ViewState and posts the host's
// events to the view's thread. ViewState is shared by the reader thread, the COM objects and the
// tasks still queued, so it can outlive the WebView it points to. A page is created paused and
// must pass through SetUpSession, or be let run explicitly, before its scripts start.
extern char** environ;

namespace {

using Microsoft::WRL::ComPtr;
using platform::ComObject;
using platform::FromUtf8;
using platform::ToUtf8;
using Element = simdjson::dom::element;

// The one code for several refusals: a closed view, a browser that is gone, a deferral completed
// twice, and an event changed after it was decided.
HRESULT InvalidState() {
    return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
}

// ---------------------------------------------------------------- JSON and text

std::string Quote(std::string_view text) {
    // Commands are built by joining strings, so text from the host or the page must pass through
    // here; a quote or backslash in it would otherwise end the JSON literal early.
    return platform::ui::JsonString(std::string(text));
}

// A missing key and a value of another type both give an empty view. The view points into the
// parser that produced the object, so a caller that keeps the text past the next parse must copy
// it into a std::string.
std::string_view Text(Element object, const char* key) {
    std::string_view value;
    if (object[key].get_string().get(value))
        return {};
    return value;
}

// Returns the fallback when the key is missing or is not an integer that fits 64 bits, so a
// damaged event reads as id or status 0 here rather than stopping the reader.
int64_t Int(Element object, const char* key, int64_t fallback = 0) {
    int64_t value;
    if (object[key].get_int64().get(value))
        return fallback;
    return value;
}

// Missing or not a boolean counts as false.
bool Bool(Element object, const char* key) {
    bool value = false;
    if (object[key].get_bool().get(value))
        return false;
    return value;
}

// A property's value through its out parameter.
template <class T, class V>
HRESULT OutValue(const V& value, T* out) {
    // Checks the pointer before writing, and lets the value convert on assignment, as when a bool
    // member goes out through a BOOL pointer.
    if (!out)
        return E_POINTER;
    *out = value;
    return S_OK;
}

// Hands out a CoTaskMemAlloc copy that the caller frees with CoTaskMemFree. An empty string still
// gives a one-character buffer holding the terminator, not null; null is written only when the
// allocation fails.
HRESULT OutText(const std::string& utf8, LPWSTR* out) {
    if (!out)
        return E_POINTER;
    std::wstring text = FromUtf8(utf8);
    auto* p = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (!p) {
        *out = nullptr;
        return E_OUTOFMEMORY;
    }
    std::copy(text.begin(), text.end(), p);
    p[text.size()] = 0;
    *out = p;
    return S_OK;
}

// Standard Base64 with padding, used to put a whole HTML document into a data URL. The reserve is
// exact: 2 bytes give (2+2)/3*4 = 4 characters.
std::string Base64(const std::string& bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Three bytes are packed into 24 bits and cut into four 6-bit digits. "Hi" is 0x48 0x69,
        // so v is 0x486900, the digits are 18, 6 and 36, and the missing third byte becomes '=':
        // "SGk=".
        uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 2]);
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? digits[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? digits[v & 63] : '=';
    }
    return out;
}

// Decodes in two calls: the first, with no buffer, asks for the size, the second fills the buffer.
// Text that is not valid Base64 gives an empty string, which the callers treat as no picture.
std::string FromBase64(std::string_view text) {
    DWORD size = 0;
    if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                              nullptr, &size, nullptr, nullptr))
        return {};
    std::string bytes(size, '\0');
    if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                              reinterpret_cast<BYTE*>(bytes.data()), &size, nullptr, nullptr))
        return {};
    // The second call sets size to the bytes really written, so the string is cut to that.
    bytes.resize(size);
    return bytes;
}

// The error element handed to replies that the browser will never send.
Element GoneError() {
    // An Element only points into its parser's document, so the parser has to live as long as the
    // element. Keeping both per thread lets the reader thread and a thread that calls Send use
    // this without a lock.
    thread_local simdjson::dom::parser parser;
    thread_local Element gone = parser.parse(
        std::string_view(R"({"code":-32000,"message":"The browser process is gone."})"));
    return gone;
}

// Stands in for absent params or an absent error body, so that sinks and replies can look up keys
// without first testing whether they were given an object. It is kept per thread for the same
// reason as GoneError's element.
Element EmptyObject() {
    thread_local simdjson::dom::parser parser;
    thread_local Element empty = parser.parse(std::string_view("{}"));
    return empty;
}

// ---------------------------------------------------------------- the DevTools link

using Reply = std::function<void(bool ok, Element body)>;  // body: the result or the error
using EventSink = std::function<void(std::string_view method, Element params)>;

// The socket to the browser and what waits on it. Replies and events run on the reader thread.
struct Link {
    // Set by Browser::Start before the reader thread begins. The reader receives on it while other
    // threads send, and ~Browser closes it after the reader has ended.
    int fd = -1;
    // Guards alive, next_id, pending and sinks. Dispatch and Die release it before they run a
    // reply or a sink, since those call Send and SetSink, which take it again.
    std::mutex mutex;
    bool alive = true;
    int64_t next_id = 1;
    // Replies still owed, by command id. Dispatch and Die both take an entry out under the mutex
    // before calling it, so a reply runs at most once.
    std::map<int64_t, Reply> pending;
    std::map<std::string, EventSink> sinks;  // by session id; "" is the browser's own
    // Held for a whole message so that two threads' bytes never mix on the socket. It is separate
    // from mutex so that the reader can go on dispatching while a writer is blocked on a full
    // socket.
    std::mutex write_mutex;

    bool Alive() {
        std::lock_guard lock(mutex);
        return alive;
    }

    // Sends a command; false (and the reply told at once) when the browser is gone.
    bool Send(std::string_view method, const std::string& params, const std::string& session,
              Reply reply = {}) {
        int64_t id;
        {
            // The alive test and the entry in pending belong under one lock. Die clears alive and
            // takes the pending map under the same lock, so a reply is either refused here or
            // found there, and none is left waiting between the two.
            std::lock_guard lock(mutex);
            if (!alive) {
                if (reply)
                    reply(false, GoneError());
                return false;
            }
            // The reply is registered before a byte is written, because the answer can reach the
            // reader thread before this call returns.
            id = next_id++;
            if (reply)
                pending.emplace(id, std::move(reply));
        }
        // The first command of a browser comes out as
        // {"id":1,"method":"Browser.getVersion","params":{}}. Empty params become {}, and a
        // command for a page also names its session.
        std::string message = "{\"id\":" + std::to_string(id) + ",\"method\":" + Quote(method) +
                              ",\"params\":" + (params.empty() ? std::string("{}") : params);
        if (!session.empty())
            message += ",\"sessionId\":" + Quote(session);
        message += "}";
        // On the debugging pipe a NUL byte ends each message; ReadLoop splits the incoming side on
        // the same byte.
        message.push_back('\0');
        std::lock_guard lock(write_mutex);
        size_t done = 0;
        while (done < message.size()) {
            // send may take only part of a long message, such as a data URL, so the loop goes on
            // from what was taken. MSG_NOSIGNAL turns a closed socket into an error return instead
            // of a SIGPIPE that would end the process.
            ssize_t n = ::send(fd, message.data() + done, message.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;  // the reader sees the end and fails what waits
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // An empty sink removes the entry, and later events of that session are dropped. A sink that
    // is already running is not interrupted, as Dispatch calls a copy.
    void SetSink(const std::string& session, EventSink sink) {
        std::lock_guard lock(mutex);
        if (sink)
            sinks[session] = std::move(sink);
        else
            sinks.erase(session);
    }

    // A message with an id is the answer to a command, one without is an event. Text that does not
    // parse, an id nobody waits for and a session without a sink are ignored.
    void Dispatch(simdjson::dom::parser& parser, std::string_view text) {
        Element message;
        if (parser.parse(text.data(), text.size()).get(message))
            return;
        int64_t id;
        if (!message["id"].get_int64().get(id)) {
            Reply reply;
            {
                // The lock ends before the reply is called: replies send follow-up commands
                // through this same link, and the mutex is not recursive.
                std::lock_guard lock(mutex);
                auto it = pending.find(id);
                if (it == pending.end())
                    return;
                reply = std::move(it->second);
                pending.erase(it);
            }
            Element body;
            // A "result" member means success. Otherwise the body is the "error" member, or an
            // empty object if there is neither.
            bool ok = !message["result"].get(body);
            if (!ok && message["error"].get(body))
                body = EmptyObject();
            reply(ok, body);
            return;
        }
        Element params;
        if (message["params"].get(params))
            params = EmptyObject();
        EventSink sink;
        {
            std::lock_guard lock(mutex);
            auto it = sinks.find(std::string(Text(message, "sessionId")));
            if (it == sinks.end())
                return;
            // Copied rather than referenced, so that SetSink can erase the entry while the sink
            // runs.
            sink = it->second;
        }
        sink(Text(message, "method"), params);
    }

    // The browser closed its end: everything waiting is failed, every session told.
    void Die() {
        // Both maps are taken under the lock and called after it. Replies fail first, then the
        // sinks receive "Platform.gone", a name made up here that the browser does not send;
        // OnBrowserEvent and OnViewEvent both handle it. The sinks stay registered.
        std::map<int64_t, Reply> waiting;
        std::map<std::string, EventSink> told;
        {
            std::lock_guard lock(mutex);
            alive = false;
            waiting.swap(pending);
            told = sinks;
        }
        for (auto& [id, reply] : waiting)
            reply(false, GoneError());
        for (auto& [session, sink] : told)
            sink("Platform.gone", EmptyObject());
    }
};

// The body of the reader thread. It ends when the socket closes or fails, and then calls Die
// exactly once. It holds its own reference to the link, so the link outlasts a Browser that had to
// detach this thread.
void ReadLoop(std::shared_ptr<Link> link) {
    simdjson::dom::parser parser;
    std::string buffer;
    size_t scanned = 0;
    std::vector<char> chunk(1 << 16);
    for (;;) {
        ssize_t n = ::recv(link->fd, chunk.data(), chunk.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        buffer.append(chunk.data(), static_cast<size_t>(n));
        size_t start = 0;
        for (;;) {
            // scanned marks the bytes already searched without finding an end. If 65536 bytes of a
            // long message are buffered and more arrive, the search starts at 65536 and not at 0;
            // without this a large screenshot would be searched again from the start with every
            // chunk.
            size_t end = buffer.find('\0', std::max(start, scanned));
            if (end == std::string::npos)
                break;
            link->Dispatch(parser, std::string_view(buffer).substr(start, end - start));
            start = end + 1;
        }
        // Whole messages are removed once per chunk instead of one by one, which leaves the
        // unfinished tail at the front. That tail holds no NUL, so scanned can be set to its full
        // length.
        buffer.erase(0, start);
        scanned = buffer.size();
    }
    link->Die();
}

// Sends a command and waits for its reply (never on the reader thread): the result as JSON text.
bool Call(Link& link, std::string_view method, const std::string& params,
          const std::string& session, std::string* result, int timeout_ms) {
    // Shared between the caller and the reply because either can finish first: after a timeout the
    // caller has returned, and a late reply still needs somewhere to write.
    struct Waiter {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false, ok = false;
        std::string body;
    };
    auto waiter = std::make_shared<Waiter>();
    link.Send(method, params, session, [waiter](bool ok, Element body) {
        std::lock_guard lock(waiter->mutex);
        waiter->ok = ok;
        // Kept as text, since the Element dies with the reader's next parse.
        waiter->body = simdjson::minify(body);
        waiter->done = true;
        waiter->cv.notify_all();
    });
    std::unique_lock lock(waiter->mutex);
    // Replies run on the reader thread, so a wait made there would block the very thread that has
    // to deliver the answer and could only time out.
    if (!waiter->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return waiter->done; }))
        return false;
    // Filled for a failed command too, with the error object; after a timeout it is left
    // untouched.
    if (result)
        *result = waiter->body;
    return waiter->ok;
}

// Ends a page target.
void CloseTarget(Link& link, const std::string& target) {
    // Sent to the browser itself, not to the page's session, and without waiting for the outcome.
    link.Send("Target.closeTarget", "{\"targetId\":" + Quote(target) + "}", "");
}

// ---------------------------------------------------------------- the browser process

struct ViewState;

class Browser {
  public:
    ~Browser();
    // Starts the browser on the profile folder and waits for its first reply.
    static std::shared_ptr<Browser> Start(const std::string& executable, const std::string& profile,
                                          const std::vector<std::string>& extra, HRESULT* error);

    Link& link() { return *link_; }
    pid_t pid() const { return pid_; }
    const std::string& version() const { return version_; }
    const std::string& user_agent() const { return user_agent_; }

    // Page targets: a created one is handed its session once attached; a page opened by a view
    // (window.open) goes to that view's state. Both run on the reader thread.
    void WhenAttached(const std::string& target, std::function<void(std::string session)> then);
    void TrackView(const std::string& target, const std::shared_ptr<ViewState>& state);
    void UntrackView(const std::string& target);

  private:
    void OnBrowserEvent(std::string_view method, Element params);

    // Shared with the reader thread, which may outlive this object when the destructor runs on it.
    std::shared_ptr<Link> link_ = std::make_shared<Link>();
    std::thread reader_;
    pid_t pid_ = -1;
    std::string version_, user_agent_;
    std::mutex targets_mutex_;
    // Filled when a page attaches before the reply that names its target has been handled;
    // WhenAttached takes the entry out.
    std::map<std::string, std::string> attached_;  // target -> session, not claimed yet
    // The opposite order: the target is known and its attach event is still to come. One target is
    // never in both maps for the same attachment, since both are checked under targets_mutex_.
    std::map<std::string, std::function<void(std::string)>> waiting_;
    // Weak, so that tracking a page for window.open does not keep a released view's state alive.
    std::map<std::string, std::weak_ptr<ViewState>> views_;
};

// Runs on the worker thread that creates an environment and blocks until the browser has answered
// twice, up to 30 seconds each time. Returns null with the reason in error; that starts as E_FAIL,
// so the plain early returns need not set it.
std::shared_ptr<Browser> Browser::Start(const std::string& executable, const std::string& profile,
                                        const std::vector<std::string>& extra, HRESULT* error) {
    *error = E_FAIL;
    int sv[2];
    // One two-way socket serves as both ends of the pipe: the child gets it as fd 3, where it
    // reads commands, and as fd 4, where it writes answers.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return nullptr;
    // Moves the child's end to 10 or above. If it already were fd 3 or 4, the dup2 calls below
    // could act on the same number, overwrite it or leave its close-on-exec flag set, and the
    // browser would start without its pipe.
    int child = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
    ::close(sv[1]);
    // The background and occlusion switches keep Chromium from slowing timers and rendering in
    // pages it takes for hidden, which a page without a window can look like.
    std::vector<std::string> args = {executable,
                                     "--remote-debugging-pipe",
                                     "--user-data-dir=" + profile,
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-background-timer-throttling",
                                     "--disable-backgrounding-occluded-windows",
                                     "--disable-renderer-backgrounding",
                                     "--mute-audio"};
    // Chromium refuses to run as root with its sandbox (the build root runs as root).
    if (::geteuid() == 0)
        args.push_back("--no-sandbox");
    // The host's arguments come after the built-in ones.
    args.insert(args.end(), extra.begin(), extra.end());
    // argv points into the strings of args, so args must not change from here until the spawn.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Receives the browser's error output and is truncated at each start.
    std::string log = profile + "/browser.log";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copies, so exactly these numbers survive into the browser
    // while the original descriptor does not.
    posix_spawn_file_actions_adddup2(&actions, child, 3);
    posix_spawn_file_actions_adddup2(&actions, child, 4);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    // The browser must not inherit signals that the calling thread has blocked or that this
    // process ignores or handles in its own way, so it starts with an empty mask and default
    // actions.
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // A group of its own, with the browser's pid as group id, lets ~Browser end the helper
    // processes together with it through kill(-pid).
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, hence rc is what gets
    // translated below.
    int rc = posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(child);
    if (rc != 0) {
        ::close(sv[0]);
        *error = HRESULT_FROM_WIN32(platform::Win32ErrorFromErrno(rc, executable));
        return nullptr;
    }
    // From here the object owns the process and the socket, so the early returns below clean up
    // through the destructor.
    std::shared_ptr<Browser> browser(new Browser);
    browser->pid_ = pid;
    browser->link_->fd = sv[0];
    // A plain pointer on purpose: the sink lives in link_, which this object owns, and a
    // shared_ptr in it would be a cycle that keeps the browser running.
    Browser* raw = browser.get();
    browser->link_->SetSink("", [raw](std::string_view method, Element params) {
        raw->OnBrowserEvent(method, params);
    });
    // Started after the descriptor and the browser sink are in place, as it may dispatch an event
    // at once.
    browser->reader_ = std::thread(ReadLoop, browser->link_);

    std::string version;
    if (!Call(*browser->link_, "Browser.getVersion", "", "", &version, 30000))
        return nullptr;  // the destructor ends the process
    simdjson::dom::parser parser;
    Element v;
    if (!parser.parse(version).get(v)) {
        std::string product(Text(v, "product"));
        browser->version_ = product.substr(product.find('/') + 1);
        browser->user_agent_ = std::string(Text(v, "userAgent"));
    }
    // Every new page (created here or opened by a page) waits for its set-up before it runs.
    if (!Call(*browser->link_, "Target.setAutoAttach",
              R"({"autoAttach":true,"waitForDebuggerOnStart":true,"flatten":true})", "", nullptr,
              30000))
        return nullptr;
    *error = S_OK;
    return browser;
}

// Runs when the last environment, view or settings object lets go. It asks the browser to close,
// gives it time, ends its process group, and then stops the reader thread, in that order.
Browser::~Browser() {
    if (pid_ > 0) {
        if (link_->Alive())
            link_->Send("Browser.close", "", "");
        bool exited = false;
        // 500 tries 10 ms apart give the browser about five seconds to write its profile and leave
        // by itself.
        for (int i = 0; i < 500 && !exited; ++i) {
            int status;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            // ECHILD means that something else has already collected the process, which counts as
            // exited too; waiting on would never succeed.
            exited = r == pid_ || (r < 0 && errno == ECHILD);
            if (!exited)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The browser's helpers share its process group; none outlives it.
        ::kill(-pid_, SIGKILL);
        // After SIGKILL the process surely ends, so a blocking wait is enough to collect it and
        // leave no zombie.
        if (!exited)
            ::waitpid(pid_, nullptr, 0);
    }
    ::shutdown(link_->fd, SHUT_RDWR);
    if (reader_.joinable()) {
        // The last reference can be dropped inside a reply or sink, that is on the reader thread.
        // A thread cannot join itself, so it is detached and runs out on its own after the
        // shutdown above.
        if (reader_.get_id() == std::this_thread::get_id()) {
            reader_.detach();
            return;  // the reader keeps the link and its socket
        }
        // The shutdown makes the blocked recv return. Closing waits for the join, since a closed
        // number could be given to another file while the reader still used it.
        reader_.join();
    }
    ::close(link_->fd);
}

// Joins two things that arrive in either order: the reply naming the new target and the event
// carrying its session. If the event was first, then runs at once on the calling thread; otherwise
// it is stored for OnBrowserEvent.
void Browser::WhenAttached(const std::string& target, std::function<void(std::string)> then) {
    std::string session;
    {
        std::lock_guard lock(targets_mutex_);
        auto it = attached_.find(target);
        if (it == attached_.end()) {
            waiting_[target] = std::move(then);
            return;
        }
        session = it->second;
        attached_.erase(it);
    }
    // Called with targets_mutex_ free, because the controller's callback calls TrackView, which
    // locks it.
    then(session);
}

// Makes pages opened by this target reach the given state. A second call for the same target
// replaces the first.
void Browser::TrackView(const std::string& target, const std::shared_ptr<ViewState>& state) {
    std::lock_guard lock(targets_mutex_);
    views_[target] = state;
}

// After this a page opened by the target counts as opened by nobody and runs without a view.
// Removing a target that is not tracked does nothing.
void Browser::UntrackView(const std::string& target) {
    std::lock_guard lock(targets_mutex_);
    views_.erase(target);
}

void OnWindowOpened(const std::shared_ptr<ViewState>& opener, Link& link, std::string target,
                    std::string session);

// The sink for messages without a session. It sorts each newly attached page into one of three
// cases: requested by CreateCoreWebView2Controller, opened by a tracked view, or neither.
void Browser::OnBrowserEvent(std::string_view method, Element params) {
    if (method == "Platform.gone") {
        // Pages still being created never will be.
        std::map<std::string, std::function<void(std::string)>> waiting;
        {
            std::lock_guard lock(targets_mutex_);
            // Swapped out under the lock and called after it, as the callbacks may come back into
            // this object.
            waiting.swap(waiting_);
        }
        // An empty session tells the callback that the page will not come; the controller request
        // then fails.
        for (auto& [target, then] : waiting)
            then("");
        return;
    }
    if (method != "Target.attachedToTarget")
        return;
    Element info;
    if (params["targetInfo"].get(info))
        return;
    std::string session(Text(params, "sessionId"));
    std::string target(Text(info, "targetId"));
    std::string opener(Text(info, "openerId"));
    if (Text(info, "type") != "page") {
        // Workers and the like run as they are.
        link_->Send("Runtime.runIfWaitingForDebugger", "", session);
        link_->Send("Target.detachFromTarget", "{\"sessionId\":" + Quote(session) + "}", "");
        return;
    }
    std::function<void(std::string)> then;
    std::shared_ptr<ViewState> opened_by;
    {
        std::lock_guard lock(targets_mutex_);
        // A page this process asked for is matched first. The opener is looked at only when nobody
        // waits for the target.
        auto w = waiting_.find(target);
        if (w != waiting_.end()) {
            then = std::move(w->second);
            waiting_.erase(w);
        } else if (!opener.empty()) {
            auto v = views_.find(opener);
            // Gives null if the view's state is already gone, and the page is then treated as
            // having no view.
            if (v != views_.end())
                opened_by = v->second.lock();
        }
        // Kept for a WhenAttached call still to come. A page created here and not claimed yet has
        // no opener, so it is not let run below and stays paused until SetUpSession.
        if (!then && !opened_by)
            attached_[target] = session;
    }
    if (then)
        then(session);
    else if (opened_by)
        OnWindowOpened(opened_by, *link_, target, session);
    else if (!opener.empty()) {
        // Opened by a page that no view holds: it runs unhosted.
        link_->Send("Runtime.runIfWaitingForDebugger", "", session);
    }
}

// One browser per profile folder in this process, shared by the environments that use it.
std::mutex g_browsers_mutex;
// Weak references: an entry does not keep its browser running and stays as an expired pointer once
// the browser has ended. The key is the normalised profile path.
std::map<std::string, std::weak_ptr<Browser>> g_browsers;
// One lock per profile, so that a slow start on one folder does not hold up another folder or the
// short lookups under g_browsers_mutex. Entries are kept for good.
std::map<std::string, std::shared_ptr<std::mutex>> g_start_locks;

// Returns the running browser of the profile or starts one. executable and extra count only for a
// start: a second environment on the same folder gets the browser as it runs, whatever arguments
// it passes.
std::shared_ptr<Browser> AcquireBrowser(const std::string& executable, const std::string& profile,
                                        const std::vector<std::string>& extra, HRESULT* error) {
    std::shared_ptr<std::mutex> start_lock;
    {
        std::lock_guard lock(g_browsers_mutex);
        auto& l = g_start_locks[profile];
        if (!l)
            l = std::make_shared<std::mutex>();
        start_lock = l;
    }
    // Two callers with the same folder take turns here. The second finds the first one's browser
    // below instead of starting another process on a profile already in use. This lock is taken
    // before g_browsers_mutex and never while holding it.
    std::lock_guard starting(*start_lock);
    {
        std::lock_guard lock(g_browsers_mutex);
        // A browser that is still referenced but has closed its pipe is not reused; a new one
        // takes its entry.
        if (auto live = g_browsers[profile].lock(); live && live->link().Alive()) {
            *error = S_OK;
            return live;
        }
    }
    auto browser = Browser::Start(executable, profile, extra, error);
    if (browser) {
        std::lock_guard lock(g_browsers_mutex);
        g_browsers[profile] = browser;
    }
    return browser;
}

// ---------------------------------------------------------------- page scripts

const char kBinding[] = "__platformWebViewBridge";

// Runs first in every document of a view: window.chrome.webview (postMessage and the message
// event) and getUserMedia asking the host's permission handlers before it answers.
const char kBootstrap[] = R"JS((() => {
  const post = globalThis.__platformWebViewBridge;
  if (typeof post !== "function") return;
  try { delete globalThis.__platformWebViewBridge; } catch (e) {}
  if (globalThis.chrome && globalThis.chrome.webview) return;
  const events = new EventTarget();
  const webview = {
    postMessage(message) {
      const json = JSON.stringify(message);
      if (json === undefined) throw new TypeError("The message cannot be converted to JSON.");
      post(JSON.stringify({ t: "m", d: json }));
    },
    addEventListener: (...a) => events.addEventListener(...a),
    removeEventListener: (...a) => events.removeEventListener(...a),
  };
  if (!globalThis.chrome) globalThis.chrome = {};
  Object.defineProperty(globalThis.chrome, "webview", { value: webview, enumerable: true });
  Object.defineProperty(globalThis, "__platformWebViewDeliver", {
    value: (data) => { events.dispatchEvent(new MessageEvent("message", { data })); },
  });
  const media = navigator.mediaDevices;
  if (!media) return;
  const waiting = new Map();
  let next = 0;
  const picture = (c) => {
    const tracks = [];
    if (c.video) {
      const canvas = document.createElement("canvas");
      canvas.width = 640; canvas.height = 480;
      const g = canvas.getContext("2d");
      let n = 0;
      const draw = () => { g.fillStyle = "#203050"; g.fillRect(0, 0, 640, 480);
                           g.fillStyle = "#f0f0f0"; g.fillRect((n++ * 8) % 640, 200, 40, 80); };
      draw(); setInterval(draw, 33);
      tracks.push(...canvas.captureStream(30).getVideoTracks());
    }
    if (c.audio) {
      const ac = new AudioContext();
      const dest = ac.createMediaStreamDestination();
      const osc = ac.createOscillator(); osc.connect(dest); osc.start();
      tracks.push(...dest.stream.getAudioTracks());
    }
    return new MediaStream(tracks);
  };
  Object.defineProperty(media, "getUserMedia", { configurable: true, value: (c) =>
    new Promise((resolve, reject) => {
      c = c || {};
      if (!c.video && !c.audio) { reject(new TypeError("At least one of audio and video must be requested")); return; }
      const id = ++next;
      waiting.set(id, { resolve, reject, c });
      post(JSON.stringify({ t: "p", id, video: !!c.video, audio: !!c.audio }));
    }) });
  Object.defineProperty(globalThis, "__platformWebViewPermission", {
    value: (id, allowed) => {
      const w = waiting.get(id);
      if (!w) return;
      waiting.delete(id);
      if (!allowed) { w.reject(new DOMException("Permission denied", "NotAllowedError")); return; }
      try { w.resolve(picture(w.c)); } catch (e) { w.reject(e); }
    },
  });
})();)JS";

// An expression that calls a function the bootstrap script defines, if the document has it.
std::string PageCall(const std::string& function, const std::string& arguments) {
    // Returns a quoted JSON string, ready as the value of "expression". The arguments go in as
    // script text, so the caller must pass valid JavaScript: function f with "3,true" becomes
    // "globalThis.f && globalThis.f(3,true)". In a document that lacks the function the call does
    // nothing.
    return Quote("globalThis." + function + " && globalThis." + function + "(" + arguments + ")");
}

// ExecuteScript's result as JSON, as JSON.stringify gives it ("null" when it gives nothing).
const char kStringify[] =
    "function(){try{const s=JSON.stringify(this);return s===undefined?'null':s;}"
    "catch(e){return 'null';}}";

// Maps the text Chromium gives for a failed navigation to the runtime's status. Text that is not
// in the table gives UNEXPECTED_ERROR, and empty text, when no reason was recorded, gives UNKNOWN.
COREWEBVIEW2_WEB_ERROR_STATUS ErrorStatus(std::string_view text) {
    static const std::map<std::string_view, COREWEBVIEW2_WEB_ERROR_STATUS> table = {
        {"net::ERR_CERT_COMMON_NAME_INVALID",
         COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_COMMON_NAME_IS_INCORRECT},
        {"net::ERR_CERT_DATE_INVALID", COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_EXPIRED},
        {"net::ERR_BAD_SSL_CLIENT_AUTH_CERT",
         COREWEBVIEW2_WEB_ERROR_STATUS_CLIENT_CERTIFICATE_CONTAINS_ERRORS},
        {"net::ERR_CERT_REVOKED", COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_REVOKED},
        {"net::ERR_CERT_AUTHORITY_INVALID", COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID},
        {"net::ERR_CERT_INVALID", COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID},
        {"net::ERR_ADDRESS_UNREACHABLE", COREWEBVIEW2_WEB_ERROR_STATUS_SERVER_UNREACHABLE},
        {"net::ERR_TIMED_OUT", COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT},
        {"net::ERR_CONNECTION_TIMED_OUT", COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT},
        {"net::ERR_INVALID_RESPONSE",
         COREWEBVIEW2_WEB_ERROR_STATUS_ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"net::ERR_EMPTY_RESPONSE",
         COREWEBVIEW2_WEB_ERROR_STATUS_ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"net::ERR_CONNECTION_ABORTED", COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED},
        {"net::ERR_CONNECTION_RESET", COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_RESET},
        {"net::ERR_CONNECTION_CLOSED", COREWEBVIEW2_WEB_ERROR_STATUS_DISCONNECTED},
        {"net::ERR_INTERNET_DISCONNECTED", COREWEBVIEW2_WEB_ERROR_STATUS_DISCONNECTED},
        {"net::ERR_CONNECTION_REFUSED", COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT},
        {"net::ERR_CONNECTION_FAILED", COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT},
        {"net::ERR_NAME_NOT_RESOLVED", COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED},
        {"net::ERR_ABORTED", COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED},
        {"net::ERR_TOO_MANY_REDIRECTS", COREWEBVIEW2_WEB_ERROR_STATUS_REDIRECT_FAILED},
        {"net::ERR_INVALID_REDIRECT", COREWEBVIEW2_WEB_ERROR_STATUS_REDIRECT_FAILED},
    };
    auto it = table.find(text);
    if (it != table.end())
        return it->second;
    return text.empty() ? COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN
                        : COREWEBVIEW2_WEB_ERROR_STATUS_UNEXPECTED_ERROR;
}

// ---------------------------------------------------------------- small COM objects

class Deferral : public ComObject<ICoreWebView2Deferral> {
  public:
    // Carries one callback and can be completed once; a second Complete gets the invalid-state
    // error.
    explicit Deferral(std::function<void()> done) : done_(std::move(done)) {}
    HRESULT STDMETHODCALLTYPE Complete() override {
        if (!done_)
            return InvalidState();
        // Taken out before the call, so a Complete made from inside the callback is refused
        // instead of counting twice.
        auto done = std::move(done_);
        done_ = nullptr;
        done();
        return S_OK;
    }

  private:
    std::function<void()> done_;
};

// What an event's handlers decide, taken when the last of them returned and every deferral they
// took is complete.
class Decision : public std::enable_shared_from_this<Decision> {
  public:
    // What to do once decided.
    void Then(std::function<void()> decide) { decide_ = std::move(decide); }
    // Adds one to the count of those still to finish. Refused once the decision is taken, because
    // nothing would wait for the deferral any more.
    HRESULT NewDeferral(ICoreWebView2Deferral** out) {
        if (!out)
            return E_POINTER;
        if (decided_)
            return InvalidState();
        // The deferral holds the decision alive, so it can be completed after the event's
        // arguments have been released.
        ++open_;
        *out = new Deferral([self = shared_from_this()] { self->Done(); });
        return S_OK;
    }
    // Called once when the handlers returned, and by each deferral's completion.
    void Done() {
        // With one deferral taken, open_ goes 1, 2, back to 1 when the handlers return, and to 0
        // at Complete, which decides. With none taken, the handlers' return brings it to 0 at
        // once.
        if (--open_ == 0 && !decided_) {
            decided_ = true;
            // Moving the callback out does more than guard against a second run. The callback
            // holds the event's arguments and these hold the decision, so leaving it in place
            // would keep all of them alive for ever.
            auto decide = std::move(decide_);
            decide_ = nullptr;
            decide();
        }
    }
    bool decided() const { return decided_; }

  private:
    std::function<void()> decide_;
    int open_ = 1;  // the handlers themselves
    bool decided_ = false;
};

template <class Handler>
class Handlers {
  public:
    // The token is a running number starting at 1 and is not reused within the list. Adding the
    // same handler twice gives two tokens and two calls.
    HRESULT Add(Handler* handler, EventRegistrationToken* token) {
        if (!handler || !token)
            return E_POINTER;
        token->value = next_++;
        list_.emplace(token->value, ComPtr<Handler>(handler));
        return S_OK;
    }
    // An unknown token is accepted without complaint.
    HRESULT Remove(EventRegistrationToken token) {
        list_.erase(token.value);
        return S_OK;
    }
    bool empty() const { return list_.empty(); }
    template <class Sender, class Args>
    void Raise(Sender* sender, Args* args) {
        // The copy also holds references, so a handler that removes itself stays alive until its
        // Invoke has returned. Handlers run in the order they were added, as the tokens grow.
        auto copy = list_;  // a handler may add or remove handlers
        for (auto& [token, handler] : copy) {
            // Skips a handler that an earlier one removed during this same event.
            if (list_.count(token))
                handler->Invoke(sender, args);
        }
    }

  private:
    int64_t next_ = 1;
    std::map<int64_t, ComPtr<Handler>> list_;
};

// An event's add_ and remove_: kept in a Handlers list, or not raised by the stand-in at all.
#define PLATFORM_WV2_EVENT(Name, Handler, list)                                           \
    HRESULT STDMETHODCALLTYPE add_##Name(Handler* handler, EventRegistrationToken* token) \
        override {                                                                        \
        return list.Add(handler, token);                                                  \
    }                                                                                     \
    HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken token) override {      \
        return list.Remove(token);                                                        \
    }
// A BOOL property kept in a member.
#define PLATFORM_WV2_FLAG(Name, member)                          \
    HRESULT STDMETHODCALLTYPE get_##Name(BOOL* value) override { \
        return OutValue(member, value);                          \
    }                                                            \
    HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override {  \
        member = value ? TRUE : FALSE;                           \
        return S_OK;                                             \
    }
// For events that are not raised: both methods answer E_NOTIMPL, and the token is left as it was.
#define PLATFORM_WV2_NO_EVENT(Name, Handler)                                           \
    HRESULT STDMETHODCALLTYPE add_##Name(Handler*, EventRegistrationToken*) override { \
        return E_NOTIMPL;                                                              \
    }                                                                                  \
    HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken) override {         \
        return E_NOTIMPL;                                                              \
    }

// A snapshot taken when the event is posted, so a later navigation does not change what a handler
// reads.
class NavigationCompletedArgs : public ComObject<ICoreWebView2NavigationCompletedEventArgs> {
  public:
    NavigationCompletedArgs(bool success, COREWEBVIEW2_WEB_ERROR_STATUS status, UINT64 id)
        : success_(success), status_(status), id_(id) {}
    HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* value) override {
        return OutValue(success_, value);
    }
    HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* value) override {
        return OutValue(status_, value);
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override {
        return OutValue(id_, value);
    }

  private:
    bool success_;
    COREWEBVIEW2_WEB_ERROR_STATUS status_;
    UINT64 id_;
};

class WebMessageArgs : public ComObject<ICoreWebView2WebMessageReceivedEventArgs> {
  public:
    // Decides once, at creation, whether the message is a JSON string. The JSON "hi" in quotes
    // gives the text hi as well, while {"a":1} is available as JSON only.
    WebMessageArgs(std::string source, std::string json) : source_(std::move(source)) {
        simdjson::dom::parser parser;
        Element e;
        json_ = json;
        std::string_view s;
        if (!parser.parse(json).get(e) && !e.get_string().get(s)) {
            is_string_ = true;
            // Copied because the parser it points into ends with the constructor.
            string_ = std::string(s);
        }
    }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* value) override { return OutText(source_, value); }
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* value) override {
        return OutText(json_, value);
    }
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* value) override {
        if (!value)
            return E_POINTER;
        // Nulls the output before failing, so a caller that frees the pointer without looking at
        // the result passes null.
        if (!is_string_) {
            *value = nullptr;
            return E_INVALIDARG;
        }
        return OutText(string_, value);
    }

  private:
    std::string source_, json_, string_;
    bool is_string_ = false;
};

class PermissionArgs : public ComObject<ICoreWebView2PermissionRequestedEventArgs> {
  public:
    // A request for camera and microphone together makes two of these with one shared decision, so
    // a deferral taken on either holds back the answer for both.
    PermissionArgs(std::string uri, COREWEBVIEW2_PERMISSION_KIND kind,
                   std::shared_ptr<Decision> decision)
        : uri_(std::move(uri)), kind_(kind), decision_(std::move(decision)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* value) override { return OutText(uri_, value); }
    HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* value) override {
        return OutValue(kind_, value);
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
        return OutValue(FALSE, value);
    }
    HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE* value) override {
        return OutValue(state_, value);
    }
    HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE value) override {
        // Relies on the enumeration running from DEFAULT through ALLOW to DENY without gaps.
        if (value < COREWEBVIEW2_PERMISSION_STATE_DEFAULT ||
            value > COREWEBVIEW2_PERMISSION_STATE_DENY)
            return E_INVALIDARG;
        // Once the answer has gone to the page a new state could have no effect, so it is refused.
        if (decision_->decided())
            return InvalidState();
        state_ = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override {
        return decision_->NewDeferral(out);
    }
    COREWEBVIEW2_PERMISSION_STATE state() const { return state_; }

  private:
    std::string uri_;
    COREWEBVIEW2_PERMISSION_KIND kind_;
    COREWEBVIEW2_PERMISSION_STATE state_ = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
    std::shared_ptr<Decision> decision_;
};

class AcceleratorKeyArgs : public ComObject<ICoreWebView2AcceleratorKeyPressedEventArgs> {
  public:
    // Lives for one Raise call: Controller::Key reads handled() right after it, so a handler must
    // set Handled before it returns.
    AcceleratorKeyArgs(COREWEBVIEW2_KEY_EVENT_KIND kind, UINT key, INT lparam,
                       COREWEBVIEW2_PHYSICAL_KEY_STATUS status)
        : kind_(kind), key_(key), lparam_(lparam), status_(status) {}
    HRESULT STDMETHODCALLTYPE get_KeyEventKind(COREWEBVIEW2_KEY_EVENT_KIND* value) override {
        return OutValue(kind_, value);
    }
    HRESULT STDMETHODCALLTYPE get_VirtualKey(UINT* value) override { return OutValue(key_, value); }
    HRESULT STDMETHODCALLTYPE get_KeyEventLParam(INT* value) override {
        return OutValue(lparam_, value);
    }
    HRESULT STDMETHODCALLTYPE
    get_PhysicalKeyStatus(COREWEBVIEW2_PHYSICAL_KEY_STATUS* value) override {
        return OutValue(status_, value);
    }
    PLATFORM_WV2_FLAG(Handled, handled_)
    bool handled() const { return handled_ != FALSE; }

  private:
    COREWEBVIEW2_KEY_EVENT_KIND kind_;
    UINT key_;
    INT lparam_;
    COREWEBVIEW2_PHYSICAL_KEY_STATUS status_;
    BOOL handled_ = FALSE;
};

// ---------------------------------------------------------------- one view's state

class WebView;

// One document-created script. It keeps two identifiers because the browser's own changes when the
// view takes over another page, while the host goes on using the first.
struct AddedScript {
    std::string id;  // what the host was given
    std::string source;
    std::string in_page;  // the browser's identifier in the current session
};

// What the reader thread and the view's thread share about one view; the mutex guards all but
// `owner`, which only the view's thread touches.
struct ViewState {
    std::mutex mutex;
    // The thread that asked for the controller. Set before the state is shared and not changed
    // after, which is why it is read without the mutex.
    DWORD thread = 0;
    // The page this view shows and the session that drives it; Adopt replaces both together.
    std::string target, session;
    // Filled and emptied by the Runtime events. It tells which frame a message came from, as the
    // browser names only the execution context in a binding call.
    std::map<int64_t, std::string> contexts;    // default world of each frame
    std::map<std::string, std::string> frames;  // frame id -> URL
    // What get_Source gives: the top document's address, or about:blank for a document made from a
    // string.
    std::string source = "about:blank";
    std::string string_url;  // the data URL that stands for a NavigateToString document
    // navigated tells whether the page has left its first blank document, loading whether a
    // NavigationCompleted is still owed. closed is set by the host's side and gone by the
    // browser's; either one ends the view.
    bool navigated = false, loading = false, error_page = false, closed = false, gone = false;
    // The reason from the last Page.navigate reply, used if that navigation ends on an error page.
    std::string error_text;
    // Stays 0 when no response was seen, as for a data URL, and so counts as below 400.
    int http_status = 0;  // of the top document's response
    // Goes up by one with each navigation of the top document, so the first completed event
    // carries 1.
    uint64_t navigation_id = 0;
    // Page.windowOpen brings the address, and the attached page comes as a separate event; the
    // address and the gesture wait here in between.
    std::string open_url;  // of the page's last window.open
    bool open_gesture = false;
    // Settings and controller state, applied again to a page the view takes over.
    std::string user_agent;
    bool scripts_enabled = true;
    bool web_messages_enabled = true;
    RECT bounds{0, 0, 0, 0};
    // Until the host sets a colour nothing is sent and the browser's default holds, though
    // get_DefaultBackgroundColor then gives the opaque white below.
    bool has_background = false;
    COREWEBVIEW2_COLOR background{255, 255, 255, 255};
    std::vector<AddedScript> scripts;
    // Not a reference: the WebView holds this state, and a counted pointer back would keep both
    // alive. The WebView sets it when created and clears it when destroyed.
    WebView* owner = nullptr;

    std::string Session() {
        std::lock_guard lock(mutex);
        return session;
    }
    bool Usable() {
        std::lock_guard lock(mutex);
        return !closed && !gone;
    }
};

// Runs fn with the view's object on its thread, unless the view was released or closed by then.
void PostToView(const std::shared_ptr<ViewState>& state, std::function<void(WebView*)> fn) {
    // The task holds the state and not the view, so a queued event does not prolong the view's
    // life. Whether the view still exists is tested when the task runs, not when it is posted.
    platform::ui::PostTask(state->thread, [state, fn = std::move(fn)] {
        if (state->owner)
            fn(state->owner);
    });
}

// Width and height are at least 1. The rectangle 10,20,650,500 gives 640 by 480 at scale 1; where
// the view lies in its window does not concern the page.
std::string MetricsParams(const RECT& r) {
    return "{\"width\":" + std::to_string(std::max<LONG>(r.right - r.left, 1)) +
           ",\"height\":" + std::to_string(std::max<LONG>(r.bottom - r.top, 1)) +
           ",\"deviceScaleFactor\":1,\"mobile\":false}";
}

// The protocol takes alpha as a fraction: 255 becomes 1 and 0 becomes 0.
std::string BackgroundParams(const COREWEBVIEW2_COLOR& c) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "{\"color\":{\"r\":%d,\"g\":%d,\"b\":%d,\"a\":%g}}", c.R, c.G,
                  c.B, c.A / 255.0);
    return buf;
}

void OnViewEvent(const std::shared_ptr<ViewState>& state, Link& link, std::string_view method,
                 Element params);

// Prepares a page that waits for its set-up (a new one or one opened by window.open) for the
// view and lets it run; done(ok) on the reader thread once the page runs.
void SetUpSession(const std::shared_ptr<ViewState>& state, Link& link, const std::string& session,
                  std::function<void(bool)> done) {
    // The sink comes first, so that the events the enable commands below set off, among them the
    // existing execution contexts, are not lost.
    link.SetSink(session, [state, &link](std::string_view method, Element params) {
        OnViewEvent(state, link, method, params);
    });
    std::string user_agent;
    bool scripts_enabled;
    RECT bounds;
    bool has_background;
    COREWEBVIEW2_COLOR background;
    std::vector<AddedScript> scripts;
    {
        // The settings are copied under the lock and sent without it, since replies on the reader
        // thread need the same mutex.
        std::lock_guard lock(state->mutex);
        user_agent = state->user_agent;
        scripts_enabled = state->scripts_enabled;
        bounds = state->bounds;
        has_background = state->has_background;
        background = state->background;
        scripts = state->scripts;
    }
    link.Send("Page.enable", "", session);
    link.Send("Network.enable", "", session);
    link.Send("Runtime.enable", "", session);
    // Must come before the bootstrap script, which gives up at once when the binding is not there.
    link.Send("Runtime.addBinding", std::string("{\"name\":\"") + kBinding + "\"}", session);
    link.Send("Page.addScriptToEvaluateOnNewDocument",
              "{\"source\":" + Quote(kBootstrap) + ",\"runImmediately\":true}", session);
    for (auto& script : scripts) {
        // Registered after the bootstrap, so that window.chrome.webview exists by the time a host
        // script runs. The list is empty for a new controller and matters when a view takes over a
        // popup.
        link.Send("Page.addScriptToEvaluateOnNewDocument",
                  "{\"source\":" + Quote(script.source) + "}", session,
                  [state, id = script.id](bool ok, Element body) {
                      if (!ok)
                          return;
                      std::lock_guard lock(state->mutex);
                      // Searched again by id, because the host may have removed the script or
                      // changed the list while the reply was on its way.
                      for (auto& s : state->scripts) {
                          if (s.id == id)
                              s.in_page = std::string(Text(body, "identifier"));
                      }
                  });
    }
    if (!user_agent.empty())
        link.Send("Emulation.setUserAgentOverride", "{\"userAgent\":" + Quote(user_agent) + "}",
                  session);
    // Empty bounds are left out, and the page keeps the browser's default viewport until
    // put_Bounds gives it a size.
    if (bounds.right > bounds.left && bounds.bottom > bounds.top)
        link.Send("Emulation.setDeviceMetricsOverride", MetricsParams(bounds), session);
    if (has_background)
        link.Send("Emulation.setDefaultBackgroundColorOverride", BackgroundParams(background),
                  session);
    if (!scripts_enabled)
        link.Send("Emulation.setScriptExecutionDisabled", "{\"value\":true}", session);
    // Last of all: the page has been paused until now, and anything sent after this could miss its
    // first document. Commands are handled in the order sent, so the reply also shows that the
    // set-up before it was received.
    link.Send("Runtime.runIfWaitingForDebugger", "", session,
              [done = std::move(done)](bool ok, Element) { done(ok); });
}

// ---------------------------------------------------------------- the web view

class Settings : public ComObject<ICoreWebView2Settings2> {
  public:
    // Holds the browser and the state by itself, so a host may keep the settings object after the
    // view is gone.
    Settings(std::shared_ptr<Browser> browser, std::shared_ptr<ViewState> state)
        : browser_(std::move(browser)), state_(std::move(state)) {}

    // These flags are stored and read back; they send nothing to the browser.
    PLATFORM_WV2_FLAG(AreDefaultScriptDialogsEnabled, dialogs_)
    PLATFORM_WV2_FLAG(IsStatusBarEnabled, status_bar_)
    PLATFORM_WV2_FLAG(AreDevToolsEnabled, dev_tools_)
    PLATFORM_WV2_FLAG(AreDefaultContextMenusEnabled, context_menus_)
    PLATFORM_WV2_FLAG(AreHostObjectsAllowed, host_objects_)
    PLATFORM_WV2_FLAG(IsZoomControlEnabled, zoom_control_)
    PLATFORM_WV2_FLAG(IsBuiltInErrorPageEnabled, error_page_)

    HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* value) override {
        std::lock_guard lock(state_->mutex);
        return OutValue(state_->scripts_enabled, value);
    }
    // Takes effect with the next document, as the runtime's does.
    HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL value) override {
        {
            std::lock_guard lock(state_->mutex);
            state_->scripts_enabled = value != FALSE;
        }
        // The command says "disabled", so the value is inverted: enabling sends false.
        browser_->link().Send("Emulation.setScriptExecutionDisabled",
                              value ? R"({"value":false})" : R"({"value":true})",
                              state_->Session());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* value) override {
        std::lock_guard lock(state_->mutex);
        return OutValue(state_->web_messages_enabled, value);
    }
    HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL value) override {
        std::lock_guard lock(state_->mutex);
        // Read when a message is about to be raised, so turning it off also stops messages that
        // are already queued.
        state_->web_messages_enabled = value != FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* value) override {
        std::string ua;
        {
            std::lock_guard lock(state_->mutex);
            ua = state_->user_agent;
        }
        // An empty override means the browser's own text, which was read once at start.
        return OutText(ua.empty() ? browser_->user_agent() : ua, value);
    }
    // The whole user-agent text, for requests and navigator.userAgent alike.
    HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR value) override {
        if (!value)
            return E_INVALIDARG;
        std::string ua = ToUtf8(value);
        {
            std::lock_guard lock(state_->mutex);
            // An empty text is stored as "no override". The command below then sends the browser's
            // own user agent, which undoes an earlier override in the running page.
            state_->user_agent = ua;
        }
        browser_->link().Send(
            "Emulation.setUserAgentOverride",
            "{\"userAgent\":" + Quote(ua.empty() ? browser_->user_agent() : ua) + "}",
            state_->Session());
        return S_OK;
    }

  protected:
    // Answers for the older interface that ICoreWebView2Settings2 extends, so that a host asking
    // for it gets this object.
    bool QueryBase(REFIID riid, void** ppv) override {
        if (riid == __uuidof(ICoreWebView2Settings)) {
            *ppv = static_cast<ICoreWebView2Settings*>(this);
            return true;
        }
        return false;
    }

  private:
    std::shared_ptr<Browser> browser_;
    std::shared_ptr<ViewState> state_;
    BOOL dialogs_ = TRUE, status_bar_ = TRUE, dev_tools_ = TRUE, context_menus_ = TRUE,
         host_objects_ = TRUE, zoom_control_ = TRUE, error_page_ = TRUE;
};

class NewWindowArgs;

class WebView : public ComObject<ICoreWebView2> {
  public:
    // Must run on the view's thread, as it sets owner, which that thread reads without a lock.
    // From here queued events reach this object.
    WebView(std::shared_ptr<Browser> browser, std::shared_ptr<ViewState> state)
        : browser_(std::move(browser)), state_(std::move(state)) {
        state_->owner = this;
        settings_.Attach(new Settings(browser_, state_));
    }

    Browser* browser() const { return browser_.get(); }
    const std::shared_ptr<ViewState>& state() const { return state_; }
    Link& link() { return browser_->link(); }

    // Ends the page; later calls fail with the runtime's invalid-state error.
    void Close() {
        // Safe to repeat: the Controller, its destructor and this object's destructor all call it,
        // and the closed flag lets only the first through.
        std::string target, session;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->closed)
                return;
            state_->closed = true;
            target = state_->target;
            session = state_->session;
        }
        // Popups and events are cut off before the page is closed, so the closing itself raises
        // nothing at the host.
        browser_->UntrackView(target);
        link().SetSink(session, {});
        CloseTarget(link(), target);
    }

    // Called first by nearly all methods of the view. The thread is tested before the state, so a
    // call from the wrong thread gets RPC_E_WRONG_THREAD even on a closed view.
    HRESULT Check() {
        if (GetCurrentThreadId() != state_->thread)
            return RPC_E_WRONG_THREAD;
        if (!state_->Usable() || !link().Alive())
            return InvalidState();
        return S_OK;
    }

    // ---- events raised on the view's thread
    void RaiseNavigationCompleted(bool success, COREWEBVIEW2_WEB_ERROR_STATUS status, UINT64 id) {
        ComPtr<NavigationCompletedArgs> args;
        // Attach takes over the new object's first reference without adding one; plain assignment
        // would leave it one too high.
        args.Attach(new NavigationCompletedArgs(success, status, id));
        navigation_completed_.Raise(static_cast<ICoreWebView2*>(this), args.Get());
    }
    void RaiseWebMessage(const std::string& source, const std::string& json) {
        {
            // The lock is given back before the handlers run, because they may call settings
            // methods that take it.
            std::lock_guard lock(state_->mutex);
            if (!state_->web_messages_enabled)
                return;
        }
        ComPtr<WebMessageArgs> args;
        args.Attach(new WebMessageArgs(source, json));
        web_message_.Raise(static_cast<ICoreWebView2*>(this), args.Get());
    }
    void RaisePermission(const std::string& uri, int64_t context, int64_t id, bool video,
                         bool audio);
    void RaiseNewWindow(const std::string& uri, bool gesture, const std::string& target,
                        const std::string& session);
    void FinishNewWindow(NewWindowArgs* args, const std::string& target,
                         const std::string& session);
    // Takes over a page opened by another view's window.open.
    void Adopt(const std::string& target, const std::string& session);

    // ---- ICoreWebView2
    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
        if (!settings)
            return E_POINTER;
        if (HRESULT hr = Check(); FAILED(hr))
            return hr;
        *settings = settings_.Get();
        // The reference belongs to the caller, who must release it.
        settings_->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
        if (!uri)
            return E_POINTER;
        if (HRESULT hr = Check(); FAILED(hr))
            return hr;
        std::lock_guard lock(state_->mutex);
        return OutText(state_->source, uri);
    }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        if (HRESULT hr = Check(); FAILED(hr))
            return hr;
        if (!uri)
            return E_INVALIDARG;
        std::string url = ToUtf8(uri);
        // An absolute URI: a scheme, then ':'.
        size_t colon = url.find(':');
        // "about:blank" passes. "example.com/x" has no colon, ":x" has no scheme and "1a:x" begins
        // with a digit, so these three are refused with E_INVALIDARG before anything is sent.
        if (colon == std::string::npos || colon == 0 ||
            !std::isalpha(static_cast<unsigned char>(url[0])) ||
            !std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' ||
                       c == '.';
            }))
            return E_INVALIDARG;
        return Go(url, "");
    }
    HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
        if (HRESULT hr = Check(); FAILED(hr))
            return hr;
        if (!html)
            return E_INVALIDARG;
        std::string text = ToUtf8(html);
        // The limit of 2097152 applies to the UTF-8 bytes, before Base64 makes them a third
        // longer.
        if (text.size() > 2 * 1024 * 1024)
            return E_INVALIDARG;
        std::string url = "data:text/html;charset=utf-8;base64," + Base64(text);
        // The same URL is passed twice: once to load, and once to be recognised when the browser
        // reports it, so that get_Source answers about:blank instead of the long data URL.
        return Go(url, url);
    }
    PLATFORM_WV2_NO_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler)
    PLATFORM_WV2_NO_EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler)
    PLATFORM_WV2_NO_EVENT(SourceChanged, ICoreWebView2SourceChangedEventHandler)
    PLATFORM_WV2_NO_EVENT(HistoryChanged, ICoreWebView2HistoryChangedEventHandler)
    PLATFORM_WV2_EVENT(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler,
                       navigation_completed_)
    PLATFORM_WV2_NO_EVENT(FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler)
    PLATFORM_WV2_NO_EVENT(FrameNavigationCompleted, ICoreWebView2NavigationCompletedEventHandler)
    PLATFORM_WV2_NO_EVENT(ScriptDialogOpening, ICoreWebView2ScriptDialogOpeningEventHandler)
    PLATFORM_WV2_EVENT(PermissionRequested, ICoreWebView2PermissionRequestedEventHandler,
                       permission_)
    PLATFORM_WV2_NO_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler)
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR javaScript,
        ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override;
    HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override;
    HRESULT STDMETHODCALLTYPE
    ExecuteScript(LPCWSTR javaScript, ICoreWebView2ExecuteScriptCompletedHandler* handler) override;
    HRESULT STDMETHODCALLTYPE
    CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT format, IStream* stream,
                   ICoreWebView2CapturePreviewCompletedHandler* handler) override;
    HRESULT STDMETHODCALLTYPE Reload() override { return Command("Page.reload"); }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
        if (HRESULT hr = Check(); FAILED(hr))
            return hr;
        if (!json)
            return E_INVALIDARG;
        std::string text = ToUtf8(json);
        // Parsing checks the host's text before it becomes part of a script. What goes on is the
        // parser's own minified output, not the text as given.
        simdjson::dom::parser parser;
        Element parsed;
        if (parser.parse(text).get(parsed))
            return E_INVALIDARG;
        return Deliver(simdjson::minify(parsed));
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
        if (HRESULT hr = Check(); FAILED(hr))
            return hr;
        if (!text)
            return E_INVALIDARG;
        // Quoting makes the text a JSON string, so the page receives a string even if the text
        // itself looks like JSON.
        return Deliver(Quote(ToUtf8(text)));
    }
    PLATFORM_WV2_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler,
                       web_message_)
    HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(
        LPCWSTR, LPCWSTR, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* value) override {
        // Answered without Check, so it works on a closed view too.
        return OutValue(static_cast<UINT32>(browser_->pid()), value);
    }
    HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GoBack() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GoForward() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(
        LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Stop() override { return Command("Page.stopLoading"); }
    PLATFORM_WV2_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler, new_window_)

  protected:
    ~WebView() override {
        // Cleared first, so tasks still queued for this view find no object and drop their work.
        state_->owner = nullptr;
        Close();
    }

  private:
    // A page command without parameters or reply.
    HRESULT Command(const char* method) {
        if (HRESULT hr = Check(); FAILED(hr))
            return hr;
        link().Send(method, "", state_->Session());
        return S_OK;
    }
    // Common to Navigate and NavigateToString. string_url is empty for an ordinary address, which
    // also clears the one of an earlier string document.
    HRESULT Go(const std::string& url, const std::string& string_url) {
        {
            std::lock_guard lock(state_->mutex);
            // Set here and not when the browser reports the start, so that put_NewWindow refuses
            // this view from now on and the coming load events count as a navigation.
            state_->navigated = true;
            state_->string_url = string_url;
            // Cleared before sending, so an old reason cannot be reported for the new navigation.
            state_->error_text.clear();
        }
        // The reply holds the state and not the view, which may be released before the answer
        // comes.
        auto state = state_;
        link().Send("Page.navigate", "{\"url\":" + Quote(url) + "}", state_->Session(),
                    [state](bool ok, Element body) {
                        if (!ok)
                            return;
                        std::lock_guard lock(state->mutex);
                        // Empty when the browser reported no error. A network failure is a
                        // successful reply with a text here, which is why ok alone does not tell
                        // the outcome.
                        state->error_text = std::string(Text(body, "errorText"));
                    });
        return S_OK;
    }
    HRESULT Deliver(const std::string& json) {
        // Names no context, so it is evaluated in the top document's default one. The JSON goes in
        // as a script argument and the page's event carries the value it makes.
        link().Send("Runtime.evaluate",
                    "{\"expression\":" + PageCall("__platformWebViewDeliver", json) + "}",
                    state_->Session());
        return S_OK;
    }

    std::shared_ptr<Browser> browser_;
    std::shared_ptr<ViewState> state_;
    ComPtr<Settings> settings_;
    Handlers<ICoreWebView2NavigationCompletedEventHandler> navigation_completed_;
    Handlers<ICoreWebView2WebMessageReceivedEventHandler> web_message_;
    Handlers<ICoreWebView2PermissionRequestedEventHandler> permission_;
    Handlers<ICoreWebView2NewWindowRequestedEventHandler> new_window_;
};

class NewWindowArgs : public ComObject<ICoreWebView2NewWindowRequestedEventArgs> {
  public:
    // browser is only compared with the offered view's browser; the decision is shared with the
    // deferrals.
    NewWindowArgs(std::string uri, bool gesture, Browser* browser,
                  std::shared_ptr<Decision> decision)
        : uri_(std::move(uri)),
          gesture_(gesture),
          browser_(browser),
          decision_(std::move(decision)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* value) override { return OutText(uri_, value); }
    // The view must be of the same environment and not navigated yet.
    HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* value) override {
        if (decision_->decided())
            return InvalidState();
        if (!value) {
            new_window_.Reset();
            return S_OK;
        }
        // The cast refuses an ICoreWebView2 of another implementation, which could not take over a
        // page. A view on another browser process is refused for the same reason.
        auto* view = dynamic_cast<WebView*>(value);
        if (!view || view->browser() != browser_)
            return E_INVALIDARG;
        auto& state = view->state();
        std::lock_guard lock(state->mutex);
        if (state->closed || state->gone)
            return InvalidState();
        // Taking over a popup replaces the view's page, so a view that already shows something is
        // not accepted. An adopted view has navigated set and is refused as well.
        if (state->navigated)
            return E_INVALIDARG;
        new_window_ = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** value) override {
        if (!value)
            return E_POINTER;
        *value = new_window_.Get();
        if (*value)
            (*value)->AddRef();
        return S_OK;
    }
    PLATFORM_WV2_FLAG(Handled, handled_)
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
        return OutValue(gesture_, value);
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override {
        return decision_->NewDeferral(out);
    }
    HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures**) override {
        return E_NOTIMPL;
    }
    ICoreWebView2* new_window() const { return new_window_.Get(); }
    bool handled() const { return handled_ != FALSE; }

  private:
    std::string uri_;
    bool gesture_;
    Browser* browser_;
    std::shared_ptr<Decision> decision_;
    ComPtr<ICoreWebView2> new_window_;
    BOOL handled_ = FALSE;
};

// Runs a completion on the view's thread.
void PostCompletion(DWORD thread, std::function<void()> fn) {
    // Unlike PostToView this does not look for the view: a completion is owed to the host even
    // when the view was released in the meantime.
    platform::ui::PostTask(thread, std::move(fn));
}

// Takes one or two trips to the browser. Simple values are turned into JSON from the first reply;
// an object stays in the page and is stringified there by a second command. Returns S_OK once
// sent, with the result going to the handler.
HRESULT WebView::ExecuteScript(LPCWSTR javaScript,
                               ICoreWebView2ExecuteScriptCompletedHandler* handler) {
    if (HRESULT hr = Check(); FAILED(hr))
        return hr;
    if (!javaScript)
        return E_INVALIDARG;
    ComPtr<ICoreWebView2ExecuteScriptCompletedHandler> done(handler);
    DWORD thread = state_->thread;
    // Shared by the two replies. The handler may be null, and then the script still runs and its
    // result is dropped.
    auto finish = [thread, done](HRESULT hr, std::string json) {
        if (done)
            PostCompletion(thread, [done, hr, json] { done->Invoke(hr, FromUtf8(json).c_str()); });
    };
    std::string session = state_->Session();
    Link* link = &this->link();
    link->Send(
        "Runtime.evaluate",
        "{\"expression\":" + Quote(ToUtf8(javaScript)) + ",\"objectGroup\":\"platform-script\"}",
        session, [finish, link, session](bool ok, Element body) {
            if (!ok) {
                finish(InvalidState(), "null");
                return;
            }
            Element result;
            // A script that throws is not a failure of the call: the handler gets S_OK with
            // "null", the same as for undefined.
            if (!body["exceptionDetails"].error() || body["result"].get(result)) {
                finish(S_OK, "null");
                return;
            }
            std::string_view type = Text(result, "type");
            std::string object(Text(result, "objectId"));
            // The value null has the type "object" too, but no objectId, so it falls through to
            // the "null" default below.
            if (type == "object" && !object.empty()) {
                link->Send(
                    "Runtime.callFunctionOn",
                    "{\"objectId\":" + Quote(object) + ",\"functionDeclaration\":" +
                        Quote(kStringify) + ",\"returnByValue\":true}",
                    session, [finish, link, session](bool ok, Element body) {
                        // Without the release the page would keep the script's result alive
                        // through the browser's reference to it. It is sent whether or not the
                        // stringify worked.
                        link->Send("Runtime.releaseObjectGroup",
                                   R"({"objectGroup":"platform-script"})", session);
                        Element r;
                        std::string_view json;
                        if (!ok || body["result"].get(r) || r["value"].get_string().get(json))
                            finish(ok ? S_OK : InvalidState(), "null");
                        else
                            finish(S_OK, std::string(json));
                    });
                return;
            }
            // Stands for everything not handled below: undefined, functions, symbols and null.
            std::string json = "null";
            Element value;
            if (type == "string" && !result["value"].get(value))
                json = simdjson::minify(value);
            else if (type == "boolean" && !result["value"].get(value))
                json = simdjson::minify(value);
            else if (type == "number") {
                // Numbers that JSON cannot carry come without a value, as unserializableValue. NaN
                // and the infinities keep "null" and -0 becomes "0", which is what JSON.stringify
                // gives.
                if (!result["value"].get(value))
                    json = simdjson::minify(value);
                else if (Text(result, "unserializableValue") == "-0")
                    json = "0";
            }
            finish(S_OK, json);
        });
    return S_OK;
}

// Applies to documents loaded from now on. The script is listed in the state only when the browser
// has accepted it, and it is that list which SetUpSession replays.
HRESULT WebView::AddScriptToExecuteOnDocumentCreated(
    LPCWSTR javaScript, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) {
    if (HRESULT hr = Check(); FAILED(hr))
        return hr;
    if (!javaScript)
        return E_INVALIDARG;
    ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> done(handler);
    std::string source = ToUtf8(javaScript);
    auto state = state_;
    DWORD thread = state_->thread;
    link().Send("Page.addScriptToEvaluateOnNewDocument", "{\"source\":" + Quote(source) + "}",
                state_->Session(), [state, thread, done, source](bool ok, Element body) {
                    std::string id;
                    if (ok) {
                        std::string in_page(Text(body, "identifier"));
                        std::lock_guard lock(state->mutex);
                        // One counter for the whole process, so an id from one view does not match
                        // a script of another.
                        static std::atomic<int> next{1};
                        id = std::to_string(next++);
                        state->scripts.push_back({id, source, in_page});
                    }
                    if (done)
                        PostCompletion(thread, [done, ok, id] {
                            // The text from FromUtf8 is a temporary that lasts for this Invoke
                            // only; a handler that keeps the id must copy it.
                            done->Invoke(ok ? S_OK : InvalidState(),
                                         ok ? FromUtf8(id).c_str() : nullptr);
                        });
                });
    return S_OK;
}

HRESULT WebView::RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) {
    if (HRESULT hr = Check(); FAILED(hr))
        return hr;
    if (!id)
        return E_INVALIDARG;
    std::string key = ToUtf8(id);
    std::string in_page;
    {
        std::lock_guard lock(state_->mutex);
        auto it = std::find_if(state_->scripts.begin(), state_->scripts.end(),
                               [&](const AddedScript& s) { return s.id == key; });
        // An unknown id, or one already removed, is no error.
        if (it == state_->scripts.end())
            return S_OK;
        // Taken before the erase. The browser knows the script by this identifier and not by the
        // one the host holds.
        in_page = it->in_page;
        state_->scripts.erase(it);
    }
    link().Send("Page.removeScriptToEvaluateOnNewDocument",
                "{\"identifier\":" + Quote(in_page) + "}", state_->Session());
    return S_OK;
}

// The page is captured and decoded on the reader thread, but the stream is written on the view's
// thread.
HRESULT WebView::CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT format, IStream* stream,
                                ICoreWebView2CapturePreviewCompletedHandler* handler) {
    if (HRESULT hr = Check(); FAILED(hr))
        return hr;
    if (!stream)
        return E_INVALIDARG;
    if (format != COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT_PNG &&
        format != COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT_JPEG)
        return E_INVALIDARG;
    // Keeps the stream alive until the picture has been written, even if the host releases it
    // right after the call.
    ComPtr<IStream> out(stream);
    ComPtr<ICoreWebView2CapturePreviewCompletedHandler> done(handler);
    DWORD thread = state_->thread;
    link().Send("Page.captureScreenshot",
                format == COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT_PNG ? R"({"format":"png"})"
                                                                        : R"({"format":"jpeg"})",
                state_->Session(), [thread, out, done](bool ok, Element body) {
                    std::string bytes = ok ? FromBase64(Text(body, "data")) : std::string();
                    PostCompletion(thread, [out, done, ok, bytes] {
                        HRESULT hr = ok ? S_OK : InvalidState();
                        // A reply without usable picture data is reported as a failure instead of
                        // leaving an empty stream with success.
                        if (ok && bytes.empty())
                            hr = E_FAIL;
                        if (SUCCEEDED(hr)) {
                            ULONG written = 0;
                            hr = out->Write(bytes.data(), static_cast<ULONG>(bytes.size()),
                                            &written);
                        }
                        if (done)
                            done->Invoke(hr);
                    });
                });
    return S_OK;
}

// Answers one getUserMedia call. Camera and microphone are raised as separate events, but the page
// gets a single answer, and it is yes only when both were allowed.
void WebView::RaisePermission(const std::string& uri, int64_t context, int64_t id, bool video,
                              bool audio) {
    std::vector<COREWEBVIEW2_PERMISSION_KIND> kinds;
    if (video)
        kinds.push_back(COREWEBVIEW2_PERMISSION_KIND_CAMERA);
    if (audio)
        kinds.push_back(COREWEBVIEW2_PERMISSION_KIND_MICROPHONE);
    auto decision = std::make_shared<Decision>();
    std::vector<ComPtr<PermissionArgs>> all;
    for (auto kind : kinds) {
        ComPtr<PermissionArgs> args;
        args.Attach(new PermissionArgs(uri, kind, decision));
        all.push_back(args);
    }
    ComPtr<WebView> self(this);
    // The stand-in has no prompt: a request no handler allowed is refused, as a user would.
    decision->Then([self, all, context, id] {
        // A state left at DEFAULT counts as no, as does an empty list. With camera allowed and
        // microphone untouched, the result is false.
        bool allowed = !all.empty();
        for (auto& a : all)
            allowed = allowed && a->state() == COREWEBVIEW2_PERMISSION_STATE_ALLOW;
        // A deferral can be completed long after the view was closed; there is then no page left
        // to answer.
        if (!self->state()->Usable())
            return;
        // Sent to the very context that asked, because the waiting promise lives in that frame's
        // document under this id.
        self->link().Send("Runtime.evaluate",
                          "{\"expression\":" +
                              PageCall("__platformWebViewPermission",
                                       std::to_string(id) + "," + (allowed ? "true" : "false")) +
                              ",\"contextId\":" + std::to_string(context) + "}",
                          self->state()->Session());
    });
    for (auto& args : all)
        permission_.Raise(static_cast<ICoreWebView2*>(this), args.Get());
    // Ends the handlers' own share of the count. Without deferrals the answer is sent inside this
    // call.
    decision->Done();
}

void WebView::RaiseNewWindow(const std::string& uri, bool gesture, const std::string& target,
                             const std::string& session) {
    // The popup stays paused until the decision, so a host may take a deferral and create a whole
    // new view before it answers.
    auto decision = std::make_shared<Decision>();
    ComPtr<NewWindowArgs> args;
    args.Attach(new NewWindowArgs(uri, gesture, browser_.get(), decision));
    ComPtr<WebView> self(this);
    decision->Then(
        [self, args, target, session] { self->FinishNewWindow(args.Get(), target, session); });
    new_window_.Raise(static_cast<ICoreWebView2*>(this), args.Get());
    decision->Done();
}

// Three outcomes: a view given by the host takes the page over, Handled without a view closes it,
// and otherwise it runs on its own. A given view wins over Handled.
void WebView::FinishNewWindow(NewWindowArgs* args, const std::string& target,
                              const std::string& session) {
    if (auto* view = dynamic_cast<WebView*>(args->new_window())) {
        // Tested again, since the view may have been closed between put_NewWindow and the end of a
        // deferral. The remaining outcomes then apply.
        if (view->state()->Usable()) {
            view->Adopt(target, session);
            return;
        }
    }
    if (args->handled()) {
        // No window loads: the page's requests are held, and it is closed only once it runs. The
        // opener's window.open returns when the page opened runs; closed while it waits, the page
        // would leave window.open waiting for good.
        Link* link = &this->link();
        link->Send("Fetch.enable", "", session, [link, target, session](bool, Element) {
            link->Send("Runtime.runIfWaitingForDebugger", "", session,
                       [link, target](bool, Element) { CloseTarget(*link, target); });
        });
        return;
    }
    // The runtime's own popup: it runs without a view of the host's.
    link().Send("Runtime.runIfWaitingForDebugger", "", session);
}

// Swaps the view's own blank page for the popup. The host's object, handlers and settings stay the
// same; only target and session change, and the settings are sent anew.
void WebView::Adopt(const std::string& target, const std::string& session) {
    std::string old_target, old_session;
    {
        std::lock_guard lock(state_->mutex);
        old_target = state_->target;
        old_session = state_->session;
        state_->target = target;
        state_->session = session;
        // Context and frame ids belong to the old page; SetUpSession makes the browser report the
        // new ones.
        state_->contexts.clear();
        state_->frames.clear();
        state_->navigated = true;
        // The old page's script identifiers mean nothing in the new session. The replies in
        // SetUpSession fill them in again.
        for (auto& s : state_->scripts)
            s.in_page.clear();
    }
    browser_->UntrackView(old_target);
    // The old session is silenced before its page is closed, so the close cannot mark this view as
    // gone.
    link().SetSink(old_session, {});
    CloseTarget(link(), old_target);
    browser_->TrackView(target, state_);
    SetUpSession(state_, link(), session, [](bool) {});
}

void OnWindowOpened(const std::shared_ptr<ViewState>& opener, Link&, std::string target,
                    std::string session) {
    // Runs on the reader thread, takes the address recorded by Page.windowOpen and hands the rest
    // to the opener's thread. If the opener's view is gone by then, the task does nothing.
    std::string url;
    bool gesture;
    {
        std::lock_guard lock(opener->mutex);
        url = opener->open_url;
        gesture = opener->open_gesture;
        opener->open_url.clear();
    }
    PostToView(opener, [url, gesture, target, session](WebView* view) {
        view->RaiseNewWindow(url, gesture, target, session);
    });
}

// The sink of a page's session, run on the reader thread. It keeps the state up to date under the
// lock and posts what the host should hear. Unknown methods are ignored.
void OnViewEvent(const std::shared_ptr<ViewState>& state, Link& link, std::string_view method,
                 Element params) {
    std::unique_lock lock(state->mutex);
    const std::string& main = state->target;
    // Reports the current navigation as finished. The id is read here, on the reader thread, as a
    // new navigation may have raised it by the time the handler runs.
    auto complete = [&](bool success, COREWEBVIEW2_WEB_ERROR_STATUS status) {
        state->loading = false;
        UINT64 id = state->navigation_id;
        PostToView(state, [success, status, id](WebView* view) {
            view->RaiseNavigationCompleted(success, status, id);
        });
    };
    // Resets what belongs to one navigation and gives it its number.
    auto begin = [&] {
        state->loading = true;
        state->error_page = false;
        state->http_status = 0;
        ++state->navigation_id;
    };
    if (method == "Page.frameStartedNavigating") {
        std::string_view url = Text(params, "url");
        std::string_view type = Text(params, "navigationType");
        // Frames inside the page, moves within the same document, and the browser's own error page
        // are not navigations the host hears about. The count of 13 is the length of
        // "chrome-error:".
        if (Text(params, "frameId") != main || type == "sameDocument" ||
            type == "historySameDocument" || url.substr(0, 13) == "chrome-error:")
            return;
        if (url != "about:blank")
            state->navigated = true;
        // The blank document a page starts with is loaded before the host asked for anything, so
        // it raises no completed event. Once navigated is set, about:blank counts like any other
        // address.
        if (!state->navigated)
            return;
        // A navigation that another one replaces before it completes was cancelled.
        if (state->loading)
            complete(false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
        begin();
    } else if (method == "Page.frameStartedLoading") {
        // Covers loads that were not announced by frameStartedNavigating. If that event did come,
        // loading is already true and no second number is used up.
        if (Text(params, "frameId") == main && state->navigated && !state->loading)
            begin();
    } else if (method == "Network.responseReceived") {
        Element response;
        // Only the top document's own response counts; a missing image or a failing inner frame
        // does not change the outcome.
        if (Text(params, "type") == "Document" && Text(params, "frameId") == main &&
            !params["response"].get(response))
            state->http_status = static_cast<int>(Int(response, "status"));
    } else if (method == "Page.frameNavigated") {
        Element frame;
        if (params["frame"].get(frame))
            return;
        std::string id(Text(frame, "id"));
        std::string url = std::string(Text(frame, "url")) + std::string(Text(frame, "urlFragment"));
        std::string unreachable(Text(frame, "unreachableUrl"));
        // For a failed load the frame's URL is that of the error page. unreachableUrl holds the
        // address that was asked for, and this is what the host should see.
        state->frames[id] = unreachable.empty() ? url : unreachable;
        if (id == main) {
            state->error_page = !unreachable.empty();
            state->source = state->frames[id];
            if (!state->string_url.empty() && state->source == state->string_url)
                state->source = "about:blank";
        }
    } else if (method == "Page.navigatedWithinDocument") {
        std::string id(Text(params, "frameId"));
        state->frames[id] = std::string(Text(params, "url"));
        if (id == main)
            state->source = state->frames[id];
    } else if (method == "Page.frameStoppedLoading") {
        // Without a navigation in progress nothing is owed, so a stray stop raises no event.
        if (Text(params, "frameId") != main || !state->loading)
            return;
        // An error page, or an HTTP error status, is a failed navigation.
        if (state->error_page)
            complete(false, ErrorStatus(state->error_text));
        else
            complete(state->http_status < 400, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN);
    } else if (method == "Page.windowOpen") {
        state->open_url = std::string(Text(params, "url"));
        state->open_gesture = Bool(params, "userGesture");
    } else if (method == "Page.javascriptDialogOpening") {
        // No one to answer a dialog: it is accepted at once.
        std::string session = state->session;
        // The fields are copied and the lock released before writing to the socket, which may
        // block.
        lock.unlock();
        link.Send("Page.handleJavaScriptDialog", R"({"accept":true})", session);
    } else if (method == "Runtime.executionContextCreated") {
        Element context, aux;
        // Only default worlds are recorded. A binding call from an isolated world finds no entry
        // later and is dropped.
        if (params["context"].get(context) || context["auxData"].get(aux) ||
            !Bool(aux, "isDefault"))
            return;
        state->contexts[Int(context, "id")] = std::string(Text(aux, "frameId"));
    } else if (method == "Runtime.executionContextDestroyed") {
        state->contexts.erase(Int(params, "executionContextId"));
    } else if (method == "Runtime.executionContextsCleared") {
        state->contexts.clear();
    } else if (method == "Runtime.bindingCalled") {
        if (Text(params, "name") != kBinding)
            return;
        int64_t context = Int(params, "executionContextId");
        // An unknown context means that its document is gone or that it is not a default world; no
        // one is left to answer.
        auto it = state->contexts.find(context);
        if (it == state->contexts.end())
            return;
        std::string frame = it->second;
        std::string uri = state->frames.count(frame) ? state->frames[frame] : std::string();
        // The top document uses the source as the host sees it, so a string document reports
        // about:blank and not its data URL.
        if (frame == main)
            uri = state->source;
        lock.unlock();
        // A second parser is needed: params still points into the reader's own, and parsing the
        // payload there would invalidate it.
        thread_local simdjson::dom::parser inner;
        Element payload;
        if (inner.parse(Text(params, "payload")).get(payload))
            return;
        std::string_view kind = Text(payload, "t");
        if (kind == "m") {
            // Messages of the top document only; a frame's go to frame objects on Windows.
            if (frame != main)
                return;
            std::string json(Text(payload, "d"));
            PostToView(state, [uri, json](WebView* view) { view->RaiseWebMessage(uri, json); });
        } else if (kind == "p") {
            int64_t id = Int(payload, "id");
            bool video = Bool(payload, "video"), audio = Bool(payload, "audio");
            PostToView(state, [uri, context, id, video, audio](WebView* view) {
                view->RaisePermission(uri, context, id, video, audio);
            });
        }
    } else if (method == "Inspector.targetCrashed" || method == "Platform.gone") {
        // From now on Check answers with the invalid-state error. The flag is not cleared again.
        state->gone = true;
    }
}

// ---------------------------------------------------------------- the controller

class Controller;
std::mutex g_controllers_mutex;
// The controllers in existence, for callers that know only a window or an interface pointer. They
// are plain pointers, so the destructor has to take its entry out under the mutex.
std::set<Controller*> g_controllers;

class Controller : public ComObject<ICoreWebView2Controller4> {
  public:
    Controller(ComPtr<WebView> view, HWND parent) : view_(std::move(view)), parent_(parent) {
        std::lock_guard lock(g_controllers_mutex);
        g_controllers.insert(this);
    }

    WebView* view() const { return view_.Get(); }
    HWND parent() const { return parent_; }
    bool visible() const { return visible_ != FALSE; }
    bool closed() const { return closed_; }

    // A key as the focused view gets it: accelerator keys go to the handlers first; a key they
    // leave unhandled, and every other key, reaches the page.
    void Key(UINT key, bool down, bool ctrl);

    // Looks at the controller's own flag only. After a browser crash the controller still accepts
    // calls, while the view behind it refuses them.
    HRESULT Check() {
        if (GetCurrentThreadId() != view_->state()->thread)
            return RPC_E_WRONG_THREAD;
        if (closed_)
            return InvalidState();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* value) override {
        return OutValue(visible_, value);
    }
    // A hidden view keeps running; it is only left out of the window's picture.
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) override {
        if (HRESULT hr = Check(); FAILED(hr))
            return hr;
        visible_ = value ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT* value) override {
        std::lock_guard lock(view_->state()->mutex);
        return OutValue(view_->state()->bounds, value);
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT value) override {
        if (HRESULT hr = Check(); FAILED(hr))
            return hr;
        auto& state = view_->state();
        {
            std::lock_guard lock(state->mutex);
            state->bounds = value;
        }
        // An empty rectangle is stored and read back but not sent, so the page keeps its last
        // size. DrawViews leaves such a view out of the picture.
        if (value.right > value.left && value.bottom > value.top)
            view_->link().Send("Emulation.setDeviceMetricsOverride", MetricsParams(value),
                               state->Session());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* value) override {
        return OutValue(zoom_, value);
    }
    HRESULT STDMETHODCALLTYPE put_ZoomFactor(double value) override {
        if (HRESULT hr = Check(); FAILED(hr))
            return hr;
        // Written as a negation so that NaN is refused along with zero and negative values. The
        // factor is stored and not sent to the page.
        if (!(value > 0))
            return E_INVALIDARG;
        zoom_ = value;
        return S_OK;
    }
    PLATFORM_WV2_NO_EVENT(ZoomFactorChanged, ICoreWebView2ZoomFactorChangedEventHandler)
    HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double zoom) override {
        if (!(zoom > 0))
            return E_INVALIDARG;
        // The zoom is checked before and stored after, so a refused call changes neither value.
        HRESULT hr = put_Bounds(bounds);
        if (SUCCEEDED(hr))
            zoom_ = zoom;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
        if (HRESULT hr = Check(); FAILED(hr))
            return hr;
        if (reason < COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC ||
            reason > COREWEBVIEW2_MOVE_FOCUS_REASON_PREVIOUS)
            return E_INVALIDARG;
        // A valid reason is accepted without any effect on the page.
        return S_OK;
    }
    PLATFORM_WV2_NO_EVENT(MoveFocusRequested, ICoreWebView2MoveFocusRequestedEventHandler)
    PLATFORM_WV2_NO_EVENT(GotFocus, ICoreWebView2FocusChangedEventHandler)
    PLATFORM_WV2_NO_EVENT(LostFocus, ICoreWebView2FocusChangedEventHandler)
    PLATFORM_WV2_EVENT(AcceleratorKeyPressed, ICoreWebView2AcceleratorKeyPressedEventHandler,
                       accelerator_)
    HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* value) override {
        return OutValue(parent_, value);
    }
    HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND value) override {
        if (HRESULT hr = Check(); FAILED(hr))
            return hr;
        if (!IsWindow(value))
            return E_INVALIDARG;
        parent_ = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return Check(); }
    HRESULT STDMETHODCALLTYPE Close() override {
        if (GetCurrentThreadId() != view_->state()->thread)
            return RPC_E_WRONG_THREAD;
        // Closing twice is fine and sends nothing the second time.
        if (closed_)
            return S_OK;
        closed_ = true;
        view_->Close();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** value) override {
        if (!value)
            return E_POINTER;
        // A closed controller no longer gives out its view, though references the host already
        // holds stay valid objects.
        if (closed_) {
            *value = nullptr;
            return InvalidState();
        }
        *value = view_.Get();
        view_->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* value) override {
        std::lock_guard lock(view_->state()->mutex);
        return OutValue(view_->state()->background, value);
    }
    // Opaque or fully transparent only, as the runtime takes it.
    HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR value) override {
        if (HRESULT hr = Check(); FAILED(hr))
            return hr;
        if (value.A != 0 && value.A != 255)
            return E_INVALIDARG;
        auto& state = view_->state();
        {
            std::lock_guard lock(state->mutex);
            state->background = value;
            state->has_background = true;
        }
        // The stored copy is what SetUpSession sends again when the view takes over another page.
        view_->link().Send("Emulation.setDefaultBackgroundColorOverride", BackgroundParams(value),
                           state->Session());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_RasterizationScale(double* value) override {
        return OutValue(scale_, value);
    }
    HRESULT STDMETHODCALLTYPE put_RasterizationScale(double value) override {
        if (!(value > 0))
            return E_INVALIDARG;
        scale_ = value;
        return S_OK;
    }
    PLATFORM_WV2_FLAG(ShouldDetectMonitorScaleChanges, detect_scale_)
    PLATFORM_WV2_NO_EVENT(RasterizationScaleChanged,
                          ICoreWebView2RasterizationScaleChangedEventHandler)
    HRESULT STDMETHODCALLTYPE get_BoundsMode(COREWEBVIEW2_BOUNDS_MODE* value) override {
        return OutValue(bounds_mode_, value);
    }
    HRESULT STDMETHODCALLTYPE put_BoundsMode(COREWEBVIEW2_BOUNDS_MODE value) override {
        if (value != COREWEBVIEW2_BOUNDS_MODE_USE_RAW_PIXELS &&
            value != COREWEBVIEW2_BOUNDS_MODE_USE_RASTERIZATION_SCALE)
            return E_INVALIDARG;
        bounds_mode_ = value;
        return S_OK;
    }
    PLATFORM_WV2_FLAG(AllowExternalDrop, external_drop_)

  protected:
    ~Controller() override {
        {
            // Removed from the list first, so that drawing and key presses no longer find a
            // controller that is being torn down.
            std::lock_guard lock(g_controllers_mutex);
            g_controllers.erase(this);
        }
        closed_ = true;
        // Needed even though the controller goes away: the host may hold its own reference to the
        // view, and the page must end with the controller all the same.
        view_->Close();
    }
    // Answers for the earlier interface versions that ICoreWebView2Controller4 builds on.
    bool QueryBase(REFIID riid, void** ppv) override {
        if (riid == __uuidof(ICoreWebView2Controller)) {
            *ppv = static_cast<ICoreWebView2Controller*>(this);
        } else if (riid == __uuidof(ICoreWebView2Controller2)) {
            *ppv = static_cast<ICoreWebView2Controller2*>(this);
        } else if (riid == __uuidof(ICoreWebView2Controller3)) {
            *ppv = static_cast<ICoreWebView2Controller3*>(this);
        } else {
            return false;
        }
        return true;
    }

  private:
    ComPtr<WebView> view_;
    HWND parent_;
    BOOL visible_ = TRUE;
    bool closed_ = false;
    double zoom_ = 1.0, scale_ = 1.0;
    BOOL detect_scale_ = TRUE, external_drop_ = TRUE;
    COREWEBVIEW2_BOUNDS_MODE bounds_mode_ = COREWEBVIEW2_BOUNDS_MODE_USE_RAW_PIXELS;
    Handlers<ICoreWebView2AcceleratorKeyPressedEventHandler> accelerator_;
};

// How a virtual key is described to the browser and to accelerator handlers; scan goes into the
// physical key status and the lParam.
struct KeyName {
    UINT key;
    const char* name;  // DOM key
    const char* code;  // DOM code
    UINT scan;
};

const KeyName kKeys[] = {
    {VK_ESCAPE, "Escape", "Escape", 0x01},
    {VK_RETURN, "Enter", "Enter", 0x1C},
    {VK_TAB, "Tab", "Tab", 0x0F},
    {VK_BACK, "Backspace", "Backspace", 0x0E},
    {VK_CONTROL, "Control", "ControlLeft", 0x1D},
    {VK_SPACE, " ", "Space", 0x39},
    {VK_F4, "F4", "F4", 0x3E},
};

void Controller::Key(UINT key, bool down, bool ctrl) {
    if (closed_)
        return;
    std::string name, code;
    UINT scan = 0;
    bool character = false;
    // Keys that are neither here nor a letter or digit keep empty names and scan 0, and are sent
    // with the virtual key code alone.
    for (auto& k : kKeys) {
        if (k.key == key) {
            name = k.name;
            code = k.code;
            scan = k.scan;
        }
    }
    // Letters are typed in lower case: 'C' gives the name "c", the code "KeyC" and the table entry
    // at 'C' - 'A' = 2, which is 0x2E.
    if (key >= 'A' && key <= 'Z') {
        static const UINT letters[] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                       0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                       0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
        name = std::string(1, static_cast<char>(key - 'A' + 'a'));
        code = std::string("Key") + static_cast<char>(key);
        scan = letters[key - 'A'];
        character = true;
    } else if (key >= '0' && key <= '9') {
        name = std::string(1, static_cast<char>(key));
        code = std::string("Digit") + static_cast<char>(key);
        character = true;
    } else if (key == VK_SPACE) {
        character = true;
    }
    // An accelerator: a key that gives no character, or any key while Ctrl is down.
    if (ctrl || !character) {
        COREWEBVIEW2_PHYSICAL_KEY_STATUS status{
            1, scan, FALSE, FALSE, down ? FALSE : TRUE, down ? FALSE : TRUE};
        // Laid out like a key message's lParam: repeat count 1, the scan code from bit 16, and the
        // two top bits set on release. Escape, scan 1, gives 0x00010001 when pressed and
        // 0xC0010001 when released.
        INT lparam = static_cast<INT>(1u | (scan << 16) | (down ? 0u : 0xC0000000u));
        ComPtr<AcceleratorKeyArgs> args;
        args.Attach(new AcceleratorKeyArgs(
            down ? COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN : COREWEBVIEW2_KEY_EVENT_KIND_KEY_UP, key,
            lparam, status));
        accelerator_.Raise(static_cast<ICoreWebView2Controller*>(this), args.Get());
        // A handled press is kept from the page. Press and release are decided separately, each by
        // its own event.
        if (args->handled())
            return;
    }
    // "keyDown" together with text makes the page type the character; "rawKeyDown" is a press that
    // types nothing, used for Ctrl combinations and keys without a character.
    std::string type = down ? (character && !ctrl ? "keyDown" : "rawKeyDown") : "keyUp";
    std::string params = "{\"type\":" + Quote(type) +
                         ",\"windowsVirtualKeyCode\":" + std::to_string(key) +
                         ",\"key\":" + Quote(name) + ",\"code\":" + Quote(code) +
                         ",\"modifiers\":" + (ctrl ? "2" : "0");
    if (down && character && !ctrl)
        params += ",\"text\":" + Quote(name);
    params += "}";
    view_->link().Send("Input.dispatchKeyEvent", params, view_->state()->Session());
}

// ---------------------------------------------------------------- the environment

// The thread's message queue, which carries the view's callbacks (made as PeekMessage makes it).
void EnsureQueue() {
    // Asking for a message without removing it makes the system create the queue. Without one, a
    // post to this thread could fail before its message loop has started.
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
}

// Keeps the browser process alive: it ends when the last environment, view or settings object on
// it is released.
class Environment : public ComObject<ICoreWebView2Environment> {
  public:
    Environment(std::shared_ptr<Browser> browser, std::string folder)
        : browser_(std::move(browser)), folder_(std::move(folder)) {}
    const std::shared_ptr<Browser>& browser() const { return browser_; }

    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override;
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(
        IStream*, int, LPCWSTR, LPCWSTR, ICoreWebView2WebResourceResponse**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* value) override {
        return OutText(browser_->version(), value);
    }
    PLATFORM_WV2_NO_EVENT(NewBrowserVersionAvailable,
                          ICoreWebView2NewBrowserVersionAvailableEventHandler)

  private:
    std::shared_ptr<Browser> browser_;
    std::string folder_;
};

// What a controller request needs until it ends. The reference to the environment keeps the
// browser running while the page is being made.
struct PendingController {
    ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> handler;
    ComPtr<Environment> environment;
    HWND parent;
    DWORD thread;
};

// Hands the new controller (or the failure) to the handler on the creating thread; the pending
// record is moved along so that its last reference goes there too.
void FinishController(std::shared_ptr<PendingController> pending,
                      std::shared_ptr<ViewState> state) {
    // Read before the call below, because the lambda moves pending away and the order of a call's
    // arguments is not fixed.
    DWORD thread = pending->thread;
    platform::ui::PostTask(thread, [pending = std::move(pending), state]() {
        // Everything is tested again here, as the browser may have died or the parent window been
        // destroyed while the page was made. A page already made is closed so that it does not
        // stay behind without a view.
        if (!state || !state->Usable() || !IsWindow(pending->parent)) {
            if (state) {
                pending->environment->browser()->UntrackView(state->target);
                CloseTarget(pending->environment->browser()->link(), state->target);
            }
            pending->handler->Invoke(InvalidState(), nullptr);
            return;
        }
        ComPtr<WebView> view;
        view.Attach(new WebView(pending->environment->browser(), state));
        ComPtr<Controller> controller;
        // The handler must take its own reference if it wants to keep the controller. Otherwise
        // this was the last one, and the page is closed when the task ends.
        controller.Attach(new Controller(view, pending->parent));
        pending->handler->Invoke(S_OK, controller.Get());
    });
}

// Creates a page in three steps, all answered on the reader thread: createTarget gives the target,
// WhenAttached its session, and SetUpSession prepares it and lets it run. A failure at any step
// ends in FinishController with no state.
HRESULT Environment::CreateCoreWebView2Controller(
    HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
    if (!handler)
        return E_POINTER;
    if (!IsWindow(parent))
        return E_INVALIDARG;
    if (!browser_->link().Alive())
        return InvalidState();
    EnsureQueue();
    auto pending = std::make_shared<PendingController>(
        PendingController{handler, this, parent, GetCurrentThreadId()});
    Browser* browser = browser_.get();
    browser->link().Send("Target.createTarget", R"({"url":"about:blank"})", "",
                         [pending, browser](bool ok, Element body) mutable {
                             if (!ok) {
                                 FinishController(std::move(pending), nullptr);
                                 return;
                             }
                             std::string target(Text(body, "targetId"));
                             // Pending is moved from step to step instead of copied, so the reader
                             // thread is not left holding the last reference to the host's
                             // handler.
                             browser->WhenAttached(target, [pending = std::move(pending), browser,
                                                            target](std::string session) mutable {
                                 if (session.empty()) {
                                     FinishController(std::move(pending), nullptr);
                                     return;
                                 }
                                 auto state = std::make_shared<ViewState>();
                                 state->thread = pending->thread;
                                 state->target = target;
                                 state->session = session;
                                 // Tracked before the page runs, so a window.open in its first
                                 // script already finds its view.
                                 browser->TrackView(target, state);
                                 SetUpSession(
                                     state, browser->link(), session,
                                     [pending = std::move(pending), state](bool ok) mutable {
                                         FinishController(std::move(pending), ok ? state : nullptr);
                                     });
                             });
                         });
    return S_OK;
}

// A window's picture as SaveWindowPng composes it: each visible view at its bounds, from the
// browser's screenshot of the page.
void DrawViews(HWND window, cairo_t* cr, double x, double y) {
    // References are collected under the lock and the pictures are taken without it, as each one
    // may take up to 20 seconds.
    std::vector<ComPtr<Controller>> shown;
    {
        std::lock_guard lock(g_controllers_mutex);
        for (Controller* c : g_controllers) {
            if (c->parent() == window && c->visible() && !c->closed())
                shown.emplace_back(c);
        }
    }
    for (auto& c : shown) {
        auto& state = c->view()->state();
        RECT bounds;
        {
            std::lock_guard lock(state->mutex);
            bounds = state->bounds;
        }
        if (bounds.right <= bounds.left || bounds.bottom <= bounds.top)
            continue;
        std::string reply;
        // Blocks the drawing thread until the browser answers. A view whose page fails or is too
        // slow is left out, and the others are still drawn.
        if (!Call(c->view()->link(), "Page.captureScreenshot", R"({"format":"png"})",
                  state->Session(), &reply, 20000))
            continue;
        simdjson::dom::parser parser;
        Element body;
        if (parser.parse(reply).get(body))
            continue;
        // The picture's bytes and how far cairo has read them.
        struct Source {
            std::string bytes;
            size_t at = 0;
        } source{FromBase64(Text(body, "data"))};
        cairo_surface_t* image = cairo_image_surface_create_from_png_stream(
            [](void* closure, unsigned char* data, unsigned int length) {
                auto* s = static_cast<Source*>(closure);
                // cairo asks for exact amounts. Fewer bytes left than asked for means a cut-off
                // picture and is an error; an empty one fails at the first read.
                if (s->bytes.size() - s->at < length)
                    return CAIRO_STATUS_READ_ERROR;
                std::memcpy(data, s->bytes.data() + s->at, length);
                s->at += length;
                return CAIRO_STATUS_SUCCESS;
            },
            &source);
        if (cairo_surface_status(image) == CAIRO_STATUS_SUCCESS) {
            cairo_save(cr);
            // Clipped to the bounds, so a screenshot larger than the view does not cover what lies
            // beside it. x and y place the window within the picture.
            cairo_rectangle(cr, x + bounds.left, y + bounds.top, bounds.right - bounds.left,
                            bounds.bottom - bounds.top);
            cairo_clip(cr);
            cairo_set_source_surface(cr, image, x + bounds.left, y + bounds.top);
            cairo_paint(cr);
            cairo_restore(cr);
        }
        cairo_surface_destroy(image);
    }
}

// The numbers of a dotted version text ("120.0.2210.91").
std::vector<unsigned long> VersionNumbers(const std::string& text) {
    // Stops at the first part that is not a number: "12.x" gives just 12, and text that does not
    // begin with a digit gives an empty list.
    std::vector<unsigned long> out;
    size_t i = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        out.push_back(std::strtoul(text.c_str() + i, nullptr, 10));
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
            ++i;
        if (i >= text.size() || text[i] != '.')
            break;
        ++i;
    }
    return out;
}

// The script's key press for the visible web view on a window.
bool KeyToViewOn(HWND window, UINT virtual_key, bool ctrl) {
    // Used only for comparison once the lock is released: PressKey takes the same mutex, so it
    // cannot be called inside, and it looks the pointer up again before using it.
    ICoreWebView2Controller* target = nullptr;
    {
        std::lock_guard lock(g_controllers_mutex);
        for (Controller* c : g_controllers) {
            if (c->parent() == window && c->visible() && !c->closed())
                target = c;
        }
    }
    return target && platform::webview2::PressKey(target, virtual_key, ctrl);
}

std::string DefaultDataFolder() {
    wchar_t path[4096];
    DWORD n = GetModuleFileNameW(nullptr, path, 4096);
    // Joined to the program's full path, so a program at /opt/app/tool uses
    // /opt/app/tool.WebView2.
    return platform::NativePath(std::wstring(path, n).c_str()) + ".WebView2";
}

// The runtime's version as the browser prints it ("Chromium 156.0.8078.79"): its four numbers.
std::vector<unsigned long> RuntimeVersion(const std::string& executable) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string exe = executable, flag = "--version";
    char* argv[] = {exe.data(), flag.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    // Reads until the program closes its output, before waiting for it, so that a full pipe cannot
    // hold it up. When the spawn failed, nothing is read and the list comes back empty.
    while (rc == 0 && (n = ::read(out[0], buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    if (rc == 0)
        ::waitpid(pid, nullptr, 0);
    // Skips the name before the first digit. With no digit at all find_first_of gives npos, and
    // min turns that into the length, so substr gives an empty text instead of throwing.
    return VersionNumbers(text.substr(std::min(text.find_first_of("0123456789"), text.size())));
}

// Splits at spaces only and drops empty parts, so "--a  --b" gives two arguments. Quotes have no
// special meaning.
std::vector<std::string> SplitArguments(const std::string& text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ')
            ++i;
        size_t start = i;
        while (i < text.size() && text[i] != ' ')
            ++i;
        if (i > start)
            out.push_back(text.substr(start, i - start));
    }
    return out;
}

#undef PLATFORM_WV2_NO_EVENT
#undef PLATFORM_WV2_FLAG
#undef PLATFORM_WV2_EVENT

}  // namespace

// The runtime is the headless Chromium in the browser folder (WEBVIEW2_BROWSER_EXECUTABLE_FOLDER,
// else the argument, else Debian's); without it the call fails at once as the loader does for a
// missing runtime. The profile goes to "EBWebView" in the user data folder
// (WEBVIEW2_USER_DATA_FOLDER, else the argument, else "<program>.WebView2" next to the program).
STDAPI CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browserExecutableFolder, PCWSTR userDataFolder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    if (auto code = platform::CheckFault("CreateCoreWebView2EnvironmentWithOptions"))
        return static_cast<HRESULT>(*code);
    if (!handler)
        return E_POINTER;
    std::string folder = platform::EnvOr("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER",
                                         browserExecutableFolder && *browserExecutableFolder
                                             ? platform::NativePath(browserExecutableFolder)
                                             : std::string("/usr/lib/chromium"));
    std::string executable = folder + "/chromium-headless-shell";
    // Checked on the calling thread, before any work is handed off, so the caller learns this from
    // the return value and the handler is not called.
    if (::access(executable.c_str(), X_OK) != 0)
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    std::string data =
        platform::EnvOr("WEBVIEW2_USER_DATA_FOLDER", userDataFolder && *userDataFolder
                                                         ? platform::NativePath(userDataFolder)
                                                         : DefaultDataFolder());
    std::error_code ec;
    auto absolute = std::filesystem::absolute(data, ec);
    // The path becomes a key in g_browsers, so different spellings of one folder have to end up
    // alike; "data/../data/x" and "data/x" would otherwise start two browsers on one profile.
    if (!ec)
        data = absolute.lexically_normal().string();
    // Normalising keeps a trailing slash, so it is cut here. A lone "/" stays.
    while (data.size() > 1 && data.back() == '/')
        data.pop_back();
    std::vector<std::string> extra;
    std::string arguments;
    if (options) {
        LPWSTR value = nullptr;
        if (SUCCEEDED(options->get_AdditionalBrowserArguments(&value)) && value)
            arguments = ToUtf8(value);
        CoTaskMemFree(value);
        // Reset before the next getter, so that a getter that fails without writing cannot leave a
        // freed pointer behind.
        value = nullptr;
        if (SUCCEEDED(options->get_Language(&value)) && value && *value)
            extra.push_back("--lang=" + ToUtf8(value));
        CoTaskMemFree(value);
        value = nullptr;
        // A runtime older than the version the program targets is no runtime for it.
        if (SUCCEEDED(options->get_TargetCompatibleBrowserVersion(&value)) && value && *value) {
            auto wanted = VersionNumbers(ToUtf8(value));
            CoTaskMemFree(value);
            auto have = RuntimeVersion(executable);
            // Both lists are filled up with zeros to four numbers and compared from the left:
            // 120.0.2210.91 is older than 121.0.0.0. If the installed version cannot be read, it
            // counts as 0.0.0.0.
            wanted.resize(4);
            have.resize(4);
            if (have < wanted)
                return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        } else {
            CoTaskMemFree(value);
        }
    }
    arguments = platform::EnvOr("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", arguments);
    for (auto& a : SplitArguments(arguments))
        extra.push_back(a);

    // The window drawing and key code get their hooks once per process, with the first environment
    // that gets this far.
    static std::once_flag provider;
    std::call_once(provider, [] {
        platform::ui::SetWindowPictureProvider(DrawViews);
        platform::ui::SetWebViewKeyHandler(KeyToViewOn);
    });
    EnsureQueue();
    ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> done(handler);
    DWORD thread = GetCurrentThreadId();
    // Making the folder and starting the browser can take many seconds, so they run on a thread of
    // their own and the result comes back through the caller's message queue.
    std::thread([done, thread, executable, data, extra]() mutable {
        HRESULT hr = S_OK;
        std::shared_ptr<Browser> browser;
        std::string profile = data + "/EBWebView";
        std::error_code error;
        std::filesystem::create_directories(profile, error);
        if (error)
            hr = HRESULT_FROM_WIN32(platform::Win32ErrorFromErrno(error.value(), profile));
        else
            browser = AcquireBrowser(executable, profile, extra, &hr);
        // Both references are moved into the task, so the handler is called and released on the
        // thread that asked.
        platform::ui::PostTask(
            thread, [done = std::move(done), browser = std::move(browser), hr, data]() mutable {
                if (!browser) {
                    // The handler is told of a failure even if no particular code was set.
                    done->Invoke(FAILED(hr) ? hr : E_FAIL, nullptr);
                    return;
                }
                ComPtr<Environment> environment;
                environment.Attach(new Environment(std::move(browser), data));
                done->Invoke(S_OK, environment.Get());
            });
    }).detach();
    return S_OK;
}

namespace platform::webview2 {

// Plays a key press and release on the controller's thread. False means that the controller is
// unknown or closed, or that the task could not be posted; it says nothing of whether the page
// took the key.
bool PressKey(ICoreWebView2Controller* controller, UINT virtual_key, bool ctrl) {
    ComPtr<Controller> c;
    {
        std::lock_guard lock(g_controllers_mutex);
        for (Controller* known : g_controllers) {
            // The given pointer is compared but not used, so a pointer to a controller already
            // destroyed is simply not found.
            if (static_cast<ICoreWebView2Controller*>(known) == controller && !known->closed())
                c = known;
        }
    }
    if (!c)
        return false;
    DWORD thread = c->view()->state()->thread;
    return platform::ui::PostTask(thread, [c, virtual_key, ctrl, thread] {
        // The order is that of a real keyboard: Ctrl down, key down, key up, Ctrl up. The thread's
        // key state is set before each event, so a handler that asks for it during the event finds
        // it up to date.
        if (ctrl) {
            platform::ui::SetKeyDown(thread, VK_CONTROL, true);
            c->Key(VK_CONTROL, true, false);
        }
        platform::ui::SetKeyDown(thread, virtual_key, true);
        // If a handler closes the controller on the press, the reference keeps the object alive
        // and Key returns at once for what is left.
        c->Key(virtual_key, true, ctrl);
        platform::ui::SetKeyDown(thread, virtual_key, false);
        c->Key(virtual_key, false, ctrl);
        if (ctrl) {
            platform::ui::SetKeyDown(thread, VK_CONTROL, false);
            c->Key(VK_CONTROL, false, false);
        }
    });
}

// Counts Browser objects still referenced, including one whose process has died but which a host
// object still holds. Expired entries stay in the map and count as 0.
int LiveBrowsers() {
    std::lock_guard lock(g_browsers_mutex);
    int n = 0;
    for (auto& [profile, browser] : g_browsers)
        n += browser.expired() ? 0 : 1;
    return n;
}

}  // namespace platform::webview2
