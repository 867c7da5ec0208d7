// The stand-in's camera frame server as the service manager sees it (Windows' "FrameServer"
// service): a process of the current user that loads the media source libraries of the started
// software cameras (frame_server/frame_server.cpp). While it runs, each library it has loaded is
// a file open without write or delete sharing, as on Windows.
#pragma once

#include <cstdint>

namespace platform {

// The process id of the user's running frame server, 0 when none runs. It counts as running until
// its process has ended and let go of every file it had open.
uint32_t FrameServerProcess();

// Asks the running frame server to stop, as the service manager's stop control does, and returns
// at once: the server shuts its cameras' sources down, unloads their libraries and ends (their
// owners' cameras are gone). False when none runs or it did not take the request.
bool RequestFrameServerStop();

}  // namespace platform
