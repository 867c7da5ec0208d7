// Clients' connections to the camera frame server, and its start on demand.
#include "frame_server_link.h"

#include "kobject.h"

#include <platform/frame_server.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

// Connects a client to the frame server, starting the server when asked, and matches replies to
// requests over one socket. Connect yields a link whose thread runs ReceiveLoop; Call numbers a
// request, sends it through Post and sleeps until the loop files the reply under that number.
// Other messages go to the handler on the loop's thread. Link and loop share one State, which
// closes the socket only when both have let go of it.
extern char** environ;

namespace platform::frameserver {

struct ServerLink::State {
    explicit State(int fd) : socket(fd) {}
    ~State() { ::close(socket); }

    const int socket;
    // Held for a whole send, so that packets of different threads do not mix; separate from the
    // mutex below, so a slow send does not hold up the receive loop.
    std::mutex send_mutex;
    // Guards the fields below; it is not held while a handler runs.
    std::mutex mutex;
    std::condition_variable replied;
    std::map<uint32_t, std::string> replies;  // arrived, not yet taken
    uint32_t next_request = 0;
    bool ended = false;    // the connection is over
    bool closing = false;  // Close was called: no more handlers
    MessageHandler on_message;
    EndHandler on_end;
};

namespace {

// This process's environment for the server: its own faults come from PLATFORM_FRAME_SERVER_FAULTS.
std::vector<std::string> ServerEnvironment() {
    // The client's own PLATFORM_FAULTS is dropped and the server's variable takes its name:
    // PLATFORM_FRAME_SERVER_FAULTS=x arrives as PLATFORM_FAULTS=x.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.rfind("PLATFORM_FAULTS=", 0) == 0)
            continue;
        if (entry.rfind("PLATFORM_FRAME_SERVER_FAULTS=", 0) == 0)
            entry = "PLATFORM_FAULTS=" + entry.substr(entry.find('=') + 1);
        env.push_back(std::move(entry));
    }
    return env;
}

// Starts the server and waits until it serves (the program's first process ends with 0 once the
// server listens); an HRESULT for what went wrong.
HRESULT SpawnServer() {
    std::string program = ServerProgram();
    std::string log = LogPath();
    std::vector<std::string> env_strings = ServerEnvironment();
    std::vector<char*> envp;
    // These pointers lead into env_strings, which must stay alive and unchanged until posix_spawn
    // returns.
    for (auto& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string detach = "--detach";
    char* argv[] = {program.data(), detach.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the order added: stderr copies stdout after the log is opened, and
    // everything from 3 up is closed so that the server inherits none of the client's descriptors.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // A service of its own: its own session, default signal handling, nothing blocked.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno.
    if (rc != 0)
        return HRESULT_FROM_WIN32(Win32ErrorFromErrno(rc, program));
    int status = 0;
    // A signal can interrupt the wait, so it is repeated; it also reaps the first process.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return HRESULT_FROM_WIN32(ERROR_SERVICE_REQUEST_TIMEOUT);
    return S_OK;
}

}  // namespace

std::string ServerProgram() {
    std::string path = EnvOr("PLATFORM_FRAME_SERVER", "");
    if (!path.empty())
        return path;
    // Asks the loader which file holds SocketPath, then resolves links, so a library at
    // /opt/a/lib.so gives /opt/a/platform_frame_server.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&SocketPath), &info) == 0 || !info.dli_fname)
        return "platform_frame_server";
    char resolved[PATH_MAX];
    std::string library = realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
    size_t slash = library.rfind('/');
    return (slash == std::string::npos ? std::string(".") : library.substr(0, slash)) +
           "/platform_frame_server";
}

std::shared_ptr<ServerLink> ServerLink::Connect(bool start, HRESULT* hr) {
    int fd = ConnectToServer();
    if (fd < 0 && start) {
        // One starter at a time; a server that was ending as we tried is waited for by the new one.
        FileLock lock(StartLockPath(), true);
        // Another client may have started the server while this one waited for the lock, so try
        // again before spawning. The lock is kept until the new server listens.
        fd = ConnectToServer();
        if (fd < 0 && lock.error() == ERROR_SUCCESS) {
            *hr = SpawnServer();
            if (FAILED(*hr))
                return nullptr;
            fd = ConnectToServer();
        }
    }
    if (fd < 0) {
        *hr = start ? HRESULT_FROM_WIN32(ERROR_SERVICE_REQUEST_TIMEOUT) : S_FALSE;
        return nullptr;
    }
    auto state = std::make_shared<State>(fd);
    std::shared_ptr<ServerLink> link(new ServerLink(state));
    *hr = S_OK;
    return link;
}

ServerLink::ServerLink(std::shared_ptr<State> state) : state_(std::move(state)) {
    // The thread gets its own reference to the state, which therefore outlives the link if Close
    // detaches the thread.
    receiver_ = std::thread(ReceiveLoop, state_);
}

ServerLink::~ServerLink() {
    Close();
}

void ServerLink::SetHandlers(MessageHandler on_message, EndHandler on_end) {
    std::lock_guard lock(state_->mutex);
    state_->on_message = std::move(on_message);
    state_->on_end = std::move(on_end);
}

void ServerLink::ReceiveLoop(const std::shared_ptr<State>& state) {
    std::string packet;
    for (;;) {
        int fd = -1;
        bool received = ReceivePacket(state->socket, &packet, &fd);
        std::unique_lock lock(state->mutex);
        if (!received || state->closing) {
            if (fd >= 0)
                ::close(fd);
            break;
        }
        Reader reader(packet);
        if (reader.message() == Message::Reply) {
            if (fd >= 0)
                ::close(fd);
            // Callers may be waiting for different numbers, so all are woken and each looks for
            // its own.
            state->replies[reader.request()] = packet;
            state->replied.notify_all();
            continue;
        }
        // Copied under the lock and run without it, so a handler may use Post, SetHandlers or
        // Close. It must not use Call: the reply could only be filed by this thread, which is busy
        // running the handler.
        MessageHandler handler = state->on_message;
        lock.unlock();
        if (handler) {
            handler(reader, fd);
        } else if (fd >= 0) {
            ::close(fd);
        }
    }
    EndHandler on_end;
    {
        std::lock_guard lock(state->mutex);
        state->ended = true;
        state->replied.notify_all();
        // The end handler runs only when the connection ended without Close. It is moved out to
        // run unlocked, and clearing both handlers releases what they captured.
        if (!state->closing)
            on_end = std::move(state->on_end);
        state->on_message = nullptr;
        state->on_end = nullptr;
    }
    if (on_end)
        on_end();
}

HRESULT ServerLink::Call(Writer& request, std::string* reply) {
    uint32_t id;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->ended)
            return kServerGone;
        id = ++state_->next_request;
        // Numbers wrap after 4294967295; 0 is skipped, so the next is 1.
        if (id == 0)
            id = ++state_->next_request;
    }
    request.SetRequest(id);
    if (!Post(request))
        return kServerGone;
    std::unique_lock lock(state_->mutex);
    state_->replied.wait(lock, [&] { return state_->ended || state_->replies.count(id); });
    // The map decides, not the ended flag: a reply filed before the connection ended is still
    // returned.
    auto it = state_->replies.find(id);
    if (it == state_->replies.end())
        return kServerGone;
    std::string packet = std::move(it->second);
    state_->replies.erase(it);
    lock.unlock();
    // The result is read before the packet is moved into the caller's string.
    HRESULT hr = Reader(packet).Hr();
    if (reply)
        *reply = std::move(packet);
    return hr;
}

bool ServerLink::Post(const Writer& message) {
    std::lock_guard lock(state_->send_mutex);
    return SendPacket(state_->socket, message.bytes());
}

// The shutdown makes a waiting receive return, while the descriptor itself stays open until the
// state goes, so its number cannot be reused under a running send. The mutex is released before
// the join because the loop needs it to finish.
void ServerLink::Close() {
    {
        std::lock_guard lock(state_->mutex);
        state_->closing = true;
        state_->on_message = nullptr;
        state_->on_end = nullptr;
    }
    ::shutdown(state_->socket, SHUT_RDWR);
    // Already joined or detached by an earlier Close, as when the destructor follows an explicit
    // one.
    if (!receiver_.joinable())
        return;
    if (receiver_.get_id() == std::this_thread::get_id()) {
        receiver_.detach();  // the loop ends after the handler that called this returns
    } else {
        receiver_.join();
    }
}

bool ServerLink::closed() {
    std::lock_guard lock(state_->mutex);
    return state_->ended || state_->closing;
}

}  // namespace platform::frameserver

namespace platform {

uint32_t FrameServerProcess() {
    return frameserver::RunningServerProcess();
}

// Connects without starting, so no server is launched just to be stopped. False also covers a
// connection that ends before the reply arrives.
bool RequestFrameServerStop() {
    HRESULT hr = S_OK;
    auto link = frameserver::ServerLink::Connect(false, &hr);
    if (!link)
        return false;
    frameserver::Writer request(frameserver::Message::StopServer);
    return SUCCEEDED(link->Call(request));
}

}  // namespace platform
