// AudioOutput through the stand-in's WASAPI: on the test endpoint, whose record shows exactly what
// the render thread handed over, and on real PulseAudio null sinks recorded from their monitors.
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>
#include <audioclient.h>
#include <platform/debug_output.h>
#include <platform/faults.h>
#include <platform/test_audio.h>

#include <spdlog/sinks/callback_sink.h>
#include <spdlog/spdlog.h>

#include <future>

#include <winrt/base.h>

#include "../platform/test_audio_pulse.h"
#include "audio_output.h"
#include "helpers.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
namespace test_audio = platform::test_audio;

// Distinct non-zero samples of one block; blocks of different marks never share a value, and
// every value halves exactly.
std::vector<float> Block(size_t count, int mark) {
    std::vector<float> v(count);
    for (size_t i = 0; i < count; ++i)
        v[i] = static_cast<float>(mark) + static_cast<float>(i % 1000 + 1) / 2048.0f;
    return v;
}

std::vector<float> Scaled(std::vector<float> v, float gain) {
    for (float& x : v)
        x *= gain;
    return v;
}

std::vector<float> NonZero(const std::vector<float>& v) {
    std::vector<float> out;
    for (float x : v) {
        if (x != 0.0f)
            out.push_back(x);
    }
    return out;
}

// Closes the output when a test leaves early, so that a writer still waiting returns.
struct CloseOnExit {
    AudioOutput& out;
    ~CloseOnExit() { out.Close(); }
};

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class AudioOutputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        test_audio::Reset();
        platform::ClearFaults();
        auto sink = std::make_shared<spdlog::sinks::callback_sink_mt>(
            [this](const spdlog::details::log_msg& msg) {
                std::lock_guard lock(log_mutex_);
                log_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
            });
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
    }
    void TearDown() override {
        platform::ClearFaults();
        CoUninitialize();
    }

    int Warnings(const std::string& text) {
        std::lock_guard lock(log_mutex_);
        int n = 0;
        for (const auto& [level, line] : log_)
            n += level == spdlog::level::warn && line == text;
        return n;
    }

    test::ScopedEnv endpoint_{"PLATFORM_TEST_AUDIO_ENDPOINT", "1"};
    std::mutex log_mutex_;
    std::vector<std::pair<spdlog::level::level_enum, std::string>> log_;
};

const char kInvalidated[] = "audio device invalidated, output stops";

}  // namespace

TEST_F(AudioOutputTest, QueuedSamplesAreFollowedBySilenceInTheDeviceBuffer) {
    test_audio::SetBufferFrames(480);
    AudioOutput out;
    out.paused = true;  // nothing is taken from the ring until the samples are in
    std::string error;
    ASSERT_TRUE(out.Open(test_audio::kEndpointId, error)) << error;
    auto block = Block(100, 1);
    ASSERT_TRUE(out.Write(block.data(), block.size()));
    out.paused = false;

    ASSERT_TRUE(WaitUntil([] { return test_audio::Played().size() >= 960; }));
    auto played = test_audio::Played();
    std::vector<float> want = block;
    want.resize(960, 0.0f);
    EXPECT_EQ(std::vector<float>(played.begin(), played.begin() + 960), want);
    out.Close();
}

TEST_F(AudioOutputTest, VolumeScalesAndMutePlaysSilenceWhileTheRingDrains) {
    AudioOutput out;
    std::string error;
    ASSERT_TRUE(out.Open(test_audio::kEndpointId, error)) << error;
    out.volume = 0.5f;

    auto loud = Block(4800, 1);
    ASSERT_TRUE(out.Write(loud.data(), loud.size()));
    ASSERT_TRUE(WaitUntil([&] { return NonZero(test_audio::Played()).size() >= loud.size(); }));

    // Muted, a block is drained as silence: it never plays, not even after unmuting.
    out.muted = true;
    size_t before = test_audio::Played().size();
    auto hushed = Block(4800, 3);
    ASSERT_TRUE(out.Write(hushed.data(), hushed.size()));
    // Past the block and one whole device buffer of 200 ms.
    ASSERT_TRUE(WaitUntil(
        [&] { return test_audio::Played().size() >= before + hushed.size() + 2 * 9600; }));
    out.muted = false;

    auto last = Block(4800, 5);
    ASSERT_TRUE(out.Write(last.data(), last.size()));
    size_t total = loud.size() + last.size();
    ASSERT_TRUE(WaitUntil([&] { return NonZero(test_audio::Played()).size() >= total; }));
    out.Close();

    auto want = Scaled(loud, 0.5f);
    auto tail = Scaled(last, 0.5f);
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(NonZero(test_audio::Played()), want);
}

TEST_F(AudioOutputTest, PauseStopsConsumptionAndResumeStartsIt) {
    AudioOutput out;
    std::string error;
    ASSERT_TRUE(out.Open(test_audio::kEndpointId, error)) << error;
    ASSERT_TRUE(WaitUntil([] { return test_audio::Consuming() == 1; }));

    out.paused = true;
    auto pause_start = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([] { return test_audio::Consuming() == 0; }, 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - pause_start, 1s);  // about 50 ms
    size_t frozen = test_audio::Played().size();
    auto block = Block(2000, 1);
    ASSERT_TRUE(out.Write(block.data(), block.size()));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(test_audio::Played().size(), frozen);

    out.paused = false;
    ASSERT_TRUE(WaitUntil([&] { return NonZero(test_audio::Played()) == block; }));
    EXPECT_EQ(test_audio::Consuming(), 1);
    out.Close();
    EXPECT_EQ(test_audio::Consuming(), 0);
}

TEST_F(AudioOutputTest, PausedWriteBeyondTheRingWaitsUntilFlushed) {
    AudioOutput out;
    out.paused = true;
    std::string error;
    ASSERT_TRUE(out.Open(test_audio::kEndpointId, error)) << error;

    auto big = Block(AudioOutput::kRingSamples + 1, -3);
    auto writer = std::async(std::launch::async, [&] { return out.Write(big.data(), big.size()); });
    CloseOnExit guard{out};
    EXPECT_EQ(writer.wait_for(400ms), std::future_status::timeout);  // the ring is full
    out.Flush();
    ASSERT_EQ(writer.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(writer.get());

    // The ring is empty: after resuming only the next samples play, none of the flushed ones.
    auto next = Block(960, 1);
    ASSERT_TRUE(out.Write(next.data(), next.size()));
    out.paused = false;
    ASSERT_TRUE(WaitUntil([&] { return NonZero(test_audio::Played()).size() >= next.size(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(NonZero(test_audio::Played()), next);
    out.Close();
}

TEST_F(AudioOutputTest, OpenAndCloseLifecycle) {
    AudioOutput out;
    float one = 0.25f;
    EXPECT_FALSE(out.Write(&one, 1));  // never opened
    out.Close();                       // closing a closed output does nothing
    EXPECT_FALSE(out.running);

    std::string error;
    ASSERT_TRUE(out.Open(test_audio::kEndpointId, error)) << error;
    EXPECT_TRUE(out.running);
    EXPECT_TRUE(out.Write(&one, 1));
    // Open on an open output closes it first: one client plays, not two.
    ASSERT_TRUE(out.Open(test_audio::kEndpointId, error)) << error;
    ASSERT_TRUE(WaitUntil([] { return test_audio::Consuming() == 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(test_audio::Consuming(), 1);

    out.Close();
    out.Close();
    EXPECT_FALSE(out.running);
    EXPECT_EQ(test_audio::Consuming(), 0);
    EXPECT_FALSE(out.Write(&one, 1));

    // Volume, mute and pause survive Close and Open.
    out.volume = 0.5f;
    out.muted = true;
    ASSERT_TRUE(out.Open(test_audio::kEndpointId, error)) << error;
    EXPECT_EQ(out.volume, 0.5f);
    EXPECT_TRUE(out.muted);
}

TEST_F(AudioOutputTest, FailedOpenNamesTheStepAndLeavesTheOutputClosed) {
    struct Case {
        const char* label;
        std::string device;
        std::function<void()> arrange;
        std::string error;
    };
    const HRESULT fail = E_FAIL;
    const std::string failed = HResultToString(static_cast<uint32_t>(fail));
    const Case cases[] = {
        {"unknown id", "nonexistent", [] {},
         "audio device not found: " + HResultToString(0x80070490)},
        {"no enumerator", test_audio::kEndpointId,
         [] { platform::InjectFault("CoCreateInstance", 1, 0x80040154); },
         "audio device not found: " + HResultToString(0x80040154)},
        {"activation refused", test_audio::kEndpointId,
         [] { test_audio::RefuseActivation(E_FAIL); }, "IAudioClient activate failed: " + failed},
        {"initialisation refused", test_audio::kEndpointId,
         [] { test_audio::RefuseInitialize(AUDCLNT_E_DEVICE_IN_USE); },
         "IAudioClient initialize failed: " + HResultToString(0x8889000A)},
        {"no event", test_audio::kEndpointId,
         [] { platform::InjectFault("CreateEventW", 1, ERROR_NOT_ENOUGH_MEMORY); },
         "audio event setup failed"},
        {"event refused", test_audio::kEndpointId,
         [] { platform::InjectFault("IAudioClient::SetEventHandle", 1, E_FAIL); },
         "audio event setup failed"},
        {"no buffer size", test_audio::kEndpointId,
         [] { platform::InjectFault("IAudioClient::GetBufferSize", 1, E_FAIL); },
         "audio render client failed: " + failed},
        {"no render client", test_audio::kEndpointId,
         [] { platform::InjectFault("IAudioClient::GetService", 1, E_FAIL); },
         "audio render client failed: " + failed},
        {"start refused", test_audio::kEndpointId,
         [] { platform::InjectFault("IAudioClient::Start", 1, E_FAIL); },
         "audio start failed: " + failed},
    };
    for (const auto& c : cases) {
        test_audio::Reset();
        platform::ClearFaults();
        c.arrange();
        AudioOutput out;
        std::string error;
        EXPECT_FALSE(out.Open(c.device, error)) << c.label;
        EXPECT_EQ(error, c.error) << c.label;
        EXPECT_FALSE(out.running) << c.label;
        float one = 0.25f;
        EXPECT_FALSE(out.Write(&one, 1)) << c.label;
        EXPECT_EQ(test_audio::Consuming(), 0) << c.label;
        out.Close();
    }
}

TEST_F(AudioOutputTest, MissingEnumeratorIsReportedToTheDebugger) {
    std::vector<std::string> lines;
    platform::SetDebugOutputHook([&](const std::string& line) { lines.push_back(line); });
    platform::InjectFault("CoCreateInstance", 1, 0x80040154);
    winrt::com_ptr<IMMDevice> device;
    EXPECT_EQ(GetAudioEndpoint("default", device.put()), static_cast<HRESULT>(0x80040154));
    platform::SetDebugOutputHook({});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("audio_output.cpp("), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("80040154"), std::string::npos) << lines[0];
}

TEST_F(AudioOutputTest, NoServerMeansNoDefaultOutput) {
    test::ScopedEnv pulse("PULSE_SERVER", "unix:" + (test::IsolationRoot() / "none").string());
    for (const char* device : {"", "default"}) {
        AudioOutput out;
        std::string error;
        EXPECT_FALSE(out.Open(device, error)) << device;
        EXPECT_EQ(error, "audio device not found: " + HResultToString(0x80070490)) << device;
        EXPECT_FALSE(out.running);
    }
}

// A device that goes away ends the render loop with one warning; a writer waiting for room gives
// up at once and Close returns. An unplugged device also stops signalling, so the loop only sees
// time-outs and must learn of the loss from the padding.
TEST_F(AudioOutputTest, DeviceLossEndsTheRenderLoopAndReleasesTheWriter) {
    struct Case {
        const char* label;
        bool signalling;
    };
    const Case cases[] = {{"unplugged: no events, calls invalidated", false},
                          {"invalidated while still signalling", true}};
    for (const auto& c : cases) {
        test_audio::Reset();
        {
            std::lock_guard lock(log_mutex_);
            log_.clear();
        }
        AudioOutput out;
        std::string error;
        ASSERT_TRUE(out.Open(test_audio::kEndpointId, error)) << error;
        // More than the ring and the device buffer hold: the writer waits for room.
        auto big = Block(2 * AudioOutput::kRingSamples, 1);
        auto writer =
            std::async(std::launch::async, [&] { return out.Write(big.data(), big.size()); });
        CloseOnExit guard{out};
        ASSERT_EQ(writer.wait_for(300ms), std::future_status::timeout) << c.label;

        test_audio::SetSignalling(c.signalling);
        test_audio::Invalidate();
        ASSERT_EQ(writer.wait_for(2s), std::future_status::ready) << c.label;
        EXPECT_FALSE(writer.get()) << c.label;
        EXPECT_FALSE(out.running) << c.label;
        EXPECT_EQ(Warnings(kInvalidated), 1) << c.label;
        float one = 0.25f;
        EXPECT_FALSE(out.Write(&one, 1)) << c.label;

        auto closer = std::async(std::launch::async, [&] { out.Close(); });
        EXPECT_EQ(closer.wait_for(2s), std::future_status::ready) << c.label;
    }
}

TEST_F(AudioOutputTest, SilentButValidDeviceKeepsTheOutputOpen) {
    AudioOutput out;
    std::string error;
    ASSERT_TRUE(out.Open(test_audio::kEndpointId, error)) << error;
    test_audio::SetSignalling(false);
    std::this_thread::sleep_for(500ms);  // more than two event time-outs
    EXPECT_TRUE(out.running);
    EXPECT_EQ(Warnings(kInvalidated), 0);
    auto closer = std::async(std::launch::async, [&] { out.Close(); });
    EXPECT_EQ(closer.wait_for(2s), std::future_status::ready);
}

// ------------------------------------------------------------------ on PulseAudio sinks

#define REQUIRE_PULSEAUDIO()                                \
    if (!test::PulseServer::Available()) {                  \
        GTEST_SKIP() << "pulseaudio is not installed here"; \
    }

TEST_F(AudioOutputTest, PlaysExactSamplesOnTheChosenSink) {
    REQUIRE_PULSEAUDIO();
    test::PulseServer server({{"talmox_a", "First Out"}, {"talmox_b", "Second Out"}});
    test::ScopedEnv pulse("PULSE_SERVER", server.address());
    struct Case {
        std::string device;
        std::string sink;
        float volume;
    };
    const Case cases[] = {
        {"", "talmox_a", 1.0f},
        {"default", "talmox_a", 1.0f},
        {"talmox_b", "talmox_b", 1.0f},
        {"talmox_b", "talmox_b", 0.5f},
    };
    for (const auto& c : cases) {
        const std::string label = "'" + c.device + "' at " + std::to_string(c.volume);
        test::MonitorRecorder recorder(server, c.sink + ".monitor");
        AudioOutput out;
        out.volume = c.volume;
        std::string error;
        ASSERT_TRUE(out.Open(c.device, error)) << label << ": " << error;
        auto block = Block(9600, 1);  // 100 ms
        ASSERT_TRUE(out.Write(block.data(), block.size()));
        auto recorded = recorder.WaitForNonZero(block.size(), 5s);
        out.Close();
        EXPECT_EQ(recorded, Scaled(block, c.volume)) << label;
    }
}

TEST_F(AudioOutputTest, RemovedSinkEndsTheRenderLoop) {
    REQUIRE_PULSEAUDIO();
    test::PulseServer server({{"talmox_a", "First Out"}});
    test::ScopedEnv pulse("PULSE_SERVER", server.address());
    std::string module = server.LoadSink({"talmox_gone", "Unplugged"});
    AudioOutput out;
    std::string error;
    ASSERT_TRUE(out.Open("talmox_gone", error)) << error;
    auto big = Block(2 * AudioOutput::kRingSamples, 1);
    auto writer = std::async(std::launch::async, [&] { return out.Write(big.data(), big.size()); });
    CloseOnExit guard{out};
    ASSERT_EQ(writer.wait_for(300ms), std::future_status::timeout);

    ASSERT_EQ(server.Pactl({"unload-module", module}).exit_code, 0);
    ASSERT_EQ(writer.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(writer.get());
    EXPECT_FALSE(out.running);
    EXPECT_EQ(Warnings(kInvalidated), 1);
    auto closer = std::async(std::launch::async, [&] { out.Close(); });
    EXPECT_EQ(closer.wait_for(2s), std::future_status::ready);
}
