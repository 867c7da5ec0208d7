// The calling process's token as the stand-in's access checks see it.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Elevated: PLATFORM_TOKEN_ELEVATED ("1" or "0") when set, else whether the process runs as root.
bool TokenElevated();
// The user's SID, S-1-22-1-<uid>.
std::string TokenUserSid();
// The SIDs an access check matches: the user, Everyone, Authenticated Users, Users, and
// Administrators when elevated.
std::vector<std::string> TokenSids();
// The owner of what the process creates: Administrators when elevated, else the user.
std::string TokenOwnerSid();

}  // namespace platform
