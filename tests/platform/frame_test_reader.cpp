// An application for the frame server's tests: opens the capture device of the software camera
// with the given name, reads frames of the test media source with a source reader and prints one
// line per frame
// ("frame <number> <time> <duration> <uniform>"), then "done", or "error <hr>" when a read fails.
//   frame_test_reader NAME COUNT
#include <windows.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Pulls frames from one named camera and reports them as text on stdout. main converts the name to
// UTF-16, has Open find and activate the matching device, wraps that source in a source reader and
// reads synchronously until enough samples have come or a read fails. Media Foundation starts
// before Open and shuts down after the reader and source are released. The exit code is 2 for
// missing arguments, 1 for no device or a failed reader or read, and 0 otherwise.
std::wstring Wide(const char* text) {
    std::wstring out;
    int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    // The length of -1 makes n count the terminating null: "abc" gives n = 4 and a string of 3. A
    // failed conversion gives n = 0 and an empty string.
    out.resize(n > 0 ? n - 1 : 0);
    if (n > 1)
        MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
    return out;
}

IMFMediaSource* Open(const std::wstring& name) {
    IMFAttributes* attributes = nullptr;
    MFCreateAttributes(&attributes, 1);
    attributes->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE,
                        MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
    IMFActivate** devices = nullptr;
    UINT32 count = 0;
    IMFMediaSource* source = nullptr;
    if (SUCCEEDED(MFEnumDeviceSources(attributes, &devices, &count))) {
        for (UINT32 i = 0; i < count; ++i) {
            wchar_t* text = nullptr;
            UINT32 length = 0;
            // Once a source is held, later devices skip the name check, but the loop runs on
            // because each activation object still has to be released.
            if (!source && SUCCEEDED(devices[i]->GetAllocatedString(
                               MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME, &text, &length))) {
                if (std::wstring(text, length) == name + L" (Windows Virtual Camera)")
                    devices[i]->ActivateObject(IID_PPV_ARGS(&source));
                CoTaskMemFree(text);
            }
            devices[i]->Release();
        }
        CoTaskMemFree(devices);
    }
    attributes->Release();
    return source;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    // A piped stdout would otherwise be fully buffered; line buffering lets a parent process see
    // each frame as it is read.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    MFStartup(MF_VERSION);
    int wanted = std::atoi(argv[2]);
    int code = 1;
    IMFMediaSource* source = Open(Wide(argv[1]));
    IMFSourceReader* reader = nullptr;
    if (!source) {
        std::printf("error no device\n");
    } else if (HRESULT hr = MFCreateSourceReaderFromMediaSource(source, nullptr, &reader);
               FAILED(hr)) {
        std::printf("error 0x%08X\n", static_cast<unsigned>(hr));
    } else {
        code = 0;
        for (int n = 0; n < wanted; ++n) {
            DWORD stream = 0, flags = 0;
            LONGLONG timestamp = 0;
            IMFSample* sample = nullptr;
            HRESULT hr = reader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, &stream, &flags,
                                            &timestamp, &sample);
            if (FAILED(hr)) {
                std::printf("error 0x%08X\n", static_cast<unsigned>(hr));
                code = 1;
                break;
            }
            // A read can succeed without delivering a sample, for example on a stream tick, so the
            // step back keeps n counting samples only.
            if (!sample) {
                --n;
                continue;
            }
            IMFMediaBuffer* buffer = nullptr;
            BYTE* data = nullptr;
            DWORD length = 0;
            uint64_t number = 0;
            bool uniform = false;
            if (SUCCEEDED(sample->ConvertToContiguousBuffer(&buffer)) &&
                SUCCEEDED(buffer->Lock(&data, nullptr, &length)) && length >= 16) {
                std::memcpy(&number, data, sizeof(number));
                uniform = true;
                // The bytes after the 8-byte number must all repeat its low byte: number 258
                // (0x102) needs 0x02 from byte 8 on.
                for (DWORD i = 8; i < length; ++i)
                    uniform = uniform && data[i] == static_cast<BYTE>(number & 0xFF);
                buffer->Unlock();
            }
            if (buffer)
                buffer->Release();
            LONGLONG time = 0, duration = 0;
            sample->GetSampleTime(&time);
            sample->GetSampleDuration(&duration);
            sample->Release();
            std::printf("frame %" PRIu64 " %lld %lld %d\n", number, static_cast<long long>(time),
                        static_cast<long long>(duration), uniform ? 1 : 0);
        }
        if (code == 0)
            std::printf("done\n");
        reader->Release();
    }
    if (source)
        source->Release();
    MFShutdown();
    CoUninitialize();
    return code;
}
