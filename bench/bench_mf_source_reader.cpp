// Cost of one video frame from the stand-in's source reader: decoding a file and scaling it to
// the camera's NV12 size (the playback engine reads one such frame per pass of its worker).
#include <benchmark/benchmark.h>

#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <winrt/base.h>

#include "helpers.h"

namespace {

// A 1920x1080 and a 640x360 H.264 clip, made once per run in the temporary folder.
std::string Clip(int width, int height) {
    std::string path =
        (std::filesystem::temp_directory_path() /
         ("bench-mf-" + std::to_string(width) + "x" + std::to_string(height) + ".mp4"))
            .string();
    if (!std::filesystem::exists(path)) {
        std::string command =
            "ffmpeg -nostdin -v error -y -f lavfi -t 4 -i testsrc2=size=" + std::to_string(width) +
            "x" + std::to_string(height) +
            ":rate=25 -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p " + path;
        if (std::system(command.c_str()) != 0)
            return {};
    }
    return path;
}

void ReadFrames(benchmark::State& state, int width, int height) {
    std::string clip = Clip(width, height);
    if (clip.empty()) {
        state.SkipWithError("ffmpeg failed");
        return;
    }
    MFStartup(MF_VERSION);
    winrt::com_ptr<IMFAttributes> attributes;
    MFCreateAttributes(attributes.put(), 1);
    attributes->SetUINT32(MF_SOURCE_READER_ENABLE_ADVANCED_VIDEO_PROCESSING, 1);
    winrt::com_ptr<IMFSourceReader> reader;
    if (FAILED(MFCreateSourceReaderFromURL(Utf8ToWide(clip).c_str(), attributes.get(),
                                           reader.put()))) {
        state.SkipWithError("cannot open the clip");
        return;
    }
    winrt::com_ptr<IMFMediaType> type;
    MFCreateMediaType(type.put());
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
    MFSetAttributeSize(type.get(), MF_MT_FRAME_SIZE, 1280, 720);
    reader->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr, type.get());

    PROPVARIANT start;
    PropVariantInit(&start);
    start.vt = VT_I8;
    for (auto _ : state) {
        DWORD stream = 0, flags = 0;
        LONGLONG time = 0;
        winrt::com_ptr<IMFSample> sample;
        reader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, &stream, &flags, &time,
                           sample.put());
        if (flags & MF_SOURCE_READERF_ENDOFSTREAM) {
            state.PauseTiming();
            reader->SetCurrentPosition(GUID_NULL, start);
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
    reader = nullptr;
    MFShutdown();
}

void BM_FullHdTo720p(benchmark::State& state) {
    ReadFrames(state, 1920, 1080);
}
void BM_SmallTo720p(benchmark::State& state) {
    ReadFrames(state, 640, 360);
}

}  // namespace

BENCHMARK(BM_FullHdTo720p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallTo720p)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
