// The frame server's locations and messages, shared by the server program and its clients.
#include "frame_server_wire.h"

#include "kobject.h"
#include "mf_internal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace platform::frameserver {
namespace {

// Attribute value types on the wire.
enum : uint32_t { kUint32 = 1, kUint64, kDouble, kGuid, kString, kBlob };

// The largest packet either side sends (a description with its media types stays far below).
constexpr size_t kMaxPacket = 256 * 1024;

}  // namespace

std::string SocketPath() {
    return RuntimeDir() + "/frameserver.sock";
}
std::string InstanceLockPath() {
    return RuntimeDir() + "/frameserver.pid";
}
std::string StartLockPath() {
    return RuntimeDir() + "/frameserver.start";
}
std::string LogPath() {
    return RuntimeDir() + "/frameserver.log";
}

uint32_t RunningServerProcess() {
    int fd = ::open(InstanceLockPath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[32] = {};
    ssize_t n = ::pread(fd, text, sizeof(text) - 1, 0);
    uint32_t pid = n > 0 ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 0;
    bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    if (held)
        return pid ? pid : 1;
    if (!pid)
        return 0;
    // The lock is free, but a process that is still ending may hold its other files open: it has
    // ended when it is gone or a zombie.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return 0;
    size_t paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] == 'Z')
        return 0;
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    return args.find("platform_frame_server") != std::string::npos ? pid : 0;
}

// ---------------------------------------------------------------- payloads

Writer::Writer(Message message, uint32_t request) {
    PacketHeader header{static_cast<uint32_t>(message), request};
    bytes_.append(reinterpret_cast<const char*>(&header), sizeof(header));
}

void Writer::SetRequest(uint32_t request) {
    std::memcpy(&bytes_[offsetof(PacketHeader, request)], &request, sizeof(request));
}

void Writer::U32(uint32_t value) {
    bytes_.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

void Writer::U64(uint64_t value) {
    bytes_.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

void Writer::Guid(const GUID& value) {
    bytes_.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

void Writer::Text(const std::wstring& value) {
    U32(static_cast<uint32_t>(value.size()));
    for (wchar_t c : value) {
        uint16_t unit = static_cast<uint16_t>(c);
        bytes_.append(reinterpret_cast<const char*>(&unit), sizeof(unit));
    }
}

void Writer::Attributes(IMFAttributes* attributes) {
    std::string items;
    uint32_t count = 0, written = 0;
    if (attributes)
        attributes->GetCount(&count);
    size_t count_at = bytes_.size();
    U32(0);
    for (uint32_t i = 0; i < count; ++i) {
        GUID key = GUID_NULL;
        PROPVARIANT value;
        PropVariantInit(&value);
        if (FAILED(attributes->GetItemByIndex(i, &key, &value)))
            continue;
        bool kept = true;
        switch (value.vt) {
            case VT_UI4:
                Guid(key), U32(kUint32), U32(value.ulVal);
                break;
            case VT_UI8:
                Guid(key), U32(kUint64), U64(value.uhVal.QuadPart);
                break;
            case VT_R8: {
                uint64_t bits = 0;
                std::memcpy(&bits, &value.dblVal, sizeof(bits));
                Guid(key), U32(kDouble), U64(bits);
                break;
            }
            case VT_CLSID:
                Guid(key), U32(kGuid), Guid(*value.puuid);
                break;
            case VT_LPWSTR:
                Guid(key), U32(kString), Text(value.pwszVal ? value.pwszVal : L"");
                break;
            case VT_VECTOR | VT_UI1:
                Guid(key), U32(kBlob), U32(value.blob.cbSize);
                bytes_.append(reinterpret_cast<const char*>(value.blob.pBlobData),
                              value.blob.cbSize);
                break;
            default:
                kept = false;  // objects stay in their process
                break;
        }
        written += kept;
        PropVariantClear(&value);
    }
    std::memcpy(&bytes_[count_at], &written, sizeof(written));
}

void Writer::Sample(const SampleFields& f) {
    U32(f.stream_id), U64(f.region), U32(f.frame), U64(f.offset), U32(f.format), U32(f.width);
    U32(f.height), U32(f.pitch), U32(f.bottom_up), U32(f.length), U32(f.flags);
    U32(f.has_time), I64(f.time), U32(f.has_duration), I64(f.duration);
}

Reader::Reader(const std::string& packet) : packet_(packet) {
    Take(&header_, sizeof(header_));
}

bool Reader::Take(void* out, size_t size) {
    if (!ok_ || packet_.size() - at_ < size) {
        ok_ = false;
        std::memset(out, 0, size);
        return false;
    }
    std::memcpy(out, packet_.data() + at_, size);
    at_ += size;
    return true;
}

uint32_t Reader::U32() {
    uint32_t value = 0;
    Take(&value, sizeof(value));
    return value;
}

uint64_t Reader::U64() {
    uint64_t value = 0;
    Take(&value, sizeof(value));
    return value;
}

GUID Reader::Guid() {
    GUID value = GUID_NULL;
    Take(&value, sizeof(value));
    return value;
}

std::wstring Reader::Text() {
    uint32_t length = U32();
    if (!ok_ || (packet_.size() - at_) / 2 < length) {
        ok_ = false;
        return {};
    }
    std::wstring text(length, L'\0');
    for (uint32_t i = 0; i < length; ++i) {
        uint16_t unit = 0;
        Take(&unit, sizeof(unit));
        text[i] = static_cast<wchar_t>(unit);
    }
    return text;
}

HRESULT Reader::Attributes(IMFAttributes* attributes) {
    uint32_t count = U32();
    for (uint32_t i = 0; ok_ && i < count; ++i) {
        GUID key = Guid();
        uint32_t type = U32();
        HRESULT hr = S_OK;
        switch (type) {
            case kUint32:
                hr = attributes->SetUINT32(key, U32());
                break;
            case kUint64:
                hr = attributes->SetUINT64(key, U64());
                break;
            case kDouble: {
                uint64_t bits = U64();
                double value = 0;
                std::memcpy(&value, &bits, sizeof(value));
                hr = attributes->SetDouble(key, value);
                break;
            }
            case kGuid:
                hr = attributes->SetGUID(key, Guid());
                break;
            case kString:
                hr = attributes->SetString(key, Text().c_str());
                break;
            case kBlob: {
                uint32_t size = U32();
                if (!ok_ || packet_.size() - at_ < size) {
                    ok_ = false;
                    break;
                }
                hr = attributes->SetBlob(key, reinterpret_cast<const UINT8*>(packet_.data() + at_),
                                         size);
                at_ += size;
                break;
            }
            default:
                ok_ = false;
                break;
        }
        if (FAILED(hr))
            return hr;
    }
    return ok_ ? S_OK : E_INVALIDARG;
}

SampleFields Reader::Sample() {
    SampleFields f;
    f.stream_id = U32(), f.region = U64(), f.frame = U32(), f.offset = U64(), f.format = U32();
    f.width = U32(), f.height = U32(), f.pitch = U32(), f.bottom_up = U32(), f.length = U32();
    f.flags = U32(), f.has_time = U32(), f.time = I64(), f.has_duration = U32();
    f.duration = I64();
    return f;
}

HRESULT ReadMediaType(Reader& reader, IMFMediaType** out) {
    Ref<IMFMediaType> type;
    HRESULT hr = CreateMediaTypeObject(type.put());
    if (SUCCEEDED(hr))
        hr = reader.Attributes(type.get());
    if (SUCCEEDED(hr))
        *out = type.detach();
    return hr;
}

// ---------------------------------------------------------------- sockets

bool SendPacket(int socket, const std::string& bytes, int pass_fd) {
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (pass_fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
    }
    for (;;) {
        ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
        if (n >= 0)
            return static_cast<size_t>(n) == bytes.size();
        if (errno != EINTR)
            return false;
    }
}

ssize_t ReceiveWithFile(int socket, void* data, size_t size, int* fd, int* flags) {
    iovec iov{data, size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    do {
        n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n >= 0 && c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int received = -1;
            std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            if (*fd < 0)
                *fd = received;
            else
                ::close(received);  // one descriptor per receive
        }
    }
    *flags = n >= 0 ? msg.msg_flags : 0;
    return n;
}

bool ReceivePacket(int socket, std::string* bytes, int* fd) {
    *fd = -1;
    bytes->resize(kMaxPacket);
    int flags = 0;
    ssize_t n = ReceiveWithFile(socket, bytes->data(), bytes->size(), fd, &flags);
    if (n <= 0 || (flags & (MSG_TRUNC | MSG_CTRUNC)) ||
        static_cast<size_t>(n) < sizeof(PacketHeader)) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
        return false;
    }
    bytes->resize(static_cast<size_t>(n));
    return true;
}

int ConnectToServer() {
    std::string path = SocketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 || !PeerIsThisUser(fd)) {
        int error = rc != 0 ? errno : EACCES;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool PeerIsThisUser(int socket, uint32_t* pid) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        credentials.uid != ::getuid()) {
        return false;
    }
    if (pid)
        *pid = static_cast<uint32_t>(credentials.pid);
    return true;
}

}  // namespace platform::frameserver
