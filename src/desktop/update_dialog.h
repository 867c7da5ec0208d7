// The required-update dialog: tells the user that a required update waits and offers to open
// its download.
#pragma once

#include "update_check.h"

// Runs modally until the user quits or the download opened; shows itself again, with a note,
// while opening the download fails.
void ShowRequiredUpdateDialog(const UpdateInfo& info, const AppVersion& installed);
