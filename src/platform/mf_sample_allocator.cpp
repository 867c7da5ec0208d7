// The Media Foundation video sample allocator: a fixed pool of NV12 or RGB32 samples in system
// memory, each with one 2D buffer of the frame's size; a sample goes back to the pool at its last
// release.
#include "mf_internal.h"

#include <mfidl.h>
#include <platform/faults.h>

namespace platform {
namespace {

// The free samples of one initialisation. Closing it deletes them, and samples released later.
class SamplePool : public SampleRecycler {
  public:
    bool Recycle(IMFSample* sample) override {
        std::lock_guard lock(mutex_);
        if (!open_)
            return false;
        free_.push_back(sample);
        return true;
    }
    IMFSample* Take() {
        std::lock_guard lock(mutex_);
        if (free_.empty())
            return nullptr;
        IMFSample* sample = free_.back();
        free_.pop_back();
        ReusePooledSample(sample);
        return sample;
    }
    void Close() {
        std::vector<IMFSample*> samples;
        {
            std::lock_guard lock(mutex_);
            open_ = false;
            samples.swap(free_);
        }
        for (IMFSample* sample : samples) {
            ReusePooledSample(sample);
            sample->Release();  // deleted: the pool is closed
        }
    }

  private:
    std::mutex mutex_;
    bool open_ = true;
    std::vector<IMFSample*> free_;
};

class VideoSampleAllocator : public ComObject<IMFVideoSampleAllocatorEx> {
  public:
    explicit VideoSampleAllocator(std::shared_ptr<SampleMemory> memory = nullptr)
        : memory_(std::move(memory)) {}
    ~VideoSampleAllocator() override { Uninitialize(); }

    STDMETHODIMP SetDirectXManager(IUnknown* manager) override {
        // System memory only: there is no Direct3D device manager to take.
        return manager ? E_NOINTERFACE : S_OK;
    }
    STDMETHODIMP UninitializeSampleAllocator() override {
        Uninitialize();
        return S_OK;
    }
    STDMETHODIMP InitializeSampleAllocator(DWORD count, IMFMediaType* type) override {
        return Initialize(count, count, type);
    }
    STDMETHODIMP InitializeSampleAllocatorEx(DWORD initial, DWORD maximum, IMFAttributes*,
                                             IMFMediaType* type) override {
        return Initialize(initial, maximum, type);
    }
    STDMETHODIMP AllocateSample(IMFSample** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (auto code = CheckFault("IMFVideoSampleAllocator::AllocateSample"))
            return static_cast<HRESULT>(*code);
        std::lock_guard lock(mutex_);
        if (!pool_)
            return MF_E_NOT_INITIALIZED;
        if (IMFSample* sample = pool_->Take()) {
            *out = sample;
            return S_OK;
        }
        if (created_ >= maximum_)
            return MF_E_SAMPLEALLOCATOR_EMPTY;
        return NewSample(out);
    }

  protected:
    bool QueryBase(REFIID riid, void** ppv) override {
        if (riid == __uuidof(IMFVideoSampleAllocator)) {
            *ppv = static_cast<IMFVideoSampleAllocator*>(this);
            return true;
        }
        return false;
    }

  private:
    HRESULT Initialize(DWORD initial, DWORD maximum, IMFMediaType* type) {
        if (!type)
            return E_POINTER;
        if (maximum == 0 || initial > maximum)
            return E_INVALIDARG;
        if (!MfStarted())
            return MF_E_PLATFORM_NOT_INITIALIZED;
        GUID major = GUID_NULL, subtype = GUID_NULL;
        UINT32 width = 0, height = 0;
        type->GetGUID(MF_MT_MAJOR_TYPE, &major);
        type->GetGUID(MF_MT_SUBTYPE, &subtype);
        if (major != MFMediaType_Video ||
            FAILED(MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &width, &height)) || width == 0 ||
            height == 0 || width > 16384 || height > 16384) {
            return MF_E_INVALIDMEDIATYPE;
        }
        Layout2D layout{PixelFormat::NV12, width, height};
        bool bottom_up = false;
        if (subtype == MFVideoFormat_NV12) {
            if (width % 2 || height % 2)
                return MF_E_INVALIDMEDIATYPE;
        } else if (subtype == MFVideoFormat_RGB32) {
            layout.format = PixelFormat::RGB32;
            // A negative default stride means bottom-up rows.
            UINT32 stride = 0;
            bottom_up = SUCCEEDED(type->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride)) &&
                        static_cast<INT32>(stride) < 0;
        } else {
            return MF_E_INVALIDMEDIATYPE;
        }
        std::lock_guard lock(mutex_);
        ClosePool();
        if (memory_) {
            HRESULT hr = memory_->Reserve(layout, layout.row_bytes(), maximum);
            if (FAILED(hr))
                return hr;
        }
        layout_ = layout;
        bottom_up_ = bottom_up;
        maximum_ = maximum;
        created_ = 0;
        pool_ = std::make_shared<SamplePool>();
        for (DWORD i = 0; i < initial; ++i) {
            IMFSample* sample = nullptr;
            HRESULT hr = NewSample(&sample);
            if (FAILED(hr)) {
                ClosePool();
                return hr;
            }
            sample->Release();  // into the pool
        }
        return S_OK;
    }

    // A new sample of the pool (callers hold mutex_).
    HRESULT NewSample(IMFSample** out) {
        if (!MfStarted())
            return MF_E_PLATFORM_NOT_INITIALIZED;  // as MFCreateSample and the buffer creators
        Ref<IMFMediaBuffer> buffer;
        HRESULT hr = memory_ ? Create2DBufferOn(layout_, layout_.row_bytes(), bottom_up_,
                                                memory_->Frame(created_), buffer.put())
                             : Create2DBuffer(layout_, layout_.row_bytes(), bottom_up_, nullptr,
                                              buffer.put());
        if (FAILED(hr))
            return hr;
        Ref<IMFSample> sample;
        hr = CreatePooledSample(pool_, sample.put());
        if (SUCCEEDED(hr))
            hr = sample->AddBuffer(buffer.get());
        if (FAILED(hr))
            return hr;
        ++created_;
        *out = sample.detach();
        return S_OK;
    }

    void ClosePool() {
        if (pool_)
            std::exchange(pool_, nullptr)->Close();
    }
    void Uninitialize() {
        std::lock_guard lock(mutex_);
        ClosePool();
    }

    const std::shared_ptr<SampleMemory> memory_;
    std::mutex mutex_;
    std::shared_ptr<SamplePool> pool_;
    Layout2D layout_{PixelFormat::NV12, 0, 0};
    bool bottom_up_ = false;
    DWORD maximum_ = 0;
    DWORD created_ = 0;
};

}  // namespace

HRESULT CreateVideoSampleAllocatorOn(std::shared_ptr<SampleMemory> memory, REFIID riid,
                                     void** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    auto* allocator = new (std::nothrow) VideoSampleAllocator(std::move(memory));
    if (!allocator)
        return E_OUTOFMEMORY;
    HRESULT hr = allocator->QueryInterface(riid, out);
    allocator->Release();
    return hr;
}

}  // namespace platform

using namespace platform;

HRESULT STDAPICALLTYPE MFCreateVideoSampleAllocatorEx(REFIID riid, void** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (auto code = CheckFault("MFCreateVideoSampleAllocatorEx"))
        return static_cast<HRESULT>(*code);
    if (!MfStarted())
        return MF_E_PLATFORM_NOT_INITIALIZED;
    return CreateVideoSampleAllocatorOn(nullptr, riid, out);
}
