// Shared pieces of the playback engine tests: a recording frame sink, a log capture on the
// default logger, polling helpers and a fixture that starts Media Foundation.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>
#include <mfapi.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "playback_engine.h"
#include "test_support.h"

namespace enginetest {

using namespace std::chrono_literals;

struct Frame {
    size_t size = 0;
    uint64_t timestamp = 0;
    std::chrono::steady_clock::time_point arrived;
    uint8_t luma = 0;   // the first luma byte
    bool flat = false;  // every luma byte equals the first
};

// Records every frame the engine hands over, and the bytes of the newest one.
class RecordingSink {
  public:
    FrameSink Sink() {
        return [this](const FrameImage& image, uint64_t timestamp) {
            const uint8_t* data = image->data();
            const size_t size = image->size();
            Frame f;
            f.size = size;
            f.timestamp = timestamp;
            f.arrived = std::chrono::steady_clock::now();
            f.luma = size ? data[0] : 0;
            f.flat = size > 0 && std::all_of(data, data + size * 2 / 3,
                                             [&](uint8_t v) { return v == data[0]; });
            std::lock_guard lock(mutex_);
            frames_.push_back(f);
            last_.assign(data, data + size);
        };
    }
    size_t Count() const {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }
    std::vector<Frame> Frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::vector<uint8_t> Last() const {
        std::lock_guard lock(mutex_);
        return last_;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        frames_.clear();
        last_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Frame> frames_;
    std::vector<uint8_t> last_;
};

// Makes the default logger record every line (level and text) for the test.
class LogCapture {
  public:
    struct Line {
        spdlog::level::level_enum level;
        std::string text;
    };

    LogCapture() {
        sink_ = std::make_shared<Sink>();
        auto logger = std::make_shared<spdlog::logger>("test", sink_);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }

    std::vector<Line> Lines() const {
        std::lock_guard lock(sink_->lines_mutex);
        return sink_->lines;
    }
    // Lines that contain the text (at the level, when one is given).
    size_t Count(const std::string& text, int level = -1) const {
        size_t n = 0;
        for (const auto& line : Lines()) {
            if (line.text.find(text) != std::string::npos &&
                (level < 0 || line.level == static_cast<spdlog::level::level_enum>(level)))
                ++n;
        }
        return n;
    }
    size_t CountExact(const std::string& text) const {
        size_t n = 0;
        for (const auto& line : Lines())
            n += line.text == text;
        return n;
    }

    // Runs on the logging thread for every line from now on (set it before the engine starts).
    void OnLine(std::function<void(const std::string&)> step) { sink_->on_line = std::move(step); }

  private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        std::mutex lines_mutex;
        std::vector<Line> lines;
        std::function<void(const std::string&)> on_line;
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::string text(msg.payload.data(), msg.payload.size());
            if (on_line)
                on_line(text);
            std::lock_guard lock(lines_mutex);
            lines.push_back({msg.level, std::move(text)});
        }
        void flush_() override {}
    };
    std::shared_ptr<Sink> sink_;
};

// Polls until the condition holds or the (generous) time-out passes.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A pacing clock the test drives: time stands still except that a wait moves it on to its
// deadline at once, and the sink adds the time its work takes. A step set with DuringNextWait runs
// at the start of the next wait, with the engine's lock released, as a command posted by another
// thread while the worker waits would.
class ManualClock : public EngineClock {
  public:
    int64_t NowNs() override { return now_; }
    bool WaitUntil(std::condition_variable&, std::unique_lock<std::mutex>& lock,
                   int64_t deadline_ns, const std::function<bool()>& ready) override {
        if (during_wait_) {
            auto step = std::move(during_wait_);
            during_wait_ = nullptr;
            lock.unlock();
            step();
            lock.lock();
        }
        if (ready())
            return true;
        int64_t t = now_;
        while (t < deadline_ns && !now_.compare_exchange_weak(t, deadline_ns)) {
        }
        return ready();
    }
    void Advance(int64_t ns) { now_ += ns; }
    // Called from the worker's own thread (the frame sink), like the waits.
    void DuringNextWait(std::function<void()> step) { during_wait_ = std::move(step); }

  private:
    std::atomic<int64_t> now_{1000000000000};
    std::function<void()> during_wait_;
};

class EngineTest : public testing::Test {
  protected:
    EngineTest() { MFStartup(MF_VERSION, MFSTARTUP_FULL); }
    ~EngineTest() override {
        engine.Shutdown();
        MFShutdown();
    }

    CameraConfig Camera(std::vector<std::string> playlist = {}) const {
        CameraConfig c;
        c.id = "cam1";
        c.width = 64;
        c.height = 48;
        c.fps = 30;
        c.playlist = std::move(playlist);
        c.autoplay = false;
        return c;
    }

    void StartEngine(const CameraConfig& config) { engine.Start(config, sink.Sink()); }

    // Waits until the status satisfies the condition; the status at that moment (or at the end).
    PlaybackStatus WaitStatus(const std::function<bool(const PlaybackStatus&)>& condition,
                              std::chrono::milliseconds timeout = 10s) {
        PlaybackStatus status;
        WaitUntil(
            [&] {
                status = engine.GetStatus();
                return condition(status);
            },
            timeout);
        return status;
    }
    PlaybackStatus WaitState(const std::string& state, std::chrono::milliseconds timeout = 10s) {
        return WaitStatus([&](const PlaybackStatus& s) { return s.state == state; }, timeout);
    }
    // Waits until every command queued so far has run: a set-volume of the camera's volume
    // follows them, and its log line shows that the worker took it.
    void Settle(uint32_t volume = 100) {
        const size_t before = logs.Count("] cmd set-volume");
        engine.SetVolume(static_cast<int32_t>(volume));
        EXPECT_TRUE(WaitUntil([&] { return logs.Count("] cmd set-volume") > before; }))
            << "the worker did not take its commands";
    }

    LogCapture logs;
    RecordingSink sink;
    PlaybackEngine engine;
};

}  // namespace enginetest
