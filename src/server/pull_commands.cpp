// The pull commands: pull activates a capture device through Media Foundation (the frame server
// and the registered media source do their real work) and reads its samples with a source reader;
// pull-dll loads a media source library into this process, activates a slot's source through its
// class factory and pulls samples from its stream. Both for a number of seconds, no wait longer
// than the time left.
#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <objbase.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <wil/resource.h>
#include <winrt/base.h>

#include "commands.h"
#include "helpers.h"
#include "virtual_camera.h"

namespace {

using Clock = std::chrono::steady_clock;
using GetClassObjectFunction = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, LPVOID*);

// How long the source's shutdown may take to answer a request still pending.
constexpr DWORD kAnswerAfterShutdownMs = 5000;

// The events of one generator, each taken with an asynchronous request whose callback signals an
// event object; the wait for it is bounded by a deadline. A request still pending when the waiting
// ends keeps this object in the generator's queue until the queue answers, at the latest when the
// generator shuts down; Settle waits for that answer.
class EventWaiter : public winrt::implements<EventWaiter, IMFAsyncCallback> {
  public:
    explicit EventWaiter(IMFMediaEventGenerator* generator)
        : signal_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
        generator_.copy_from(generator);
    }

    // The generator's next event, waited for until the deadline at most; a wait that reaches it
    // gives HRESULT_FROM_WIN32(ERROR_TIMEOUT) and leaves the request pending for the next call.
    HRESULT Next(Clock::time_point deadline, winrt::com_ptr<IMFMediaEvent>& event) {
        event = nullptr;
        if (!signal_)
            return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
        if (!pending_) {
            {
                std::lock_guard lock(mutex_);
                answering_ = generator_;
            }
            const HRESULT hr = generator_->BeginGetEvent(this, nullptr);
            if (FAILED(hr)) {
                std::lock_guard lock(mutex_);
                answering_ = nullptr;
                return hr;
            }
            pending_ = true;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const DWORD ms = static_cast<DWORD>(std::clamp<int64_t>(left.count(), 0, INFINITE - 1));
        const DWORD waited = WaitForSingleObject(signal_.get(), ms);
        if (waited == WAIT_TIMEOUT)
            return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
        if (waited != WAIT_OBJECT_0)
            return HRESULT_FROM_WIN32(GetLastError());
        pending_ = false;
        std::lock_guard lock(mutex_);
        event = std::move(event_);
        return status_;
    }

    // Once the generator has shut down: waits for the answer to a request still pending, and lets
    // go of the generator, the answer and the event object here, so that nothing of this object
    // is left for the callback's thread to do while the process ends. False when no answer came.
    bool Settle() {
        if (pending_ && WaitForSingleObject(signal_.get(), kAnswerAfterShutdownMs) != WAIT_OBJECT_0)
            return false;
        pending_ = false;
        winrt::com_ptr<IMFMediaEvent> event;
        {
            std::lock_guard lock(mutex_);
            event = std::move(event_);
        }
        generator_ = nullptr;
        signal_.reset();
        return true;
    }

    STDMETHODIMP GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
    // The last thing done here is the signal: the thread that waits for it may end the process.
    STDMETHODIMP Invoke(IMFAsyncResult* result) override {
        winrt::com_ptr<IMFMediaEventGenerator> generator;
        {
            std::lock_guard lock(mutex_);
            generator = std::move(answering_);
        }
        winrt::com_ptr<IMFMediaEvent> event;
        const HRESULT hr = generator ? generator->EndGetEvent(result, event.put()) : E_UNEXPECTED;
        generator = nullptr;
        {
            std::lock_guard lock(mutex_);
            status_ = hr;
            event_ = std::move(event);
        }
        SetEvent(signal_.get());
        return S_OK;
    }

  private:
    winrt::com_ptr<IMFMediaEventGenerator> generator_;  // the waiting thread's own
    wil::unique_handle signal_;                         // auto-reset: set once per answer
    bool pending_ = false;                              // the waiting thread's own
    std::mutex mutex_;
    // The callback's, while a request is pending.
    winrt::com_ptr<IMFMediaEventGenerator> answering_;
    HRESULT status_ = S_OK;
    winrt::com_ptr<IMFMediaEvent> event_;
};

// The event waiters of this process's pull, settled once its source has shut down.
std::vector<winrt::com_ptr<EventWaiter>>& EventWaiters() {
    static std::vector<winrt::com_ptr<EventWaiter>> waiters;
    return waiters;
}

winrt::com_ptr<EventWaiter> MakeEventWaiter(IMFMediaEventGenerator* generator) {
    auto waiter = winrt::make_self<EventWaiter>(generator);
    EventWaiters().push_back(waiter);
    return waiter;
}

// A waiter whose request stays unanswered is kept, for an answer that may still come.
void SettleEventWaiters() {
    for (winrt::com_ptr<EventWaiter>& waiter : EventWaiters()) {
        if (!waiter->Settle())
            waiter.detach();
    }
    EventWaiters().clear();
}

// The media stream of an MENewStream event, or null for any other event.
winrt::com_ptr<IMFMediaStream> NewStreamOf(IMFMediaEvent* event) {
    winrt::com_ptr<IMFMediaStream> stream;
    MediaEventType type = MEUnknown;
    if (FAILED(event->GetType(&type)) || type != MENewStream)
        return stream;
    PROPVARIANT value;
    PropVariantInit(&value);
    if (SUCCEEDED(event->GetValue(&value)) && value.vt == VT_UNKNOWN && value.punkVal)
        value.punkVal->QueryInterface(IID_PPV_ARGS(stream.put()));
    PropVariantClear(&value);
    return stream;
}

void PrintSummary(uint32_t frames, Clock::duration elapsed, uint32_t errors) {
    const double nanoseconds =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    const double seconds = nanoseconds / 1e9;
    const double rate = frames / (nanoseconds <= 0 ? 1.0 : seconds);
    std::printf("pulled %u frames in %.1fs (%.1f fps), errors=%u\n", frames, seconds, rate, errors);
}

// Synchronous reads of a source reader's first video stream, one at a time on a thread of their
// own, so that the wait for each can end with the time left. A read still running when the waiting
// ends is ended by shutting its media source down; the thread ends with the object.
class SampleReads {
  public:
    struct Result {
        HRESULT hr = S_OK;
        DWORD flags = 0;
        winrt::com_ptr<IMFSample> sample;
    };

    explicit SampleReads(IMFSourceReader* reader) : reader_(reader), worker_([this] { Run(); }) {}
    ~SampleReads() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        worker_.join();
    }
    SampleReads(const SampleReads&) = delete;
    SampleReads& operator=(const SampleReads&) = delete;

    // Starts one read and waits for it until the deadline; false when the deadline came first
    // (the read goes on).
    bool Read(Clock::time_point deadline, Result& result) {
        std::unique_lock lock(mutex_);
        requested_ = true;
        changed_.notify_all();
        if (!changed_.wait_until(lock, deadline, [this] { return done_; }))
            return false;
        done_ = false;
        result = std::move(result_);
        return true;
    }

  private:
    void Run() {
        const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return requested_ || quit_; });
            if (!requested_)
                break;
            requested_ = false;
            lock.unlock();
            Result result;
            DWORD stream = 0;
            LONGLONG timestamp = 0;
            result.hr = reader_->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, &stream,
                                            &result.flags, &timestamp, result.sample.put());
            lock.lock();
            result_ = std::move(result);
            done_ = true;
            changed_.notify_all();
        }
        lock.unlock();
        if (SUCCEEDED(com))
            CoUninitialize();
    }

    IMFSourceReader* reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool requested_ = false;
    bool done_ = false;
    bool quit_ = false;
    Result result_;
    std::thread worker_;  // last: starts once the members above exist
};

}  // namespace

int PullWithSourceReader(IMFMediaSource* source, int32_t seconds) {
    const Clock::duration duration = std::chrono::seconds(seconds);
    winrt::com_ptr<IMFSourceReader> reader;
    HRESULT hr = MFCreateSourceReaderFromMediaSource(source, nullptr, reader.put());
    std::printf("source reader: %s\n", HResultToString(static_cast<uint32_t>(hr)).c_str());
    std::fflush(stdout);
    if (FAILED(hr))
        return 1;

    winrt::com_ptr<IMFMediaType> type;
    if (SUCCEEDED(reader->GetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, type.put()))) {
        UINT64 size = 0;
        GUID subtype = GUID_NULL;
        type->GetUINT64(MF_MT_FRAME_SIZE, &size);
        type->GetGUID(MF_MT_SUBTYPE, &subtype);
        std::printf("negotiated %ux%u subtype %s\n", static_cast<unsigned>(size >> 32),
                    static_cast<unsigned>(size & 0xFFFFFFFFu),
                    WideToUtf8(GuidToString(subtype)).c_str());
        std::fflush(stdout);
    }

    uint32_t frames = 0;
    uint32_t errors = 0;
    bool read_pending = false;
    Clock::time_point start;
    {
        SampleReads reads(reader.get());
        start = Clock::now();
        const Clock::time_point deadline = start + duration;
        while (Clock::now() - start < duration) {
            SampleReads::Result result;
            if (!reads.Read(deadline, result)) {
                read_pending = true;
                break;
            }
            if (FAILED(result.hr)) {
                std::printf("ReadSample: %s\n",
                            HResultToString(static_cast<uint32_t>(result.hr)).c_str());
                errors = 1;
                break;
            }
            if (result.sample)
                ++frames;
            if (result.flags & MF_SOURCE_READERF_ENDOFSTREAM)
                break;
        }
        PrintSummary(frames, Clock::now() - start, errors);
        std::fflush(stdout);
        // A silent source still holds a read: shutting it down ends the read.
        if (read_pending)
            source->Shutdown();
    }
    return frames > 0 && errors == 0 ? 0 : 1;
}

int RunPull(const std::wstring& name, int32_t seconds) {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    HRESULT hr = MFStartup(MF_VERSION);
    if (FAILED(hr)) {
        std::fprintf(stderr, "MFStartup: %s\n", HResultToString(static_cast<uint32_t>(hr)).c_str());
        if (SUCCEEDED(com))
            CoUninitialize();
        return 1;
    }

    int result = 1;
    {
        winrt::com_ptr<IMFAttributes> attributes;
        IMFActivate** devices = nullptr;
        UINT32 count = 0;
        if (FAILED(MFCreateAttributes(attributes.put(), 1)) ||
            FAILED(attributes->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE,
                                       MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID)) ||
            FAILED(MFEnumDeviceSources(attributes.get(), &devices, &count))) {
            devices = nullptr;
            count = 0;
        }
        winrt::com_ptr<IMFMediaSource> source;
        for (UINT32 i = 0; i < count; ++i) {
            winrt::com_ptr<IMFActivate> device;
            device.attach(devices[i]);
            wchar_t* friendly = nullptr;
            UINT32 length = 0;
            if (source || FAILED(device->GetAllocatedString(MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME,
                                                            &friendly, &length))) {
                continue;
            }
            const std::wstring device_name(friendly, length);
            CoTaskMemFree(friendly);
            if (device_name.find(name) == std::wstring::npos)
                continue;
            hr = device->ActivateObject(IID_PPV_ARGS(source.put()));
            if (FAILED(hr))
                source = nullptr;
            std::printf("activate '%s': %s\n", WideToUtf8(device_name).c_str(),
                        HResultToString(static_cast<uint32_t>(hr)).c_str());
            std::fflush(stdout);
        }
        CoTaskMemFree(devices);
        if (!source) {
            std::fprintf(stderr, "no capture device matching '%s' (%u devices total)\n",
                         WideToUtf8(name).c_str(), static_cast<unsigned>(count));
        } else {
            result = PullWithSourceReader(source.get(), seconds);
            source->Shutdown();
        }
    }
    MFShutdown();
    if (SUCCEEDED(com))
        CoUninitialize();
    return result;
}

int PullFromMediaSource(IMFMediaSource* source, int32_t seconds) {
    const Clock::duration duration = std::chrono::seconds(seconds);

    winrt::com_ptr<IMFPresentationDescriptor> descriptor;
    HRESULT hr = source->CreatePresentationDescriptor(descriptor.put());
    if (FAILED(hr)) {
        std::fprintf(stderr, "CreatePresentationDescriptor: %s\n", HResultToString(hr).c_str());
        return 1;
    }
    DWORD streamCount = 0;
    descriptor->GetStreamDescriptorCount(&streamCount);
    for (DWORD i = 0; i < streamCount; ++i)
        descriptor->SelectStream(i);

    PROPVARIANT startPosition;
    PropVariantInit(&startPosition);
    hr = source->Start(descriptor.get(), nullptr, &startPosition);
    if (FAILED(hr)) {
        std::fprintf(stderr, "IMFMediaSource::Start: %s\n", HResultToString(hr).c_str());
        return 1;
    }

    // A source that stays silent cannot hold the command beyond its duration.
    winrt::com_ptr<IMFMediaStream> stream;
    const Clock::time_point streamDeadline = Clock::now() + duration;
    const auto sourceEvents = MakeEventWaiter(source);
    for (int i = 0; i < 8 && !stream; ++i) {
        winrt::com_ptr<IMFMediaEvent> event;
        hr = sourceEvents->Next(streamDeadline, event);
        if (FAILED(hr)) {
            std::fprintf(stderr, "source GetEvent: %s\n", HResultToString(hr).c_str());
            return 1;
        }
        stream = NewStreamOf(event.get());
    }
    if (!stream) {
        std::fprintf(stderr, "no MENewStream from source\n");
        return 1;
    }

    uint32_t frames = 0;
    uint32_t errors = 0;
    bool requested = false;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + duration;
    const auto streamEvents = MakeEventWaiter(stream.get());
    while (Clock::now() - start < duration) {
        if (!requested) {
            hr = stream->RequestSample(nullptr);
            if (FAILED(hr)) {
                std::fprintf(stderr, "RequestSample: %s\n", HResultToString(hr).c_str());
                errors = 1;
                break;
            }
            requested = true;
        }
        winrt::com_ptr<IMFMediaEvent> event;
        hr = streamEvents->Next(deadline, event);
        if (hr == HRESULT_FROM_WIN32(ERROR_TIMEOUT))
            break;
        if (FAILED(hr)) {
            std::fprintf(stderr, "stream GetEvent: %s\n", HResultToString(hr).c_str());
            errors = 1;
            break;
        }
        MediaEventType type = MEUnknown;
        if (SUCCEEDED(event->GetType(&type)) && type == MEMediaSample) {
            ++frames;
            requested = false;
        }
    }
    PrintSummary(frames, Clock::now() - start, errors);
    PropVariantClear(&startPosition);
    return frames > 0 && errors == 0 ? 0 : 1;
}

int RunPullDll(const std::wstring& library_path, int32_t slot, int32_t seconds) {
    if (static_cast<uint32_t>(slot) > static_cast<uint32_t>(SlotCount - 1)) {
        std::fprintf(stderr, "slot must be 0..%d\n", SlotCount - 1);
        return 1;
    }
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    HRESULT hr = MFStartup(MF_VERSION);
    if (FAILED(hr)) {
        std::fprintf(stderr, "MFStartup: %s\n", HResultToString(hr).c_str());
        if (SUCCEEDED(com))
            CoUninitialize();
        return 1;
    }

    int result = 1;
    {
        winrt::com_ptr<IClassFactory> factory;
        winrt::com_ptr<IMFActivate> activator;
        winrt::com_ptr<IMFMediaSource> source;
        // The library stays loaded until the process ends.
        HMODULE library = LoadLibraryW(library_path.c_str());
        FARPROC entry = library ? GetProcAddress(library, "DllGetClassObject") : nullptr;
        if (!library) {
            std::fprintf(stderr, "LoadLibrary '%s' failed (error %u)\n",
                         WideToUtf8(library_path).c_str(), static_cast<unsigned>(GetLastError()));
        } else if (!entry) {
            std::fprintf(stderr, "DllGetClassObject not exported\n");
        } else if (FAILED(hr = reinterpret_cast<GetClassObjectFunction>(
                              reinterpret_cast<void (*)()>(entry))(SlotClsids[slot],
                                                                   IID_PPV_ARGS(factory.put())))) {
            std::fprintf(stderr, "DllGetClassObject: %s\n", HResultToString(hr).c_str());
        } else if (FAILED(hr = factory->CreateInstance(nullptr, IID_PPV_ARGS(activator.put())))) {
            std::fprintf(stderr, "CreateInstance: %s\n", HResultToString(hr).c_str());
        } else if (FAILED(hr = activator->ActivateObject(IID_PPV_ARGS(source.put())))) {
            std::fprintf(stderr, "ActivateObject: %s\n", HResultToString(hr).c_str());
        } else {
            std::printf("activated slot %d from '%s'\n", slot, WideToUtf8(library_path).c_str());
            std::fflush(stdout);
            result = PullFromMediaSource(source.get(), seconds);
            source->Shutdown();
            SettleEventWaiters();
        }
    }
    MFShutdown();
    if (SUCCEEDED(com))
        CoUninitialize();
    return result;
}
