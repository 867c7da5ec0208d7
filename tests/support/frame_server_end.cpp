#include "frame_server_end.h"

#include <gtest/gtest.h>

#include <platform/frame_server.h>

#include <chrono>
#include <thread>

namespace test {

void EndFrameServer() {
    if (platform::FrameServerProcess() == 0)
        return;
    platform::RequestFrameServerStop();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (platform::FrameServerProcess() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(platform::FrameServerProcess(), 0u) << "the frame server did not end";
}

}  // namespace test
