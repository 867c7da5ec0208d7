// The stand-in's registry as the product relies on it: class keys created with their parents,
// text values read back, case-insensitive names, whole trees deleted, the current user's and the
// machine's keys kept apart (the machine's changed only by an elevated token), and one registry
// shared by processes.
#include <gtest/gtest.h>

#include <platform/faults.h>
#include <windows.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "registry_text.h"
#include "source_registration.h"
#include "test_support.h"

namespace {

const wchar_t kServerKey[] =
    L"Software\\Classes\\CLSID\\{4F5DD74F-6DEE-4159-94AF-6A5AF93EE6F2}\\InprocServer32";
const wchar_t kClassKey[] = L"Software\\Classes\\CLSID\\{4F5DD74F-6DEE-4159-94AF-6A5AF93EE6F2}";

LSTATUS SetText(HKEY key, const wchar_t* name, const std::wstring& text) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          RegistryTextBytes(text.size()));
}

// A text buffer's size in the registry's bytes: two a UTF-16 unit.
template <size_t N>
DWORD BufferBytes(const wchar_t (&)[N]) {
    return static_cast<DWORD>(N * 2);
}

// Writes the layout of one registration: the server key with its default value and
// "ThreadingModel".
LSTATUS Register(HKEY root, const wchar_t* path, const std::wstring& library) {
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                                     nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS)
        return status;
    status = SetText(key, nullptr, library);
    if (status == ERROR_SUCCESS)
        status = SetText(key, L"ThreadingModel", L"Both");
    RegCloseKey(key);
    return status;
}

// The default value as text through RegGetValueW, with its status.
std::pair<LSTATUS, std::wstring> ReadText(HKEY root, const wchar_t* path,
                                          const wchar_t* name = nullptr) {
    wchar_t buffer[260] = {};
    DWORD size = BufferBytes(buffer);
    LSTATUS status = RegGetValueW(root, path, name, RRF_RT_REG_SZ, nullptr, buffer, &size);
    return {status, status == ERROR_SUCCESS ? std::wstring(buffer) : std::wstring()};
}

}  // namespace

TEST(Registry, CreatesKeyWithParentsAndReadsValuesBackWhateverTheCase) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kServerKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_WRITE, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    ASSERT_EQ(SetText(key, nullptr, L"/opt/lib/talmox_source.dll"), ERROR_SUCCESS);
    ASSERT_EQ(SetText(key, L"ThreadingModel", L"Both"), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    // The parents exist, and a second create opens the key.
    HKEY parent = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Classes\\CLSID", 0, KEY_READ, &parent),
              ERROR_SUCCESS);
    RegCloseKey(parent);
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kServerKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_WRITE, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    RegCloseKey(key);

    // Another spelling of the key and value names finds the same values.
    const wchar_t* other =
        L"SOFTWARE\\classes\\clsid\\{4f5dd74f-6dee-4159-94af-6a5af93ee6f2}\\inprocserver32";
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, other, 0, KEY_READ, &key), ERROR_SUCCESS);
    wchar_t text[64] = {};
    DWORD type = 0, size = BufferBytes(text);
    ASSERT_EQ(RegQueryValueExW(key, L"threadingmodel", nullptr, &type,
                               reinterpret_cast<BYTE*>(text), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(size, 10u);  // four UTF-16 units and the terminating zero
    EXPECT_EQ(std::wstring(text), L"Both");
    RegCloseKey(key);
    EXPECT_EQ(ReadText(HKEY_CURRENT_USER, other),
              std::make_pair(LSTATUS(ERROR_SUCCESS), std::wstring(L"/opt/lib/talmox_source.dll")));
}

TEST(Registry, ReportsMissingKeysValuesAndShortBuffers) {
    ASSERT_EQ(Register(HKEY_CURRENT_USER, kServerKey, L"C:\\lib.dll"), ERROR_SUCCESS);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Missing", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(ReadText(HKEY_CURRENT_USER, L"Software\\Missing").first, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ReadText(HKEY_CURRENT_USER, kServerKey, L"NoSuchValue").first, ERROR_FILE_NOT_FOUND);

    // A value longer than the buffer: ERROR_MORE_DATA with the size it needs.
    std::wstring long_path(300, L'x');
    ASSERT_EQ(Register(HKEY_CURRENT_USER, kServerKey, long_path), ERROR_SUCCESS);
    wchar_t buffer[260];
    DWORD size = BufferBytes(buffer);
    EXPECT_EQ(
        RegGetValueW(HKEY_CURRENT_USER, kServerKey, nullptr, RRF_RT_REG_SZ, nullptr, buffer, &size),
        ERROR_MORE_DATA);
    EXPECT_EQ(size, RegistryTextBytes(long_path.size()));

    // A value of another type than asked for.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kServerKey, 0, KEY_WRITE, &key), ERROR_SUCCESS);
    DWORD number = 7;
    ASSERT_EQ(RegSetValueExW(key, L"Number", 0, REG_DWORD, reinterpret_cast<BYTE*>(&number),
                             sizeof(number)),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(ReadText(HKEY_CURRENT_USER, kServerKey, L"Number").first, ERROR_UNSUPPORTED_TYPE);

    // A key opened for writing gives no values through its handle (a subkey it names is opened
    // anew); a key opened for reading takes none; a closed handle is no handle.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_WRITE, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(key, nullptr, nullptr, nullptr, nullptr, &size),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegGetValueW(key, nullptr, nullptr, RRF_RT_ANY, nullptr, nullptr, &size),
              ERROR_ACCESS_DENIED);
    size = BufferBytes(buffer);
    EXPECT_EQ(RegGetValueW(key, kServerKey + 9, nullptr, RRF_RT_REG_SZ, nullptr, buffer, &size),
              ERROR_MORE_DATA);
    RegCloseKey(key);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kServerKey, 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(SetText(key, nullptr, L"x"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
}

// Text is counted in UTF-16 bytes as on Windows: a byte count that cuts the text keeps what it
// covers (an odd count half a unit), and RegGetValueW ends what it gives in a whole zero unit.
TEST(Registry, TextIsCountedInUtf16BytesAndCutWhereTheCountEnds) {
    struct Case {
        const wchar_t* text;
        DWORD bytes;          // passed to RegSetValueExW
        DWORD get_bytes;      // RegGetValueW's size
        const wchar_t* read;  // RegGetValueW's text
    };
    const Case cases[] = {
        {L"Both", 10, 10, L"Both"},  // with its terminator
        {L"abcdef", 6, 8, L"abc"},   // cut, no terminator
        {L"abcdef", 7, 8, L"abc"},   // half a unit more
        {L"\x00e9t\x00e9", 8, 8, L"\x00e9t\x00e9"},
        {L"", 2, 2, L""},
        {L"x", 0, 2, L""},
    };
    for (const Case& c : cases) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kServerKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(
            RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(c.text), c.bytes),
            ERROR_SUCCESS);
        DWORD type = 0, stored = 0;
        EXPECT_EQ(RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &stored), ERROR_SUCCESS);
        EXPECT_EQ(stored, c.bytes) << c.bytes;
        RegCloseKey(key);
        DWORD size = 0;
        EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, kServerKey, nullptr, RRF_RT_REG_SZ, nullptr,
                               nullptr, &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(size, c.get_bytes) << c.bytes;
        EXPECT_EQ(ReadText(HKEY_CURRENT_USER, kServerKey).second, c.read) << c.bytes;
    }

    // A buffer of exactly the size needed takes the text; two bytes fewer do not.
    ASSERT_EQ(Register(HKEY_CURRENT_USER, kServerKey, L"Both"), ERROR_SUCCESS);
    wchar_t exact[5];
    DWORD size = BufferBytes(exact);
    EXPECT_EQ(
        RegGetValueW(HKEY_CURRENT_USER, kServerKey, nullptr, RRF_RT_REG_SZ, nullptr, exact, &size),
        ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(exact), L"Both");
    wchar_t shorter[4];
    size = BufferBytes(shorter);
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, kServerKey, nullptr, RRF_RT_REG_SZ, nullptr, shorter,
                           &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, 10u);
}

// Expandable text is read expanded, as plain text, unless RRF_NOEXPAND keeps it as stored; asking
// for REG_EXPAND_SZ by name without RRF_NOEXPAND is refused. A %NAME% that names no variable
// stays, and variable names are compared without regard to case.
TEST(Registry, GetValueExpandsExpandableTextUnlessToldNotTo) {
    ::setenv("TALMOX_TEST_FOLDER", "/opt/talmox", 1);
    const std::wstring stored = L"%talmox_test_folder%\\%NO_SUCH_VARIABLE%\\100%";
    const std::wstring expanded = L"/opt/talmox\\%NO_SUCH_VARIABLE%\\100%";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kServerKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_EXPAND_SZ,
                             reinterpret_cast<const BYTE*>(stored.c_str()),
                             RegistryTextBytes(stored.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
    const struct Case {
        DWORD flags;
        LSTATUS status;
        DWORD type;
        const std::wstring* text;
    } cases[] = {
        {RRF_RT_REG_SZ, ERROR_SUCCESS, REG_SZ, &expanded},
        {RRF_RT_ANY, ERROR_SUCCESS, REG_SZ, &expanded},
        {RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, ERROR_INVALID_PARAMETER, 0, nullptr},
        {RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, ERROR_SUCCESS, REG_EXPAND_SZ, &stored},
        {RRF_RT_ANY | RRF_NOEXPAND, ERROR_SUCCESS, REG_EXPAND_SZ, &stored},
        {RRF_RT_REG_SZ | RRF_NOEXPAND, ERROR_UNSUPPORTED_TYPE, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        wchar_t buffer[260] = {};
        DWORD type = 0, size = 0;
        EXPECT_EQ(
            RegGetValueW(HKEY_CURRENT_USER, kServerKey, nullptr, c.flags, &type, nullptr, &size),
            c.status);
        if (c.status != ERROR_SUCCESS)
            continue;
        EXPECT_EQ(size, RegistryTextBytes(c.text->size()));
        size = BufferBytes(buffer);
        EXPECT_EQ(
            RegGetValueW(HKEY_CURRENT_USER, kServerKey, nullptr, c.flags, &type, buffer, &size),
            ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(std::wstring(buffer), *c.text);
    }
    ::unsetenv("TALMOX_TEST_FOLDER");
}

TEST(Registry, DeleteTreeRemovesTheWholeClassKeyAndNothingBeside) {
    ASSERT_EQ(Register(HKEY_CURRENT_USER, kServerKey, L"one.dll"), ERROR_SUCCESS);
    // A sibling whose name starts with the deleted key's name, and a value on the class key.
    std::wstring sibling = std::wstring(kClassKey) + L"Other\\InprocServer32";
    ASSERT_EQ(Register(HKEY_CURRENT_USER, sibling.c_str(), L"other.dll"), ERROR_SUCCESS);
    HKEY class_key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kClassKey, 0, KEY_ALL_ACCESS, &class_key),
              ERROR_SUCCESS);
    ASSERT_EQ(SetText(class_key, nullptr, L"class name"), ERROR_SUCCESS);

    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, kClassKey), ERROR_SUCCESS);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kClassKey, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ReadText(HKEY_CURRENT_USER, kServerKey).first, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ReadText(HKEY_CURRENT_USER, sibling.c_str()).second, L"other.dll");
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Classes\\CLSID", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    RegCloseKey(key);

    // A handle to a deleted key takes no values; a second delete finds nothing.
    EXPECT_EQ(SetText(class_key, nullptr, L"again"), ERROR_KEY_DELETED);
    RegCloseKey(class_key);
    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, kClassKey), ERROR_FILE_NOT_FOUND);
}

TEST(Registry, CurrentUserAndMachineAreSeparate) {
    ASSERT_EQ(Register(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\CLSID\\{X}\\InprocServer32",
                       L"machine.dll"),
              ERROR_SUCCESS);
    EXPECT_EQ(ReadText(HKEY_CURRENT_USER, L"Software\\Classes\\CLSID\\{X}\\InprocServer32").first,
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID\\{X}\\InprocServer32").second,
              L"machine.dll");
    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Classes\\CLSID\\{X}"),
              ERROR_FILE_NOT_FOUND);
}

// A token that is not elevated reads the machine's keys but changes none of them: every create,
// write and delete there, and every open that asks for more than reading, is refused with 5.
TEST(Registry, AMachineKeyChangesOnlyForAnElevatedToken) {
    const wchar_t kMachineServer[] = L"SOFTWARE\\Classes\\CLSID\\{M}\\InprocServer32";
    const wchar_t kMachineClass[] = L"SOFTWARE\\Classes\\CLSID\\{M}";
    const auto server_value = [&] { return ReadText(HKEY_LOCAL_MACHINE, kMachineServer); };
    const std::pair<LSTATUS, std::wstring> registered{ERROR_SUCCESS, L"machine.dll"};
    ASSERT_EQ(Register(HKEY_LOCAL_MACHINE, kMachineServer, L"machine.dll"), ERROR_SUCCESS);
    test::ScopedEnv standard("PLATFORM_TOKEN_ELEVATED", "0");

    const struct OpenCase {
        REGSAM access;
        LSTATUS status;
    } opens[] = {
        {KEY_READ, ERROR_SUCCESS},
        {KEY_QUERY_VALUE | KEY_WOW64_64KEY, ERROR_SUCCESS},
        {GENERIC_READ, ERROR_SUCCESS},
        {MAXIMUM_ALLOWED, ERROR_SUCCESS},
        {KEY_SET_VALUE, ERROR_ACCESS_DENIED},
        {KEY_WRITE, ERROR_ACCESS_DENIED},
        {KEY_ALL_ACCESS, ERROR_ACCESS_DENIED},
        {GENERIC_WRITE, ERROR_ACCESS_DENIED},
        {DELETE, ERROR_ACCESS_DENIED},
    };
    for (const OpenCase& c : opens) {
        SCOPED_TRACE(c.access);
        for (bool create : {false, true}) {
            HKEY key = nullptr;
            DWORD disposition = 0;
            const LSTATUS status =
                create ? RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMachineServer, 0, nullptr, 0,
                                         c.access, nullptr, &key, &disposition)
                       : RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMachineServer, 0, c.access, &key);
            EXPECT_EQ(status, c.status) << create;
            EXPECT_EQ(key != nullptr, c.status == ERROR_SUCCESS);
            if (create && key) {
                EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
            }
            if (key) {
                // Opened for reading, so nothing is written or deleted through it.
                EXPECT_EQ(SetText(key, nullptr, L"x.dll"), ERROR_ACCESS_DENIED);
                EXPECT_EQ(RegDeleteTreeW(key, nullptr), ERROR_ACCESS_DENIED);
                RegCloseKey(key);
            }
        }
    }
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\CLSID\\{New}", 0, nullptr, 0,
                              KEY_READ, nullptr, &key, nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(
        Register(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\CLSID\\{New}\\InprocServer32", L"a.dll"),
        ERROR_ACCESS_DENIED);
    EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\CLSID\\{New}").first,
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(SetText(HKEY_LOCAL_MACHINE, L"Root", L"x"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, kMachineClass), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Missing"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(server_value(), registered);
    EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, kMachineServer, L"ThreadingModel").second, L"Both");

    // The user's own keys stay the user's.
    EXPECT_EQ(Register(HKEY_CURRENT_USER, kServerKey, L"user.dll"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, kClassKey), ERROR_SUCCESS);

    // Elevated, generic write access sets values and the tree goes.
    test::ScopedEnv elevated("PLATFORM_TOKEN_ELEVATED", "1");
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMachineServer, 0, GENERIC_WRITE, &key),
              ERROR_SUCCESS);
    EXPECT_EQ(SetText(key, nullptr, L"other.dll"), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(server_value().second, L"other.dll");
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, kMachineClass), ERROR_SUCCESS);
    EXPECT_EQ(server_value().first, ERROR_FILE_NOT_FOUND);
}

TEST(Registry, NamesAndDataSurviveTheFileWhateverTheirBytes) {
    const std::wstring name = L"line\nbreak %41 \x00e9";
    const std::string data("\0\n%K V \xff", 8);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Odd\nKey %", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(
        RegSetValueExW(key, name.c_str(), 0, REG_BINARY, reinterpret_cast<const BYTE*>(data.data()),
                       static_cast<DWORD>(data.size())),
        ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"software\\odd\nkey %", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    char out[16] = {};
    DWORD type = 0, size = sizeof(out);
    ASSERT_EQ(
        RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(out), &size),
        ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    EXPECT_EQ(std::string(out, size), data);
}

TEST(Registry, ProcessesWritingAtOnceLoseNoValue) {
    constexpr int kProcesses = 4;
    constexpr int kValues = 25;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            HKEY key = nullptr;
            bool ok = RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Shared", 0, nullptr, 0,
                                      KEY_WRITE, nullptr, &key, nullptr) == ERROR_SUCCESS;
            for (int v = 0; ok && v < kValues; ++v) {
                std::wstring name = L"p" + std::to_wstring(p) + L"v" + std::to_wstring(v);
                ok = SetText(key, name.c_str(), name) == ERROR_SUCCESS;
            }
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int p = 0; p < kProcesses; ++p) {
        for (int v = 0; v < kValues; ++v) {
            std::wstring name = L"p" + std::to_wstring(p) + L"v" + std::to_wstring(v);
            EXPECT_EQ(ReadText(HKEY_CURRENT_USER, L"Software\\Shared", name.c_str()).second, name);
        }
    }
}

TEST(Registry, InjectedFaultsFailTheNamedCall) {
    platform::InjectFault("RegCreateKeyExW", 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(Register(HKEY_CURRENT_USER, kServerKey, L"a.dll"), ERROR_ACCESS_DENIED);
    platform::InjectFault("RegSetValueExW", 2, ERROR_WRITE_FAULT);
    EXPECT_EQ(Register(HKEY_CURRENT_USER, kServerKey, L"a.dll"), ERROR_WRITE_FAULT);
    EXPECT_EQ(ReadText(HKEY_CURRENT_USER, kServerKey).second, L"a.dll");
}
