// Live frames and the control-server client: the strict UTF-8 conversion and the JPEG check
// that the camera session's web-message handling uses (the session's own members are in
// camera_session.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// UTF-8 of UTF-16 text; empty for an empty text and for any text with an unpaired surrogate.
std::string ToUtf8Strict(const std::wstring& text);

// A complete JPEG (FF D8 ... FF D9) whose first frame header gives width x height, which must be
// even and within 240..3840.
bool IsLiveJpeg(const uint8_t* data, size_t size, uint32_t width, uint32_t height);
