// The console control handler of `serve`: which events it takes, and that its quit task ends the
// framework's main loop.
#include <gtest/gtest.h>

#include <drogon/HttpAppFramework.h>

#include <windows.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "serve.h"
#include "test_support.h"

TEST(ConsoleCtrlHandler, TakesCtrlCBreakAndCloseAndQuitsTheMainLoop) {
    for (DWORD event : {3u, 4u, 5u, 6u, 7u, 100u})
        EXPECT_FALSE(ConsoleCtrlHandler(event)) << event;
    EXPECT_TRUE(ConsoleCtrlHandler(CTRL_C_EVENT));
    EXPECT_TRUE(ConsoleCtrlHandler(CTRL_BREAK_EVENT));
    EXPECT_TRUE(ConsoleCtrlHandler(CTRL_CLOSE_EVENT));

    // The task queued before the loop runs ends it once it runs; a second quit in the same turn
    // of the loop (the shutdown route's, or a second shutdown request's) changes nothing.
    test::TempDir cwd;  // the framework makes its upload folder in the working folder
    ASSERT_EQ(chdir(cwd.str().c_str()), 0);
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        std::fprintf(stderr, "the main loop did not quit\n");
        std::_Exit(1);
    }).detach();
    auto& app = drogon::app();
    app.setLogLevel(trantor::Logger::kWarn);
    app.addListener("127.0.0.1", 0);
    app.setThreadNum(1);
    app.disableSigtermHandling();
    app.getLoop()->queueInLoop(QuitMainLoop);
    app.run();
    EXPECT_FALSE(app.isRunning());
}
