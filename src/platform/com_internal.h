// Helpers for the stand-in's own COM objects and classes.
#pragma once

#include <objbase.h>

#include <atomic>
#include <string>

namespace platform {

// True when the calling thread has initialised COM.
bool ComInitializedOnThisThread();

// The library registered as the class's (braced class-id text) in-process server: the current
// user's registration first, then the machine's. Empty when neither has one.
std::wstring RegisteredClassServer(const std::wstring& clsid);

// Registers a class that CoCreateInstance creates in-process (from a static initialiser).
using ComCreator = HRESULT (*)(REFIID riid, void** ppv);
struct ComClassRegistration {
    ComClassRegistration(const CLSID& clsid, ComCreator creator);
};

// Reference counting and QueryInterface for stand-in objects implementing the listed interfaces.
// Interfaces that derive from others answer their bases through QueryBase.
template <class Primary, class... Others>
class ComObject : public Primary, public Others... {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid == __uuidof(IUnknown)) {
            *ppv = static_cast<Primary*>(this);
        } else if (!Find<Primary, Others...>(riid, ppv) && !QueryBase(riid, ppv)) {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --refs_;
        if (left == 0)
            OnLastRelease();
        return left;
    }

  protected:
    virtual ~ComObject() = default;
    virtual bool QueryBase(REFIID, void**) { return false; }
    // Runs when the count reaches zero; a pooled object goes back to its pool instead.
    virtual void OnLastRelease() { delete this; }
    // A pooled object handed out again starts with one reference.
    void Revive() { refs_ = 1; }

  private:
    template <class I, class... Rest>
    bool Find(REFIID riid, void** ppv) {
        if (riid == __uuidof(I)) {
            *ppv = static_cast<I*>(this);
            return true;
        }
        if constexpr (sizeof...(Rest) > 0)
            return Find<Rest...>(riid, ppv);
        return false;
    }

    std::atomic<ULONG> refs_{1};
};

}  // namespace platform
