/*
 * Tests account lookup, logon, group rules and password changes against an account store in a
 * temporary directory. The fixture points the store at a fresh path, creates the two mailbox
 * groups and adds one user, and each test then changes memberships or the policy and asks again.
 * The flag passed to userExists and logon decides whether the group rule applies on top of the
 * account itself.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/NtAccounts.h"
#include "platform/accounts/AccountStore.h"

namespace {

class NtAccountsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quillon-nt.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        ::setenv(kHiveEnvVar, (base_ + "/hive").c_str(), 1);
        // Reads policy_ through this at the time of the call, so a test can switch policy later by
        // assigning the field.
        nt_.setPolicySource([this] { return policy_; });
        // Needs the hive path set above, so that groups and user land in the temporary directory.
        nt_.createGroups();
        ASSERT_EQ(accounts::addUser("Walter", "pw"), NERR_Success);
    }
    void TearDown() override {
        // With an error code, a failed removal does not throw out of the clean-up.
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }
    std::string base_;
    uint32_t policy_ = 0;
    NtAccounts nt_;
};

} // namespace

TEST_F(NtAccountsTest, ServerNameIsThisComputer) {
    EXPECT_EQ(nt_.serverName(), "\\\\" + accounts::computerName());
    EXPECT_EQ(NtAccounts("box").serverName(), "\\\\box");
}

TEST_F(NtAccountsTest, CreateGroupsMakesBothAndIsQuietTheSecondTime) {
    std::string comment;
    ASSERT_TRUE(accounts::findGroup("HASMAILBOX", nullptr, &comment));
    EXPECT_EQ(comment, "Each member has his own mailbox");
    ASSERT_TRUE(accounts::findGroup("NOMAILBOX", nullptr, &comment));
    EXPECT_EQ(comment, "Each member has no mailbox");
    ASSERT_EQ(accounts::addMember("HASMAILBOX", "walter"), NERR_Success);
    // A second run must keep the existing group, so the member added just before is still found.
    nt_.createGroups();
    EXPECT_EQ(nt_.isInGroup("walter", "HASMAILBOX"), 1);
}

TEST_F(NtAccountsTest, PolicyZeroAdmitsAllButNoMailboxMembers) {
    EXPECT_TRUE(nt_.userExists("WALTER", true));
    EXPECT_TRUE(nt_.userExists("walter", false));
    EXPECT_FALSE(nt_.userExists("nobody", false));
    ASSERT_EQ(accounts::addMember("NOMAILBOX", "walter"), NERR_Success);
    EXPECT_FALSE(nt_.userExists("walter", true));
    EXPECT_TRUE(nt_.userExists("walter", false));
}

TEST_F(NtAccountsTest, PolicyOneAdmitsOnlyHasMailboxMembersNestedToo) {
    policy_ = 1;
    EXPECT_FALSE(nt_.userExists("walter", true));
    ASSERT_EQ(accounts::addGroup("Staff", ""), NERR_Success);
    ASSERT_EQ(accounts::addMember("Staff", "walter"), NERR_Success);
    // Walter is only in Staff, and Staff is in HASMAILBOX, so the checks below pass only if nested
    // groups are followed.
    ASSERT_EQ(accounts::addMember("HASMAILBOX", "Staff"), NERR_Success);
    EXPECT_EQ(nt_.isInGroup("walter", "hasmailbox"), 1);
    EXPECT_EQ(nt_.isInGroup("walter", "NOMAILBOX"), 0);
    EXPECT_EQ(nt_.isInGroup("nobody", "HASMAILBOX"), 0);
    EXPECT_TRUE(nt_.userExists("walter", true));
}

TEST_F(NtAccountsTest, LogonNeedsPasswordAndRule) {
    EXPECT_TRUE(nt_.logon("walter", "pw", true));
    // Passwords are case-sensitive, while account names are not.
    EXPECT_FALSE(nt_.logon("walter", "PW", false));
    EXPECT_FALSE(nt_.logon("nobody", "pw", false));
    ASSERT_EQ(accounts::addMember("NOMAILBOX", "walter"), NERR_Success);
    EXPECT_FALSE(nt_.logon("walter", "pw", true));
    EXPECT_TRUE(nt_.logon("walter", "pw", false));
}

TEST_F(NtAccountsTest, ListUsersKeepsTheArrayWhenThereIsNone) {
    StringArray names;
    nt_.listUsers(names);
    ASSERT_EQ(names.count(), 1);
    EXPECT_EQ(*names.get(0), "Walter");
    ASSERT_EQ(accounts::removeUser("walter"), NERR_Success);
    nt_.listUsers(names);
    EXPECT_EQ(names.count(), 1); // left as it was
}

TEST_F(NtAccountsTest, SetPasswordRefusesOverlongAndUnknown) {
    EXPECT_EQ(nt_.setPassword("walter", std::string(300, 'x')), -1);
    EXPECT_TRUE(nt_.logon("walter", "pw", false));
    // 256 characters is already too long, and a refusal leaves the old password working.
    EXPECT_EQ(nt_.setPassword("walter", std::string(256, 'x')), -1);
    EXPECT_EQ(nt_.setPassword("walter", "fresh"), 0);
    EXPECT_TRUE(nt_.logon("walter", "fresh", false));
    EXPECT_EQ(nt_.setPassword("nobody", "fresh"), -1);
}
