// File calls as the config file, the logs and the library install rely on them: creation and
// folders, share modes, deletion and moves of open files, Windows' name rules and letter case,
// copies, searches and folder removal.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "api_cases.h"
#include "files.h"
#include "helpers.h"

#ifndef _WIN32
#include "test_support.h"
#endif

using namespace cases;

TEST(Files, AttributeErrorsTellMissingFileFromMissingFolder) {
    Folder dir;
    WriteText(dir.Entry(L"file.txt"), "x");
    EXPECT_EQ(GetFileAttributesW((dir / L"file.txt").c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_NE(GetFileAttributesW(dir.path().c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);

    struct Case {
        std::wstring path;
        DWORD error;
    };
    const Case cases[] = {
        {dir / L"missing.txt", ERROR_FILE_NOT_FOUND},
        {dir / L"no-folder\\missing.txt", ERROR_PATH_NOT_FOUND},
        {dir / L"file.txt\\below", ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(GetFileAttributesW(c.path.c_str()), INVALID_FILE_ATTRIBUTES) << c.path;
        EXPECT_EQ(GetLastError(), c.error) << c.path;
    }
    // Backslashes work as separators.
    const std::wstring backslashed = dir.path() + L"\\file.txt";
    EXPECT_NE(GetFileAttributesW(backslashed.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(Files, CreateDirectoryReportsExistingAndMissingParent) {
    Folder dir;
    std::wstring sub = dir / L"sub";
    EXPECT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
    EXPECT_FALSE(CreateDirectoryW(sub.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(CreateDirectoryW((dir / L"a\\b").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST(Files, CreateReportsWhetherTheFileExisted) {
    Folder dir;
    std::wstring path = dir / L"f.txt";
    for (DWORD expected : {DWORD(ERROR_SUCCESS), DWORD(ERROR_ALREADY_EXISTS)}) {
        SetLastError(12345);
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), expected);
        CloseHandle(h);
    }
    // A folder opens only with backup semantics.
    std::wstring folder = dir.path();
    EXPECT_EQ(CreateFileW(folder.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// Two opens of one file: the second is refused with ERROR_SHARING_VIOLATION when it asks for
// access that the first does not share, or does not share access that the first has.
TEST(Files, ShareModesOfOpensOfOneFileMustAgree) {
    Folder dir;
    WriteText(dir.Entry(L"f.txt"), "data");
    std::wstring path = dir / L"f.txt";
    struct Case {
        DWORD access1, share1, access2, share2;
        bool second_opens;
    };
    const DWORD R = GENERIC_READ, W = GENERIC_WRITE, SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE;
    const Case cases[] = {
        {R, 0, R, kShareAll, false},     // the first shares nothing
        {R, SR, R, SR, true},            // readers that share reading
        {R, SR, W, SR | SW, false},      // writing is not shared by the first
        {W, SR | SW, R, SR, false},      // the second does not share the first's writing
        {R, SR | SW, W, SR | SW, true},  // the config file's reader and a writer
        {FILE_APPEND_DATA, SR | SW, FILE_APPEND_DATA, SR | SW, true},  // two log writers
        {R, 0, FILE_READ_ATTRIBUTES, 0, true},  // no data access: no conflict
        {FILE_READ_ATTRIBUTES, 0, R, 0, true},
        {R, SR, DELETE, kShareAll, false},  // deletion is not shared by the first
        {R, kShareAll, DELETE, kShareAll, true},
    };
    for (const Case& c : cases) {
        HANDLE first = Open(path, c.access1, c.share1);
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        SetLastError(0);
        HANDLE second = Open(path, c.access2, c.share2);
        EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.second_opens)
            << std::hex << c.access1 << "/" << c.share1 << " then " << c.access2 << "/" << c.share2;
        if (second == INVALID_HANDLE_VALUE)
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        else
            CloseHandle(second);
        CloseHandle(first);
    }
    // A refused CREATE_ALWAYS leaves the file as it was; once the first is closed it truncates.
    HANDLE holder = Open(path, GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Open(path, GENERIC_WRITE, kShareAll, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(ReadText(dir.Entry(L"f.txt")), "data");
    CloseHandle(holder);
    HANDLE writer = Open(path, GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    CloseHandle(writer);
    EXPECT_EQ(ReadText(dir.Entry(L"f.txt")), "");
    // The last open leaves no lock file behind.
#ifndef _WIN32
    EXPECT_TRUE(std::filesystem::is_empty(test::IsolationRoot() / "runtime" / "files"));
#endif
}

// Deleting or moving a file needs every open of it to share deletion; a file that is replaced
// must not be open at all (ERROR_ACCESS_DENIED even when its opens share deletion).
TEST(Files, DeleteAndMoveRespectOpenHandles) {
    Folder dir;
    std::wstring a = dir / L"a.txt";
    std::wstring b = dir / L"b.txt";
    WriteText(dir.Entry(L"a.txt"), "a");
    WriteText(dir.Entry(L"b.txt"), "b");

    HANDLE h = Open(a, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(DeleteFileW(a.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    CloseHandle(h);

    for (DWORD share : {DWORD(FILE_SHARE_READ), kShareAll}) {
        h = Open(b, GENERIC_READ, share);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_FALSE(MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING)) << share;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        CloseHandle(h);
    }
    EXPECT_EQ(ReadText(dir.Entry(L"b.txt")), "b");
    EXPECT_FALSE(MoveFileExW(a.c_str(), b.c_str(), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

    // A source open with FILE_SHARE_DELETE moves, and its handle still reads it.
    h = Open(a, GENERIC_READ, kShareAll);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING));
    char c = 0;
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(h, &c, 1, &n, nullptr));
    EXPECT_EQ(c, 'a');
    EXPECT_TRUE(DeleteFileW(b.c_str()));  // shared for deletion too
    CloseHandle(h);
    EXPECT_EQ(GetFileAttributesW(b.c_str()), INVALID_FILE_ATTRIBUTES);
    // Neither a deletion nor a move leaves a lock file behind.
    WriteText(dir.Entry(L"c.txt"), "c");
    EXPECT_TRUE(MoveFileExW((dir / L"c.txt").c_str(), a.c_str(), 0));
    EXPECT_TRUE(DeleteFileW(a.c_str()));
#ifndef _WIN32
    EXPECT_TRUE(std::filesystem::is_empty(test::IsolationRoot() / "runtime" / "files"));
#endif
}

// Names with characters that Windows refuses fail with ERROR_INVALID_NAME in every file call.
TEST(Files, NamesWithCharactersWindowsRefusesAreInvalid) {
    Folder dir;
    std::wstring good = dir / L"good.txt";
    WriteText(dir.Entry(L"good.txt"), "g");
    for (const wchar_t* name :
         {L"a?b", L"a*b", L"a<b", L"a>b", L"a|b", L"a\"b", L"a:b", L"tab\tname"}) {
        // On NTFS a colon names a stream of the file before it (Wine makes the file).
        if (OnWine() && std::wstring(name) == L"a:b")
            continue;
        std::wstring path = dir / name;
        SetLastError(0);
        EXPECT_EQ(Open(path, GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE) << name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME)) << name;
        EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES) << name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME)) << name;
        EXPECT_FALSE(CreateDirectoryW(path.c_str(), nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME)) << name;
        EXPECT_FALSE(MoveFileExW(good.c_str(), path.c_str(), 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME)) << name;
        EXPECT_FALSE(DeleteFileW(path.c_str()));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME)) << name;
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Entry(L"")),
                            std::filesystem::directory_iterator()),
              1);
    // A drive letter's colon is no name character.
    EXPECT_EQ(GetFileAttributesW(L"C:\\no-such-folder\\f.txt"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// A last name's trailing periods and spaces are no part of it: every file call names the file
// without them, unless the path ends in a separator.
TEST(Files, TrailingPeriodsAndSpacesOfTheLastNameAreDropped) {
    Folder dir;
    const std::wstring base = dir.path();
    HANDLE h = Open(base + L"\\config.json. .", GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_TRUE(std::filesystem::exists(dir.Entry(L"config.json")));
    EXPECT_NE(GetFileAttributesW((base + L"\\config.json ").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(MoveFileExW((base + L"\\config.json.").c_str(), (base + L"\\saved..").c_str(), 0));
    EXPECT_TRUE(std::filesystem::exists(dir.Entry(L"saved")));
    EXPECT_TRUE(CreateDirectoryW((base + L"\\logs ").c_str(), nullptr));
    EXPECT_TRUE(std::filesystem::is_directory(dir.Entry(L"logs")));
    EXPECT_TRUE(DeleteFileW((base + L"\\saved . ").c_str()));
    EXPECT_FALSE(std::filesystem::exists(dir.Entry(L"saved")));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Entry(L"")),
                            std::filesystem::directory_iterator()),
              1);
}

// Names that differ only in letter case name the same file and folder.
TEST(Files, LetterCaseOfNamesDoesNotMatter) {
    Folder dir;
    std::filesystem::create_directory(dir.Entry(L"Data"));
    WriteText(dir.Entry(L"Data") / "Config.json", "old");
    std::wstring base = dir.path();
    std::wstring other = base + L"\\DATA\\config.JSON";
    EXPECT_NE(GetFileAttributesW(other.c_str()), INVALID_FILE_ATTRIBUTES);
    HANDLE h = Open(other, GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "new", 3, &n, nullptr));
    CloseHandle(h);
    EXPECT_EQ(ReadText(dir.Entry(L"Data") / "Config.json"), "new");
    EXPECT_FALSE(CreateDirectoryW((base + L"\\data").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

    // A new file in a folder spelled otherwise lands in that folder; a move replaces the file of
    // another spelling; a delete of yet another spelling removes it.
    std::wstring temp = base + L"\\data\\config.json.tmp";
    h = Open(temp, GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(WriteFile(h, "moved", 5, &n, nullptr));
    CloseHandle(h);
    EXPECT_TRUE(std::filesystem::exists(dir.Entry(L"Data") / "config.json.tmp"));
    EXPECT_TRUE(MoveFileExW(temp.c_str(), (base + L"\\Data\\CONFIG.json").c_str(),
                            MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(ReadText(dir.Entry(L"Data") / "Config.json"), "moved");
    EXPECT_TRUE(DeleteFileW((base + L"\\data\\config.json").c_str()));
    EXPECT_TRUE(std::filesystem::is_empty(dir.Entry(L"Data")));
}

// A file opened for overlapped I/O has no file position: a transfer without an OVERLAPPED fails.
// A read with an OVERLAPPED at the end of the file fails with ERROR_HANDLE_EOF.
TEST(Files, OverlappedHandleNeedsAnOverlapped) {
    Folder dir;
    WriteText(dir.Entry(L"f.txt"), "data");
    HANDLE h = Open((dir / L"f.txt"), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING,
                    FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buffer[4];
    DWORD n = 1;
    EXPECT_FALSE(ReadFile(h, buffer, sizeof(buffer), &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    OVERLAPPED ov{};
    ov.Offset = 2;
    const BOOL done = ReadFile(h, buffer, 2, &n, &ov);
    // Windows may finish it at once or later (Wine: later); the stand-in does at once.
#ifndef _WIN32
    EXPECT_TRUE(done);
#endif
    if (!done) {
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
    }
    EXPECT_EQ(std::string(buffer, n), "ta");

    // With an OVERLAPPED a read at the end fails, at once or when it completes.
    ov.Offset = 4;
    n = 7;
    if (!ReadFile(h, buffer, 2, &n, &ov) && GetLastError() == ERROR_IO_PENDING)
        EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
    EXPECT_EQ(n, 0u);
    CloseHandle(h);
    // So it does on a synchronous handle.
    h = Open((dir / L"f.txt"), GENERIC_READ, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    OVERLAPPED at_end{};
    at_end.Offset = 9;
    n = 7;
    EXPECT_FALSE(ReadFile(h, buffer, 2, &n, &at_end));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
    EXPECT_EQ(n, 0u);
    CloseHandle(h);
}

// Reads need a handle opened for reading, writes and flushes one opened for writing.
TEST(Files, TransfersNeedTheAccessTheHandleWasOpenedWith) {
    Folder dir;
    WriteText(dir.Entry(L"f.txt"), "data");
    const std::wstring path = dir / L"f.txt";
    struct {
        DWORD access;
        bool read, write;
    } cases[] = {{GENERIC_READ, true, false},
                 {FILE_READ_DATA, true, false},
                 {GENERIC_WRITE, false, true},
                 {GENERIC_READ | GENERIC_WRITE, true, true},
                 {0, false, false},
                 {FILE_READ_ATTRIBUTES, false, false},
                 {GENERIC_EXECUTE, false, false}};
    for (const auto& c : cases) {
        HANDLE h = Open(path, c.access, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.access;
        char buffer[4];
        DWORD n = 7;
        EXPECT_EQ(ReadFile(h, buffer, sizeof(buffer), &n, nullptr) != FALSE, c.read) << c.access;
        if (!c.read) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
            EXPECT_EQ(n, 0u);
        }
        EXPECT_EQ(WriteFile(h, "x", 1, &n, nullptr) != FALSE, c.write) << c.access;
        EXPECT_EQ(FlushFileBuffers(h) != FALSE, c.write) << c.access;
        if (!c.write)
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        CloseHandle(h);
    }
}

// The source's log: OPEN_ALWAYS opens what is there (ERROR_ALREADY_EXISTS) or makes it, and every
// write of an append-only handle lands at the end, whatever another writer added meanwhile. The
// config file's reader: a read at the end succeeds with nothing.
TEST(Files, AppendOnlyWritesLandAtTheEnd) {
    Folder dir;
    const std::wstring path = dir / L"source.log";
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    HANDLE handles[2];
    for (DWORD i = 0; i < 2; ++i) {
        SetLastError(12345);
        handles[i] = Open(path, FILE_APPEND_DATA, share, OPEN_ALWAYS);
        ASSERT_NE(handles[i], INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), i == 0 ? DWORD(ERROR_SUCCESS) : DWORD(ERROR_ALREADY_EXISTS));
    }
    DWORD n = 0;
    for (const char* line : {"one\n", "two\n", "three\n"}) {
        for (HANDLE h : handles)
            ASSERT_TRUE(WriteFile(h, line, static_cast<DWORD>(strlen(line)), &n, nullptr));
    }
    for (HANDLE h : handles)
        CloseHandle(h);
    EXPECT_EQ(ReadText(dir.Entry(L"source.log")), "one\none\ntwo\ntwo\nthree\nthree\n");

    HANDLE reader = Open(path, GENERIC_READ, share);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    char buffer[64];
    ASSERT_TRUE(ReadFile(reader, buffer, sizeof(buffer), &n, nullptr));
    EXPECT_EQ(n, 28u);
    n = 7;
    EXPECT_TRUE(ReadFile(reader, buffer, sizeof(buffer), &n, nullptr));
    EXPECT_EQ(n, 0u);
    CloseHandle(reader);
}

namespace {

namespace fs = std::filesystem;

DWORD Copy(const fs::path& from, const fs::path& to, BOOL fail_if_exists) {
    return CopyFileW(Wide(from).c_str(), Wide(to).c_str(), fail_if_exists) ? ERROR_SUCCESS
                                                                           : GetLastError();
}

// The names a search finds, or its error.
std::set<std::string> Find(const fs::path& pattern, DWORD* error = nullptr) {
    std::set<std::string> names;
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(Wide(pattern).c_str(), &data);
    if (error)
        *error = find == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    if (find == INVALID_HANDLE_VALUE)
        return names;
    do {
        names.insert(WideToUtf8(data.cFileName));
    } while (FindNextFileW(find, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(find));
    return names;
}

}  // namespace

TEST(FileCopy, CopiesContentAndTimeAndRefusesAsWindowsDoes) {
    Folder folder;
    const fs::path dir = folder.Entry(L"");
    WriteText(dir / "a.dll", "library bytes");
    fs::last_write_time(dir / "a.dll", fs::file_time_type::clock::now() - std::chrono::hours(5));

    EXPECT_EQ(Copy(dir / "a.dll", dir / "b.dll", TRUE), ERROR_SUCCESS);
    EXPECT_EQ(ReadText(dir / "b.dll"), "library bytes");
    EXPECT_EQ(fs::last_write_time(dir / "b.dll"), fs::last_write_time(dir / "a.dll"));

    WriteText(dir / "c.dll", "other");
    struct Case {
        const char* what;
        fs::path from, to;
        BOOL fail_if_exists;
        DWORD expected;
    };
    const Case cases[] = {
        {"an existing target, told to fail", dir / "a.dll", dir / "c.dll", TRUE, ERROR_FILE_EXISTS},
        {"a missing source", dir / "none.dll", dir / "d.dll", FALSE, ERROR_FILE_NOT_FOUND},
        {"a missing target folder", dir / "a.dll", dir / "no" / "d.dll", FALSE,
         ERROR_PATH_NOT_FOUND},
        {"a folder as target", dir / "a.dll", dir, FALSE, ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Copy(c.from, c.to, c.fail_if_exists), c.expected) << c.what;
    EXPECT_EQ(ReadText(dir / "c.dll"), "other");
    EXPECT_FALSE(fs::exists(dir / "d.dll"));

    EXPECT_EQ(Copy(dir / "a.dll", dir / "c.dll", FALSE), ERROR_SUCCESS);
    EXPECT_EQ(ReadText(dir / "c.dll"), "library bytes");
}

// A target that another open does not share for writing (as a loaded library is held) cannot be
// copied over until that open is gone; a source open for writing without sharing cannot be read.
TEST(FileCopy, OpenFilesRefuseWithASharingViolation) {
    Folder folder;
    const fs::path dir = folder.Entry(L"");
    WriteText(dir / "new.dll", "new");
    WriteText(dir / "loaded.dll", "old");
    HANDLE held = CreateFileW(Wide(dir / "loaded.dll").c_str(), GENERIC_READ, FILE_SHARE_READ,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Copy(dir / "new.dll", dir / "loaded.dll", FALSE), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(ReadText(dir / "loaded.dll"), "old");
    CloseHandle(held);
    EXPECT_EQ(Copy(dir / "new.dll", dir / "loaded.dll", FALSE), ERROR_SUCCESS);
    EXPECT_EQ(ReadText(dir / "loaded.dll"), "new");

    HANDLE writer = CreateFileW(Wide(dir / "new.dll").c_str(), GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Copy(dir / "new.dll", dir / "copy.dll", FALSE), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(fs::exists(dir / "copy.dll"));
    CloseHandle(writer);
}

TEST(FileSearch, WildcardsInTheLastComponentIgnoringCase) {
    Folder folder;
    const fs::path dir = folder.Entry(L"");
    for (const char* name : {"talmox_source-0a1b2c3d.dll", "talmox_source-ffffffff.DLL",
                             "talmox_source.dll", "talmox_source-1.dll.bak", "notes.txt", "README"})
        WriteText(dir / name, "x");
    fs::create_directories(dir / "talmox_source-folder.dll");
    struct Case {
        const char* pattern;
        std::set<std::string> names;
    };
    const Case cases[] = {
        {"talmox_source-*.dll",
         {"talmox_source-0a1b2c3d.dll", "talmox_source-ffffffff.DLL", "talmox_source-folder.dll"}},
        {"TALMOX_SOURCE.DLL", {"talmox_source.dll"}},
        {"*.txt", {"notes.txt"}},
        {"*",
         {".", "..", "talmox_source-0a1b2c3d.dll", "talmox_source-ffffffff.DLL",
          "talmox_source.dll", "talmox_source-1.dll.bak", "notes.txt", "talmox_source-folder.dll",
          "README"}},
        // '?' is one character, or none before a period or at the end of the name.
        {"n?tes.txt", {"notes.txt"}},
        {"talmox_source-????????.dll",
         {"talmox_source-0a1b2c3d.dll", "talmox_source-ffffffff.DLL", "talmox_source-folder.dll"}},
        {"talmox_source-?????.dll", {}},
        {"talmox_source?.dll", {"talmox_source.dll"}},
        {"notes.txt??", {"notes.txt"}},
        {"README?", {"README"}},
        // A period before a wildcard also matches the end of the name.
        {"README.*", {"README"}},
        {"README.???", {"README"}},
        {"notes.*", {"notes.txt"}},
        {"*.*",
         {".", "..", "talmox_source-0a1b2c3d.dll", "talmox_source-ffffffff.DLL",
          "talmox_source.dll", "talmox_source-1.dll.bak", "notes.txt", "talmox_source-folder.dll",
          "README"}},
        // A star before a period stops at the name's last one: "*." finds names without one.
        {"*.", {".", "..", "README"}},
        {"R*.", {"README"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Find(dir / c.pattern), c.names) << c.pattern;

    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(Wide(dir / "notes.txt").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_EQ(data.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_EQ(data.nFileSizeLow, 1u);
    EXPECT_TRUE(FindClose(find));
    if (!OnWine()) {  // Wine's FindClose takes a closed search again
        EXPECT_FALSE(FindClose(find));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }

    DWORD error = 0;
    Find(dir / "*.exe", &error);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    Find(dir / "missing" / "*.dll", &error);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    Find(dir / "notes.txt" / "*", &error);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_DIRECTORY));
}

TEST(FolderRemoval, OnlyAnEmptyFolderGoes) {
    Folder folder;
    const fs::path dir = folder.Entry(L"");
    fs::create_directories(dir / "full");
    WriteText(dir / "full" / "f", "x");
    fs::create_directories(dir / "empty");
    struct Case {
        fs::path folder;
        BOOL removed;
        DWORD error;
    };
    const Case cases[] = {
        {dir / "full", FALSE, ERROR_DIR_NOT_EMPTY},
        {dir / "full" / "f", FALSE, ERROR_DIRECTORY},
        {dir / "missing", FALSE, ERROR_FILE_NOT_FOUND},
        {dir / "missing" / "deeper", FALSE, ERROR_PATH_NOT_FOUND},
        {dir / "empty", TRUE, ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(RemoveDirectoryW(Wide(c.folder).c_str()), c.removed) << c.folder;
        if (!c.removed)
            EXPECT_EQ(GetLastError(), c.error) << c.folder;
    }
    EXPECT_TRUE(fs::exists(dir / "full" / "f"));
    EXPECT_FALSE(fs::exists(dir / "empty"));
}
