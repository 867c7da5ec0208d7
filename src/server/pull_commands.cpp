// The pull-dll command: loads a media source library into this process, activates a slot's
// source through its class factory and pulls samples from its stream for a number of seconds.
#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>

#include <chrono>
#include <cstdint>
#include <cstdio>

#include <winrt/base.h>

#include "commands.h"
#include "helpers.h"

namespace {

using Clock = std::chrono::steady_clock;
using GetClassObjectFunction = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, LPVOID*);

// How often a wait for the next event looks again.
constexpr DWORD kEventPollMs = 1;

// The generator's next event, waited for until the deadline at most; a wait that reaches it gives
// HRESULT_FROM_WIN32(ERROR_TIMEOUT).
HRESULT NextEvent(IMFMediaEventGenerator* generator, Clock::time_point deadline,
                  winrt::com_ptr<IMFMediaEvent>& event) {
    for (;;) {
        const HRESULT hr = generator->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.put());
        if (hr != MF_E_NO_EVENTS_AVAILABLE)
            return hr;
        if (Clock::now() >= deadline)
            return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
        Sleep(kEventPollMs);
    }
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

}  // namespace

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
    for (int i = 0; i < 8 && !stream; ++i) {
        winrt::com_ptr<IMFMediaEvent> event;
        hr = NextEvent(source, streamDeadline, event);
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
        hr = NextEvent(stream.get(), deadline, event);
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
            std::fprintf(stderr, "LoadLibrary '%s' failed (error %lu)\n",
                         WideToUtf8(library_path).c_str(),
                         static_cast<unsigned long>(GetLastError()));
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
        }
    }
    MFShutdown();
    if (SUCCEEDED(com))
        CoUninitialize();
    return result;
}
