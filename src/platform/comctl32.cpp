// The common controls' task dialog: validated as Windows validates its configuration, answered
// by the test script (a button, or keys and title-bar actions in order) and recorded.
#include "ui_internal.h"

#include <commctrl.h>
#include <platform/faults.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct Button {
    int id;
    std::string text;
};

std::vector<Button> CommonButtons(DWORD flags) {
    std::vector<Button> out;
    if (flags & TDCBF_OK_BUTTON)
        out.push_back({IDOK, "OK"});
    if (flags & TDCBF_YES_BUTTON)
        out.push_back({IDYES, "Yes"});
    if (flags & TDCBF_NO_BUTTON)
        out.push_back({IDNO, "No"});
    if (flags & TDCBF_RETRY_BUTTON)
        out.push_back({IDRETRY, "Retry"});
    if (flags & TDCBF_CANCEL_BUTTON)
        out.push_back({IDCANCEL, "Cancel"});
    if (flags & TDCBF_CLOSE_BUTTON)
        out.push_back({IDCLOSE, "Close"});
    return out;
}

std::string IconName(const TASKDIALOGCONFIG* config) {
    if (config->dwFlags & TDF_USE_HICON_MAIN)
        return config->hMainIcon ? "\"handle\"" : "null";
    if (config->pszMainIcon == TD_WARNING_ICON)
        return "\"warning\"";
    if (config->pszMainIcon == TD_ERROR_ICON)
        return "\"error\"";
    if (config->pszMainIcon == TD_INFORMATION_ICON)
        return "\"information\"";
    if (config->pszMainIcon == TD_SHIELD_ICON)
        return "\"shield\"";
    return config->pszMainIcon ? "\"resource\"" : "null";
}

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(' ', pos);
        if (end == std::string::npos)
            end = text.size();
        if (end > pos)
            words.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return words;
}

}  // namespace

HRESULT WINAPI TaskDialogIndirect(const TASKDIALOGCONFIG* config, int* pressed, int* radio,
                                  BOOL* verification) {
    if (pressed)
        *pressed = 0;
    if (radio)
        *radio = 0;
    if (verification)
        *verification = FALSE;
    if (auto code = platform::CheckFault("TaskDialogIndirect"))
        return static_cast<HRESULT>(*code);
    if (!config || config->cbSize != sizeof(TASKDIALOGCONFIG) ||
        (config->cButtons && !config->pButtons))
        return E_INVALIDARG;
    if (config->hwndParent && !IsWindow(config->hwndParent))
        return HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE);

    std::vector<Button> buttons;
    for (UINT i = 0; i < config->cButtons; ++i) {
        buttons.push_back(
            {config->pButtons[i].nButtonID,
             platform::ToUtf8(config->pButtons[i].pszButtonText ? config->pButtons[i].pszButtonText
                                                                : L"")});
    }
    for (auto& b : CommonButtons(config->dwCommonButtons))
        buttons.push_back(b);
    if (buttons.empty())
        buttons.push_back({IDOK, "OK"});  // a dialog without buttons gets OK
    auto has = [&](int id) {
        return std::any_of(buttons.begin(), buttons.end(),
                           [&](const Button& b) { return b.id == id; });
    };
    int default_button = has(config->nDefaultButton) ? config->nDefaultButton : buttons[0].id;
    // Esc, Alt+F4 and the title bar's close button end the dialog only when it may be
    // cancelled: with TDF_ALLOW_DIALOG_CANCELLATION or a Cancel button.
    bool cancellable = (config->dwFlags & TDF_ALLOW_DIALOG_CANCELLATION) || has(IDCANCEL);

    std::string script = platform::ui::NextAnswer("TaskDialogIndirect").value_or("");
    std::string actions = "[";
    int answer = 0;
    for (const auto& word : Words(script)) {
        bool taken = false;
        if (word == "Enter" || word == "Space") {
            answer = default_button;
            taken = true;
        } else if (word == "Escape" || word == "AltF4" || word == "Close") {
            if (cancellable) {
                answer = IDCANCEL;
                taken = true;
            }
        } else {
            char* end = nullptr;
            long id = std::strtol(word.c_str(), &end, 10);
            if (end && *end == 0 && has(static_cast<int>(id))) {
                answer = static_cast<int>(id);
                taken = true;
            }
        }
        if (actions.size() > 1)
            actions += ",";
        actions += "{\"input\":" + platform::ui::JsonString(word) +
                   ",\"ended\":" + (taken ? "true" : "false") + "}";
        if (taken)
            break;
    }
    actions += "]";
    bool unanswered = answer == 0;
    if (unanswered)
        answer = default_button;  // the user pressed Enter

    std::string list = "[";
    for (const auto& b : buttons) {
        if (list.size() > 1)
            list += ",";
        list += "{\"id\":" + std::to_string(b.id) +
                ",\"text\":" + platform::ui::JsonString(b.text) + "}";
    }
    list += "]";
    platform::ui::Record(
        "{\"kind\":\"TaskDialogIndirect\",\"owner\":" +
        std::string(config->hwndParent ? "true" : "null") + ",\"flags\":" +
        std::to_string(config->dwFlags) + ",\"common\":" + std::to_string(config->dwCommonButtons) +
        ",\"title\":" + platform::ui::JsonString(config->pszWindowTitle) +
        ",\"icon\":" + IconName(config) +
        ",\"instruction\":" + platform::ui::JsonString(config->pszMainInstruction) +
        ",\"content\":" + platform::ui::JsonString(config->pszContent) + ",\"buttons\":" + list +
        ",\"default\":" + std::to_string(default_button) +
        ",\"radio_buttons\":" + std::to_string(config->cRadioButtons) +
        ",\"verification\":" + platform::ui::JsonString(config->pszVerificationText) +
        ",\"footer\":" + platform::ui::JsonString(config->pszFooter) +
        ",\"callback\":" + (config->pfCallback ? "true" : "false") +
        ",\"width\":" + std::to_string(config->cxWidth) + ",\"actions\":" + actions +
        ",\"answer\":" + std::to_string(answer) + (unanswered ? ",\"unanswered\":true" : "") + "}");
    if (pressed)
        *pressed = answer;
    return S_OK;
}
