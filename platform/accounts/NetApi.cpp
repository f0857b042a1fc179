/*
 * Serves the Windows account calls from the local account store. The calls taking a server name
 * follow one pattern: clear the outputs, test the arguments, the server and the level, narrow the
 * wide texts, call the store and pass its status back. The two list calls then pack the names into
 * one heap block, which the caller owns until NetApiBufferFree. LogonUserA checks a password and
 * hands out a token for CloseTokenHandle to delete. No state is kept here between calls.
 */
#include "platform/accounts/NetApi.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr DWORD kParmName = 1;     // parm_err: the name was at fault
constexpr DWORD kParmPassword = 3; // parm_err: the password was at fault

// Null gives an empty text, so callers that must tell null from "" test the pointer first. A unit
// above 0xFF becomes '?', a character the store's names cannot contain, so such a name cannot
// match an existing account.
std::string narrow(LPCWSTR text) {
    std::string out;
    if (!text) return out;
    for (; *text; ++text)
        out.push_back(*text > 0xFF ? '?' : static_cast<char>(*text));
    return out;
}

// Goes through unsigned char because a plain char may be signed: byte 0xE9 must become 0x00E9, not
// 0xFFE9.
std::u16string wide(const std::string& text) {
    std::u16string out;
    for (unsigned char c : text)
        out.push_back(static_cast<char16_t>(c));
    return out;
}

// computerName() is already upper case, so only the given name is raised for the comparison. Two
// backslashes with nothing after them are refused.
bool localServer(LPCWSTR servername) {
    std::string s = narrow(servername);
    if (s.empty()) return true;
    if (s.size() < 3 || s[0] != '\\' || s[1] != '\\') return false;
    std::string name = s.substr(2), own = accounts::computerName();
    if (name.size() != own.size()) return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(name[i])) != own[i]) return false;
    return true;
}

// One block: n records of pointer columns, then the texts they point to.
template <class Info> uint8_t* packNames(const std::vector<std::string>& names, DWORD* count) {
    // With 8-byte pointers, "ann" and "bo" need 2 * 8 + (4 + 3) * 2 = 30 bytes; the texts start at
    // offsets 16 and 24. Records come first, so the pointers stay aligned.
    size_t bytes = names.size() * sizeof(Info);
    for (auto& n : names)
        bytes += (n.size() + 1) * sizeof(char16_t);
    // At least one byte is asked for, since calloc of zero bytes may return null and an empty list
    // would then look like a lack of memory.
    auto* block = static_cast<uint8_t*>(std::calloc(1, bytes ? bytes : 1));
    if (!block) return nullptr;
    auto* info = reinterpret_cast<Info*>(block);
    auto* text = reinterpret_cast<char16_t*>(block + names.size() * sizeof(Info));
    for (size_t i = 0; i < names.size(); ++i) {
        std::u16string w = wide(names[i]);
        std::memcpy(text, w.c_str(), (w.size() + 1) * sizeof(char16_t));
        *reinterpret_cast<LPWSTR*>(&info[i]) = text;
        text += w.size() + 1;
    }
    *count = static_cast<DWORD>(names.size());
    return block;
}

// Runs before the argument tests, so it must accept null pointers itself. Thanks to it, a call
// that fails early leaves a null buffer and zero counts.
void clearOut(uint8_t** bufptr, DWORD* a, DWORD* b) {
    if (bufptr) *bufptr = nullptr;
    if (a) *a = 0;
    if (b) *b = 0;
}

} // namespace

NET_API_STATUS NetUserEnum(LPCWSTR servername, DWORD level, DWORD filter, uint8_t** bufptr, DWORD,
                           DWORD* entriesread, DWORD* totalentries, DWORD* resume_handle) {
    clearOut(bufptr, entriesread, totalentries);
    if (!bufptr || !entriesread || !totalentries) return ERROR_INVALID_PARAMETER;
    if (!localServer(servername)) return NERR_InvalidComputer;
    if (level != 0) return ERROR_INVALID_LEVEL;
    if (filter != 0 && filter != FILTER_NORMAL_ACCOUNT) return ERROR_INVALID_PARAMETER;
    std::vector<std::string> names;
    NET_API_STATUS r = accounts::listUsers(names);
    if (r != NERR_Success) return r;
    *bufptr = packNames<USER_INFO_0>(names, entriesread);
    if (!*bufptr) return ERROR_NOT_ENOUGH_MEMORY;
    *totalentries = *entriesread;
    // Optional for the caller, and written only on success; 0 says there is nothing left to
    // resume.
    if (resume_handle) *resume_handle = 0;
    return NERR_Success;
}

NET_API_STATUS NetUserGetLocalGroups(LPCWSTR servername, LPCWSTR username, DWORD level, DWORD flags,
                                     uint8_t** bufptr, DWORD prefmaxlen, DWORD* entriesread,
                                     DWORD* totalentries) {
    clearOut(bufptr, entriesread, totalentries);
    if (!bufptr || !entriesread || !totalentries) return ERROR_INVALID_PARAMETER;
    if (!localServer(servername)) return NERR_InvalidComputer;
    if (level != 0) return ERROR_INVALID_LEVEL;
    if (flags & ~LG_INCLUDE_INDIRECT) return ERROR_INVALID_PARAMETER;
    std::string user = narrow(username), stored;
    // Only accounts pass this test: groupsOf would take a group's name too, but here that gives
    // NERR_UserNotFound.
    if (!accounts::findUser(user, &stored)) return NERR_UserNotFound;
    std::vector<std::string> groups;
    NET_API_STATUS r = accounts::groupsOf(stored, (flags & LG_INCLUDE_INDIRECT) != 0, groups);
    if (r != NERR_Success) return r;
    // Taken before the list is cut, so totalentries counts all the groups even when fewer are
    // returned.
    DWORD total = static_cast<DWORD>(groups.size());
    bool more = false;
    if (prefmaxlen != MAX_PREFERRED_LENGTH) {
        size_t used = 0, fit = 0;
        // Keeps the longest run of leading groups whose records and texts fit. With 8-byte
        // pointers "Staff" and "Users" cost 20 bytes each, so a prefmaxlen of 30 returns one
        // entry, a total of 2 and ERROR_MORE_DATA. There is no resume handle: a further call
        // starts at the first group again and needs a larger limit.
        for (; fit < groups.size(); ++fit) {
            used += sizeof(LOCALGROUP_USERS_INFO_0) + (groups[fit].size() + 1) * sizeof(char16_t);
            if (used > prefmaxlen) break;
        }
        more = fit < groups.size();
        groups.resize(fit);
    }
    *bufptr = packNames<LOCALGROUP_USERS_INFO_0>(groups, entriesread);
    if (!*bufptr) return ERROR_NOT_ENOUGH_MEMORY;
    *totalentries = total;
    return more ? ERROR_MORE_DATA : NERR_Success;
}

NET_API_STATUS NetLocalGroupAdd(LPCWSTR servername, DWORD level, const uint8_t* buf,
                                DWORD* parm_err) {
    if (parm_err) *parm_err = 0;
    if (!buf) return ERROR_INVALID_PARAMETER;
    if (!localServer(servername)) return NERR_InvalidComputer;
    std::string name, comment;
    // The level decides which structure buf is read as, so it must match what the caller passed.
    // At level 0 the comment stays empty.
    if (level == 0) {
        name = narrow(reinterpret_cast<const LOCALGROUP_INFO_0*>(buf)->lgrpi0_name);
    } else if (level == 1) {
        auto* info = reinterpret_cast<const LOCALGROUP_INFO_1*>(buf);
        name = narrow(info->lgrpi1_name);
        comment = narrow(info->lgrpi1_comment);
    } else {
        return ERROR_INVALID_LEVEL;
    }
    NET_API_STATUS r = accounts::addGroup(name, comment);
    if (r == ERROR_INVALID_ACCOUNT_NAME && parm_err) *parm_err = kParmName;
    return r;
}

NET_API_STATUS NetUserSetInfo(LPCWSTR servername, LPCWSTR username, DWORD level, const uint8_t* buf,
                              DWORD* parm_err) {
    if (parm_err) *parm_err = 0;
    if (!buf) return ERROR_INVALID_PARAMETER;
    if (!localServer(servername)) return NERR_InvalidComputer;
    if (level != 1003) return ERROR_INVALID_LEVEL;
    auto* info = reinterpret_cast<const USER_INFO_1003*>(buf);
    // Refused here because narrow would turn null into an empty password.
    if (!info->usri1003_password) return ERROR_INVALID_PARAMETER;
    std::string password = narrow(info->usri1003_password);
    NET_API_STATUS r = accounts::setPassword(narrow(username), password);
    // Clears this function's copy once the store is done with it; the caller's buffer is const and
    // stays as it was.
    std::fill(password.begin(), password.end(), '\0');
    if (r == NERR_PasswordTooShort && parm_err) *parm_err = kParmPassword;
    return r;
}

// Pairs with the calloc in packNames. The texts lie in the same block as the records, so one free
// releases both; null is harmless.
NET_API_STATUS NetApiBufferFree(void* buffer) {
    std::free(buffer);
    return NERR_Success;
}

struct LogonToken__ {
    int unused = 0;
};

BOOL LogonUserA(const char* username, const char* domain, const char* password, DWORD logonType,
                DWORD logonProvider, HTOKEN* token) {
    if (token) *token = nullptr;
    if (!username || !password || !token) return 0;
    if (logonType < LOGON32_LOGON_INTERACTIVE || logonType > LOGON32_LOGON_SERVICE) return 0;
    if (logonProvider != LOGON32_PROVIDER_DEFAULT) return 0;
    // A null or empty domain and "." all mean this computer. Any other is raised to upper case, as
    // computerName() is, and must then match exactly.
    if (domain && *domain && std::strcmp(domain, ".") != 0) {
        std::string d(domain), own = accounts::computerName();
        for (auto& c : d)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (d != own) return 0;
    }
    // An unknown account and a wrong password both end here with 0 and a null token.
    if (accounts::checkPassword(username, password) != NERR_Success) return 0;
    *token = new LogonToken__;
    return 1;
}

BOOL CloseTokenHandle(HTOKEN token) {
    if (!token) return 0;
    delete token;
    return 1;
}

BOOL GetComputerNameA(char* buffer, DWORD* size) {
    if (!size) return 0;
    std::string name = accounts::computerName();
    // The size in counts the terminating zero, the size out on success does not: for "SERVER" a
    // size of 6 fails and returns 7, while 7 succeeds and returns 6. A null buffer can thus be
    // used to ask for the size.
    if (!buffer || *size < name.size() + 1) {
        *size = static_cast<DWORD>(name.size() + 1);
        return 0;
    }
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    *size = static_cast<DWORD>(name.size());
    return 1;
}
