// Named pipes: Unix domain stream sockets in the runtime folder.
//
// A name served by this process has one listening socket "pipe-<name>" there, and a lock file
// "pipe-<name>.lock" that the process holds (flock) while any instance of the name is open: another
// live process can neither create instances of the name nor be reached through a socket file that
// a dead process left behind. Clients of another user are refused at accept (SO_PEERCRED).
//
// The serving process decides every connection, as the system does: a client connects to the
// socket and asks for an instance with one byte; the reactor gives it the oldest free instance
// (one that has no client yet) and answers with the instance's in-buffer size, or answers busy
// when every instance has a client. WaitNamedPipeW asks the same way and is answered with the
// name's default time-out and then, once an instance is free, with one more byte.
//
// A name's access list (its first instance's security descriptor, or Windows' default for a pipe:
// full control for SYSTEM, Administrators and the creator's owner, read for Everyone and
// Anonymous) is kept as text in "pipe-<name>.acl", written before the socket exists. A client
// that opens the name checks its token against it once connected and before it asks for an
// instance, so a refused client (ERROR_ACCESS_DENIED) takes none. A descriptor without a DACL
// allows everyone; its denied entries are not kept.
//
// A connection's data goes through shared memory, not the socket: the server makes one memory
// file at the answer, holding a ring per direction (the size of that direction's buffer, rounded
// up to a power of two), and passes it with the answer. A write is a copy into the ring, which is
// the pipe's buffer. The socket carries only wake-up bytes, sent when the peer said it sleeps, and
// the end of the pipe: a reader gets what is left in the ring, then ERROR_BROKEN_PIPE.
//
// A pipe exists while any end of it is open. A server instance closed while its client still
// has its end only shuts its sending half and stays one of the name's instances, closing, until
// the client closes: the name stays claimed, and the instance counts but takes no client.
//
// Requests that cannot finish at once stay pending; the reactor thread polls their sockets,
// completes them and signals their OVERLAPPED events, as the system's I/O completion does.
#include "file_security.h"
#include "frame_server_wire.h"
#include "kobject.h"
#include "security_internal.h"

#include <platform/faults.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace platform {
namespace {

// Buffer sizes of 0 ask for the system's default.
constexpr DWORD kDefaultBuffer = 64 * 1024;
constexpr DWORD kMinBuffer = 4096;
// CreateNamedPipeW's default time-out of 0 means 50 ms.
constexpr DWORD kDefaultWaitMs = 50;
// How long a client waits for the serving process to answer; it answers from its reactor thread.
constexpr int kHandshakeSeconds = 10;

// The handshake: a client's request and the server's answers.
constexpr char kAskOpen = 'O';
constexpr char kAskWait = 'W';
constexpr char kConnected = 'C';  // with the rings' memory file; followed by their sizes
constexpr char kBusy = 'B';
constexpr char kFailed = 'E';  // followed by the Win32 error (uint32)
constexpr char kFree = 'F';

const wchar_t kPipePrefix[] = L"\\\\.\\pipe\\";
constexpr size_t kPipePrefixLength = 9;

// The pipe part of a name (after \\.\pipe\) as a file name: case-folded, unsafe bytes escaped.
std::string PipeKey(const wchar_t* pipe_part) {
    std::string name = ToUtf8(pipe_part);
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return EscapedFileName(name);
}

bool SocketAddress(const std::string& path, sockaddr_un& addr) {
    addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path))
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// One direction's ring, in memory both ends map. Positions count the bytes moved since the
// connection began; each end keeps its own position and only reads the peer's, which it checks,
// so that a peer writing nonsense there can never make this process copy outside the ring.
struct RingControl {
    alignas(64) std::atomic<uint64_t> head;  // read so far: the reader's
    std::atomic<uint32_t> writer_waiting;    // set by a writer before it sleeps for room
    alignas(64) std::atomic<uint64_t> tail;  // written so far: the writer's
    std::atomic<uint32_t> reader_waiting;    // set by a reader before it sleeps for data
};
static_assert(std::atomic<uint64_t>::is_always_lock_free &&
              std::atomic<uint32_t>::is_always_lock_free);

// The memory file: a page with the server-to-client ring's control and then the client-to-server
// ring's, then their data in the same order.
constexpr uint64_t kControlBytes = 4096;
constexpr uint64_t kRingControlOffset = 128;
constexpr uint64_t kMaxRing = uint64_t{1} << 30;
static_assert(sizeof(RingControl) <= kRingControlOffset);

// The ring for a buffer size: at least the size, a power of two within bounds.
uint64_t RingSize(DWORD buffer) {
    uint64_t size = kMinBuffer;
    while (size < buffer && size < kMaxRing)
        size <<= 1;
    return size;
}

bool ValidRingSize(uint64_t size) {
    return size >= kMinBuffer && size <= kMaxRing && (size & (size - 1)) == 0;
}

// This end's view of one ring. Under its end's mutex.
class Ring {
  public:
    void Attach(char* control, char* data, uint64_t size) {
        control_ = reinterpret_cast<RingControl*>(control);
        data_ = data;
        size_ = size;
    }

    // Copies in as much as fits; the count, or -1 when the reader's position is impossible.
    int64_t Put(const char* p, uint64_t n) {
        uint64_t used = position_ - control_->head.load();
        if (used > size_)
            return -1;
        uint64_t count = std::min(n, size_ - used);
        if (count == 0)
            return 0;
        uint64_t at = position_ & (size_ - 1);
        uint64_t first = std::min(count, size_ - at);
        std::memcpy(data_ + at, p, first);
        std::memcpy(data_, p + first, count - first);
        position_ += count;
        control_->tail.store(position_);
        return static_cast<int64_t>(count);
    }

    // Copies out as much as there is; the count, or -1 when the writer's position is impossible.
    int64_t Get(char* p, uint64_t n) {
        uint64_t available = control_->tail.load() - position_;
        if (available > size_)
            return -1;
        uint64_t count = std::min(n, available);
        if (count == 0)
            return 0;
        uint64_t at = position_ & (size_ - 1);
        uint64_t first = std::min(count, size_ - at);
        std::memcpy(p, data_ + at, first);
        std::memcpy(p + first, data_, count - first);
        position_ += count;
        control_->head.store(position_);
        return static_cast<int64_t>(count);
    }

    // Whether a Put or a Get would do something (or find the peer's position impossible).
    bool HasRoom() const { return position_ - control_->head.load() != size_; }
    bool HasData() const { return control_->tail.load() != position_; }

    // The waits, Dekker-style: a sleeper sets its flag and then looks once more; the peer moves
    // its position and then takes the flag, waking the sleeper when it was set. Sequentially
    // consistent throughout, so that one of the two always sees the other's store.
    void WaitForRoom() { control_->writer_waiting.store(1); }
    void WaitForData() { control_->reader_waiting.store(1); }
    bool TakeWriterWaiting() {
        return control_->writer_waiting.load() != 0 && control_->writer_waiting.exchange(0) != 0;
    }
    bool TakeReaderWaiting() {
        return control_->reader_waiting.load() != 0 && control_->reader_waiting.exchange(0) != 0;
    }

  private:
    RingControl* control_ = nullptr;
    char* data_ = nullptr;
    uint64_t size_ = 0;
    uint64_t position_ = 0;
};

// A connection's mapped memory file and its two rings, as one end sees them.
class Lanes {
  public:
    Lanes() = default;
    Lanes(const Lanes&) = delete;
    Lanes& operator=(const Lanes&) = delete;
    ~Lanes() {
        if (base_)
            ::munmap(base_, length_);
    }

    static uint64_t Length(uint64_t to_client, uint64_t to_server) {
        return kControlBytes + to_client + to_server;
    }

    // Maps the file (the server's own, or one a client was handed and checked); an errno.
    int Map(int fd, uint64_t to_client, uint64_t to_server, bool server) {
        length_ = Length(to_client, to_server);
        void* base = ::mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (base == MAP_FAILED)
            return errno;
        base_ = static_cast<char*>(base);
        char* down = base_ + kControlBytes;
        char* up = down + to_client;
        Ring& mine = server ? out : in;
        Ring& theirs = server ? in : out;
        mine.Attach(base_, down, to_client);
        theirs.Attach(base_ + kRingControlOffset, up, to_server);
        return 0;
    }

    Ring in, out;  // this end's reading and writing rings

  private:
    char* base_ = nullptr;
    uint64_t length_ = 0;
};

// A sealed memory file for a connection's rings (it can neither shrink nor grow, so a peer cannot
// make a mapped page vanish), or -1 with errno set.
int MakeLaneFile(uint64_t to_client, uint64_t to_server) {
    int fd = ::memfd_create("pipe", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return -1;
    if (::ftruncate(fd, static_cast<off_t>(Lanes::Length(to_client, to_server))) != 0 ||
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Whether a client may map the file it was handed for rings of these sizes.
bool LaneFileFits(int fd, uint64_t to_client, uint64_t to_server) {
    struct stat st{};
    int seals = ::fcntl(fd, F_GET_SEALS);
    return ValidRingSize(to_client) && ValidRingSize(to_server) && ::fstat(fd, &st) == 0 &&
           static_cast<uint64_t>(st.st_size) == Lanes::Length(to_client, to_server) && seals >= 0 &&
           (seals & F_SEAL_SHRINK) != 0;
}

// Moves exactly size bytes over a handshake socket: sends without waiting, receives as the socket
// blocks (with its time-out). False at the socket's end, on an error or a time-out.
bool TransferAll(int fd, bool sending, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n =
            sending ? ::send(fd, p, size, MSG_DONTWAIT | MSG_NOSIGNAL) : ::recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool SendAll(int fd, const void* data, size_t size) {
    return TransferAll(fd, true, const_cast<void*>(data), size);
}

bool ReceiveAll(int fd, void* data, size_t size) {
    return TransferAll(fd, false, data, size);
}

// Receives one byte of a handshake and the descriptor that came with it, if one did (any more
// are closed). False at the socket's end, on an error or a time-out.
bool ReceiveByteAndFile(int fd, char* byte, int* file) {
    int flags = 0;
    return frameserver::ReceiveWithFile(fd, byte, 1, file, &flags) == 1;
}

// A pollable party of the reactor.
class Watched {
  public:
    virtual ~Watched() = default;
    virtual void AddPollFds(std::vector<pollfd>& fds) = 0;
    virtual void Progress() = 0;
};

// Completes pending requests and answers clients for every pipe of this process.
class Reactor {
  public:
    static Reactor& Get() {
        static Reactor* reactor = new Reactor();  // lives until the process ends
        return *reactor;
    }
    void Watch(const std::shared_ptr<Watched>& party);
    void Forget(Watched* party);

  private:
    Reactor();
    void Wake() {
        uint64_t one = 1;
        while (::write(wake_fd_, &one, sizeof(one)) < 0 && errno == EINTR) {
        }
    }
    void Run();

    std::mutex mutex_;
    std::unordered_map<Watched*, std::shared_ptr<Watched>> parties_;
    int wake_fd_;
};

class PipeEnd;

// A name that this process serves: its socket, its claim, its open instances in creation order
// and the clients being answered. Guarded by g_names_mutex, which comes before an end's mutex.
class PipeName final : public Watched {
  public:
    void AddPollFds(std::vector<pollfd>& fds) override;
    void Progress() override;
    // An instance became free: answers every waiting WaitNamedPipeW (g_names_mutex held).
    void WakeWaiters();
    std::shared_ptr<PipeEnd> FreeInstance();

    std::string key;
    std::string socket_path;
    std::string acl_path;
    int lock_fd = -1;
    int listen_fd = -1;
    bool released = false;
    DWORD max_instances = PIPE_UNLIMITED_INSTANCES;
    DWORD access_mode = PIPE_ACCESS_DUPLEX;  // the first instance's
    DWORD default_timeout = kDefaultWaitMs;
    std::vector<std::weak_ptr<PipeEnd>> instances;
    std::vector<int> handshakes;  // accepted, request not read yet
    std::vector<int> waiters;     // WaitNamedPipeW callers

  private:
    void Answer(int fd, char request);
};

// Both live until the process ends: the reactor may release a closing instance while it exits.
std::mutex& g_names_mutex = *new std::mutex;
std::map<std::string, std::shared_ptr<PipeName>>& g_names =
    *new std::map<std::string, std::shared_ptr<PipeName>>;

// The access list of a name created with the attributes (without a descriptor Windows' default for
// a pipe); generic rights are mapped as a pipe maps them.
std::string PipeSecurityText(const SECURITY_ATTRIBUTES* sa) {
    return NewObjectSecurity(sa,
                             {{"S-1-5-18", FILE_ALL_ACCESS, 0},
                              {"S-1-5-32-544", FILE_ALL_ACCESS, 0},
                              {TokenOwnerSid(), FILE_ALL_ACCESS, 0},
                              {"S-1-1-0", FILE_GENERIC_READ, 0},
                              {"S-1-5-7", FILE_GENERIC_READ, 0}},
                             MapFileRights);
}

// The rights a server instance's handle holds by its open mode, and the right to make it.
DWORD InstanceRights(DWORD open_mode) {
    DWORD rights =
        FILE_CREATE_PIPE_INSTANCE | SYNCHRONIZE | (open_mode & (WRITE_DAC | WRITE_OWNER));
    if (open_mode & PIPE_ACCESS_INBOUND)
        rights |= FILE_GENERIC_READ;
    if (open_mode & PIPE_ACCESS_OUTBOUND)
        rights |= FILE_GENERIC_WRITE;
    return rights;
}

// Claims a name for this process (g_names_mutex held); sets the last error on failure.
std::shared_ptr<PipeName> ClaimName(const std::string& key, const std::string& security) {
    std::string dir = RuntimeDir();
    auto name = std::make_shared<PipeName>();
    name->key = key;
    name->socket_path = dir + "/pipe-" + key;
    name->acl_path = name->socket_path + ".acl";
    sockaddr_un addr;
    if (!SocketAddress(name->socket_path, addr)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    std::string lock_path = name->socket_path + ".lock";
    name->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (name->lock_fd < 0) {
        SetLastError(Win32ErrorFromErrno(errno, lock_path));
        return nullptr;
    }
    if (::flock(name->lock_fd, LOCK_EX | LOCK_NB) != 0) {
        // Another live process serves the name.
        DWORD error = errno == EWOULDBLOCK ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(errno);
        ::close(name->lock_fd);
        SetLastError(error);
        return nullptr;
    }
    ::unlink(name->socket_path.c_str());  // a dead server's socket file
    if (DWORD error = StoreObjectSecurity(name->acl_path, security)) {
        ::close(name->lock_fd);
        SetLastError(error);
        return nullptr;
    }
    name->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (name->listen_fd < 0 ||
        ::bind(name->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(name->listen_fd, 64) != 0) {
        DWORD error = Win32ErrorFromErrno(errno);
        if (name->listen_fd >= 0)
            ::close(name->listen_fd);
        ::unlink(name->socket_path.c_str());
        ::unlink(name->acl_path.c_str());
        ::close(name->lock_fd);
        SetLastError(error);
        return nullptr;
    }
    return name;
}

// Removes an instance from its name, and the name with its last instance (g_names_mutex held).
void ReleaseInstanceLocked(const std::shared_ptr<PipeName>& name, const PipeEnd* end) {
    auto& list = name->instances;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const std::weak_ptr<PipeEnd>& w) {
                                  auto p = w.lock();
                                  return !p || p.get() == end;
                              }),
               list.end());
    if (!list.empty())
        return;
    name->released = true;
    ::close(name->listen_fd);
    ::unlink(name->socket_path.c_str());
    ::unlink(name->acl_path.c_str());
    for (int fd : name->handshakes)
        ::close(fd);
    for (int fd : name->waiters)
        ::close(fd);
    name->handshakes.clear();
    name->waiters.clear();
    ::close(name->lock_fd);  // gives up the claim, after the socket file is gone
    g_names.erase(name->key);
    Reactor::Get().Forget(name.get());
}

void ReleaseInstance(const std::shared_ptr<PipeName>& name, const PipeEnd* end) {
    std::lock_guard lock(g_names_mutex);
    ReleaseInstanceLocked(name, end);
}

// One pending request.
struct Op {
    OVERLAPPED* ov;
    char* buffer;
    DWORD size;
    DWORD done;
};

// A server instance (with its name) or a client end. Sockets are non-blocking throughout.
class PipeEnd final : public KernelObject,
                      public Watched,
                      public std::enable_shared_from_this<PipeEnd> {
  public:
    // Server instance, without a client yet, reading and writing as its open mode allows.
    PipeEnd(std::shared_ptr<PipeName> name, DWORD open_mode, DWORD out_buffer, DWORD in_buffer)
        : name_(std::move(name)),
          overlapped_((open_mode & FILE_FLAG_OVERLAPPED) != 0),
          readable_((open_mode & PIPE_ACCESS_INBOUND) != 0),
          writable_((open_mode & PIPE_ACCESS_OUTBOUND) != 0),
          out_buffer_(out_buffer),
          in_buffer_(in_buffer) {}
    // Client end, connected, reading and writing as the access it was opened with allows.
    PipeEnd(int fd, std::unique_ptr<Lanes> lanes, bool overlapped, DWORD access)
        : fd_(fd),
          overlapped_(overlapped),
          readable_(AccessReadsData(access)),
          writable_(AccessWritesData(access)),
          lanes_(std::move(lanes)) {}
    ~PipeEnd() override {
        if (fd_ >= 0)
            ::close(fd_);
    }

    BOOL Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) override {
        if (!readable_)
            return Refuse(done);
        return Start(reads_, static_cast<char*>(buffer), size, done, ov);
    }

    BOOL Write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) override {
        if (!writable_)
            return Refuse(done);
        return Start(writes_, static_cast<char*>(const_cast<void*>(buffer)), size, done, ov);
    }

    BOOL Connect(OVERLAPPED* ov) {
        std::unique_lock lock(mutex_);
        if (!name_ || closed_) {
            SetLastError(ERROR_INVALID_FUNCTION);
            return FALSE;
        }
        if (fd_ >= 0) {
            // A client came before the call; one that has also gone leaves the instance closing.
            // The request has begun all the same: its event is reset and stays so.
            ResetEventOf(ov);
            SetLastError(PeerGone() ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED);
            return FALSE;
        }
        OVERLAPPED local{};
        OVERLAPPED* o = ov ? ov : &local;
        Begin(o);
        connects_.push_back({o, nullptr, 0, 0});
        return Finish(lock, o, nullptr, overlapped_ && ov);
    }

    // Server instance: free while it has no client.
    bool IsFree() {
        std::lock_guard lock(mutex_);
        return name_ && !closed_ && fd_ < 0;
    }

    // Gives a free instance its client: makes the connection's rings and sends the client its
    // answer with them. ERROR_PIPE_BUSY when the instance is taken, ERROR_NO_DATA when the client
    // is gone, or the error that kept the rings from being made.
    DWORD Assign(int fd) {
        std::lock_guard lock(mutex_);
        if (!name_ || closed_ || fd_ >= 0)
            return ERROR_PIPE_BUSY;
        const uint64_t down = RingSize(out_buffer_), up = RingSize(in_buffer_);
        auto lanes = std::make_unique<Lanes>();
        int file = MakeLaneFile(down, up);
        if (int error = file < 0 ? errno : lanes->Map(file, down, up, true)) {
            if (file >= 0)
                ::close(file);
            return Win32ErrorFromErrno(error);
        }
        char answer[9] = {kConnected};
        const uint32_t sizes[2] = {static_cast<uint32_t>(down), static_cast<uint32_t>(up)};
        std::memcpy(answer + 1, sizes, sizeof(sizes));
        bool sent = frameserver::SendPacket(fd, std::string(answer, sizeof(answer)), file);
        ::close(file);
        if (!sent)
            return ERROR_NO_DATA;
        lanes_ = std::move(lanes);
        fd_ = fd;
        for (auto& op : connects_)
            Complete(op, ERROR_SUCCESS);
        connects_.clear();
        return ERROR_SUCCESS;
    }

    DWORD InBuffer() const { return in_buffer_; }

    BOOL GetOverlappedResult(OVERLAPPED* ov, DWORD* transferred, BOOL wait) override {
        std::unique_lock lock(mutex_);
        if (ov->Internal == STATUS_PENDING) {
            if (!wait) {
                SetLastError(ERROR_IO_INCOMPLETE);
                return FALSE;
            }
            done_.wait(lock, [&] { return ov->Internal != STATUS_PENDING; });
        }
        return Result(ov, transferred);
    }

    BOOL CancelIo(OVERLAPPED* ov) override {
        std::lock_guard lock(mutex_);
        bool found = false;
        for (auto* queue : {&connects_, &reads_, &writes_}) {
            for (auto it = queue->begin(); it != queue->end();) {
                if (ov && it->ov != ov) {
                    ++it;
                    continue;
                }
                Complete(*it, ERROR_OPERATION_ABORTED);
                it = queue->erase(it);
                found = true;
            }
        }
        if (!found) {
            SetLastError(ERROR_NOT_FOUND);
            return FALSE;
        }
        return TRUE;
    }

    void OnClose() override {
        std::shared_ptr<PipeName> name;
        int fd = -1;
        bool lingers;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            FailAll(connects_, ERROR_OPERATION_ABORTED);
            FailAll(reads_, ERROR_OPERATION_ABORTED);
            FailAll(writes_, ERROR_OPERATION_ABORTED);
            // A server instance whose client still has its end open stays an instance of the
            // name, closing, until the client closes: the client reads what is left and then
            // finds the pipe broken, and the name is not free for a first instance meanwhile.
            if (name_ && fd_ >= 0 && !PeerGone()) {
                ::shutdown(fd_, SHUT_WR);
                closing_ = true;
            }
            lingers = closing_;
            if (!lingers) {
                fd = fd_;
                fd_ = -1;
                name = std::move(name_);
            }
        }
        if (lingers) {
            Reactor::Get().Watch(shared_from_this());
            return;
        }
        // The name goes before the peer sees the pipe break, so a peer that reconnects at once
        // never lands on a listener that is about to close.
        if (name)
            ReleaseInstance(name, this);
        if (fd >= 0)
            ::close(fd);
        Reactor::Get().Forget(this);
    }

    // Reactor side: the socket to poll while requests wait (for a wake-up byte or the end of the
    // pipe), and progress on them.
    void AddPollFds(std::vector<pollfd>& fds) override {
        std::lock_guard lock(mutex_);
        if (closing_)
            fds.push_back({fd_, POLLIN, 0});  // until the client closes
        if (closed_ || fd_ < 0)
            return;
        if (!reads_.empty() || !writes_.empty())
            fds.push_back({fd_, POLLIN, 0});
    }

    void Progress() override {
        {
            std::lock_guard lock(mutex_);
            if (!closing_) {
                if (closed_ || fd_ < 0)
                    return;
                Drain();
                Pump();
                return;
            }
        }
        std::lock_guard names(g_names_mutex);
        Settle();
    }

    // A closing instance whose client has closed goes at once, as Windows deletes it when the
    // client's handle closes (g_names_mutex held); whether it went.
    bool Settle() {
        std::shared_ptr<PipeName> name;
        int fd;
        {
            std::lock_guard lock(mutex_);
            if (!closing_)
                return false;
            Drain();
            if (!broken_)
                return false;
            closing_ = false;
            fd = fd_;
            fd_ = -1;
            name = std::move(name_);
        }
        ReleaseInstanceLocked(name, this);
        ::close(fd);
        Reactor::Get().Forget(this);
        return true;
    }

  private:
    // Under mutex_, from here on.

    // Reads the wake-up bytes that are there (a bounded number, so that a peer that keeps sending
    // them cannot hold this thread) and notes the end of the pipe. Whoever drains checks every
    // queue afterwards, since the bytes stand for both directions.
    void Drain() {
        char bytes[256];
        for (int round = 0; round < 16 && !broken_; ++round) {
            ssize_t n = ::recv(fd_, bytes, sizeof(bytes), MSG_DONTWAIT);
            if (n > 0)
                continue;
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            broken_ = n == 0 ? ERROR_BROKEN_PIPE : SocketError(errno);
        }
    }

    // Whether the peer has closed its end (a closing server instance only its sending half),
    // which the socket shows at once, whatever it holds.
    bool PeerGone() {
        if (!broken_) {
            pollfd p{fd_, POLLRDHUP, 0};
            if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLRDHUP)))
                broken_ = ERROR_BROKEN_PIPE;
        }
        return broken_ != 0;
    }

    // A peer whose ring positions are impossible is treated as gone; it sees the pipe break.
    void Corrupt() {
        broken_ = ERROR_BROKEN_PIPE;
        ::shutdown(fd_, SHUT_RDWR);
    }

    void WakePeer() {
        char byte = 0;
        ::send(fd_, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);  // a full socket wakes it already
    }

    // Copies out for a read: the count, 0 when the ring is empty, -1 when the pipe broke.
    int64_t TakeData(char* buffer, DWORD size) {
        int64_t n = lanes_->in.Get(buffer, size);
        if (n < 0) {
            Corrupt();
            return -1;
        }
        if (n > 0 && lanes_->in.TakeWriterWaiting())
            WakePeer();
        return n;
    }

    // Copies in for a write: the count, or -1 when the pipe broke.
    int64_t GiveData(const char* buffer, DWORD size) {
        int64_t n = lanes_->out.Put(buffer, size);
        if (n < 0) {
            Corrupt();
            return -1;
        }
        if (n > 0 && lanes_->out.TakeReaderWaiting())
            WakePeer();
        return n;
    }

    // Moves what can move for the pending requests, oldest first, and completes those that
    // finish. Before the reactor may sleep on the socket, it flags what still waits and looks
    // once more, so that the peer's next move always comes with a wake-up byte.
    void Pump() {
        for (;;) {
            while (!reads_.empty()) {
                Op& op = reads_.front();
                int64_t n = op.size == 0 ? 0 : TakeData(op.buffer, op.size);
                if (n == 0 && op.size != 0) {
                    if (broken_)
                        FailAll(reads_, broken_);
                    break;
                }
                if (n < 0) {
                    FailAll(reads_, broken_);
                    break;
                }
                op.done = static_cast<DWORD>(n);
                Complete(op, ERROR_SUCCESS);
                reads_.pop_front();
            }
            while (!writes_.empty()) {
                Op& op = writes_.front();
                // A write in progress when the peer went: the pipe broke under it.
                if (broken_) {
                    FailAll(writes_, broken_);
                    break;
                }
                int64_t n = GiveData(op.buffer + op.done, op.size - op.done);
                if (n < 0)
                    continue;
                op.done += static_cast<DWORD>(n);
                if (op.done < op.size)
                    break;
                Complete(op, ERROR_SUCCESS);
                writes_.pop_front();
            }
            if (!reads_.empty())
                lanes_->in.WaitForData();
            if (!writes_.empty())
                lanes_->out.WaitForRoom();
            bool more = (!reads_.empty() && lanes_->in.HasData()) ||
                        (!writes_.empty() && lanes_->out.HasRoom());
            if (!more)
                return;
        }
    }

    // A transfer the handle was not opened for.
    static BOOL Refuse(DWORD* done) {
        if (done)
            *done = 0;
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }

    static DWORD SocketError(int error) {
        switch (error) {
            case EPIPE:
            case ECONNRESET:
            case ENOTCONN:
                return ERROR_BROKEN_PIPE;
            default:
                return Win32ErrorFromErrno(error);
        }
    }

    static HANDLE EventOf(const OVERLAPPED* ov) {
        // The low bit of hEvent only keeps a completion from a completion port.
        return reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(ov->hEvent) & ~uintptr_t{1});
    }

    static void ResetEventOf(const OVERLAPPED* o) {
        if (o && o->hEvent)
            ResetEvent(EventOf(o));
    }

    static void Begin(OVERLAPPED* o) {
        o->Internal = STATUS_PENDING;
        o->InternalHigh = 0;
        ResetEventOf(o);
    }

    // Under mutex_: the event is signalled before the status turns final, so a caller that saw
    // the status never meets a late signal of this request on its event.
    void Complete(Op& op, DWORD error) {
        op.ov->InternalHigh = op.done;
        if (op.ov->hEvent)
            SetEvent(EventOf(op.ov));
        op.ov->Internal = error;
        done_.notify_all();
    }

    void FailAll(std::deque<Op>& queue, DWORD error) {
        for (auto& op : queue)
            Complete(op, error);
        queue.clear();
    }

    static BOOL Result(const OVERLAPPED* o, DWORD* transferred) {
        if (transferred)
            *transferred = static_cast<DWORD>(o->InternalHigh);
        if (o->Internal != ERROR_SUCCESS) {
            SetLastError(static_cast<DWORD>(o->Internal));
            return FALSE;
        }
        return TRUE;
    }

    // A pending request of an overlapped call reports ERROR_IO_PENDING; a synchronous call waits.
    BOOL Finish(std::unique_lock<std::mutex>& lock, OVERLAPPED* o, DWORD* done, bool async) {
        if (async) {
            SetLastError(ERROR_IO_PENDING);
            return FALSE;
        }
        done_.wait(lock, [&] { return o->Internal != STATUS_PENDING; });
        return Result(o, done);
    }

    BOOL Start(std::deque<Op>& queue, char* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) {
        std::unique_lock lock(mutex_);
        if (done)
            *done = 0;
        if (closed_) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // A handle opened for overlapped I/O needs an OVERLAPPED for every transfer.
        if (overlapped_ && !ov) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (fd_ < 0) {
            ResetEventOf(ov);  // turned down by the pipe, once begun
            SetLastError(ERROR_PIPE_LISTENING);
            return FALSE;
        }
        OVERLAPPED local{};
        OVERLAPPED* o = ov ? ov : &local;
        Begin(o);
        Op op{o, buffer, size, 0};
        bool reading = &queue == &reads_;
        if (queue.empty()) {
            // Try at once; a request that finishes here completes synchronously.
            DWORD error = ERROR_SUCCESS;
            bool drained = false;
            if (size == 0) {
            } else if (reading) {
                int64_t n = TakeData(buffer, size);
                if (n == 0) {
                    // An empty ring: the socket tells whether the peer is gone.
                    Drain();
                    drained = true;
                    n = TakeData(buffer, size);
                }
                if (n > 0)
                    op.done = static_cast<DWORD>(n);
                else if (n < 0 || broken_)
                    error = broken_;
            } else if (PeerGone()) {
                error = ERROR_NO_DATA;  // a new write to a pipe whose other end is closed
            } else {
                int64_t n = GiveData(buffer, size);
                if (n < 0)
                    error = ERROR_NO_DATA;
                else
                    op.done = static_cast<DWORD>(n);
            }
            if (drained)
                Pump();  // the drained bytes may have been for the other queue
            if (error != ERROR_SUCCESS) {
                o->Internal = error;
                o->InternalHigh = op.done;
                SetLastError(error);
                return FALSE;
            }
            if (op.done == size || (reading && op.done > 0)) {
                Complete(op, ERROR_SUCCESS);
                return Result(o, done);
            }
        }
        queue.push_back(op);
        Pump();
        Reactor::Get().Watch(shared_from_this());
        return Finish(lock, o, done, overlapped_ && ov);
    }

    std::mutex mutex_;
    std::condition_variable done_;
    std::shared_ptr<PipeName> name_;  // server instances
    int fd_ = -1;
    bool overlapped_;
    bool readable_, writable_;
    DWORD out_buffer_ = kDefaultBuffer;
    DWORD in_buffer_ = kDefaultBuffer;
    bool closed_ = false;
    bool closing_ = false;  // a closed server instance whose client has not closed yet
    std::deque<Op> connects_, reads_, writes_;
    std::unique_ptr<Lanes> lanes_;  // once connected
    DWORD broken_ = ERROR_SUCCESS;  // the error of a pipe that broke
};

std::shared_ptr<PipeEnd> PipeName::FreeInstance() {
    for (auto& w : instances) {
        auto end = w.lock();
        if (end && end->IsFree())
            return end;
    }
    return nullptr;
}

void PipeName::WakeWaiters() {
    if (waiters.empty() || !FreeInstance())
        return;
    for (int fd : waiters) {
        SendAll(fd, &kFree, 1);
        ::close(fd);
    }
    waiters.clear();
}

void PipeName::Answer(int fd, char request) {
    if (request == kAskOpen) {
        for (auto& w : instances) {
            auto end = w.lock();
            DWORD result = end ? end->Assign(fd) : ERROR_PIPE_BUSY;
            if (result == ERROR_SUCCESS)
                return;
            if (result == ERROR_PIPE_BUSY)
                continue;
            if (result != ERROR_NO_DATA) {
                char failed[5] = {kFailed};
                std::memcpy(failed + 1, &result, sizeof(result));
                SendAll(fd, failed, sizeof(failed));
            }
            ::close(fd);
            return;
        }
        SendAll(fd, &kBusy, 1);
    } else if (request == kAskWait) {
        uint32_t timeout = default_timeout;
        if (SendAll(fd, &timeout, sizeof(timeout))) {
            if (!FreeInstance()) {
                waiters.push_back(fd);
                return;
            }
            SendAll(fd, &kFree, 1);
        }
    }
    ::close(fd);
}

void PipeName::AddPollFds(std::vector<pollfd>& fds) {
    std::lock_guard lock(g_names_mutex);
    if (released)
        return;
    fds.push_back({listen_fd, POLLIN, 0});
    for (int fd : handshakes)
        fds.push_back({fd, POLLIN, 0});
    for (int fd : waiters)
        fds.push_back({fd, POLLIN, 0});  // readable only when the caller gave up
}

void PipeName::Progress() {
    std::lock_guard lock(g_names_mutex);
    if (released)
        return;
    for (;;) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            break;
        }
        ucred cred{};
        socklen_t len = sizeof(cred);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
            cred.uid != ::geteuid()) {
            ::close(fd);  // only the current user's clients may connect
            continue;
        }
        handshakes.push_back(fd);
    }
    std::vector<std::pair<int, char>> requests;
    for (auto it = handshakes.begin(); it != handshakes.end();) {
        char c = 0;
        ssize_t n = ::recv(*it, &c, 1, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            ++it;
            continue;
        }
        if (n == 1)
            requests.emplace_back(*it, c);
        else
            ::close(*it);
        it = handshakes.erase(it);
    }
    for (auto [fd, request] : requests)
        Answer(fd, request);
    for (auto it = waiters.begin(); it != waiters.end();) {
        pollfd p{*it, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
            ::close(*it);
            it = waiters.erase(it);
        } else {
            ++it;
        }
    }
}

Reactor::Reactor() {
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::thread([this] { Run(); }).detach();
}

void Reactor::Watch(const std::shared_ptr<Watched>& party) {
    std::lock_guard lock(mutex_);
    parties_.emplace(party.get(), party);
    Wake();
}

void Reactor::Forget(Watched* party) {
    std::lock_guard lock(mutex_);
    if (parties_.erase(party))
        Wake();
}

void Reactor::Run() {
    std::vector<std::shared_ptr<Watched>> parties;
    std::vector<pollfd> fds;
    std::vector<Watched*> owners;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            parties.clear();
            for (auto& [raw, party] : parties_)
                parties.push_back(party);
        }
        fds.assign(1, {wake_fd_, POLLIN, 0});
        owners.assign(1, nullptr);
        for (auto& party : parties) {
            party->AddPollFds(fds);
            owners.resize(fds.size(), party.get());
        }
        int n = ::poll(fds.data(), fds.size(), -1);
        if (n < 0) {
            if (errno != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (fds[0].revents) {
            uint64_t v;
            while (::read(wake_fd_, &v, sizeof(v)) < 0 && errno == EINTR) {
            }
        }
        Watched* last = nullptr;
        for (size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents && owners[i] != last) {
                owners[i]->Progress();
                last = owners[i];
            }
        }
    }
}

// A socket connected to the name's server, with the request sent, or -1 with the last error set;
// an open (kAskOpen) is first checked against the name's access list for `access`. The socket
// blocks, with time-outs, until the handshake is over.
int AskServer(const wchar_t* pipe_part, char request, DWORD access = 0) {
    std::string key = PipeKey(pipe_part);
    const std::string socket_path = RuntimeDir() + "/pipe-" + key;
    sockaddr_un addr;
    if (key.empty() || !SocketAddress(socket_path, addr)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetLastError(Win32ErrorFromErrno(errno));
        return -1;
    }
    timeval tv{kHandshakeSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        DWORD error;
        switch (errno) {
            case ENOENT:
            case ECONNREFUSED:  // a socket file without a server
                error = ERROR_FILE_NOT_FOUND;
                break;
            case EAGAIN:
            case ETIMEDOUT:
                error = ERROR_PIPE_BUSY;
                break;
            default:
                error = Win32ErrorFromErrno(errno);
        }
        ::close(fd);
        SetLastError(error);
        return -1;
    }
    if (request == kAskOpen) {
        if (DWORD denied = CheckObjectSecurity(socket_path + ".acl", access)) {
            ::close(fd);  // the server drops a connection that asks for nothing
            SetLastError(denied);
            return -1;
        }
    }
    if (::send(fd, &request, 1, MSG_NOSIGNAL) != 1) {
        ::close(fd);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return -1;
    }
    return fd;
}

}  // namespace

bool IsPipeName(const wchar_t* name) {
    if (!name)
        return false;
    for (size_t i = 0; i < kPipePrefixLength; ++i) {
        wchar_t c = name[i];
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
        if (c != kPipePrefix[i])
            return false;
    }
    return name[kPipePrefixLength] != 0;
}

HANDLE OpenPipeClient(const wchar_t* name, DWORD access, DWORD flags) {
    int fd = AskServer(name + kPipePrefixLength, kAskOpen, access);
    if (fd < 0)
        return INVALID_HANDLE_VALUE;
    char answer = 0;
    int file = -1;
    uint32_t sizes[2] = {};  // server-to-client ring, client-to-server ring
    uint32_t failure = 0;
    auto lanes = std::make_unique<Lanes>();
    DWORD error = ERROR_SUCCESS;
    if (!ReceiveByteAndFile(fd, &answer, &file))
        error = errno == EAGAIN || errno == EWOULDBLOCK ? ERROR_PIPE_BUSY : ERROR_FILE_NOT_FOUND;
    else if (answer == kFailed)
        error =
            ReceiveAll(fd, &failure, sizeof(failure)) && failure ? failure : ERROR_FILE_NOT_FOUND;
    else if (answer != kConnected)
        error = ERROR_PIPE_BUSY;
    else if (!ReceiveAll(fd, sizes, sizeof(sizes)))
        error = ERROR_FILE_NOT_FOUND;
    else if (file < 0 || !LaneFileFits(file, sizes[0], sizes[1]))
        error = ERROR_BAD_PIPE;
    else if (int mapped = lanes->Map(file, sizes[0], sizes[1], false))
        error = Win32ErrorFromErrno(mapped);
    if (file >= 0)
        ::close(file);
    if (error != ERROR_SUCCESS) {
        ::close(fd);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    SetLastError(ERROR_SUCCESS);
    return RegisterHandle(std::make_shared<PipeEnd>(fd, std::move(lanes),
                                                    (flags & FILE_FLAG_OVERLAPPED) != 0, access));
}

}  // namespace platform

using namespace platform;

HANDLE WINAPI CreateNamedPipeW(LPCWSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                               DWORD out_buffer_size, DWORD in_buffer_size, DWORD default_timeout,
                               LPSECURITY_ATTRIBUTES sa) {
    if (auto code = CheckFault("CreateNamedPipeW")) {
        SetLastError(*code);
        return INVALID_HANDLE_VALUE;
    }
    if (!IsPipeName(name)) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    constexpr DWORD kOpenModes = PIPE_ACCESS_DUPLEX | FILE_FLAG_WRITE_THROUGH |
                                 FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE | WRITE_DAC |
                                 WRITE_OWNER | ACCESS_SYSTEM_SECURITY;
    constexpr DWORD kPipeModes =
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT | PIPE_REJECT_REMOTE_CLIENTS;
    // Message reads need a message pipe.
    const bool message_reads_of_bytes =
        (pipe_mode & PIPE_READMODE_MESSAGE) && !(pipe_mode & PIPE_TYPE_MESSAGE);
    if ((open_mode & PIPE_ACCESS_DUPLEX) == 0 || (open_mode & ~kOpenModes) ||
        (pipe_mode & ~kPipeModes) || message_reads_of_bytes || max_instances == 0 ||
        max_instances > PIPE_UNLIMITED_INSTANCES) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (pipe_mode & (PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT)) {
        SetLastError(ERROR_NOT_SUPPORTED);  // byte mode, blocking wait mode only
        return INVALID_HANDLE_VALUE;
    }
    if (sa && sa->lpSecurityDescriptor &&
        *static_cast<const BYTE*>(sa->lpSecurityDescriptor) != 1) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return INVALID_HANDLE_VALUE;
    }
    std::string key = PipeKey(name + kPipePrefixLength);
    std::shared_ptr<PipeEnd> end;
    {
        std::lock_guard lock(g_names_mutex);
        std::shared_ptr<PipeName> pipe_name;
        auto it = g_names.find(key);
        if (it != g_names.end()) {
            // Closing instances whose clients have closed are gone, and the name with them.
            const std::shared_ptr<PipeName> held = it->second;
            for (const auto& w : std::vector<std::weak_ptr<PipeEnd>>(held->instances)) {
                if (auto instance = w.lock())
                    instance->Settle();
            }
            it = g_names.find(key);
        }
        if (it != g_names.end()) {
            pipe_name = it->second;
            // Every instance has the first one's access mode, and the name's access list must
            // grant the creator a further instance with the rights its handle will hold.
            if ((open_mode & FILE_FLAG_FIRST_PIPE_INSTANCE) ||
                (open_mode & PIPE_ACCESS_DUPLEX) != pipe_name->access_mode) {
                SetLastError(ERROR_ACCESS_DENIED);
                return INVALID_HANDLE_VALUE;
            }
            if (DWORD denied =
                    CheckObjectSecurity(pipe_name->acl_path, InstanceRights(open_mode))) {
                SetLastError(denied);
                return INVALID_HANDLE_VALUE;
            }
            if (pipe_name->max_instances != PIPE_UNLIMITED_INSTANCES &&
                pipe_name->instances.size() >= pipe_name->max_instances) {
                SetLastError(ERROR_PIPE_BUSY);
                return INVALID_HANDLE_VALUE;
            }
        } else {
            pipe_name = ClaimName(key, PipeSecurityText(sa));
            if (!pipe_name)
                return INVALID_HANDLE_VALUE;
            pipe_name->max_instances = max_instances;
            pipe_name->access_mode = open_mode & PIPE_ACCESS_DUPLEX;
            pipe_name->default_timeout = default_timeout ? default_timeout : kDefaultWaitMs;
            g_names.emplace(key, pipe_name);
            Reactor::Get().Watch(pipe_name);
        }
        end = std::make_shared<PipeEnd>(pipe_name, open_mode,
                                        out_buffer_size ? out_buffer_size : kDefaultBuffer,
                                        in_buffer_size ? in_buffer_size : kDefaultBuffer);
        pipe_name->instances.push_back(end);
        pipe_name->WakeWaiters();
    }
    SetLastError(ERROR_SUCCESS);
    return RegisterHandle(end);
}

BOOL WINAPI ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED ov) {
    if (auto code = CheckFault("ConnectNamedPipe")) {
        SetLastError(*code);
        return FALSE;
    }
    auto end = LookupHandleAs<PipeEnd>(pipe);
    if (!end) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return end->Connect(ov);
}

// Waits until an instance of the name has no client: TRUE at once when one is free, FALSE with
// ERROR_SEM_TIMEOUT when none became free in time, and ERROR_FILE_NOT_FOUND at once when no
// instance of the name exists.
BOOL WINAPI WaitNamedPipeW(LPCWSTR name, DWORD timeout) {
    if (auto code = CheckFault("WaitNamedPipeW")) {
        SetLastError(*code);
        return FALSE;
    }
    if (!IsPipeName(name)) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    int64_t start = NowMs();
    int fd = AskServer(name + kPipePrefixLength, kAskWait);
    if (fd < 0)
        return FALSE;
    uint32_t default_timeout = 0;
    if (!ReceiveAll(fd, &default_timeout, sizeof(default_timeout))) {
        ::close(fd);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    DWORD wait = timeout == NMPWAIT_USE_DEFAULT_WAIT ? default_timeout : timeout;
    int64_t deadline = wait == NMPWAIT_WAIT_FOREVER ? -1 : start + wait;
    for (;;) {
        int left = -1;
        if (deadline >= 0)
            left = static_cast<int>(std::max<int64_t>(deadline - NowMs(), 0));
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0) {
            ::close(fd);
            SetLastError(ERROR_SEM_TIMEOUT);
            return FALSE;
        }
        char answer = 0;
        bool free = n > 0 && ::recv(fd, &answer, 1, MSG_DONTWAIT) == 1 && answer == kFree;
        ::close(fd);
        // The server's end closes without an answer when the name's last instance goes.
        SetLastError(free ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
        return free ? TRUE : FALSE;
    }
}
