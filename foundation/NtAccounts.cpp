/*
 * Answers questions about local accounts and changes passwords through the NETAPI32 calls and
 * LogonUserA. The constructor settles the server name, whose wide form goes into the calls that
 * list users, look up groups and create groups. An account or group is found by fetching a list of
 * names and comparing each without regard to case. logon goes through userExists, which may
 * consult mailboxRule, and that picks a group by the policy and asks isInGroup.
 */
#include "foundation/NtAccounts.h"

#include <algorithm>

#include "foundation/TextUtils.h"
#include "platform/accounts/NetApi.h"

namespace {

struct MailboxGroup {
    const char* name;
    const char* comment;
};
constexpr MailboxGroup kGroups[] = {
    {kHasMailboxGroup, "Each member has his own mailbox"},
    {kNoMailboxGroup, "Each member has no mailbox"},
};

// The size test comes first because the loop indexes b by the length of a.
bool sameNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

// Frees a NETAPI32 buffer when it goes.
struct NetBuffer {
    uint8_t* data = nullptr;
    ~NetBuffer() {
        if (data) NetApiBufferFree(data);
    }
};

} // namespace

NtAccounts::NtAccounts(const std::string& computerName) {
    std::string name = computerName;
    if (isBlank(name)) {
        char buffer[MAX_COMPUTERNAME_LENGTH + 1] = {};
        DWORD size = sizeof buffer;
        // On success size holds the length without the terminating zero, so it can be used
        // directly as the string length.
        if (GetComputerNameA(buffer, &size)) name.assign(buffer, size);
    }
    if (name.size() > MAX_COMPUTERNAME_LENGTH) name.resize(MAX_COMPUTERNAME_LENGTH);
    serverName_ = "\\\\" + name;
    wideServerName_ = toWideString(serverName_);
}

void NtAccounts::setPolicySource(std::function<uint32_t()> source) {
    policy_ = std::move(source);
}

void NtAccounts::createGroups() {
    for (const auto& g : kGroups) {
        std::u16string name = dbcsToWide(g.name), comment = dbcsToWide(g.comment);
        // The record only points into name and comment, so both strings must outlive the call
        // below.
        LOCALGROUP_INFO_1 info{name.data(), comment.data()};
        DWORD parmErr = 0;
        NetLocalGroupAdd(wideServerName_.c_str(), 1, reinterpret_cast<const uint8_t*>(&info),
                         &parmErr);
    }
}

int32_t NtAccounts::isInGroup(const std::string& user, const std::string& group) {
    std::u16string wideUser = toWideString(user);
    NetBuffer buffer;
    DWORD read = 0, total = 0;
    if (NetUserGetLocalGroups(wideServerName_.c_str(), wideUser.c_str(), 0, LG_INCLUDE_INDIRECT,
                              &buffer.data, kLocalGroupsPreferredLength, &read,
                              &total) != NERR_Success)
        return 0;
    auto* info = reinterpret_cast<LOCALGROUP_USERS_INFO_0*>(buffer.data);
    // read is the number of records in the buffer, and the buffer is freed by NetBuffer on
    // whichever return is taken.
    for (DWORD i = 0; i < read; ++i)
        if (sameNoCase(toNarrowString(info[i].lgrui0_name), group)) return 1;
    return 0;
}

bool NtAccounts::mailboxRule(const std::string& user) {
    uint32_t policy = policy_ ? policy_() : 0;
    // A nonzero policy admits just the members of the first group; policy 0 admits a user unless
    // he is found in the second.
    if (policy != 0) return isInGroup(user, kHasMailboxGroup) == 1;
    return isInGroup(user, kNoMailboxGroup) == 0;
}

bool NtAccounts::userExists(const std::string& user, bool applyRule) {
    NetBuffer buffer;
    DWORD read = 0, total = 0;
    // MAX_PREFERRED_LENGTH asks for the whole list in one call, which is why no resume handle is
    // passed.
    if (NetUserEnum(wideServerName_.c_str(), 0, 0, &buffer.data, MAX_PREFERRED_LENGTH, &read,
                    &total, nullptr) != NERR_Success)
        return false;
    auto* info = reinterpret_cast<USER_INFO_0*>(buffer.data);
    bool found = false;
    for (DWORD i = 0; i < read && !found; ++i)
        found = sameNoCase(toNarrowString(info[i].usri0_name), user);
    if (!found) return false;
    return !applyRule || mailboxRule(user);
}

bool NtAccounts::logon(const std::string& user, const std::string& password, bool applyRule) {
    if (!userExists(user, applyRule)) return false;
    HTOKEN token = nullptr;
    if (!LogonUserA(user.c_str(), ".", password.c_str(), LOGON32_LOGON_SERVICE,
                    LOGON32_PROVIDER_DEFAULT, &token))
        return false;
    // Only the outcome of the logon matters, so the token is closed at once to avoid leaking a
    // handle per logon.
    CloseTokenHandle(token);
    return !applyRule || mailboxRule(user);
}

void NtAccounts::listUsers(StringArray& array) {
    NetBuffer buffer;
    DWORD read = 0, total = 0;
    if (NetUserEnum(wideServerName_.c_str(), 0, 0, &buffer.data, MAX_PREFERRED_LENGTH, &read,
                    &total, nullptr) != NERR_Success ||
        read == 0)
        return;
    auto* info = reinterpret_cast<USER_INFO_0*>(buffer.data);
    // Resizing waits until the call has succeeded with at least one name, which keeps the caller's
    // array intact otherwise.
    array.resize(static_cast<int32_t>(read));
    for (DWORD i = 0; i < read; ++i)
        array.set(static_cast<int32_t>(i), toNarrowString(info[i].usri0_name));
}

int32_t NtAccounts::setPassword(const std::string& user, const std::string& password) {
    if (password.size() > kMaxNtPassword) return -1;
    std::u16string widePassword = toWideString(password), wideUser = toWideString(user);
    USER_INFO_1003 info{widePassword.data()};
    DWORD parmErr = 0;
    NET_API_STATUS r = NetUserSetInfo(u"", wideUser.c_str(), 1003,
                                      reinterpret_cast<const uint8_t*>(&info), &parmErr);
    // The wide copy of the password is wiped after the call and not before, since info points into
    // it.
    std::fill(widePassword.begin(), widePassword.end(), u'\0');
    return r == NERR_Success ? 0 : -1;
}

NtAccounts& ntAccounts() {
    static NtAccounts instance;
    return instance;
}
