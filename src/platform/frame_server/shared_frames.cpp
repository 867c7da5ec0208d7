// Frames in shared memory for the frame server's allocators.
#include "shared_frames.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace platform::frameserver {

// Allocates equal frames in one anonymous memory file and maps it writable here. Reserve builds a
// region through Create, and Frame hands out objects that share ownership of it, so a region
// replaced by a later Reserve stays mapped until its last frame is released. Early returns in
// Create leave cleanup to the destructor, which skips whatever was not set up.
std::shared_ptr<SharedRegion> SharedRegion::Create(size_t frame_bytes, uint32_t count) {
    static std::atomic<uint64_t> next_id{0};
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    std::shared_ptr<SharedRegion> region(new SharedRegion);
    // Rounds up to whole pages: with 4096-byte pages, 5000 bytes give a stride of 8192, and 0
    // bytes still give 4096.
    region->frame_stride_ = (std::max<size_t>(frame_bytes, 1) + page - 1) / page * page;
    region->count_ = count;
    region->fd_ = ::memfd_create("camera-frames", MFD_CLOEXEC);
    if (region->fd_ < 0 || count == 0 ||
        ::ftruncate(region->fd_, static_cast<off_t>(region->size())) != 0) {
        return nullptr;
    }
    void* base =
        ::mmap(nullptr, region->size(), PROT_READ | PROT_WRITE, MAP_SHARED, region->fd_, 0);
    if (base == MAP_FAILED)
        return nullptr;
    region->base_ = static_cast<BYTE*>(base);
    region->id_ = ++next_id;
    return region;
}

SharedRegion::~SharedRegion() {
    if (base_)
        ::munmap(base_, size());
    if (fd_ >= 0)
        ::close(fd_);
}

int SharedRegion::ReadOnlyDescriptor() const {
    // Reopening through /proc yields a separate open file description with its own read-only mode;
    // dup would share the writable one.
    return ::open(("/proc/self/fd/" + std::to_string(fd_)).c_str(), O_RDONLY | O_CLOEXEC);
}

HRESULT SharedFrameMemory::Reserve(const Layout2D& layout, DWORD pitch, DWORD count) {
    auto region = SharedRegion::Create(static_cast<size_t>(pitch) * layout.rows(), count);
    if (!region)
        return E_OUTOFMEMORY;
    std::lock_guard lock(mutex_);
    region_ = std::move(region);
    layout_ = layout;
    pitch_ = pitch;
    return S_OK;
}

std::shared_ptr<ExternalMemory> SharedFrameMemory::Frame(DWORD index) {
    std::lock_guard lock(mutex_);
    if (!region_)
        return nullptr;
    return std::make_shared<SharedFrame>(region_, index, layout_, pitch_);
}

}  // namespace platform::frameserver
