// The registry as the product relies on it: class keys created with their parents, text values
// read back, case-insensitive names, whole trees deleted, the current user's and the machine's
// keys kept apart.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <utility>

#include "api_cases.h"
#include "registry.h"

using namespace cases;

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
        // The size of text stored without its terminator is undocumented: the stand-in counts one
        // (as RegGetValueW adds it), Wine gives what is stored.
        const bool unterminated =
            c.bytes % 2 != 0 || (c.bytes >= 2 && c.text[c.bytes / 2 - 1] != L'\0');
        if (!unterminated || !OnWine())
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
