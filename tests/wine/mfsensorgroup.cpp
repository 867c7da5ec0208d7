// A small mfsensorgroup.dll for the Wine run, which has none: the sensor profiles and their
// collection that talmox_source makes at activation (MFCreateSensorProfile,
// MFCreateSensorProfileCollection), so that everything else the media source consumes comes from
// Wine's own Media Foundation. It lands beside the test programs, where the loader finds it.
#include <windows.h>
#include <mfidl.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

template <class Interface>
class Object : public Interface {
  public:
    virtual ~Object() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out)
            return E_POINTER;
        if (riid == __uuidof(IUnknown) || riid == __uuidof(Interface)) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --refs_;
        if (left == 0)
            delete this;
        return left;
    }

  private:
    std::atomic<ULONG> refs_{1};
};

class SensorProfile final : public Object<IMFSensorProfile> {
  public:
    explicit SensorProfile(const SENSORPROFILEID& id) : id_(id) {}
    HRESULT STDMETHODCALLTYPE GetProfileId(SENSORPROFILEID* id) override {
        if (!id)
            return E_POINTER;
        *id = id_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddProfileFilter(UINT32 stream, LPCWSTR filter) override {
        if (!filter)
            return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        filters_.emplace_back(stream, filter);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsMediaTypeSupported(UINT32, IMFMediaType*, BOOL*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE AddBlockedControl(LPCWSTR control) override {
        return control ? S_OK : E_INVALIDARG;
    }

  private:
    SENSORPROFILEID id_;
    std::mutex mutex_;
    std::vector<std::pair<UINT32, std::wstring>> filters_;
};

bool SameId(const SENSORPROFILEID& a, const SENSORPROFILEID& b) {
    return a.Type == b.Type && a.Index == b.Index;
}

class SensorProfileCollection final : public Object<IMFSensorProfileCollection> {
  public:
    ~SensorProfileCollection() override {
        for (IMFSensorProfile* p : profiles_)
            p->Release();
    }
    DWORD STDMETHODCALLTYPE GetProfileCount() override {
        std::lock_guard lock(mutex_);
        return static_cast<DWORD>(profiles_.size());
    }
    HRESULT STDMETHODCALLTYPE GetProfile(DWORD index, IMFSensorProfile** out) override {
        if (!out)
            return E_POINTER;
        std::lock_guard lock(mutex_);
        if (index >= profiles_.size())
            return E_INVALIDARG;
        *out = profiles_[index];
        (*out)->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddProfile(IMFSensorProfile* profile) override {
        if (!profile)
            return E_POINTER;
        SENSORPROFILEID id{};
        if (FAILED(profile->GetProfileId(&id)))
            return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        for (IMFSensorProfile* p : profiles_) {
            SENSORPROFILEID other{};
            if (SUCCEEDED(p->GetProfileId(&other)) && SameId(id, other))
                return E_INVALIDARG;
        }
        profile->AddRef();
        profiles_.push_back(profile);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE FindProfile(SENSORPROFILEID* id, IMFSensorProfile** out) override {
        if (!id || !out)
            return E_POINTER;
        *out = nullptr;
        std::lock_guard lock(mutex_);
        for (IMFSensorProfile* p : profiles_) {
            SENSORPROFILEID other{};
            if (SUCCEEDED(p->GetProfileId(&other)) && SameId(*id, other)) {
                *out = p;
                p->AddRef();
                return S_OK;
            }
        }
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
    void STDMETHODCALLTYPE RemoveProfileByIndex(DWORD index) override {
        std::lock_guard lock(mutex_);
        if (index < profiles_.size()) {
            profiles_[index]->Release();
            profiles_.erase(profiles_.begin() + index);
        }
    }
    void STDMETHODCALLTYPE RemoveProfile(SENSORPROFILEID* id) override {
        if (!id)
            return;
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < profiles_.size(); ++i) {
            SENSORPROFILEID other{};
            if (SUCCEEDED(profiles_[i]->GetProfileId(&other)) && SameId(*id, other)) {
                profiles_[i]->Release();
                profiles_.erase(profiles_.begin() + i);
                return;
            }
        }
    }

  private:
    std::mutex mutex_;
    std::vector<IMFSensorProfile*> profiles_;
};

}  // namespace

STDAPI MFCreateSensorProfile(REFGUID type, UINT32 index, LPCWSTR, IMFSensorProfile** out) {
    if (!out)
        return E_POINTER;
    *out = new (std::nothrow) SensorProfile(SENSORPROFILEID{type, index, 0});
    return *out ? S_OK : E_OUTOFMEMORY;
}

STDAPI MFCreateSensorProfileCollection(IMFSensorProfileCollection** out) {
    if (!out)
        return E_POINTER;
    *out = new (std::nothrow) SensorProfileCollection;
    return *out ? S_OK : E_OUTOFMEMORY;
}
