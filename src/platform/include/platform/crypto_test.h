// Test switch of the stand-in's BCryptGenRandom: bytes queued here are handed out, in order, by
// the next calls (a call takes what it asks for while the queue lasts, the rest from the system
// generator), so that a test can know a key that the product draws. A child process takes the
// bytes of PLATFORM_RANDOM_BYTES (hexadecimal) the same way.
// Failures: platform::InjectFault (<platform/faults.h>) with the names "BCryptGenRandom",
// "BCryptCreateHash", "BCryptHashData", "BCryptFinishHash".
#pragma once

#include <string>

namespace platform {

void QueueRandomBytes(const std::string& bytes);

}  // namespace platform
