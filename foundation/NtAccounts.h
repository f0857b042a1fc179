// The server's view of the machine's local accounts: whether an account exists and
// may have a mailbox (the "HASMAILBOX" / "NOMAILBOX" rule under the account policy
// setting), whether its password is right, which accounts exist, and changing a
// password. Every failure of the account services counts as a refusal.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/ByteBuffer.h"

constexpr const char* kHasMailboxGroup = "HASMAILBOX";
constexpr const char* kNoMailboxGroup = "NOMAILBOX";
constexpr size_t kMaxNtPassword = 255; // 256 characters or more are refused
constexpr uint32_t kLocalGroupsPreferredLength = 65536;

class NtAccounts {
  public:
    // A blank computer name means this computer's.
    explicit NtAccounts(const std::string& computerName = std::string());

    // Adds both local groups; a group that exists, or any other failure, is ignored.
    void createGroups();
    // 1 when the user belongs to the group (directly or through a group), else 0.
    int32_t isInGroup(const std::string& user, const std::string& group);
    bool userExists(const std::string& user, bool applyRule);
    bool logon(const std::string& user, const std::string& password, bool applyRule);
    // Leaves the array as it is when there is no account or the call fails.
    void listUsers(StringArray& array);
    // 0 changed, -1 refused.
    int32_t setPassword(const std::string& user, const std::string& password);

    // Where the account policy setting is read ("SystemAccountPolicy"); 0 until set.
    void setPolicySource(std::function<uint32_t()> source);
    const std::string& serverName() const { return serverName_; }

  private:
    bool mailboxRule(const std::string& user);

    std::string serverName_; // "\\" + computer name
    std::u16string wideServerName_;
    std::function<uint32_t()> policy_;
};

// The process-wide instance, built on first use for this computer.
NtAccounts& ntAccounts();
