// The process entry of a windowed program on the stand-in: wWinMain with the program's instance,
// the command line after the program name as UTF-16 text, and the default show command.
#include "kobject.h"

#include <string>

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, LPWSTR command_line, int show);

int main(int argc, char* argv[]) {
    std::wstring line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            line += L' ';
        line += platform::FromUtf8(argv[i]);
    }
    return wWinMain(GetModuleHandleW(nullptr), nullptr, line.data(), SW_SHOWDEFAULT);
}

#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer in the sanitizer build: fontconfig keeps its font cache (loaded once for the
// stand-in's text drawing) until the process ends.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
#endif
