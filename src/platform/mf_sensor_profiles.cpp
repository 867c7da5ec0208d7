// Sensor profiles and profile collections (mfsensorgroup). A profile keeps its id, constraints,
// per-stream media type filters and blocked controls; IsMediaTypeSupported evaluates the filters.
#include "mf_internal.h"

#include <mfidl.h>
#include <platform/faults.h>
#include <platform/sensor_profiles.h>

#include <map>
#include <string>

namespace platform {
namespace {

// One condition of a media type filter: KEY OP VALUE, e.g. "FRT<=30,1"; an empty value matches
// every media type.
struct Condition {
    std::wstring key;
    std::wstring op;
    std::wstring value;
};
// A filter set "((c;c;...)(c;...))": a type passes when every condition of one group holds.
using FilterSet = std::vector<std::vector<Condition>>;

bool ParseCondition(const std::wstring& text, Condition* out) {
    size_t i = 0;
    while (i < text.size() && text[i] >= L'A' && text[i] <= L'Z')
        ++i;
    if (i == 0)
        return false;
    out->key = text.substr(0, i);
    for (const wchar_t* op : {L"==", L"!=", L"<=", L">=", L"<", L">"}) {
        size_t n = std::wcslen(op);
        if (text.compare(i, n, op) == 0) {
            out->op = op;
            out->value = text.substr(i + n);
            return true;
        }
    }
    return false;
}

bool ParseFilterSet(const std::wstring& text, FilterSet* out) {
    if (text.size() < 4 || text.front() != L'(' || text.back() != L')')
        return false;
    std::wstring inner = text.substr(1, text.size() - 2);
    size_t pos = 0;
    while (pos < inner.size()) {
        if (inner[pos] != L'(')
            return false;
        size_t close = inner.find(L')', pos);
        if (close == std::wstring::npos)
            return false;
        std::wstring group = inner.substr(pos + 1, close - pos - 1);
        if (group.find(L'(') != std::wstring::npos)
            return false;
        std::vector<Condition> conditions;
        size_t start = 0;
        for (;;) {
            size_t end = group.find(L';', start);
            Condition c;
            if (!ParseCondition(group.substr(start, end - start), &c))
                return false;
            conditions.push_back(c);
            if (end == std::wstring::npos)
                break;
            start = end + 1;
        }
        out->push_back(conditions);
        pos = close + 1;
    }
    return !out->empty();
}

// "a,b" as two numbers.
bool ParsePair(const std::wstring& text, UINT64* a, UINT64* b) {
    size_t comma = text.find(L',');
    if (comma == std::wstring::npos || comma == 0 || comma + 1 >= text.size())
        return false;
    wchar_t* end = nullptr;
    *a = std::wcstoull(text.c_str(), &end, 10);
    if (end != text.c_str() + comma)
        return false;
    *b = std::wcstoull(text.c_str() + comma + 1, &end, 10);
    return *end == 0;
}

template <class T>
bool Compare(const std::wstring& op, T left, T right) {
    if (op == L"==")
        return left == right;
    if (op == L"!=")
        return left != right;
    if (op == L"<=")
        return left <= right;
    if (op == L">=")
        return left >= right;
    if (op == L"<")
        return left < right;
    return left > right;
}

// A subtype as a braced GUID or a FourCC of the media subtype family.
bool ParseSubtype(const std::wstring& text, GUID* out) {
    if (text.size() == 4) {
        *out = MFVideoFormat_NV12;
        out->Data1 = static_cast<uint32_t>(text[0]) | static_cast<uint32_t>(text[1]) << 8 |
                     static_cast<uint32_t>(text[2]) << 16 | static_cast<uint32_t>(text[3]) << 24;
        return true;
    }
    return SUCCEEDED(CLSIDFromString(text.c_str(), out));
}

bool Holds(const Condition& c, IMFMediaType* type) {
    if (c.value.empty())
        return true;
    UINT64 a = 0, b = 0;
    if (c.key == L"RES") {
        UINT32 w = 0, h = 0;
        if (!ParsePair(c.value, &a, &b) ||
            FAILED(MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &w, &h)))
            return false;
        return Compare<UINT64>(c.op, w, a) && Compare<UINT64>(c.op, h, b);
    }
    if (c.key == L"FRT") {
        UINT32 n = 0, d = 0;
        if (!ParsePair(c.value, &a, &b) || b == 0 ||
            FAILED(MFGetAttributeRatio(type, MF_MT_FRAME_RATE, &n, &d)) || d == 0) {
            return false;
        }
        return Compare<UINT64>(c.op, static_cast<UINT64>(n) * b, a * d);  // n/d against a/b
    }
    if (c.key == L"SUT") {
        GUID wanted = GUID_NULL, subtype = GUID_NULL;
        if (!ParseSubtype(c.value, &wanted) || FAILED(type->GetGUID(MF_MT_SUBTYPE, &subtype)))
            return false;
        return c.op == L"==" ? subtype == wanted : c.op == L"!=" ? subtype != wanted : false;
    }
    return true;  // keys the stand-in does not know do not restrict
}

class SensorProfile : public ComObject<IMFSensorProfile> {
  public:
    SensorProfile(REFGUID type, UINT32 index, const wchar_t* constraints) {
        id_.Type = type;
        id_.Index = index;
        id_.Unused = 0;
        if (constraints)
            constraints_ = constraints;
    }

    STDMETHODIMP GetProfileId(SENSORPROFILEID* id) override {
        if (!id)
            return E_POINTER;
        *id = id_;
        return S_OK;
    }
    STDMETHODIMP AddProfileFilter(UINT32 stream, LPCWSTR filter) override {
        if (!filter)
            return E_INVALIDARG;
        FilterSet set;
        if (!ParseFilterSet(filter, &set))
            return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        filters_[stream].emplace_back(filter, std::move(set));
        return S_OK;
    }
    STDMETHODIMP IsMediaTypeSupported(UINT32 stream, IMFMediaType* type, BOOL* supported) override {
        if (!type || !supported)
            return E_POINTER;
        std::lock_guard lock(mutex_);
        auto it = filters_.find(stream);
        if (it == filters_.end()) {
            *supported = TRUE;  // no filter: nothing is excluded
            return S_OK;
        }
        bool any = false;
        for (const auto& [text, set] : it->second) {
            for (const auto& group : set) {
                bool all = true;
                for (const auto& condition : group)
                    all = all && Holds(condition, type);
                any = any || all;
            }
        }
        *supported = any;
        return S_OK;
    }
    STDMETHODIMP AddBlockedControl(LPCWSTR control) override {
        if (!control)
            return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        blocked_.emplace_back(control);
        return S_OK;
    }

    std::vector<std::wstring> Filters(UINT32 stream) {
        std::lock_guard lock(mutex_);
        std::vector<std::wstring> out;
        auto it = filters_.find(stream);
        if (it != filters_.end()) {
            for (const auto& entry : it->second)
                out.push_back(entry.first);
        }
        return out;
    }
    const std::wstring& constraints() const { return constraints_; }

  private:
    SENSORPROFILEID id_;
    std::wstring constraints_;
    std::mutex mutex_;
    std::map<UINT32, std::vector<std::pair<std::wstring, FilterSet>>> filters_;
    std::vector<std::wstring> blocked_;
};

bool SameId(const SENSORPROFILEID& a, const SENSORPROFILEID& b) {
    return a.Type == b.Type && a.Index == b.Index;
}

class SensorProfileCollection : public ComObject<IMFSensorProfileCollection> {
  public:
    STDMETHODIMP_(DWORD) GetProfileCount() override {
        std::lock_guard lock(mutex_);
        return static_cast<DWORD>(profiles_.size());
    }
    STDMETHODIMP GetProfile(DWORD index, IMFSensorProfile** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        std::lock_guard lock(mutex_);
        if (index >= profiles_.size())
            return E_INVALIDARG;
        *out = profiles_[index].get();
        (*out)->AddRef();
        return S_OK;
    }
    STDMETHODIMP AddProfile(IMFSensorProfile* profile) override {
        if (!profile)
            return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        profile->AddRef();
        profiles_.emplace_back(profile);
        return S_OK;
    }
    STDMETHODIMP FindProfile(SENSORPROFILEID* id, IMFSensorProfile** out) override {
        if (!id || !out)
            return E_POINTER;
        *out = nullptr;
        std::lock_guard lock(mutex_);
        for (const auto& profile : profiles_) {
            SENSORPROFILEID theirs;
            if (SUCCEEDED(profile->GetProfileId(&theirs)) && SameId(theirs, *id)) {
                *out = profile.get();
                (*out)->AddRef();
                return S_OK;
            }
        }
        return MF_E_NOT_FOUND;
    }
    STDMETHODIMP_(void) RemoveProfileByIndex(DWORD index) override {
        std::lock_guard lock(mutex_);
        if (index < profiles_.size())
            profiles_.erase(profiles_.begin() + index);
    }
    STDMETHODIMP_(void) RemoveProfile(SENSORPROFILEID* id) override {
        if (!id)
            return;
        std::lock_guard lock(mutex_);
        for (auto it = profiles_.begin(); it != profiles_.end(); ++it) {
            SENSORPROFILEID theirs;
            if (SUCCEEDED((*it)->GetProfileId(&theirs)) && SameId(theirs, *id)) {
                profiles_.erase(it);
                return;
            }
        }
    }

  private:
    std::mutex mutex_;
    std::vector<Ref<IMFSensorProfile>> profiles_;
};

}  // namespace

std::vector<std::wstring> SensorProfileFilters(IMFSensorProfile* profile, UINT32 stream) {
    auto* ours = dynamic_cast<SensorProfile*>(profile);
    return ours ? ours->Filters(stream) : std::vector<std::wstring>();
}

std::wstring SensorProfileConstraints(IMFSensorProfile* profile) {
    auto* ours = dynamic_cast<SensorProfile*>(profile);
    return ours ? ours->constraints() : std::wstring();
}

}  // namespace platform

using namespace platform;

HRESULT STDAPICALLTYPE MFCreateSensorProfile(REFGUID type, UINT32 index, LPCWSTR constraints,
                                             IMFSensorProfile** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (auto code = CheckFault("MFCreateSensorProfile"))
        return static_cast<HRESULT>(*code);
    if (!MfStarted())
        return MF_E_PLATFORM_NOT_INITIALIZED;
    auto* profile = new (std::nothrow) SensorProfile(type, index, constraints);
    if (!profile)
        return E_OUTOFMEMORY;
    *out = profile;
    return S_OK;
}

HRESULT STDAPICALLTYPE MFCreateSensorProfileCollection(IMFSensorProfileCollection** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (auto code = CheckFault("MFCreateSensorProfileCollection"))
        return static_cast<HRESULT>(*code);
    if (!MfStarted())
        return MF_E_PLATFORM_NOT_INITIALIZED;
    auto* collection = new (std::nothrow) SensorProfileCollection();
    if (!collection)
        return E_OUTOFMEMORY;
    *out = collection;
    return S_OK;
}
