// Windows access lists of files and folders, as the stand-in keeps and checks them.
//
// One Linux user runs every process, so Linux permission bits cannot tell Windows' accounts apart.
// Below the two profile roots (PROGRAMDATA and LOCALAPPDATA) every file and folder has an owner
// and a list of allowed entries, kept in its extended attribute "user.platform.security" (SDDL
// text): written when the stand-in creates it (what its folder passes on, CREATOR OWNER replaced
// by the creator) or when icacls sets it, and otherwise taken from its folders up to the root.
// The roots have Windows' defaults: PROGRAMDATA that of C:\ProgramData (SYSTEM and Administrators
// full, CREATOR OWNER full on what is made in it, Users read and execute and, on folders, create
// files and folders), LOCALAPPDATA that of a profile folder (SYSTEM, Administrators and the user
// full). Outside both roots nothing is checked. The stand-in's file calls check the calling
// process's token (security_internal.h) against these lists.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace platform {

struct FileAce {
    std::string sid;  // text form, S-1-...
    DWORD mask = 0;
    BYTE flags = 0;  // OBJECT_INHERIT_ACE, CONTAINER_INHERIT_ACE, ..., INHERITED_ACE
};

struct FileSecurity {
    std::string owner;          // empty when not known
    bool is_protected = false;  // takes nothing from its folder
    std::vector<FileAce> aces;  // its own entries first, then the inherited ones
};

// The SID that inheritable entries name for the creator of an object.
inline constexpr const char* kCreatorOwnerSid = "S-1-3-0";

// The access list that applies to a file or folder (existing or about to be made, by its folder);
// false outside the profile roots, where nothing is checked.
bool EffectiveFileSecurity(const std::string& path, FileSecurity* security);
// The entries that a new file or folder takes from its folder's list, its creator standing for
// CREATOR OWNER (no entry when the creator is empty).
std::vector<FileAce> InheritedAces(const FileSecurity& folder, bool is_folder,
                                   const std::string& creator);
// Stores the list of a file or folder and hands the new inheritable entries on to what a folder
// holds (entries that have a list of their own and take from their folder). A Win32 error code.
DWORD StoreFileSecurity(const std::string& path, const FileSecurity& security);

// Generic rights as the file rights they stand for.
DWORD MapFileRights(DWORD desired);
// Checks of the calling process's token: ERROR_SUCCESS or ERROR_ACCESS_DENIED.
DWORD CheckAccess(const FileSecurity& security, DWORD desired);  // any object with such a list
DWORD CheckFileAccess(const std::string& path, DWORD desired);
DWORD CheckCreateIn(const std::string& path, bool is_folder);  // a new entry of its folder
DWORD CheckDelete(const std::string& path);  // DELETE, or the folder's delete-child
// Gives what the process has just created the list its folder passes on, the process as owner.
void InheritFileSecurity(const std::string& path, bool is_folder);

// Access lists of other objects (named pipes, mutexes, semaphores), kept as text in a file of the
// stand-in's own. The list of a new object made with the attributes: the descriptor's allowed
// entries, generic rights mapped by `map`, or `defaults` without a descriptor, the token's owner
// as its owner; "" for a descriptor without a DACL (everyone may do everything).
std::string NewObjectSecurity(const SECURITY_ATTRIBUTES* sa, const std::vector<FileAce>& defaults,
                              const std::function<DWORD(DWORD)>& map);
// Writes an object's list whole or not at all ("" removes it); a Win32 error code.
DWORD StoreObjectSecurity(const std::string& path, const std::string& text);
// Whether the token may have `desired` by the list in the file (none there: everything).
DWORD CheckObjectSecurity(const std::string& path, DWORD desired);

// The SDDL text of a list ("O:owner" "D:" "P"? "(A;flags;0xmask;;;sid)"...) and back.
std::string FileSecurityText(const FileSecurity& security);
bool ParseFileSecurity(const std::string& text, FileSecurity* security);

}  // namespace platform
