// The stand-in's camera frame server: the program that does for a user's software cameras what
// Windows' camera frame server service does.
//
// Process. One per user, started on demand by the first IMFVirtualCamera::Start of a process of
// the user (as Windows starts its service on demand) and shared by all of them. It serves the
// sequenced-packet socket "frameserver.sock" in the user's runtime folder (mode 0700, and a peer
// of another user is refused by its credentials), holds "frameserver.pid" locked for its life (a
// second server waits for the first to end, then takes over), and writes its log to
// "frameserver.log" there. It ends by itself PLATFORM_FRAME_SERVER_IDLE_MS milliseconds (default
// 10000) after its last camera is gone, when it is asked to stop (platform::RequestFrameServerStop,
// the service manager's stop of "FrameServer"), on SIGTERM, or when its socket file disappears
// (the runtime folder was removed). Its environment is that of the process that started it, with
// PLATFORM_FRAME_SERVER_FAULTS as its PLATFORM_FAULTS; it reads that environment's registry.
//
// Cameras. IMFVirtualCamera::Start opens a connection that holds the camera: the server looks up
// the source id's library (HKCU, then HKLM InprocServer32), loads it, goes through
// DllGetClassObject, IClassFactory::CreateInstance(IMFActivate) and
// IMFActivate::ActivateObject(IMFMediaSourceEx), and inspects the source: its attributes,
// characteristics, presentation descriptor, each stream's attributes and media types, and
// GetAllocatorUsage; a source that uses the provided allocator gets the server's allocator over
// shared memory (SetDefaultAllocator). The first failure is Start's result; a source id that
// another live process holds or is starting gets MF_E_INVALIDREQUEST. Remove, or the end of
// the holding connection (the camera's last reference released, its process gone), shuts the
// source down (Shutdown, ShutdownObject, DetachObject), releases it, and unloads the library
// once DllCanUnloadNow answers S_OK twice, 200 ms apart.
//
// Applications. MFEnumDeviceSources lists the server's cameras; ActivateObject on one opens a
// connection that reads it (mf_device_sources.cpp). Several may read a camera whose stream has
// MF_DEVICESTREAM_FRAMESERVER_SHARED set; a second one of an unshared stream gets
// MF_E_HW_MFT_FAILED_START_STREAMING. The server drives the source as Windows does: events by
// BeginGetEvent, sample requests with tokens, SetStreamState to stop and restart a stream that no
// application reads, Stop when the last application closes. A sample's bytes stay in the shared
// memory that the source filled: each application maps the region (a read-only descriptor passed
// once) and gets the frame's place, times, flags and attributes; the frame returns to the pool
// when every application has released its sample.
//
// Differences from Windows: no Direct3D surfaces, no sensor groups or camera profiles across the
// process boundary, no media type negotiation beyond the source's own types, and applications'
// samples are private copy-on-write views of the shared frames.
#include "camera_host.h"
#include "com_internal.h"
#include "frame_server_link.h"
#include "frame_server_wire.h"
#include "kobject.h"
#include "security_internal.h"

#include <mfapi.h>
#include <objbase.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>
#include <cwctype>

namespace platform::frameserver {
namespace {

using Clock = std::chrono::steady_clock;
using CanUnloadFunction = HRESULT(STDAPICALLTYPE*)();

// How long a library that may be unloaded stays, and how long the server waits at its end.
constexpr auto kUnloadGrace = std::chrono::milliseconds(200);
constexpr auto kFinalUnloadWait = std::chrono::seconds(5);
constexpr auto kInstanceWait = std::chrono::seconds(10);

void Log(const std::string& line) {
    std::fprintf(stderr, "frame server [%d]: %s\n", static_cast<int>(::getpid()), line.c_str());
}

std::string HexCode(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(hr));
    return text;
}

struct Library {
    HMODULE module = nullptr;
    std::string path;
    GetClassObjectFunction get_class_object = nullptr;
    CanUnloadFunction can_unload = nullptr;
    int users = 0;
    std::optional<Clock::time_point> unloadable_since;
};

class Server;

class Connection : public Peer, public std::enable_shared_from_this<Connection> {
  public:
    Connection(Server& server, int fd, uint32_t pid) : server_(server), fd_(fd), pid_(pid) {}
    ~Connection() override { ::close(fd_); }

    bool Send(const Writer& message, int fd = -1) override {
        std::lock_guard lock(send_mutex_);
        return SendPacket(fd_, message.bytes(), fd);
    }
    void Run();
    void Hangup() { ::shutdown(fd_, SHUT_RDWR); }
    // The client's end is closed (its process may have died), whether or not this connection's
    // thread has seen it yet.
    bool HungUp() const {
        pollfd p{fd_, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
    }
    std::atomic<bool> done{false};

  private:
    void Handle(Reader& request);

    Server& server_;
    const int fd_;
    const uint32_t pid_;
    std::mutex send_mutex_;
    std::shared_ptr<CameraHost> owned_;      // the camera this connection holds
    std::shared_ptr<CameraHost> consuming_;  // the camera this connection reads
};

class Server {
  public:
    int Run(int ready_fd);
    HRESULT StartCamera(Connection* owner, uint32_t pid, const std::wstring& source_id,
                        const std::wstring& name, std::shared_ptr<CameraHost>* out);
    void RemoveCamera(const std::shared_ptr<CameraHost>& camera);
    std::vector<std::shared_ptr<CameraHost>> Cameras();
    std::shared_ptr<CameraHost> FindCamera(const std::wstring& link);
    void RequestStop() {
        stop_ = true;
        Wake();
    }

  private:
    bool Listen();
    void Wake() {
        char c = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
    }
    void Accept();
    void Reap();
    void UnloadLibraries(bool final);
    bool SocketStillOurs();
    void End();

    int listener_ = -1;
    int wake_[2] = {-1, -1};
    int signals_ = -1;
    ino_t socket_inode_ = 0;
    std::atomic<bool> stop_{false};
    std::chrono::milliseconds idle_{10000};

    std::mutex mutex_;
    std::vector<std::shared_ptr<CameraHost>> cameras_;  // in start order
    std::map<CameraHost*, Connection*> owners_;
    std::map<HMODULE, Library> libraries_;
    std::map<CameraHost*, HMODULE> camera_libraries_;
    std::list<std::pair<uint32_t, std::wstring>> starting_;  // process, source id: being activated
    std::list<std::pair<std::shared_ptr<Connection>, std::thread>> connections_;
    Clock::time_point idle_since_ = Clock::now();
    uint64_t next_camera_ = 0;
};

bool SameSourceId(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::towupper(a[i]) != std::towupper(b[i]))
            return false;
    }
    return true;
}

// ---------------------------------------------------------------- connections

void Connection::Run() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::string packet;
    for (;;) {
        int fd = -1;
        if (!ReceivePacket(fd_, &packet, &fd))
            break;
        if (fd >= 0)
            ::close(fd);  // clients pass none
        Reader request(packet);
        Handle(request);
    }
    if (consuming_)
        consuming_->Close(this);
    consuming_.reset();
    if (owned_)
        server_.RemoveCamera(owned_);
    owned_.reset();
    CoUninitialize();
    done = true;
}

void Connection::Handle(Reader& request) {
    Writer reply(Message::Reply, request.request());
    switch (request.message()) {
        case Message::StartCamera: {
            std::wstring source_id = request.Text();
            std::wstring name = request.Text();
            HRESULT hr = E_INVALIDARG;
            if (request.ok() && !owned_ && !consuming_)
                hr = server_.StartCamera(this, pid_, source_id, name, &owned_);
            reply.Hr(hr);
            reply.Text(SUCCEEDED(hr) ? owned_->link() : L"");
            break;
        }
        case Message::RemoveCamera:
            if (owned_)
                server_.RemoveCamera(owned_);
            owned_.reset();
            reply.Hr(S_OK);
            break;
        case Message::ListCameras: {
            auto cameras = server_.Cameras();
            reply.Hr(S_OK);
            reply.U32(static_cast<uint32_t>(cameras.size()));
            for (const auto& camera : cameras) {
                reply.Text(camera->source_id());
                reply.Text(camera->friendly_name());
                reply.Text(camera->link());
                reply.U32(camera->owner_pid());
            }
            break;
        }
        case Message::OpenDevice: {
            std::wstring link = request.Text();
            auto camera =
                request.ok() && !owned_ && !consuming_ ? server_.FindCamera(link) : nullptr;
            HRESULT hr = camera ? camera->Open(shared_from_this(), reply)
                                : MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED;
            if (FAILED(hr)) {
                reply.Hr(hr);
            } else {
                consuming_ = std::move(camera);
            }
            break;
        }
        case Message::StartStreams:
            reply.Hr(consuming_ ? consuming_->StartStreams(this, request) : MF_E_INVALIDREQUEST);
            break;
        case Message::StopStreams:
            reply.Hr(consuming_ ? consuming_->StopStreams(this) : MF_E_INVALIDREQUEST);
            break;
        case Message::RequestSample:
            if (consuming_)
                consuming_->RequestSample(this, request.U32());
            return;
        case Message::ReleaseSample: {
            uint64_t region = request.U64();
            uint32_t frame = request.U32();
            if (consuming_)
                consuming_->ReleaseSample(this, region, frame);
            return;
        }
        case Message::StopServer:
            reply.Hr(S_OK);
            Send(reply);
            server_.RequestStop();
            return;
        default:
            reply.Hr(E_NOTIMPL);
            break;
    }
    Send(reply);
}

// ---------------------------------------------------------------- cameras and libraries

HRESULT Server::StartCamera(Connection* owner, uint32_t pid, const std::wstring& source_id,
                            const std::wstring& name, std::shared_ptr<CameraHost>* out) {
    CLSID clsid;
    if (FAILED(CLSIDFromString(source_id.c_str(), &clsid)))
        return E_INVALIDARG;
    std::wstring path = RegisteredClassServer(source_id);
    if (path.empty())
        return REGDB_E_CLASSNOTREG;
    std::unique_lock lock(mutex_);
    for (const auto& camera : cameras_) {
        if (camera->owner_pid() != pid && SameSourceId(camera->source_id(), source_id) &&
            !owners_[camera.get()]->HungUp()) {
            return MF_E_INVALIDREQUEST;  // held by another live process
        }
    }
    for (const auto& [other, id] : starting_) {
        if (other != pid && SameSourceId(id, source_id))
            return MF_E_INVALIDREQUEST;  // another process is starting it
    }
    HMODULE module = LoadLibraryW(path.c_str());
    if (!module) {
        HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
        Log("cannot load " + ToUtf8(path.c_str()) + ": " + HexCode(hr));
        return hr;
    }
    auto [it, fresh] = libraries_.try_emplace(module);
    Library& library = it->second;
    if (fresh) {
        library.module = module;
        library.path = ToUtf8(path.c_str());
        library.get_class_object = reinterpret_cast<GetClassObjectFunction>(
            reinterpret_cast<void (*)()>(GetProcAddress(module, "DllGetClassObject")));
        library.can_unload = reinterpret_cast<CanUnloadFunction>(
            reinterpret_cast<void (*)()>(GetProcAddress(module, "DllCanUnloadNow")));
    } else {
        FreeLibrary(module);  // the table holds one reference
    }
    ++library.users;
    library.unloadable_since.reset();
    GetClassObjectFunction get_class_object = library.get_class_object;
    std::wstring link = L"\\\\?\\SWD#VCAMDEVAPI#" + std::to_wstring(::getpid()) + L"_" +
                        std::to_wstring(++next_camera_) +
                        L"#{e5323777-f976-4f5b-9b55-b94699c46e44}\\GLOBAL";
    auto camera = std::make_shared<CameraHost>(source_id, name, link, pid);
    auto reserved = starting_.emplace(starting_.end(), pid, source_id);
    lock.unlock();

    HRESULT hr = get_class_object ? camera->Activate(get_class_object, clsid) : CO_E_ERRORINDLL;
    lock.lock();
    starting_.erase(reserved);
    if (FAILED(hr)) {
        --libraries_[module].users;
        Wake();
        return hr;
    }
    cameras_.push_back(camera);
    camera_libraries_[camera.get()] = module;
    owners_[camera.get()] = owner;
    *out = std::move(camera);
    return S_OK;
}

void Server::RemoveCamera(const std::shared_ptr<CameraHost>& camera) {
    {
        std::lock_guard lock(mutex_);
        auto it = std::find(cameras_.begin(), cameras_.end(), camera);
        if (it == cameras_.end())
            return;
        cameras_.erase(it);
        owners_.erase(camera.get());
    }
    camera->Shutdown();
    std::lock_guard lock(mutex_);
    auto library = camera_libraries_.find(camera.get());
    if (library != camera_libraries_.end()) {
        --libraries_[library->second].users;
        camera_libraries_.erase(library);
    }
    Wake();
}

std::vector<std::shared_ptr<CameraHost>> Server::Cameras() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<CameraHost>> live;
    for (const auto& camera : cameras_) {
        if (!owners_[camera.get()]->HungUp())
            live.push_back(camera);
    }
    return live;
}

std::shared_ptr<CameraHost> Server::FindCamera(const std::wstring& link) {
    std::lock_guard lock(mutex_);
    for (const auto& camera : cameras_) {
        if (camera->link() == link)
            return camera;
    }
    return nullptr;
}

// Unloads the libraries that no camera uses once they agree to it; at the end, waits for them.
void Server::UnloadLibraries(bool final) {
    auto deadline = Clock::now() + kFinalUnloadWait;
    for (;;) {
        std::vector<HMODULE> unload;
        bool waiting = false;
        {
            std::lock_guard lock(mutex_);
            for (auto& [module, library] : libraries_) {
                if (library.users > 0)
                    continue;
                if (!library.can_unload || library.can_unload() != S_OK) {
                    library.unloadable_since.reset();
                    waiting = waiting || library.can_unload;
                    continue;
                }
                if (!library.unloadable_since) {
                    library.unloadable_since = Clock::now();
                    waiting = true;
                } else if (Clock::now() - *library.unloadable_since >= kUnloadGrace) {
                    unload.push_back(module);
                } else {
                    waiting = true;
                }
            }
            for (HMODULE module : unload) {
                Log("unloading " + libraries_[module].path);
                libraries_.erase(module);
            }
        }
        for (HMODULE module : unload)
            FreeLibrary(module);
        if (!final || !waiting || Clock::now() >= deadline)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// ---------------------------------------------------------------- the process

bool Server::Listen() {
    std::string path = SocketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0)
        return false;
    ::unlink(path.c_str());  // a server that held it has ended: we hold the instance lock
    mode_t old = ::umask(0077);
    bool bound = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::umask(old);
    struct stat st;
    if (!bound || ::listen(listener_, 64) != 0 || ::stat(path.c_str(), &st) != 0)
        return false;
    socket_inode_ = st.st_ino;
    return true;
}

bool Server::SocketStillOurs() {
    struct stat st;
    return ::stat(SocketPath().c_str(), &st) == 0 && st.st_ino == socket_inode_;
}

void Server::Accept() {
    for (;;) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        uint32_t pid = 0;
        if (!PeerIsThisUser(fd, &pid)) {
            ::close(fd);  // another user's process
            continue;
        }
        auto connection = std::make_shared<Connection>(*this, fd, pid);
        std::lock_guard lock(mutex_);
        connections_.emplace_back(connection, std::thread([connection] { connection->Run(); }));
    }
}

void Server::Reap() {
    std::list<std::pair<std::shared_ptr<Connection>, std::thread>> finished;
    {
        std::lock_guard lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (it->first->done) {
                finished.splice(finished.end(), connections_, it++);
            } else {
                ++it;
            }
        }
    }
    for (auto& [connection, thread] : finished)
        thread.join();
}

int Server::Run(int ready_fd) {
    std::string idle = EnvOr("PLATFORM_FRAME_SERVER_IDLE_MS", "");
    if (!idle.empty())
        idle_ = std::chrono::milliseconds(std::strtoul(idle.c_str(), nullptr, 10));

    // One server per user: wait for one that is ending to let go.
    int instance = ::open(InstanceLockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    auto give_up = Clock::now() + kInstanceWait;
    while (instance >= 0 && ::flock(instance, LOCK_EX | LOCK_NB) != 0) {
        if (Clock::now() >= give_up)
            return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (instance < 0)
        return 1;
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(instance, 0) != 0 || ::pwrite(instance, pid.data(), pid.size(), 0) < 0)
        return 1;

    sigset_t handled;
    sigemptyset(&handled);
    for (int s : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&handled, s);
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);  // before any thread starts
    signal(SIGPIPE, SIG_IGN);
    signals_ = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals_ < 0 || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        return 1;
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) || FAILED(MFStartup(MF_VERSION)))
        return 1;
    if (!Listen())
        return 1;
    Log("serving " + SocketPath());
    if (ready_fd >= 0) {
        char ok = '1';
        [[maybe_unused]] ssize_t n = ::write(ready_fd, &ok, 1);
        ::close(ready_fd);
    }

    auto last_check = Clock::now();
    while (!stop_) {
        pollfd fds[3] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}, {signals_, POLLIN, 0}};
        ::poll(fds, 3, 100);
        if (fds[0].revents & POLLIN)
            Accept();
        if (fds[1].revents & POLLIN) {
            char buffer[64];
            while (::read(wake_[0], buffer, sizeof(buffer)) > 0) {
            }
        }
        if (fds[2].revents & POLLIN) {
            signalfd_siginfo info;
            if (::read(signals_, &info, sizeof(info)) > 0)
                stop_ = true;
        }
        Reap();
        UnloadLibraries(false);
        {
            std::lock_guard lock(mutex_);
            if (!cameras_.empty() || !connections_.empty()) {
                idle_since_ = Clock::now();
            } else if (Clock::now() - idle_since_ >= idle_) {
                Log("idle: ending");
                stop_ = true;
            }
        }
        if (Clock::now() - last_check >= std::chrono::seconds(1)) {
            last_check = Clock::now();
            if (!SocketStillOurs()) {
                Log("socket gone: ending");
                stop_ = true;
            }
        }
    }
    End();
    bool all_unloaded;
    {
        std::lock_guard lock(mutex_);
        all_unloaded = libraries_.empty();
    }
    MFShutdown();
    CoUninitialize();
    Log(all_unloaded ? "ended" : "ended with libraries still loaded");
    std::fflush(stderr);
    ::close(instance);
    return all_unloaded ? 0 : 2;
}

// Stops serving: no new connection, every connection hung up (which removes the cameras), the
// libraries unloaded.
void Server::End() {
    {
        FileLock start(StartLockPath(), true);
        if (SocketStillOurs())
            ::unlink(SocketPath().c_str());
        ::close(listener_);
        listener_ = -1;
    }
    std::list<std::pair<std::shared_ptr<Connection>, std::thread>> connections;
    {
        std::lock_guard lock(mutex_);
        connections.swap(connections_);
    }
    for (auto& [connection, thread] : connections)
        connection->Hangup();
    for (auto& [connection, thread] : connections)
        thread.join();
    connections.clear();
    std::vector<std::shared_ptr<CameraHost>> cameras;
    {
        std::lock_guard lock(mutex_);
        cameras = cameras_;
    }
    for (const auto& camera : cameras)
        RemoveCamera(camera);
    UnloadLibraries(true);
}

}  // namespace
}  // namespace platform::frameserver

int main(int argc, char** argv) {
    platform::RunAsLocalService();  // as Windows runs the service
    int ready[2] = {-1, -1};
    if (argc > 1 && std::strcmp(argv[1], "--detach") == 0) {
        // The first process ends once the server serves (0) or has given up (1), so that the
        // starter knows and the server is nobody's child.
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return 1;
        pid_t child = ::fork();
        if (child < 0)
            return 1;
        if (child > 0) {
            ::close(ready[1]);
            char ok = 0;
            ssize_t n;
            do {
                n = ::read(ready[0], &ok, 1);
            } while (n < 0 && errno == EINTR);
            _exit(n == 1 && ok == '1' ? 0 : 1);
        }
        ::close(ready[0]);
    }
    platform::frameserver::Server server;
    int code = server.Run(ready[1]);
    if (code == 2)
        _exit(0);  // a library that would not unload may still run threads: no static clean-up
    return code;
}
