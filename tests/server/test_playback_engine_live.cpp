// The playback engine's live path: pushed JPEG frames, the live tick and the colour bars, through
// a running engine and a recording frame sink.
#include "playback_engine_fixture.h"

#include <turbojpeg.h>

#include <platform/test_audio.h>

#include "live_frame.h"
#include "media_fixtures.h"

namespace {

using namespace enginetest;
using Bytes = std::vector<uint8_t>;

Bytes SolidJpeg(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = r;
        rgb[i + 1] = g;
        rgb[i + 2] = b;
    }
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    Bytes out;
    if (tjCompress2(tj, rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_420, 95, 0) ==
        0)
        out.assign(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(tj);
    EXPECT_FALSE(out.empty());
    return out;
}

Bytes White() {
    return SolidJpeg(64, 48, 255, 255, 255);
}
Bytes Black() {
    return SolidJpeg(64, 48, 0, 0, 0);
}
// Framed as a JPEG, but nothing decodes.
Bytes Broken() {
    return {0xFF, 0xD8, 0x01, 0x02, 0x03, 0xFF, 0xD9};
}

constexpr uint8_t kWhiteY = 235;
constexpr uint8_t kBlackY = 16;
constexpr size_t kFrameBytes = 64 * 48 * 3 / 2;

class LiveEngineTest : public EngineTest {
  protected:
    // Frames that arrived after `from`.
    std::vector<Frame> FramesAfter(size_t from) {
        auto frames = sink.Frames();
        return {frames.begin() + static_cast<std::ptrdiff_t>(std::min(from, frames.size())),
                frames.end()};
    }
    // Waits for a frame of one flat grey level (a solid JPEG's image).
    bool WaitForLuma(uint8_t luma) {
        return WaitUntil([&] {
            auto frames = sink.Frames();
            return !frames.empty() && frames.back().flat && frames.back().luma == luma;
        });
    }
};

TEST_F(LiveEngineTest, PushesAreRefusedUnlessFramedAsAJpeg) {
    StartEngine(Camera());
    Bytes too_big(4194305, 0);
    too_big[0] = 0xFF;
    too_big[1] = 0xD8;
    too_big[too_big.size() - 2] = 0xFF;
    too_big[too_big.size() - 1] = 0xD9;
    EXPECT_FALSE(engine.PushLiveFrame({0xFF, 0xD8, 0xD9}));
    EXPECT_FALSE(engine.PushLiveFrame(std::move(too_big)));
    EXPECT_FALSE(engine.PushLiveFrame({0xFF, 0xD9, 0xFF, 0xD9}));
    EXPECT_FALSE(engine.PushLiveFrame({0xFF, 0xD8, 0xFF, 0xD8}));
    Settle();
    EXPECT_EQ(logs.Count("live frame input started"), 0u);
    EXPECT_EQ(sink.Count(), 0u);
    EXPECT_EQ(engine.GetStatus().state, "idle");
}

TEST_F(LiveEngineTest, ColourBarsStandUntilAJpegDecodes) {
    StartEngine(Camera());
    EXPECT_TRUE(engine.PushLiveFrame({0xFF, 0xD8, 0xFF, 0xD9}));
    ASSERT_TRUE(WaitUntil([&] { return sink.Count() >= 3; }));
    EXPECT_EQ(engine.GetStatus().state, "playing");
    EXPECT_EQ(logs.CountExact("[cam1] ignored undecodable live JPEG frame"), 1u);
    Bytes bars;
    MakeColourBars(64, 48, bars);
    EXPECT_EQ(sink.Last(), bars);

    EXPECT_TRUE(engine.PushLiveFrame(Black()));
    ASSERT_TRUE(WaitForLuma(kBlackY));
    Bytes image = sink.Last();
    ASSERT_EQ(image.size(), kFrameBytes);
    EXPECT_EQ(image.front(), kBlackY);
    EXPECT_EQ(image.back(), 128);

    // A JPEG that does not decode later keeps the last good image.
    EXPECT_TRUE(engine.PushLiveFrame(Broken()));
    ASSERT_TRUE(WaitUntil(
        [&] { return logs.CountExact("[cam1] ignored undecodable live JPEG frame") == 2; }));
    const size_t seen = sink.Count();
    ASSERT_TRUE(WaitUntil([&] { return sink.Count() >= seen + 2; }));
    EXPECT_EQ(sink.Last(), image);
    EXPECT_EQ(logs.Count("live frame input started"), 1u);
}

TEST_F(LiveEngineTest, AJpegThatFailsHalfwayKeepsTheLastImage) {
    // A busy 4:2:0 JPEG of the camera size, cut short: its first rows decode before the decoder
    // gives up, into the room the next image is decoded into, never into the image shown.
    StartEngine(Camera());
    EXPECT_TRUE(engine.PushLiveFrame(Black()));
    ASSERT_TRUE(WaitForLuma(kBlackY));
    const Bytes image = sink.Last();
    std::vector<uint8_t> rgb(size_t(64) * 48 * 3);
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = uint8_t(i * 97 + (i / 192) * 13);
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(tjCompress2(tj, rgb.data(), 64, 0, 48, TJPF_RGB, &jpeg, &size, TJSAMP_420, 95, 0), 0);
    Bytes cut(jpeg, jpeg + size * 3 / 4);
    tjFree(jpeg);
    tjDestroy(tj);
    cut.push_back(0xFF);
    cut.push_back(0xD9);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(engine.PushLiveFrame(cut));
        ASSERT_TRUE(WaitUntil([&] {
            return logs.CountExact("[cam1] ignored undecodable live JPEG frame") == size_t(i + 1);
        }));
    }
    const size_t seen = sink.Count();
    ASSERT_TRUE(WaitUntil([&] { return sink.Count() >= seen + 2; }));
    EXPECT_EQ(sink.Last(), image);
}

TEST_F(LiveEngineTest, OddCameraSizePublishesNothing) {
    CameraConfig config = Camera();
    config.width = 63;
    StartEngine(config);
    ASSERT_TRUE(engine.PushLiveFrame(White()));
    ASSERT_TRUE(WaitUntil([&] { return logs.Count("live frame input started") == 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sink.Count(), 0u);
    EXPECT_EQ(engine.GetStatus().state, "playing");
}

TEST_F(LiveEngineTest, FirstPushEndsFilePlaybackAndItsSound) {
    test::ScopedEnv endpoint("PLATFORM_TEST_AUDIO_ENDPOINT", "1");
    CameraConfig config = Camera({test::StandardClip().string()});
    config.audio_device = platform::test_audio::kEndpointId;
    StartEngine(config);
    engine.Play();
    ASSERT_TRUE(WaitUntil([&] { return sink.Count() >= 3; }));
    ASSERT_TRUE(WaitUntil([&] {
        for (float v : platform::test_audio::Played())
            if (v != 0.0f)
                return true;
        return false;
    })) << "the file's sound never played";
    const size_t file_frames = sink.Count();

    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(engine.PushLiveFrame(White()));
    ASSERT_TRUE(WaitForLuma(kWhiteY));
    PlaybackStatus s = engine.GetStatus();
    EXPECT_EQ(s.state, "playing");
    EXPECT_EQ(logs.CountExact("[cam1] live frame input started"), 1u);

    // The sound stops: what is left in the device buffer drains, then nothing more comes.
    std::this_thread::sleep_for(400ms);
    const size_t played = platform::test_audio::Played().size();
    std::this_thread::sleep_for(300ms);
    const auto samples = platform::test_audio::Played();
    for (size_t i = played; i < samples.size(); ++i)
        ASSERT_EQ(samples[i], 0.0f) << "file sound after live mode began";

    // Every frame from the first white one on is live: the white image, at steady-clock times.
    auto frames = FramesAfter(file_frames);
    size_t first_white = 0;
    while (first_white < frames.size() &&
           !(frames[first_white].flat && frames[first_white].luma == kWhiteY))
        ++first_white;
    ASSERT_LT(first_white, frames.size());
    const uint64_t now =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count() /
                              100);
    for (size_t i = first_white; i < frames.size(); ++i) {
        EXPECT_TRUE(frames[i].flat && frames[i].luma == kWhiteY) << i;
        EXPECT_EQ(frames[i].size, kFrameBytes);
        EXPECT_LE(frames[i].timestamp, now);
        EXPECT_GT(frames[i].timestamp, now - 100000000) << "not a steady-clock time";
    }
    EXPECT_EQ(logs.CountExact("[cam1] live frame input started"), 1u);
}

TEST_F(LiveEngineTest, PushesWithinOnePeriodDecodeOnlyTheLast) {
    CameraConfig config = Camera();
    config.fps = 2;  // a period of 500 ms
    StartEngine(config);
    ASSERT_TRUE(engine.PushLiveFrame(Black()));
    ASSERT_TRUE(WaitForLuma(kBlackY));

    // Right after a tick, nine frames that would not decode and a tenth that does.
    const size_t seen = sink.Count();
    ASSERT_TRUE(WaitUntil([&] { return sink.Count() > seen; }));
    for (int i = 0; i < 9; ++i)
        ASSERT_TRUE(engine.PushLiveFrame(Broken()));
    ASSERT_TRUE(engine.PushLiveFrame(White()));

    ASSERT_TRUE(WaitForLuma(kWhiteY));
    EXPECT_EQ(logs.Count("ignored undecodable live JPEG frame"), 0u)
        << "a JPEG replaced within the period was decoded";
    EXPECT_EQ(logs.Count("live frame input started"), 1u);
}

TEST_F(LiveEngineTest, LastImageRepeatsAtTheCameraRate) {
    CameraConfig config = Camera();
    config.fps = 20;
    StartEngine(config);
    ASSERT_TRUE(engine.PushLiveFrame(White()));
    ASSERT_TRUE(WaitForLuma(kWhiteY));

    const size_t from = sink.Count();
    std::this_thread::sleep_for(1500ms);
    auto frames = FramesAfter(from);
    // 30 ticks in 1.5 s at 20 per second; a loaded machine makes ticks late, never more.
    EXPECT_GE(frames.size(), 12u);
    EXPECT_LE(frames.size(), 32u);
    const Bytes image = sink.Last();
    for (const auto& f : frames)
        EXPECT_TRUE(f.flat && f.luma == kWhiteY);
    for (size_t i = 1; i < frames.size(); ++i)
        EXPECT_GT(frames[i].timestamp, frames[i - 1].timestamp);
    // A late tick may be followed closely by the next one due, but no span holds more ticks
    // than the rate allows.
    for (size_t i = 0; i < frames.size(); ++i)
        for (size_t j = i + 1; j < frames.size(); ++j)
            ASSERT_LE(j - i, size_t((frames[j].arrived - frames[i].arrived) / 50ms) + 2)
                << "ticks faster than 1/fps between frames " << i << " and " << j;
    ASSERT_EQ(image.size(), kFrameBytes);
    EXPECT_EQ(image[kFrameBytes / 2], kWhiteY);
}

TEST_F(LiveEngineTest, LaterStartLeavesLiveMode) {
    const std::string clip = test::VideoOnlyClip().string();
    StartEngine(Camera({clip}));
    ASSERT_TRUE(engine.PushLiveFrame(White()));
    ASSERT_TRUE(WaitForLuma(kWhiteY));

    // In live mode file commands run, but no media sample is read.
    engine.Play();
    ASSERT_TRUE(WaitUntil([&] { return logs.Count("opened '" + clip + "'") == 1; }));
    std::this_thread::sleep_for(300ms);
    for (const auto& f : sink.Frames())
        EXPECT_TRUE(f.flat && f.luma == kWhiteY) << "a file frame in live mode";
    engine.Stop();
    Settle();
    EXPECT_EQ(engine.GetStatus().state, "idle");

    engine.Shutdown();
    sink.Clear();
    StartEngine(Camera({clip}));
    Settle();
    EXPECT_EQ(sink.Count(), 0u) << "the live image outlived Start";
    engine.Play();
    ASSERT_TRUE(WaitUntil([&] { return sink.Count() >= 5; }));
    for (const auto& f : sink.Frames())
        EXPECT_LT(f.timestamp, 30000000u) << "not a media time of the clip";

    // The next push switches the new run to live mode again, logged once more.
    ASSERT_TRUE(engine.PushLiveFrame(White()));
    ASSERT_TRUE(WaitForLuma(kWhiteY));
    EXPECT_EQ(logs.Count("live frame input started"), 2u);
}

TEST_F(LiveEngineTest, ImagesHandedOutAreSharedAndNeverChanged) {
    // The sink keeps every image it is given, with a copy of its bytes at that moment: repeats
    // hand out the very same image, and later decodes never write into one that is kept.
    std::mutex mutex;
    std::vector<std::pair<FrameImage, Bytes>> kept;
    engine.Start(Camera(), [&](const FrameImage& image, uint64_t) {
        std::lock_guard lock(mutex);
        kept.emplace_back(image, *image);
    });
    auto count = [&] {
        std::lock_guard lock(mutex);
        return kept.size();
    };
    auto shows = [&](uint8_t luma) {
        std::lock_guard lock(mutex);
        return !kept.empty() && kept.back().second.front() == luma &&
               kept.back().second[kFrameBytes / 2] == luma;
    };
    // Greys of five levels, so that no decode writes what an earlier image already held.
    for (const uint8_t grey : {0, 64, 128, 192, 255}) {
        ASSERT_TRUE(engine.PushLiveFrame(SolidJpeg(64, 48, grey, grey, grey)));
        const uint8_t luma = uint8_t(((220 * grey + 128) >> 8) + 16);
        ASSERT_TRUE(WaitUntil([&] { return shows(luma); })) << int(grey);
        const size_t seen = count();
        ASSERT_TRUE(WaitUntil([&] { return count() >= seen + 2; }));
    }
    engine.Shutdown();
    size_t repeats = 0;
    for (size_t i = 0; i < kept.size(); ++i) {
        EXPECT_TRUE(*kept[i].first == kept[i].second)
            << "image " << i << " changed after it was given";
        repeats += i > 0 && kept[i].first == kept[i - 1].first;
    }
    EXPECT_GT(repeats, 0u) << "repeats were copies";
}

// Ticks on a clock the test drives. Every tick decodes a fresh JPEG (pushed from the sink, black
// and white in turn) and its work takes `work` of clock time; `stall_at` makes that one tick take
// `stall` instead. Returns the clock time at which each of the first `ticks` ticks published.
std::vector<int64_t> DrivenTicks(const CameraConfig& config, size_t ticks, int64_t work,
                                 size_t stall_at = SIZE_MAX, int64_t stall = 0) {
    ManualClock clock;
    PlaybackEngine driven(clock);
    const Bytes black = Black(), white = White();
    std::mutex mutex;
    std::vector<int64_t> times;
    bool decoded_each = true;
    driven.Start(config, [&](const FrameImage& image, uint64_t timestamp) {
        const uint8_t* data = image->data();
        std::lock_guard lock(mutex);
        if (times.size() >= ticks)
            return;
        const int64_t now = clock.NowNs();
        EXPECT_EQ(timestamp, static_cast<uint64_t>(now / 100)) << "not the tick's start";
        decoded_each = decoded_each && data[0] == (times.size() % 2 ? kWhiteY : kBlackY);
        times.push_back(now);
        clock.Advance(times.size() - 1 == stall_at ? stall : work);
        driven.PushLiveFrame(times.size() % 2 ? white : black);
    });
    EXPECT_TRUE(driven.PushLiveFrame(black));
    EXPECT_TRUE(WaitUntil([&] {
        std::lock_guard lock(mutex);
        return times.size() >= ticks;
    }));
    driven.Shutdown();
    EXPECT_TRUE(decoded_each) << "a tick did not decode the JPEG pushed before it";
    return times;
}

TEST_F(LiveEngineTest, TicksFallDueOnTheirDeadlinesWhateverTheWorkTakes) {
    CameraConfig config = Camera();
    const int64_t period = 1000000000LL / 30;
    // The first tick runs at once on the first push; the grid behind it lies a quarter period
    // after that push, so pushes at the camera's rate come well before their ticks. 25 ms of a
    // 33 ms period go to decoding and publishing: no drift over 300 ticks.
    auto times = DrivenTicks(config, 302, 25000000);
    ASSERT_EQ(times.size(), 302u);
    EXPECT_EQ(times[1] - times[0], period + period / 4);
    for (size_t k = 2; k < times.size(); ++k)
        ASSERT_EQ(times[k] - times[1], int64_t(k - 1) * period) << "tick " << k;

    // A tick whose work is longer than a period is followed at once by the next, which keeps
    // the grid as far as it can: the interval is the work, never work plus a period.
    times = DrivenTicks(config, 20, 40000000);
    ASSERT_EQ(times.size(), 20u);
    EXPECT_EQ(times[1] - times[0], period + period / 4);
    for (size_t k = 2; k < times.size(); ++k)
        EXPECT_EQ(times[k] - times[k - 1], 40000000) << "tick " << k;
}

TEST_F(LiveEngineTest, AStalledTickIsNotFollowedByABurst) {
    CameraConfig config = Camera();
    const int64_t period = 1000000000LL / 30;
    // Tick 10 stalls for 5.5 periods: the deadlines it missed are skipped; one tick runs at once
    // and the rest keep to the grid.
    auto times = DrivenTicks(config, 20, 1000000, 10, period * 11 / 2);
    ASSERT_EQ(times.size(), 20u);
    const int64_t t1 = times[0] + period + period / 4;
    for (size_t k = 1; k <= 10; ++k)
        EXPECT_EQ(times[k], t1 + int64_t(k - 1) * period) << "tick " << k;
    EXPECT_EQ(times[11], times[10] + period * 11 / 2) << "the late tick waits for nothing";
    for (size_t k = 12; k < times.size(); ++k)
        EXPECT_EQ(times[k], t1 + int64_t(k + 3) * period) << "tick " << k << " off the grid";
}

TEST(NextTickDue, OnePeriodOnUnlessDeadlinesWereMissed) {
    struct Case {
        int64_t due, now, next;
        const char* what;
    } cases[] = {
        {1000, 1000, 1100, "work took no time"},
        {1000, 1090, 1100, "work within the period"},
        {1000, 1100, 1100, "work took the period"},
        {1000, 1150, 1100, "late by half a period: runs at once"},
        {1000, 1199, 1100, "late by almost a period: runs at once"},
        {1000, 1200, 1200, "one deadline missed: skipped"},
        {1000, 1555, 1500, "four missed: the latest one runs"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NextTickDue(c.due, 100, c.now), c.next) << c.what;
}

}  // namespace
