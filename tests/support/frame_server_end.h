// Ends the stand-in's frame server of the test's runtime folder, so that no test leaves one behind.
#pragma once

namespace test {

// Asks the running frame server (if any) to stop and waits for its process to end; a test
// failure when it does not end within 20 seconds.
void EndFrameServer();

}  // namespace test
