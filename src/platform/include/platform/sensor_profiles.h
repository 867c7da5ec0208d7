// What a stand-in sensor profile keeps, for tests and the stand-in's frame server: the media type
// filters added for one stream (in order) and the constraints it was made with.
#pragma once

#include <mfidl.h>

#include <string>
#include <vector>

namespace platform {

// Empty for an object that is not a stand-in sensor profile.
std::vector<std::wstring> SensorProfileFilters(IMFSensorProfile* profile, UINT32 stream);
std::wstring SensorProfileConstraints(IMFSensorProfile* profile);

}  // namespace platform
