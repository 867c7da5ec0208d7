// A small media source library for the frame server's tests: one NV12 stream whose frames count
// (the first 8 bytes of each frame hold its number, every other byte its low byte), made for any
// class id. Each call a host makes is appended to the file FRAME_TEST_SOURCE_LOG names, as
// "<pid> <call>". What a class id does differently comes from the text value "FrameTestSource" of
// its class key (current user), options separated by ';':
//   getclassobject=<hr>, createinstance=<hr>, activate=<hr>  that step fails with the HRESULT
//   unshared                 the stream is not FRAMESERVER_SHARED
//   allocator=own            the source makes its own samples (UsesCustomAllocator)
//   fps=<n>, size=<w>x<h>    frame rate (default 100) and size (default 64x48)
//   slow=<ms>                ActivateObject takes that long
//   busy=<ms>                DllCanUnloadNow answers S_FALSE for that long after DetachObject
#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <winreg.h>
#include <winrt/base.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace {

std::atomic<long> g_objects{0};
// Until then (steady clock, ms) the library does not agree to be unloaded.
std::atomic<long long> g_busy_until{0};

long long SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Record(const std::string& what) {
    const char* path = std::getenv("FRAME_TEST_SOURCE_LOG");
    if (!path)
        return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%d %s\n", static_cast<int>(GetCurrentProcessId()), what.c_str());
        std::fclose(f);
    }
}

std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(hr));
    return text;
}

struct Options {
    HRESULT get_class_object = S_OK;
    HRESULT create_instance = S_OK;
    HRESULT activate = S_OK;
    bool shared = true;
    bool own_allocator = false;
    UINT32 fps = 100;
    UINT32 width = 64;
    UINT32 height = 48;
    int slow_ms = 0;
    int busy_ms = 0;
};

Options ReadOptions(REFCLSID clsid) {
    Options options;
    wchar_t id[64];
    StringFromGUID2(clsid, id, 64);
    std::wstring key = std::wstring(L"Software\\Classes\\CLSID\\") + id;
    wchar_t text[512] = {};
    DWORD size = 511 * 2;  // the registry counts two bytes a unit
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), L"FrameTestSource", RRF_RT_REG_SZ, nullptr,
                     text, &size) != ERROR_SUCCESS) {
        return options;
    }
    std::string all;
    for (const wchar_t* p = text; *p; ++p)
        all.push_back(static_cast<char>(*p));
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find(';', start);
        if (end == std::string::npos)
            end = all.size();
        std::string item = all.substr(start, end - start);
        size_t eq = item.find('=');
        std::string name = item.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        auto code = [&] { return static_cast<HRESULT>(std::strtoul(value.c_str(), nullptr, 0)); };
        if (name == "getclassobject")
            options.get_class_object = code();
        else if (name == "createinstance")
            options.create_instance = code();
        else if (name == "activate")
            options.activate = code();
        else if (name == "unshared")
            options.shared = false;
        else if (name == "allocator" && value == "own")
            options.own_allocator = true;
        else if (name == "fps")
            options.fps = static_cast<UINT32>(std::atoi(value.c_str()));
        else if (name == "size")
            std::sscanf(value.c_str(), "%ux%u", &options.width, &options.height);
        else if (name == "slow")
            options.slow_ms = std::atoi(value.c_str());
        else if (name == "busy")
            options.busy_ms = std::atoi(value.c_str());
        start = end + 1;
    }
    return options;
}

// Reference counting and identity for the objects below.
template <class Self, class Primary>
class Object : public Primary {
  public:
    Object() { ++g_objects; }
    virtual ~Object() { --g_objects; }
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

// The event queue of the source or the stream, gone at shutdown, and the four event-generator
// methods over it; the first asynchronous read is recorded as "<who> BeginGetEvent".
class Events {
  public:
    explicit Events(const char* who) : who_(who) {}
    HRESULT Create() { return MFCreateEventQueue(queue_.put()); }
    // Null once shut down.
    winrt::com_ptr<IMFMediaEventQueue> Queue() {
        std::lock_guard lock(mutex_);
        return queue_;
    }
    void Shutdown() {
        std::lock_guard lock(mutex_);
        if (queue_)
            queue_->Shutdown();
        queue_ = nullptr;
    }
    HRESULT Get(DWORD flags, IMFMediaEvent** event) {
        auto queue = Queue();
        return queue ? queue->GetEvent(flags, event) : MF_E_SHUTDOWN;
    }
    HRESULT Begin(IMFAsyncCallback* callback, IUnknown* state) {
        auto queue = Queue();
        if (queue && !asked_.exchange(true))
            Record(std::string(who_) + " BeginGetEvent");
        return queue ? queue->BeginGetEvent(callback, state) : MF_E_SHUTDOWN;
    }
    HRESULT End(IMFAsyncResult* result, IMFMediaEvent** event) {
        auto queue = Queue();
        return queue ? queue->EndGetEvent(result, event) : MF_E_SHUTDOWN;
    }
    HRESULT Put(MediaEventType type, HRESULT status = S_OK, const PROPVARIANT* value = nullptr) {
        auto queue = Queue();
        return queue ? queue->QueueEventParamVar(type, GUID_NULL, status, value) : MF_E_SHUTDOWN;
    }

  private:
    const char* const who_;
    std::mutex mutex_;
    winrt::com_ptr<IMFMediaEventQueue> queue_;
    std::atomic<bool> asked_{false};
};

class Stream;

class Source : public Object<Source, IMFMediaSourceEx>, public IMFSampleAllocatorControl {
  public:
    explicit Source(const Options& options) : options_(options) {}
    HRESULT Initialize();
    std::mutex& mutex() { return mutex_; }
    IMFVideoSampleAllocatorEx* allocator() const { return allocator_.get(); }

    ULONG STDMETHODCALLTYPE AddRef() override { return Object::AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return Object::Release(); }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid == __uuidof(IUnknown) || riid == __uuidof(IMFMediaEventGenerator) ||
            riid == __uuidof(IMFMediaSource) || riid == __uuidof(IMFMediaSourceEx)) {
            *ppv = static_cast<IMFMediaSourceEx*>(this);
        } else if (riid == __uuidof(IMFSampleAllocatorControl)) {
            *ppv = static_cast<IMFSampleAllocatorControl*>(this);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }

    STDMETHODIMP GetEvent(DWORD flags, IMFMediaEvent** event) override {
        return events_.Get(flags, event);
    }
    STDMETHODIMP BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override {
        return events_.Begin(callback, state);
    }
    STDMETHODIMP EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override {
        return events_.End(result, event);
    }
    STDMETHODIMP QueueEvent(MediaEventType type, REFGUID, HRESULT status,
                            const PROPVARIANT* value) override {
        return events_.Put(type, status, value);
    }
    STDMETHODIMP GetCharacteristics(DWORD* characteristics) override {
        Record("GetCharacteristics");
        *characteristics = MFMEDIASOURCE_IS_LIVE;
        return S_OK;
    }
    STDMETHODIMP CreatePresentationDescriptor(IMFPresentationDescriptor** out) override {
        Record("CreatePresentationDescriptor");
        std::lock_guard lock(mutex_);
        return descriptor_ ? descriptor_->Clone(out) : MF_E_SHUTDOWN;
    }
    STDMETHODIMP Start(IMFPresentationDescriptor* descriptor, const GUID*,
                       const PROPVARIANT*) override;
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override { return MF_E_INVALID_STATE_TRANSITION; }
    STDMETHODIMP Shutdown() override;
    STDMETHODIMP GetSourceAttributes(IMFAttributes** out) override {
        Record("GetSourceAttributes");
        attributes_->AddRef();
        *out = attributes_.get();
        return S_OK;
    }
    STDMETHODIMP GetStreamAttributes(DWORD id, IMFAttributes** out) override;
    STDMETHODIMP SetD3DManager(IUnknown*) override { return S_OK; }

    STDMETHODIMP SetDefaultAllocator(DWORD id, IUnknown* allocator) override {
        Record("SetDefaultAllocator " + std::to_string(id));
        std::lock_guard lock(mutex_);
        return allocator->QueryInterface(IID_PPV_ARGS(allocator_.put()));
    }
    STDMETHODIMP GetAllocatorUsage(DWORD id, DWORD* input, MFSampleAllocatorUsage* usage) override {
        Record("GetAllocatorUsage " + std::to_string(id));
        if (id != 0)
            return E_INVALIDARG;
        *input = id;
        *usage = options_.own_allocator ? MFSampleAllocatorUsage_UsesCustomAllocator
                                        : MFSampleAllocatorUsage_UsesProvidedAllocator;
        return S_OK;
    }

    const Options options_;

  private:
    ~Source() override;

    std::mutex mutex_;
    Events events_{"source"};
    winrt::com_ptr<IMFPresentationDescriptor> descriptor_;
    winrt::com_ptr<IMFAttributes> attributes_;
    winrt::com_ptr<IMFVideoSampleAllocatorEx> allocator_;
    Stream* stream_ = nullptr;  // counted
};

class Stream : public Object<Stream, IMFMediaStream2> {
  public:
    Stream(Source* source, IMFStreamDescriptor* descriptor, const Options& options)
        : options_(options) {
        source_.copy_from(source);
        descriptor_.copy_from(descriptor);
    }
    HRESULT Initialize() { return events_.Create(); }
    HRESULT Run(bool record);  // start the worker
    HRESULT Halt();            // stop the worker, MEStreamStopped
    void Close();              // at the source's shutdown
    bool running() {
        std::lock_guard lock(mutex_);
        return running_;
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid == __uuidof(IUnknown) || riid == __uuidof(IMFMediaEventGenerator) ||
            riid == __uuidof(IMFMediaStream) || riid == __uuidof(IMFMediaStream2)) {
            *ppv = static_cast<IMFMediaStream2*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    STDMETHODIMP GetEvent(DWORD flags, IMFMediaEvent** event) override {
        return events_.Get(flags, event);
    }
    STDMETHODIMP BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override {
        return events_.Begin(callback, state);
    }
    STDMETHODIMP EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override {
        return events_.End(result, event);
    }
    STDMETHODIMP QueueEvent(MediaEventType type, REFGUID, HRESULT status,
                            const PROPVARIANT* value) override {
        return events_.Put(type, status, value);
    }
    STDMETHODIMP GetMediaSource(IMFMediaSource** out) override {
        std::lock_guard lock(mutex_);
        if (!source_)
            return MF_E_SHUTDOWN;
        source_->AddRef();
        *out = source_.get();
        return S_OK;
    }
    STDMETHODIMP GetStreamDescriptor(IMFStreamDescriptor** out) override {
        std::lock_guard lock(mutex_);
        if (!descriptor_)
            return MF_E_SHUTDOWN;
        descriptor_->AddRef();
        *out = descriptor_.get();
        return S_OK;
    }
    STDMETHODIMP RequestSample(IUnknown* token) override {
        std::lock_guard lock(mutex_);
        if (!descriptor_)
            return MF_E_SHUTDOWN;
        if (!seen_request_) {
            seen_request_ = true;
            Record(token ? "RequestSample token" : "RequestSample null");
        }
        if (!running_)
            return S_OK;  // dropped
        if (token)
            token->AddRef();
        tokens_.push_back(token);
        wake_.notify_all();
        return S_OK;
    }
    STDMETHODIMP SetStreamState(MF_STREAM_STATE value) override {
        Record("SetStreamState " + std::to_string(static_cast<int>(value)));
        if (value == MF_STREAM_STATE_RUNNING)
            return running() ? S_OK : Run(false);
        if (value == MF_STREAM_STATE_STOPPED)
            return running() ? Halt() : S_OK;
        return MF_E_INVALID_STATE_TRANSITION;
    }
    STDMETHODIMP GetStreamState(MF_STREAM_STATE* value) override {
        *value = running() ? MF_STREAM_STATE_RUNNING : MF_STREAM_STATE_STOPPED;
        return S_OK;
    }

  private:
    ~Stream() override { StopWorker(); }
    void StopWorker();
    void Work();
    void Deliver(IUnknown* token, uint64_t number);

    const Options options_;
    std::mutex mutex_;
    std::condition_variable wake_;
    winrt::com_ptr<Source> source_;
    winrt::com_ptr<IMFStreamDescriptor> descriptor_;
    Events events_{"stream"};
    std::deque<IUnknown*> tokens_;
    winrt::com_ptr<IMFVideoSampleAllocatorEx> allocator_own_;  // in use while running
    std::thread worker_;
    bool running_ = false;
    bool seen_request_ = false;
    uint64_t frames_ = 0;
};

// ---------------------------------------------------------------- source

HRESULT Source::Initialize() {
    HRESULT hr = events_.Create();
    if (SUCCEEDED(hr))
        hr = MFCreateAttributes(attributes_.put(), 1);
    if (SUCCEEDED(hr))
        hr = attributes_->SetString(MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME, L"frame test source");
    winrt::com_ptr<IMFMediaType> type;
    if (SUCCEEDED(hr))
        hr = MFCreateMediaType(type.put());
    if (SUCCEEDED(hr))
        hr = type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    if (SUCCEEDED(hr))
        hr = type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
    if (SUCCEEDED(hr))
        hr = MFSetAttributeSize(type.get(), MF_MT_FRAME_SIZE, options_.width, options_.height);
    if (SUCCEEDED(hr))
        hr = MFSetAttributeRatio(type.get(), MF_MT_FRAME_RATE, options_.fps, 1);
    if (SUCCEEDED(hr))
        hr = type->SetUINT32(MF_MT_DEFAULT_STRIDE, options_.width);
    winrt::com_ptr<IMFStreamDescriptor> descriptor;
    IMFMediaType* types[] = {type.get()};
    if (SUCCEEDED(hr))
        hr = MFCreateStreamDescriptor(0, 1, types, descriptor.put());
    winrt::com_ptr<IMFMediaTypeHandler> handler;
    if (SUCCEEDED(hr))
        hr = descriptor->GetMediaTypeHandler(handler.put());
    if (SUCCEEDED(hr))
        hr = handler->SetCurrentMediaType(type.get());
    IMFStreamDescriptor* descriptors[] = {descriptor.get()};
    if (SUCCEEDED(hr))
        hr = MFCreatePresentationDescriptor(1, descriptors, descriptor_.put());
    if (FAILED(hr))
        return hr;
    stream_ = new Stream(this, descriptor.get(), options_);
    return stream_->Initialize();
}

Source::~Source() {
    if (stream_)
        stream_->Release();
}

HRESULT Source::GetStreamAttributes(DWORD id, IMFAttributes** out) {
    Record("GetStreamAttributes " + std::to_string(id));
    if (id != 0)
        return E_INVALIDARG;
    HRESULT hr = MFCreateAttributes(out, 4);
    if (SUCCEEDED(hr))
        hr = (*out)->SetUINT32(MF_DEVICESTREAM_FRAMESERVER_SHARED, options_.shared ? 1 : 0);
    if (SUCCEEDED(hr))
        hr = (*out)->SetUINT32(MF_DEVICESTREAM_STREAM_ID, 0);
    return hr;
}

HRESULT Source::Start(IMFPresentationDescriptor* descriptor, const GUID*, const PROPVARIANT*) {
    Record("Start");
    BOOL selected = FALSE;
    winrt::com_ptr<IMFStreamDescriptor> ignored;
    HRESULT hr = descriptor->GetStreamDescriptorByIndex(0, &selected, ignored.put());
    if (FAILED(hr))
        return hr;
    winrt::com_ptr<IMFMediaEventQueue> queue = events_.Queue();
    if (!queue)
        return MF_E_SHUTDOWN;
    {
        std::lock_guard lock(mutex_);
        selected ? descriptor_->SelectStream(0) : descriptor_->DeselectStream(0);
    }
    if (selected && !stream_->running()) {
        queue->QueueEventParamUnk(MENewStream, GUID_NULL, S_OK,
                                  static_cast<IMFMediaStream*>(stream_));
        hr = stream_->Run(true);
    } else if (!selected && stream_->running()) {
        hr = stream_->Halt();
    }
    if (FAILED(hr))
        return hr;
    return events_.Put(MESourceStarted);
}

HRESULT Source::Stop() {
    Record("Stop");
    if (!events_.Queue())
        return MF_E_SHUTDOWN;
    HRESULT hr = stream_->Halt();
    if (FAILED(hr))
        return hr;
    return events_.Put(MESourceStopped);
}

HRESULT Source::Shutdown() {
    Record("Shutdown");
    if (!events_.Queue())
        return MF_E_SHUTDOWN;
    events_.Shutdown();
    {
        std::lock_guard lock(mutex_);
        descriptor_ = nullptr;
        allocator_ = nullptr;
    }
    stream_->Close();
    return S_OK;
}

// ---------------------------------------------------------------- stream

HRESULT Stream::Run(bool record) {
    if (record)
        Record("stream start");
    StopWorker();
    winrt::com_ptr<IMFVideoSampleAllocatorEx> allocator;
    {
        std::lock_guard lock(source_->mutex());
        allocator.copy_from(source_->allocator());
    }
    if (!allocator) {
        if (!options_.own_allocator)
            return MF_E_INVALIDREQUEST;  // a host that gave no allocator
        HRESULT hr = MFCreateVideoSampleAllocatorEx(IID_PPV_ARGS(allocator.put()));
        if (FAILED(hr))
            return hr;
    }
    winrt::com_ptr<IMFMediaTypeHandler> handler;
    winrt::com_ptr<IMFMediaType> type;
    HRESULT hr = descriptor_->GetMediaTypeHandler(handler.put());
    if (SUCCEEDED(hr))
        hr = handler->GetCurrentMediaType(type.put());
    if (SUCCEEDED(hr))
        hr = allocator->InitializeSampleAllocator(10, type.get());
    if (FAILED(hr))
        return hr;
    std::lock_guard lock(mutex_);
    if (!events_.Queue())
        return MF_E_SHUTDOWN;
    allocator_own_.copy_from(allocator.get());
    running_ = true;
    events_.Put(MEStreamStarted);
    worker_ = std::thread([this] { Work(); });
    return S_OK;
}

HRESULT Stream::Halt() {
    StopWorker();
    return events_.Put(MEStreamStopped);
}

void Stream::StopWorker() {
    std::thread worker;
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        for (IUnknown* token : tokens_) {
            if (token)
                token->Release();
        }
        tokens_.clear();
        wake_.notify_all();
        worker.swap(worker_);
    }
    if (worker.joinable())
        worker.join();
}

void Stream::Close() {
    StopWorker();
    events_.Shutdown();
    std::lock_guard lock(mutex_);
    descriptor_ = nullptr;
    source_ = nullptr;
    allocator_own_ = nullptr;
}

void Stream::Work() {
    const LONGLONG period = 10000000 / std::max<UINT32>(options_.fps, 1);
    LONGLONG next = MFGetSystemTime();
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return !running_ || !tokens_.empty(); });
        if (!running_)
            return;
        IUnknown* token = tokens_.front();
        tokens_.pop_front();
        uint64_t number = frames_++;
        lock.unlock();
        LONGLONG now = MFGetSystemTime();
        if (next > now)
            std::this_thread::sleep_for(std::chrono::microseconds((next - now) / 10));
        next = std::max(next + period, MFGetSystemTime());
        Deliver(token, number);
        if (token)
            token->Release();
        lock.lock();
    }
}

void Stream::Deliver(IUnknown* token, uint64_t number) {
    winrt::com_ptr<IMFVideoSampleAllocatorEx> allocator;
    winrt::com_ptr<IMFMediaEventQueue> queue = events_.Queue();
    {
        std::lock_guard lock(mutex_);
        allocator.copy_from(allocator_own_.get());
    }
    if (!allocator || !queue)
        return;
    winrt::com_ptr<IMFSample> sample;
    winrt::com_ptr<IMFMediaBuffer> buffer;
    winrt::com_ptr<IMF2DBuffer2> buffer2d;
    if (FAILED(allocator->AllocateSample(sample.put())) ||
        FAILED(sample->GetBufferByIndex(0, buffer.put())) ||
        FAILED(buffer->QueryInterface(IID_PPV_ARGS(buffer2d.put())))) {
        return;
    }
    BYTE* scanline0 = nullptr;
    BYTE* start = nullptr;
    LONG pitch = 0;
    DWORD length = 0;
    if (FAILED(buffer2d->Lock2DSize(MF2DBuffer_LockFlags_Write, &scanline0, &pitch, &start,
                                    &length))) {
        return;
    }
    std::memset(start, static_cast<int>(number & 0xFF), length);
    std::memcpy(scanline0, &number, sizeof(number));
    buffer2d->Unlock2D();
    buffer->SetCurrentLength(options_.width * options_.height * 3 / 2);
    sample->SetSampleTime(MFGetSystemTime());
    sample->SetSampleDuration(10000000 / std::max<UINT32>(options_.fps, 1));
    sample->SetUINT32(MFSampleExtension_CleanPoint, 1);
    sample->SetUINT64(MFSampleExtension_Discontinuity, number);  // the number, to check
    if (token)
        sample->SetUnknown(MFSampleExtension_Token, token);
    queue->QueueEventParamUnk(MEMediaSample, GUID_NULL, S_OK, sample.get());
}

// ---------------------------------------------------------------- activation and factory

class Activate : public Object<Activate, IMFActivate> {
  public:
    Activate(const Options& options) : options_(options) { MFCreateAttributes(store_.put(), 0); }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid == __uuidof(IUnknown) || riid == __uuidof(IMFAttributes) ||
            riid == __uuidof(IMFActivate)) {
            *ppv = static_cast<IMFActivate*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    STDMETHODIMP ActivateObject(REFIID riid, void** ppv) override {
        Record("ActivateObject");
        std::this_thread::sleep_for(std::chrono::milliseconds(options_.slow_ms));
        if (FAILED(options_.activate))
            return options_.activate;
        std::lock_guard lock(mutex_);
        if (!source_) {
            auto* source = new Source(options_);
            HRESULT hr = source->Initialize();
            if (FAILED(hr)) {
                source->Shutdown();
                source->Release();
                return hr;
            }
            source_.copy_from(source);
            source->Release();
        }
        return source_->QueryInterface(riid, ppv);
    }
    STDMETHODIMP ShutdownObject() override {
        Record("ShutdownObject");
        return S_OK;
    }
    STDMETHODIMP DetachObject() override {
        Record("DetachObject");
        g_busy_until = SteadyMs() + options_.busy_ms;
        std::lock_guard lock(mutex_);
        source_ = nullptr;
        return S_OK;
    }

    // clang-format off
#define FORWARD(name, params, args) STDMETHODIMP name params override { return store_->name args; }
    FORWARD(GetItem, (REFGUID k, PROPVARIANT* v), (k, v))
    FORWARD(GetItemType, (REFGUID k, MF_ATTRIBUTE_TYPE* t), (k, t))
    FORWARD(CompareItem, (REFGUID k, REFPROPVARIANT v, BOOL* r), (k, v, r))
    FORWARD(Compare, (IMFAttributes* a, MF_ATTRIBUTES_MATCH_TYPE m, BOOL* r), (a, m, r))
    FORWARD(GetUINT32, (REFGUID k, UINT32* v), (k, v))
    FORWARD(GetUINT64, (REFGUID k, UINT64* v), (k, v))
    FORWARD(GetDouble, (REFGUID k, double* v), (k, v))
    FORWARD(GetGUID, (REFGUID k, GUID* v), (k, v))
    FORWARD(GetStringLength, (REFGUID k, UINT32* n), (k, n))
    FORWARD(GetString, (REFGUID k, LPWSTR b, UINT32 s, UINT32* n), (k, b, s, n))
    FORWARD(GetAllocatedString, (REFGUID k, LPWSTR* v, UINT32* n), (k, v, n))
    FORWARD(GetBlobSize, (REFGUID k, UINT32* n), (k, n))
    FORWARD(GetBlob, (REFGUID k, UINT8* b, UINT32 s, UINT32* n), (k, b, s, n))
    FORWARD(GetAllocatedBlob, (REFGUID k, UINT8** b, UINT32* n), (k, b, n))
    FORWARD(GetUnknown, (REFGUID k, REFIID i, LPVOID* p), (k, i, p))
    FORWARD(SetItem, (REFGUID k, REFPROPVARIANT v), (k, v))
    FORWARD(DeleteItem, (REFGUID k), (k))
    FORWARD(DeleteAllItems, (), ())
    FORWARD(SetUINT32, (REFGUID k, UINT32 v), (k, v))
    FORWARD(SetUINT64, (REFGUID k, UINT64 v), (k, v))
    FORWARD(SetDouble, (REFGUID k, double v), (k, v))
    FORWARD(SetGUID, (REFGUID k, REFGUID v), (k, v))
    FORWARD(SetString, (REFGUID k, LPCWSTR v), (k, v))
    FORWARD(SetBlob, (REFGUID k, const UINT8* b, UINT32 s), (k, b, s))
    FORWARD(SetUnknown, (REFGUID k, IUnknown* v), (k, v))
    FORWARD(LockStore, (), ())
    FORWARD(UnlockStore, (), ())
    FORWARD(GetCount, (UINT32* n), (n))
    FORWARD(GetItemByIndex, (UINT32 i, GUID* k, PROPVARIANT* v), (i, k, v))
    FORWARD(CopyAllItems, (IMFAttributes* d), (d))
#undef FORWARD
    // clang-format on

  private:
    const Options options_;
    winrt::com_ptr<IMFAttributes> store_;
    std::mutex mutex_;
    winrt::com_ptr<Source> source_;
};

class Factory : public Object<Factory, IClassFactory> {
  public:
    explicit Factory(const Options& options) : options_(options) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid == __uuidof(IUnknown) || riid == __uuidof(IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        Record("CreateInstance");
        *ppv = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        if (FAILED(options_.create_instance))
            return options_.create_instance;
        auto* activate = new Activate(options_);
        HRESULT hr = activate->QueryInterface(riid, ppv);
        activate->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }

  private:
    const Options options_;
};

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH)
        Record("DllMain attach");
    if (reason == DLL_PROCESS_DETACH)
        Record("DllMain detach");
    return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv) {
    wchar_t id[64];
    StringFromGUID2(clsid, id, 64);
    std::string text;
    for (const wchar_t* p = id; *p; ++p)
        text.push_back(static_cast<char>(*p));
    Record("DllGetClassObject " + text);
    *ppv = nullptr;
    Options options = ReadOptions(clsid);
    if (FAILED(options.get_class_object))
        return options.get_class_object;
    auto* factory = new Factory(options);
    HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() {
    HRESULT hr = g_objects.load() == 0 && SteadyMs() >= g_busy_until ? S_OK : S_FALSE;
    Record("DllCanUnloadNow " + Hex(hr));
    return hr;
}
