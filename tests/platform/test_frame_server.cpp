// The stand-in's camera frame server: started by the first camera, it loads and drives the
// registered media source, lists the camera among the capture devices, and serves its frames to
// applications in other processes; it survives its clients and they survive it.
#include "frame_server_fixture.h"

#include <fcntl.h>

#include <algorithm>
#include <future>
#include <iterator>

#include "camera_holder.h"
#include "slot_clsids.h"
#include "slot_pipe_server.h"
#include "virtual_camera.h"

using namespace fstest;

namespace {

// What a frame_test_reader process read.
struct ReaderRun {
    // Frames in the order the process printed them.
    std::vector<Frame> frames;
    // Set by the closing "done" line alone, so a reader that failed or was killed leaves it false.
    bool done = false;
    // The rest of the "error" line, with the space that follows the word.
    std::string error;
};
// Runs the reader as a separate process, waits for it up to the limit, and then parses what it
// printed. The exit code is not looked at; callers judge the run by done and show error when it is
// missing.
ReaderRun RunReader(const std::string& name, int count,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto result = test::RunProcess(test::BuiltProgram("frame_test_reader"),
                                   {name, std::to_string(count)}, {}, limit);
    ReaderRun run;
    std::istringstream lines(result.out);
    std::string word;
    while (lines >> word) {
        if (word == "frame") {
            // A line such as "frame 7 700000 100000 1" gives number 7, time 700000, duration
            // 100000 and a uniform picture.
            Frame f;
            int uniform = 0;
            lines >> f.number >> f.time >> f.duration >> uniform;
            f.uniform = uniform != 0;
            run.frames.push_back(f);
        } else if (word == "done") {
            run.done = true;
        } else if (word == "error") {
            std::getline(lines, run.error);
        }
    }
    return run;
}

// Each frame of the run is whole and follows the one before it: next to it (`every`), or later
// (a reader that asks late misses a frame of a paced source, as on Windows).
::testing::AssertionResult InOrder(const std::vector<Frame>& frames, bool every) {
    // With numbers 4, 5, 7 the strict form fails at 7 and the loose form passes; 4, 4 fails in
    // both. An empty list passes, so callers also check that the run finished or that pulling gave
    // no error.
    for (size_t i = 0; i < frames.size(); ++i) {
        if (!frames[i].uniform)
            return ::testing::AssertionFailure() << "frame " << frames[i].number << " is not whole";
        if (i > 0 && (every ? frames[i].number != frames[i - 1].number + 1
                            : frames[i].number <= frames[i - 1].number)) {
            return ::testing::AssertionFailure()
                   << "frame " << frames[i - 1].number << " is followed by " << frames[i].number;
        }
    }
    return ::testing::AssertionSuccess();
}
::testing::AssertionResult EveryFrame(const std::vector<Frame>& frames) {
    return InOrder(frames, true);
}

// One application's view of a camera. The source is kept beside the reader because some tests
// stop, start or shut it down directly; assigning an empty Reader lets go of both, which stands
// for the application closing.
struct Reader {
    Ptr<IMFMediaSource> source;
    Ptr<IMFSourceReader> reader;
};
// Returns the first failure. If the camera opens but the reader cannot be made, out still holds
// the source.
HRESULT OpenReader(const std::wstring& name, Reader* out) {
    HRESULT hr = OpenCamera(name, &out->source);
    if (SUCCEEDED(hr))
        hr = MFCreateSourceReaderFromMediaSource(out->source.get(), nullptr, out->reader.put());
    return hr;
}

// Whether the process holds the library's file open, as the loader does while it is loaded.
bool HoldsFile(uint32_t pid, const std::string& path) {
    // The links under /proc name the resolved file, so the wanted path is resolved too. This
    // throws if the file does not exist.
    const std::filesystem::path wanted = std::filesystem::canonical(path);
    std::error_code error;
    // With the error code passed in, a process that has already gone gives an empty listing, and
    // the answer is false.
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        // A descriptor may close between the listing and this read; the link then reads as an
        // empty path, which matches nothing.
        if (std::filesystem::read_symlink(fd.path(), error) == wanted)
            return true;
    }
    return false;
}

}  // namespace

TEST_F(FrameServerTest, StartsOnDemandAndEndsWhenIdle) {
    // A short idle time keeps the test quick; the sleep further down is twice as long.
    test::ScopedEnv idle("PLATFORM_FRAME_SERVER_IDLE_MS", "300");
    Register(kSourceA);
    Register(kSourceB);
    EXPECT_TRUE(Devices().empty());  // asking for devices starts no server
    EXPECT_EQ(platform::FrameServerProcess(), 0u);

    Ptr<IMFVirtualCamera> a, b;
    ASSERT_EQ(CreateCamera(kSourceA, &a, L"Cam A"), S_OK);
    ASSERT_EQ(CreateCamera(kSourceB, &b, L"Cam B"), S_OK);
    EXPECT_EQ(platform::FrameServerProcess(), 0u);  // created is not started
    ASSERT_EQ(a->Start(nullptr), S_OK);
    const uint32_t server = platform::FrameServerProcess();
    ASSERT_NE(server, 0u);
    ASSERT_EQ(b->Start(nullptr), S_OK);
    EXPECT_EQ(platform::FrameServerProcess(), server);  // one server for the user
    auto devices = Devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].name, L"Cam A (Windows Virtual Camera)");
    EXPECT_EQ(devices[1].name, L"Cam B (Windows Virtual Camera)");
    EXPECT_NE(devices[0].link, devices[1].link);
    // A started camera's attributes hold its device's symbolic link.
    for (const auto& [camera, device] : {std::pair{a.get(), &devices[0]}, {b.get(), &devices[1]}}) {
        // The string is allocated for the caller, who frees it with CoTaskMemFree. The length does
        // not count the terminator.
        wchar_t* link = nullptr;
        UINT32 length = 0;
        ASSERT_EQ(camera->GetAllocatedString(
                      MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, &link, &length),
                  S_OK);
        EXPECT_EQ(std::wstring(link, length), device->link);
        CoTaskMemFree(link);
    }

    // One camera keeps it running past the idle time; the last one's end lets it go.
    EXPECT_EQ(a->Remove(), S_OK);
    // At 600 ms against an idle time of 300 ms, a server that began counting when the first camera
    // went would be gone by now.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(platform::FrameServerProcess(), server);
    EXPECT_EQ(b->Remove(), S_OK);
    EXPECT_TRUE(WaitFor([] { return platform::FrameServerProcess() == 0; }));
    // Two cameras ran, but in one server process, so the library is detached once and not once per
    // camera.
    EXPECT_EQ(CountCalls(log(), "DllMain detach"), 1u);
}

TEST_F(FrameServerTest, StartAnswersWithTheActivationsFailure) {
    // A file that exists but cannot be loaded, to tell ERROR_BAD_EXE_FORMAT from the missing
    // file's ERROR_MOD_NOT_FOUND.
    test::WriteFile(dir / "notes.dll", "not a library");
    const std::string loader_fixture = test::BuiltProgram("libloader_fixture.so");
    // A copy in the user's profile, which only the user, SYSTEM and administrators may read
    // unless Local Service, the frame server's account, is granted it.
    const std::filesystem::path profile_copy = test::IsolationRoot() / "local" / "cam" / "src.dll";
    std::filesystem::create_directories(profile_copy.parent_path());
    std::filesystem::copy_file(test::TestSourceLibrary(), profile_copy);
    struct Case {
        const char* what;
        std::optional<std::string> library;  // none: nothing registered
        std::wstring options;
        HRESULT expected;
        const char* service_grant = nullptr;  // icacls rights of Local Service on the library
    };
    // The order of the first three rows matters: they share one file, and a grant stays on it. The
    // row without a grant has to run before the others, and "/grant:r" then replaces R with RX.
    // Failure codes set through the options, such as 0x8004F002 from CreateInstance, must come out
    // of Start unchanged.
    const Case cases[] = {
        {"a profile copy the service may not read", profile_copy.string(), L"", E_ACCESSDENIED},
        {"a profile copy the service may read but not run", profile_copy.string(), L"",
         E_ACCESSDENIED, "R"},
        {"a profile copy the service may read and run", profile_copy.string(), L"", S_OK, "RX"},
        {"nothing registered", std::nullopt, L"", REGDB_E_CLASSNOTREG},
        {"file missing", (dir / "missing.dll").string(), L"",
         HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
        {"not a library", (dir / "notes.dll").string(), L"",
         HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT)},
        {"no DllGetClassObject", loader_fixture, L"", CO_E_ERRORINDLL},
        {"DllGetClassObject fails", test::TestSourceLibrary(), L"getclassobject=0x80040111",
         CLASS_E_CLASSNOTAVAILABLE},
        {"CreateInstance fails", test::TestSourceLibrary(), L"createinstance=0x8004F002",
         static_cast<HRESULT>(0x8004F002)},
        {"ActivateObject fails", test::TestSourceLibrary(), L"activate=0x8004F003",
         static_cast<HRESULT>(0x8004F003)},
        {"activates", test::TestSourceLibrary(), L"", S_OK},
    };
    for (const Case& c : cases) {
        // Removes the previous row's registration, so that "nothing registered" really finds none
        // and no options carry over.
        RegDeleteTreeW(HKEY_CURRENT_USER,
                       (std::wstring(L"Software\\Classes\\CLSID\\") + kSourceA).c_str());
        if (c.library)
            Register(kSourceA, *c.library, c.options);
        if (c.service_grant) {
            const test::ProcessResult r = test::Icacls(
                {profile_copy.string(), "/grant:r", std::string("*S-1-5-19:") + c.service_grant});
            ASSERT_EQ(r.exit_code, 0) << r.err;
        }
        Ptr<IMFVirtualCamera> camera;
        // Creating succeeds in every row, even with nothing registered; the library's trouble
        // shows at Start.
        ASSERT_EQ(CreateCamera(kSourceA, &camera), S_OK);
        EXPECT_EQ(camera->Start(nullptr), c.expected) << c.what;
        // A failed start must not leave a live camera behind, and a successful one leaves exactly
        // one.
        EXPECT_EQ(platform::ListLiveVirtualCameras().size(), SUCCEEDED(c.expected) ? 1u : 0u)
            << c.what;
        // Releasing the camera ends it, which frees the source id for the next row.
        camera = nullptr;
        // Whatever was loaded is let go again.
        EXPECT_TRUE(WaitFor([&] {
            // The log grows across the rows, and rows whose library never loads add nothing to it,
            // so attaches are compared with detaches instead of with a fixed number.
            return CountCalls(log(), "DllMain attach") == CountCalls(log(), "DllMain detach");
        })) << c.what;
    }
}

TEST_F(FrameServerTest, AStartInProgressHoldsTheSourceIdAgainstOtherProcesses) {
    Register(kSourceA, test::TestSourceLibrary(), L"slow=1500");
    CameraHolder holder(kSourceA, L"Holder cam");  // its start takes a while
    // Once the activation is in the log, the other process's start is certainly the earlier one
    // and, thanks to the slow option, still running.
    ASSERT_TRUE(WaitFor([&] { return CountCalls(log(), "ActivateObject") == 1; }));
    Ptr<IMFVirtualCamera> camera;
    ASSERT_EQ(CreateCamera(kSourceA, &camera), S_OK);
    // The second start is refused while the first is under way, before anyone knows whether that
    // one will succeed.
    EXPECT_EQ(camera->Start(nullptr), MF_E_INVALIDREQUEST);
    EXPECT_TRUE(holder.started());
    // Still one activation: the refused start never reached the source.
    EXPECT_EQ(CountCalls(log(), "ActivateObject"), 1u);
}

TEST_F(FrameServerTest, ALibraryIsUnloadedOnlyOnceItAgrees) {
    Register(kSourceA, test::TestSourceLibrary(), L"busy=2000");
    Ptr<IMFVirtualCamera> camera;
    ASSERT_EQ(CreateCamera(kSourceA, &camera), S_OK);
    ASSERT_EQ(camera->Start(nullptr), S_OK);
    EXPECT_EQ(camera->Remove(), S_OK);
    // The log is read after the detach, when the whole exchange about unloading is in it.
    ASSERT_TRUE(WaitFor([&] { return CountCalls(log(), "DllMain detach") == 1; }));
    const std::vector<std::string> calls = Calls(log());
    const auto detach = std::find(calls.begin(), calls.end(), "DllMain detach");
    // Searching backwards from the detach finds the last refusal, even if the library refused
    // several times.
    const auto refusal = std::find(std::make_reverse_iterator(detach), calls.rend(),
                                   std::string("DllCanUnloadNow 0x00000001"));
    ASSERT_NE(refusal, calls.rend()) << "unloaded without asking while the library was busy";
    // Agreed to more than once since its last refusal.
    EXPECT_GE(std::count(refusal.base(), detach, std::string("DllCanUnloadNow 0x00000000")), 2);
}

TEST_F(FrameServerTest, TwoApplicationsEachGetEveryFrameWithItsTimes) {
    Register(kSourceA);
    Ptr<IMFVirtualCamera> camera;
    ASSERT_EQ(CreateCamera(kSourceA, &camera, L"Desk cam"), S_OK);
    ASSERT_EQ(camera->Start(nullptr), S_OK);

    // RunReader blocks until its process ends, so each run gets a thread and the two overlap.
    auto first = std::async(std::launch::async, [] { return RunReader("Desk cam", 150); });
    auto second = std::async(std::launch::async, [] { return RunReader("Desk cam", 150); });
    ReaderRun a = first.get(), b = second.get();
    ASSERT_TRUE(a.done) << a.error;
    ASSERT_TRUE(b.done) << b.error;
    EXPECT_TRUE(InOrder(a.frames, false));
    EXPECT_TRUE(InOrder(b.frames, false));
    // A frame that both read is one sample of the source: the same times.
    size_t common = 0;
    // The readers may start at different frames and miss different ones, so frames are paired by
    // number, not by position.
    for (const Frame& fa : a.frames) {
        for (const Frame& fb : b.frames) {
            if (fa.number != fb.number)
                continue;
            ++common;
            EXPECT_EQ(fa.time, fb.time) << "frame " << fa.number;
            EXPECT_EQ(fa.duration, fb.duration) << "frame " << fa.number;
            // Times are in units of 100 ns: 100000 of them are 10 ms.
            EXPECT_EQ(fa.duration, 100000);  // 100 frames a second
        }
    }
    // Without a shared frame the loops above would have compared nothing.
    EXPECT_GT(common, 0u) << "the two readers never overlapped";
}

TEST_F(FrameServerTest, AnApplicationThatDiesLeavesTheOthersReading) {
    Register(kSourceA);
    Ptr<IMFVirtualCamera> camera;
    ASSERT_EQ(CreateCamera(kSourceA, &camera, L"Desk cam"), S_OK);
    ASSERT_EQ(camera->Start(nullptr), S_OK);

    // At 100 frames a second, 200 frames take about two seconds, so this reader is still at work
    // when the other is killed after 800 ms.
    auto survivor = std::async(std::launch::async, [] { return RunReader("Desk cam", 200); });
    // Killed while it reads (and holds samples).
    ReaderRun killed = RunReader("Desk cam", 100000, 800ms);
    // 100000 frames would need about 1000 seconds, so the limit ends this run, not the count.
    EXPECT_FALSE(killed.done);
    ReaderRun a = survivor.get();
    ASSERT_TRUE(a.done) << a.error;
    EXPECT_TRUE(InOrder(a.frames, false));

    // What the dead one held went back: more frames than the pool holds still come.
    Reader reader;
    ASSERT_EQ(OpenReader(L"Desk cam", &reader), S_OK);
    Pulled pulled = Pull(reader.reader.get(), 30);
    EXPECT_EQ(pulled.error, S_OK);
    // The strict order is asked for here: 30 frames without a gap.
    EXPECT_TRUE(EveryFrame(pulled.frames));
}

TEST_F(FrameServerTest, TheOwnersDeathEndsTheCameraForItsReaders) {
    Register(kSourceA);
    CameraHolder holder(kSourceA, L"Holder cam");
    ASSERT_TRUE(holder.started());
    Reader reader;
    ASSERT_EQ(OpenReader(L"Holder cam", &reader), S_OK);
    // Frames are flowing before the owner dies, so the error below comes from a running stream and
    // not from a failed start.
    ASSERT_EQ(Pull(reader.reader.get(), 5).frames.size(), 5u);

    holder.Kill();
    // A count far out of reach: the pull is meant to end with the error.
    Pulled pulled = Pull(reader.reader.get(), 100000);
    EXPECT_EQ(pulled.error, MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED);
    EXPECT_TRUE(Devices().empty());
    EXPECT_TRUE(WaitFor([&] { return CountCalls(log(), "DllMain detach") == 1; }));
    // Shutting down the source still succeeds after its camera has gone.
    EXPECT_EQ(reader.source->Shutdown(), S_OK);
}

TEST_F(FrameServerTest, ClientsSurviveTheFrameServersDeath) {
    Register(kSourceA);
    Ptr<IMFVirtualCamera> camera;
    ASSERT_EQ(CreateCamera(kSourceA, &camera, L"Desk cam"), S_OK);
    ASSERT_EQ(camera->Start(nullptr), S_OK);
    Reader reader;
    ASSERT_EQ(OpenReader(L"Desk cam", &reader), S_OK);
    ASSERT_EQ(Pull(reader.reader.get(), 5).frames.size(), 5u);

    // Kept for the signal and for the comparison with the new server's id at the end.
    const uint32_t server = platform::FrameServerProcess();
    // SIGKILL leaves the server no chance to say goodbye, so its clients have to notice the loss
    // themselves.
    ASSERT_EQ(kill(static_cast<pid_t>(server), SIGKILL), 0);
    Pulled pulled = Pull(reader.reader.get(), 100000);
    EXPECT_EQ(pulled.error, MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED);
    EXPECT_TRUE(WaitFor([] { return platform::FrameServerProcess() == 0; }));
    // The camera's owner learns of it when it next talks to the server.
    EXPECT_EQ(camera->Remove(), HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE));

    // The next start brings a new server up.
    ASSERT_EQ(CreateCamera(kSourceA, &camera, L"Desk cam"), S_OK);
    ASSERT_EQ(camera->Start(nullptr), S_OK);
    EXPECT_NE(platform::FrameServerProcess(), server);
    Reader again;
    // The old reader is still open at this point, and a new one works beside it.
    ASSERT_EQ(OpenReader(L"Desk cam", &again), S_OK);
    EXPECT_EQ(Pull(again.reader.get(), 5).frames.size(), 5u);
}

TEST_F(FrameServerTest, TheSourceIsDrivenAsWindowsDrivesItAndUnloadedAfterRemove) {
    Register(kSourceA);
    Ptr<IMFVirtualCamera> camera;
    ASSERT_EQ(CreateCamera(kSourceA, &camera, L"Desk cam"), S_OK);
    ASSERT_EQ(camera->Start(nullptr), S_OK);
    // Remembered now, because its open files are checked again after the camera has been removed.
    const uint32_t server = platform::FrameServerProcess();
    // Inspected at the start, before any application.
    for (const char* call :
         {"GetSourceAttributes", "GetCharacteristics", "CreatePresentationDescriptor",
          "GetStreamAttributes 0", "GetAllocatorUsage 0", "SetDefaultAllocator 0",
          "source BeginGetEvent"}) {
        EXPECT_EQ(CountCalls(log(), call), 1u) << call;
    }
    // Seeing the file held here gives the check at the end its meaning: there it must have been
    // let go.
    EXPECT_TRUE(HoldsFile(server, test::TestSourceLibrary()));

    Reader reader;
    ASSERT_EQ(OpenReader(L"Desk cam", &reader), S_OK);
    ASSERT_EQ(Pull(reader.reader.get(), 5).frames.size(), 5u);
    // Reading makes the source start its stream. Five frames were pulled, yet each of these calls
    // is logged once.
    for (const char* call :
         {"Start", "stream start", "stream BeginGetEvent", "RequestSample token"})
        EXPECT_EQ(CountCalls(log(), call), 1u) << call;
    // An application that stops its source stops the stream; the next start runs it again.
    ASSERT_EQ(reader.source->Stop(), S_OK);
    // State 0 is stopped; state 2, expected after the restart, is running.
    EXPECT_EQ(CountCalls(log(), "SetStreamState 0"), 1u);
    reader.reader->SetStreamSelection(MF_SOURCE_READER_FIRST_VIDEO_STREAM, TRUE);
    // An empty PROPVARIANT asks for a start from the current position.
    PROPVARIANT start;
    PropVariantInit(&start);
    Ptr<IMFPresentationDescriptor> descriptor;
    ASSERT_EQ(reader.source->CreatePresentationDescriptor(descriptor.put()), S_OK);
    ASSERT_EQ(reader.source->Start(descriptor.get(), nullptr, &start), S_OK);
    EXPECT_EQ(CountCalls(log(), "SetStreamState 2"), 1u);
    // The last application to close stops the source.
    reader = {};
    EXPECT_TRUE(WaitFor([&] { return CountCalls(log(), "Stop") == 1; }));

    EXPECT_EQ(camera->Remove(), S_OK);
    std::vector<std::string> calls = Calls(log());
    // The index of the call's first entry in the log; a smaller index means that it was logged
    // earlier.
    auto at = [&](const std::string& call) {
        return std::find(calls.begin(), calls.end(), call) - calls.begin();
    };
    EXPECT_LT(at("Shutdown"), at("ShutdownObject"));
    EXPECT_LT(at("ShutdownObject"), at("DetachObject"));
    EXPECT_TRUE(WaitFor([&] { return CountCalls(log(), "DllMain detach") == 1; }));
    // Read again, since the unloading was logged after the first copy of the list was taken.
    calls = Calls(log());
    // The last entry is the detach, and just before it the library has agreed to be unloaded.
    EXPECT_EQ(calls[calls.size() - 2], "DllCanUnloadNow 0x00000000");
    // The file is closed a little after the detach is logged, hence the wait.
    EXPECT_TRUE(WaitFor([&] { return !HoldsFile(server, test::TestSourceLibrary()); }));
}

TEST_F(FrameServerTest, AnUnsharedStreamServesOneApplicationAtATime) {
    Register(kSourceA, test::TestSourceLibrary(), L"unshared");
    Ptr<IMFVirtualCamera> camera;
    ASSERT_EQ(CreateCamera(kSourceA, &camera, L"Desk cam"), S_OK);
    ASSERT_EQ(camera->Start(nullptr), S_OK);
    Reader first, second;
    ASSERT_EQ(OpenReader(L"Desk cam", &first), S_OK);
    // Pulling frames, not merely opening the camera, makes the first application the one being
    // served.
    ASSERT_EQ(Pull(first.reader.get(), 3).frames.size(), 3u);
    ASSERT_EQ(OpenReader(L"Desk cam", &second), S_OK);
    // The second application could open the camera; the refusal arrives with its first read.
    EXPECT_EQ(Pull(second.reader.get(), 1).error, MF_E_HW_MFT_FAILED_START_STREAMING);
    // Closing the first application frees the stream. The refused one stays open and does not
    // stand in the third one's way.
    first = {};
    Reader third;
    ASSERT_EQ(OpenReader(L"Desk cam", &third), S_OK);
    EXPECT_EQ(Pull(third.reader.get(), 3).frames.size(), 3u);
}

TEST_F(FrameServerTest, SamplesOfASourcesOwnAllocatorAreCopiedForTheApplications) {
    Register(kSourceA, test::TestSourceLibrary(), L"allocator=own;size=32x16");
    Ptr<IMFVirtualCamera> camera;
    ASSERT_EQ(CreateCamera(kSourceA, &camera, L"Desk cam"), S_OK);
    ASSERT_EQ(camera->Start(nullptr), S_OK);
    // A source that brings its own allocator is not handed the server's.
    EXPECT_EQ(CountCalls(log(), "SetDefaultAllocator 0"), 0u);
    Reader reader;
    ASSERT_EQ(OpenReader(L"Desk cam", &reader), S_OK);
    Pulled pulled = Pull(reader.reader.get(), 20);
    EXPECT_EQ(pulled.error, S_OK);
    EXPECT_TRUE(EveryFrame(pulled.frames));
    // The copy has to carry the sample's attributes as well as its pixels: the clean point flag,
    // and a tag equal to the frame's number.
    for (const Frame& f : pulled.frames) {
        EXPECT_EQ(f.clean_point, 1u);
        EXPECT_EQ(f.tag, f.number);
    }
}

TEST_F(FrameServerTest, StoppingTheServiceLetsGoOfTheLibraryFile) {
    // A copy of its own, since the test writes over it.
    const std::filesystem::path library = dir / "copy" / "frame_test_source.dll";
    std::filesystem::create_directories(library.parent_path());
    std::filesystem::copy_file(test::TestSourceLibrary(), library);
    Register(kSourceA, library.string());
    Ptr<IMFVirtualCamera> camera;
    ASSERT_EQ(CreateCamera(kSourceA, &camera, L"Desk cam"), S_OK);
    ASSERT_EQ(camera->Start(nullptr), S_OK);
    const std::wstring path = Utf8ToWide(library.string());
    // Asks for write access without sharing and returns the error, or ERROR_SUCCESS. A successful
    // open is closed at once, so the probe itself never blocks a later one.
    auto open_for_writing = [&] {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD error = file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
        return error;
    };
    // While the server has the library loaded, writing and deleting are both refused, but with
    // different codes: a sharing violation for the open, access denied for the delete.
    EXPECT_EQ(open_for_writing(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(DeleteFileW(path.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    ASSERT_TRUE(platform::RequestFrameServerStop());
    // The request returns before the service has necessarily ended, so the test waits for the
    // process to go before it looks at the file.
    EXPECT_TRUE(WaitFor([] { return platform::FrameServerProcess() == 0; }));
    // Unlike a killed server, a stopped one unloads the library in the regular way, and the log
    // shows it.
    EXPECT_EQ(CountCalls(log(), "DllMain detach"), 1u);
    // The file is free even though this process still holds its camera object.
    EXPECT_EQ(open_for_writing(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(platform::ListLiveVirtualCameras().empty());
    EXPECT_EQ(camera->Remove(), HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE));
}

TEST_F(FrameServerTest, EnumerationTakesTheVideoCaptureType) {
    Ptr<IMFAttributes> attributes;
    ASSERT_EQ(MFCreateAttributes(attributes.put(), 1), S_OK);
    IMFActivate** devices = nullptr;
    // A value that no answer here would give, so that the zero below must have been written by the
    // failing call.
    UINT32 count = 7;
    EXPECT_EQ(MFEnumDeviceSources(attributes.get(), &devices, &count), E_INVALIDARG);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(MFEnumDeviceSources(nullptr, &devices, &count), E_INVALIDARG);
    attributes->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE,
                        MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_AUDCAP_GUID);
    // Audio capture is an accepted type without devices: success, a count of zero and a null list.
    EXPECT_EQ(MFEnumDeviceSources(attributes.get(), &devices, &count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(devices, nullptr);
    attributes->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE,
                        MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
    // The attributes now name a valid type, so the failure that follows can come only from the
    // platform being shut down.
    MFShutdown();
    EXPECT_EQ(MFEnumDeviceSources(attributes.get(), &devices, &count),
              MF_E_PLATFORM_NOT_INITIALIZED);
    // Gives back the start that the shutdown above took away, so that later shutdowns find the
    // platform started.
    MFStartup(MF_VERSION);
}

// The real media source library, fed by a slot pipe server: the frame server's source is the
// pipe's client from the camera's start, and an application sees the published pixels.
TEST_F(FrameServerTest, TheMediaSourceLibraryServesTheSlotPipesFrames) {
    // The same number picks the class id to register and the pipe to serve; the two must agree for
    // the source to find its server.
    const int slot = 3;
    const std::wstring source_id = GuidToString(SlotClsids[slot]);
    Register(source_id, test::BuiltProgram("talmox_source.dll"));
    SlotPipeServer pipe;
    std::string error;
    ASSERT_TRUE(pipe.Start(slot, {64, 48, 30, 1}, {}, error)) << error;
    Ptr<IMFVirtualCamera> camera;
    ASSERT_EQ(CreateCamera(source_id, &camera, L"Pipe cam"), S_OK);
    ASSERT_EQ(camera->Start(nullptr), S_OK);
    EXPECT_TRUE(WaitFor([&] { return pipe.ClientCount() == 1; }));
    // Connected is not streaming: no application has read from the camera yet.
    EXPECT_EQ(pipe.StreamingCount(), 0);

    // Atomic because this thread clears it while the publisher's loop reads it.
    std::atomic<bool> publishing{true};
    std::thread publisher([&] {
        // An NV12 image of 64 by 48 has 3072 bytes of brightness and half as many of colour, 4608
        // in all.
        std::vector<uint8_t> image(64 * 48 * 3 / 2);
        for (uint8_t value = 0; publishing; value = static_cast<uint8_t>(value + 1)) {
            // Brightness runs from 100 to 149 and stays there when the counter wraps: 255 gives
            // 105, and the next value, 0, gives 100. The reading loop recognises published frames
            // by this range.
            std::fill(image.begin(), image.begin() + 64 * 48,
                      static_cast<uint8_t>(100 + value % 50));
            std::fill(image.begin() + 64 * 48, image.end(), 128);
            pipe.Publish(image.data(), image.size(), 0);
            std::this_thread::sleep_for(10ms);
        }
    });
    // Destroying a std::thread that is still joinable ends the program, so this guard stops and
    // joins it. It is declared after the flag and the thread and so is destroyed before them;
    // after the regular join at the end it finds nothing left to join.
    struct Joined {  // also when an assertion returns early
        std::atomic<bool>& flag;
        std::thread& thread;
        ~Joined() {
            flag = false;
            if (thread.joinable())
                thread.join();
        }
    } joined{publishing, publisher};
    Reader reader;
    ASSERT_EQ(OpenReader(L"Pipe cam", &reader), S_OK);
    Ptr<IMFMediaType> type;
    ASSERT_EQ(reader.reader->GetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, type.put()),
              S_OK);
    GUID subtype = GUID_NULL;
    type->GetGUID(MF_MT_SUBTYPE, &subtype);
    EXPECT_EQ(subtype, MFVideoFormat_NV12);
    int published = 0;
    // Stops at three published frames, or after 60 reads if they do not come.
    for (int i = 0; i < 60 && published < 3; ++i) {
        DWORD stream = 0, flags = 0;
        LONGLONG time = 0;
        Ptr<IMFSample> sample;
        ASSERT_EQ(reader.reader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, &stream, &flags,
                                            &time, sample.put()),
                  S_OK);
        Ptr<IMFMediaBuffer> buffer;
        ASSERT_EQ(sample->ConvertToContiguousBuffer(buffer.put()), S_OK);
        BYTE* data = nullptr;
        DWORD length = 0;
        ASSERT_EQ(buffer->Lock(&data, nullptr, &length), S_OK);
        ASSERT_EQ(length, 64u * 48 * 3 / 2);
        // The grey frame until the first published one lands, then published pixels only.
        if (data[0] >= 100 && data[0] < 150) {
            ++published;
            // All brightness bytes equal the first one, so the picture is not a mix of two
            // published images.
            EXPECT_TRUE(std::all_of(data, data + 64 * 48, [&](BYTE b) { return b == data[0]; }));
            EXPECT_TRUE(
                std::all_of(data + 64 * 48, data + length, [](BYTE b) { return b == 128; }));
        }
        buffer->Unlock();
    }
    EXPECT_EQ(published, 3);
    // The pipe server counts on its own threads, so its numbers are waited for and not read once.
    EXPECT_TRUE(WaitFor([&] { return pipe.StreamingCount() == 1; }));
    reader = {};
    EXPECT_TRUE(WaitFor([&] { return pipe.StreamingCount() == 0; }));
    EXPECT_EQ(camera->Remove(), S_OK);
    // The pipe server counts a gone client out when it next publishes.
    EXPECT_TRUE(WaitFor([&] { return pipe.ClientCount() == 0; }));
    // The publisher runs until here on purpose: the count above drops only while images are still
    // being published.
    publishing = false;
    // Joined before the pipe is stopped, so that no Publish call can overlap with Stop or follow
    // it.
    publisher.join();
    pipe.Stop();
}
