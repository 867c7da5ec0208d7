// The library's entry points through its exports: the exported names, the class objects of the 16
// slot class ids, the unload life cycle and the machine-wide registration.
#include <windows.h>
#include <mfapi.h>
#include <mfidl.h>
#include <shlobj.h>

#include <platform/faults.h>

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "interface_ids.h"
#include "slot_clsids.h"
#include "source_host.h"

namespace {

namespace fs = std::filesystem;

constexpr GUID kUnknownClass = {
    0x4F5DD74F, 0x6DEE, 0x4159, {0x94, 0xAF, 0x6A, 0x5A, 0xF9, 0x3E, 0xE6, 0xF3}};
using test::kAgileObject;
using test::kInspectable;
using test::kMarshal;
using test::kWeakReferenceSource;

std::wstring ClassKey(int slot) {
    wchar_t clsid[64];
    StringFromGUID2(SlotClsids[slot], clsid, 64);
    return std::wstring(L"SOFTWARE\\Classes\\CLSID\\") + clsid;
}

// The REG_SZ value of HKLM\key (the default value for a null name), or nullopt.
std::optional<std::wstring> MachineText(const std::wstring& key, const wchar_t* name) {
    wchar_t text[1024];
    DWORD bytes = ARRAYSIZE(text) * 2;  // the registry counts two bytes a UTF-16 unit
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_SZ, nullptr, text, &bytes) !=
        ERROR_SUCCESS)
        return std::nullopt;
    std::wstring value(text);
    // Stored with its terminator and nothing after it.
    EXPECT_EQ(bytes, (value.size() + 1) * 2);
    return value;
}

bool MachineKeyExists(const std::wstring& key) {
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return false;
    RegCloseKey(handle);
    return true;
}

class LibraryEntry : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    }
    void TearDown() override {
        MFShutdown();
        CoUninitialize();
    }
};

TEST(LibraryExports, ExactlyTheNamesOfTheModuleDefinitionAndTheEntryPoint) {
    std::ifstream def(std::string(TALMOX_SOURCE_DIR) + "/src/vcamsource/talmox_source.def");
    std::set<std::string> expected{"DllMain"};
    bool exports = false;
    for (std::string line; std::getline(def, line);) {
        std::smatch name;
        if (line.rfind("EXPORTS", 0) == 0)
            exports = true;
        else if (exports && std::regex_search(line, name, std::regex("^\\s+([A-Za-z_]\\w*)")))
            expected.insert(name[1]);
    }
    EXPECT_EQ(expected, (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllMain",
                                               "DllRegisterServer", "DllUnregisterServer"}));

    const test::ProcessResult nm =
        test::RunProcess("/usr/bin/nm", {"-D", "--defined-only", test::SourceLibraryPath()});
    ASSERT_EQ(nm.exit_code, 0) << nm.err;
    std::set<std::string> exported;
    std::istringstream lines(nm.out);
    for (std::string line; std::getline(lines, line);) {
        const size_t name = line.rfind(' ');
        if (name != std::string::npos)
            exported.insert(line.substr(name + 1));
    }
    EXPECT_EQ(exported, expected) << nm.out;
}

TEST_F(LibraryEntry, EverySlotClassIdGivesAFactoryAndLogsItsSlotAndHost) {
    test::DebugLines log;
    test::SourceLibrary library;
    ASSERT_TRUE(library.loaded());
    const std::string host = WideToUtf8(GetCommandLineW());
    EXPECT_NE(host.find("vcamsource_test_dllmain"), std::string::npos) << host;
    for (int slot = 0; slot < SlotCount; ++slot) {
        SCOPED_TRACE(slot);
        winrt::com_ptr<IClassFactory> factory;
        ASSERT_EQ(library.getClassObject(SlotClsids[slot], IID_PPV_ARGS(factory.put())), S_OK);
        ASSERT_TRUE(factory);
        EXPECT_EQ(log.Count("[DllGetClassObject] slot " + std::to_string(slot) + ", host '" + host +
                            "'\r\n"),
                  1u);
    }

    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(library.getClassObject(kUnknownClass, IID_IClassFactory, &out),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(library.getClassObject(SlotClsids[0], IID_IClassFactory, nullptr), E_POINTER);
    EXPECT_EQ(log.Messages().size(), static_cast<size_t>(SlotCount));
    EXPECT_EQ(library.canUnloadNow(), S_OK);
}

TEST_F(LibraryEntry, FactoryAnswersItsInterfacesAndFreesItselfOnAMiss) {
    test::SourceLibrary library;
    ASSERT_TRUE(library.loaded());
    struct Case {
        const char* name;
        GUID iid;
        HRESULT expected;
    };
    const Case cases[] = {
        {"IUnknown", IID_IUnknown, S_OK},
        {"IClassFactory", IID_IClassFactory, S_OK},
        {"IAgileObject", kAgileObject, S_OK},
        {"IWeakReferenceSource", kWeakReferenceSource, S_OK},
        {"IMarshal", kMarshal, S_OK},
        {"IMFActivate", __uuidof(IMFActivate), E_NOINTERFACE},
        {"IInspectable", kInspectable, E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(library.getClassObject(SlotClsids[3], c.iid, &out), c.expected);
        if (c.expected == S_OK) {
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(library.canUnloadNow(), S_FALSE);
            static_cast<IUnknown*>(out)->Release();
        } else {
            EXPECT_EQ(out, nullptr);
        }
        // The factory (and its weak reference) is gone with the last reference.
        EXPECT_EQ(library.canUnloadNow(), S_OK);
    }
}

TEST_F(LibraryEntry, FactoryRefusesAggregationAndNullOutAndLockServerCountsNothing) {
    test::SourceLibrary library;
    ASSERT_TRUE(library.loaded());
    winrt::com_ptr<IClassFactory> factory;
    ASSERT_EQ(library.getClassObject(SlotClsids[15], IID_PPV_ARGS(factory.put())), S_OK);

    winrt::com_ptr<IClassFactory> outer;
    ASSERT_EQ(library.getClassObject(SlotClsids[0], IID_PPV_ARGS(outer.put())), S_OK);
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory->CreateInstance(outer.get(), __uuidof(IMFActivate), &out),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(factory->CreateInstance(nullptr, __uuidof(IMFActivate), nullptr), E_POINTER);

    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    factory = nullptr;
    outer = nullptr;
    EXPECT_EQ(library.canUnloadNow(), S_OK);
}

// DllMain closes the log file at unload, and the library leaves the process.
TEST_F(LibraryEntry, UnloadsOnceNothingLivesAndClosesItsLogFile) {
    wchar_t programData[MAX_PATH];
    ASSERT_EQ(
        SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, programData),
        S_OK);
    const fs::path folder = fs::path(WideToUtf8(programData)) / "talmox" / "logs";
    fs::create_directories(folder);
    const fs::path logFile = folder / ("source_" + std::to_string(GetCurrentProcessId()) + ".log");
    const auto openCount = [&] {
        int count = 0;
        for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            if (fs::read_symlink(fd.path(), error) == logFile)
                ++count;
        }
        return count;
    };

    auto library = std::make_unique<test::SourceLibrary>();
    ASSERT_TRUE(library->loaded());
    winrt::com_ptr<IClassFactory> factory;
    ASSERT_EQ(library->getClassObject(SlotClsids[2], IID_PPV_ARGS(factory.put())), S_OK);
    EXPECT_EQ(openCount(), 1);
    EXPECT_NE(test::ReadFile(logFile).find("[DllGetClassObject] slot 2, host '"),
              std::string::npos);

    // A weak reference counts as a live object too.
    winrt::com_ptr<IUnknown> weak;
    ASSERT_EQ(factory->QueryInterface(kWeakReferenceSource, reinterpret_cast<void**>(weak.put())),
              S_OK);
    factory = nullptr;
    EXPECT_EQ(library->canUnloadNow(), S_FALSE);
    weak = nullptr;
    EXPECT_EQ(library->canUnloadNow(), S_OK);

    const std::string path = test::SourceLibraryPath();
    library = nullptr;
    EXPECT_EQ(openCount(), 0);
    EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST_F(LibraryEntry, RegisterServerWritesTheSixteenKeysAndUnregisterRemovesThem) {
    test::SourceLibrary library;
    ASSERT_TRUE(library.loaded());
    wchar_t modulePath[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(library.module(), modulePath, MAX_PATH), 0u);

    EXPECT_EQ(library.unregisterServer(), S_OK);  // nothing to remove is no failure
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(library.registerServer(), S_OK);
        for (int slot = 0; slot < SlotCount; ++slot) {
            SCOPED_TRACE(slot);
            const std::wstring server = ClassKey(slot) + L"\\InprocServer32";
            EXPECT_EQ(MachineText(server, nullptr), std::wstring(modulePath));
            EXPECT_EQ(MachineText(server, L"ThreadingModel"), std::wstring(L"Both"));
        }
    }
    EXPECT_EQ(library.unregisterServer(), S_OK);
    for (int slot = 0; slot < SlotCount; ++slot)
        EXPECT_FALSE(MachineKeyExists(ClassKey(slot))) << slot;
}

TEST_F(LibraryEntry, RegistrationStopsAtTheFirstFailureAndUnregistrationTriesEverySlot) {
    test::SourceLibrary library;
    ASSERT_TRUE(library.loaded());
    // The default value of slot 0, its threading model, then the default value of slot 1.
    platform::InjectFault("RegSetValueExW", 3, ERROR_WRITE_FAULT);
    EXPECT_EQ(library.registerServer(), HRESULT_FROM_WIN32(ERROR_WRITE_FAULT));
    EXPECT_TRUE(MachineText(ClassKey(0) + L"\\InprocServer32", L"ThreadingModel"));
    EXPECT_FALSE(MachineText(ClassKey(1) + L"\\InprocServer32", nullptr));
    EXPECT_FALSE(MachineKeyExists(ClassKey(2)));

    ASSERT_EQ(library.registerServer(), S_OK);
    platform::InjectFault("RegDeleteTreeW", 5, ERROR_ACCESS_DENIED);
    EXPECT_EQ(library.unregisterServer(), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    for (int slot = 0; slot < SlotCount; ++slot)
        EXPECT_EQ(MachineKeyExists(ClassKey(slot)), slot == 4) << slot;
}

// As regsvr32 from a prompt that is not elevated: the machine's keys refuse the writes and the
// deletes, and the registration stays as it was.
TEST_F(LibraryEntry, RegistrationWithoutElevationIsRefusedAndChangesNothing) {
    test::SourceLibrary library;
    ASSERT_TRUE(library.loaded());
    wchar_t modulePath[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(library.module(), modulePath, MAX_PATH), 0u);
    {
        test::ScopedEnv standard("PLATFORM_TOKEN_ELEVATED", "0");
        EXPECT_EQ(library.registerServer(), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
        EXPECT_FALSE(MachineKeyExists(ClassKey(0)));
    }
    ASSERT_EQ(library.registerServer(), S_OK);
    {
        test::ScopedEnv standard("PLATFORM_TOKEN_ELEVATED", "0");
        EXPECT_EQ(library.unregisterServer(), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    }
    for (int slot = 0; slot < SlotCount; ++slot) {
        EXPECT_EQ(MachineText(ClassKey(slot) + L"\\InprocServer32", nullptr),
                  std::wstring(modulePath))
            << slot;
    }
}

// A module path that fills the 260-character buffer is cut: it is refused, not registered.
TEST_F(LibraryEntry, RegisterServerRefusesAModulePathTooLongForItsBuffer) {
    test::TempDir dir;
    fs::path folder = dir.path();
    while (folder.string().size() < MAX_PATH)
        folder /= std::string(40, 'd');
    fs::create_directories(folder);
    const fs::path copy = folder / "talmox_source.dll";
    fs::copy_file(test::SourceLibraryPath(), copy);

    test::SourceLibrary library(copy.string());
    ASSERT_TRUE(library.loaded());
    EXPECT_EQ(library.registerServer(), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
    for (int slot = 0; slot < SlotCount; ++slot)
        EXPECT_FALSE(MachineKeyExists(ClassKey(slot))) << slot;
}

}  // namespace
