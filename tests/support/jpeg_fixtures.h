// JPEG images for tests, made with TurboJPEG.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test {

// A JPEG of one colour, 4:4:4, quality 95.
std::vector<uint8_t> SolidJpeg(int width, int height, uint8_t r, uint8_t g, uint8_t b);
// Standard Base64 with padding.
std::string Base64(const std::vector<uint8_t>& bytes);

}  // namespace test
