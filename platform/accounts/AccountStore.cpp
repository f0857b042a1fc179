/*
 * Keeps local users and groups in the registry: an account is a key, its password a salted PBKDF2
 * record in one binary value, and a group's members are the value names under its Members subkey.
 * Names match without regard to ASCII case, and storedKeyName finds the spelling of the existing
 * key, which is the one memberships record. Functions that change the store hold one process-wide
 * mutex; lookups take no lock, so the changing functions can call them while holding it. Removing
 * an account also sweeps its name out of the groups' member lists.
 */
#include "platform/accounts/AccountStore.h"

#include <crypto++/misc.h>
#include <crypto++/pwdbased.h>
#include <crypto++/sha.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <sys/random.h>
#include <unistd.h>

namespace accounts {
namespace {

constexpr const char* kPasswordValue = "Password";
constexpr const char* kCommentValue = "Comment";
constexpr const char* kMembersKey = "Members";
// The stored password: magic, iterations (little-endian), salt, hash.
constexpr char kHashMagic[4] = {'P', 'B', 'K', '2'};
// The salt starts at offset 8 and the hash at 8 + kSaltBytes. writePassword and checkPassword
// spell out these offsets, so a change of layout must reach both.
constexpr size_t kRecordBytes = 4 + 4 + kSaltBytes + kHashBytes;
constexpr size_t kMaxComputerName = 15;
constexpr size_t kMaxGroupDepth = 64;

// Serialises the changes made by this process; other processes write whole values.
std::mutex& storeMutex() {
    // The mutex is not recursive: a function that holds it must not call another that locks it,
    // such as addUser from addGroup.
    static std::mutex m;
    return m;
}

// Owns one registry handle and closes it on destruction; copying is barred because two owners
// would close it twice. Call open or create once per object, since a second call overwrites key_
// without closing the first handle.
class Key {
  public:
    Key() = default;
    ~Key() {
        if (key_) RegCloseKey(key_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    LSTATUS open(const std::string& path) {
        return RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key_);
    }
    LSTATUS create(const std::string& path, bool* created = nullptr) {
        SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, 0};
        DWORD disposition = 0;
        LSTATUS r =
            RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, &sa, &key_, &disposition);
        if (created) *created = disposition == REG_CREATED_NEW_KEY;
        return r;
    }
    HKEY get() const { return key_; }

  private:
    HKEY key_ = nullptr;
};

std::string userPath(const std::string& name) {
    return std::string(kUsersKey) + "\\" + name;
}
std::string groupPath(const std::string& name) {
    return std::string(kGroupsKey) + "\\" + name;
}
std::string membersPath(const std::string& group) {
    return groupPath(group) + "\\" + kMembersKey;
}

bool sameName(std::string_view a, std::string_view b) {
    // The size test must come first, because std::equal is given only the start of b and would run
    // past a shorter one. Folding covers A to Z alone; bytes above 0x7F must match exactly.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; };
               return fold(x) == fold(y);
           });
}

LSTATUS subkeys(const std::string& path, std::vector<std::string>& names) {
    names.clear();
    Key k;
    LSTATUS r = k.open(path);
    if (r == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS; // an empty store
    if (r != ERROR_SUCCESS) return r;
    for (DWORD i = 0;; ++i) {
        char name[kMaxKeyNameLength + 1];
        // The call replaces len with the length of the name, so it has to be reset to the full
        // buffer size on each pass.
        DWORD len = sizeof name;
        r = RegEnumKeyExA(k.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (r != ERROR_SUCCESS) return r;
        names.emplace_back(name, len);
    }
}

LSTATUS valueNames(const std::string& path, std::vector<std::string>& names) {
    names.clear();
    Key k;
    LSTATUS r = k.open(path);
    // addGroup creates no Members key; the first addMember does. A missing key therefore means a
    // group without members, not an error.
    if (r == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (r != ERROR_SUCCESS) return r;
    for (DWORD i = 0;; ++i) {
        std::string name(kMaxValueNameLength + 1, '\0');
        DWORD len = static_cast<DWORD>(name.size());
        r = RegEnumValueA(k.get(), i, name.data(), &len, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (r != ERROR_SUCCESS) return r;
        name.resize(len);
        names.push_back(name);
    }
}

// The stored case of an existing key's name below parent.
bool storedKeyName(const char* parent, const std::string& name, std::string* stored) {
    // validName refuses backslashes, so a name such as "Staff\Members" cannot reach a subkey below
    // an account.
    if (!validName(name)) return false;
    Key k;
    if (k.open(std::string(parent) + "\\" + name) != ERROR_SUCCESS) return false;
    if (stored) {
        std::vector<std::string> all;
        *stored = name;
        // Opening the key proves it exists but does not give its spelling, so the siblings are
        // searched: "bob" yields "Bob" if the key is so named. If the listing fails, the caller's
        // spelling stands.
        if (subkeys(parent, all) == ERROR_SUCCESS)
            for (auto& n : all)
                if (sameName(n, name)) *stored = n;
    }
    return true;
}

void derive(const std::string& password, const uint8_t* salt, uint32_t iterations, uint8_t* out) {
    CryptoPP::PKCS5_PBKDF2_HMAC<CryptoPP::SHA256> kdf;
    // The iteration count is passed in because a check must repeat the count stored in the record,
    // which may differ from kPbkdf2Iterations.
    kdf.DeriveKey(out, kHashBytes, 0, reinterpret_cast<const CryptoPP::byte*>(password.data()),
                  password.size(), salt, kSaltBytes, iterations);
}

bool randomBytes(uint8_t* out, size_t n) {
    while (n) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // continues from where it stopped. After a failure the buffer may be partly filled and
        // must not be used.
        ssize_t got = ::getrandom(out, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

LSTATUS writePassword(HKEY key, const std::string& password) {
    uint8_t record[kRecordBytes];
    std::memcpy(record, kHashMagic, 4);
    // Lowest byte first: 100000, or 0x000186A0, is stored as A0 86 01 00.
    for (int i = 0; i < 4; ++i)
        record[4 + i] = static_cast<uint8_t>(kPbkdf2Iterations >> (8 * i));
    // A fresh salt each time makes equal passwords give different records. A failure here comes
    // before the value is written, so an existing password stays in force.
    if (!randomBytes(record + 8, kSaltBytes)) return ERROR_NOT_ENOUGH_MEMORY;
    derive(password, record + 8, kPbkdf2Iterations, record + 8 + kSaltBytes);
    LSTATUS r = RegSetValueExA(key, kPasswordValue, 0, REG_BINARY, record, sizeof record);
    CryptoPP::SecureWipeBuffer(record, sizeof record);
    return r;
}

bool readRecord(const std::string& name, uint8_t (&record)[kRecordBytes]) {
    Key k;
    if (k.open(userPath(name)) != ERROR_SUCCESS) return false;
    DWORD type = 0, size = kRecordBytes;
    if (RegQueryValueExA(k.get(), kPasswordValue, nullptr, &type, record, &size) != ERROR_SUCCESS)
        return false;
    // size holds the capacity going in and the stored length coming out. A shorter value would
    // pass the query, so the exact length is tested as well as type and magic.
    return type == REG_BINARY && size == kRecordBytes && std::memcmp(record, kHashMagic, 4) == 0;
}

LSTATUS removeMemberEverywhere(const std::string& member) {
    std::vector<std::string> groups;
    LSTATUS r = subkeys(kGroupsKey, groups);
    if (r != ERROR_SUCCESS) return r;
    for (auto& g : groups) {
        Key k;
        if (k.open(membersPath(g)) != ERROR_SUCCESS) continue;
        LSTATUS d = RegDeleteValueA(k.get(), member.c_str());
        // Not being a member is the normal case. Other errors are kept and returned, the last one
        // winning, but the remaining groups are still swept.
        if (d != ERROR_SUCCESS && d != ERROR_FILE_NOT_FOUND) r = d;
    }
    return r;
}

} // namespace

bool validName(std::string_view name) {
    if (name.empty() || name.size() > kMaxAccountName) return false;
    bool onlyDotsAndBlanks = true;
    for (unsigned char c : name) {
        // c is unsigned, so bytes from 0x80 up do not count as control characters and are
        // accepted. The zero byte is caught by the first test, before strchr could match it to its
        // terminator.
        if (c < 0x20 || c == 0x7f || std::strchr("\"/\\[]:;|=,+*?<>", c)) return false;
        if (c != '.' && c != ' ') onlyDotsAndBlanks = false;
    }
    // "." and ". ." are refused, while "a.b" passes.
    return !onlyDotsAndBlanks;
}

NET_API_STATUS addUser(const std::string& name, const std::string& password, bool hasPassword) {
    if (!validName(name)) return ERROR_INVALID_ACCOUNT_NAME;
    if (hasPassword && password.size() > kMaxPassword) return NERR_PasswordTooShort;
    std::lock_guard<std::mutex> g(storeMutex());
    // Users and groups share one set of names, because a membership stores a name without saying
    // which kind it is.
    if (findGroup(name)) return ERROR_ALIAS_EXISTS;
    Key k;
    bool created = false;
    LSTATUS r = k.create(userPath(name), &created);
    if (r != ERROR_SUCCESS) return r;
    if (!created) return NERR_UserExists;
    // Without a Password value readRecord fails, so checkPassword refuses this account until
    // setPassword is called.
    if (!hasPassword) return NERR_Success;
    r = writePassword(k.get(), password);
    // Without this rollback the bare key would remain, and a second try would end in
    // NERR_UserExists.
    if (r != ERROR_SUCCESS) RegDeleteTreeA(HKEY_LOCAL_MACHINE, userPath(name).c_str());
    return r;
}

NET_API_STATUS removeUser(const std::string& name) {
    std::lock_guard<std::mutex> g(storeMutex());
    std::string stored;
    // The stored spelling must be fetched before the key goes, as it cannot be looked up
    // afterwards.
    if (!storedKeyName(kUsersKey, name, &stored)) return NERR_UserNotFound;
    LSTATUS r = RegDeleteTreeA(HKEY_LOCAL_MACHINE, userPath(stored).c_str());
    if (r != ERROR_SUCCESS) return r;
    // A leftover membership would pass to a later account of the same name. If the sweep fails,
    // its error is returned although the user is already gone.
    return removeMemberEverywhere(stored);
}

NET_API_STATUS setPassword(const std::string& name, const std::string& password) {
    if (password.size() > kMaxPassword) return NERR_PasswordTooShort;
    std::lock_guard<std::mutex> g(storeMutex());
    if (!validName(name)) return NERR_UserNotFound;
    Key k;
    if (k.open(userPath(name)) != ERROR_SUCCESS) return NERR_UserNotFound;
    return writePassword(k.get(), password);
}

bool findUser(const std::string& name, std::string* storedName) {
    return storedKeyName(kUsersKey, name, storedName);
}

NET_API_STATUS listUsers(std::vector<std::string>& names) {
    return subkeys(kUsersKey, names);
}

NET_API_STATUS checkPassword(const std::string& name, const std::string& password) {
    // The zeros give derive a defined salt when no record is read.
    uint8_t record[kRecordBytes] = {};
    bool known = validName(name) && password.size() <= kMaxPassword && readRecord(name, record);
    uint32_t iterations = kPbkdf2Iterations;
    if (known) {
        iterations = 0;
        for (int i = 0; i < 4; ++i)
            iterations |= uint32_t(record[4 + i]) << (8 * i);
        // A stored count of zero is treated like an unknown account.
        if (iterations == 0) known = false;
    }
    if (!known) iterations = kPbkdf2Iterations; // the same work as for a real account
    uint8_t hash[kHashBytes];
    derive(password, record + 8, iterations, hash);
    // The comparison takes the same time wherever the first difference lies. It runs for unknown
    // accounts too, and known then decides the result.
    bool equal = CryptoPP::VerifyBufsEqual(hash, record + 8 + kSaltBytes, kHashBytes);
    CryptoPP::SecureWipeBuffer(hash, sizeof hash);
    return known && equal ? NERR_Success : ERROR_LOGON_FAILURE;
}

NET_API_STATUS addGroup(const std::string& name, const std::string& comment) {
    if (!validName(name)) return ERROR_INVALID_ACCOUNT_NAME;
    if (comment.size() > kMaxComment) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(storeMutex());
    if (findUser(name)) return NERR_UserExists;
    Key k;
    bool created = false;
    LSTATUS r = k.create(groupPath(name), &created);
    if (r != ERROR_SUCCESS) return r;
    if (!created) return ERROR_ALIAS_EXISTS;
    r = RegSetValueExA(k.get(), kCommentValue, 0, REG_SZ,
                       reinterpret_cast<const uint8_t*>(comment.c_str()),
                       static_cast<DWORD>(comment.size() + 1));
    if (r != ERROR_SUCCESS) RegDeleteTreeA(HKEY_LOCAL_MACHINE, groupPath(name).c_str());
    return r;
}

NET_API_STATUS removeGroup(const std::string& name) {
    std::lock_guard<std::mutex> g(storeMutex());
    std::string stored;
    if (!storedKeyName(kGroupsKey, name, &stored)) return ERROR_NO_SUCH_ALIAS;
    LSTATUS r = RegDeleteTreeA(HKEY_LOCAL_MACHINE, groupPath(stored).c_str());
    if (r != ERROR_SUCCESS) return r;
    // A group can itself be a member of other groups, so its name is swept like a user's.
    return removeMemberEverywhere(stored);
}

bool findGroup(const std::string& name, std::string* storedName, std::string* comment) {
    if (!storedKeyName(kGroupsKey, name, storedName)) return false;
    if (comment) {
        comment->clear();
        Key k;
        char text[kMaxComment + 2] = {};
        // Holding back one byte keeps a zero at the end of text even if the stored value fills the
        // space. A missing comment or one of another type leaves the result empty, and the group
        // still counts as found.
        DWORD type = 0, size = sizeof text - 1;
        if (k.open(groupPath(name)) == ERROR_SUCCESS &&
            RegQueryValueExA(k.get(), kCommentValue, nullptr, &type,
                             reinterpret_cast<uint8_t*>(text), &size) == ERROR_SUCCESS &&
            type == REG_SZ)
            comment->assign(text, strnlen(text, size));
    }
    return true;
}

NET_API_STATUS listGroups(std::vector<std::string>& names) {
    return subkeys(kGroupsKey, names);
}

NET_API_STATUS addMember(const std::string& group, const std::string& member) {
    std::lock_guard<std::mutex> g(storeMutex());
    std::string storedGroup, storedMember;
    if (!findGroup(group, &storedGroup)) return ERROR_NO_SUCH_ALIAS;
    if (!findUser(member, &storedMember) && !findGroup(member, &storedMember))
        return ERROR_NO_SUCH_MEMBER;
    // Only direct self-membership is refused. Longer cycles, such as A in B and B in A, can be
    // stored, and groupsOf copes with them.
    if (sameName(storedGroup, storedMember)) return ERROR_INVALID_PARAMETER;
    Key k;
    LSTATUS r = k.create(membersPath(storedGroup));
    if (r != ERROR_SUCCESS) return r;
    DWORD type = 0;
    // With no data buffer the query only tests whether the value exists.
    if (RegQueryValueExA(k.get(), storedMember.c_str(), nullptr, &type, nullptr, nullptr) ==
        ERROR_SUCCESS)
        return ERROR_MEMBER_IN_ALIAS;
    // The data is a little-endian 1, but the readers here use only the value's name.
    const uint8_t one[4] = {1, 0, 0, 0};
    return RegSetValueExA(k.get(), storedMember.c_str(), 0, REG_DWORD, one, sizeof one);
}

NET_API_STATUS removeMember(const std::string& group, const std::string& member) {
    std::lock_guard<std::mutex> g(storeMutex());
    std::string storedGroup;
    if (!findGroup(group, &storedGroup)) return ERROR_NO_SUCH_ALIAS;
    if (!validName(member)) return ERROR_MEMBER_NOT_IN_ALIAS;
    Key k;
    if (k.open(membersPath(storedGroup)) != ERROR_SUCCESS) return ERROR_MEMBER_NOT_IN_ALIAS;
    // The member need not exist as an account any more, so a stale entry can still be removed.
    LSTATUS r = RegDeleteValueA(k.get(), member.c_str());
    return r == ERROR_FILE_NOT_FOUND ? ERROR_MEMBER_NOT_IN_ALIAS : r;
}

NET_API_STATUS groupMembers(const std::string& group, std::vector<std::string>& members) {
    members.clear();
    std::string stored;
    if (!findGroup(group, &stored)) return ERROR_NO_SUCH_ALIAS;
    return valueNames(membersPath(stored), members);
}

NET_API_STATUS groupsOf(const std::string& name, bool indirect, std::vector<std::string>& out) {
    out.clear();
    std::vector<std::string> groups;
    LSTATUS r = subkeys(kGroupsKey, groups);
    if (r != ERROR_SUCCESS) return r;
    // All member lists are read before the walk, so deeper levels cost no further registry reads,
    // and a read error returns with out still empty.
    std::vector<std::vector<std::string>> members(groups.size());
    for (size_t i = 0; i < groups.size(); ++i)
        if ((r = valueNames(membersPath(groups[i]), members[i])) != ERROR_SUCCESS) return r;
    // Widen the set of holders level by level; a cycle of groups ends it.
    std::vector<std::string> frontier{name};
    // Marks groups already reported, so each appears once and a cycle runs dry.
    std::vector<bool> taken(groups.size(), false);
    // Say ann is in Staff, Staff in All, and All in Staff. The first pass finds Staff, the second
    // All, and the third nothing, as Staff is taken; the empty frontier ends the loop. Without
    // indirect only Staff is returned. Past kMaxGroupDepth levels the walk stops without an error.
    for (size_t depth = 0; !frontier.empty() && depth < kMaxGroupDepth; ++depth) {
        std::vector<std::string> next;
        for (size_t i = 0; i < groups.size(); ++i) {
            if (taken[i]) continue;
            for (auto& m : members[i]) {
                if (std::any_of(frontier.begin(), frontier.end(),
                                [&](const std::string& f) { return sameName(f, m); })) {
                    taken[i] = true;
                    out.push_back(groups[i]);
                    next.push_back(groups[i]);
                    break;
                }
            }
        }
        if (!indirect) break;
        frontier = std::move(next);
    }
    return ERROR_SUCCESS;
}

std::string computerName() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || !host[0]) return "LOCALHOST";
    std::string name(host);
    // With no dot, find gives npos and the whole name is kept. "mailgateway-west01.lan" loses its
    // domain, is cut to 15 characters and becomes "MAILGATEWAY-WES".
    name = name.substr(0, name.find('.'));
    if (name.size() > kMaxComputerName) name.resize(kMaxComputerName);
    for (auto& c : name)
        if (c >= 'a' && c <= 'z') c = char(c - 32);
    return name;
}

} // namespace accounts
