// The shell's ShellExecuteW: recorded, answered with the test script's result (42, success, when
// the script gives none); nothing is opened.
#include "ui_internal.h"

#include <platform/faults.h>
#include <shellapi.h>

#include <cstdlib>

HINSTANCE WINAPI ShellExecuteW(HWND owner, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters,
                               LPCWSTR directory, int show) {
    INT_PTR result = 42;
    if (auto code = platform::CheckFault("ShellExecuteW"))
        result = static_cast<INT_PTR>(*code);
    else if (auto answer = platform::ui::NextAnswer("ShellExecuteW"))
        result = static_cast<INT_PTR>(std::strtoll(answer->c_str(), nullptr, 10));
    platform::ui::Record(
        "{\"kind\":\"ShellExecuteW\",\"owner\":" + std::string(owner ? "true" : "null") +
        ",\"verb\":" + platform::ui::JsonString(verb) + ",\"file\":" +
        platform::ui::JsonString(file) + ",\"parameters\":" + platform::ui::JsonString(parameters) +
        ",\"directory\":" + platform::ui::JsonString(directory) +
        ",\"show\":" + std::to_string(show) +
        ",\"result\":" + std::to_string(static_cast<long long>(result)) + "}");
    return reinterpret_cast<HINSTANCE>(result);
}
