/*
 * Exercises the user and group store both through its own functions and through the Windows-style
 * network and logon calls built on it. Each test points the store at a hive in a fresh temporary
 * directory, so accounts made in one test are not seen by the next. Small helpers turn the raw
 * buffers of the network calls into vectors of strings and free them. The tests then change
 * accounts by one route and check the result by another, for example adding a user directly and
 * logging on through LogonUserA.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/accounts/NetApi.h"

namespace {

// SetUp names the hive through an environment variable, so it has to run before the first call
// into the store. The variable counts for the whole process, and each test sets it anew.
class AccountStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quillon-accounts.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        ::setenv(kHiveEnvVar, (base_ + "/hive").c_str(), 1);
    }
    void TearDown() override {
        // The overload with an error code does not throw, so a failed clean-up can't end the test
        // run.
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }
    std::string base_;
};

// Widens byte by byte, which is right for plain ASCII names and does not decode UTF-8.
std::u16string w(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// Lists the accounts in a single call. The resume value starts at 7 so that its reset to 0 can be
// seen, and total equal to read shows that nothing was held back. The names point into the buffer,
// so they are copied out before it is freed.
std::vector<std::string> enumUsers() {
    uint8_t* buf = nullptr;
    DWORD read = 0, total = 0, resume = 7;
    EXPECT_EQ(NetUserEnum(nullptr, 0, 0, &buf, MAX_PREFERRED_LENGTH, &read, &total, &resume),
              NERR_Success);
    std::vector<std::string> out;
    auto* info = reinterpret_cast<USER_INFO_0*>(buf);
    for (DWORD i = 0; i < read; ++i) {
        std::u16string n(info[i].usri0_name);
        out.emplace_back(n.begin(), n.end());
    }
    EXPECT_EQ(total, read);
    EXPECT_EQ(resume, 0u);
    NetApiBufferFree(buf);
    return out;
}

// Returns the status and leaves the checking to the caller, since several tests expect a failure.
// read starts at 0, so a call that fails without setting it leaves out empty. pref is the buffer
// size the caller allows, and a tiny one provokes ERROR_MORE_DATA.
NET_API_STATUS localGroups(const std::string& user, DWORD flags, std::vector<std::string>& out,
                           DWORD pref = 65536) {
    uint8_t* buf = nullptr;
    DWORD read = 0, total = 0;
    std::u16string u = w(user);
    NET_API_STATUS r =
        NetUserGetLocalGroups(nullptr, u.c_str(), 0, flags, &buf, pref, &read, &total);
    out.clear();
    auto* info = reinterpret_cast<LOCALGROUP_USERS_INFO_0*>(buf);
    for (DWORD i = 0; i < read; ++i) {
        std::u16string n(info[i].lgrui0_name);
        out.emplace_back(n.begin(), n.end());
    }
    NetApiBufferFree(buf);
    return r;
}

// The domain "." stands for the local machine. A token exists only after a successful logon, and
// it is closed straight away because the tests need just the verdict.
bool logon(const std::string& user, const std::string& password, const char* domain = ".") {
    HTOKEN token = nullptr;
    BOOL ok = LogonUserA(user.c_str(), domain, password.c_str(), LOGON32_LOGON_SERVICE,
                         LOGON32_PROVIDER_DEFAULT, &token);
    if (ok) {
        EXPECT_TRUE(CloseTokenHandle(token));
    }
    return ok != 0;
}

} // namespace

// A name keeps the spelling it was created with, while adding, finding and removing ignore case.
// "ALICE" is therefore a duplicate of "Alice", and looking up "alice" returns "Alice".
TEST_F(AccountStoreTest, AccountsAddListRemoveCaseBlind) {
    EXPECT_EQ(accounts::addUser("Alice", "pw1"), NERR_Success);
    EXPECT_EQ(accounts::addUser("bob", "pw2"), NERR_Success);
    EXPECT_EQ(accounts::addUser("ALICE", "other"), NERR_UserExists);
    EXPECT_EQ(enumUsers(), (std::vector<std::string>{"Alice", "bob"}));
    std::string stored;
    EXPECT_TRUE(accounts::findUser("alice", &stored));
    EXPECT_EQ(stored, "Alice");
    EXPECT_EQ(accounts::removeUser("aLiCe"), NERR_Success);
    EXPECT_EQ(accounts::removeUser("alice"), NERR_UserNotFound);
    EXPECT_EQ(enumUsers(), (std::vector<std::string>{"bob"}));
}

TEST_F(AccountStoreTest, EmptyStoreEnumeratesNothing) {
    EXPECT_TRUE(enumUsers().empty());
}

TEST_F(AccountStoreTest, NamesAndPasswordsOutsideTheLimitsAreRefused) {
    // The longest name allowed: it is accepted below, and the same name with one more character is
    // refused.
    const std::string ok64(accounts::kMaxAccountName, 'a');
    struct Case {
        std::string name;
        NET_API_STATUS want;
    } cases[] = {
        {"", ERROR_INVALID_ACCOUNT_NAME},     {ok64 + "a", ERROR_INVALID_ACCOUNT_NAME},
        {"a\\b", ERROR_INVALID_ACCOUNT_NAME}, {"a/b", ERROR_INVALID_ACCOUNT_NAME},
        {"..", ERROR_INVALID_ACCOUNT_NAME},   {"a\tb", ERROR_INVALID_ACCOUNT_NAME},
        {"x<y", ERROR_INVALID_ACCOUNT_NAME},  {ok64, NERR_Success},
        {"john smith", NERR_Success},
    };
    // Each account is a registry key named after the user, and a backslash in such a name would
    // separate two keys. Slashes, control characters, "<" and a name of dots are refused as well,
    // while a space inside the name is fine.
    for (auto& c : cases)
        EXPECT_EQ(accounts::addUser(c.name, "pw"), c.want) << c.name;
    // The status code for a password that is too short also reports one that is too long. The
    // account must not be left behind half made, which the lookup below checks.
    EXPECT_EQ(accounts::addUser("long", std::string(accounts::kMaxPassword + 1, 'p')),
              NERR_PasswordTooShort);
    EXPECT_FALSE(accounts::findUser("long"));
}

// The password is compared with regard to case, the account name without. A null domain means the
// local machine, just as "." does, while any other domain fails even with the right password.
TEST_F(AccountStoreTest, PasswordsAreHashedAndCheckedExactly) {
    ASSERT_EQ(accounts::addUser("carol", "Secret"), NERR_Success);
    EXPECT_TRUE(logon("carol", "Secret"));
    EXPECT_TRUE(logon("CAROL", "Secret", nullptr));
    EXPECT_FALSE(logon("carol", "secret"));
    EXPECT_FALSE(logon("carol", ""));
    EXPECT_FALSE(logon("carol", "Secret", "OTHERDOMAIN"));
    EXPECT_FALSE(logon("nobody", "Secret"));
    // The clear text is nowhere in the hive.
    for (auto& e : std::filesystem::recursive_directory_iterator(base_)) {
        if (!e.is_regular_file()) continue;
        std::FILE* f = std::fopen(e.path().c_str(), "rb");
        ASSERT_NE(f, nullptr);
        std::string data(4096, '\0');
        data.resize(std::fread(data.data(), 1, data.size(), f));
        std::fclose(f);
        EXPECT_EQ(data.find("Secret"), std::string::npos) << e.path();
    }
}

// Two accounts with the same password must not have the same stored value, or the hive would show
// that the passwords are equal.
TEST_F(AccountStoreTest, EachAccountGetsItsOwnSalt) {
    ASSERT_EQ(accounts::addUser("u1", "same"), NERR_Success);
    ASSERT_EQ(accounts::addUser("u2", "same"), NERR_Success);
    auto readValue = [&](const std::string& u) {
        HKEY k = nullptr;
        EXPECT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE,
                              (std::string(accounts::kUsersKey) + "\\" + u).c_str(), &k),
                  ERROR_SUCCESS);
        std::vector<uint8_t> v(128);
        // The size goes in as the room available and comes back as the length stored. The vector
        // is then cut to that length, so that unused bytes don't enter the comparison.
        DWORD size = static_cast<DWORD>(v.size()), type = 0;
        EXPECT_EQ(RegQueryValueExA(k, "Password", nullptr, &type, v.data(), &size), ERROR_SUCCESS);
        RegCloseKey(k);
        v.resize(size);
        return v;
    };
    EXPECT_NE(readValue("u1"), readValue("u2"));
}

// The last argument creates the account with no password at all. That is not the same as an empty
// password, so a logon with "" fails too.
TEST_F(AccountStoreTest, AccountWithoutPasswordNeverLogsOn) {
    ASSERT_EQ(accounts::addUser("nopw", "", false), NERR_Success);
    EXPECT_FALSE(logon("nopw", ""));
    EXPECT_FALSE(logon("nopw", "x"));
}

TEST_F(AccountStoreTest, SetInfoChangesThePassword) {
    ASSERT_EQ(accounts::addUser("dave", "old"), NERR_Success);
    std::u16string pw = w("new"), user = w("Dave");
    // Level 1003 carries nothing but the new password. The structure holds a pointer into pw, so
    // the string has to stay alive and unchanged during the call.
    USER_INFO_1003 info{pw.data()};
    // Starts at a value other than 0, so that the call's reset to 0 can be seen.
    DWORD parm = 9;
    EXPECT_EQ(NetUserSetInfo(u"", user.c_str(), 1003, reinterpret_cast<uint8_t*>(&info), &parm),
              NERR_Success);
    EXPECT_EQ(parm, 0u);
    EXPECT_FALSE(logon("dave", "old"));
    EXPECT_TRUE(logon("dave", "new"));
    // 300 characters are over the limit. The refused change must leave the present password
    // working, as the logon below confirms.
    std::u16string longPw(300, u'x');
    info.usri1003_password = longPw.data();
    EXPECT_EQ(NetUserSetInfo(nullptr, user.c_str(), 1003, reinterpret_cast<uint8_t*>(&info), &parm),
              NERR_PasswordTooShort);
    EXPECT_TRUE(logon("dave", "new"));
    info.usri1003_password = pw.data();
    std::u16string ghost = w("ghost");
    EXPECT_EQ(
        NetUserSetInfo(nullptr, ghost.c_str(), 1003, reinterpret_cast<uint8_t*>(&info), nullptr),
        NERR_UserNotFound);
    // The same structure under a level that is not supported: the level is rejected, whatever the
    // buffer holds.
    EXPECT_EQ(NetUserSetInfo(nullptr, user.c_str(), 1, reinterpret_cast<uint8_t*>(&info), nullptr),
              ERROR_INVALID_LEVEL);
}

TEST_F(AccountStoreTest, OnlyTheLocalServerIsServed) {
    uint8_t* buf = nullptr;
    DWORD read = 0, total = 0;
    // The machine may be named explicitly, with two leading backslashes and in either case, with
    // the same effect as a null server name.
    std::u16string own = w("\\\\" + accounts::computerName());
    std::string lower = "\\\\" + accounts::computerName();
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::u16string ownLower = w(lower);
    EXPECT_EQ(NetUserEnum(own.c_str(), 0, 0, &buf, MAX_PREFERRED_LENGTH, &read, &total, nullptr),
              NERR_Success);
    NetApiBufferFree(buf);
    EXPECT_EQ(
        NetUserEnum(ownLower.c_str(), 0, 0, &buf, MAX_PREFERRED_LENGTH, &read, &total, nullptr),
        NERR_Success);
    NetApiBufferFree(buf);
    EXPECT_EQ(
        NetUserEnum(u"\\\\ELSEWHERE", 0, 0, &buf, MAX_PREFERRED_LENGTH, &read, &total, nullptr),
        NERR_InvalidComputer);
    // buf may still hold the address freed above, so this shows that a failing call sets it to
    // null and leaves no stale pointer for the caller to free again.
    EXPECT_EQ(buf, nullptr);
    EXPECT_LE(accounts::computerName().size(), MAX_COMPUTERNAME_LENGTH);
}

TEST_F(AccountStoreTest, LocalGroupsDirectAndNested) {
    LOCALGROUP_INFO_1 info{};
    std::u16string name = w("HASMAILBOX"), comment = w("Each member has his own mailbox");
    info.lgrpi1_name = name.data();
    info.lgrpi1_comment = comment.data();
    EXPECT_EQ(NetLocalGroupAdd(nullptr, 1, reinterpret_cast<uint8_t*>(&info), nullptr),
              NERR_Success);
    EXPECT_EQ(NetLocalGroupAdd(nullptr, 1, reinterpret_cast<uint8_t*>(&info), nullptr),
              ERROR_ALIAS_EXISTS);
    std::string stored, storedComment;
    ASSERT_TRUE(accounts::findGroup("hasmailbox", &stored, &storedComment));
    EXPECT_EQ(stored, "HASMAILBOX");
    EXPECT_EQ(storedComment, "Each member has his own mailbox");

    ASSERT_EQ(accounts::addUser("erin", "pw"), NERR_Success);
    ASSERT_EQ(accounts::addGroup("Staff", ""), NERR_Success);
    ASSERT_EQ(accounts::addGroup("Outer", ""), NERR_Success);
    // Users and groups share one set of names, compared without case, so neither can take a name
    // the other has.
    EXPECT_EQ(accounts::addGroup("erin", ""), NERR_UserExists);
    EXPECT_EQ(accounts::addUser("staff", "pw"), ERROR_ALIAS_EXISTS);
    EXPECT_EQ(accounts::addMember("Staff", "ERIN"), NERR_Success);
    EXPECT_EQ(accounts::addMember("staff", "erin"), ERROR_MEMBER_IN_ALIAS);
    EXPECT_EQ(accounts::addMember("HASMAILBOX", "Staff"), NERR_Success);
    EXPECT_EQ(accounts::addMember("Outer", "HASMAILBOX"), NERR_Success);
    // Staff is in HASMAILBOX, HASMAILBOX in Outer, and now Outer in Staff. A search that follows
    // memberships upwards must visit each group once, or it would not end.
    EXPECT_EQ(accounts::addMember("Staff", "Outer"), NERR_Success); // a cycle
    EXPECT_EQ(accounts::addMember("Staff", "ghost"), ERROR_NO_SUCH_MEMBER);
    EXPECT_EQ(accounts::addMember("Ghosts", "erin"), ERROR_NO_SUCH_ALIAS);

    std::vector<std::string> groups;
    EXPECT_EQ(localGroups("Erin", 0, groups), NERR_Success);
    EXPECT_EQ(groups, (std::vector<std::string>{"Staff"}));
    EXPECT_EQ(localGroups("erin", LG_INCLUDE_INDIRECT, groups), NERR_Success);
    // Direct groups come first, then the groups reached through them, one step further out each
    // time. The cycle does not list Staff twice.
    EXPECT_EQ(groups, (std::vector<std::string>{"Staff", "HASMAILBOX", "Outer"}));
    // One byte can't hold the answer, so the call reports more data and returns no entries instead
    // of a partial list.
    EXPECT_EQ(localGroups("erin", LG_INCLUDE_INDIRECT, groups, 1), ERROR_MORE_DATA);
    EXPECT_TRUE(groups.empty());
    EXPECT_EQ(localGroups("ghost", 0, groups), NERR_UserNotFound);

    EXPECT_EQ(accounts::removeMember("staff", "erin"), NERR_Success);
    EXPECT_EQ(accounts::removeMember("staff", "erin"), ERROR_MEMBER_NOT_IN_ALIAS);
    // erin reached HASMAILBOX and Outer only through Staff, so ending that one membership ends all
    // three.
    EXPECT_EQ(localGroups("erin", LG_INCLUDE_INDIRECT, groups), NERR_Success);
    EXPECT_TRUE(groups.empty());
}

// Memberships have to go together with the account. Otherwise a later account of the same name
// would inherit the groups, and with them the rights, of the old one.
TEST_F(AccountStoreTest, RemovingAnAccountEndsItsMemberships) {
    ASSERT_EQ(accounts::addUser("frank", "pw"), NERR_Success);
    ASSERT_EQ(accounts::addGroup("NOMAILBOX", "Each member has no mailbox"), NERR_Success);
    ASSERT_EQ(accounts::addMember("NOMAILBOX", "frank"), NERR_Success);
    ASSERT_EQ(accounts::removeUser("FRANK"), NERR_Success);
    std::vector<std::string> members;
    EXPECT_EQ(accounts::groupMembers("nomailbox", members), NERR_Success);
    EXPECT_TRUE(members.empty());
    // A new account of that name starts in no group.
    ASSERT_EQ(accounts::addUser("frank", "pw"), NERR_Success);
    std::vector<std::string> groups;
    EXPECT_EQ(localGroups("frank", LG_INCLUDE_INDIRECT, groups), NERR_Success);
    EXPECT_TRUE(groups.empty());
}

// Checking for the name and creating the account must act as one step. If two threads could both
// find the name free, more than one would report success.
TEST_F(AccountStoreTest, ConcurrentAddsOfOneNameLeaveOneAccount) {
    std::vector<std::thread> threads;
    std::atomic<int> won{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            if (accounts::addUser("race", "pw" + std::to_string(i)) == NERR_Success) ++won;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(won.load(), 1);
    // Four attempts under one name leave a single entry in the list as well, not just a single
    // success.
    EXPECT_EQ(enumUsers(), (std::vector<std::string>{"race"}));
}
