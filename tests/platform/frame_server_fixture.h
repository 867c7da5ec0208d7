// Shared pieces of the frame server tests: the test media source library registered for class
// ids, software cameras, device enumeration and activation, the library's record of the calls the
// frame server made, and a frame server stopped at the end of every test.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <mfvirtualcamera.h>
#include <winreg.h>
#include <winrt/base.h>

#include <platform/frame_server.h>
#include <platform/virtual_cameras.h>

#include <signal.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helpers.h"
#include "registry_text.h"
#include "source_registration.h"
#include "test_support.h"

namespace fstest {

using namespace std::chrono_literals;

inline const wchar_t kSourceA[] = L"{5B0F4E1A-7C3D-4A2B-9E8F-1D2C3B4A5F60}";
inline const wchar_t kSourceB[] = L"{5B0F4E1A-7C3D-4A2B-9E8F-1D2C3B4A5F61}";
inline const wchar_t kSourceC[] = L"{5B0F4E1A-7C3D-4A2B-9E8F-1D2C3B4A5F62}";

template <class T>
using Ptr = winrt::com_ptr<T>;

// Registers a library for a class id under the current user (or the machine), with the test
// library's options for it.
inline void Register(const std::wstring& clsid,
                     const std::string& library = test::TestSourceLibrary(),
                     const std::wstring& options = L"", HKEY root = HKEY_CURRENT_USER) {
    test::RegisterInprocServer(root, clsid, Utf8ToWide(library));
    if (options.empty())
        return;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, (L"Software\\Classes\\CLSID\\" + clsid).c_str(), 0, nullptr, 0,
                              KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, L"FrameTestSource", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(options.c_str()),
                             RegistryTextBytes(options.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

inline HRESULT CreateCamera(const std::wstring& source_id, Ptr<IMFVirtualCamera>* camera,
                            const wchar_t* name = L"Test Cam") {
    return MFCreateVirtualCamera(MFVirtualCameraType_SoftwareCameraSource,
                                 MFVirtualCameraLifetime_Session, MFVirtualCameraAccess_CurrentUser,
                                 name, source_id.c_str(), nullptr, 0, camera->put());
}

// Waits until the condition holds (generous bound for a loaded machine).
template <class F>
bool WaitFor(F&& condition, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The video capture devices, with their friendly names.
struct Device {
    std::wstring name;
    std::wstring link;
    Ptr<IMFActivate> activate;
};
inline std::vector<Device> Devices(HRESULT* result = nullptr) {
    std::vector<Device> devices;
    Ptr<IMFAttributes> attributes;
    EXPECT_EQ(MFCreateAttributes(attributes.put(), 1), S_OK);
    attributes->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE,
                        MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
    IMFActivate** array = nullptr;
    UINT32 count = 0;
    HRESULT hr = MFEnumDeviceSources(attributes.get(), &array, &count);
    if (result)
        *result = hr;
    for (UINT32 i = 0; i < count; ++i) {
        Device d;
        d.activate.attach(array[i]);
        wchar_t* text = nullptr;
        UINT32 length = 0;
        if (SUCCEEDED(d.activate->GetAllocatedString(MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME, &text,
                                                     &length))) {
            d.name.assign(text, length);
            CoTaskMemFree(text);
        }
        if (SUCCEEDED(d.activate->GetAllocatedString(
                MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, &text, &length))) {
            d.link.assign(text, length);
            CoTaskMemFree(text);
        }
        devices.push_back(std::move(d));
    }
    CoTaskMemFree(array);
    return devices;
}

// The media source of the device of the software camera named `name`.
inline HRESULT OpenCamera(const std::wstring& name, Ptr<IMFMediaSource>* source) {
    for (auto& device : Devices()) {
        if (device.name == name + L" (Windows Virtual Camera)")
            return device.activate->ActivateObject(IID_PPV_ARGS(source->put()));
    }
    return MF_E_NOT_FOUND;
}

// One frame as a reader sees it.
struct Frame {
    uint64_t number = 0;   // from the first 8 bytes
    bool uniform = false;  // every other byte is the number's low byte
    LONGLONG time = 0;     // sample time
    LONGLONG duration = 0;
    UINT32 clean_point = 0;  // attributes, as the test source sets them
    UINT64 tag = 0;
};

inline bool ReadFrame(IMFSample* sample, Frame* frame) {
    Ptr<IMFMediaBuffer> buffer;
    if (FAILED(sample->ConvertToContiguousBuffer(buffer.put())))
        return false;
    BYTE* data = nullptr;
    DWORD length = 0;
    if (FAILED(buffer->Lock(&data, nullptr, &length)) || length < 16)
        return false;
    std::memcpy(&frame->number, data, sizeof(frame->number));
    frame->uniform = true;
    for (DWORD i = 8; i < length; ++i)
        frame->uniform = frame->uniform && data[i] == static_cast<BYTE>(frame->number & 0xFF);
    buffer->Unlock();
    sample->GetSampleTime(&frame->time);
    sample->GetSampleDuration(&frame->duration);
    sample->GetUINT32(MFSampleExtension_CleanPoint, &frame->clean_point);
    sample->GetUINT64(MFSampleExtension_Discontinuity, &frame->tag);
    return true;
}

// A source reader over the source; frames read until `count` or a failure.
struct Pulled {
    std::vector<Frame> frames;
    HRESULT error = S_OK;
};
inline Pulled Pull(IMFSourceReader* reader, size_t count) {
    Pulled pulled;
    while (pulled.frames.size() < count) {
        DWORD stream = 0, flags = 0;
        LONGLONG time = 0;
        Ptr<IMFSample> sample;
        HRESULT hr = reader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, &stream, &flags,
                                        &time, sample.put());
        if (FAILED(hr)) {
            pulled.error = hr;
            break;
        }
        Frame frame;
        if (sample && ReadFrame(sample.get(), &frame))
            pulled.frames.push_back(frame);
    }
    return pulled;
}

// The calls the test library recorded, "<pid> <call>" per line.
inline std::vector<std::string> Calls(const std::filesystem::path& log) {
    std::vector<std::string> lines;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line.substr(line.find(' ') + 1));
    return lines;
}
inline size_t CountCalls(const std::filesystem::path& log, const std::string& call) {
    size_t n = 0;
    for (const auto& line : Calls(log))
        n += line == call;
    return n;
}

// Every test: COM and Media Foundation started, the library's record in a temporary folder, a
// short idle time, and the frame server stopped at the end.
class FrameServerTest : public ::testing::Test {
  protected:
    FrameServerTest()
        : log_env_("FRAME_TEST_SOURCE_LOG", (dir / "calls.log").string()),
          idle_env_("PLATFORM_FRAME_SERVER_IDLE_MS", "60000") {}
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    }
    void TearDown() override {
        StopServer();
        if (HasFailure()) {
            std::cerr << "frame server log:\n"
                      << test::ReadFile(test::IsolationRoot() / "runtime" / "frameserver.log");
        }
        MFShutdown();
        CoUninitialize();
    }
    static void StopServer() {
        if (platform::FrameServerProcess() == 0)
            return;
        platform::RequestFrameServerStop();
        EXPECT_TRUE(WaitFor([] { return platform::FrameServerProcess() == 0; }))
            << "the frame server did not end";
    }
    std::filesystem::path log() const { return dir / "calls.log"; }

    test::TempDir dir;
    test::ScopedEnv log_env_;
    test::ScopedEnv idle_env_;
};

}  // namespace fstest
