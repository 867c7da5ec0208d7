// Frames in shared memory: the frame server's sample allocator keeps its samples' bytes in a
// memory file that every application reading the camera maps, so that a frame crosses to each of
// them without a copy.
#pragma once

#include "mf_internal.h"

#include <cstdint>
#include <memory>

namespace platform::frameserver {

// One memory file of equal frames, mapped writable in this process.
class SharedRegion {
  public:
    // Null when the memory cannot be had.
    static std::shared_ptr<SharedRegion> Create(size_t frame_bytes, uint32_t count);
    ~SharedRegion();
    SharedRegion(const SharedRegion&) = delete;
    SharedRegion& operator=(const SharedRegion&) = delete;

    uint64_t id() const { return id_; }
    size_t size() const { return frame_stride_ * count_; }
    size_t frame_offset(uint32_t index) const { return frame_stride_ * index; }
    BYTE* frame(uint32_t index) const { return base_ + frame_offset(index); }
    // A new read-only descriptor of the memory file, for an application (-1 on failure).
    int ReadOnlyDescriptor() const;

  private:
    SharedRegion() = default;

    uint64_t id_ = 0;
    int fd_ = -1;
    BYTE* base_ = nullptr;
    size_t frame_stride_ = 0;  // whole pages, so that each frame can be dropped on its own
    uint32_t count_ = 0;
};

// One frame of a region, as the memory of a sample's buffer.
class SharedFrame : public ExternalMemory {
  public:
    SharedFrame(std::shared_ptr<SharedRegion> region, uint32_t index, const Layout2D& layout,
                DWORD pitch)
        : region_(std::move(region)), index_(index), layout_(layout), pitch_(pitch) {}
    BYTE* data() const override { return region_->frame(index_); }
    const std::shared_ptr<SharedRegion>& region() const { return region_; }
    uint32_t index() const { return index_; }
    const Layout2D& layout() const { return layout_; }
    DWORD pitch() const { return pitch_; }

  private:
    const std::shared_ptr<SharedRegion> region_;
    const uint32_t index_;
    const Layout2D layout_;
    const DWORD pitch_;
};

// Sample memory of the frame server's allocators: one region per initialisation.
class SharedFrameMemory : public SampleMemory {
  public:
    HRESULT Reserve(const Layout2D& layout, DWORD pitch, DWORD count) override;
    std::shared_ptr<ExternalMemory> Frame(DWORD index) override;

  private:
    std::mutex mutex_;
    std::shared_ptr<SharedRegion> region_;
    Layout2D layout_{PixelFormat::NV12, 0, 0};
    DWORD pitch_ = 0;
};

}  // namespace platform::frameserver
