// WRL's ComPtr: an owning COM pointer (the product keeps its own objects in winrt::com_ptr and
// uses ComPtr where WRL hands one back, as Callback does).
#pragma once

#include <unknwn.h>

#include <cstddef>
#include <utility>

namespace Microsoft {
namespace WRL {

template <typename T>
class ComPtr {
  public:
    using InterfaceType = T;

    ComPtr() noexcept = default;
    ComPtr(std::nullptr_t) noexcept {}
    ComPtr(T* p) noexcept : ptr_(p) {
        if (ptr_)
            ptr_->AddRef();
    }
    ComPtr(const ComPtr& other) noexcept : ComPtr(other.ptr_) {}
    ComPtr(ComPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    ~ComPtr() { Reset(); }
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }

    T* Get() const noexcept { return ptr_; }
    T* operator->() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    T** GetAddressOf() noexcept { return &ptr_; }
    T** ReleaseAndGetAddressOf() noexcept {
        Reset();
        return &ptr_;
    }
    ULONG Reset() noexcept {
        ULONG count = 0;
        if (T* p = std::exchange(ptr_, nullptr))
            count = p->Release();
        return count;
    }
    void Attach(T* p) noexcept {
        Reset();
        ptr_ = p;
    }
    T* Detach() noexcept { return std::exchange(ptr_, nullptr); }
    template <typename U>
    HRESULT As(ComPtr<U>* out) const noexcept {
        return ptr_ ? ptr_->QueryInterface(__uuidof(U),
                                           reinterpret_cast<void**>(out->ReleaseAndGetAddressOf()))
                    : E_POINTER;
    }
    HRESULT CopyTo(T** out) const noexcept {
        if (!out)
            return E_POINTER;
        *out = ptr_;
        if (ptr_)
            ptr_->AddRef();
        return S_OK;
    }

  private:
    T* ptr_ = nullptr;
};

}  // namespace WRL
}  // namespace Microsoft
