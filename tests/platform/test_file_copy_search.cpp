// Copying files, searching folders and removing folders, with Windows' results.
#include <gtest/gtest.h>

#include <windows.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "helpers.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Drives the Windows calls for copying, searching and removing against real files in a fresh
// temporary folder, and compares both the outcome and the error code. Small helpers turn paths
// into wide strings and fold a call's result and its last error into one value, so that tables of
// cases can state what they expect. The last error is shared by the whole thread, so it is read
// straight after the call it belongs to. Rows of a table run in order on the same folder, and the
// checks after a loop look at what the refused calls left behind.
std::wstring W(const fs::path& path) {
    return Utf8ToWide(path.string());
}

DWORD Copy(const fs::path& from, const fs::path& to, BOOL fail_if_exists) {
    return CopyFileW(W(from).c_str(), W(to).c_str(), fail_if_exists) ? ERROR_SUCCESS
                                                                     : GetLastError();
}

// The names a search finds, or its error.
std::set<std::string> Find(const fs::path& pattern, DWORD* error = nullptr) {
    std::set<std::string> names;
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(W(pattern).c_str(), &data);
    // Read before anything else can change the last error. A successful search reports
    // ERROR_SUCCESS rather than whatever an earlier call left there.
    if (error)
        *error = find == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    if (find == INVALID_HANDLE_VALUE)
        return names;
    // The first match is already in data when the loop begins, so it is stored before the next one
    // is asked for.
    do {
        names.insert(WideToUtf8(data.cFileName));
    } while (FindNextFileW(find, &data));
    // FindNextFileW returns FALSE both at the end and on a failure; the last error tells them
    // apart, and FindClose could overwrite it.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(find));
    return names;
}

}  // namespace

TEST(FileCopy, CopiesContentAndTimeAndRefusesAsWindowsDoes) {
    test::TempDir dir;
    test::WriteFile(dir / "a.dll", "library bytes");
    // Five hours back, the source's time cannot be mistaken for the moment of the copy, so equal
    // times below mean that the time was carried over.
    fs::last_write_time(dir / "a.dll", fs::file_time_type::clock::now() - std::chrono::hours(5));

    EXPECT_EQ(Copy(dir / "a.dll", dir / "b.dll", TRUE), ERROR_SUCCESS);
    EXPECT_EQ(test::ReadFile(dir / "b.dll"), "library bytes");
    EXPECT_EQ(fs::last_write_time(dir / "b.dll"), fs::last_write_time(dir / "a.dll"));

    // Content different from a.dll's shows whether a refused copy touched the target.
    test::WriteFile(dir / "c.dll", "other");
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
        {"a folder as target", dir / "a.dll", dir.path(), FALSE, ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Copy(c.from, c.to, c.fail_if_exists), c.expected) << c.what;
    EXPECT_EQ(test::ReadFile(dir / "c.dll"), "other");
    // Neither the missing source nor the missing folder may leave an empty target behind.
    EXPECT_FALSE(fs::exists(dir / "d.dll"));

    // The same pair as in the first row; with the flag off, the existing target is replaced.
    EXPECT_EQ(Copy(dir / "a.dll", dir / "c.dll", FALSE), ERROR_SUCCESS);
    EXPECT_EQ(test::ReadFile(dir / "c.dll"), "library bytes");
}

// A target that another open does not share for writing (as a loaded library is held) cannot be
// copied over until that open is gone; a source open for writing without sharing cannot be read.
TEST(FileCopy, OpenFilesRefuseWithASharingViolation) {
    test::TempDir dir;
    test::WriteFile(dir / "new.dll", "new");
    test::WriteFile(dir / "loaded.dll", "old");
    HANDLE held = CreateFileW(W(dir / "loaded.dll").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Copy(dir / "new.dll", dir / "loaded.dll", FALSE), ERROR_SHARING_VIOLATION);
    // The refusal has to come before the target is emptied, so the old bytes are still there.
    EXPECT_EQ(test::ReadFile(dir / "loaded.dll"), "old");
    CloseHandle(held);
    // The identical call now succeeds, which pins the earlier refusal on the open handle.
    EXPECT_EQ(Copy(dir / "new.dll", dir / "loaded.dll", FALSE), ERROR_SUCCESS);
    EXPECT_EQ(test::ReadFile(dir / "loaded.dll"), "new");

    HANDLE writer = CreateFileW(W(dir / "new.dll").c_str(), GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Copy(dir / "new.dll", dir / "copy.dll", FALSE), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(fs::exists(dir / "copy.dll"));
    CloseHandle(writer);
}

TEST(FileSearch, WildcardsInTheLastComponentIgnoringCase) {
    test::TempDir dir;
    for (const char* name : {"talmox_source-0a1b2c3d.dll", "talmox_source-ffffffff.DLL",
                             "talmox_source.dll", "talmox_source-1.dll.bak", "notes.txt"})
        test::WriteFile(dir / name, "x");
    // A folder whose name fits the pattern is found like a file.
    fs::create_directories(dir / "talmox_source-folder.dll");
    struct Case {
        const char* pattern;
        std::set<std::string> names;
    };
    // The pattern covers the whole name: "talmox_source-*.dll" passes over "talmox_source.dll" for
    // want of the hyphen and over "talmox_source-1.dll.bak" for its ending. Names come back in
    // their stored case, whatever the case of the pattern.
    const Case cases[] = {
        {"talmox_source-*.dll",
         {"talmox_source-0a1b2c3d.dll", "talmox_source-ffffffff.DLL", "talmox_source-folder.dll"}},
        {"TALMOX_SOURCE.DLL", {"talmox_source.dll"}},
        {"talmox_source-????????.dll",
         {"talmox_source-0a1b2c3d.dll", "talmox_source-ffffffff.DLL"}},
        {"*.txt", {"notes.txt"}},
        {"*",
         {".", "..", "talmox_source-0a1b2c3d.dll", "talmox_source-ffffffff.DLL",
          "talmox_source.dll", "talmox_source-1.dll.bak", "notes.txt", "talmox_source-folder.dll"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Find(dir / c.pattern), c.names) << c.pattern;

    WIN32_FIND_DATAW data{};
    // A name without wildcards is a search with one match.
    HANDLE find = FindFirstFileW(W(dir / "notes.txt").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_EQ(data.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_EQ(data.nFileSizeLow, 1u);
    EXPECT_TRUE(FindClose(find));
    EXPECT_FALSE(FindClose(find));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    // Three ways to find nothing have three codes: the folder exists but holds no match, the
    // folder is missing, or the supposed folder is a file.
    DWORD error = 0;
    Find(dir / "*.exe", &error);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    Find(dir / "missing" / "*.dll", &error);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    Find(dir / "notes.txt" / "*", &error);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_DIRECTORY));
}

TEST(FolderRemoval, OnlyAnEmptyFolderGoes) {
    test::TempDir dir;
    fs::create_directories(dir / "full");
    test::WriteFile(dir / "full" / "f", "x");
    fs::create_directories(dir / "empty");
    struct Case {
        fs::path folder;
        BOOL removed;
        DWORD error;
    };
    // A missing last component gives ERROR_FILE_NOT_FOUND, a missing parent ERROR_PATH_NOT_FOUND.
    const Case cases[] = {
        {dir / "full", FALSE, ERROR_DIR_NOT_EMPTY},
        {dir / "full" / "f", FALSE, ERROR_DIRECTORY},
        {dir / "missing", FALSE, ERROR_FILE_NOT_FOUND},
        {dir / "missing" / "deeper", FALSE, ERROR_PATH_NOT_FOUND},
        {dir / "empty", TRUE, ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        // Cleared so that a code left by the row before cannot pass for this row's.
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(RemoveDirectoryW(W(c.folder).c_str()), c.removed) << c.folder;
        if (!c.removed)
            EXPECT_EQ(GetLastError(), c.error) << c.folder;
    }
    EXPECT_TRUE(fs::exists(dir / "full" / "f"));
    EXPECT_FALSE(fs::exists(dir / "empty"));
}
