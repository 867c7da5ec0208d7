// A library for the stand-in's loader tests. Its entry point appends each call, with the module's
// file name, to the file LOADER_FIXTURE_LOG names; with LOADER_FIXTURE_FAIL set it refuses to load.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Record(const char* what, HMODULE module) {
    const char* log = std::getenv("LOADER_FIXTURE_LOG");
    if (!log)
        return;
    wchar_t path[4096];
    DWORD n = GetModuleFileNameW(module, path, 4096);
    char utf8[4096 * 3] = {};
    WideCharToMultiByte(CP_UTF8, 0, path, static_cast<int>(n), utf8, sizeof(utf8) - 1, nullptr,
                        nullptr);
    if (FILE* f = std::fopen(log, "a")) {
        std::fprintf(f, "%s %s\n", what, utf8);
        std::fclose(f);
    }
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        Record(DisableThreadLibraryCalls(module) ? "attach" : "attach-without-disable", module);
        return std::getenv("LOADER_FIXTURE_FAIL") ? FALSE : TRUE;
    }
    if (reason == DLL_PROCESS_DETACH)
        Record("detach", module);
    return TRUE;
}

extern "C" int LoaderFixtureAnswer() {
    return 42;
}
