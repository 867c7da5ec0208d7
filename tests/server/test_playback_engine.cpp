// The playback engine's commands, states, playlist rules and status, driven through its public
// operations; the worker, the stand-in's source reader and audio output are real.
#include "playback_engine_fixture.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <system_error>

namespace {

// Makes the next pthread_create calls of this process fail, as when the system is out of threads.
std::atomic<int> g_refuse_threads{0};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
    if (g_refuse_threads.load() > 0) {
        --g_refuse_threads;
        return EAGAIN;
    }
    using Fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_create"));
    return real(thread, attr, start, arg);
}

namespace {

using namespace enginetest;

class PlaybackEngineTest : public EngineTest {};

// Paths that never open: enough for everything that only moves the index.
std::vector<std::string> Missing(int n) {
    std::vector<std::string> items;
    for (int i = 0; i < n; ++i)
        items.push_back("/nonexistent/item" + std::to_string(i) + ".mp4");
    return items;
}

TEST_F(PlaybackEngineTest, StatusOfAFreshlyStartedEngine) {
    StartEngine(Camera(Missing(2)));
    PlaybackStatus s = engine.GetStatus();
    EXPECT_EQ(s.state, "idle");
    EXPECT_EQ(s.index, 0);
    EXPECT_EQ(s.items, 2u);
    EXPECT_EQ(s.current_item, "/nonexistent/item0.mp4");
    EXPECT_EQ(s.position_sec, 0);
    EXPECT_EQ(s.duration_sec, 0);
    EXPECT_FALSE(s.audio_active);
    EXPECT_EQ(s.last_error, "");
}

TEST_F(PlaybackEngineTest, StateAndCommandTexts) {
    const std::pair<PlaybackState, const char*> states[] = {
        {PlaybackState::Idle, "idle"},
        {PlaybackState::Playing, "playing"},
        {PlaybackState::Paused, "paused"},
        {PlaybackState::Ended, "ended"},
        {PlaybackState::Error, "error"},
        {static_cast<PlaybackState>(7), "error"},
        {static_cast<PlaybackState>(-1), "error"},
    };
    for (const auto& [state, text] : states)
        EXPECT_STREQ(PlaybackStateText(state), text) << static_cast<int>(state);

    const char* const names[] = {"play",
                                 "pause",
                                 "stop",
                                 "next",
                                 "prev",
                                 "seek",
                                 "set-playlist",
                                 "set-loop",
                                 "set-audio-device",
                                 "set-volume",
                                 "set-muted",
                                 "set-autoplay",
                                 "start-live",
                                 "consumer-active",
                                 "quit",
                                 "quit"};
    for (int i = 0; i < 16; ++i)
        EXPECT_STREQ(EngineCommandName(static_cast<EngineCommandType>(i)), names[i]) << i;
}

TEST_F(PlaybackEngineTest, CommandsBeforeStartAndAfterShutdownAreDropped) {
    engine.Next();
    engine.Play(0);
    EXPECT_FALSE(engine.PushLiveFrame({0xFF, 0xD8, 0xFF, 0xD9}));

    StartEngine(Camera(Missing(3)));
    Settle();
    EXPECT_EQ(engine.GetStatus().index, 0) << "a command posted before Start ran";
    EXPECT_EQ(engine.GetStatus().state, "idle");

    engine.Next();
    engine.Next();
    Settle();
    EXPECT_EQ(engine.GetStatus().index, 2);
    engine.Shutdown();

    engine.Prev();
    engine.Play();
    EXPECT_FALSE(engine.PushLiveFrame({0xFF, 0xD8, 0xFF, 0xD9}));
    EXPECT_EQ(logs.Count("] cmd prev"), 0u);
    EXPECT_EQ(logs.Count("] cmd play"), 0u);

    // A later run keeps the index, clamped to the new playlist.
    StartEngine(Camera(Missing(2)));
    EXPECT_EQ(engine.GetStatus().index, 1);
    Settle();
    EXPECT_EQ(logs.Count("] cmd prev"), 0u) << "a command of the stopped engine ran";
    EXPECT_EQ(engine.GetStatus().index, 1);
}

// The worker asks for 1 ms timer ticks while it runs and gives the request back when it ends.
TEST_F(PlaybackEngineTest, WorkerAsksForFineTimerTicksWhileItRuns) {
    EXPECT_GE(test::TwentySleepsMs(), test::kTwentySleepsAtDefaultTickMs);  // the default tick
    StartEngine(Camera());
    Settle();
    EXPECT_LT(test::TwentySleepsMs(), test::kTwentySleepsAtFineTicksMs);
    engine.Shutdown();
    EXPECT_GE(test::TwentySleepsMs(), test::kTwentySleepsAtDefaultTickMs);
}

TEST_F(PlaybackEngineTest, CommandLogLine) {
    StartEngine(Camera(Missing(3)));
    engine.Seek(1.23456);
    engine.SetPlaylist(Missing(4), 2);
    engine.Play();
    Settle();
    EXPECT_EQ(logs.CountExact("[cam1] cmd seek (index=-1, seconds=1.235, items=0)"), 1u);
    EXPECT_EQ(logs.CountExact("[cam1] cmd set-playlist (index=2, seconds=0.000, items=4)"), 1u);
    EXPECT_EQ(logs.CountExact("[cam1] cmd play (index=-1, seconds=0.000, items=0)"), 1u);
}

TEST_F(PlaybackEngineTest, PlayRefusedWithoutAnItemToPlay) {
    struct Case {
        std::vector<std::string> playlist;
        std::optional<uint64_t> index;
        std::string error;
    };
    const Case cases[] = {
        {{}, std::nullopt, "playlist is empty"},
        {{}, 0, "playlist is empty"},
        {Missing(3), 3, "index out of range"},
        {Missing(3), 1000, "index out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error + " " + std::to_string(c.index.value_or(-1)));
        engine.Shutdown();
        StartEngine(Camera(c.playlist));
        engine.Next();
        Settle();
        const int32_t index = engine.GetStatus().index;
        engine.Play(c.index);
        PlaybackStatus s = WaitState("error");
        EXPECT_EQ(s.last_error, c.error);
        EXPECT_EQ(s.index, index) << "the index moved";
    }
    EXPECT_EQ(logs.Count("", spdlog::level::err), 0u) << "these errors are not logged";
}

TEST_F(PlaybackEngineTest, NextAndPrevWrapAndOnlyMoveTheIndexWhenIdle) {
    StartEngine(Camera(Missing(3)));
    const std::pair<bool, int> steps[] = {{true, 1},  {true, 2},  {true, 0}, {false, 2},
                                          {false, 1}, {false, 0}, {false, 2}};
    for (const auto& [next, index] : steps) {
        next ? engine.Next() : engine.Prev();
        Settle();
        PlaybackStatus s = engine.GetStatus();
        EXPECT_EQ(s.index, index);
        EXPECT_EQ(s.current_item, "/nonexistent/item" + std::to_string(index) + ".mp4");
        EXPECT_EQ(s.state, "idle");
    }
    EXPECT_EQ(logs.Count("", spdlog::level::err), 0u) << "an item was opened";
}

TEST_F(PlaybackEngineTest, NextAndPrevOnAnEmptyPlaylistDoNothing) {
    StartEngine(Camera());
    engine.Next();
    engine.Prev();
    Settle();
    PlaybackStatus s = engine.GetStatus();
    EXPECT_EQ(s.index, 0);
    EXPECT_EQ(s.state, "idle");
}

TEST_F(PlaybackEngineTest, SetPlaylistInIdle) {
    StartEngine(Camera(Missing(3)));
    engine.Next();
    engine.Next();
    // A shorter list clamps the index; nothing opens while idle.
    engine.SetPlaylist(Missing(2));
    Settle();
    PlaybackStatus s = engine.GetStatus();
    EXPECT_EQ(s.items, 2u);
    EXPECT_EQ(s.index, 1);
    EXPECT_EQ(s.state, "idle");

    // A start index beyond the list: error, and the new list stays.
    engine.SetPlaylist(Missing(2), 5);
    s = WaitState("error");
    EXPECT_EQ(s.last_error, "start_index out of range");
    EXPECT_EQ(s.items, 2u);
    EXPECT_EQ(logs.CountExact("[cam1] start_index out of range"), 1u);

    // An empty list: idle with index 0, from any state.
    engine.SetPlaylist({});
    s = WaitState("idle");
    EXPECT_EQ(s.items, 0u);
    EXPECT_EQ(s.index, 0);
    EXPECT_EQ(s.current_item, "");
}

TEST_F(PlaybackEngineTest, ItemThatFailsToOpenGivesErrorWithItsPath) {
    StartEngine(Camera(Missing(2)));
    engine.Play(1);
    PlaybackStatus s = WaitState("error");
    EXPECT_EQ(s.last_error.rfind("/nonexistent/item1.mp4: cannot open file: 0x", 0), 0u)
        << s.last_error;
    EXPECT_EQ(s.index, 1);
    EXPECT_EQ(logs.CountExact("[cam1] " + s.last_error), 1u);
}

TEST_F(PlaybackEngineTest, ConsumerActiveWithoutAPlaylistOrAutoplayDoesNothing) {
    struct Case {
        bool autoplay;
        std::vector<std::string> playlist;
    };
    const Case cases[] = {{true, {}}, {false, Missing(2)}};
    for (const auto& c : cases) {
        engine.Shutdown();
        CameraConfig config = Camera(c.playlist);
        config.autoplay = c.autoplay;
        StartEngine(config);
        engine.OnConsumerActive();
        Settle();
        EXPECT_EQ(engine.GetStatus().state, "idle");
    }
    EXPECT_EQ(logs.Count("] cmd play"), 0u);
}

// Start used to mark the engine running before its worker existed: when the thread could not be
// created, commands and live frames were accepted and never handled.
TEST_F(PlaybackEngineTest, StartWithoutAWorkerThreadRefusesCommands) {
    g_refuse_threads = 1;
    try {
        StartEngine(Camera(Missing(3)));
        FAIL() << "Start did not throw";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
    }
    EXPECT_FALSE(engine.PushLiveFrame({0xFF, 0xD8, 0xFF, 0xD9}));
    engine.Next();
    engine.Shutdown();  // nothing to stop

    StartEngine(Camera(Missing(3)));
    Settle();
    PlaybackStatus s = engine.GetStatus();
    EXPECT_EQ(s.index, 0) << "a command of the failed start ran";
    EXPECT_EQ(s.state, "idle");
    engine.Next();
    Settle();
    EXPECT_EQ(engine.GetStatus().index, 1);
}

}  // namespace
