// Media Foundation stream and presentation descriptors and the media type handler. Media types
// and stream descriptors are held by reference, never copied, as Media Foundation does.
#include "mf_internal.h"

#include <mfidl.h>
#include <platform/faults.h>

namespace platform {
namespace {

class MediaTypeHandler : public ComObject<IMFMediaTypeHandler> {
  public:
    explicit MediaTypeHandler(std::vector<Ref<IMFMediaType>> types) : types_(std::move(types)) {}

    STDMETHODIMP IsMediaTypeSupported(IMFMediaType* type, IMFMediaType** closest) override {
        if (closest)
            *closest = nullptr;
        if (!type)
            return E_POINTER;
        // Supported: a listed type of the same major type and subtype, where the attributes of
        // the one are a subset of the other's, with equal values (IMFMediaType::IsEqual's "format
        // data" rule).
        GUID major = GUID_NULL, subtype = GUID_NULL;
        if (FAILED(type->GetGUID(MF_MT_MAJOR_TYPE, &major)) ||
            FAILED(type->GetGUID(MF_MT_SUBTYPE, &subtype))) {
            return MF_E_INVALIDMEDIATYPE;
        }
        for (const auto& ours : types_) {
            GUID our_major = GUID_NULL, our_subtype = GUID_NULL;
            ours->GetGUID(MF_MT_MAJOR_TYPE, &our_major);
            ours->GetGUID(MF_MT_SUBTYPE, &our_subtype);
            BOOL match = FALSE;
            if (our_major == major && our_subtype == subtype &&
                SUCCEEDED(ours->Compare(type, MF_ATTRIBUTES_MATCH_SMALLER, &match)) && match) {
                return S_OK;
            }
        }
        return MF_E_INVALIDMEDIATYPE;
    }
    STDMETHODIMP GetMediaTypeCount(DWORD* count) override {
        if (!count)
            return E_POINTER;
        *count = static_cast<DWORD>(types_.size());
        return S_OK;
    }
    STDMETHODIMP GetMediaTypeByIndex(DWORD index, IMFMediaType** type) override {
        if (!type)
            return E_POINTER;
        *type = nullptr;
        if (index >= types_.size())
            return MF_E_NO_MORE_TYPES;
        *type = types_[index].get();
        (*type)->AddRef();
        return S_OK;
    }
    STDMETHODIMP SetCurrentMediaType(IMFMediaType* type) override {
        if (!type)
            return E_POINTER;
        std::lock_guard lock(mutex_);
        type->AddRef();
        current_ = Ref<IMFMediaType>(type);
        return S_OK;
    }
    STDMETHODIMP GetCurrentMediaType(IMFMediaType** type) override {
        if (!type)
            return E_POINTER;
        *type = nullptr;
        std::lock_guard lock(mutex_);
        if (!current_)
            return MF_E_NOT_INITIALIZED;
        *type = current_.get();
        (*type)->AddRef();
        return S_OK;
    }
    STDMETHODIMP GetMajorType(GUID* major) override {
        if (!major)
            return E_POINTER;
        std::lock_guard lock(mutex_);
        IMFMediaType* type = current_ ? current_.get() : types_.front().get();
        return type->GetGUID(MF_MT_MAJOR_TYPE, major);
    }

  private:
    const std::vector<Ref<IMFMediaType>> types_;
    std::mutex mutex_;
    Ref<IMFMediaType> current_;
};

class StreamDescriptor : public AttributesImpl<ComObject<IMFStreamDescriptor>> {
  public:
    StreamDescriptor(DWORD id, IMFMediaTypeHandler* handler) : id_(id), handler_(handler) {}

    STDMETHODIMP GetStreamIdentifier(DWORD* id) override {
        if (!id)
            return E_POINTER;
        *id = id_;
        return S_OK;
    }
    STDMETHODIMP GetMediaTypeHandler(IMFMediaTypeHandler** handler) override {
        if (!handler)
            return E_POINTER;
        *handler = handler_.get();
        (*handler)->AddRef();
        return S_OK;
    }

  private:
    const DWORD id_;
    Ref<IMFMediaTypeHandler> handler_;
};

class PresentationDescriptor : public AttributesImpl<ComObject<IMFPresentationDescriptor>> {
  public:
    struct Entry {
        IMFStreamDescriptor* stream;  // counted
        bool selected;
    };
    explicit PresentationDescriptor(std::vector<Entry> streams) : streams_(std::move(streams)) {
        for (auto& entry : streams_)
            entry.stream->AddRef();
    }
    ~PresentationDescriptor() override {
        for (auto& entry : streams_)
            entry.stream->Release();
    }

    STDMETHODIMP GetStreamDescriptorCount(DWORD* count) override {
        if (!count)
            return E_POINTER;
        *count = static_cast<DWORD>(streams_.size());
        return S_OK;
    }
    STDMETHODIMP GetStreamDescriptorByIndex(DWORD index, BOOL* selected,
                                            IMFStreamDescriptor** stream) override {
        if (!selected || !stream)
            return E_POINTER;
        *stream = nullptr;
        std::lock_guard lock(mutex_);
        if (index >= streams_.size())
            return E_INVALIDARG;
        *selected = streams_[index].selected;
        *stream = streams_[index].stream;
        (*stream)->AddRef();
        return S_OK;
    }
    STDMETHODIMP SelectStream(DWORD index) override { return Select(index, true); }
    STDMETHODIMP DeselectStream(DWORD index) override { return Select(index, false); }
    STDMETHODIMP Clone(IMFPresentationDescriptor** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        std::vector<Entry> streams;
        {
            std::lock_guard lock(mutex_);
            streams = streams_;
        }
        auto* clone = new (std::nothrow) PresentationDescriptor(std::move(streams));
        if (!clone)
            return E_OUTOFMEMORY;
        HRESULT hr = store_.CopyAllItems(clone);
        if (FAILED(hr)) {
            clone->Release();
            return hr;
        }
        *out = clone;
        return S_OK;
    }

  private:
    HRESULT Select(DWORD index, bool selected) {
        std::lock_guard lock(mutex_);
        if (index >= streams_.size())
            return E_INVALIDARG;
        streams_[index].selected = selected;
        return S_OK;
    }

    std::mutex mutex_;
    std::vector<Entry> streams_;
};

}  // namespace
}  // namespace platform

using namespace platform;

HRESULT STDAPICALLTYPE MFCreateStreamDescriptor(DWORD id, DWORD count, IMFMediaType** types,
                                                IMFStreamDescriptor** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (auto code = CheckFault("MFCreateStreamDescriptor"))
        return static_cast<HRESULT>(*code);
    if (!MfStarted())
        return MF_E_PLATFORM_NOT_INITIALIZED;
    if (count == 0 || !types)
        return E_INVALIDARG;
    std::vector<Ref<IMFMediaType>> list;
    for (DWORD i = 0; i < count; ++i) {
        if (!types[i])
            return E_INVALIDARG;
        types[i]->AddRef();
        list.emplace_back(types[i]);
    }
    auto* handler = new (std::nothrow) MediaTypeHandler(std::move(list));
    if (!handler)
        return E_OUTOFMEMORY;
    auto* descriptor = new (std::nothrow) StreamDescriptor(id, handler);  // takes the handler
    if (!descriptor) {
        handler->Release();
        return E_OUTOFMEMORY;
    }
    *out = descriptor;
    return S_OK;
}

HRESULT STDAPICALLTYPE MFCreatePresentationDescriptor(DWORD count, IMFStreamDescriptor** streams,
                                                      IMFPresentationDescriptor** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (auto code = CheckFault("MFCreatePresentationDescriptor"))
        return static_cast<HRESULT>(*code);
    if (!MfStarted())
        return MF_E_PLATFORM_NOT_INITIALIZED;
    if (count > 0 && !streams)
        return E_INVALIDARG;
    std::vector<PresentationDescriptor::Entry> entries;
    for (DWORD i = 0; i < count; ++i) {
        if (!streams[i])
            return E_INVALIDARG;
        entries.push_back({streams[i], false});
    }
    auto* descriptor = new (std::nothrow) PresentationDescriptor(std::move(entries));
    if (!descriptor)
        return E_OUTOFMEMORY;
    *out = descriptor;
    return S_OK;
}
