// One open playlist item: a Media Foundation source reader that delivers NV12 video at the
// camera's size and, when wanted, 48 kHz stereo float audio.
#pragma once

#include <windows.h>
#include <mfidl.h>
#include <mfreadwrite.h>

#include <cstdint>
#include <string>
#include <vector>

#include <winrt/base.h>

struct ItemDecoder {
    static constexpr DWORD kNoStream = 0xFFFFFFFF;
    // Streams looked at for the first video and audio stream; a reader that never reports the
    // end of its stream list stops here.
    static constexpr DWORD kMaxStreams = 256;

    winrt::com_ptr<IMFSourceReader> reader;
    DWORD videoStream = kNoStream;
    DWORD audioStream = kNoStream;
    bool hasAudio = false;
    bool videoEnded = false;
    bool audioEnded = false;
    uint64_t duration = 0;  // 100 ns; 0 when the file does not say

    // Opens the file; on failure error says why, or stays empty for a failed platform call.
    HRESULT Open(const std::wstring& path, uint32_t width, uint32_t height, bool want_audio,
                 std::string& error);
};

// Drops the reader's queued samples and moves it to the media time t (100 ns).
HRESULT SeekReader(ItemDecoder& decoder, uint64_t t);

// Copies a video sample into a tightly packed NV12 image of width x height.
HRESULT CopySampleToNV12(IMFSample* sample, uint32_t width, uint32_t height,
                         std::vector<uint8_t>& out);
