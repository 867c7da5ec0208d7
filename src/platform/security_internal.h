// The calling process's token as the stand-in's access checks see it.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

namespace platform {

// From now on the process's token is the Local Service account's, as a service that runs as it
// has: user S-1-5-19, groups Everyone, Authenticated Users, Users and SERVICE, not elevated.
void RunAsLocalService();
// Elevated: PLATFORM_TOKEN_ELEVATED ("1" or "0") when set, else whether the process runs as root;
// never as Local Service.
bool TokenElevated();
// The SID of the user whose profile the process's folders are, S-1-22-1-<uid>.
std::string ProfileUserSid();
// The token's user: that user, or S-1-5-19 as Local Service.
std::string TokenUserSid();
// The SIDs an access check matches: the user, Everyone, Authenticated Users, Users, and
// Administrators when elevated (as Local Service: S-1-5-19, Everyone, Authenticated Users, Users,
// SERVICE).
std::vector<std::string> TokenSids();
// The owner of what the process creates: Administrators when elevated, else the user.
std::string TokenOwnerSid();

// The allowed entries of a self-relative descriptor's DACL that apply to the object itself (not
// inherit-only) as SID text and mask (generic rights left as they are); false when the
// descriptor has no DACL, which allows everything.
bool DescriptorAllowedAces(const void* descriptor,
                           std::vector<std::pair<std::string, DWORD>>* aces);

}  // namespace platform
