// The machine's local accounts and local groups, kept in a registry key of their
// own (HKEY_LOCAL_MACHINE\SAM\Accounts). Passwords are stored only as salted
// PBKDF2-HMAC-SHA256 hashes and checked in constant time. Results are Windows
// network error numbers (0 done); nothing throws. Names are case-blind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/Registry.h"

using NET_API_STATUS = DWORD;

constexpr NET_API_STATUS NERR_Success = 0;
constexpr NET_API_STATUS ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr NET_API_STATUS ERROR_INVALID_LEVEL = 124;
constexpr NET_API_STATUS ERROR_INVALID_ACCOUNT_NAME = 1315;
constexpr NET_API_STATUS ERROR_LOGON_FAILURE = 1326;
constexpr NET_API_STATUS ERROR_NO_SUCH_ALIAS = 1376;
constexpr NET_API_STATUS ERROR_MEMBER_NOT_IN_ALIAS = 1377;
constexpr NET_API_STATUS ERROR_MEMBER_IN_ALIAS = 1378;
constexpr NET_API_STATUS ERROR_ALIAS_EXISTS = 1379;
constexpr NET_API_STATUS ERROR_NO_SUCH_MEMBER = 1387;
constexpr NET_API_STATUS NERR_UserNotFound = 2221;
constexpr NET_API_STATUS NERR_UserExists = 2224;
constexpr NET_API_STATUS NERR_PasswordTooShort = 2245; // also: too long for the policy
constexpr NET_API_STATUS NERR_InvalidComputer = 2351;

namespace accounts {

// Where the store lives, below HKEY_LOCAL_MACHINE.
constexpr const char* kStoreKey = "SAM\\Accounts";
constexpr const char* kUsersKey = "SAM\\Accounts\\Users";
constexpr const char* kGroupsKey = "SAM\\Accounts\\Groups";

constexpr size_t kMaxAccountName = 64; // bytes; longer names are refused
constexpr size_t kMaxPassword = 255;   // bytes; longer passwords are refused
constexpr size_t kMaxComment = 256;    // bytes of a group's comment
constexpr uint32_t kPbkdf2Iterations = 100000;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;

// A name the store can hold: 1 to kMaxAccountName bytes above 0x1F, not only dots
// and blanks, none of " / \ [ ] : ; | = , + * ? < >.
bool validName(std::string_view name);

// Accounts. addUser with hasPassword false makes an account that no password opens.
NET_API_STATUS addUser(const std::string& name, const std::string& password,
                       bool hasPassword = true);
// Removes the account and every group membership it had.
NET_API_STATUS removeUser(const std::string& name);
NET_API_STATUS setPassword(const std::string& name, const std::string& password);
// The account's name in its stored case; false when there is none.
bool findUser(const std::string& name, std::string* storedName = nullptr);
NET_API_STATUS listUsers(std::vector<std::string>& names);
// NERR_Success when the account exists and the password is its password;
// ERROR_LOGON_FAILURE otherwise (an unknown account costs the same time).
NET_API_STATUS checkPassword(const std::string& name, const std::string& password);

// Local groups; a member is an account or another group.
NET_API_STATUS addGroup(const std::string& name, const std::string& comment);
NET_API_STATUS removeGroup(const std::string& name);
bool findGroup(const std::string& name, std::string* storedName = nullptr,
               std::string* comment = nullptr);
NET_API_STATUS listGroups(std::vector<std::string>& names);
NET_API_STATUS addMember(const std::string& group, const std::string& member);
NET_API_STATUS removeMember(const std::string& group, const std::string& member);
NET_API_STATUS groupMembers(const std::string& group, std::vector<std::string>& members);
// The groups that hold the account (or group) directly; with indirect also the
// groups that hold one of those, at any depth.
NET_API_STATUS groupsOf(const std::string& name, bool indirect, std::vector<std::string>& groups);

// This computer's NetBIOS-style name: the first label of the host name, upper
// case, at most 15 characters.
std::string computerName();

} // namespace accounts
