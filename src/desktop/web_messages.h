// Web messages of the pages: the parser of the camera-size message.
#pragma once

#include <cstdint>

// "meruv-resolution:" + width + "," + height, each one or more ASCII digits, both even and within
// 240..3840; false (and no values) for anything else.
bool ParseResolutionMessage(const wchar_t* text, uint32_t* width, uint32_t* height);
