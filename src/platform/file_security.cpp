// Access lists of files and folders below the profile roots, kept in an extended attribute, and
// the checks of the stand-in's file calls against the calling process's token (file_security.h).
#include "file_security.h"

#include "kobject.h"
#include "security_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace platform {
namespace {

constexpr const char* kAttribute = "user.platform.security";
constexpr DWORD kReadExecute = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;
constexpr BYTE kInheritFlags = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

// An absolute path without "." or ".." parts or a trailing separator.
std::string Absolute(const std::string& path) {
    std::filesystem::path p(path);
    if (p.is_relative()) {
        std::error_code ec;
        p = std::filesystem::current_path(ec) / p;
    }
    std::string text = p.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

std::string ParentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0)
        return "/";
    return path.substr(0, slash);
}

bool IsFolder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Windows' own lists of the two roots.
FileSecurity RootDefault(bool program_data) {
    FileSecurity s;
    s.is_protected = true;
    if (program_data) {
        s.owner = "S-1-5-18";
        s.aces = {{"S-1-5-18", FILE_ALL_ACCESS, kInheritFlags},
                  {"S-1-5-32-544", FILE_ALL_ACCESS, kInheritFlags},
                  {kCreatorOwnerSid, FILE_ALL_ACCESS, kInheritFlags | INHERIT_ONLY_ACE},
                  {"S-1-5-32-545", kReadExecute, kInheritFlags},
                  {"S-1-5-32-545",
                   FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES,
                   CONTAINER_INHERIT_ACE}};
    } else {
        s.owner = ProfileUserSid();
        s.aces = {{"S-1-5-18", FILE_ALL_ACCESS, kInheritFlags},
                  {"S-1-5-32-544", FILE_ALL_ACCESS, kInheritFlags},
                  {ProfileUserSid(), FILE_ALL_ACCESS, kInheritFlags}};
    }
    return s;
}

// The root that holds the path (the longer one when they nest), or empty.
std::string RootOf(const std::string& path, bool* program_data) {
    std::string best;
    for (bool machine : {true, false}) {
        std::string root = Absolute(machine ? ProgramDataDir() : LocalAppDataDir());
        bool inside =
            path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                             (root == "/" || path[root.size()] == '/'));
        if (inside && root.size() > best.size()) {
            best = root;
            *program_data = machine;
        }
    }
    return best;
}

bool ReadOwn(const std::string& path, FileSecurity* security) {
    char buffer[8192];
    ssize_t n = ::getxattr(path.c_str(), kAttribute, buffer, sizeof(buffer));
    return n > 0 && ParseFileSecurity(std::string(buffer, static_cast<size_t>(n)), security);
}

DWORD WriteOwn(const std::string& path, const FileSecurity& security) {
    std::string text = FileSecurityText(security);
    if (::setxattr(path.c_str(), kAttribute, text.data(), text.size(), 0) != 0)
        return errno == ENOTSUP ? ERROR_NOT_SUPPORTED : Win32ErrorFromErrno(errno, path);
    return ERROR_SUCCESS;
}

bool Contains(const std::vector<std::string>& sids, const std::string& sid) {
    return std::find(sids.begin(), sids.end(), sid) != sids.end();
}

DWORD Granted(const FileSecurity& security) {
    const std::vector<std::string> sids = TokenSids();
    DWORD granted = 0;
    for (const FileAce& ace : security.aces) {
        if (!(ace.flags & INHERIT_ONLY_ACE) && Contains(sids, ace.sid))
            granted |= ace.mask;
    }
    if (!security.owner.empty() && Contains(sids, security.owner))
        granted |= READ_CONTROL | WRITE_DAC;
    return granted;
}

struct Flag {
    const char* name;
    BYTE bit;
};
constexpr Flag kFlags[] = {{"OI", OBJECT_INHERIT_ACE},
                           {"CI", CONTAINER_INHERIT_ACE},
                           {"NP", NO_PROPAGATE_INHERIT_ACE},
                           {"IO", INHERIT_ONLY_ACE},
                           {"ID", INHERITED_ACE}};

// Hands a folder's new list on to its entries, down the tree.
void Propagate(const std::string& folder, const FileSecurity& security) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        std::string child = folder + "/" + name;
        FileSecurity own;
        if (!ReadOwn(child, &own) || own.is_protected)
            continue;  // takes from this folder as it is asked, or not at all
        bool is_folder = IsFolder(child);
        std::erase_if(own.aces, [](const FileAce& a) { return (a.flags & INHERITED_ACE) != 0; });
        for (FileAce& ace : InheritedAces(security, is_folder, own.owner))
            own.aces.push_back(std::move(ace));
        if (WriteOwn(child, own) == ERROR_SUCCESS && is_folder)
            Propagate(child, own);
    }
}

}  // namespace

std::vector<FileAce> InheritedAces(const FileSecurity& folder, bool is_folder,
                                   const std::string& creator) {
    std::vector<FileAce> out;
    for (const FileAce& ace : folder.aces) {
        const bool object = ace.flags & OBJECT_INHERIT_ACE;
        const bool container = ace.flags & CONTAINER_INHERIT_ACE;
        const bool no_propagate = ace.flags & NO_PROPAGATE_INHERIT_ACE;
        const bool creator_owner = ace.sid == kCreatorOwnerSid;
        if (!is_folder) {
            if (object && !(creator_owner && creator.empty()))
                out.push_back({creator_owner ? creator : ace.sid, ace.mask, INHERITED_ACE});
            continue;
        }
        if (container) {
            // The entry applies to the folder and, unless it stops here, is passed on further.
            if (!creator_owner || !creator.empty())
                out.push_back(
                    {creator_owner ? creator : ace.sid, ace.mask,
                     static_cast<BYTE>(
                         INHERITED_ACE |
                         (no_propagate || creator_owner ? 0 : ace.flags & kInheritFlags))});
            if (creator_owner && !no_propagate)
                out.push_back({ace.sid, ace.mask,
                               static_cast<BYTE>(INHERITED_ACE | INHERIT_ONLY_ACE |
                                                 (ace.flags & kInheritFlags))});
        } else if (object && !no_propagate) {
            // Only for the files of the folder.
            out.push_back(
                {ace.sid, ace.mask,
                 static_cast<BYTE>(INHERITED_ACE | INHERIT_ONLY_ACE | OBJECT_INHERIT_ACE)});
        }
    }
    return out;
}

bool EffectiveFileSecurity(const std::string& path, FileSecurity* security) {
    const std::string target = Absolute(path);
    bool program_data = false;
    const std::string root = RootOf(target, &program_data);
    if (root.empty())
        return false;
    // The nearest list up the tree, then down again through what each folder passes on.
    std::vector<std::string> below;
    std::string at = target;
    FileSecurity found;
    for (;;) {
        if (ReadOwn(at, &found))
            break;
        if (at == root) {
            found = RootDefault(program_data);
            break;
        }
        below.push_back(at);
        at = ParentOf(at);
    }
    for (auto it = below.rbegin(); it != below.rend(); ++it) {
        FileSecurity next;
        next.aces = InheritedAces(found, IsFolder(*it), "");
        found = std::move(next);
    }
    *security = std::move(found);
    return true;
}

DWORD StoreFileSecurity(const std::string& path, const FileSecurity& security) {
    const std::string target = Absolute(path);
    if (DWORD error = WriteOwn(target, security))
        return error;
    if (IsFolder(target))
        Propagate(target, security);
    return ERROR_SUCCESS;
}

DWORD MapFileRights(DWORD desired) {
    DWORD rights = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (desired & GENERIC_READ)
        rights |= FILE_GENERIC_READ;
    if (desired & GENERIC_WRITE)
        rights |= FILE_GENERIC_WRITE;
    if (desired & GENERIC_EXECUTE)
        rights |= FILE_GENERIC_EXECUTE;
    if (desired & GENERIC_ALL)
        rights |= FILE_ALL_ACCESS;
    return rights;
}

DWORD CheckAccess(const FileSecurity& security, DWORD desired) {
    return (MapFileRights(desired) & ~Granted(security)) ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

DWORD CheckFileAccess(const std::string& path, DWORD desired) {
    // What does not exist is the call's own failure to report.
    struct stat st;
    FileSecurity security;
    if (::lstat(path.c_str(), &st) != 0 || !EffectiveFileSecurity(path, &security))
        return ERROR_SUCCESS;
    return CheckAccess(security, desired);
}

DWORD CheckCreateIn(const std::string& path, bool is_folder) {
    return CheckFileAccess(ParentOf(Absolute(path)),
                           is_folder ? FILE_ADD_SUBDIRECTORY : FILE_ADD_FILE);
}

DWORD CheckDelete(const std::string& path) {
    if (CheckFileAccess(path, DELETE) == ERROR_SUCCESS)
        return ERROR_SUCCESS;
    return CheckFileAccess(ParentOf(Absolute(path)), FILE_DELETE_CHILD);
}

void InheritFileSecurity(const std::string& path, bool is_folder) {
    const std::string target = Absolute(path);
    FileSecurity folder;
    if (!EffectiveFileSecurity(ParentOf(target), &folder))
        return;
    FileSecurity own;
    own.owner = TokenOwnerSid();
    own.aces = InheritedAces(folder, is_folder, own.owner);
    WriteOwn(target, own);  // without the attribute the file takes the same from its folder
}

std::string NewObjectSecurity(const SECURITY_ATTRIBUTES* sa, const std::vector<FileAce>& defaults,
                              const std::function<DWORD(DWORD)>& map) {
    FileSecurity security;
    security.owner = TokenOwnerSid();
    if (!sa || !sa->lpSecurityDescriptor) {
        security.aces = defaults;
        return FileSecurityText(security);
    }
    std::vector<std::pair<std::string, DWORD>> aces;
    if (!DescriptorAllowedAces(sa->lpSecurityDescriptor, &aces))
        return "";
    for (const auto& [sid, mask] : aces)
        security.aces.push_back({sid, map(mask), 0});
    return FileSecurityText(security);
}

DWORD StoreObjectSecurity(const std::string& path, const std::string& text) {
    if (text.empty())
        return ::unlink(path.c_str()) == 0 || errno == ENOENT ? ERROR_SUCCESS
                                                              : Win32ErrorFromErrno(errno, path);
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return Win32ErrorFromErrno(errno, tmp);
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return ERROR_WRITE_FAULT;
    }
    return ERROR_SUCCESS;
}

DWORD CheckObjectSecurity(const std::string& path, DWORD desired) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return ERROR_SUCCESS;
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof(buffer))) > 0)
        text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    FileSecurity security;
    if (!ParseFileSecurity(text, &security))
        return ERROR_ACCESS_DENIED;
    return CheckAccess(security, desired);
}

std::string FileSecurityText(const FileSecurity& security) {
    std::string text;
    if (!security.owner.empty())
        text += "O:" + security.owner;
    text += security.is_protected ? "D:P" : "D:";
    for (const FileAce& ace : security.aces) {
        std::string flags;
        for (const Flag& f : kFlags) {
            if (ace.flags & f.bit)
                flags += f.name;
        }
        char mask[16];
        std::snprintf(mask, sizeof(mask), "0x%08x", ace.mask);
        text += "(A;" + flags + ";" + mask + ";;;" + ace.sid + ")";
    }
    return text;
}

bool ParseFileSecurity(const std::string& text, FileSecurity* security) {
    FileSecurity s;
    size_t i = 0;
    if (text.compare(0, 2, "O:") == 0) {
        size_t d = text.find("D:");
        if (d == std::string::npos)
            return false;
        s.owner = text.substr(2, d - 2);
        i = d;
    }
    if (text.compare(i, 2, "D:") != 0)
        return false;
    i += 2;
    if (i < text.size() && text[i] == 'P') {
        s.is_protected = true;
        ++i;
    }
    while (i < text.size()) {
        size_t close = text.find(')', i);
        if (text[i] != '(' || close == std::string::npos)
            return false;
        std::string body = text.substr(i + 1, close - i - 1);
        i = close + 1;
        // A;flags;mask;;;sid
        size_t a = body.find(';');
        size_t b = a == std::string::npos ? a : body.find(';', a + 1);
        size_t c = b == std::string::npos ? b : body.find(";;;", b + 1);
        if (c == std::string::npos || body.substr(0, a) != "A")
            return false;
        FileAce ace;
        std::string flags = body.substr(a + 1, b - a - 1);
        for (size_t f = 0; f < flags.size(); f += 2) {
            auto known = std::find_if(std::begin(kFlags), std::end(kFlags), [&](const Flag& k) {
                return flags.compare(f, 2, k.name) == 0;
            });
            if (known == std::end(kFlags))
                return false;
            ace.flags |= known->bit;
        }
        ace.mask =
            static_cast<DWORD>(std::strtoul(body.substr(b + 1, c - b - 1).c_str(), nullptr, 0));
        ace.sid = body.substr(c + 3);
        s.aces.push_back(std::move(ace));
    }
    *security = std::move(s);
    return true;
}

}  // namespace platform
