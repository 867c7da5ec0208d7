// The Windows Runtime projection's base, as far as classic COM objects use it: com_ptr, guid_of,
// the module lock, HRESULT errors, and the implements template (reference counting, identity,
// agility, free-threaded marshaling and a weak-reference source). No object implements
// IInspectable.
#pragma once

#include <unknwn.h>
#include <objidl.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace winrt {

// ---- errors -----------------------------------------------------------------------------------

struct hresult_error {
    explicit hresult_error(HRESULT code) noexcept : m_code(code) {}
    HRESULT code() const noexcept { return m_code; }

  private:
    HRESULT m_code;
};

[[noreturn]] inline void throw_hresult(HRESULT code) {
    if (code == E_OUTOFMEMORY)
        throw std::bad_alloc();
    throw hresult_error(code);
}

inline void check_hresult(HRESULT code) {
    if (FAILED(code))
        throw_hresult(code);
}

// The HRESULT of the exception being handled (call inside a catch block).
inline HRESULT to_hresult() noexcept {
    try {
        throw;
    } catch (hresult_error const& e) {
        return e.code();
    } catch (std::bad_alloc const&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

// ---- interface ids ----------------------------------------------------------------------------

template <typename T>
inline GUID const& guid_of() noexcept {
    return __uuidof(T);
}

// ---- module lock ------------------------------------------------------------------------------

namespace impl {

// Counts the live objects of the module; never goes below zero.
struct module_lock {
    operator uint32_t() const noexcept { return m_count.load(); }
    uint32_t operator++() noexcept { return m_count.fetch_add(1) + 1; }
    uint32_t operator--() noexcept {
        uint32_t value = m_count.load();
        while (value != 0 && !m_count.compare_exchange_weak(value, value - 1)) {
        }
        return value == 0 ? 0 : value - 1;
    }

  private:
    std::atomic<uint32_t> m_count{0};
};

}  // namespace impl

inline impl::module_lock& get_module_lock() noexcept {
    static impl::module_lock lock;
    return lock;
}

// Releases the activation factories the projection has cached. Classic COM objects use none, so
// there is nothing to release.
inline void clear_factory_cache() noexcept {}

// ---- com_ptr ----------------------------------------------------------------------------------

struct take_ownership_from_abi_t {};
inline constexpr take_ownership_from_abi_t take_ownership_from_abi{};

template <typename T>
struct com_ptr {
    using type = T;

    com_ptr(std::nullptr_t = nullptr) noexcept {}
    com_ptr(T* pointer, take_ownership_from_abi_t) noexcept : m_ptr(pointer) {}
    com_ptr(com_ptr const& other) noexcept : m_ptr(other.m_ptr) { add_ref(); }
    com_ptr(com_ptr&& other) noexcept : m_ptr(std::exchange(other.m_ptr, nullptr)) {}
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    com_ptr(com_ptr<U> const& other) noexcept : m_ptr(other.get()) {
        add_ref();
    }
    ~com_ptr() noexcept { release_ref(); }

    com_ptr& operator=(com_ptr const& other) noexcept {
        copy_from(other.m_ptr);
        return *this;
    }
    com_ptr& operator=(com_ptr&& other) noexcept {
        if (this != &other) {
            release_ref();
            m_ptr = std::exchange(other.m_ptr, nullptr);
        }
        return *this;
    }
    com_ptr& operator=(std::nullptr_t) noexcept {
        release_ref();
        return *this;
    }

    explicit operator bool() const noexcept { return m_ptr != nullptr; }
    T* operator->() const noexcept { return m_ptr; }
    T& operator*() const noexcept { return *m_ptr; }
    T* get() const noexcept { return m_ptr; }

    // Releases the current pointer and returns the address for an out parameter.
    T** put() noexcept {
        release_ref();
        return &m_ptr;
    }
    void** put_void() noexcept { return reinterpret_cast<void**>(put()); }

    void attach(T* value) noexcept {
        release_ref();
        m_ptr = value;
    }
    T* detach() noexcept { return std::exchange(m_ptr, nullptr); }

    void copy_from(T* other) noexcept {
        if (m_ptr != other) {
            release_ref();
            m_ptr = other;
            add_ref();
        }
    }
    void copy_to(T** other) const noexcept {
        add_ref();
        *other = m_ptr;
    }

    // QueryInterface; as throws hresult_error on failure, try_as gives null.
    template <typename To>
    com_ptr<To> as() const {
        com_ptr<To> result;
        check_hresult(m_ptr->QueryInterface(guid_of<To>(), result.put_void()));
        return result;
    }
    template <typename To>
    com_ptr<To> try_as() const noexcept {
        com_ptr<To> result;
        if (m_ptr)
            m_ptr->QueryInterface(guid_of<To>(), result.put_void());
        return result;
    }
    HRESULT as(REFIID id, void** result) const noexcept {
        return m_ptr->QueryInterface(id, result);
    }

  private:
    void add_ref() const noexcept {
        if (m_ptr)
            const_cast<std::remove_const_t<T>*>(m_ptr)->AddRef();
    }
    void release_ref() noexcept {
        if (T* p = std::exchange(m_ptr, nullptr))
            p->Release();
    }

    T* m_ptr = nullptr;
};

template <typename T>
bool operator==(com_ptr<T> const& left, std::nullptr_t) noexcept {
    return left.get() == nullptr;
}
template <typename T, typename U>
bool operator==(com_ptr<T> const& left, com_ptr<U> const& right) noexcept {
    return left.get() == right.get();
}

// ---- implements -------------------------------------------------------------------------------

namespace impl {

inline constexpr GUID iid_unknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID iid_marshal = {
    0x00000003, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID iid_weak_reference = {
    0x00000037, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID iid_weak_reference_source = {
    0x00000038, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID iid_agile_object = {
    0x94EA2B94, 0xE9CC, 0x49E0, {0xC0, 0xFF, 0xEE, 0x64, 0xCA, 0x8F, 0x5B, 0x90}};

inline bool same_guid(GUID const& a, GUID const& b) noexcept {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

// The weak-reference interfaces (the projection declares its own).
struct IWeakReference : ::IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Resolve(REFIID id, void** object) = 0;
};
struct IWeakReferenceSource : ::IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetWeakReference(IWeakReference** reference) = 0;
};

// An entry of the interface list is an interface, or an implementation base that names the
// interface it implements as interface_type.
template <typename I, typename = void>
struct interface_of {
    using type = I;
};
template <typename I>
struct interface_of<I, std::void_t<typename I::interface_type>> {
    using type = typename I::interface_type;
};

// Holds an object's strong count once a weak reference has been asked for; lives until the
// object and every weak reference have let go. Counts in the module lock.
struct weak_ref final : IWeakReference {
    weak_ref(::IUnknown* object, uint32_t strong) noexcept
        : m_object(object), m_strong(strong), m_source(this) {
        ++get_module_lock();
    }
    ~weak_ref() noexcept { --get_module_lock(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) noexcept override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (!same_guid(id, iid_unknown) && !same_guid(id, iid_weak_reference))
            return E_NOINTERFACE;
        *out = static_cast<IWeakReference*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() noexcept override { return m_weak.fetch_add(1) + 1; }
    ULONG STDMETHODCALLTYPE Release() noexcept override {
        ULONG remaining = m_weak.fetch_sub(1) - 1;
        if (remaining == 0)
            delete this;
        return remaining;
    }

    HRESULT STDMETHODCALLTYPE Resolve(REFIID id, void** object) noexcept override {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        uint32_t strong = m_strong.load();
        do {
            if (strong == 0)
                return S_OK;
        } while (!m_strong.compare_exchange_weak(strong, strong + 1));
        HRESULT hr = m_object->QueryInterface(id, object);
        m_object->Release();
        return hr;
    }

    uint32_t increment_strong() noexcept { return m_strong.fetch_add(1) + 1; }
    uint32_t decrement_strong() noexcept { return m_strong.fetch_sub(1) - 1; }
    void set_strong(uint32_t value) noexcept { m_strong = value; }

    // The object's IWeakReferenceSource: identity and counting are the object's.
    struct source final : IWeakReferenceSource {
        explicit source(weak_ref* owner) noexcept : m_owner(owner) {}
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) noexcept override {
            return m_owner->m_object->QueryInterface(id, out);
        }
        ULONG STDMETHODCALLTYPE AddRef() noexcept override { return m_owner->m_object->AddRef(); }
        ULONG STDMETHODCALLTYPE Release() noexcept override { return m_owner->m_object->Release(); }
        HRESULT STDMETHODCALLTYPE GetWeakReference(IWeakReference** reference) noexcept override {
            if (!reference)
                return E_POINTER;
            m_owner->AddRef();
            *reference = m_owner;
            return S_OK;
        }
        weak_ref* m_owner;
    };

    ::IUnknown* m_object;
    std::atomic<uint32_t> m_strong;
    std::atomic<uint32_t> m_weak{1};
    source m_source;
};

// Answers IMarshal by forwarding to a free-threaded marshaler; every other id is the object's.
struct marshaler final : ::IMarshal {
    marshaler(::IUnknown* object, ::IMarshal* inner) noexcept : m_object(object), m_inner(inner) {
        m_object->AddRef();
    }
    ~marshaler() noexcept {
        m_inner->Release();
        m_object->Release();
    }

    static HRESULT make(::IUnknown* object, void** out) noexcept {
        ::IUnknown* ftm = nullptr;
        HRESULT hr = CoCreateFreeThreadedMarshaler(nullptr, &ftm);
        if (FAILED(hr))
            return hr;
        ::IMarshal* inner = nullptr;
        hr = ftm->QueryInterface(iid_marshal, reinterpret_cast<void**>(&inner));
        ftm->Release();
        if (FAILED(hr))
            return hr;
        auto* result = new (std::nothrow) marshaler(object, inner);
        if (!result) {
            inner->Release();
            return E_OUTOFMEMORY;
        }
        *out = static_cast<::IMarshal*>(result);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) noexcept override {
        if (!out)
            return E_POINTER;
        if (same_guid(id, iid_marshal)) {
            *out = static_cast<::IMarshal*>(this);
            AddRef();
            return S_OK;
        }
        return m_object->QueryInterface(id, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() noexcept override { return m_references.fetch_add(1) + 1; }
    ULONG STDMETHODCALLTYPE Release() noexcept override {
        ULONG remaining = m_references.fetch_sub(1) - 1;
        if (remaining == 0)
            delete this;
        return remaining;
    }

    HRESULT STDMETHODCALLTYPE GetUnmarshalClass(REFIID riid, void* pv, DWORD context,
                                                void* context_data, DWORD flags,
                                                CLSID* cid) noexcept override {
        return m_inner->GetUnmarshalClass(riid, pv, context, context_data, flags, cid);
    }
    HRESULT STDMETHODCALLTYPE GetMarshalSizeMax(REFIID riid, void* pv, DWORD context,
                                                void* context_data, DWORD flags,
                                                DWORD* size) noexcept override {
        return m_inner->GetMarshalSizeMax(riid, pv, context, context_data, flags, size);
    }
    HRESULT STDMETHODCALLTYPE MarshalInterface(IStream* stream, REFIID riid, void* pv,
                                               DWORD context, void* context_data,
                                               DWORD flags) noexcept override {
        return m_inner->MarshalInterface(stream, riid, pv, context, context_data, flags);
    }
    HRESULT STDMETHODCALLTYPE UnmarshalInterface(IStream* stream, REFIID riid,
                                                 void** ppv) noexcept override {
        return m_inner->UnmarshalInterface(stream, riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE ReleaseMarshalData(IStream* stream) noexcept override {
        return m_inner->ReleaseMarshalData(stream);
    }
    HRESULT STDMETHODCALLTYPE DisconnectObject(DWORD reserved) noexcept override {
        return m_inner->DisconnectObject(reserved);
    }

  private:
    ::IUnknown* m_object;
    ::IMarshal* m_inner;
    std::atomic<ULONG> m_references{1};
};

template <typename First, typename...>
struct first_of {
    using type = First;
};

}  // namespace impl

// The base of a free-threaded, agile COM object D implementing the interfaces I... (in the
// order QueryInterface compares them). Every object counts in the module lock. A class answers
// further ids by overriding query_interface_tearoff.
template <typename D, typename... I>
struct implements : I... {
    static_assert(sizeof...(I) > 0, "an object implements at least one interface");

    implements() { ++get_module_lock(); }
    implements(implements const&) = delete;
    implements& operator=(implements const&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) noexcept override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (find_interface<I...>(id, out) || impl::same_guid(id, impl::iid_unknown) ||
            impl::same_guid(id, impl::iid_agile_object)) {
            if (!*out)
                *out = identity();
            AddRef();
            return S_OK;
        }
        if (impl::same_guid(id, impl::iid_weak_reference_source)) {
            impl::weak_ref* weak = make_weak_ref();
            if (!weak)
                return E_OUTOFMEMORY;
            *out = static_cast<impl::IWeakReferenceSource*>(&weak->m_source);
            AddRef();
            return S_OK;
        }
        if (impl::same_guid(id, impl::iid_marshal))
            return impl::marshaler::make(identity(), out);
        HRESULT hr = query_interface_tearoff(id, out);
        if (FAILED(hr))
            *out = nullptr;
        return hr;
    }

    ULONG STDMETHODCALLTYPE AddRef() noexcept override {
        uintptr_t value = m_references.load();
        for (;;) {
            if (value & 1)
                return weak_of(value)->increment_strong();
            if (m_references.compare_exchange_weak(value, value + 2))
                return static_cast<ULONG>(value >> 1) + 1;
        }
    }

    ULONG STDMETHODCALLTYPE Release() noexcept override {
        uintptr_t value = m_references.load();
        ULONG remaining;
        for (;;) {
            if (value & 1) {
                remaining = weak_of(value)->decrement_strong();
                break;
            }
            if (m_references.compare_exchange_weak(value, value - 2)) {
                remaining = static_cast<ULONG>(value >> 1) - 1;
                break;
            }
        }
        if (remaining == 0)
            delete this;
        return remaining;
    }

  protected:
    virtual ~implements() noexcept {
        uintptr_t value = m_references.load();
        if (value & 1)
            weak_of(value)->Release();
        --get_module_lock();
    }

    // Further interface ids of the class; *out gets the interface with a new reference.
    virtual HRESULT query_interface_tearoff(GUID const&, void**) noexcept { return E_NOINTERFACE; }

    // The object's identity: the IUnknown of its first interface.
    ::IUnknown* identity() noexcept {
        using first = typename impl::first_of<I...>::type;
        using itf = typename impl::interface_of<first>::type;
        return static_cast<::IUnknown*>(static_cast<itf*>(static_cast<first*>(this)));
    }

  private:
    template <typename First, typename... Rest>
    bool find_interface(REFIID id, void** out) noexcept {
        using itf = typename impl::interface_of<First>::type;
        if (impl::same_guid(id, guid_of<itf>())) {
            *out = static_cast<itf*>(static_cast<First*>(this));
            return true;
        }
        if constexpr (sizeof...(Rest) > 0)
            return find_interface<Rest...>(id, out);
        return false;
    }

    static impl::weak_ref* weak_of(uintptr_t value) noexcept {
        return reinterpret_cast<impl::weak_ref*>(value & ~uintptr_t{1});
    }

    impl::weak_ref* make_weak_ref() noexcept {
        uintptr_t value = m_references.load();
        if (value & 1)
            return weak_of(value);
        auto* weak =
            new (std::nothrow) impl::weak_ref(identity(), static_cast<uint32_t>(value >> 1));
        if (!weak)
            return nullptr;
        const uintptr_t tagged = reinterpret_cast<uintptr_t>(weak) | 1;
        for (;;) {
            if (m_references.compare_exchange_weak(value, tagged))
                return weak;
            if (value & 1) {
                delete weak;
                return weak_of(value);
            }
            weak->set_strong(static_cast<uint32_t>(value >> 1));
        }
    }

    // The strong count times two, or the weak_ref's address with the lowest bit set.
    std::atomic<uintptr_t> m_references{2};
};

// A new object with one reference held by the result.
template <typename D, typename... Args>
com_ptr<D> make_self(Args&&... args) {
    return com_ptr<D>(new D(std::forward<Args>(args)...), take_ownership_from_abi);
}

}  // namespace winrt

// ---- hstring ----------------------------------------------------------------------------------

#include <string>
#include <string_view>

namespace winrt {

// An immutable UTF-16 text (wchar_t code units), as the projection's Windows Runtime strings.
struct hstring {
    hstring() noexcept = default;
    hstring(wchar_t const* text) : m_text(text ? text : L"") {}
    hstring(wchar_t const* text, uint32_t size) : m_text(text, size) {}
    hstring(std::wstring_view text) : m_text(text) {}
    explicit hstring(std::wstring text) noexcept : m_text(std::move(text)) {}

    wchar_t const* c_str() const noexcept { return m_text.c_str(); }
    wchar_t const* data() const noexcept { return m_text.data(); }
    uint32_t size() const noexcept { return static_cast<uint32_t>(m_text.size()); }
    bool empty() const noexcept { return m_text.empty(); }
    operator std::wstring_view() const noexcept { return m_text; }
    wchar_t const* begin() const noexcept { return m_text.data(); }
    wchar_t const* end() const noexcept { return m_text.data() + m_text.size(); }

    friend bool operator==(hstring const& a, hstring const& b) noexcept {
        return a.m_text == b.m_text;
    }
    friend bool operator==(hstring const& a, wchar_t const* b) noexcept {
        return a.m_text == (b ? b : L"");
    }

  private:
    std::wstring m_text;
};

}  // namespace winrt
