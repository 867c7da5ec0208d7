// Software cameras of the slots: the class-id table as text, creating a slot's camera with its
// class id as source id (and removing the one held before), the error texts with their hints, and
// removal that always releases.
#include <gtest/gtest.h>

#include <platform/faults.h>
#include <platform/virtual_cameras.h>
#include <windows.h>
#include <mfapi.h>

#include <spdlog/sinks/callback_sink.h>
#include <spdlog/spdlog.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "helpers.h"
#include "slot_clsids.h"
#include "source_registration.h"
#include "test_support.h"
#include "virtual_camera.h"

namespace {

// The class ids of slots 0 to 15 as text.
const wchar_t* const kClassIdTexts[SlotCount] = {
    L"{4F5DD74F-6DEE-4159-94AF-6A5AF93EE6F2}", L"{A38267CE-C297-4215-8515-8A6CC1D8F70C}",
    L"{04898917-B93F-4C45-A7EC-A171CA37D8AB}", L"{C8E6B9E2-19FC-43CC-B222-E2CC17294316}",
    L"{21087131-3B17-4184-B8DF-716C9A57EF3E}", L"{650F1FDE-1725-44A0-9953-10EF1C24C65F}",
    L"{F1F4D020-DCD4-4BED-8FB6-F4CE46CD6473}", L"{A8516E2D-23E3-40A4-BB33-F5385D6716B0}",
    L"{7FD698F6-1F6D-4B3A-839C-DD0778304BF0}", L"{AB6FED16-8956-41F7-9AE2-8F938D282DB9}",
    L"{A75E4763-9B8F-4C8F-B87C-0B1BEE6D0325}", L"{513A8101-4D01-4DD8-AE02-EFFC86E67F4B}",
    L"{E51E9F32-61CF-4632-BEE4-2F30ECE247BF}", L"{32EE2521-9DC1-4BC6-B1CC-EF6BD9EEFF81}",
    L"{2BC8EA84-4A70-4C2E-89EC-F4A72F9EEC86}", L"{F00A5A87-CE22-466D-8427-2DACDE2F4942}",
};

const char kDllHint[] = " (media source DLL missing or stale: run 'talmox install-user')";
const char kBusyHint[] = " (camera already registered elsewhere - another talmox serve running?)";

// Registers a library for the slot's class id under the current user, as install-user does.
void RegisterSlot(int slot) {
    test::RegisterInprocServer(HKEY_CURRENT_USER, kClassIdTexts[slot], test::BuiltSourceLibrary());
}

struct LogLine {
    spdlog::level::level_enum level;
    std::string text;
    bool operator==(const LogLine&) const = default;
};

class VirtualCamera : public ::testing::Test {
  protected:
    void SetUp() override {
        auto sink = std::make_shared<spdlog::sinks::callback_sink_mt>(
            [this](const spdlog::details::log_msg& msg) {
                std::lock_guard lock(log_mutex_);
                log_.push_back({msg.level, std::string(msg.payload.begin(), msg.payload.end())});
            });
        auto logger = std::make_shared<spdlog::logger>("test", sink);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    }
    void TearDown() override {
        MFShutdown();
        CoUninitialize();
    }

    std::vector<LogLine> Log() {
        std::lock_guard lock(log_mutex_);
        return log_;
    }
    void ClearLog() {
        std::lock_guard lock(log_mutex_);
        log_.clear();
    }

  private:
    std::mutex log_mutex_;
    std::vector<LogLine> log_;
};

}  // namespace

TEST(SlotClassIds, TextOfEveryEntryIsTheTableText) {
    for (int slot = 0; slot < SlotCount; ++slot)
        EXPECT_EQ(GuidToString(SlotClsids[slot]), kClassIdTexts[slot]) << "slot " << slot;
}

TEST_F(VirtualCamera, StartsTheSlotsCameraWithItsClassIdAsSourceId) {
    for (int slot : {0, 15}) {
        RegisterSlot(slot);
        ClearLog();
        winrt::com_ptr<IMFVirtualCamera> vcam;
        std::string error = "kept";
        ASSERT_TRUE(CreateVirtualCamera(vcam, slot, L"Cam \x00e9", error)) << error;
        EXPECT_TRUE(vcam);
        EXPECT_EQ(error, "kept");  // left to the caller
        auto live = platform::ListLiveVirtualCameras();
        ASSERT_EQ(live.size(), 1u);
        EXPECT_EQ(live[0].source_id, kClassIdTexts[slot]);
        EXPECT_EQ(live[0].friendly_name, L"Cam \x00e9");
        EXPECT_EQ(Log(),
                  (std::vector<LogLine>{{spdlog::level::info, "virtual camera started: slot " +
                                                                  std::to_string(slot) +
                                                                  ", name 'Cam \xc3\xa9'"}}));
        RemoveVirtualCamera(vcam);
        EXPECT_FALSE(vcam);
        EXPECT_TRUE(platform::ListLiveVirtualCameras().empty());
    }
}

TEST_F(VirtualCamera, CreatingAgainReplacesTheHeldCamera) {
    RegisterSlot(3);
    winrt::com_ptr<IMFVirtualCamera> vcam;
    std::string error;
    ASSERT_TRUE(CreateVirtualCamera(vcam, 3, L"Old name", error)) << error;
    ASSERT_TRUE(CreateVirtualCamera(vcam, 3, L"New name", error)) << error;
    auto live = platform::ListLiveVirtualCameras();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].friendly_name, L"New name");

    // A failed create still removes the camera held before.
    platform::InjectFault("MFCreateVirtualCamera", 1, 0x80004005);
    EXPECT_FALSE(CreateVirtualCamera(vcam, 3, L"Third", error));
    EXPECT_EQ(error, "MFCreateVirtualCamera failed: 0x80004005 (Unspecified error)");
    EXPECT_FALSE(vcam);
    EXPECT_TRUE(platform::ListLiveVirtualCameras().empty());
}

TEST_F(VirtualCamera, UnregisteredSourceFailsWithTheInstallHint) {
    winrt::com_ptr<IMFVirtualCamera> vcam;
    std::string error;
    EXPECT_FALSE(CreateVirtualCamera(vcam, 0, L"Cam", error));
    EXPECT_EQ(error, std::string("virtual camera Start failed: 0x80040154 (Class not registered)") +
                         kDllHint);
    EXPECT_FALSE(vcam);
    EXPECT_TRUE(platform::ListLiveVirtualCameras().empty());
    EXPECT_TRUE(Log().empty());  // the caller logs the text
}

TEST_F(VirtualCamera, SlotHeldByAnotherProcessFailsWithTheSecondServerHint) {
    RegisterSlot(0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        winrt::com_ptr<IMFVirtualCamera> held;
        std::string child_error;
        char ok = CreateVirtualCamera(held, 0, L"Other server", child_error) ? '1' : '0';
        if (write(ready[1], &ok, 1) != 1 || ok != '1')
            _exit(1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char c = 0;
    bool held = read(ready[0], &c, 1) == 1 && c == '1';
    close(ready[0]);

    winrt::com_ptr<IMFVirtualCamera> vcam;
    std::string error;
    bool created = held && CreateVirtualCamera(vcam, 0, L"Cam", error);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(held);
    EXPECT_FALSE(created);
    EXPECT_EQ(error,
              std::string("virtual camera Start failed: 0xC00D36B2 (The request is invalid in the "
                          "current state.)") +
                  kBusyHint);
    EXPECT_FALSE(vcam);

    // Once that process is gone, the slot's camera starts.
    EXPECT_TRUE(CreateVirtualCamera(vcam, 0, L"Cam", error)) << error;
}

TEST_F(VirtualCamera, EveryOtherStartFailureHasNoHint) {
    RegisterSlot(1);
    struct Case {
        uint32_t code;
        const char* hint;
    };
    const Case cases[] = {
        {0x80004002u, kDllHint},  // no such interface: a stale library
        {0x80070005u, ""},
        {0x80004005u, ""},
        {0xC00D36B0u, ""},
    };
    for (const Case& c : cases) {
        platform::InjectFault("IMFVirtualCamera::Start", 1, c.code);
        winrt::com_ptr<IMFVirtualCamera> vcam;
        std::string error;
        EXPECT_FALSE(CreateVirtualCamera(vcam, 1, L"Cam", error));
        EXPECT_EQ(error, "virtual camera Start failed: " + HResultToString(c.code) + c.hint);
        EXPECT_FALSE(vcam);
    }
    EXPECT_TRUE(platform::ListLiveVirtualCameras().empty());
}

TEST_F(VirtualCamera, SlotOutsideTheTableIsRefusedBySystem) {
    RegisterSlot(0);
    for (int32_t slot : {-1, 16}) {
        winrt::com_ptr<IMFVirtualCamera> vcam;
        std::string error;
        EXPECT_FALSE(CreateVirtualCamera(vcam, slot, L"Cam", error));
        EXPECT_EQ(error, "MFCreateVirtualCamera failed: 0x80070057 (The parameter is incorrect.)");
        EXPECT_FALSE(vcam);
    }
}

TEST_F(VirtualCamera, RemoveAlwaysReleasesAndOnlyLogsAFailure) {
    RegisterSlot(2);
    winrt::com_ptr<IMFVirtualCamera> vcam;
    RemoveVirtualCamera(vcam);  // null: nothing at all
    EXPECT_TRUE(Log().empty());

    std::string error;
    ASSERT_TRUE(CreateVirtualCamera(vcam, 2, L"Cam", error)) << error;
    ClearLog();
    platform::InjectFault("IMFVirtualCamera::Remove", 1, 0x80004005);
    RemoveVirtualCamera(vcam);
    EXPECT_FALSE(vcam);
    EXPECT_EQ(Log(), (std::vector<LogLine>{{spdlog::level::warn,
                                            "virtual camera Remove failed: 0x80004005 "
                                            "(Unspecified error)"}}));
    // Released all the same, so the camera is gone.
    EXPECT_TRUE(platform::ListLiveVirtualCameras().empty());

    // The same holds for the camera that a new create replaces.
    ASSERT_TRUE(CreateVirtualCamera(vcam, 2, L"Cam", error)) << error;
    ClearLog();
    platform::InjectFault("IMFVirtualCamera::Remove", 1, 0x80004005);
    ASSERT_TRUE(CreateVirtualCamera(vcam, 2, L"Renamed", error)) << error;
    auto log = Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], (LogLine{spdlog::level::warn,
                               "virtual camera Remove failed: 0x80004005 (Unspecified error)"}));
    auto live = platform::ListLiveVirtualCameras();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].friendly_name, L"Renamed");
}
