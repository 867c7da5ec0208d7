// WRL's Callback: a COM object implementing a handler interface (one Invoke method) with a
// function object, reference counted, answering QueryInterface for IUnknown and the interface.
#pragma once

#include <wrl/client.h>
#include <wrl/implements.h>

#include <atomic>
#include <new>
#include <type_traits>
#include <utility>

namespace Microsoft {
namespace WRL {
namespace Details {

template <typename I, typename F, typename Method>
class CallbackObject;

template <typename I, typename F, typename... Args>
class CallbackObject<I, F, HRESULT (STDMETHODCALLTYPE I::*)(Args...)> final : public I {
  public:
    explicit CallbackObject(F f) : f_(std::move(f)) {}

    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return f_(args...); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object)
            return E_POINTER;
        if (riid == __uuidof(IUnknown) || riid == __uuidof(I)) {
            *object = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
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
    F f_;
    std::atomic<ULONG> refs_{1};
};

}  // namespace Details

// The handler object for a function object; null when it cannot be allocated.
template <typename I, typename F>
ComPtr<I> Callback(F&& f) {
    using Object = Details::CallbackObject<I, std::decay_t<F>, decltype(&I::Invoke)>;
    ComPtr<I> out;
    out.Attach(new (std::nothrow) Object(std::forward<F>(f)));
    return out;
}

}  // namespace WRL
}  // namespace Microsoft
