// Media Foundation core objects of the stand-in, shared by its Media Foundation areas.
#pragma once

#include "com_internal.h"

#include <mfapi.h>

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

// True between a successful MFStartup and its matching MFShutdown.
bool MfStarted();

// Runs the item on a work-queue thread of the platform (where asynchronous callbacks run).
void PostWorkItem(std::function<void()> item);

// An owning interface pointer for the stand-in's own code.
template <class T>
class Ref {
  public:
    Ref() = default;
    explicit Ref(T* p) : p_(p) {}
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            reset();
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { reset(); }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T** put() {
        reset();
        return &p_;
    }
    void reset() {
        if (p_)
            std::exchange(p_, nullptr)->Release();
    }
    T* detach() { return std::exchange(p_, nullptr); }

  private:
    T* p_ = nullptr;
};

// The attribute store behind every IMFAttributes of the stand-in: insertion-ordered, thread-safe.
class AttributeStore {
  public:
    AttributeStore() = default;
    ~AttributeStore();
    AttributeStore(const AttributeStore&) = delete;
    AttributeStore& operator=(const AttributeStore&) = delete;

    HRESULT GetItem(REFGUID key, PROPVARIANT* value);
    HRESULT GetItemType(REFGUID key, MF_ATTRIBUTE_TYPE* type);
    HRESULT CompareItem(REFGUID key, REFPROPVARIANT value, BOOL* result);
    HRESULT Compare(IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE match, BOOL* result);
    HRESULT GetUINT32(REFGUID key, UINT32* value);
    HRESULT GetUINT64(REFGUID key, UINT64* value);
    HRESULT GetDouble(REFGUID key, double* value);
    HRESULT GetGUID(REFGUID key, GUID* value);
    HRESULT GetStringLength(REFGUID key, UINT32* length);
    HRESULT GetString(REFGUID key, LPWSTR buffer, UINT32 size, UINT32* length);
    HRESULT GetAllocatedString(REFGUID key, LPWSTR* value, UINT32* length);
    HRESULT GetBlobSize(REFGUID key, UINT32* size);
    HRESULT GetBlob(REFGUID key, UINT8* buffer, UINT32 size, UINT32* blob_size);
    HRESULT GetAllocatedBlob(REFGUID key, UINT8** buffer, UINT32* size);
    HRESULT GetUnknown(REFGUID key, REFIID riid, LPVOID* ppv);
    HRESULT SetItem(REFGUID key, REFPROPVARIANT value);
    HRESULT DeleteItem(REFGUID key);
    HRESULT DeleteAllItems();
    HRESULT SetUINT32(REFGUID key, UINT32 value);
    HRESULT SetUINT64(REFGUID key, UINT64 value);
    HRESULT SetDouble(REFGUID key, double value);
    HRESULT SetGUID(REFGUID key, REFGUID value);
    HRESULT SetString(REFGUID key, LPCWSTR value);
    HRESULT SetBlob(REFGUID key, const UINT8* buffer, UINT32 size);
    HRESULT SetUnknown(REFGUID key, IUnknown* value);
    HRESULT LockStore();
    HRESULT UnlockStore();
    HRESULT GetCount(UINT32* count);
    HRESULT GetItemByIndex(UINT32 index, GUID* key, PROPVARIANT* value);
    HRESULT CopyAllItems(IMFAttributes* dest);

  private:
    using Item = std::pair<GUID, PROPVARIANT>;
    const PROPVARIANT* Find(REFGUID key) const;
    HRESULT Store(REFGUID key, PROPVARIANT&& value);  // takes ownership, also on failure

    std::recursive_mutex mutex_;
    std::vector<Item> items_;
};

// IMFAttributes (and interfaces derived from it) implemented over an AttributeStore.
template <class Base>
class AttributesImpl : public Base {
  public:
    // clang-format off
    STDMETHODIMP GetItem(REFGUID k, PROPVARIANT* v) override { return store_.GetItem(k, v); }
    STDMETHODIMP GetItemType(REFGUID k, MF_ATTRIBUTE_TYPE* t) override { return store_.GetItemType(k, t); }
    STDMETHODIMP CompareItem(REFGUID k, REFPROPVARIANT v, BOOL* r) override { return store_.CompareItem(k, v, r); }
    STDMETHODIMP Compare(IMFAttributes* a, MF_ATTRIBUTES_MATCH_TYPE m, BOOL* r) override { return store_.Compare(a, m, r); }
    STDMETHODIMP GetUINT32(REFGUID k, UINT32* v) override { return store_.GetUINT32(k, v); }
    STDMETHODIMP GetUINT64(REFGUID k, UINT64* v) override { return store_.GetUINT64(k, v); }
    STDMETHODIMP GetDouble(REFGUID k, double* v) override { return store_.GetDouble(k, v); }
    STDMETHODIMP GetGUID(REFGUID k, GUID* v) override { return store_.GetGUID(k, v); }
    STDMETHODIMP GetStringLength(REFGUID k, UINT32* n) override { return store_.GetStringLength(k, n); }
    STDMETHODIMP GetString(REFGUID k, LPWSTR b, UINT32 s, UINT32* n) override { return store_.GetString(k, b, s, n); }
    STDMETHODIMP GetAllocatedString(REFGUID k, LPWSTR* v, UINT32* n) override { return store_.GetAllocatedString(k, v, n); }
    STDMETHODIMP GetBlobSize(REFGUID k, UINT32* n) override { return store_.GetBlobSize(k, n); }
    STDMETHODIMP GetBlob(REFGUID k, UINT8* b, UINT32 s, UINT32* n) override { return store_.GetBlob(k, b, s, n); }
    STDMETHODIMP GetAllocatedBlob(REFGUID k, UINT8** b, UINT32* n) override { return store_.GetAllocatedBlob(k, b, n); }
    STDMETHODIMP GetUnknown(REFGUID k, REFIID i, LPVOID* p) override { return store_.GetUnknown(k, i, p); }
    STDMETHODIMP SetItem(REFGUID k, REFPROPVARIANT v) override { return store_.SetItem(k, v); }
    STDMETHODIMP DeleteItem(REFGUID k) override { return store_.DeleteItem(k); }
    STDMETHODIMP DeleteAllItems() override { return store_.DeleteAllItems(); }
    STDMETHODIMP SetUINT32(REFGUID k, UINT32 v) override { return store_.SetUINT32(k, v); }
    STDMETHODIMP SetUINT64(REFGUID k, UINT64 v) override { return store_.SetUINT64(k, v); }
    STDMETHODIMP SetDouble(REFGUID k, double v) override { return store_.SetDouble(k, v); }
    STDMETHODIMP SetGUID(REFGUID k, REFGUID v) override { return store_.SetGUID(k, v); }
    STDMETHODIMP SetString(REFGUID k, LPCWSTR v) override { return store_.SetString(k, v); }
    STDMETHODIMP SetBlob(REFGUID k, const UINT8* b, UINT32 s) override { return store_.SetBlob(k, b, s); }
    STDMETHODIMP SetUnknown(REFGUID k, IUnknown* v) override { return store_.SetUnknown(k, v); }
    STDMETHODIMP LockStore() override { return store_.LockStore(); }
    STDMETHODIMP UnlockStore() override { return store_.UnlockStore(); }
    STDMETHODIMP GetCount(UINT32* n) override { return store_.GetCount(n); }
    STDMETHODIMP GetItemByIndex(UINT32 i, GUID* k, PROPVARIANT* v) override { return store_.GetItemByIndex(i, k, v); }
    STDMETHODIMP CopyAllItems(IMFAttributes* d) override { return store_.CopyAllItems(d); }
    // clang-format on

  protected:
    bool QueryBase(REFIID riid, void** ppv) override {
        if (riid == __uuidof(IMFAttributes)) {
            *ppv = static_cast<IMFAttributes*>(this);
            return true;
        }
        return false;
    }

    AttributeStore store_;
};

// Reusable memory blocks of one size, so that per-frame buffers do not allocate each time.
class BlockPool {
  public:
    BlockPool(size_t size, size_t keep) : size_(size), keep_(keep) {}
    ~BlockPool();
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;
    size_t size() const { return size_; }
    BYTE* Take();  // nullptr when out of memory
    void Give(BYTE* block);

  private:
    std::mutex mutex_;
    std::vector<BYTE*> free_;
    size_t size_;
    size_t keep_;
};

enum class PixelFormat { NV12, RGB32 };

// Row layout of a 2D buffer: its image rows and the bytes of each.
struct Layout2D {
    PixelFormat format;
    DWORD width;
    DWORD height;
    DWORD rows() const { return format == PixelFormat::NV12 ? height + height / 2 : height; }
    DWORD row_bytes() const { return format == PixelFormat::NV12 ? width : width * 4; }
    DWORD contiguous_length() const { return rows() * row_bytes(); }
};

// A 2D buffer with the given pitch (at least the row bytes); memory from the pool when its block
// size is at least pitch x rows. `data` (optional) receives the memory, for the creator to fill.
HRESULT Create2DBuffer(const Layout2D& layout, DWORD pitch, bool bottom_up,
                       const std::shared_ptr<BlockPool>& pool, IMFMediaBuffer** out,
                       BYTE** data = nullptr);

// Memory that a buffer uses without owning it (the frame server's shared memory): the buffer
// keeps its owner while it lives and reports each lock that may write to the bytes.
class ExternalMemory {
  public:
    virtual ~ExternalMemory() = default;
    virtual BYTE* data() const = 0;
    virtual void Written() {}
};
// A 2D buffer over pitch x rows bytes of external memory.
HRESULT Create2DBufferOn(const Layout2D& layout, DWORD pitch, bool bottom_up,
                         std::shared_ptr<ExternalMemory> memory, IMFMediaBuffer** out);
// The external memory under a buffer of the stand-in; null for any other buffer.
std::shared_ptr<ExternalMemory> ExternalMemoryOf(IMFMediaBuffer* buffer);

// Where a video sample allocator keeps its samples' bytes, when not in ordinary memory: one block
// of frames per initialisation.
class SampleMemory {
  public:
    virtual ~SampleMemory() = default;
    // Room for `count` frames of pitch x rows bytes; replaces the block of an earlier call (its
    // frames stay valid while buffers hold them).
    virtual HRESULT Reserve(const Layout2D& layout, DWORD pitch, DWORD count) = 0;
    // Frame `index` (below the count) of the current block.
    virtual std::shared_ptr<ExternalMemory> Frame(DWORD index) = 0;
};
// The video sample allocator (IMFVideoSampleAllocatorEx) with its samples' bytes in `memory`.
HRESULT CreateVideoSampleAllocatorOn(std::shared_ptr<SampleMemory> memory, REFIID riid, void** out);
// A contiguous memory buffer; memory from the pool when its block size is at least max length.
HRESULT CreateMemoryBuffer(DWORD max_length, const std::shared_ptr<BlockPool>& pool,
                           IMFMediaBuffer** out, BYTE** data = nullptr);
// Objects for the stand-in's own use (no fault injection).
HRESULT CreateSampleObject(IMFSample** out);
HRESULT CreateMediaTypeObject(IMFMediaType** out);

// Takes pooled samples back at their last release; false lets the sample be deleted.
class SampleRecycler {
  public:
    virtual ~SampleRecycler() = default;
    virtual bool Recycle(IMFSample* sample) = 0;
};
// A sample whose last release clears its attributes, times and flags (its buffers stay) and
// offers it to the recycler.
HRESULT CreatePooledSample(std::shared_ptr<SampleRecycler> recycler, IMFSample** out);
// A recycled sample handed out again, with one reference.
void ReusePooledSample(IMFSample* sample);

inline DWORD AlignUp(DWORD value, DWORD alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// The pitch alignment of 2D buffers that the stand-in makes.
constexpr DWORD kPitchAlignment = 64;

}  // namespace platform
