/*
 * Checks that the local mail service opens or creates its tables in the mail directory, applies
 * the account policy from the settings and expires old mailbox entries. The fixture writes the
 * settings to a test registry key, loads them into a mail system and only then opens the tables. A
 * manual clock stands in for the real one, so message ages are exact.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/accounts/AccountStore.h"
#include "platform/kernel/Clock.h"
#include "services/routing/LocalMail.h"
#include "services/server/MailSystem.h"
#include "tests/platform/registry/HiveFixture.h"

namespace {

constexpr const char* kInstanceKey = "SOFTWARE\\Tormac Workshop\\Quillon\\vh1";

class LocalMailTest : public HiveTest {
  protected:
    void SetUp() override {
        HiveTest::SetUp();
        dir_ = base_ + "/mail/";
        std::filesystem::create_directories(dir_);
        setMailDirectory(dir_);
        key_ = create(kInstanceKey);
        setText(key_, "DomainName", "example.com");
        // The values must be in the key before loadSettings reads it further down.
        setDword(key_, "SystemAccountPolicy", 1);
        setDword(key_, "MaxExpiryDay", 30);
        system_.loadSettings(key_);
        ASSERT_EQ(system_.openTables(), 0);
        nt_.createGroups();
    }
    void TearDown() override {
        // The directory setting outlives the fixture, so it is moved off this test's folder.
        setMailDirectory("./");
        HiveTest::TearDown();
    }
    std::string dir_;
    HKEY key_ = nullptr;
    kernel::ManualClock clock_{2026, 5, 1, 12};
    // This refers to clock_, which must therefore be declared first. Both stand before system_, so
    // the mail system is built and destroyed under the manual clock.
    kernel::ScopedClock scoped_{clock_};
    MailSystem system_;
    NtAccounts nt_;
};

} // namespace

TEST_F(LocalMailTest, OpensOrCreatesItsTablesAndFollowsTheSettings) {
    {
        // The inner scope destroys this object, so the second one has to open the existing files;
        // finding "ann" again shows that the row was kept.
        LocalMail local(system_.routingContext(), system_.messageBag(), nt_);
        ASSERT_EQ(local.openTables(), 0);
        EXPECT_TRUE(std::filesystem::exists(dir_ + "UserBase.DBF"));
        EXPECT_TRUE(std::filesystem::exists(dir_ + "MailBox.DBF"));
        UserRecord r;
        r.user = "ann";
        ASSERT_EQ(local.mailBoxes().addUser(r), 0);
    }
    LocalMail local(system_.routingContext(), system_.messageBag(), nt_);
    ASSERT_EQ(local.openTables(), 0);
    int32_t kind = 0;
    uint32_t flags = 0;
    EXPECT_EQ(local.mailBoxes().lookupUser(std::string("ann"), kind, flags), 0);

    // SystemAccountPolicy 1: an account needs HASMAILBOX.
    ASSERT_EQ(accounts::addUser("walt", "pw"), NERR_Success);
    // lookupUser returns 1 for a name without a mailbox and 0 for one that has it; joining the
    // group alone changes the answer.
    EXPECT_EQ(local.mailBoxes().lookupUser(std::string("walt"), kind, flags), 1);
    ASSERT_EQ(accounts::addMember("HASMAILBOX", "walt"), NERR_Success);
    EXPECT_EQ(local.mailBoxes().lookupUser(std::string("walt"), kind, flags), 0);
}

TEST_F(LocalMailTest, ExpiryFollowsMaxExpiryDay) {
    LocalMail local(system_.routingContext(), system_.messageBag(), nt_);
    ASSERT_EQ(local.openTables(), 0);
    MessageId old, fresh;
    for (MessageId* id : {&old, &fresh}) {
        id->generate(1);
        // A real spool file is needed, since the test checks that expiry deletes it.
        std::ofstream(id->emlPath(), std::ios::binary) << "x";
        ASSERT_EQ(
            system_.messageBag().add(*id, 1, email("a", "b"), false, false, false, email(), 0), 0);
    }
    // An entry is dated by the clock when it is added. On 1 May the first is 61 days old and the
    // second, from 20 April, 11 days; with MaxExpiryDay 30 only the first goes.
    clock_.set(2026, 3, 1);
    ASSERT_EQ(local.boxes().addEntry("ann", old, 0, 0), 0);
    clock_.set(2026, 4, 20);
    ASSERT_EQ(local.boxes().addEntry("ann", fresh, 0, 0), 0);
    clock_.set(2026, 5, 1);
    EXPECT_EQ(local.expireOldMail(), 0);
    EXPECT_FALSE(old.emlExists());
    EXPECT_TRUE(fresh.emlExists());
    EXPECT_EQ(local.boxes().countEntries("ann"), 1);
}
