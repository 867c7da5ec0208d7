// The stand-in's icacls.exe: shows or changes the access list of one file or folder, as Windows'
// icacls does for the options the system uses: /grant and /grant:r with numeric SIDs (*S-1-...),
// inheritance flags and simple or specific rights, /inheritance:e|d|r, /c and /q. The exit code is
// 0, or the Win32 error of the failure (87 for a bad command line, 1332 for an account name).
#include "file_security.h"
#include "kobject.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using platform::FileAce;
using platform::FileSecurity;

constexpr DWORD kErrorNoneMapped = 1332;

struct Grant {
    bool replace = false;
    FileAce ace;
};

struct Request {
    std::string name;
    std::optional<char> inheritance;  // 'e', 'd' or 'r'
    std::vector<Grant> grants;
    bool quiet = false;
};

std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::optional<DWORD> Rights(const std::string& name) {
    struct Right {
        const char* name;
        DWORD mask;
    };
    static const Right rights[] = {
        {"N", 0},
        {"F", FILE_ALL_ACCESS},
        {"M", 0x1301BF},
        {"RX", FILE_GENERIC_READ | FILE_GENERIC_EXECUTE},
        {"R", FILE_GENERIC_READ},
        {"W", FILE_GENERIC_WRITE & ~READ_CONTROL},
        {"D", DELETE},
        {"DE", DELETE},
        {"RC", READ_CONTROL},
        {"WDAC", WRITE_DAC},
        {"WO", WRITE_OWNER},
        {"S", SYNCHRONIZE},
        {"GR", FILE_GENERIC_READ},
        {"GW", FILE_GENERIC_WRITE},
        {"GE", FILE_GENERIC_EXECUTE},
        {"GA", FILE_ALL_ACCESS},
        {"RD", FILE_READ_DATA},
        {"WD", FILE_WRITE_DATA},
        {"AD", FILE_APPEND_DATA},
        {"REA", FILE_READ_EA},
        {"WEA", FILE_WRITE_EA},
        {"X", FILE_EXECUTE},
        {"DC", FILE_DELETE_CHILD},
        {"RA", FILE_READ_ATTRIBUTES},
        {"WA", FILE_WRITE_ATTRIBUTES},
    };
    for (const Right& r : rights) {
        if (name == r.name)
            return r.mask;
    }
    return std::nullopt;
}

bool ValidSid(const std::string& sid) {
    if (sid.size() < 5 || sid.compare(0, 4, "S-1-") != 0)
        return false;
    for (size_t i = 4; i < sid.size(); ++i) {
        if (!(sid[i] >= '0' && sid[i] <= '9') && !(sid[i] == '-' && sid[i - 1] != '-'))
            return false;
    }
    return sid.back() != '-';
}

// "*S-1-5-19:(OI)(CI)RX": a SID, its inheritance flags and its rights. 0, 87 or 1332.
DWORD ParseGrant(const std::string& text, FileAce* ace) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return ERROR_INVALID_PARAMETER;
    std::string who = text.substr(0, colon);
    if (who[0] != '*')
        return kErrorNoneMapped;  // account names are not looked up
    ace->sid = who.substr(1);
    if (!ValidSid(ace->sid))
        return kErrorNoneMapped;
    std::string perm = text.substr(colon + 1);
    bool have_rights = false;
    size_t i = 0;
    while (i < perm.size()) {
        std::string part;
        if (perm[i] == '(') {
            size_t close = perm.find(')', i);
            if (close == std::string::npos)
                return ERROR_INVALID_PARAMETER;
            part = perm.substr(i + 1, close - i - 1);
            i = close + 1;
        } else {
            part = perm.substr(i);
            i = perm.size();
        }
        static const std::pair<const char*, BYTE> flags[] = {{"OI", OBJECT_INHERIT_ACE},
                                                             {"CI", CONTAINER_INHERIT_ACE},
                                                             {"IO", INHERIT_ONLY_ACE},
                                                             {"NP", NO_PROPAGATE_INHERIT_ACE}};
        bool flag = false;
        for (const auto& [name, bit] : flags) {
            if (part == name) {
                ace->flags |= bit;
                flag = true;
            }
        }
        if (flag)
            continue;
        // One simple right, or specific rights separated by commas.
        size_t start = 0;
        for (;;) {
            size_t comma = part.find(',', start);
            auto mask =
                Rights(part.substr(start, comma == std::string::npos ? comma : comma - start));
            if (!mask)
                return ERROR_INVALID_PARAMETER;
            ace->mask |= platform::MapFileRights(*mask);
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        have_rights = true;
    }
    return have_rights ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

// A switch of icacls' command line (a Linux path also begins with a slash).
bool IsSwitch(const char* arg) {
    static const char* const switches[] = {"/grant",    "/deny",
                                           "/remove",   "/inheritance",
                                           "/setowner", "/setintegritylevel",
                                           "/save",     "/restore",
                                           "/reset",    "/verify",
                                           "/findsid",  "/substitute",
                                           "/t",        "/c",
                                           "/l",        "/q"};
    std::string word = Lower(arg);
    word = word.substr(0, word.find(':'));
    for (const char* s : switches) {
        if (word == s)
            return true;
    }
    return false;
}

// The command line, or the argument it refuses and the error.
DWORD ParseRequest(int argc, char** argv, Request* request, std::string* bad) {
    if (argc < 2 || IsSwitch(argv[1])) {
        *bad = argc < 2 ? "" : argv[1];
        return ERROR_INVALID_PARAMETER;
    }
    request->name = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string option = Lower(argv[i]);
        if (option == "/grant" || option == "/grant:r") {
            int items = 0;
            while (i + 1 < argc && !IsSwitch(argv[i + 1])) {
                Grant grant;
                grant.replace = option == "/grant:r";
                if (DWORD error = ParseGrant(argv[++i], &grant.ace)) {
                    *bad = argv[i];
                    return error;
                }
                request->grants.push_back(grant);
                ++items;
            }
            if (items == 0) {
                *bad = argv[i];
                return ERROR_INVALID_PARAMETER;
            }
        } else if (option.size() == 14 && option.compare(0, 13, "/inheritance:") == 0 &&
                   std::strchr("edr", option[13])) {
            request->inheritance = option[13];
        } else if (option == "/q") {
            request->quiet = true;
        } else if (option == "/c") {
            // One file: nothing to continue with.
        } else {
            *bad = argv[i];
            return ERROR_INVALID_PARAMETER;
        }
    }
    return ERROR_SUCCESS;
}

std::string Message(DWORD error) {
    char text[512] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             error, 0x0409, text, sizeof(text), nullptr);
    std::string message(text, n);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    return message.empty() ? "error " + std::to_string(error) : message;
}

std::string ParentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

void Show(const std::string& name, const FileSecurity& security) {
    static const std::pair<BYTE, const char*> flags[] = {{INHERITED_ACE, "(I)"},
                                                         {OBJECT_INHERIT_ACE, "(OI)"},
                                                         {CONTAINER_INHERIT_ACE, "(CI)"},
                                                         {INHERIT_ONLY_ACE, "(IO)"},
                                                         {NO_PROPAGATE_INHERIT_ACE, "(NP)"}};
    std::string indent(name.size(), ' ');
    for (size_t i = 0; i < security.aces.size(); ++i) {
        const FileAce& ace = security.aces[i];
        std::printf("%s %s:", i == 0 ? name.c_str() : indent.c_str(), ace.sid.c_str());
        for (const auto& [bit, text] : flags) {
            if (ace.flags & bit)
                std::printf("%s", text);
        }
        std::printf("(0x%x)\n", ace.mask);
    }
}

// Applies the request to the file's list; a Win32 error.
DWORD Apply(const Request& request, const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return platform::Win32ErrorFromErrno(errno, path);
    FileSecurity current;
    platform::EffectiveFileSecurity(path, &current);
    if (request.grants.empty() && !request.inheritance) {
        if (DWORD error = platform::CheckFileAccess(path, READ_CONTROL))
            return error;
        Show(request.name, current);
        return ERROR_SUCCESS;
    }
    if (DWORD error = platform::CheckFileAccess(path, READ_CONTROL | WRITE_DAC))
        return error;

    std::vector<FileAce> own, inherited;
    for (const FileAce& ace : current.aces)
        ((ace.flags & INHERITED_ACE) ? inherited : own).push_back(ace);
    if (request.inheritance == 'r' || request.inheritance == 'd') {
        if (request.inheritance == 'd') {
            for (FileAce ace : inherited) {
                ace.flags &= static_cast<BYTE>(~INHERITED_ACE);
                own.push_back(ace);
            }
        }
        current.is_protected = true;
    } else if (request.inheritance == 'e') {
        current.is_protected = false;
    }
    for (const Grant& grant : request.grants) {
        if (grant.replace)
            std::erase_if(own, [&](const FileAce& a) { return a.sid == grant.ace.sid; });
        bool merged = false;
        for (FileAce& ace : own) {
            if (ace.sid == grant.ace.sid && ace.flags == grant.ace.flags) {
                ace.mask |= grant.ace.mask;
                merged = true;
            }
        }
        if (!merged)
            own.push_back(grant.ace);
    }
    // What the folder passes on now (nothing when inheritance is off).
    inherited.clear();
    FileSecurity folder;
    if (!current.is_protected && platform::EffectiveFileSecurity(ParentOf(path), &folder))
        inherited = platform::InheritedAces(folder, S_ISDIR(st.st_mode), current.owner);
    current.aces = std::move(own);
    current.aces.insert(current.aces.end(), inherited.begin(), inherited.end());
    return platform::StoreFileSecurity(path, current);
}

}  // namespace

int main(int argc, char** argv) {
    Request request;
    std::string bad;
    if (DWORD error = ParseRequest(argc, argv, &request, &bad)) {
        if (error == kErrorNoneMapped)
            std::fprintf(stderr, "%s: %s\n", bad.c_str(), Message(error).c_str());
        else
            std::fprintf(stderr, "Invalid parameter \"%s\"\n", bad.c_str());
        return static_cast<int>(error);
    }
    std::string path = platform::NativePath(platform::FromUtf8(request.name).c_str());
    DWORD error = Apply(request, path);
    if (error) {
        std::fprintf(stderr, "%s: %s\n", request.name.c_str(), Message(error).c_str());
    } else if (!request.quiet && (!request.grants.empty() || request.inheritance)) {
        std::printf("processed file: %s\n", request.name.c_str());
    }
    std::printf("Successfully processed %d files; Failed processing %d files\n", error ? 0 : 1,
                error ? 1 : 0);
    return static_cast<int>(error);
}
