// Process token, SIDs and security descriptors. The token's user is the Linux user, S-1-22-1-<uid>,
// or in a process that runs as the Local Service account (the frame server) S-1-5-19; descriptors
// are built in the Windows self-relative layout. Access checks happen elsewhere (the
// runtime folder's mode and the pipes' peer-user check, the files' access lists).
#include "kobject.h"
#include "security_internal.h"

#include <platform/faults.h>
#include <sddl.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

namespace platform {
namespace {

class TokenObject final : public KernelObject {
  public:
    explicit TokenObject(DWORD access) : access_(access) {}
    DWORD access() const { return access_; }

  private:
    DWORD access_;
};

std::atomic<bool> g_local_service{false};

// A SID in its binary form: revision, count, 48-bit authority, sub-authorities.
using SidBytes = std::vector<BYTE>;

SidBytes MakeSid(uint64_t authority, const std::vector<DWORD>& subs) {
    SidBytes sid(8 + 4 * subs.size());
    sid[0] = SID_REVISION;
    sid[1] = static_cast<BYTE>(subs.size());
    for (int i = 0; i < 6; ++i)
        sid[2 + i] = static_cast<BYTE>(authority >> (8 * (5 - i)));
    for (size_t i = 0; i < subs.size(); ++i)
        std::memcpy(&sid[8 + 4 * i], &subs[i], 4);
    return sid;
}

bool SidValid(const void* sid) {
    auto* p = static_cast<const BYTE*>(sid);
    return p && p[0] == SID_REVISION && p[1] <= SID_MAX_SUB_AUTHORITIES;
}

std::wstring SidToText(const BYTE* sid) {
    uint64_t authority = 0;
    for (int i = 0; i < 6; ++i)
        authority = (authority << 8) | sid[2 + i];
    std::string text = "S-1-";
    if (authority >> 32) {
        char hex[32];
        std::snprintf(hex, sizeof(hex), "0x%012llX", static_cast<unsigned long long>(authority));
        text += hex;
    } else {
        text += std::to_string(authority);
    }
    for (BYTE i = 0; i < sid[1]; ++i) {
        DWORD sub;
        std::memcpy(&sub, sid + 8 + 4 * i, 4);
        text += "-" + std::to_string(sub);
    }
    return FromUtf8(text);
}

bool ParseNumber(const std::string& text, uint64_t max, uint64_t& value) {
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno || *end || v > max || text[0] == '-' || text[0] == '+')
        return false;
    value = v;
    return true;
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? at : at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

// "S-1-<authority>-<sub>..." or a well-known alias.
bool ParseSid(const std::string& text, SidBytes& sid) {
    struct Alias {
        const char* name;
        uint64_t authority;
        std::vector<DWORD> subs;
    };
    static const Alias aliases[] = {
        {"SY", 5, {18}},      {"LS", 5, {19}},      {"NS", 5, {20}}, {"BA", 5, {32, 544}},
        {"BU", 5, {32, 545}}, {"AU", 5, {11}},      {"WD", 1, {0}},  {"IU", 5, {4}},
        {"AN", 5, {7}},       {"BG", 5, {32, 546}},
    };
    for (const auto& alias : aliases) {
        if (text == alias.name) {
            sid = MakeSid(alias.authority, alias.subs);
            return true;
        }
    }
    if (text.size() < 4 || (text[0] != 'S' && text[0] != 's') || text[1] != '-')
        return false;
    auto parts = Split(text.substr(2), '-');
    uint64_t revision, authority;
    if (parts.size() < 2 || parts.size() - 2 > SID_MAX_SUB_AUTHORITIES ||
        !ParseNumber(parts[0], 255, revision) || revision != SID_REVISION ||
        !ParseNumber(parts[1], 0xFFFFFFFFFFFFull, authority))
        return false;
    std::vector<DWORD> subs;
    for (size_t i = 2; i < parts.size(); ++i) {
        uint64_t sub;
        if (!ParseNumber(parts[i], 0xFFFFFFFFu, sub))
            return false;
        subs.push_back(static_cast<DWORD>(sub));
    }
    sid = MakeSid(authority, subs);
    return true;
}

bool ParseRights(const std::string& text, DWORD& mask) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        uint64_t v;
        if (!ParseNumber(text, 0xFFFFFFFFu, v))
            return false;
        mask = static_cast<DWORD>(v);
        return true;
    }
    struct Right {
        const char* name;
        DWORD mask;
    };
    static const Right rights[] = {
        {"GA", GENERIC_ALL},  {"GR", GENERIC_READ}, {"GW", GENERIC_WRITE}, {"GX", GENERIC_EXECUTE},
        {"FA", 0x001F01FF},   {"FR", 0x00120089},   {"FW", 0x00120116},    {"FX", 0x001200A0},
        {"RC", READ_CONTROL}, {"SD", DELETE},       {"WD", WRITE_DAC},     {"WO", WRITE_OWNER},
    };
    if (text.empty() || text.size() % 2)
        return false;
    mask = 0;
    for (size_t i = 0; i < text.size(); i += 2) {
        bool found = false;
        for (const auto& r : rights) {
            if (text.compare(i, 2, r.name) == 0) {
                mask |= r.mask;
                found = true;
            }
        }
        if (!found)
            return false;
    }
    return true;
}

bool ParseAceFlags(const std::string& text, BYTE& flags) {
    static const std::pair<const char*, BYTE> names[] = {
        {"OI", OBJECT_INHERIT_ACE}, {"CI", CONTAINER_INHERIT_ACE}, {"NP", NO_PROPAGATE_INHERIT_ACE},
        {"IO", INHERIT_ONLY_ACE},   {"ID", INHERITED_ACE},
    };
    if (text.size() % 2)
        return false;
    flags = 0;
    for (size_t i = 0; i < text.size(); i += 2) {
        bool found = false;
        for (const auto& [name, bit] : names) {
            if (text.compare(i, 2, name) == 0) {
                flags |= bit;
                found = true;
            }
        }
        if (!found)
            return false;
    }
    return true;
}

template <class T>
void Put(std::vector<BYTE>& out, size_t at, T value) {
    std::memcpy(out.data() + at, &value, sizeof(T));
}

// "D:" [P|AI|AR]* then "(type;flags;rights;;;sid)"*: a self-relative descriptor with that DACL.
bool BuildDescriptor(const std::string& text, std::vector<BYTE>& out) {
    if (text.size() < 2 || text[0] != 'D' || text[1] != ':')
        return false;
    size_t i = 2;
    WORD control = SE_SELF_RELATIVE | SE_DACL_PRESENT;
    while (i < text.size() && text[i] != '(') {
        if (text.compare(i, 2, "AI") == 0) {
            control |= SE_DACL_AUTO_INHERITED;
            i += 2;
        } else if (text.compare(i, 2, "AR") == 0) {
            control |= SE_DACL_AUTO_INHERIT_REQ;
            i += 2;
        } else if (text[i] == 'P') {
            control |= SE_DACL_PROTECTED;
            i += 1;
        } else {
            return false;
        }
    }
    std::vector<BYTE> aces;
    WORD count = 0;
    while (i < text.size()) {
        if (text[i] != '(')
            return false;
        size_t close = text.find(')', i);
        if (close == std::string::npos)
            return false;
        auto fields = Split(text.substr(i + 1, close - i - 1), ';');
        i = close + 1;
        if (fields.size() != 6 || !fields[3].empty() || !fields[4].empty())
            return false;
        BYTE type;
        if (fields[0] == "A")
            type = ACCESS_ALLOWED_ACE_TYPE;
        else if (fields[0] == "D")
            type = ACCESS_DENIED_ACE_TYPE;
        else
            return false;
        BYTE flags;
        DWORD mask;
        SidBytes sid;
        if (!ParseAceFlags(fields[1], flags) || !ParseRights(fields[2], mask) ||
            !ParseSid(fields[5], sid))
            return false;
        size_t at = aces.size();
        size_t size = 8 + sid.size();
        aces.resize(at + size);
        aces[at] = type;
        aces[at + 1] = flags;
        Put<WORD>(aces, at + 2, static_cast<WORD>(size));
        Put<DWORD>(aces, at + 4, mask);
        std::memcpy(aces.data() + at + 8, sid.data(), sid.size());
        ++count;
    }
    size_t header = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
    size_t acl_size = sizeof(ACL) + aces.size();
    if (acl_size > 0xFFFF)
        return false;
    out.assign(header + acl_size, 0);
    out[0] = SECURITY_DESCRIPTOR_REVISION;
    Put<WORD>(out, 2, control);
    Put<DWORD>(out, 16, static_cast<DWORD>(header));  // Dacl offset
    out[header] = ACL_REVISION;
    Put<WORD>(out, header + 2, static_cast<WORD>(acl_size));
    Put<WORD>(out, header + 4, count);
    if (!aces.empty())  // an empty DACL has no entries to copy
        std::memcpy(out.data() + header + sizeof(ACL), aces.data(), aces.size());
    return true;
}

}  // namespace

void RunAsLocalService() {
    g_local_service = true;
}

bool TokenElevated() {
    if (g_local_service)
        return false;
    std::string setting = EnvOr("PLATFORM_TOKEN_ELEVATED", "");
    if (!setting.empty())
        return setting != "0";
    return geteuid() == 0;
}

std::string ProfileUserSid() {
    return "S-1-22-1-" + std::to_string(geteuid());
}

std::string TokenUserSid() {
    return g_local_service ? "S-1-5-19" : ProfileUserSid();
}

std::vector<std::string> TokenSids() {
    if (g_local_service)  // a service's groups: Everyone, Authenticated Users, Users, SERVICE
        return {"S-1-5-19", "S-1-1-0", "S-1-5-11", "S-1-5-32-545", "S-1-5-6"};
    std::vector<std::string> sids = {TokenUserSid(), "S-1-1-0", "S-1-5-11", "S-1-5-32-545"};
    if (TokenElevated())
        sids.push_back("S-1-5-32-544");
    return sids;
}

std::string TokenOwnerSid() {
    return TokenElevated() ? "S-1-5-32-544" : TokenUserSid();
}

bool DescriptorAllowedAces(const void* descriptor,
                           std::vector<std::pair<std::string, DWORD>>* aces) {
    auto* bytes = static_cast<const BYTE*>(descriptor);
    WORD control;
    std::memcpy(&control, bytes + 2, sizeof(control));
    if (!(control & SE_DACL_PRESENT))
        return false;
    // Self-relative: the DACL's offset; absolute: a pointer after those to owner, group and SACL.
    const BYTE* acl = nullptr;
    if (control & SE_SELF_RELATIVE) {
        DWORD dacl_at;
        std::memcpy(&dacl_at, bytes + 16, sizeof(dacl_at));
        acl = dacl_at ? bytes + dacl_at : nullptr;
    } else {
        std::memcpy(&acl, bytes + 8 + 3 * sizeof(void*), sizeof(acl));
    }
    if (!acl)
        return false;
    WORD acl_size, count;
    std::memcpy(&acl_size, acl + 2, sizeof(acl_size));
    std::memcpy(&count, acl + 4, sizeof(count));
    aces->clear();
    size_t at = sizeof(ACL);
    for (WORD i = 0; i < count && at + 8 <= acl_size; ++i) {
        WORD size;
        DWORD mask;
        std::memcpy(&size, acl + at + 2, sizeof(size));
        std::memcpy(&mask, acl + at + 4, sizeof(mask));
        if (size < 8 + 8 || at + size > acl_size)
            break;
        // An inherit-only entry is for the object's children, not the object.
        if (acl[at] == ACCESS_ALLOWED_ACE_TYPE && !(acl[at + 1] & INHERIT_ONLY_ACE) &&
            SidValid(acl + at + 8) && 8 + 8 + 4u * acl[at + 9] <= size)
            aces->emplace_back(ToUtf8(SidToText(acl + at + 8).c_str()), mask);
        at += size;
    }
    return true;
}

}  // namespace platform

using namespace platform;

BOOL WINAPI OpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
    if (auto code = CheckFault("OpenProcessToken")) {
        SetLastError(*code);
        return FALSE;
    }
    if (!token || process != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *token = RegisterHandle(std::make_shared<TokenObject>(access));
    return TRUE;
}

BOOL WINAPI GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS info_class, LPVOID info,
                                DWORD length, PDWORD return_length) {
    if (auto code = CheckFault("GetTokenInformation")) {
        SetLastError(*code);
        return FALSE;
    }
    auto object = LookupHandleAs<TokenObject>(token);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((info_class != TokenUser && info_class != TokenElevation) || !return_length) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!(object->access() & TOKEN_QUERY)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (info_class == TokenElevation) {
        *return_length = sizeof(TOKEN_ELEVATION);
        if (!info || length < sizeof(TOKEN_ELEVATION)) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        static_cast<TOKEN_ELEVATION*>(info)->TokenIsElevated = TokenElevated() ? 1 : 0;
        return TRUE;
    }
    SidBytes sid;
    ParseSid(TokenUserSid(), sid);
    DWORD needed = static_cast<DWORD>(sizeof(TOKEN_USER) + sid.size());
    *return_length = needed;
    if (!info || length < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    auto* user = static_cast<TOKEN_USER*>(info);
    BYTE* sid_at = static_cast<BYTE*>(info) + sizeof(TOKEN_USER);
    std::memcpy(sid_at, sid.data(), sid.size());
    user->User.Sid = sid_at;
    user->User.Attributes = 0;
    return TRUE;
}

BOOL WINAPI ConvertSidToStringSidW(PSID sid, LPWSTR* string_sid) {
    if (auto code = CheckFault("ConvertSidToStringSidW")) {
        SetLastError(*code);
        return FALSE;
    }
    if (!string_sid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!SidValid(sid)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    std::wstring text = SidToText(static_cast<const BYTE*>(sid));
    auto* out = static_cast<wchar_t*>(LocalAlloc(LMEM_FIXED, (text.size() + 1) * sizeof(wchar_t)));
    if (!out)
        return FALSE;
    std::copy(text.begin(), text.end(), out);
    out[text.size()] = 0;
    *string_sid = out;
    return TRUE;
}

BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR string_sd, DWORD revision,
                                                                 PSECURITY_DESCRIPTOR* sd,
                                                                 PULONG sd_size) {
    if (auto code = CheckFault("ConvertStringSecurityDescriptorToSecurityDescriptorW")) {
        SetLastError(*code);
        return FALSE;
    }
    if (!string_sd || !sd) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (revision != SDDL_REVISION_1) {
        SetLastError(ERROR_UNKNOWN_REVISION);
        return FALSE;
    }
    std::vector<BYTE> bytes;
    if (!BuildDescriptor(ToUtf8(string_sd), bytes)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    void* out = LocalAlloc(LMEM_FIXED, bytes.size());
    if (!out)
        return FALSE;
    std::memcpy(out, bytes.data(), bytes.size());
    *sd = out;
    if (sd_size)
        *sd_size = static_cast<ULONG>(bytes.size());
    return TRUE;
}
