// Live JPEG frames: the framing check and the decode at several camera sizes. A decode succeeds
// only on framed input and at an even, non-zero size, gives exactly w x h x 3 / 2 bytes of
// studio-range NV12, and leaves the output untouched when it fails.
#include <windows.h>
#include <objbase.h>

#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "live_frame.h"

namespace {

struct Size {
    uint32_t width, height;
};
constexpr Size kSizes[] = {{2, 2}, {16, 8}, {64, 48}, {160, 90}, {0, 8}, {8, 0}, {7, 4}, {8, 5}};

bool Framed(const uint8_t* data, size_t size) {
    return size >= 4 && size <= 4 * 1024 * 1024 && data[0] == 0xFF && data[1] == 0xD8 &&
           data[size - 2] == 0xFF && data[size - 1] == 0xD9;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);  // the worker thread's apartment
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const bool framed = Framed(data, size);
    FUZZ_CHECK(IsJpegFramed(data, size) == framed);
    for (const Size& s : kSizes) {
        const size_t bytes = size_t(s.width) * s.height * 3 / 2;
        const bool valid = s.width && s.height && s.width % 2 == 0 && s.height % 2 == 0;
        // One output that was too small and one of the right size, both with a pattern.
        for (size_t initial : {size_t{37}, bytes}) {
            std::vector<uint8_t> out(initial, 0xA5);
            const std::vector<uint8_t> before = out;
            if (!DecodeJpegToNV12(data, size, s.width, s.height, out)) {
                FUZZ_CHECK(out == before);
                continue;
            }
            FUZZ_CHECK(framed && valid);
            FUZZ_CHECK(out.size() == bytes);
            const size_t luma = size_t(s.width) * s.height;
            for (size_t i = 0; i < out.size(); ++i)
                FUZZ_CHECK(out[i] >= 16 && out[i] <= (i < luma ? 235 : 240));
        }
    }
    return 0;
}
