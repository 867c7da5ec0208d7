// The required-update dialog: a task dialog with "Download Update" and "Quit"; the download is
// opened with the shell's open verb, and a failure to open it shows the dialog again.
#include "update_dialog.h"

#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include <cstdio>

namespace {

constexpr int kDownloadButton = 1001;
constexpr int kQuitButton = 1002;

}  // namespace

void ShowRequiredUpdateDialog(const UpdateInfo& info, const AppVersion& installed) {
    bool openFailed = false;
    for (;;) {
        std::wstring content = L"Installed build " + FormatVersion(installed) +
                               L" is below the required minimum " +
                               FormatVersion(info.minimumVersion) + L". Version " +
                               FormatVersion(info.availableVersion) +
                               L" is available. Download the Windows update to continue.";
        if (openFailed)
            content += L"\n\nThe download could not be opened. Try again or choose Quit.";

        const TASKDIALOG_BUTTON buttons[] = {{kDownloadButton, L"Download Update"},
                                             {kQuitButton, L"Quit"}};
        TASKDIALOGCONFIG config{};
        config.cbSize = sizeof(config);
        config.pszWindowTitle = L"Meruv Desktop - Kalmbrin";
        config.pszMainIcon = TD_WARNING_ICON;
        config.pszMainInstruction = L"A required update is available";
        config.pszContent = content.c_str();
        config.cButtons = ARRAYSIZE(buttons);
        config.pButtons = buttons;
        config.nDefaultButton = kQuitButton;

        char line[128] = {};
        int pressed = 0;
        HRESULT hr = TaskDialogIndirect(&config, &pressed, nullptr, nullptr);
        if (FAILED(hr)) {
            std::snprintf(line, sizeof(line),
                          "Meruv required-update dialog failed (HRESULT 0x%08X).\n",
                          static_cast<unsigned>(hr));
            OutputDebugStringA(line);
            return;
        }
        if (pressed != kDownloadButton)
            return;
        INT_PTR result = reinterpret_cast<INT_PTR>(ShellExecuteW(
            nullptr, L"open", info.downloadUrl.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        if (result > 32)
            return;
        std::snprintf(line, sizeof(line),
                      "Meruv could not open the required update (ShellExecute result %lld).\n",
                      static_cast<long long>(result));
        OutputDebugStringA(line);
        openFailed = true;
    }
}
