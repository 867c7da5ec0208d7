// The stand-in's shared-mode, event-driven audio client on a real PulseAudio sink: what the render
// loop of the product relies on (buffer size, padding, events, Stop, loss of the device).
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>
#include <audioclient.h>
#include <ksmedia.h>
#include <mmdeviceapi.h>

#include <winrt/base.h>

#include "test_audio_pulse.h"

namespace {

using namespace std::chrono_literals;

WAVEFORMATEXTENSIBLE FloatStereo() {
    WAVEFORMATEXTENSIBLE f = {};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = 2;
    f.Format.nSamplesPerSec = 48000;
    f.Format.nAvgBytesPerSec = 384000;
    f.Format.nBlockAlign = 8;
    f.Format.wBitsPerSample = 32;
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = 32;
    f.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    return f;
}

constexpr DWORD kFlags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                         AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;

class AudioClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::PulseServer::Available())
            GTEST_SKIP() << "pulseaudio is not installed here";
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        server_ = std::make_unique<test::PulseServer>(
            std::vector<test::NullSink>{{"talmox_a", "First Out"}});
        pulse_ = std::make_unique<test::ScopedEnv>("PULSE_SERVER", server_->address());
        ASSERT_EQ(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                   IID_PPV_ARGS(enumerator_.put())),
                  S_OK);
        event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    void TearDown() override {
        if (event_)
            CloseHandle(event_);
        enumerator_ = nullptr;
        pulse_.reset();
        server_.reset();
        CoUninitialize();
    }

    winrt::com_ptr<IAudioClient> Activate(const wchar_t* id) {
        winrt::com_ptr<IMMDevice> device;
        EXPECT_EQ(enumerator_->GetDevice(id, device.put()), S_OK);
        winrt::com_ptr<IAudioClient> client;
        if (device) {
            EXPECT_EQ(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                       reinterpret_cast<void**>(client.put())),
                      S_OK);
        }
        return client;
    }

    // Events seen within the time.
    int CountEvents(std::chrono::milliseconds during) {
        int n = 0;
        auto end = std::chrono::steady_clock::now() + during;
        while (std::chrono::steady_clock::now() < end) {
            if (WaitForSingleObject(event_, 50) == WAIT_OBJECT_0)
                ++n;
        }
        return n;
    }

    std::unique_ptr<test::PulseServer> server_;
    std::unique_ptr<test::ScopedEnv> pulse_;
    winrt::com_ptr<IMMDeviceEnumerator> enumerator_;
    HANDLE event_ = nullptr;
};

UINT32 Padding(IAudioClient* client) {
    UINT32 padding = 0;
    EXPECT_EQ(client->GetCurrentPadding(&padding), S_OK);
    return padding;
}

}  // namespace

TEST_F(AudioClientTest, BufferPaddingEventsAndStop) {
    auto client = Activate(L"talmox_a");
    ASSERT_TRUE(client);
    auto format = FloatStereo();
    UINT32 frames = 0;
    EXPECT_EQ(client->GetBufferSize(&frames), AUDCLNT_E_NOT_INITIALIZED);
    ASSERT_EQ(
        client->Initialize(AUDCLNT_SHAREMODE_SHARED, kFlags, 2000000, 0, &format.Format, nullptr),
        S_OK);
    EXPECT_EQ(
        client->Initialize(AUDCLNT_SHAREMODE_SHARED, kFlags, 2000000, 0, &format.Format, nullptr),
        AUDCLNT_E_ALREADY_INITIALIZED);
    EXPECT_EQ(client->Start(), AUDCLNT_E_EVENTHANDLE_NOT_SET);
    ASSERT_EQ(client->SetEventHandle(event_), S_OK);
    ASSERT_EQ(client->GetBufferSize(&frames), S_OK);
    EXPECT_EQ(frames, 9600u);  // 200 ms

    winrt::com_ptr<IAudioRenderClient> render;
    ASSERT_EQ(client->GetService(IID_PPV_ARGS(render.put())), S_OK);
    BYTE* data = nullptr;
    EXPECT_EQ(render->GetBuffer(frames + 1, &data), AUDCLNT_E_BUFFER_TOO_LARGE);
    ASSERT_EQ(render->GetBuffer(frames, &data), S_OK);
    EXPECT_EQ(render->GetBuffer(1, &data), AUDCLNT_E_OUT_OF_ORDER);
    ASSERT_EQ(render->ReleaseBuffer(frames, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
    EXPECT_EQ(Padding(client.get()), frames);

    // Not started: nothing is consumed and nothing signals.
    EXPECT_EQ(CountEvents(150ms), 0);
    EXPECT_EQ(Padding(client.get()), frames);

    // Started: the sink consumes and the event fires as room appears, about every 10 ms.
    ASSERT_EQ(client->Start(), S_OK);
    EXPECT_EQ(client->Start(), AUDCLNT_E_NOT_STOPPED);
    EXPECT_GE(CountEvents(150ms), 3);
    UINT32 playing = Padding(client.get());
    EXPECT_LT(playing, frames);

    // Stopped: the padding stands still.
    ASSERT_EQ(render->GetBuffer(frames - playing, &data), S_OK);
    ASSERT_EQ(render->ReleaseBuffer(frames - playing, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
    ASSERT_EQ(client->Stop(), S_OK);
    EXPECT_EQ(client->Stop(), S_FALSE);
    while (WaitForSingleObject(event_, 50) == WAIT_OBJECT_0) {
    }
    UINT32 stopped = Padding(client.get());
    EXPECT_GT(stopped, 0u);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Padding(client.get()), stopped);
    EXPECT_EQ(CountEvents(100ms), 0);

    ASSERT_EQ(client->Start(), S_OK);
    ASSERT_TRUE([&] {
        for (int i = 0; i < 200; ++i) {
            if (Padding(client.get()) < stopped)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }());
    client->Stop();
}

TEST_F(AudioClientTest, RemovedSinkInvalidatesTheClientAndSilencesIt) {
    std::string module = server_->LoadSink({"talmox_gone", "Unplugged"});
    auto client = Activate(L"talmox_gone");
    ASSERT_TRUE(client);
    auto format = FloatStereo();
    ASSERT_EQ(
        client->Initialize(AUDCLNT_SHAREMODE_SHARED, kFlags, 2000000, 0, &format.Format, nullptr),
        S_OK);
    ASSERT_EQ(client->SetEventHandle(event_), S_OK);
    winrt::com_ptr<IAudioRenderClient> render;
    ASSERT_EQ(client->GetService(IID_PPV_ARGS(render.put())), S_OK);
    ASSERT_EQ(client->Start(), S_OK);
    ASSERT_GE(CountEvents(100ms), 1);
    auto late = Activate(L"talmox_gone");  // activated now, initialised after the loss
    ASSERT_TRUE(late);

    ASSERT_EQ(server_->Pactl({"unload-module", module}).exit_code, 0);
    UINT32 padding = 0;
    HRESULT hr = S_OK;
    for (int i = 0; i < 200 && hr == S_OK; ++i) {
        hr = client->GetCurrentPadding(&padding);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(hr, AUDCLNT_E_DEVICE_INVALIDATED);
    BYTE* data = nullptr;
    EXPECT_EQ(render->GetBuffer(1, &data), AUDCLNT_E_DEVICE_INVALIDATED);
    while (WaitForSingleObject(event_, 0) == WAIT_OBJECT_0) {
    }
    EXPECT_EQ(CountEvents(200ms), 0);

    EXPECT_EQ(
        late->Initialize(AUDCLNT_SHAREMODE_SHARED, kFlags, 2000000, 0, &format.Format, nullptr),
        AUDCLNT_E_DEVICE_INVALIDATED);
    winrt::com_ptr<IMMDevice> device;
    EXPECT_EQ(enumerator_->GetDevice(L"talmox_gone", device.put()),
              HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
}

// Shared mode plays the mix format (48 kHz stereo float): another format is refused unless the
// engine converts it (AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM), and IsFormatSupported answers S_FALSE
// with the mix format as the closest one.
TEST(AudioClientFormats, SharedModeTakesTheMixFormatOrConvertsOnRequest) {
    test::ScopedEnv endpoint("PLATFORM_TEST_AUDIO_ENDPOINT", "1");
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        winrt::com_ptr<IMMDeviceEnumerator> enumerator;
        ASSERT_EQ(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                   IID_PPV_ARGS(enumerator.put())),
                  S_OK);
        auto activate = [&] {
            winrt::com_ptr<IMMDevice> device;
            EXPECT_EQ(enumerator->GetDevice(L"test-endpoint", device.put()), S_OK);
            winrt::com_ptr<IAudioClient> client;
            if (device)
                EXPECT_EQ(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                           reinterpret_cast<void**>(client.put())),
                          S_OK);
            return client;
        };
        auto float_mono_22k = FloatStereo();
        float_mono_22k.Format.nChannels = 1;
        float_mono_22k.Format.nSamplesPerSec = 22050;
        float_mono_22k.Format.nBlockAlign = 4;
        float_mono_22k.Format.nAvgBytesPerSec = 22050 * 4;
        float_mono_22k.dwChannelMask = SPEAKER_FRONT_CENTER;
        auto float_stereo_44k = FloatStereo();
        float_stereo_44k.Format.nSamplesPerSec = 44100;
        float_stereo_44k.Format.nAvgBytesPerSec = 44100 * 8;
        WAVEFORMATEX plain_float{WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 384000, 8, 32, 0};

        struct Case {
            const char* what;
            const WAVEFORMATEX* format;
            bool mix;
        };
        auto mix = FloatStereo();
        const Case cases[] = {
            {"mix format", &mix.Format, true},
            {"the mix format as plain float", &plain_float, true},
            {"22050 Hz mono", &float_mono_22k.Format, false},
            {"44100 Hz stereo", &float_stereo_44k.Format, false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            auto client = activate();
            ASSERT_TRUE(client);
            WAVEFORMATEX* closest = reinterpret_cast<WAVEFORMATEX*>(1);
            HRESULT hr = client->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, c.format, &closest);
            if (c.mix) {
                EXPECT_EQ(hr, S_OK);
                EXPECT_EQ(closest, nullptr);
            } else {
                EXPECT_EQ(hr, S_FALSE);
                ASSERT_NE(closest, nullptr);
                EXPECT_EQ(closest->nSamplesPerSec, 48000u);
                EXPECT_EQ(closest->nChannels, 2u);
                EXPECT_EQ(closest->wFormatTag, WAVE_FORMAT_EXTENSIBLE);
                CoTaskMemFree(closest);
            }
            EXPECT_EQ(client->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, c.format, nullptr),
                      E_POINTER);
            EXPECT_EQ(
                client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                   2000000, 0, c.format, nullptr),
                c.mix ? S_OK : AUDCLNT_E_UNSUPPORTED_FORMAT);
            if (!c.mix) {
                // The engine's conversion takes it.
                EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, kFlags, 2000000, 0, c.format,
                                             nullptr),
                          S_OK);
            }
        }
        // A format that is no PCM or float format at all has no closest one.
        WAVEFORMATEX odd{0x1234, 2, 48000, 384000, 8, 32, 0};
        WAVEFORMATEX* closest = nullptr;
        auto client = activate();
        ASSERT_TRUE(client);
        EXPECT_EQ(client->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, &odd, &closest),
                  AUDCLNT_E_UNSUPPORTED_FORMAT);
        EXPECT_EQ(closest, nullptr);
    }
    CoUninitialize();
}
