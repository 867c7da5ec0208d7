// talmox_source.dll in a Windows host under Wine: loaded with LoadLibraryW, registered into Wine's
// registry, activated through its class factory and run on Wine's Media Foundation, with frames
// from the control server's slot pipe server; then read by Wine's own source reader.
#include <gtest/gtest.h>

#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <objbase.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <winrt/base.h>

#include "frame_store.h"
#include "raw_pipe_client.h"
#include "slot_clsids.h"
#include "slot_pipe_server.h"
#include "wine_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The tests load the DLL into their own process, obtain the source straight from its exported
// class-object function and feed it through a slot pipe server in the same process. The server
// publishes a known NV12 image over and over, and a test passes once a delivered sample equals
// that image, or its RGB32 form, byte for byte. The fixture keeps COM, Media Foundation and the
// loaded library alive around each test. Work that touches the source runs on a short-lived
// thread, joined before the DLL is asked whether it can unload, because references tied to the
// thread or to its local pointers would change the answer.
constexpr int kSlot = 12;  // of its own among the test programs
// At 64x48 an NV12 image is 64 * 48 * 3 / 2 = 4608 bytes and an RGB32 image 64 * 48 * 4 = 12288
// bytes. The rate of 30/1 is what the media type and sample duration checks below expect.
constexpr ConfigPayload kConfig{64, 48, 30, 1};

using GetClassObjectFunction = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
using PlainFunction = HRESULT(STDAPICALLTYPE*)();

// The built library beside this program, loaded as a Windows host loads it.
class Library {
  public:
    Library() {
        module = LoadLibraryW((wine::ProgramDir() / L"talmox_source.dll").c_str());
        // Read straight after the load, before another API call can overwrite it. It has meaning
        // only when module is null.
        error = GetLastError();
        if (!module)
            return;
        // The detour through void (*)() keeps GCC from warning about a cast between unrelated
        // function types. A missing export leaves the pointer null, which Loaded() reports.
        getClassObject = reinterpret_cast<GetClassObjectFunction>(
            reinterpret_cast<void (*)()>(GetProcAddress(module, "DllGetClassObject")));
        canUnloadNow = Plain("DllCanUnloadNow");
        registerServer = Plain("DllRegisterServer");
        unregisterServer = Plain("DllUnregisterServer");
    }
    // A test that frees the library itself must set module to null first, or the reference would
    // be released twice. As a fixture member this is destroyed after TearDown, so the DLL outlasts
    // MFShutdown and CoUninitialize.
    ~Library() {
        if (module)
            FreeLibrary(module);
    }
    bool Loaded() const {
        return module && getClassObject && canUnloadNow && registerServer && unregisterServer;
    }

    HMODULE module = nullptr;
    DWORD error = 0;
    GetClassObjectFunction getClassObject = nullptr;
    PlainFunction canUnloadNow = nullptr;
    PlainFunction registerServer = nullptr;
    PlainFunction unregisterServer = nullptr;

  private:
    PlainFunction Plain(const char* name) {
        return reinterpret_cast<PlainFunction>(
            reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
    }
};

// The names in the export directory of a loaded module.
std::set<std::string> ExportedNames(HMODULE module) {
    // A module handle is the address where the image is mapped, so the relative addresses in its
    // headers become pointers by adding them to base.
    const auto* base = reinterpret_cast<const uint8_t*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    std::set<std::string> names;
    // A module without an export directory gives an empty set.
    if (!dir.VirtualAddress)
        return names;
    const auto* exports =
        reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
    // AddressOfNames leads to an array of 32-bit relative addresses, each of which leads to a
    // null-terminated name.
    const auto* rvas = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i)
        names.insert(reinterpret_cast<const char*>(base + rvas[i]));
    // A function exported by ordinal alone has no entry in the name table. With five functions and
    // four names the marker joins the set, so a comparison with the exact expected names fails.
    if (exports->NumberOfFunctions != exports->NumberOfNames)
        names.insert("(unnamed ordinals)");
    return names;
}

std::wstring ClassIdText(int slot) {
    // A GUID in braces takes 38 characters and a terminator, so 64 is ample. The slot is not
    // range-checked here; callers pass 0 to SlotCount - 1.
    wchar_t text[64];
    StringFromGUID2(SlotClsids[slot], text, 64);
    return text;
}

// Byte i is (seed + 7 * i) mod 256: seed 3 gives 3, 10, 17 and so on, reaches 255 at i = 36 and
// wraps to 6 at i = 37. In a 64-byte row the start moves by 448 mod 256 = 192, so neighbouring
// rows differ and an image shifted by one row does not compare equal.
Bytes Pattern(const ConfigPayload& c, uint8_t seed) {
    Bytes image(size_t(c.width) * c.height * 3 / 2);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(seed + i * 7);
    return image;
}

// The frame's RGB32 form as the library's frame store makes it.
Bytes Rgb32Of(const Bytes& nv12, const ConfigPayload& c) {
    FrameStore store;
    // The size is set before the bytes are replaced, so that the conversion sees dimensions that
    // fit the image. The image must have the NV12 length for the given config.
    store.Resize(c.width, c.height);
    store.bytes = nv12;
    Bytes rgb(size_t(c.width) * c.height * 4);
    // The pitch is the bare row length, 256 bytes for 64 pixels, so the result has no padding and
    // can be compared directly with what Pixels returns.
    store.ToRGB32(rgb.data(), int32_t(c.width * 4));
    return rgb;
}

// The sample's pixels, rows packed top-down: rowBytes per row, rows rows.
Bytes Pixels(IMFSample* sample, size_t rowBytes, size_t rows) {
    winrt::com_ptr<IMFMediaBuffer> buffer;
    if (FAILED(sample->GetBufferByIndex(0, buffer.put())))
        return {};
    Bytes out(rowBytes * rows);
    winrt::com_ptr<IMF2DBuffer> twoD;
    // The 2D interface comes first because it reveals the real pitch, which may be wider than a
    // row. For NV12 the caller passes 72 rows for a 48-line image: 48 of luma, then 24 of
    // interleaved chroma at the same pitch.
    if (SUCCEEDED(buffer->QueryInterface(IID_PPV_ARGS(twoD.put())))) {
        BYTE* line = nullptr;
        LONG pitch = 0;
        if (FAILED(twoD->Lock2D(&line, &pitch)))
            return {};
        // Lock2D points at the top row, and the pitch is negative for a bottom-up image. Casting r
        // to LONG keeps the product signed, so such an image is walked backwards in memory and
        // still comes out top-down.
        for (size_t r = 0; r < rows; ++r)
            std::memcpy(out.data() + r * rowBytes, line + LONG(r) * pitch, rowBytes);
        twoD->Unlock2D();
        return out;
    }
    BYTE* data = nullptr;
    DWORD length = 0;
    if (FAILED(buffer->Lock(&data, nullptr, &length)))
        return {};
    if (length >= out.size())
        std::memcpy(out.data(), data, out.size());
    buffer->Unlock();
    // A buffer that is too short gives an empty vector, as the failures above do. It never equals
    // an expected image, so the caller counts it as no match.
    return length >= out.size() ? out : Bytes{};
}

// The next event of a generator of the given type, skipping others; false after 10 s.
bool NextEvent(IMFMediaEventGenerator* generator, MediaEventType type,
               winrt::com_ptr<IMFMediaEvent>* out = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        winrt::com_ptr<IMFMediaEvent> event;
        // Polling without waiting is what lets the deadline work, since a blocking GetEvent could
        // not be given a time limit.
        HRESULT hr = generator->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.put());
        if (hr == MF_E_NO_EVENTS_AVAILABLE) {
            Sleep(5);
            continue;
        }
        // Another failure, such as a generator that has been shut down, ends the search at once
        // instead of using up the ten seconds.
        if (FAILED(hr))
            return false;
        MediaEventType got = MEUnknown;
        event->GetType(&got);
        // An event of another type is dropped for good. Callers must therefore wait for events in
        // the order the generator queues them: asking for MESourceStarted before MENewStream would
        // lose the stream.
        if (got == type) {
            if (out)
                *out = std::move(event);
            return true;
        }
    }
    return false;
}

// The control server's pipe for the slot, publishing one image every 10 ms.
class Publisher {
  public:
    explicit Publisher(Bytes image) : image_(std::move(image)) {
        std::string error;
        // Checked with EXPECT because a fatal gtest assertion returns from the function and cannot
        // be used in a constructor.
        started_ = server.Start(kSlot, kConfig, {}, error);
        EXPECT_TRUE(started_) << error;
        // The accept thread makes the first instance: a source that found none would retry only
        // after its 500 ms wait for the Config, and take the default size.
        const std::wstring name = test::SlotPipeNameText(kSlot);
        // WaitNamedPipeW fails at once, whatever its timeout, while no instance of the pipe
        // exists, so it has to be repeated until the accept thread has made one.
        EXPECT_TRUE(test::WaitUntil([&] { return WaitNamedPipeW(name.c_str(), 100) != FALSE; }));
        // The same image goes out repeatedly, so a source that connects late still receives it.
        // The thread reads image_ without a lock, as nothing changes it after construction.
        thread_ = std::thread([this] {
            while (!stop_) {
                server.Publish(image_.data(), image_.size(), 0);
                Sleep(10);
            }
        });
    }
    // The thread is joined before the server stops, so Publish never runs during or after Stop.
    ~Publisher() {
        stop_ = true;
        thread_.join();
        server.Stop();
    }
    SlotPipeServer server;

  private:
    Bytes image_;
    bool started_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class WineMediaSource : public ::testing::Test {
  protected:
    void SetUp() override {
        // The multithreaded apartment made here also serves the threads that the tests start. They
        // do not call CoInitializeEx themselves and belong to it implicitly for as long as this
        // thread holds it.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK);
        // The library was loaded when the fixture was constructed, before SetUp; this is where a
        // failed load is reported.
        ASSERT_TRUE(library.Loaded()) << "LoadLibraryW error " << library.error;
    }
    void TearDown() override {
        MFShutdown();
        CoUninitialize();
    }

    // The slot's source, through the class factory and the activation object.
    winrt::com_ptr<IMFMediaSource> Activate(winrt::com_ptr<IMFActivate>* activateOut = nullptr) {
        winrt::com_ptr<IClassFactory> factory;
        // Calling the export directly needs no registry entries, so these tests do not depend on
        // the registration test. The checks are EXPECT because the function returns a value; on
        // failure callers get a null source, which they must test.
        EXPECT_EQ(library.getClassObject(SlotClsids[kSlot], IID_PPV_ARGS(factory.put())), S_OK);
        if (!factory)
            return {};
        winrt::com_ptr<IMFActivate> activate;
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_PPV_ARGS(activate.put())), S_OK);
        if (!activate)
            return {};
        winrt::com_ptr<IMFMediaSource> source;
        EXPECT_EQ(activate->ActivateObject(IID_PPV_ARGS(source.put())), S_OK);
        // A caller that wants to call ShutdownObject has to take the activation object here;
        // otherwise it is released on return.
        if (activateOut)
            *activateOut = std::move(activate);
        return source;
    }

    Library library;
};

TEST_F(WineMediaSource, ExportsExactlyTheFourEntryPoints) {
    // Comparing whole sets catches an extra export as well as a missing one.
    EXPECT_EQ(ExportedNames(library.module),
              (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                     "DllUnregisterServer"}));
}

TEST_F(WineMediaSource, RegisterServerWritesTheSixteenKeysIntoTheRegistry) {
    wchar_t path[MAX_PATH];
    // The count excludes the terminator, which is why the registry size check below adds one.
    const DWORD chars = GetModuleFileNameW(library.module, path, MAX_PATH);
    ASSERT_GT(chars, 0u);
    ASSERT_EQ(library.registerServer(), S_OK);
    for (int slot = 0; slot < SlotCount; ++slot) {
        SCOPED_TRACE(slot);
        const std::wstring key =
            L"SOFTWARE\\Classes\\CLSID\\" + ClassIdText(slot) + L"\\InprocServer32";
        wchar_t value[MAX_PATH + 1] = {};
        // RegGetValueW takes the buffer's capacity in this variable and returns the size of the
        // data in it, so it must be set again before the second query.
        DWORD bytes = sizeof(value);
        DWORD type = 0;
        // A null value name reads the key's default value, which must hold the full path of the
        // DLL.
        ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, RRF_RT_ANY, &type, value,
                               &bytes),
                  ERROR_SUCCESS);
        EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
        EXPECT_EQ(std::wstring(value), std::wstring(path, chars));
        EXPECT_EQ(bytes, (chars + 1) * sizeof(wchar_t));
        bytes = sizeof(value);
        ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ThreadingModel", RRF_RT_ANY,
                               &type, value, &bytes),
                  ERROR_SUCCESS);
        EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
        EXPECT_EQ(std::wstring(value), L"Both");
        // Four characters and the terminator at two bytes each make 10.
        EXPECT_EQ(bytes, 10u);
    }
    ASSERT_EQ(library.unregisterServer(), S_OK);
    for (int slot = 0; slot < SlotCount; ++slot) {
        HKEY key = nullptr;
        // The CLSID key itself must be gone, not just its InprocServer32 subkey.
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                                (L"SOFTWARE\\Classes\\CLSID\\" + ClassIdText(slot)).c_str(), 0,
                                KEY_READ, &key),
                  ERROR_FILE_NOT_FOUND);
    }
    EXPECT_EQ(library.unregisterServer(), S_OK);  // nothing left to remove
}

// Activation, start, samples holding the server's frame, stop, shutdown and unloading, with
// every Media Foundation object the source consumes made by Wine's mfplat.
TEST_F(WineMediaSource, ActivatesStartsAndDeliversTheServersFrames) {
    const Bytes image = Pattern(kConfig, 3);
    Publisher publisher(image);
    // On a thread of its own: the library's per-thread pipe event, made when Start reports the
    // stream to the server from this thread, keeps the library loaded until the thread ends
    // (MinGW-w64's runtime holds a module reference for a thread's pending thread_local
    // destructors).
    std::thread([&] {
        winrt::com_ptr<IMFActivate> activate;
        winrt::com_ptr<IMFMediaSource> source = Activate(&activate);
        // A fatal assertion inside the lambda ends only the lambda. The thread is still joined and
        // the checks after it still run.
        ASSERT_TRUE(source);

        winrt::com_ptr<IMFPresentationDescriptor> pd;
        ASSERT_EQ(source->CreatePresentationDescriptor(pd.put()), S_OK);
        DWORD streams = 0;
        ASSERT_EQ(pd->GetStreamDescriptorCount(&streams), S_OK);
        ASSERT_EQ(streams, 1u);
        BOOL selected = FALSE;
        winrt::com_ptr<IMFStreamDescriptor> sd;
        ASSERT_EQ(pd->GetStreamDescriptorByIndex(0, &selected, sd.put()), S_OK);
        winrt::com_ptr<IMFMediaTypeHandler> handler;
        ASSERT_EQ(sd->GetMediaTypeHandler(handler.put()), S_OK);
        DWORD types = 0;
        ASSERT_EQ(handler->GetMediaTypeCount(&types), S_OK);
        ASSERT_EQ(types, 2u);
        for (DWORD i = 0; i < types; ++i) {
            winrt::com_ptr<IMFMediaType> type;
            ASSERT_EQ(handler->GetMediaTypeByIndex(i, type.put()), S_OK);
            GUID subtype{};
            type->GetGUID(MF_MT_SUBTYPE, &subtype);
            // NV12 must be type 0 and RGB32 type 1. The source reader test picks its native type
            // by the same indexes.
            EXPECT_EQ(subtype, i == 0 ? MFVideoFormat_NV12 : MFVideoFormat_RGB32);
            UINT32 width = 0, height = 0, num = 0, den = 0;
            MFGetAttributeSize(type.get(), MF_MT_FRAME_SIZE, &width, &height);
            MFGetAttributeRatio(type.get(), MF_MT_FRAME_RATE, &num, &den);
            EXPECT_EQ(width, kConfig.width);
            EXPECT_EQ(height, kConfig.height);
            EXPECT_EQ(num, 30u);
            EXPECT_EQ(den, 1u);
        }

        ASSERT_EQ(pd->SelectStream(0), S_OK);
        // An empty PROPVARIANT as the start position asks Media Foundation to start from the
        // current position.
        PROPVARIANT start;
        PropVariantInit(&start);
        ASSERT_EQ(source->Start(pd.get(), &GUID_NULL, &start), S_OK);
        winrt::com_ptr<IMFMediaEvent> newStream;
        ASSERT_TRUE(NextEvent(source.get(), MENewStream, &newStream));
        PROPVARIANT value;
        PropVariantInit(&value);
        ASSERT_EQ(newStream->GetValue(&value), S_OK);
        ASSERT_EQ(value.vt, VT_UNKNOWN);
        winrt::com_ptr<IMFMediaStream> stream;
        // QueryInterface takes a reference of its own, so the stream survives the PropVariantClear
        // that releases the event's value.
        ASSERT_EQ(value.punkVal->QueryInterface(IID_PPV_ARGS(stream.put())), S_OK);
        PropVariantClear(&value);
        ASSERT_TRUE(NextEvent(source.get(), MESourceStarted));
        ASSERT_TRUE(NextEvent(stream.get(), MEStreamStarted));
        // The streaming report travels over the pipe, so the count changes some time after Start
        // has returned and has to be polled.
        EXPECT_TRUE(test::WaitUntil([&] { return publisher.server.StreamingCount() == 1; }));

        // The first samples may still be grey: the frame store fills at the pipe's pace.
        bool matched = false;
        for (int i = 0; i < 100 && !matched; ++i) {
            // Each request is paired with one wait for MEMediaSample, so at most one sample is
            // outstanding in this loop.
            ASSERT_EQ(stream->RequestSample(nullptr), S_OK);
            winrt::com_ptr<IMFMediaEvent> event;
            ASSERT_TRUE(NextEvent(stream.get(), MEMediaSample, &event));
            PropVariantInit(&value);
            ASSERT_EQ(event->GetValue(&value), S_OK);
            winrt::com_ptr<IMFSample> sample;
            ASSERT_EQ(value.punkVal->QueryInterface(IID_PPV_ARGS(sample.put())), S_OK);
            PropVariantClear(&value);
            LONGLONG duration = 0;
            EXPECT_EQ(sample->GetSampleDuration(&duration), S_OK);
            // Durations are in 100 ns units: 10,000,000 / 30 = 333,333.3, cut to 333,333.
            EXPECT_EQ(duration, 333333);
            // Despite its name, y holds the whole NV12 image, luma and chroma: 72 rows of 64
            // bytes, or 4608 in all.
            const Bytes y = Pixels(sample.get(), kConfig.width, kConfig.height * 3 / 2);
            matched = y == image;
        }
        EXPECT_TRUE(matched) << "no sample held the server's frame";

        ASSERT_EQ(source->Stop(), S_OK);
        EXPECT_TRUE(NextEvent(stream.get(), MEStreamStopped));
        EXPECT_TRUE(NextEvent(source.get(), MESourceStopped));
        EXPECT_TRUE(test::WaitUntil([&] { return publisher.server.StreamingCount() == 0; }));
        ASSERT_EQ(source->Shutdown(), S_OK);
        // The first Shutdown has taken effect if the second one is refused with MF_E_SHUTDOWN.
        EXPECT_EQ(source->Shutdown(), MF_E_SHUTDOWN);
        EXPECT_EQ(activate->ShutdownObject(), S_OK);
        EXPECT_EQ(library.canUnloadNow(), S_FALSE);  // still held here
    }).join();
    // By now the lambda's pointers are released and the thread's own state is gone, so nothing may
    // still hold the DLL.
    EXPECT_EQ(library.canUnloadNow(), S_OK);
    EXPECT_TRUE(FreeLibrary(library.module));
    // Stops the fixture's destructor from freeing the module a second time.
    library.module = nullptr;
    // A null handle shows that the reference just dropped was the last one and the DLL really left
    // the process.
    EXPECT_EQ(GetModuleHandleW(L"talmox_source.dll"), nullptr);
}

// A consumer nobody here wrote: Wine's source reader over the source, in each format (chosen
// before the first read: the source keeps the format its stream started with).
TEST_F(WineMediaSource, WinesSourceReaderReadsTheServersFrameAsNv12AndRgb32) {
    const Bytes image = Pattern(kConfig, 11);
    Publisher publisher(image);
    struct Format {
        GUID subtype;
        size_t rowBytes, rows;
        Bytes expected;
    };
    // The order must match the source's native types, because index selects both the entry here
    // and the type asked of the reader. The rows are 64 bytes by 72 for NV12 and 256 bytes by 48
    // for RGB32.
    const Format formats[] = {
        {MFVideoFormat_NV12, kConfig.width, kConfig.height * 3 / 2, image},
        {MFVideoFormat_RGB32, kConfig.width * 4, kConfig.height, Rgb32Of(image, kConfig)},
    };
    const DWORD video = DWORD(MF_SOURCE_READER_FIRST_VIDEO_STREAM);
    for (DWORD index = 0; index < 2; ++index) {
        const Format& format = formats[index];
        SCOPED_TRACE(index);
        // Each format gets a fresh source on its own thread, so nothing from the NV12 pass carries
        // over into the RGB32 pass.
        std::thread([&] {
            winrt::com_ptr<IMFMediaSource> source = Activate();
            ASSERT_TRUE(source);
            winrt::com_ptr<IMFSourceReader> reader;
            ASSERT_EQ(MFCreateSourceReaderFromMediaSource(source.get(), nullptr, reader.put()),
                      S_OK);
            ASSERT_EQ(reader->SetStreamSelection(video, TRUE), S_OK);  // the source selects none
            winrt::com_ptr<IMFMediaType> native;
            ASSERT_EQ(reader->GetNativeMediaType(video, index, native.put()), S_OK);
            GUID subtype{};
            native->GetGUID(MF_MT_SUBTYPE, &subtype);
            ASSERT_EQ(subtype, format.subtype);
            // Choosing the native type itself leaves the reader nothing to convert, so the pixels
            // compared are those the source made.
            ASSERT_EQ(reader->SetCurrentMediaType(video, nullptr, native.get()), S_OK);
            winrt::com_ptr<IMFMediaType> current;
            ASSERT_EQ(reader->GetCurrentMediaType(video, current.put()), S_OK);
            current->GetGUID(MF_MT_SUBTYPE, &subtype);
            EXPECT_EQ(subtype, format.subtype);

            bool matched = false;
            for (int i = 0; i < 100 && !matched; ++i) {
                DWORD actual = 0, flags = 0;
                LONGLONG time = 0;
                winrt::com_ptr<IMFSample> sample;
                ASSERT_EQ(reader->ReadSample(video, 0, &actual, &flags, &time, sample.put()), S_OK);
                ASSERT_EQ(flags & MF_SOURCE_READERF_ERROR, 0u);
                // ReadSample can succeed without a sample, for instance when it reports a gap in
                // the stream; such a read just uses up one of the hundred tries.
                if (sample)
                    matched = Pixels(sample.get(), format.rowBytes, format.rows) == format.expected;
            }
            EXPECT_TRUE(matched) << "no sample held the server's frame";
            // Releasing the reader shuts the source down.
        }).join();
    }
    EXPECT_EQ(library.canUnloadNow(), S_OK);
}

// The system's sensor-profile and software-camera library, which the product uses.
TEST(WineSystem, SensorProfilesAndSoftwareCameras) {
    wchar_t system[MAX_PATH];
    ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
    // The full system path matters here and in the load below: a bare name would find the test
    // programs' own mfsensorgroup.dll first.
    if (!fs::exists(fs::path(system) / L"mfsensorgroup.dll"))
        GTEST_SKIP() << "Wine has no mfsensorgroup.dll (MFCreateSensorProfileCollection, "
                        "MFCreateSensorProfile, MFCreateVirtualCamera): the media source gets its "
                        "sensor profiles from the test programs' own mfsensorgroup.dll, and no "
                        "software camera is made";
    HMODULE module = LoadLibraryW((fs::path(system) / L"mfsensorgroup.dll").c_str());
    ASSERT_NE(module, nullptr);
    // Just the presence of the entry points is checked; no sensor profile or camera is created.
    EXPECT_NE(GetProcAddress(module, "MFCreateSensorProfileCollection"), nullptr);
    EXPECT_NE(GetProcAddress(module, "MFCreateVirtualCamera"), nullptr);
    FreeLibrary(module);
}

}  // namespace
