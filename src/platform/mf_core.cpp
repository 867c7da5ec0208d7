// Media Foundation core: start-up, attribute stores, media types, samples and buffers.
#include "mf_internal.h"
#include "kobject.h"

#include <platform/faults.h>
#include <platform/mf_test.h>

#include <mfidl.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace platform {
namespace {

// Number of MFStartup calls not yet matched by MFShutdown. The process counts as started while it
// is above zero, so nested start-ups from independent callers can overlap.
std::atomic<int> g_startups{0};

// Types the store accepts. SetItem turns everything else away, VT_EMPTY included, so CopyValue and
// ValuesEqual need a case only for these. A new type has to be added in all three places.
bool SupportedType(VARTYPE vt) {
    switch (vt) {
        case VT_UI4:
        case VT_UI8:
        case VT_R8:
        case VT_CLSID:
        case VT_LPWSTR:
        case VT_VECTOR | VT_UI1:
        case VT_UNKNOWN:
            return true;
        default:
            return false;
    }
}

// Deep copy of a value of a supported type.
HRESULT CopyValue(PROPVARIANT* dst, const PROPVARIANT& src) {
    // dst is initialised, not cleared, so a value it held before is not released. The caller
    // passes a fresh or already cleared variant.
    PropVariantInit(dst);
    switch (src.vt) {
        case VT_CLSID: {
            auto* g = static_cast<CLSID*>(CoTaskMemAlloc(sizeof(CLSID)));
            if (!g)
                return E_OUTOFMEMORY;
            *g = *src.puuid;
            // dst->vt stays VT_EMPTY until the copy is complete. After an early return for lack of
            // memory the caller can therefore clear dst or drop it.
            dst->puuid = g;
            break;
        }
        case VT_LPWSTR: {
            // The length leaves out the terminator, so both the allocation and the copy use n + 1.
            // For "abc" n is 3 and four wchar_t are copied.
            size_t n = WideLength(src.pwszVal);
            auto* s = static_cast<LPWSTR>(CoTaskMemAlloc((n + 1) * sizeof(wchar_t)));
            if (!s)
                return E_OUTOFMEMORY;
            std::memcpy(s, src.pwszVal, (n + 1) * sizeof(wchar_t));
            dst->pwszVal = s;
            break;
        }
        case VT_VECTOR | VT_UI1: {
            auto* b = static_cast<BYTE*>(CoTaskMemAlloc(src.blob.cbSize));
            if (!b)
                return E_OUTOFMEMORY;
            // An empty blob may come with a null pointer, which must not reach memcpy even for
            // zero bytes.
            if (src.blob.cbSize)
                std::memcpy(b, src.blob.pBlobData, src.blob.cbSize);
            dst->blob.cbSize = src.blob.cbSize;
            dst->blob.pBlobData = b;
            break;
        }
        case VT_UNKNOWN:
            // Interfaces are shared, not cloned. The copy holds its own reference, which
            // PropVariantClear gives up later.
            dst->punkVal = src.punkVal;
            if (dst->punkVal)
                dst->punkVal->AddRef();
            break;
        default:
            // ulVal, uhVal and dblVal share one union, so copying the 64-bit member carries a
            // UINT32, a UINT64 or a double alike.
            dst->uhVal = src.uhVal;  // the widest scalar member
            break;
    }
    dst->vt = src.vt;
    return S_OK;
}

// Equality of type and content. There is no conversion between types: a VT_UI4 of 5 and a VT_UI8
// of 5 differ.
bool ValuesEqual(const PROPVARIANT& a, const PROPVARIANT& b) {
    if (a.vt != b.vt)
        return false;
    switch (a.vt) {
        case VT_UI4:
            return a.ulVal == b.ulVal;
        case VT_UI8:
            return a.uhVal.QuadPart == b.uhVal.QuadPart;
        case VT_R8:
            // Plain floating-point comparison, so 0.0 equals -0.0 and a NaN is unequal even to
            // itself.
            return a.dblVal == b.dblVal;
        case VT_CLSID:
            return *a.puuid == *b.puuid;
        case VT_LPWSTR: {
            size_t n = WideLength(a.pwszVal);
            // The lengths are compared first, so memcmp reads no further than the end of either
            // string.
            return n == WideLength(b.pwszVal) &&
                   std::memcmp(a.pwszVal, b.pwszVal, n * sizeof(wchar_t)) == 0;
        }
        case VT_VECTOR | VT_UI1:
            return a.blob.cbSize == b.blob.cbSize &&
                   (a.blob.cbSize == 0 ||
                    std::memcmp(a.blob.pBlobData, b.blob.pBlobData, a.blob.cbSize) == 0);
        case VT_UNKNOWN:
            // Same pointer, not same COM identity. Two different interface pointers of one object
            // compare as unequal.
            return a.punkVal == b.punkVal;
        default:
            // Types outside SupportedType are unequal even to themselves, so two VT_EMPTY values
            // do not match.
            return false;
    }
}

// A snapshot of another store's items, read through its interface.
struct Snapshot {
    std::vector<std::pair<GUID, PROPVARIANT>> items;
    // The snapshot owns its values. Copying a Snapshot would make two owners of the same strings
    // and blobs, so it is kept as a local and passed by pointer.
    ~Snapshot() {
        for (auto& item : items)
            PropVariantClear(&item.second);
    }
    // The pointer stays usable only while items is unchanged and the snapshot lives.
    const PROPVARIANT* Find(REFGUID key) const {
        for (const auto& item : items) {
            if (item.first == key)
                return &item.second;
        }
        return nullptr;
    }
};

// Works on another implementation of IMFAttributes as well as on this one, since it uses interface
// calls alone. On failure out keeps the items read so far and its destructor frees them.
HRESULT TakeSnapshot(IMFAttributes* attributes, Snapshot* out) {
    // The lock spans the count and the reads by index. Without it another thread could delete an
    // item in between, and the indexes would shift under the loop. GetCount and GetItemByIndex
    // lock again inside, on the same thread.
    attributes->LockStore();
    UINT32 count = 0;
    HRESULT hr = attributes->GetCount(&count);
    for (UINT32 i = 0; SUCCEEDED(hr) && i < count; ++i) {
        std::pair<GUID, PROPVARIANT> item;
        PropVariantInit(&item.second);
        hr = attributes->GetItemByIndex(i, &item.first, &item.second);
        // The push copies the raw variant, and ownership of what it points to moves to the
        // snapshot with it. The local item must not be cleared afterwards.
        if (SUCCEEDED(hr))
            out->items.push_back(item);
    }
    attributes->UnlockStore();
    return hr;
}

}  // namespace

// The exported create functions ask this before they build anything. The internal Create functions
// do not, so they also work outside a start-up.
bool MfStarted() {
    return g_startups.load() > 0;
}

// ---------------------------------------------------------------- attribute store

AttributeStore::~AttributeStore() {
    // PROPVARIANT has no destructor, so strings, blobs and references have to be let go by hand.
    for (auto& item : items_)
        PropVariantClear(&item.second);
}

// Linear search in insertion order. The caller must hold mutex_ and use the result only under that
// same lock, because another thread's Store or DeleteItem can free or move the item.
const PROPVARIANT* AttributeStore::Find(REFGUID key) const {
    for (const auto& item : items_) {
        if (item.first == key)
            return &item.second;
    }
    return nullptr;
}

// Takes over whatever value points to, so it must be memory the store may free. Setters that only
// borrow the caller's memory go through SetItem, which makes a copy first. Keys stay unique: an
// existing item is replaced in place and keeps its index, a new one goes to the end.
HRESULT AttributeStore::Store(REFGUID key, PROPVARIANT&& value) {
    std::lock_guard lock(mutex_);
    for (auto& item : items_) {
        if (item.first == key) {
            PropVariantClear(&item.second);
            item.second = value;
            return S_OK;
        }
    }
    items_.emplace_back(key, value);
    return S_OK;
}

// A null value turns the call into a test for the key. Otherwise the caller gets a deep copy,
// which it frees with PropVariantClear.
HRESULT AttributeStore::GetItem(REFGUID key, PROPVARIANT* value) {
    std::lock_guard lock(mutex_);
    const PROPVARIANT* found = Find(key);
    if (!found)
        return MF_E_ATTRIBUTENOTFOUND;
    return value ? CopyValue(value, *found) : S_OK;
}

// The MF_ATTRIBUTE_TYPE constants are defined as the matching VARTYPE codes, so a cast is enough.
HRESULT AttributeStore::GetItemType(REFGUID key, MF_ATTRIBUTE_TYPE* type) {
    if (!type)
        return E_POINTER;
    std::lock_guard lock(mutex_);
    const PROPVARIANT* found = Find(key);
    if (!found)
        return MF_E_ATTRIBUTENOTFOUND;
    *type = static_cast<MF_ATTRIBUTE_TYPE>(found->vt);
    return S_OK;
}

// A missing key is not an error here: the call succeeds and the result is FALSE.
HRESULT AttributeStore::CompareItem(REFGUID key, REFPROPVARIANT value, BOOL* result) {
    if (!result)
        return E_POINTER;
    std::lock_guard lock(mutex_);
    const PROPVARIANT* found = Find(key);
    *result = found && ValuesEqual(*found, value);
    return S_OK;
}

// Compares against a snapshot of the other store. Their items are read before mutex_ is taken, so
// this thread never holds both stores' locks, and two stores compared with each other from two
// threads cannot deadlock.
HRESULT AttributeStore::Compare(IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE match,
                                BOOL* result) {
    if (!theirs || !result)
        return E_POINTER;
    if (match < MF_ATTRIBUTES_MATCH_OUR_ITEMS || match > MF_ATTRIBUTES_MATCH_SMALLER)
        return E_INVALIDARG;
    Snapshot other;
    HRESULT hr = TakeSnapshot(theirs, &other);
    if (FAILED(hr))
        return hr;
    std::lock_guard lock(mutex_);
    // Every item of `a` is in `b` with the same value.
    auto contained = [](const auto& a_items, auto find_in_b) {
        for (const auto& item : a_items) {
            const PROPVARIANT* other_value = find_in_b(item.first);
            if (!other_value || !ValuesEqual(item.second, *other_value))
                return false;
        }
        return true;
    };
    auto in_theirs = [&](REFGUID k) { return other.Find(k); };
    auto in_ours = [&](REFGUID k) { return Find(k); };
    // The smaller side is checked for being contained in the larger. With 2 items here and 5 there
    // this becomes OUR_ITEMS; on a tie our items are used too.
    if (match == MF_ATTRIBUTES_MATCH_SMALLER) {
        match = items_.size() <= other.items.size() ? MF_ATTRIBUTES_MATCH_OUR_ITEMS
                                                    : MF_ATTRIBUTES_MATCH_THEIR_ITEMS;
    }
    bool equal = false;
    switch (match) {
        case MF_ATTRIBUTES_MATCH_OUR_ITEMS:
            equal = contained(items_, in_theirs);
            break;
        case MF_ATTRIBUTES_MATCH_THEIR_ITEMS:
            equal = contained(other.items, in_ours);
            break;
        case MF_ATTRIBUTES_MATCH_ALL_ITEMS:
            // Equal counts plus containment one way are enough, because keys are unique within a
            // store: 3 items that all occur among 3 others leave none over.
            equal = items_.size() == other.items.size() && contained(items_, in_theirs);
            break;
        default: {  // intersection: the keys both hold have equal values
            // A key that only one side holds is ignored, so two stores without a common key count
            // as matching.
            equal = true;
            for (const auto& item : items_) {
                const PROPVARIANT* other_value = other.Find(item.first);
                if (other_value && !ValuesEqual(item.second, *other_value))
                    equal = false;
            }
            break;
        }
    }
    *result = equal;
    return S_OK;
}

// Whole body of a typed getter, which is why it holds return statements and relies on the
// parameter names key and value. The type must match exactly: reading a VT_UI8 item as UINT32
// gives MF_E_INVALIDTYPE. On failure *value is left untouched, and MediaType::IsEqual relies on
// that for its GUID_NULL defaults.
#define PLATFORM_GET_SCALAR(vartype, member) \
    if (!value)                              \
        return E_POINTER;                    \
    std::lock_guard lock(mutex_);            \
    const PROPVARIANT* found = Find(key);    \
    if (!found)                              \
        return MF_E_ATTRIBUTENOTFOUND;       \
    if (found->vt != (vartype))              \
        return MF_E_INVALIDTYPE;             \
    *value = found->member;                  \
    return S_OK

HRESULT AttributeStore::GetUINT32(REFGUID key, UINT32* value) {
    PLATFORM_GET_SCALAR(VT_UI4, ulVal);
}
HRESULT AttributeStore::GetUINT64(REFGUID key, UINT64* value) {
    PLATFORM_GET_SCALAR(VT_UI8, uhVal.QuadPart);
}
HRESULT AttributeStore::GetDouble(REFGUID key, double* value) {
    PLATFORM_GET_SCALAR(VT_R8, dblVal);
}
HRESULT AttributeStore::GetGUID(REFGUID key, GUID* value) {
    // The macro pastes this after "found->", so puuid[0] follows the pointer and yields the GUID
    // itself.
    PLATFORM_GET_SCALAR(VT_CLSID, puuid[0]);
}
#undef PLATFORM_GET_SCALAR

// The length is in characters without the terminator. A buffer for GetString needs one more.
HRESULT AttributeStore::GetStringLength(REFGUID key, UINT32* length) {
    if (!length)
        return E_POINTER;
    std::lock_guard lock(mutex_);
    const PROPVARIANT* found = Find(key);
    if (!found)
        return MF_E_ATTRIBUTENOTFOUND;
    if (found->vt != VT_LPWSTR)
        return MF_E_INVALIDTYPE;
    *length = static_cast<UINT32>(WideLength(found->pwszVal));
    return S_OK;
}

// size counts characters and has to include the terminator. "abc" needs 4: with size 3 the test 3
// + 1 > 3 fails the call, and nothing is written. length may be null and receives 3.
HRESULT AttributeStore::GetString(REFGUID key, LPWSTR buffer, UINT32 size, UINT32* length) {
    if (!buffer)
        return E_POINTER;
    std::lock_guard lock(mutex_);
    const PROPVARIANT* found = Find(key);
    if (!found)
        return MF_E_ATTRIBUTENOTFOUND;
    if (found->vt != VT_LPWSTR)
        return MF_E_INVALIDTYPE;
    size_t n = WideLength(found->pwszVal);
    if (n + 1 > size)
        return E_NOT_SUFFICIENT_BUFFER;
    std::memcpy(buffer, found->pwszVal, (n + 1) * sizeof(wchar_t));
    if (length)
        *length = static_cast<UINT32>(n);
    return S_OK;
}

// Returns a copy the caller frees with CoTaskMemFree. Both outputs are cleared before the lookup,
// so they hold null and zero on the failures after that.
HRESULT AttributeStore::GetAllocatedString(REFGUID key, LPWSTR* value, UINT32* length) {
    if (!value || !length)
        return E_POINTER;
    *value = nullptr;
    *length = 0;
    std::lock_guard lock(mutex_);
    const PROPVARIANT* found = Find(key);
    if (!found)
        return MF_E_ATTRIBUTENOTFOUND;
    if (found->vt != VT_LPWSTR)
        return MF_E_INVALIDTYPE;
    size_t n = WideLength(found->pwszVal);
    auto* s = static_cast<LPWSTR>(CoTaskMemAlloc((n + 1) * sizeof(wchar_t)));
    if (!s)
        return E_OUTOFMEMORY;
    std::memcpy(s, found->pwszVal, (n + 1) * sizeof(wchar_t));
    *value = s;
    *length = static_cast<UINT32>(n);
    return S_OK;
}

HRESULT AttributeStore::GetBlobSize(REFGUID key, UINT32* size) {
    if (!size)
        return E_POINTER;
    std::lock_guard lock(mutex_);
    const PROPVARIANT* found = Find(key);
    if (!found)
        return MF_E_ATTRIBUTENOTFOUND;
    if (found->vt != (VT_VECTOR | VT_UI1))
        return MF_E_INVALIDTYPE;
    *size = found->blob.cbSize;
    return S_OK;
}

// size is in bytes and may be larger than the blob. When it is too small neither the buffer nor
// blob_size is written, so the needed size has to come from GetBlobSize.
HRESULT AttributeStore::GetBlob(REFGUID key, UINT8* buffer, UINT32 size, UINT32* blob_size) {
    if (!buffer)
        return E_POINTER;
    std::lock_guard lock(mutex_);
    const PROPVARIANT* found = Find(key);
    if (!found)
        return MF_E_ATTRIBUTENOTFOUND;
    if (found->vt != (VT_VECTOR | VT_UI1))
        return MF_E_INVALIDTYPE;
    if (found->blob.cbSize > size)
        return E_NOT_SUFFICIENT_BUFFER;
    if (found->blob.cbSize)
        std::memcpy(buffer, found->blob.pBlobData, found->blob.cbSize);
    if (blob_size)
        *blob_size = found->blob.cbSize;
    return S_OK;
}

// Like GetAllocatedString, but for bytes: no terminator is added, and the caller frees the block
// with CoTaskMemFree.
HRESULT AttributeStore::GetAllocatedBlob(REFGUID key, UINT8** buffer, UINT32* size) {
    if (!buffer || !size)
        return E_POINTER;
    *buffer = nullptr;
    *size = 0;
    std::lock_guard lock(mutex_);
    const PROPVARIANT* found = Find(key);
    if (!found)
        return MF_E_ATTRIBUTENOTFOUND;
    if (found->vt != (VT_VECTOR | VT_UI1))
        return MF_E_INVALIDTYPE;
    auto* b = static_cast<UINT8*>(CoTaskMemAlloc(found->blob.cbSize));
    if (!b)
        return E_OUTOFMEMORY;
    if (found->blob.cbSize)
        std::memcpy(b, found->blob.pBlobData, found->blob.cbSize);
    *buffer = b;
    *size = found->blob.cbSize;
    return S_OK;
}

HRESULT AttributeStore::GetUnknown(REFGUID key, REFIID riid, LPVOID* ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    std::lock_guard lock(mutex_);
    const PROPVARIANT* found = Find(key);
    if (!found)
        return MF_E_ATTRIBUTENOTFOUND;
    if (found->vt != VT_UNKNOWN)
        return MF_E_INVALIDTYPE;
    // SetUnknown accepts a null interface, so the item can exist with nothing to query.
    if (!found->punkVal)
        return E_NOINTERFACE;
    // The query runs under mutex_, so another thread cannot replace the item and release the
    // object halfway. The caller owns the reference it gets.
    return found->punkVal->QueryInterface(riid, ppv);
}

// Copies before it touches the store, so if memory runs out the old value under the key stays as
// it was.
HRESULT AttributeStore::SetItem(REFGUID key, REFPROPVARIANT value) {
    if (!SupportedType(value.vt))
        return MF_E_INVALIDTYPE;
    PROPVARIANT copy;
    HRESULT hr = CopyValue(&copy, value);
    if (FAILED(hr))
        return hr;
    return Store(key, std::move(copy));
}

// Deleting a missing key succeeds. The items after a deleted one move down by one index, so a loop
// by index must not step forward after a deletion.
HRESULT AttributeStore::DeleteItem(REFGUID key) {
    std::lock_guard lock(mutex_);
    for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (it->first == key) {
            PropVariantClear(&it->second);
            items_.erase(it);
            // Keys are unique, so there is nothing more to find, and erase has made the iterator
            // invalid.
            break;
        }
    }
    return S_OK;
}

HRESULT AttributeStore::DeleteAllItems() {
    std::lock_guard lock(mutex_);
    for (auto& item : items_)
        PropVariantClear(&item.second);
    items_.clear();
    return S_OK;
}

HRESULT AttributeStore::SetUINT32(REFGUID key, UINT32 value) {
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_UI4;
    v.ulVal = value;
    // A number owns no memory, so it can go straight to Store without the deep copy in SetItem.
    // The same holds for UINT64 and double.
    return Store(key, std::move(v));
}

HRESULT AttributeStore::SetUINT64(REFGUID key, UINT64 value) {
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_UI8;
    v.uhVal.QuadPart = value;
    return Store(key, std::move(v));
}

HRESULT AttributeStore::SetDouble(REFGUID key, double value) {
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_R8;
    v.dblVal = value;
    return Store(key, std::move(v));
}

HRESULT AttributeStore::SetGUID(REFGUID key, REFGUID value) {
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_CLSID;
    // Borrowed pointer: v must not be cleared here, since the GUID belongs to the caller.
    // CopyValue only reads through it, which makes the const_cast harmless. SetString and SetBlob
    // work the same way.
    v.puuid = const_cast<CLSID*>(&value);
    return SetItem(key, v);
}

HRESULT AttributeStore::SetString(REFGUID key, LPCWSTR value) {
    if (!value)
        return E_POINTER;
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_LPWSTR;
    v.pwszVal = const_cast<LPWSTR>(value);
    return SetItem(key, v);
}

HRESULT AttributeStore::SetBlob(REFGUID key, const UINT8* buffer, UINT32 size) {
    // A null buffer is accepted together with size 0 and stores an empty blob.
    if (!buffer && size)
        return E_POINTER;
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_VECTOR | VT_UI1;
    v.blob.cbSize = size;
    v.blob.pBlobData = const_cast<UINT8*>(buffer);
    return SetItem(key, v);
}

HRESULT AttributeStore::SetUnknown(REFGUID key, IUnknown* value) {
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_UNKNOWN;
    // No AddRef here: CopyValue takes the store's reference inside SetItem, and the caller keeps
    // its own.
    v.punkVal = value;
    return SetItem(key, v);
}

// Holds mutex_ beyond the call so that a caller can group several operations. The other methods
// lock it again on the same thread, so mutex_ has to be recursive. Each LockStore needs one
// UnlockStore from the same thread.
HRESULT AttributeStore::LockStore() {
    mutex_.lock();
    return S_OK;
}

HRESULT AttributeStore::UnlockStore() {
    mutex_.unlock();
    return S_OK;
}

HRESULT AttributeStore::GetCount(UINT32* count) {
    if (!count)
        return E_POINTER;
    std::lock_guard lock(mutex_);
    *count = static_cast<UINT32>(items_.size());
    return S_OK;
}

// Indexes run from 0 to the count less one, in insertion order. They stay steady between calls
// only while the caller holds LockStore. A null value fetches just the key.
HRESULT AttributeStore::GetItemByIndex(UINT32 index, GUID* key, PROPVARIANT* value) {
    if (!key)
        return E_POINTER;
    std::lock_guard lock(mutex_);
    if (index >= items_.size())
        return E_INVALIDARG;
    *key = items_[index].first;
    return value ? CopyValue(value, items_[index].second) : S_OK;
}

// Replaces the contents of dest. The items are copied to a private list first and mutex_ is
// released before dest is locked, so two stores copied to each other do not deadlock and a store
// copied to itself keeps its items. A failure partway leaves dest with only the items set so far.
HRESULT AttributeStore::CopyAllItems(IMFAttributes* dest) {
    if (!dest)
        return E_POINTER;
    Snapshot mine;
    {
        std::lock_guard lock(mutex_);
        for (const auto& item : items_) {
            std::pair<GUID, PROPVARIANT> copy;
            copy.first = item.first;
            HRESULT hr = CopyValue(&copy.second, item.second);
            if (FAILED(hr))
                return hr;
            mine.items.push_back(copy);
        }
    }
    dest->LockStore();
    // Deleting first makes dest an exact copy and not a merge. Its lock is held across the
    // deletion and the inserts, so that other threads do not see the half-filled state.
    HRESULT hr = dest->DeleteAllItems();
    for (const auto& item : mine.items) {
        if (FAILED(hr))
            break;
        hr = dest->SetItem(item.first, item.second);
    }
    dest->UnlockStore();
    return hr;
}

// ---------------------------------------------------------------- memory

BlockPool::~BlockPool() {
    // Only idle blocks are here. A block in use belongs to a Block, whose shared_ptr keeps the
    // pool alive until the block is given back.
    for (BYTE* block : free_)
        std::free(block);
}

// Memory of a new buffer. As on Windows it is not cleared; debug builds fill it with a pattern, so
// that a part of a frame that nobody wrote shows.
BYTE* NewBufferMemory(size_t size) {
    // aligned_alloc wants a size that is a multiple of the alignment. Were the alignment 64, a
    // request for 100 bytes would become 128. The debug fill covers the rounded size.
    size_t rounded = AlignUp(static_cast<DWORD>(size), kPitchAlignment);
    auto* memory = static_cast<BYTE*>(std::aligned_alloc(kPitchAlignment, rounded));
#ifndef NDEBUG
    if (memory)
        std::memset(memory, kNewBufferPattern, rounded);
#endif
    return memory;
}

// Hands out the block returned last, or a new one when none is idle. A reused block still holds
// its former bytes, since the debug pattern is written only to new memory. The result is null if
// the allocation fails.
BYTE* BlockPool::Take() {
    {
        std::lock_guard lock(mutex_);
        if (!free_.empty()) {
            BYTE* block = free_.back();
            free_.pop_back();
            return block;
        }
    }
    // Allocation, and the debug fill with it, happens outside the lock so that other threads are
    // not held up.
    return NewBufferMemory(size_);
}

// Keeps at most keep_ idle blocks: with keep_ at 4, a fifth returned block is freed. The block
// must have come from this pool, because Take assumes that each block holds size_ bytes.
void BlockPool::Give(BYTE* block) {
    {
        std::lock_guard lock(mutex_);
        if (free_.size() < keep_) {
            free_.push_back(block);
            return;
        }
    }
    std::free(block);
}

namespace {

// Memory of one buffer: a pool block, its own allocation or memory it does not own.
class Block {
  public:
    Block() = default;
    ~Block() {
        // External memory is not freed here; dropping the shared_ptr lets its ExternalMemory
        // object decide.
        if (!data_ || external_)
            return;
        if (pool_) {
            // Members are destroyed after this body has run, so pool_ still keeps the pool alive
            // during the call.
            pool_->Give(data_);
        } else {
            std::free(data_);
        }
    }
    // A copy would return or free the same block twice.
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    // The pool is used only if its blocks are large enough. A request for 5000 bytes against a
    // pool of 4096-byte blocks gets its own allocation, and pool_ stays empty so that the
    // destructor frees it. Call this or Adopt once per Block, since neither releases earlier
    // memory.
    bool Allocate(size_t size, const std::shared_ptr<BlockPool>& pool) {
        if (pool && pool->size() >= size) {
            pool_ = pool;
            data_ = pool->Take();
            return data_ != nullptr;
        }
        // At least one byte is requested, so a buffer of length zero still gets a real pointer and
        // null can only mean failure.
        data_ = NewBufferMemory(std::max<size_t>(size, 1));
        return data_ != nullptr;
    }
    // Fails for a null object and for one whose data() is null. Holding the shared_ptr keeps the
    // memory alive as long as the buffer.
    bool Adopt(std::shared_ptr<ExternalMemory> memory) {
        external_ = std::move(memory);
        data_ = external_ ? external_->data() : nullptr;
        return data_ != nullptr;
    }
    BYTE* data() const { return data_; }
    const std::shared_ptr<ExternalMemory>& external() const { return external_; }
    // A lock that may write to the bytes.
    void Writing() const {
        if (external_)
            external_->Written();
    }

  private:
    BYTE* data_ = nullptr;
    std::shared_ptr<BlockPool> pool_;
    std::shared_ptr<ExternalMemory> external_;
};

// One-dimensional buffer. Lock hands out the memory itself, so several locks at once see the same
// bytes, and the lock count serves only to detect an Unlock too many.
class MemoryBuffer : public ComObject<IMFMediaBuffer> {
  public:
    explicit MemoryBuffer(DWORD max_length) : max_(max_length) {}
    bool Allocate(const std::shared_ptr<BlockPool>& pool) { return block_.Allocate(max_, pool); }
    BYTE* data() const { return block_.data(); }

    STDMETHODIMP Lock(BYTE** data, DWORD* max_length, DWORD* current_length) override {
        if (!data)
            return E_POINTER;
        if (auto code = CheckFault("IMFMediaBuffer::Lock"))
            return static_cast<HRESULT>(*code);
        ++locks_;
        *data = block_.data();
        if (max_length)
            *max_length = max_;
        if (current_length)
            *current_length = current_;
        return S_OK;
    }
    STDMETHODIMP Unlock() override {
        int locks = locks_.load();
        // Decrements only while the count is positive. A failed exchange reloads locks, so the
        // loop looks at the fresh value, and with no lock left it ends at 0 and the call fails.
        while (locks > 0 && !locks_.compare_exchange_weak(locks, locks - 1)) {
        }
        return locks > 0 ? S_OK : MF_E_INVALIDREQUEST;
    }
    STDMETHODIMP GetCurrentLength(DWORD* length) override {
        if (!length)
            return E_POINTER;
        *length = current_;
        return S_OK;
    }
    STDMETHODIMP SetCurrentLength(DWORD length) override {
        if (length > max_)
            return E_INVALIDARG;
        current_ = length;
        return S_OK;
    }
    STDMETHODIMP GetMaxLength(DWORD* length) override {
        if (!length)
            return E_POINTER;
        *length = max_;
        return S_OK;
    }

  private:
    DWORD max_;
    // Starts at zero, so whoever fills the buffer has to call SetCurrentLength before readers see
    // any data.
    std::atomic<DWORD> current_{0};
    std::atomic<int> locks_{0};
    Block block_;
};

// Image buffer with two views of the same rows: contiguous through Lock and by pitch through
// Lock2D or Lock2DSize. Each kind can be nested, but one excludes the other. Contiguous views of
// padded or bottom-up images go through copy_, and writing that back would overwrite rows changed
// by pitch in the meantime.
class Buffer2D : public ComObject<IMFMediaBuffer, IMF2DBuffer2> {
  public:
    Buffer2D(const Layout2D& layout, DWORD pitch, bool bottom_up)
        : layout_(layout),
          pitch_(pitch),
          bottom_up_(bottom_up),
          current_(layout.contiguous_length()) {}
    bool Allocate(const std::shared_ptr<BlockPool>& pool) {
        // The size is computed as size_t, so a large pitch times the row count does not wrap at 32
        // bits.
        return block_.Allocate(static_cast<size_t>(pitch_) * layout_.rows(), pool);
    }
    bool Adopt(std::shared_ptr<ExternalMemory> memory) { return block_.Adopt(std::move(memory)); }
    BYTE* data() const { return block_.data(); }
    const std::shared_ptr<ExternalMemory>& external() const { return block_.external(); }

    // IMFMediaBuffer: a contiguous view, copied in and out when the rows are padded.
    STDMETHODIMP Lock(BYTE** data, DWORD* max_length, DWORD* current_length) override {
        if (!data)
            return E_POINTER;
        if (auto code = CheckFault("IMFMediaBuffer::Lock"))
            return static_cast<HRESULT>(*code);
        std::lock_guard lock(mutex_);
        if (locks_2d_ > 0)
            return MF_E_INVALIDREQUEST;
        // Only the first lock fills the copy. Nested locks get the same pointer, and resizing or
        // packing again would lose what the first holder has written.
        if (locks_ == 0 && !Contiguous()) {
            copy_.resize(layout_.contiguous_length());
            Pack(copy_.data());
        }
        // Lock has no flag for read-only access, so it has to count as a write.
        block_.Writing();
        ++locks_;
        *data = Contiguous() ? block_.data() : copy_.data();
        if (max_length)
            *max_length = layout_.contiguous_length();
        if (current_length)
            *current_length = current_;
        return S_OK;
    }
    STDMETHODIMP Unlock() override {
        std::lock_guard lock(mutex_);
        if (locks_ == 0)
            return MF_E_INVALIDREQUEST;
        // The rows are written back when the last nested lock ends. Until then, changes made
        // through the pointer exist only in copy_. Its memory is given back as well, since it is
        // as large as the whole image.
        if (--locks_ == 0 && !Contiguous()) {
            Unpack(copy_.data());
            copy_.clear();
            copy_.shrink_to_fit();
        }
        return S_OK;
    }
    STDMETHODIMP GetCurrentLength(DWORD* length) override {
        if (!length)
            return E_POINTER;
        std::lock_guard lock(mutex_);
        *length = current_;
        return S_OK;
    }
    STDMETHODIMP SetCurrentLength(DWORD length) override {
        if (length > layout_.contiguous_length())
            return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        current_ = length;
        return S_OK;
    }
    STDMETHODIMP GetMaxLength(DWORD* length) override {
        if (!length)
            return E_POINTER;
        *length = layout_.contiguous_length();
        return S_OK;
    }

    // IMF2DBuffer
    STDMETHODIMP Lock2D(BYTE** scanline0, LONG* pitch) override {
        if (!scanline0 || !pitch)
            return E_POINTER;
        std::lock_guard lock(mutex_);
        // A contiguous lock is open, and its Unlock may write all rows back.
        if (locks_ > 0)
            return MF_E_INVALIDREQUEST;
        block_.Writing();
        ++locks_2d_;
        Scanline0(scanline0, pitch);
        return S_OK;
    }
    STDMETHODIMP Unlock2D() override {
        std::lock_guard lock(mutex_);
        if (locks_2d_ == 0)
            return MF_E_INVALIDREQUEST;
        --locks_2d_;
        return S_OK;
    }
    STDMETHODIMP GetScanline0AndPitch(BYTE** scanline0, LONG* pitch) override {
        if (!scanline0 || !pitch)
            return E_POINTER;
        std::lock_guard lock(mutex_);
        // The pointer may be used only under a 2D lock, so without one it is not given out.
        if (locks_2d_ == 0)
            return MF_E_INVALIDREQUEST;
        Scanline0(scanline0, pitch);
        return S_OK;
    }
    STDMETHODIMP IsContiguousFormat(BOOL* contiguous) override {
        if (!contiguous)
            return E_POINTER;
        *contiguous = Contiguous();
        return S_OK;
    }
    STDMETHODIMP GetContiguousLength(DWORD* length) override {
        if (!length)
            return E_POINTER;
        *length = layout_.contiguous_length();
        return S_OK;
    }
    STDMETHODIMP ContiguousCopyTo(BYTE* dest, DWORD size) override {
        if (!dest)
            return E_POINTER;
        // A larger destination is fine, and only the contiguous length is written.
        // ContiguousCopyFrom likewise ignores surplus input.
        if (size < layout_.contiguous_length())
            return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        Pack(dest);
        return S_OK;
    }
    STDMETHODIMP ContiguousCopyFrom(const BYTE* src, DWORD size) override {
        if (!src)
            return E_POINTER;
        if (size < layout_.contiguous_length())
            return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        block_.Writing();
        Unpack(src);
        return S_OK;
    }

    // IMF2DBuffer2
    STDMETHODIMP Lock2DSize(MF2DBuffer_LockFlags flags, BYTE** scanline0, LONG* pitch,
                            BYTE** buffer_start, DWORD* buffer_length) override {
        if (!scanline0 || !pitch || !buffer_start || !buffer_length)
            return E_POINTER;
        if (flags != MF2DBuffer_LockFlags_Read && flags != MF2DBuffer_LockFlags_Write &&
            flags != MF2DBuffer_LockFlags_ReadWrite) {
            return E_INVALIDARG;
        }
        if (auto code = CheckFault("IMF2DBuffer2::Lock2DSize"))
            return static_cast<HRESULT>(*code);
        std::lock_guard lock(mutex_);
        if (locks_ > 0)
            return MF_E_INVALIDREQUEST;
        // The flags let a reader say so, and then external memory is not marked as written. Lock
        // and Lock2D cannot make that distinction.
        if (flags != MF2DBuffer_LockFlags_Read)
            block_.Writing();
        ++locks_2d_;
        Scanline0(scanline0, pitch);
        *buffer_start = block_.data();
        *buffer_length = pitch_ * layout_.rows();
        return S_OK;
    }
    // Both images need the same contiguous length; pitch and orientation may differ. The rows go
    // through a packed temporary, and mutex_ is released before dest is called. That avoids a
    // deadlock when two buffers copy to each other or a buffer copies to itself, since mutex_ is
    // not recursive.
    STDMETHODIMP Copy2DTo(IMF2DBuffer2* dest) override {
        if (!dest)
            return E_POINTER;
        DWORD length = 0;
        HRESULT hr = dest->GetContiguousLength(&length);
        if (FAILED(hr))
            return hr;
        if (length != layout_.contiguous_length())
            return E_INVALIDARG;
        std::vector<BYTE> packed(length);
        {
            std::lock_guard lock(mutex_);
            Pack(packed.data());
        }
        return dest->ContiguousCopyFrom(packed.data(), length);
    }

  protected:
    // IMF2DBuffer is the parent of IMF2DBuffer2 and is not among the template arguments of
    // ComObject, so it is answered here.
    bool QueryBase(REFIID riid, void** ppv) override {
        if (riid == __uuidof(IMF2DBuffer)) {
            *ppv = static_cast<IMF2DBuffer*>(static_cast<IMF2DBuffer2*>(this));
            return true;
        }
        return false;
    }

  private:
    // True when the memory can serve as the contiguous view directly. A bottom-up image never
    // qualifies, even without padding.
    bool Contiguous() const { return pitch_ == layout_.row_bytes() && !bottom_up_; }
    void Scanline0(BYTE** scanline0, LONG* pitch) const {
        // Bottom-up: the top row is the last one in memory, and the negative pitch walks back from
        // it. With a pitch of 64 and 4 rows, scanline0 is data + 192 and the pitch is -64, so the
        // fourth row lands on data + 0.
        if (bottom_up_) {
            *scanline0 = block_.data() + static_cast<size_t>(pitch_) * (layout_.rows() - 1);
            *pitch = -static_cast<LONG>(pitch_);
        } else {
            *scanline0 = block_.data();
            *pitch = static_cast<LONG>(pitch_);
        }
    }
    // Rows in memory order without the padding, and back.
    void Pack(BYTE* dest) const {
        // With rows of 40 bytes and a pitch of 64, row 2 is read at offset 128 and written at
        // offset 80. Unpack does the reverse and leaves the padding bytes alone.
        for (DWORD r = 0; r < layout_.rows(); ++r) {
            std::memcpy(dest + static_cast<size_t>(r) * layout_.row_bytes(),
                        block_.data() + static_cast<size_t>(r) * pitch_, layout_.row_bytes());
        }
    }
    void Unpack(const BYTE* src) {
        for (DWORD r = 0; r < layout_.rows(); ++r) {
            std::memcpy(block_.data() + static_cast<size_t>(r) * pitch_,
                        src + static_cast<size_t>(r) * layout_.row_bytes(), layout_.row_bytes());
        }
    }

    const Layout2D layout_;
    // Distance in bytes between rows in memory, kept positive. The sign for bottom-up images is
    // added only in Scanline0.
    const DWORD pitch_;
    const bool bottom_up_;
    std::mutex mutex_;
    // Starts at the full contiguous length, unlike in MemoryBuffer, because an image has a fixed
    // size.
    DWORD current_;
    int locks_ = 0;
    int locks_2d_ = 0;
    // Packed rows for Lock. Holds data only while locks_ is above zero and the image is not
    // contiguous.
    std::vector<BYTE> copy_;
    Block block_;
};

// ---------------------------------------------------------------- media types and samples

class Attributes : public AttributesImpl<ComObject<IMFAttributes>> {};

// Media type on top of the attribute store: it has no state of its own, and each answer is worked
// out from the attributes at the time of the call.
class MediaType : public AttributesImpl<ComObject<IMFMediaType>> {
  public:
    STDMETHODIMP GetMajorType(GUID* major) override {
        if (!major)
            return E_POINTER;
        return store_.GetGUID(MF_MT_MAJOR_TYPE, major);
    }
    STDMETHODIMP IsCompressedFormat(BOOL* compressed) override {
        if (!compressed)
            return E_POINTER;
        UINT32 value = 0;
        // An explicit MF_MT_COMPRESSED wins. Failing that, samples that are all independent mean
        // uncompressed, so a value of 1 gives FALSE. With neither attribute the type counts as
        // compressed.
        if (SUCCEEDED(store_.GetUINT32(MF_MT_COMPRESSED, &value))) {
            *compressed = value != 0;
        } else if (SUCCEEDED(store_.GetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, &value))) {
            *compressed = value == 0;
        } else {
            *compressed = TRUE;
        }
        return S_OK;
    }
    // Collects one flag per matching aspect and returns S_OK only if all four are set, otherwise
    // S_FALSE. Both are success codes, so SUCCEEDED does not tell equal from unequal. A missing
    // major type on either side is an error, and different major types end the comparison with no
    // flag set.
    STDMETHODIMP IsEqual(IMFMediaType* other, DWORD* flags) override {
        if (!other || !flags)
            return E_POINTER;
        *flags = 0;
        GUID ours = GUID_NULL, theirs = GUID_NULL;
        if (FAILED(store_.GetGUID(MF_MT_MAJOR_TYPE, &ours)) ||
            FAILED(other->GetGUID(MF_MT_MAJOR_TYPE, &theirs))) {
            return E_INVALIDARG;
        }
        if (ours != theirs)
            return S_FALSE;
        *flags |= MF_MEDIATYPE_EQUAL_MAJOR_TYPES;
        // The results of the two GetGUID calls are ignored on purpose: a missing subtype leaves
        // GUID_NULL, so two types without a subtype match here.
        ours = theirs = GUID_NULL;
        store_.GetGUID(MF_MT_SUBTYPE, &ours);
        other->GetGUID(MF_MT_SUBTYPE, &theirs);
        if (ours == theirs)
            *flags |= MF_MEDIATYPE_EQUAL_FORMAT_TYPES;
        // Format data: every attribute but the user data; user data on its own.
        Ref<IMFMediaType> mine_without_user, theirs_without_user;
        BOOL same = FALSE;
        // The copies still contain the major type and subtype, so different subtypes clear this
        // flag as well. If a copy cannot be made the flag just stays off and no error is returned.
        if (SUCCEEDED(CopyWithoutUserData(this, &mine_without_user)) &&
            SUCCEEDED(CopyWithoutUserData(other, &theirs_without_user)) &&
            SUCCEEDED(mine_without_user.get()->Compare(theirs_without_user.get(),
                                                       MF_ATTRIBUTES_MATCH_ALL_ITEMS, &same)) &&
            same) {
            *flags |= MF_MEDIATYPE_EQUAL_FORMAT_DATA;
        }
        PROPVARIANT a, b;
        PropVariantInit(&a);
        PropVariantInit(&b);
        HRESULT ha = store_.GetItem(MF_MT_USER_DATA, &a);
        HRESULT hb = other->GetItem(MF_MT_USER_DATA, &b);
        // Equal when both sides lack user data or both have the same bytes. Data on one side only
        // is a difference.
        if ((FAILED(ha) && FAILED(hb)) || (SUCCEEDED(ha) && SUCCEEDED(hb) && ValuesEqual(a, b)))
            *flags |= MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA;
        PropVariantClear(&a);
        PropVariantClear(&b);
        constexpr DWORD kAll = MF_MEDIATYPE_EQUAL_MAJOR_TYPES | MF_MEDIATYPE_EQUAL_FORMAT_TYPES |
                               MF_MEDIATYPE_EQUAL_FORMAT_DATA | MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA;
        return *flags == kAll ? S_OK : S_FALSE;
    }
    STDMETHODIMP GetRepresentation(GUID, LPVOID* representation) override {
        if (representation)
            *representation = nullptr;
        return MF_E_UNSUPPORTED_REPRESENTATION;
    }
    STDMETHODIMP FreeRepresentation(GUID, LPVOID) override {
        return MF_E_UNSUPPORTED_REPRESENTATION;
    }

  private:
    // Works on a copy because the caller's type must not lose its user data. The copy is created
    // internally and not through MFCreateMediaType, so neither the start-up check nor that
    // function's fault point applies.
    static HRESULT CopyWithoutUserData(IMFMediaType* type, Ref<IMFMediaType>* out) {
        HRESULT hr = CreateMediaTypeObject(out->put());
        if (SUCCEEDED(hr))
            hr = type->CopyAllItems(out->get());
        if (SUCCEEDED(hr))
            hr = out->get()->DeleteItem(MF_MT_USER_DATA);
        return hr;
    }
};

class Sample : public AttributesImpl<ComObject<IMFSample>> {
  public:
    // Gives up the sample's reference to each buffer.
    ~Sample() override { RemoveAllBuffers(); }

    STDMETHODIMP GetSampleFlags(DWORD* flags) override {
        if (!flags)
            return E_POINTER;
        std::lock_guard lock(mutex_);
        *flags = flags_;
        return S_OK;
    }
    STDMETHODIMP SetSampleFlags(DWORD flags) override {
        std::lock_guard lock(mutex_);
        flags_ = flags;
        return S_OK;
    }
    STDMETHODIMP GetSampleTime(LONGLONG* time) override {
        if (!time)
            return E_POINTER;
        std::lock_guard lock(mutex_);
        // Zero is a valid time, so whether a time was set is tracked apart from its value. The
        // duration works the same way.
        if (!has_time_)
            return MF_E_NO_SAMPLE_TIMESTAMP;
        *time = time_;
        return S_OK;
    }
    STDMETHODIMP SetSampleTime(LONGLONG time) override {
        std::lock_guard lock(mutex_);
        time_ = time;
        has_time_ = true;
        return S_OK;
    }
    STDMETHODIMP GetSampleDuration(LONGLONG* duration) override {
        if (!duration)
            return E_POINTER;
        std::lock_guard lock(mutex_);
        if (!has_duration_)
            return MF_E_NO_SAMPLE_DURATION;
        *duration = duration_;
        return S_OK;
    }
    STDMETHODIMP SetSampleDuration(LONGLONG duration) override {
        std::lock_guard lock(mutex_);
        duration_ = duration;
        has_duration_ = true;
        return S_OK;
    }
    STDMETHODIMP GetBufferCount(DWORD* count) override {
        if (!count)
            return E_POINTER;
        std::lock_guard lock(mutex_);
        *count = static_cast<DWORD>(buffers_.size());
        return S_OK;
    }
    STDMETHODIMP GetBufferByIndex(DWORD index, IMFMediaBuffer** buffer) override {
        if (!buffer)
            return E_POINTER;
        *buffer = nullptr;
        std::lock_guard lock(mutex_);
        if (index >= buffers_.size())
            return E_INVALIDARG;
        *buffer = buffers_[index];
        (*buffer)->AddRef();
        return S_OK;
    }
    // Joins the buffers into one and makes that the sample's only buffer, so a later call returns
    // it without copying. A single buffer is returned as it is.
    STDMETHODIMP ConvertToContiguousBuffer(IMFMediaBuffer** buffer) override {
        if (!buffer)
            return E_POINTER;
        *buffer = nullptr;
        if (auto code = CheckFault("IMFSample::ConvertToContiguousBuffer"))
            return static_cast<HRESULT>(*code);
        std::lock_guard lock(mutex_);
        if (buffers_.empty())
            return E_UNEXPECTED;
        if (buffers_.size() == 1) {
            *buffer = buffers_[0];
            (*buffer)->AddRef();
            return S_OK;
        }
        DWORD total = 0;
        HRESULT hr = TotalLength(&total);
        IMFMediaBuffer* joined = nullptr;
        // Goes through the exported function, so joining several buffers needs a running start-up
        // and can also fail at that function's fault point.
        if (SUCCEEDED(hr))
            hr = MFCreateMemoryBuffer(total, &joined);
        if (SUCCEEDED(hr))
            hr = CopyTo(joined, total);
        if (FAILED(hr)) {
            if (joined)
                joined->Release();
            return hr;
        }
        // The old buffers are let go only after the copy has succeeded. On a failure above, the
        // sample keeps its list unchanged.
        for (IMFMediaBuffer* b : buffers_)
            b->Release();
        // The reference from creation passes to the list, and the AddRef below is the caller's.
        buffers_.assign(1, joined);
        joined->AddRef();
        *buffer = joined;
        return S_OK;
    }
    STDMETHODIMP AddBuffer(IMFMediaBuffer* buffer) override {
        if (!buffer)
            return E_POINTER;
        std::lock_guard lock(mutex_);
        buffer->AddRef();
        buffers_.push_back(buffer);
        return S_OK;
    }
    STDMETHODIMP RemoveBufferByIndex(DWORD index) override {
        std::lock_guard lock(mutex_);
        if (index >= buffers_.size())
            return E_INVALIDARG;
        buffers_[index]->Release();
        buffers_.erase(buffers_.begin() + index);
        return S_OK;
    }
    STDMETHODIMP RemoveAllBuffers() override {
        std::lock_guard lock(mutex_);
        for (IMFMediaBuffer* b : buffers_)
            b->Release();
        buffers_.clear();
        return S_OK;
    }
    STDMETHODIMP GetTotalLength(DWORD* length) override {
        if (!length)
            return E_POINTER;
        std::lock_guard lock(mutex_);
        return TotalLength(length);
    }
    STDMETHODIMP CopyToBuffer(IMFMediaBuffer* dest) override {
        if (!dest)
            return E_POINTER;
        std::lock_guard lock(mutex_);
        DWORD total = 0;
        HRESULT hr = TotalLength(&total);
        return SUCCEEDED(hr) ? CopyTo(dest, total) : hr;
    }

  protected:
    // Back to a fresh sample that keeps its buffers.
    void ResetForPool() {
        // The store has its own lock, so attributes are cleared before mutex_ is taken and the two
        // are not nested.
        store_.DeleteAllItems();
        std::lock_guard lock(mutex_);
        flags_ = 0;
        time_ = duration_ = 0;
        has_time_ = has_duration_ = false;
    }

  private:
    // Needs mutex_ held by the caller. It exists apart from GetTotalLength because mutex_ is not
    // recursive and methods that already hold it need the sum too. Buffers of 100 and 50 bytes
    // give 150.
    HRESULT TotalLength(DWORD* total) {
        *total = 0;
        for (IMFMediaBuffer* b : buffers_) {
            DWORD n = 0;
            HRESULT hr = b->GetCurrentLength(&n);
            if (FAILED(hr))
                return hr;
            *total += n;
        }
        return S_OK;
    }
    // Appends the current bytes of each buffer to dest, with mutex_ held by the caller. For
    // lengths 100 and 50 the second lands at offset 100. total must come from TotalLength, since
    // it is both the size check and the final length of dest.
    HRESULT CopyTo(IMFMediaBuffer* dest, DWORD total) {
        BYTE* out = nullptr;
        DWORD max = 0;
        HRESULT hr = dest->Lock(&out, &max, nullptr);
        if (FAILED(hr))
            return hr;
        if (max < total) {
            dest->Unlock();
            return MF_E_BUFFERTOOSMALL;
        }
        DWORD offset = 0;
        for (IMFMediaBuffer* b : buffers_) {
            BYTE* in = nullptr;
            DWORD n = 0;
            hr = b->Lock(&in, nullptr, &n);
            // Leaves the loop and does not return, so that dest is still unlocked below. Its
            // current length is then not updated.
            if (FAILED(hr))
                break;
            if (n)
                std::memcpy(out + offset, in, n);
            offset += n;
            b->Unlock();
        }
        dest->Unlock();
        return SUCCEEDED(hr) ? dest->SetCurrentLength(total) : hr;
    }

    std::mutex mutex_;
    DWORD flags_ = 0;
    LONGLONG time_ = 0;
    LONGLONG duration_ = 0;
    bool has_time_ = false;
    bool has_duration_ = false;
    // Holds one reference per entry. The same buffer may be added twice and is then released
    // twice.
    std::vector<IMFMediaBuffer*> buffers_;
};

// Sample that offers itself to a recycler when its last reference goes, instead of being
// destroyed. Its buffers stay attached, so a reused sample needs no new frame memory.
class PooledSample : public Sample {
  public:
    explicit PooledSample(std::shared_ptr<SampleRecycler> recycler)
        : recycler_(std::move(recycler)) {}
    void Reuse() { Revive(); }

  protected:
    void OnLastRelease() override {
        // The reset has to come first: once Recycle accepts the sample, another thread may already
        // be using it. If there is no recycler, or it declines, the sample deletes itself.
        ResetForPool();
        if (!recycler_ || !recycler_->Recycle(this))
            delete this;
    }

  private:
    std::shared_ptr<SampleRecycler> recycler_;
};

// Finishes creating a buffer. On success the caller receives the creation reference; on failure
// the object is released and *out is not written.
template <class T>
HRESULT Hand(T* object, bool ok, IMFMediaBuffer** out) {
    if (!ok) {
        object->Release();
        return E_OUTOFMEMORY;
    }
    *out = object;
    return S_OK;
}

}  // namespace

// *data is optional and is set only on success. It points to the first byte in memory, which for a
// bottom-up image is its bottom row. A null pool means the buffer has its own allocation.
HRESULT Create2DBuffer(const Layout2D& layout, DWORD pitch, bool bottom_up,
                       const std::shared_ptr<BlockPool>& pool, IMFMediaBuffer** out, BYTE** data) {
    auto* buffer = new (std::nothrow) Buffer2D(layout, pitch, bottom_up);
    if (!buffer)
        return E_OUTOFMEMORY;
    HRESULT hr = Hand(buffer, buffer->Allocate(pool), out);
    if (SUCCEEDED(hr) && data)
        *data = buffer->data();
    return hr;
}

// Builds the buffer on memory supplied by the caller. The memory has to cover pitch times rows,
// which is not checked here; only a null object or null data gives E_INVALIDARG.
HRESULT Create2DBufferOn(const Layout2D& layout, DWORD pitch, bool bottom_up,
                         std::shared_ptr<ExternalMemory> memory, IMFMediaBuffer** out) {
    auto* buffer = new (std::nothrow) Buffer2D(layout, pitch, bottom_up);
    if (!buffer)
        return E_OUTOFMEMORY;
    if (!buffer->Adopt(std::move(memory))) {
        buffer->Release();
        return E_INVALIDARG;
    }
    *out = buffer;
    return S_OK;
}

// Null for a null pointer, for buffers of another class and for a Buffer2D with memory of its own.
// The cast tells them apart, so buffers from other implementations can be passed in.
std::shared_ptr<ExternalMemory> ExternalMemoryOf(IMFMediaBuffer* buffer) {
    auto* ours = dynamic_cast<Buffer2D*>(buffer);
    return ours ? ours->external() : nullptr;
}

HRESULT CreateMemoryBuffer(DWORD max_length, const std::shared_ptr<BlockPool>& pool,
                           IMFMediaBuffer** out, BYTE** data) {
    auto* buffer = new (std::nothrow) MemoryBuffer(max_length);
    if (!buffer)
        return E_OUTOFMEMORY;
    HRESULT hr = Hand(buffer, buffer->Allocate(pool), out);
    if (SUCCEEDED(hr) && data)
        *data = buffer->data();
    return hr;
}

HRESULT CreateSampleObject(IMFSample** out) {
    auto* sample = new (std::nothrow) Sample();
    if (!sample)
        return E_OUTOFMEMORY;
    *out = sample;
    return S_OK;
}

HRESULT CreatePooledSample(std::shared_ptr<SampleRecycler> recycler, IMFSample** out) {
    auto* sample = new (std::nothrow) PooledSample(std::move(recycler));
    if (!sample)
        return E_OUTOFMEMORY;
    *out = sample;
    return S_OK;
}

void ReusePooledSample(IMFSample* sample) {
    // The cast is unchecked: the sample must come from CreatePooledSample.
    static_cast<PooledSample*>(sample)->Reuse();
}

HRESULT CreateMediaTypeObject(IMFMediaType** out) {
    auto* type = new (std::nothrow) MediaType();
    if (!type)
        return E_OUTOFMEMORY;
    *out = type;
    return S_OK;
}

}  // namespace platform

// ---------------------------------------------------------------- exported functions

HRESULT STDAPICALLTYPE MFStartup(ULONG version, DWORD) {
    if (auto code = platform::CheckFault("MFStartup"))
        return static_cast<HRESULT>(*code);
    // The current SDK's version and the first one (SDK 1) are accepted.
    if (version != MF_VERSION && version != ((1u << 16) | MF_API_VERSION))
        return MF_E_BAD_STARTUP_VERSION;
    // Counted only after the checks, so a failed start-up needs no MFShutdown.
    ++platform::g_startups;
    return S_OK;
}

MFTIME WINAPI MFGetSystemTime() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // MFTIME counts in units of 100 ns. 2 s and 500 ns give 2 * 10000000 + 500 / 100 = 20000005.
    // The monotonic clock does not jump when the wall clock is set.
    return static_cast<MFTIME>(now.tv_sec) * 10000000 + now.tv_nsec / 100;
}

HRESULT STDAPICALLTYPE MFShutdown() {
    int count = platform::g_startups.load();
    // Stops at zero. If an extra shutdown took the count to -1, the next MFStartup would only
    // bring it back to 0 and MfStarted would still say no. A surplus call returns S_OK.
    while (count > 0 && !platform::g_startups.compare_exchange_weak(count, count - 1)) {
    }
    return S_OK;
}

// Body shared by the plain create functions. *out is cleared before the first check that can fail
// with a valid out, so callers find null after an error. An injected fault is reported ahead of a
// missing start-up.
#define PLATFORM_CREATE(out, fault, type)               \
    if (!(out))                                         \
        return E_POINTER;                               \
    *(out) = nullptr;                                   \
    if (auto code = platform::CheckFault(fault))        \
        return static_cast<HRESULT>(*code);             \
    if (!platform::MfStarted())                         \
        return MF_E_PLATFORM_NOT_INITIALIZED;           \
    auto* object = new (std::nothrow) platform::type(); \
    if (!object)                                        \
        return E_OUTOFMEMORY;                           \
    *(out) = object;                                    \
    return S_OK

// The second parameter, the expected number of items, is ignored because the store grows on
// demand.
HRESULT STDAPICALLTYPE MFCreateAttributes(IMFAttributes** out, UINT32) {
    PLATFORM_CREATE(out, "MFCreateAttributes", Attributes);
}

HRESULT STDAPICALLTYPE MFCreateMediaType(IMFMediaType** out) {
    PLATFORM_CREATE(out, "MFCreateMediaType", MediaType);
}

HRESULT STDAPICALLTYPE MFCreateSample(IMFSample** out) {
    PLATFORM_CREATE(out, "MFCreateSample", Sample);
}
#undef PLATFORM_CREATE

HRESULT STDAPICALLTYPE MFCreateMemoryBuffer(DWORD max_length, IMFMediaBuffer** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (auto code = platform::CheckFault("MFCreateMemoryBuffer"))
        return static_cast<HRESULT>(*code);
    if (!platform::MfStarted())
        return MF_E_PLATFORM_NOT_INITIALIZED;
    // A new buffer has a current length of zero and, with no pool given, memory of its own.
    return platform::CreateMemoryBuffer(max_length, nullptr, out);
}

HRESULT STDAPICALLTYPE MFCreate2DMediaBuffer(DWORD width, DWORD height, DWORD fourcc,
                                             BOOL bottom_up, IMFMediaBuffer** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (auto code = platform::CheckFault("MFCreate2DMediaBuffer"))
        return static_cast<HRESULT>(*code);
    if (!platform::MfStarted())
        return MF_E_PLATFORM_NOT_INITIALIZED;
    platform::Layout2D layout{platform::PixelFormat::NV12, width, height};
    // fourcc is compared with the first field of the subtype GUID, which is where Media Foundation
    // keeps the format code.
    if (fourcc == MFVideoFormat_NV12.Data1) {
        // NV12 stores one chroma pair per 2x2 block of pixels, so odd sizes have no exact layout.
        if (width % 2 || height % 2)
            return E_INVALIDARG;
        // NV12 is always laid out top-down here. Its chroma rows follow the luma rows, so
        // reversing the row order would put chroma first.
        bottom_up = FALSE;
    } else if (fourcc == MFVideoFormat_RGB32.Data1) {
        layout.format = platform::PixelFormat::RGB32;
    } else {
        return MF_E_INVALIDMEDIATYPE;
    }
    // Zero passes the test for even sizes, so it is caught here. The upper limit also keeps byte
    // counts within a DWORD: RGB32 at 16384 x 16384 takes 16384 * 4 * 16384 bytes, which is 1 GiB.
    if (width == 0 || height == 0 || width > 16384 || height > 16384)
        return E_INVALIDARG;
    // Rows are padded to the alignment. When the row size is already a multiple of it the pitch
    // equals the row size, and a top-down image can then be locked without a copy.
    DWORD pitch = platform::AlignUp(layout.row_bytes(), platform::kPitchAlignment);
    return platform::Create2DBuffer(layout, pitch, bottom_up != FALSE, nullptr, out);
}
