// A host of the built talmox_source library for tests: loads it as the camera frame server does
// (LoadLibraryW of the file next to talmox, the four exports by name), activates a slot's source
// through its class factory, starts it and pulls samples, and collects the library's log lines
// from the debugger output.
#pragma once

#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>

#include <winrt/base.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "debug_lines.h"
#include "helpers.h"
#include "slot_clsids.h"
#include "test_support.h"

namespace test {

using GetClassObjectFunction = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, LPVOID*);
using PlainEntryFunction = HRESULT(STDAPICALLTYPE*)();

// The built library, where an installed system keeps it: next to the talmox program.
inline std::string SourceLibraryPath() {
    return BuiltProgram("talmox_source.dll");
}

// The loaded library and its exports; unloaded at the end of its scope unless released.
class SourceLibrary {
  public:
    explicit SourceLibrary(const std::string& path = SourceLibraryPath()) {
        module_ = LoadLibraryW(Utf8ToWide(path).c_str());
        EXPECT_NE(module_, nullptr) << path << " error " << GetLastError();
        if (!module_)
            return;
        getClassObject = reinterpret_cast<GetClassObjectFunction>(
            reinterpret_cast<void (*)()>(GetProcAddress(module_, "DllGetClassObject")));
        canUnloadNow = Plain("DllCanUnloadNow");
        registerServer = Plain("DllRegisterServer");
        unregisterServer = Plain("DllUnregisterServer");
        EXPECT_TRUE(getClassObject && canUnloadNow && registerServer && unregisterServer);
    }
    // Unloads only a library that nothing uses any more (else its threads would run on unmapped
    // code), and fails the test when something is left.
    ~SourceLibrary() {
        if (!canUnloadNow)
            return;
        EXPECT_EQ(canUnloadNow(), S_OK) << "objects of the library are still alive";
        if (canUnloadNow() == S_OK)
            Unload();
    }
    SourceLibrary(const SourceLibrary&) = delete;
    SourceLibrary& operator=(const SourceLibrary&) = delete;

    bool loaded() const { return getClassObject != nullptr; }
    HMODULE module() const { return module_; }
    void Unload() {
        if (module_)
            FreeLibrary(module_);
        module_ = nullptr;
    }

    GetClassObjectFunction getClassObject = nullptr;
    PlainEntryFunction canUnloadNow = nullptr;
    PlainEntryFunction registerServer = nullptr;
    PlainEntryFunction unregisterServer = nullptr;

  private:
    PlainEntryFunction Plain(const char* name) {
        return reinterpret_cast<PlainEntryFunction>(
            reinterpret_cast<void (*)()>(GetProcAddress(module_, name)));
    }

    HMODULE module_ = nullptr;
};

// COM (multithreaded) and Media Foundation on the calling thread for the scope.
class MfSession {
  public:
    MfSession() {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(MFStartup(MF_VERSION), S_OK);
    }
    ~MfSession() {
        MFShutdown();
        CoUninitialize();
    }
    MfSession(const MfSession&) = delete;
    MfSession& operator=(const MfSession&) = delete;
};

// A slot's activator and its source, made as the frame server makes them.
struct SlotSource {
    winrt::com_ptr<IMFActivate> activator;
    winrt::com_ptr<IMFMediaSourceEx> source;

    HRESULT Activate(SourceLibrary& library, int slot) {
        winrt::com_ptr<IClassFactory> factory;
        HRESULT hr = library.getClassObject(SlotClsidOf(slot), IID_PPV_ARGS(factory.put()));
        if (SUCCEEDED(hr))
            hr = factory->CreateInstance(nullptr, IID_PPV_ARGS(activator.put()));
        if (SUCCEEDED(hr))
            hr = activator->ActivateObject(IID_PPV_ARGS(source.put()));
        return hr;
    }
    // Shuts the source down and lets go of both.
    void Release() {
        if (source)
            source->Shutdown();
        source = nullptr;
        activator = nullptr;
    }
    static const GUID& SlotClsidOf(int slot) { return SlotClsids[slot]; }
};

inline MediaEventType TypeOf(IMFMediaEvent* event) {
    MediaEventType type = MEUnknown;
    if (event)
        event->GetType(&type);
    return type;
}

// The object an event carries, queried for T (null when it carries none).
template <class T>
winrt::com_ptr<T> EventObject(IMFMediaEvent* event) {
    winrt::com_ptr<T> object;
    PROPVARIANT value;
    PropVariantInit(&value);
    if (event && SUCCEEDED(event->GetValue(&value)) && value.vt == VT_UNKNOWN && value.punkVal)
        value.punkVal->QueryInterface(IID_PPV_ARGS(object.put()));
    PropVariantClear(&value);
    return object;
}

// The generator's next event within the time-out, or null: it polls, so that a missing event
// fails the test instead of blocking it.
inline winrt::com_ptr<IMFMediaEvent> NextEvent(
    IMFMediaEventGenerator* generator,
    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    winrt::com_ptr<IMFMediaEvent> event;
    while (generator->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.put()) == MF_E_NO_EVENTS_AVAILABLE &&
           std::chrono::steady_clock::now() < deadline)
        Sleep(1);
    return event;
}

// The types of the events queued now, in order.
inline std::vector<MediaEventType> QueuedEvents(IMFMediaEventGenerator* generator) {
    std::vector<MediaEventType> types;
    winrt::com_ptr<IMFMediaEvent> event;
    while (SUCCEEDED(generator->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.put())))
        types.push_back(TypeOf(event.get()));
    return types;
}

// Starts the source with a copy of its own descriptor, stream 0 selected or not.
inline HRESULT StartSource(IMFMediaSource* source, bool selected = true) {
    winrt::com_ptr<IMFPresentationDescriptor> descriptor;
    HRESULT hr = source->CreatePresentationDescriptor(descriptor.put());
    if (FAILED(hr))
        return hr;
    if (selected)
        descriptor->SelectStream(0);
    else
        descriptor->DeselectStream(0);
    PROPVARIANT start;
    PropVariantInit(&start);
    return source->Start(descriptor.get(), &GUID_NULL, &start);
}

// Starts the source and takes its stream from MENewStream; the source's queue is left empty.
inline winrt::com_ptr<IMFMediaStream2> StartStream(IMFMediaSource* source) {
    winrt::com_ptr<IMFMediaStream2> stream;
    EXPECT_EQ(StartSource(source), S_OK);
    winrt::com_ptr<IMFMediaEvent> event = NextEvent(source);
    EXPECT_EQ(TypeOf(event.get()), MENewStream);
    stream = EventObject<IMFMediaStream2>(event.get());
    EXPECT_EQ(TypeOf(NextEvent(source).get()), MESourceStarted);
    return stream;
}

// Requests one sample and waits for it, passing over other events; null when none came.
inline winrt::com_ptr<IMFSample> PullSample(
    IMFMediaStream* stream, IUnknown* token = nullptr,
    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (FAILED(stream->RequestSample(token)))
        return nullptr;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return nullptr;
        winrt::com_ptr<IMFMediaEvent> event = NextEvent(stream, left);
        if (!event)
            return nullptr;
        if (TypeOf(event.get()) == MEMediaSample)
            return EventObject<IMFSample>(event.get());
    }
}

// The bytes of the sample's first buffer: the contiguous form of a 2D buffer, else up to its
// current length.
inline std::vector<uint8_t> SampleBytes(IMFSample* sample) {
    winrt::com_ptr<IMFMediaBuffer> buffer;
    if (FAILED(sample->GetBufferByIndex(0, buffer.put())))
        return {};
    if (auto buffer2d = buffer.try_as<IMF2DBuffer>()) {
        DWORD length = 0;
        if (FAILED(buffer2d->GetContiguousLength(&length)))
            return {};
        std::vector<uint8_t> bytes(length);
        if (FAILED(buffer2d->ContiguousCopyTo(bytes.data(), length)))
            return {};
        return bytes;
    }
    BYTE* data = nullptr;
    DWORD current = 0;
    if (FAILED(buffer->Lock(&data, nullptr, &current)))
        return {};
    std::vector<uint8_t> bytes(data, data + current);
    buffer->Unlock();
    return bytes;
}

}  // namespace test
