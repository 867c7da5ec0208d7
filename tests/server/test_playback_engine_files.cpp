// The playback engine playing media files: opening, pacing, the playlist rules while items play,
// the end of an item, seeking, sound, and failures, on the stand-in's source reader over FFmpeg.
#include "playback_engine_fixture.h"

#include <platform/debug_output.h>
#include <platform/faults.h>
#include <platform/mf_test.h>
#include <platform/test_audio.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include "helpers.h"

#include "media_fixtures.h"

namespace {

using namespace enginetest;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Short clips, so that items end quickly: 64x48 camera frames from 160x120 video at 10 fps.
std::string ShortClip(double seconds = 0.6, double audio_seconds = 0) {
    test::ClipSpec clip;
    clip.width = 160;
    clip.height = 120;
    clip.fps = 10;
    clip.video_seconds = seconds;
    clip.audio_seconds = audio_seconds;
    return test::MakeClip(clip).string();
}

class FilePlaybackTest : public EngineTest {
  protected:
    ~FilePlaybackTest() override { platform::ClearFaults(); }

    // A camera that plays its list once.
    CameraConfig Once(std::vector<std::string> playlist) const {
        CameraConfig c = Camera(std::move(playlist));
        c.loop = LoopMode::None;
        return c;
    }

    size_t Opened(const std::string& path) const { return logs.Count("opened '" + path + "'"); }
    size_t OpenedAny() const { return logs.Count("] opened '"); }
    // Open lines of the item that report whether it reads its sound.
    size_t OpenedWithAudio(const std::string& path, bool audio) const {
        const std::string end = audio ? "audio=true)" : "audio=false)";
        size_t n = 0;
        for (const auto& line : logs.Lines()) {
            n += line.text.find("opened '" + path + "' (") != std::string::npos &&
                 line.text.size() > end.size() &&
                 line.text.compare(line.text.size() - end.size(), end.size(), end) == 0;
        }
        return n;
    }
    bool WaitOpened(const std::string& path, size_t times = 1) {
        return WaitUntil([&] { return Opened(path) >= times; });
    }
    bool WaitFrames(size_t n) {
        return WaitUntil([&] { return sink.Count() >= n; });
    }
    // Copies of a clip in the test's own folder, which the test may delete.
    std::vector<std::string> Copies(const std::string& clip, int n) {
        std::vector<std::string> paths;
        for (int i = 0; i < n; ++i) {
            fs::path p = dir / ("copy" + std::to_string(i) + ".mp4");
            fs::copy_file(clip, p, fs::copy_options::overwrite_existing);
            paths.push_back(p.string());
        }
        return paths;
    }

    test::TempDir dir;
};

TEST_F(FilePlaybackTest, FramesHaveTheCameraSizeWhateverTheFileSize) {
    CameraConfig config = Camera({test::FullHdClip().string()});
    config.width = 1280;
    config.height = 720;
    StartEngine(config);
    engine.Play();
    ASSERT_TRUE(WaitFrames(3));
    for (const auto& f : sink.Frames())
        EXPECT_EQ(f.size, 1382400u);
    EXPECT_EQ(OpenedWithAudio(test::FullHdClip().string(), false), 1u) << "the open line";
}

// Both buffer forms of the reader: a 2D buffer with a padded pitch, and a contiguous one.
TEST_F(FilePlaybackTest, FramesAreCopiedRowByRowFromEitherBufferForm) {
    for (bool contiguous : {false, true}) {
        SCOPED_TRACE(contiguous ? "contiguous" : "2D");
        platform::SetMfContiguousBuffers(contiguous);
        engine.Shutdown();
        sink.Clear();
        CameraConfig config = Camera({ShortClip()});
        config.width = 200;  // a pitch of 256 in the 2D form
        config.height = 150;
        StartEngine(config);
        engine.Play();
        ASSERT_TRUE(WaitFrames(4));
        engine.Pause();
        Bytes last = sink.Last();
        ASSERT_EQ(last.size(), 200u * 150 * 3 / 2);
        const int number = test::FrameNumberFromLuma(last.data(), 200, 150, 200);
        EXPECT_GE(number, 3) << "the luma plane was not copied row by row";
        // The chroma plane of the test pattern is not flat grey.
        size_t grey = 0;
        for (size_t i = 200 * 150; i < last.size(); ++i)
            grey += last[i] == 128;
        EXPECT_LT(grey, last.size() - 200 * 150);
    }
}

TEST_F(FilePlaybackTest, UnconvertibleFrameIsDroppedSilently) {
    StartEngine(Once({ShortClip(1.0)}));
    platform::InjectFault("IMF2DBuffer2::Lock2DSize", 3, static_cast<uint32_t>(E_FAIL));
    engine.Play();
    ASSERT_EQ(WaitState("ended").state, "ended");
    std::vector<uint64_t> times;
    for (const auto& f : sink.Frames())
        times.push_back(f.timestamp / 1000000);
    EXPECT_EQ(times.size(), 9u);
    EXPECT_EQ(std::count(times.begin(), times.end(), 2u), 0) << "frame 2 was presented";
    EXPECT_EQ(engine.GetStatus().last_error, "");
    EXPECT_EQ(logs.Count("", spdlog::level::err), 0u);
}

TEST_F(FilePlaybackTest, FramesArePacedToTheirMediaTimes) {
    StartEngine(Once({test::TenFpsClip().string()}));
    engine.Play();
    ASSERT_EQ(WaitState("ended", 20s).state, "ended");
    auto frames = sink.Frames();
    ASSERT_EQ(frames.size(), 20u) << "a frame was skipped or repeated";
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(frames[i].timestamp, i * 1000000) << i;
    // 19 intervals of 100 ms: never early, and late only by what a loaded machine adds.
    const auto span = frames.back().arrived - frames.front().arrived;
    EXPECT_GE(span, 1800ms);
    EXPECT_LE(span, 3500ms);
}

constexpr int64_t kMs = 1000000;

// A frame's media time (100 ns) and the pacing clock's time (ns) at which it was presented.
struct Presented {
    uint64_t media;
    int64_t at;
};

// Plays the list on a clock the test drives until it ends or `until` frames were presented;
// at_frame runs on the worker after the frame with that number was presented.
std::vector<Presented> DrivenFrames(
    const CameraConfig& config,
    const std::function<void(size_t, ManualClock&, PlaybackEngine&)>& at_frame,
    size_t until = SIZE_MAX) {
    ManualClock clock;
    PlaybackEngine driven(clock);
    std::mutex mutex;
    std::vector<Presented> frames;
    driven.Start(config, [&](const FrameImage&, uint64_t timestamp) {
        size_t n;
        {
            std::lock_guard lock(mutex);
            if (frames.size() >= until)
                return;
            frames.push_back({timestamp, clock.NowNs()});
            n = frames.size() - 1;
        }
        at_frame(n, clock, driven);
    });
    driven.Play();
    EXPECT_TRUE(WaitUntil(
        [&] {
            std::lock_guard lock(mutex);
            return frames.size() >= until || driven.GetStatus().state == "ended";
        },
        20s));
    driven.Shutdown();
    std::lock_guard lock(mutex);
    return frames;
}

// A stall of 750 ms at the frame of 0.5 s: the frames that fell due meanwhile follow at once,
// none skipped, and the later ones are due on the first anchor again.
TEST_F(FilePlaybackTest, FramesAfterAStallFollowAtOnceThenKeepTheirAnchor) {
    auto frames = DrivenFrames(Once({test::TenFpsClip().string()}),
                               [](size_t n, ManualClock& clock, PlaybackEngine&) {
                                   if (n == 5)
                                       clock.Advance(750 * kMs);
                               });
    ASSERT_EQ(frames.size(), 20u) << "a frame was skipped or repeated";
    for (size_t k = 0; k < frames.size(); ++k) {
        EXPECT_EQ(frames[k].media, k * 1000000) << k;
        const int64_t due = static_cast<int64_t>(k) * 100 * kMs;
        EXPECT_EQ(frames[k].at - frames[0].at, k <= 5 ? due : std::max(due, 1250 * kMs))
            << "frame " << k;
    }
}

// A command that comes while the worker waits for the frame of 0.9 s: that frame is dropped and
// the command runs; the next frame is due on the anchor, or at once when the command cleared it.
TEST_F(FilePlaybackTest, CommandDuringAFramesWaitDropsThatFrame) {
    struct Case {
        const char* name;
        std::function<void(PlaybackEngine&)> post;
        bool reanchors;
    };
    const Case cases[] = {
        {"set-volume", [](PlaybackEngine& e) { e.SetVolume(50); }, false},
        {"play", [](PlaybackEngine& e) { e.Play(); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto frames = DrivenFrames(Once({test::TenFpsClip().string()}),
                                   [&](size_t n, ManualClock& clock, PlaybackEngine& driven) {
                                       if (n == 8)
                                           clock.DuringNextWait([&] { c.post(driven); });
                                   });
        ASSERT_EQ(frames.size(), 19u);
        for (size_t k = 0; k < frames.size(); ++k) {
            const uint64_t m = k < 9 ? k : k + 1;  // frame 9 is dropped
            EXPECT_EQ(frames[k].media, m * 1000000) << k;
            const int64_t due = m < 10 || !c.reanchors ? static_cast<int64_t>(m) * 100 * kMs
                                                       : static_cast<int64_t>(m - 2) * 100 * kMs;
            EXPECT_EQ(frames[k].at - frames[0].at, due) << "frame of media time " << m;
        }
    }
}

// An item ends when its last frame's time has run out: looped, a clip of one or three frames
// plays at its frame rate, not as fast as it decodes and reopens.
TEST_F(FilePlaybackTest, LoopedShortItemsKeepTheirFrameRate) {
    struct Case {
        const char* name;
        double seconds;  // at 10 fps
        LoopMode loop;
    };
    const Case cases[] = {
        {"one frame, loop one", 0.1, LoopMode::One},
        {"three frames, loop one", 0.3, LoopMode::One},
        {"one frame, loop all", 0.1, LoopMode::All},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CameraConfig config = Camera({ShortClip(c.seconds)});
        config.loop = c.loop;
        auto frames = DrivenFrames(config, [](size_t, ManualClock&, PlaybackEngine&) {}, 7);
        ASSERT_EQ(frames.size(), 7u);
        const size_t count = static_cast<size_t>(c.seconds * 10 + 0.5);
        for (size_t k = 0; k < frames.size(); ++k) {
            EXPECT_EQ(frames[k].media, k % count * 1000000) << k;
            EXPECT_EQ(frames[k].at - frames[0].at, static_cast<int64_t>(k) * 100 * kMs) << k;
        }
    }
}

// The next item is opened while the last frame of the one before is shown: an open that takes
// less than a period costs no time, and a slower one delays only the first frame after it (the
// following frames are due on the finished item's clock again). Three-frame items at 10 fps.
TEST_F(FilePlaybackTest, OpeningTheNextItemTakesNoTimeOfItsOwn) {
    struct Case {
        const char* name;
        LoopMode loop;
        int items;
        int64_t open_ms;  // what each open after the first takes
    };
    const Case cases[] = {
        {"one item, loop all, 60 ms open", LoopMode::All, 1, 60},
        {"two items, loop none, 60 ms open", LoopMode::None, 2, 60},
        {"one item, loop all, 150 ms open", LoopMode::All, 1, 150},
    };
    const std::string clip = ShortClip(0.3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<ManualClock*> clock{nullptr};
        logs.OnLine([&](const std::string& text) {
            if (ManualClock* running = clock.load();
                running && text.find("] opened '") != std::string::npos)
                running->Advance(c.open_ms * kMs);
        });
        CameraConfig config = Camera(Copies(clip, c.items));
        config.loop = c.loop;
        auto frames = DrivenFrames(
            config, [&](size_t, ManualClock& driven, PlaybackEngine&) { clock = &driven; }, 6);
        logs.OnLine(nullptr);
        ASSERT_EQ(frames.size(), 6u);
        const int64_t late = std::max<int64_t>(0, c.open_ms - 100);
        for (size_t k = 0; k < frames.size(); ++k) {
            EXPECT_EQ(frames[k].media, k % 3 * 1000000) << k;
            const int64_t due = static_cast<int64_t>(k) * 100 + (k % 3 == 0 && k > 0 ? late : 0);
            EXPECT_EQ(frames[k].at - frames[0].at, due * kMs) << "frame " << k;
        }
    }
}

// An item whose video stream ends before any frame, looped: it is not rewound or reopened without
// end; like unreadable items it counts against the list once no frame came.
TEST_F(FilePlaybackTest, LoopedItemsWithoutFramesEndInError) {
    const std::string frameless = test::FramelessVideoClip().string();
    const std::string clip = ShortClip(0.3);
    struct Case {
        const char* name;
        LoopMode loop;
        std::vector<std::string> playlist;
        const char* state;
    };
    const Case cases[] = {
        {"loop one", LoopMode::One, {frameless}, "error"},
        {"loop all", LoopMode::All, {frameless}, "error"},
        {"loop none", LoopMode::None, {frameless}, "ended"},
        {"loop all with a playable item", LoopMode::All, {frameless, clip}, "playing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine.Shutdown();
        sink.Clear();
        CameraConfig config = Camera(c.playlist);
        config.loop = c.loop;
        const size_t opened = OpenedAny();
        StartEngine(config);
        engine.Play();
        if (std::string(c.state) == "playing") {
            EXPECT_TRUE(WaitUntil([&] { return Opened(clip) >= 3; })) << "the list stopped";
            EXPECT_EQ(engine.GetStatus().state, "playing");
            continue;
        }
        const PlaybackStatus s = WaitState(c.state, 5s);
        EXPECT_EQ(s.state, c.state);
        EXPECT_EQ(s.last_error, s.state == "error" ? "no playable item in playlist" : "");
        std::this_thread::sleep_for(200ms);
        EXPECT_LE(OpenedAny() - opened, 2u);
        EXPECT_EQ(sink.Count(), 0u);
    }
}

TEST_F(FilePlaybackTest, PauseAndPlayResumeWithoutReopening) {
    const std::string clip = ShortClip(2.0);
    StartEngine(Camera({clip}));
    engine.Play();
    ASSERT_TRUE(WaitFrames(3));
    engine.Pause();
    PlaybackStatus s = WaitState("paused");
    const size_t frames = sink.Count();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sink.Count(), frames) << "frames while paused";
    const double position = s.position_sec;
    EXPECT_GT(position, 0);

    engine.Play();
    ASSERT_TRUE(WaitFrames(sink.Count() + 3));
    EXPECT_EQ(engine.GetStatus().state, "playing");
    EXPECT_EQ(Opened(clip), 1u) << "play after pause reopened the item";
    EXPECT_GT(sink.Frames().back().timestamp, static_cast<uint64_t>(position * 1e7));
}

TEST_F(FilePlaybackTest, PlayAfterEndedStartsAtTheFirstItemAndPlayWithAnIndexReopens) {
    const std::string a = ShortClip(0.4);
    const std::string b = ShortClip(0.6);
    CameraConfig config = Camera({a, b});
    config.loop = LoopMode::None;
    StartEngine(config);

    // Opening from a command with an index (the index is taken under the state lock, the open
    // runs after it is released).
    engine.Play(1);
    ASSERT_EQ(WaitState("ended").state, "ended");
    EXPECT_EQ(engine.GetStatus().index, 1);
    EXPECT_EQ(Opened(a), 0u);

    engine.Play();
    ASSERT_TRUE(WaitOpened(a));
    PlaybackStatus s = engine.GetStatus();
    EXPECT_EQ(s.index, 0);
    ASSERT_TRUE(WaitOpened(b, 2)) << "a played on into b";
    ASSERT_EQ(WaitState("ended").state, "ended");

    // The index of the item that plays: opened again from its start.
    engine.SetLoop(LoopMode::One);
    engine.Play(0);
    ASSERT_TRUE(WaitOpened(a, 2));
    ASSERT_TRUE(WaitFrames(sink.Count() + 3));
    engine.Play(0);
    ASSERT_TRUE(WaitOpened(a, 3));
    EXPECT_EQ(engine.GetStatus().state, "playing");
}

// The start index is checked under the state lock and the item opened after it is released.
TEST_F(FilePlaybackTest, SetPlaylistWithAStartIndexPlaysThatItem) {
    const std::string a = ShortClip(2.0), b = ShortClip(2.0, 0.4);
    for (const char* from : {"idle", "error"}) {
        SCOPED_TRACE(from);
        engine.Shutdown();
        StartEngine(Camera({a}));
        if (std::string(from) == "error") {
            engine.Play(3);
            WaitState("error");
        }
        const size_t opened = Opened(b);
        engine.SetPlaylist({a, b}, 1);
        ASSERT_TRUE(WaitOpened(b, opened + 1));
        PlaybackStatus s = WaitState("playing");
        EXPECT_EQ(s.index, 1);
        EXPECT_EQ(s.last_error, "");
        ASSERT_TRUE(WaitFrames(sink.Count() + 2));
    }
}

TEST_F(FilePlaybackTest, NextAndPrevReopenInTheStateTheEngineHad) {
    const std::vector<std::string> items = {ShortClip(2.0), ShortClip(2.0, 0.5), ShortClip(0.4)};
    CameraConfig config = Camera(items);
    config.loop = LoopMode::None;
    StartEngine(config);

    engine.Play(2);
    ASSERT_EQ(WaitState("ended").state, "ended");
    engine.Next();  // wraps to 0 and plays, from Ended
    ASSERT_TRUE(WaitOpened(items[0]));
    PlaybackStatus s = WaitState("playing");
    EXPECT_EQ(s.index, 0);

    engine.Prev();  // wraps to 2
    ASSERT_TRUE(WaitOpened(items[2], 2));
    EXPECT_EQ(engine.GetStatus().index, 2);
    ASSERT_EQ(WaitState("ended").state, "ended");

    engine.Play(0);
    ASSERT_TRUE(WaitOpened(items[0], 2));
    engine.Pause();
    WaitState("paused");
    engine.Next();
    ASSERT_TRUE(WaitOpened(items[1]));
    s = engine.GetStatus();
    EXPECT_EQ(s.state, "paused");
    EXPECT_EQ(s.index, 1);
    const size_t frames = sink.Count();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sink.Count(), frames) << "a paused item presented frames";
}

TEST_F(FilePlaybackTest, SetPlaylistKeepsTheCurrentItemOrOpensTheOneAtTheIndex) {
    for (const char* state : {"playing", "paused"}) {
        SCOPED_TRACE(state);
        engine.Shutdown();
        const std::string a = ShortClip(2.0), b = ShortClip(2.0, 0.4), c = ShortClip(0.6);
        const auto copies = Copies(ShortClip(2.0), 2);
        const std::string& x = copies[0];
        const std::string& y = copies[1];
        StartEngine(Camera({a, b, c}));
        const size_t opened_b = Opened(b);
        engine.Play(1);
        ASSERT_TRUE(WaitOpened(b, opened_b + 1));
        if (std::string(state) == "paused") {
            engine.Pause();
            WaitState("paused");
        }

        engine.SetPlaylist({x, y, b});
        Settle();
        PlaybackStatus s = engine.GetStatus();
        EXPECT_EQ(s.index, 2);
        EXPECT_EQ(s.current_item, b);
        EXPECT_EQ(s.state, state);
        EXPECT_EQ(Opened(b), opened_b + 1) << "the current item was reopened";

        const size_t opened_y = Opened(y);
        engine.SetPlaylist({x, y});
        ASSERT_TRUE(WaitOpened(y, opened_y + 1));
        s = engine.GetStatus();
        EXPECT_EQ(s.index, 1);
        EXPECT_EQ(s.state, state);
    }
}

TEST_F(FilePlaybackTest, EndOfAnItemByLoopMode) {
    struct Case {
        LoopMode loop;
        std::string state;  // soon after the end of the last item
        int index;
    };
    const Case cases[] = {
        {LoopMode::One, "playing", 1},
        {LoopMode::None, "ended", 1},
        {LoopMode::All, "playing", 0},
        {static_cast<LoopMode>(9), "ended", 1},  // other values count as none
    };
    const std::string a = ShortClip(2.0), b = ShortClip(0.5);
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.loop));
        engine.Shutdown();
        sink.Clear();
        CameraConfig config = Camera({a, b});
        config.loop = c.loop;
        StartEngine(config);
        const size_t opened_a = Opened(a), opened_b = Opened(b);
        engine.Play(1);
        // b has 5 frames, 0.0 to 0.4 s.
        ASSERT_TRUE(WaitUntil([&] {
            auto frames = sink.Frames();
            return frames.size() > 5 || engine.GetStatus().state == "ended";
        }));
        PlaybackStatus s = engine.GetStatus();
        EXPECT_EQ(s.state, c.state);
        EXPECT_EQ(s.index, c.index);
        if (c.loop == LoopMode::One) {
            // Rewound, not reopened: the media times start again at 0.
            auto frames = sink.Frames();
            EXPECT_EQ(frames[5].timestamp, 0u);
            EXPECT_EQ(Opened(b), opened_b + 1);
        } else if (c.loop == LoopMode::All) {
            EXPECT_TRUE(WaitOpened(a, opened_a + 1));
        } else {
            EXPECT_EQ(s.last_error, "");
        }
    }
}

TEST_F(FilePlaybackTest, PlaylistWhoseItemsAllFailMakesOneAttemptMoreThanItHasItems) {
    const auto items = Copies(ShortClip(0.5), 2);
    StartEngine(Camera(items));
    engine.Play(1);
    ASSERT_TRUE(WaitOpened(items[1]));
    // The open item keeps reading; every item that would follow is gone.
    for (const auto& p : items)
        fs::remove(p);
    PlaybackStatus s = WaitStatus(
        [](const PlaybackStatus& st) { return st.last_error == "no playable item in playlist"; });
    EXPECT_EQ(s.state, "error");
    EXPECT_EQ(logs.Count(": cannot open file: ", spdlog::level::err), 3u);
    EXPECT_EQ(logs.CountExact("[cam1] no playable item in playlist"), 1u);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(logs.Count(": cannot open file: "), 3u) << "attempts went on";
}

TEST_F(FilePlaybackTest, SeekClampsToTheItem) {
    struct Case {
        double seconds;
        double position;
    };
    const Case cases[] = {{-5, 0}, {1.0, 1.0}, {10000, -1}};  // -1: the duration
    const std::string clip = ShortClip(2.0);
    StartEngine(Camera({clip}));
    engine.Play();
    ASSERT_TRUE(WaitFrames(2));
    engine.Pause();
    WaitState("paused");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        engine.Seek(c.seconds);
        Settle();
        PlaybackStatus s = engine.GetStatus();
        EXPECT_NEAR(s.duration_sec, 2.0, 0.1);
        EXPECT_NEAR(s.position_sec, c.position < 0 ? s.duration_sec : c.position, 1e-6);
        EXPECT_EQ(s.state, "paused");
    }
    EXPECT_EQ(Opened(clip), 1u);
}

TEST_F(FilePlaybackTest, SeekWhilePausedPresentsNothingUntilPlay) {
    const std::string clip = ShortClip(2.0, 2.0);
    StartEngine(Camera({clip}));
    engine.Play();
    ASSERT_TRUE(WaitFrames(2));
    engine.Pause();
    WaitState("paused");
    engine.Seek(1.25);
    Settle();
    EXPECT_NEAR(engine.GetStatus().position_sec, 1.25, 1e-6);
    const size_t before = sink.Count();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sink.Count(), before);

    engine.Play();
    ASSERT_TRUE(WaitFrames(before + 1));
    EXPECT_EQ(sink.Frames()[before].timestamp, 13000000u) << "the first frame at or after 1.25 s";
}

TEST_F(FilePlaybackTest, OpenFailuresNameTheirCause) {
    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::string path;
        std::string error;  // after the path and ": "
        bool prefix;        // error is only the start of the text
    };
    const std::string clip = ShortClip();
    const Case cases[] = {
        {"missing file", [] {}, (dir / "missing.mp4").string(), "cannot open file: 0x80070002",
         true},
        {"audio only", [] {}, test::AudioOnlyClip().string(), "file has no video stream", false},
        {"reader that cannot scale", [] { platform::SetMfReaderScales(false); }, clip,
         "reader would not scale to requested size", false},
        {"NV12 refused",
         [] {
             platform::InjectFault("IMFSourceReader::SetCurrentMediaType", 1,
                                   static_cast<uint32_t>(MF_E_INVALIDMEDIATYPE));
         },
         clip, "cannot decode to NV12 64x48: 0xC00D36B4", true},
        {"platform call", [] { platform::InjectFault("MFCreateMediaType", 1, 0x8007000E); }, clip,
         "", false},
    };
    std::vector<std::string> debug_lines;
    platform::SetDebugOutputHook([&](const std::string& line) { debug_lines.push_back(line); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        engine.Shutdown();
        c.arrange();
        StartEngine(Camera({c.path}));
        engine.Play();
        PlaybackStatus s = WaitState("error");
        const std::string expected = c.path + ": " + c.error;
        if (c.prefix)
            EXPECT_EQ(s.last_error.rfind(expected, 0), 0u) << s.last_error;
        else
            EXPECT_EQ(s.last_error, expected);
        EXPECT_EQ(logs.CountExact("[cam1] " + s.last_error), 1u);
        platform::SetMfReaderScales(true);
        platform::ClearFaults();
    }
    platform::SetDebugOutputHook({});
    bool reported = false;
    for (const auto& line : debug_lines)
        reported |= line.find("item_decoder.cpp(") != std::string::npos;
    EXPECT_TRUE(reported) << "the failed platform call was not reported with its source line";
}

TEST_F(FilePlaybackTest, SoundFollowsTheAudioDevice) {
    test::ScopedEnv endpoint("PLATFORM_TEST_AUDIO_ENDPOINT", "1");
    const std::string clip = ShortClip(3.0, 3.0);
    StartEngine(Camera({clip}));
    engine.Play();
    ASSERT_TRUE(WaitOpened(clip));
    EXPECT_EQ(OpenedWithAudio(clip, false), 1u) << "audio read without an audio device";
    EXPECT_FALSE(engine.GetStatus().audio_active);

    ASSERT_TRUE(WaitFrames(3));
    engine.SetAudioDevice(platform::test_audio::kEndpointId);
    ASSERT_TRUE(WaitOpened(clip, 2)) << "the item was not reopened to gain its sound";
    EXPECT_EQ(OpenedWithAudio(clip, true), 1u);
    EXPECT_TRUE(engine.GetStatus().audio_active);
    EXPECT_GT(engine.GetStatus().position_sec, 0) << "reopened at its position";
    EXPECT_GT(sink.Frames().back().timestamp, 0u);
    ASSERT_TRUE(WaitUntil([] {
        for (float v : platform::test_audio::Played())
            if (v != 0.0f)
                return true;
        return false;
    })) << "no sound reached the endpoint";

    // Another device that also plays sound: nothing reopens.
    engine.SetAudioDevice("default");
    Settle();
    EXPECT_EQ(Opened(clip), 2u);
    EXPECT_TRUE(engine.GetStatus().audio_active);

    engine.SetAudioDevice("");
    ASSERT_TRUE(WaitOpened(clip, 3));
    EXPECT_EQ(OpenedWithAudio(clip, false), 2u);
    EXPECT_FALSE(engine.GetStatus().audio_active);
}

TEST_F(FilePlaybackTest, AudioThatCannotBecomeFloatPlaysSilent) {
    test::ScopedEnv endpoint("PLATFORM_TEST_AUDIO_ENDPOINT", "1");
    const std::string clip = ShortClip(0.6, 0.6);
    CameraConfig config = Camera({clip});
    config.audio_device = platform::test_audio::kEndpointId;
    StartEngine(config);
    Settle();
    ASSERT_TRUE(engine.GetStatus().audio_active);
    // The video type is accepted, the audio type refused.
    platform::InjectFault("IMFSourceReader::SetCurrentMediaType", 2,
                          static_cast<uint32_t>(MF_E_INVALIDMEDIATYPE));
    engine.Play();
    ASSERT_TRUE(WaitOpened(clip));
    EXPECT_EQ(logs.CountExact("audio track can't convert to PCM float (" +
                              HResultToString(MF_E_INVALIDMEDIATYPE) + "), playing silent"),
              1u);
    EXPECT_EQ(OpenedWithAudio(clip, false), 1u);
    ASSERT_TRUE(WaitFrames(3));
    EXPECT_EQ(engine.GetStatus().last_error, "");
}

TEST_F(FilePlaybackTest, AudioDeviceThatFailsToOpenPlaysWithoutSound) {
    const std::string clip = ShortClip(0.6, 0.6);
    CameraConfig config = Once({clip});
    config.audio_device = "no-such-endpoint";
    StartEngine(config);
    engine.Play();
    ASSERT_EQ(WaitState("ended").state, "ended");
    EXPECT_EQ(logs.Count("[cam1] audio disabled: audio device not found: 0x", spdlog::level::warn),
              1u);
    EXPECT_EQ(OpenedWithAudio(clip, false), 1u);
    EXPECT_EQ(engine.GetStatus().last_error, "");
}

// A device that stops taking sound while it stays valid leaves the worker waiting in the sound
// ring's Write once the ring is full; shutting the engine down must not wait for the device.
TEST_F(FilePlaybackTest, ShutdownDoesNotWaitForADeviceThatStoppedTakingSound) {
    test::ScopedEnv endpoint("PLATFORM_TEST_AUDIO_ENDPOINT", "1");
    struct Signalling {
        Signalling() { platform::test_audio::SetSignalling(false); }
        ~Signalling() { platform::test_audio::Reset(); }
    } no_events;
    const std::string clip = ShortClip(6.0, 6.0);
    CameraConfig config = Camera({clip});
    config.audio_device = platform::test_audio::kEndpointId;
    StartEngine(config);
    engine.Play();
    ASSERT_TRUE(WaitOpened(clip));
    // Nothing drains the 2-second ring: the frames stop once it is full.
    double stalled_at = -1;
    ASSERT_TRUE(WaitUntil([&] {
        const double position = engine.GetStatus().position_sec;
        const bool same = position == stalled_at;
        stalled_at = position;
        std::this_thread::sleep_for(300ms);
        return same && position > 0;
    })) << "playback never stalled on the full ring";
    EXPECT_LT(stalled_at, 5.0);

    auto shutdown = std::async(std::launch::async, [&] { engine.Shutdown(); });
    const bool ended = shutdown.wait_for(5s) == std::future_status::ready;
    // Let the device drain again, so that a shutdown still waiting can end.
    platform::test_audio::SetSignalling(true);
    shutdown.wait();
    EXPECT_TRUE(ended) << "the shutdown waited for the device";
    EXPECT_FALSE(engine.GetStatus().audio_active);
}

TEST_F(FilePlaybackTest, ConsumerActiveStartsPlaybackOnlyInIdleOrEnded) {
    const std::string clip = ShortClip(2.0), short_clip = ShortClip(0.3);
    // Ended: the short second item ran out under loop none; play then starts at the first.
    struct Case {
        std::string state;
        bool plays;
    };
    const Case cases[] = {
        {"idle", true}, {"ended", true}, {"paused", false}, {"playing", false}, {"error", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        engine.Shutdown();
        CameraConfig config = Camera({clip, short_clip});
        config.autoplay = true;
        config.loop = LoopMode::None;
        StartEngine(config);
        if (c.state == "ended") {
            engine.Play(1);
            WaitState("ended");
        } else if (c.state == "paused" || c.state == "playing") {
            engine.Play(0);
            if (c.state == "paused")
                engine.Pause();
            WaitState(c.state);
        } else if (c.state == "error") {
            engine.Play(5);
            WaitState("error");
        }
        const size_t opened = OpenedAny();
        engine.OnConsumerActive();
        Settle();
        if (c.plays) {
            EXPECT_EQ(OpenedAny(), opened + 1);
            EXPECT_EQ(engine.GetStatus().state, "playing");
            EXPECT_EQ(engine.GetStatus().index, 0);
        } else {
            EXPECT_EQ(OpenedAny(), opened);
            EXPECT_EQ(engine.GetStatus().state, c.state);
        }
    }
}

// A failed seek leaves the engine in Error with the item still open. Moving the index, or giving
// a new list, used to leave that decoder open: a later play resumed the old file while the status
// named another item.
TEST_F(FilePlaybackTest, ItemLeftOpenInErrorIsClosedWhenTheIndexOrPlaylistMoves) {
    const std::string a = ShortClip(2.0), b = ShortClip(2.0, 0.3), c = ShortClip(0.6);
    struct Case {
        std::string what;
        std::function<void()> act;
        std::string expected;  // the item that the next play opens
    };
    const Case cases[] = {
        {"next", [&] { engine.Next(); }, b},
        {"prev", [&] { engine.Prev(); }, c},
        {"set-playlist", [&] { engine.SetPlaylist({b, c}); }, b},
        {"set-playlist with a bad start index", [&] { engine.SetPlaylist({c, b}, 7); }, c},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        engine.Shutdown();
        sink.Clear();
        StartEngine(Camera({a, b, c}));
        engine.Play(0);
        ASSERT_TRUE(WaitFrames(2));
        engine.Pause();
        WaitState("paused");
        platform::InjectFault("IMFSourceReader::SetCurrentPosition", 1,
                              static_cast<uint32_t>(E_FAIL));
        engine.Seek(1.0);
        PlaybackStatus s = WaitState("error");
        ASSERT_EQ(s.last_error.rfind("seek failed: 0x80004005", 0), 0u) << s.last_error;
        cs.act();
        Settle();
        s = engine.GetStatus();
        EXPECT_EQ(s.current_item, cs.expected);
        EXPECT_EQ(s.position_sec, 0) << "the status kept the closed item's position";

        const size_t opened = Opened(cs.expected);
        engine.Play();
        ASSERT_TRUE(WaitOpened(cs.expected, opened + 1)) << "play resumed the old item";
        EXPECT_EQ(engine.GetStatus().state, "playing");
    }
}

// Under loop all a list of files that open but cannot be read used to cycle open, error,
// advance, open without end.
TEST_F(FilePlaybackTest, UnreadableFilesUnderLoopAllEndInError) {
    const std::string a = ShortClip(0.6), b = ShortClip(0.6, 0.3);
    StartEngine(Camera({a, b}));
    for (int i = 1; i <= 50; ++i)
        platform::InjectFault("IMFSourceReader::ReadSample", i, static_cast<uint32_t>(E_FAIL));
    engine.Play();
    PlaybackStatus s = WaitStatus(
        [](const PlaybackStatus& st) { return st.last_error == "no playable item in playlist"; });
    EXPECT_EQ(s.state, "error");
    EXPECT_EQ(logs.Count("decode error: 0x80004005", spdlog::level::err), 3u);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(logs.Count("decode error: "), 3u) << "reading went on";
    EXPECT_EQ(OpenedAny(), 3u);
    EXPECT_EQ(sink.Count(), 0u);

    // A later play starts afresh.
    platform::ClearFaults();
    engine.Play();
    ASSERT_TRUE(WaitFrames(2));
    EXPECT_EQ(engine.GetStatus().state, "playing");
}

// A read error under loop one rewinds the item and stays in Error until the next play.
TEST_F(FilePlaybackTest, ReadErrorUnderLoopOneWaitsForPlay) {
    const std::string clip = ShortClip(1.0);
    CameraConfig config = Camera({clip});
    config.loop = LoopMode::One;
    StartEngine(config);
    engine.Play();
    ASSERT_TRUE(WaitFrames(3));
    platform::InjectFault("IMFSourceReader::ReadSample", 1, static_cast<uint32_t>(E_FAIL));
    PlaybackStatus s = WaitState("error");
    EXPECT_EQ(s.last_error.rfind("decode error: 0x80004005", 0), 0u) << s.last_error;
    const size_t frames = sink.Count();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sink.Count(), frames);
    EXPECT_EQ(engine.GetStatus().position_sec, 0);

    engine.Play();
    ASSERT_TRUE(WaitFrames(frames + 2));
    EXPECT_EQ(sink.Frames()[frames].timestamp, 0u) << "not rewound";
    EXPECT_EQ(Opened(clip), 1u);
}

// A reader that fails every stream query without ever saying the list ended: the search for the
// video stream gives up after a bounded number of streams.
TEST_F(FilePlaybackTest, StreamSearchIsBounded) {
    for (DWORD i = 1; i <= ItemDecoder::kMaxStreams + 1; ++i)
        platform::InjectFault("IMFSourceReader::GetNativeMediaType", static_cast<int>(i),
                              static_cast<uint32_t>(E_FAIL));
    ItemDecoder decoder;
    std::string error;
    EXPECT_EQ(decoder.Open(Utf8ToWide(ShortClip()), 64, 48, false, error), MF_E_INVALIDMEDIATYPE);
    EXPECT_EQ(error, "file has no video stream");
    EXPECT_TRUE(platform::CheckFault("IMFSourceReader::GetNativeMediaType"))
        << "more streams than the bound were asked for";
}

}  // namespace
