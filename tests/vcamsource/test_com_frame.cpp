// The COM object frame (winrt::implements) and the attribute base of the media source objects.
#include "attributes_base.h"

#include "interface_ids.h"

#include <platform/debug_output.h>
#include <platform/faults.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using test::kAgileObject;
using test::kInspectable;
using test::kMarshal;
using test::kWeakReference;
using test::kWeakReferenceSource;

// An extra id that the object answers with its IMFAttributes interface.
constexpr GUID kExtra = {
    0x12345678, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44}};
constexpr GUID kKey = {
    0x0A0B0C0D, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};

// Shaped like the media source's objects: an attribute base first, then a plain interface, and
// one extra id.
class AttributeObject
    : public winrt::implements<AttributeObject, BaseAttributes<IMFAttributes>, IClassFactory> {
  public:
    explicit AttributeObject(std::atomic<int>* destroyed = nullptr) : destroyed_(destroyed) {}
    ~AttributeObject() override {
        if (destroyed_)
            ++*destroyed_;
    }

    STDMETHODIMP CreateInstance(IUnknown*, REFIID, void** out) override {
        *out = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }

    void Shutdown() { ReleaseAttributeStore(); }

  protected:
    HRESULT query_interface_tearoff(GUID const& id, void** out) noexcept override {
        if (id != kExtra)
            return E_NOINTERFACE;
        *out = static_cast<IMFAttributes*>(this);
        AddRef();
        return S_OK;
    }

  private:
    std::atomic<int>* destroyed_;
};

class ComFrame : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
        base_count_ = winrt::get_module_lock();
    }
    void TearDown() override {
        EXPECT_EQ(static_cast<uint32_t>(winrt::get_module_lock()), base_count_);
        MFShutdown();
        CoUninitialize();
    }
    uint32_t Count() const { return winrt::get_module_lock(); }

    uint32_t base_count_ = 0;
};

void* Query(IUnknown* object, REFIID id, HRESULT expected = S_OK) {
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(object->QueryInterface(id, &out), expected);
    if (FAILED(expected)) {
        EXPECT_EQ(out, nullptr);
    }
    return out;
}

TEST_F(ComFrame, QueryInterfaceAnswersListIdentityAgileMarshalAndExtrasOnly) {
    winrt::com_ptr<AttributeObject> object = winrt::make_self<AttributeObject>();
    IUnknown* identity = static_cast<IUnknown*>(static_cast<IMFAttributes*>(object.get()));
    IUnknown* factory = static_cast<IClassFactory*>(object.get());

    // Every interface of the object gives the same identity and agile pointer.
    for (IUnknown* itf : {identity, factory}) {
        auto* unknown = static_cast<IUnknown*>(Query(itf, __uuidof(IUnknown)));
        EXPECT_EQ(unknown, identity);
        unknown->Release();
        auto* agile = static_cast<IUnknown*>(Query(itf, kAgileObject));
        EXPECT_EQ(agile, identity);
        agile->Release();
    }
    auto* attributes = static_cast<IMFAttributes*>(Query(factory, __uuidof(IMFAttributes)));
    EXPECT_EQ(attributes, static_cast<IMFAttributes*>(object.get()));
    auto* extra = static_cast<IMFAttributes*>(Query(factory, kExtra));
    EXPECT_EQ(extra, attributes);
    extra->Release();
    attributes->Release();

    // The marshaler is a separate object whose other interfaces are the object's.
    auto* marshal = static_cast<IMarshal*>(Query(identity, kMarshal));
    ASSERT_NE(marshal, nullptr);
    CLSID unmarshal_class{};
    EXPECT_EQ(marshal->GetUnmarshalClass(__uuidof(IUnknown), identity, MSHCTX_INPROC, nullptr,
                                         MSHLFLAGS_NORMAL, &unmarshal_class),
              S_OK);
    auto* back = static_cast<IUnknown*>(Query(marshal, __uuidof(IUnknown)));
    EXPECT_EQ(back, identity);
    back->Release();
    marshal->Release();

    Query(identity, kInspectable, E_NOINTERFACE);
    Query(identity, kWeakReference, E_NOINTERFACE);
    Query(identity, kKey, E_NOINTERFACE);
    EXPECT_EQ(identity->QueryInterface(__uuidof(IUnknown), nullptr), E_POINTER);
}

TEST_F(ComFrame, ReferenceCountsDestroyAtZeroAndTrackTheModuleCount) {
    std::atomic<int> destroyed{0};
    IMFAttributes* object = nullptr;
    {
        winrt::com_ptr<AttributeObject> made = winrt::make_self<AttributeObject>(&destroyed);
        EXPECT_EQ(Count(), base_count_ + 1);
        object = made.get();
        EXPECT_EQ(object->AddRef(), 2u);
    }
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(object->AddRef(), 2u);
    EXPECT_EQ(object->Release(), 1u);
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(Count(), base_count_);
}

TEST_F(ComFrame, WeakReferenceResolvesWhileAliveAndCountsInTheModule) {
    std::atomic<int> destroyed{0};
    winrt::com_ptr<AttributeObject> object = winrt::make_self<AttributeObject>(&destroyed);
    IUnknown* identity = static_cast<IUnknown*>(static_cast<IMFAttributes*>(object.get()));

    auto* source =
        static_cast<winrt::impl::IWeakReferenceSource*>(Query(identity, kWeakReferenceSource));
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(Count(), base_count_ + 2);  // the object and its weak-reference object
    // The source's own identity is the object's.
    auto* unknown = static_cast<IUnknown*>(Query(source, __uuidof(IUnknown)));
    EXPECT_EQ(unknown, identity);
    unknown->Release();
    // A second request gives the same source.
    auto* again =
        static_cast<winrt::impl::IWeakReferenceSource*>(Query(identity, kWeakReferenceSource));
    EXPECT_EQ(again, source);
    again->Release();

    winrt::impl::IWeakReference* weak = nullptr;
    ASSERT_EQ(source->GetWeakReference(&weak), S_OK);
    source->Release();

    // The strong count lives on in the weak-reference object.
    EXPECT_EQ(identity->AddRef(), 2u);
    EXPECT_EQ(identity->Release(), 1u);

    IClassFactory* factory = nullptr;
    ASSERT_EQ(weak->Resolve(__uuidof(IClassFactory), reinterpret_cast<void**>(&factory)), S_OK);
    EXPECT_EQ(factory, static_cast<IClassFactory*>(object.get()));
    EXPECT_EQ(factory->Release(), 1u);

    object = nullptr;
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(Count(), base_count_ + 1);  // the weak-reference object outlives it
    factory = reinterpret_cast<IClassFactory*>(1);
    EXPECT_EQ(weak->Resolve(__uuidof(IClassFactory), reinterpret_cast<void**>(&factory)), S_OK);
    EXPECT_EQ(factory, nullptr);
    EXPECT_EQ(weak->Release(), 0u);
    EXPECT_EQ(Count(), base_count_);
}

TEST_F(ComFrame, ConcurrentCountingAcrossTheWeakReferenceHandOver) {
    std::atomic<int> destroyed{0};
    winrt::com_ptr<AttributeObject> object = winrt::make_self<AttributeObject>(&destroyed);
    IUnknown* identity = static_cast<IUnknown*>(static_cast<IMFAttributes*>(object.get()));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([identity, t] {
            for (int i = 0; i < 2000; ++i) {
                identity->AddRef();
                if (t == 0 && i == 1000) {
                    void* source = nullptr;
                    identity->QueryInterface(kWeakReferenceSource, &source);
                    static_cast<IUnknown*>(source)->Release();
                }
                identity->Release();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(identity->AddRef(), 2u);
    EXPECT_EQ(identity->Release(), 1u);
    object = nullptr;
    EXPECT_EQ(destroyed, 1);
}

TEST_F(ComFrame, AttributeStoreIsPerObjectAndGoneAfterRelease) {
    winrt::com_ptr<AttributeObject> first = winrt::make_self<AttributeObject>();
    winrt::com_ptr<AttributeObject> second = winrt::make_self<AttributeObject>();
    ASSERT_EQ(first->SetUINT32(kKey, 7), S_OK);
    UINT32 value = 0;
    EXPECT_EQ(first->GetUINT32(kKey, &value), S_OK);
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(second->GetUINT32(kKey, &value), MF_E_ATTRIBUTENOTFOUND);
    // CopyAllItems moves the items into another store.
    ASSERT_EQ(first->CopyAllItems(second.get()), S_OK);
    EXPECT_EQ(second->GetUINT32(kKey, &value), S_OK);

    first->Shutdown();
    UINT32 count = 0;
    GUID guid{};
    const HRESULT results[] = {
        first->GetUINT32(kKey, &value),    first->SetUINT32(kKey, 1), first->GetCount(&count),
        first->GetGUID(kKey, &guid),       first->DeleteAllItems(),   first->LockStore(),
        first->CopyAllItems(second.get()),
    };
    for (HRESULT hr : results)
        EXPECT_EQ(hr, MF_E_SHUTDOWN);
    // The other object keeps its own store.
    EXPECT_EQ(second->GetCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
}

TEST_F(ComFrame, StoreReleaseDuringForwardedCallsIsSafe) {
    winrt::com_ptr<AttributeObject> object = winrt::make_self<AttributeObject>();
    ASSERT_EQ(object->SetUINT32(kKey, 3), S_OK);
    std::atomic<bool> go{false};
    std::atomic<int> shutdowns{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            while (!go) {
            }
            for (int i = 0; i < 300; ++i) {
                UINT32 value = 0;
                HRESULT hr = object->GetUINT32(kKey, &value);
                if (hr == MF_E_SHUTDOWN)
                    ++shutdowns;
                else
                    EXPECT_EQ(value, 3u);
            }
        });
    }
    go = true;
    object->Shutdown();
    for (auto& caller : callers)
        caller.join();
    UINT32 value = 0;
    EXPECT_EQ(object->GetUINT32(kKey, &value), MF_E_SHUTDOWN);
}

TEST_F(ComFrame, FailedStoreCreationMakesNoObjectAndIsReported) {
    std::mutex mutex;
    std::string output;
    platform::SetDebugOutputHook([&](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        output += line;
    });
    platform::InjectFault("MFCreateAttributes", 1, static_cast<uint32_t>(E_ACCESSDENIED));
    HRESULT hr = S_OK;
    try {
        winrt::make_self<AttributeObject>();
    } catch (...) {
        hr = winrt::to_hresult();
    }
    platform::SetDebugOutputHook({});
    EXPECT_EQ(hr, E_ACCESSDENIED);
    EXPECT_EQ(Count(), base_count_);
    EXPECT_NE(output.find("attributes_base.h("), std::string::npos) << output;
    EXPECT_NE(output.find("80070005"), std::string::npos) << output;

    // Out of memory travels as std::bad_alloc and comes back as E_OUTOFMEMORY.
    platform::InjectFault("MFCreateAttributes", 1, static_cast<uint32_t>(E_OUTOFMEMORY));
    hr = S_OK;
    try {
        winrt::make_self<AttributeObject>();
    } catch (...) {
        hr = winrt::to_hresult();
    }
    EXPECT_EQ(hr, E_OUTOFMEMORY);
}

}  // namespace
