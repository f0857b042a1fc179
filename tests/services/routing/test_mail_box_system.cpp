/*
 * Exercises local mailboxes from user lookup and sign-in through delivery, forwarding and
 * redelivery to deletion and expiry. A user may be known by a row in the user table, by an account
 * in the account store, or by both, and group membership and policy decide for accounts that have
 * no row. Each test message starts with one queue row for a remote recipient, which holds one
 * reference; a delivery adds a mailbox row and normally a reference, and a deletion gives it back.
 * Many tests therefore compare refCount with the rows that should be left, down to a race between
 * several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/accounts/AccountStore.h"
#include "platform/kernel/Clock.h"
#include "services/routing/MailBoxSystem.h"
#include "tests/services/routing/MailStoreFixture.h"

namespace {

// Adds the user table, the mailbox table and the account groups to the mail store fixture, with a
// MailBoxSystem working on all of them.
class MailBoxSystemTest : public MailStoreTest {
  protected:
    void SetUp() override {
        // The base set-up has to run first, because the lines below use its dir_ and bag_.
        MailStoreTest::SetUp();
        ::setenv(kHiveEnvVar, (dir_ + "hive").c_str(), 1);
        // The casts give both pointers one type; without them the braced list would have no common
        // element type and the loop would not compile.
        for (GenericDatabase* t :
             {static_cast<GenericDatabase*>(&users_), static_cast<GenericDatabase*>(&boxes_)}) {
            t->buildPath();
            ASSERT_EQ(t->createTable(), 0);
        }
        // The policy, like the system flags below, is supplied by a callback that reads the
        // fixture's field, so a test can change the rule halfway through without building the
        // system again.
        nt_.setPolicySource([this] { return policy_; });
        nt_.createGroups();
        system_ = std::make_unique<MailBoxSystem>(&users_, &boxes_, bag_.get(), &nt_);
        system_->setSystemFlagsSource([this] { return systemFlags_; });
    }
    void addUser(const std::string& name, const std::string& password, uint32_t maxSize = 0,
                 uint32_t nt = 0, uint32_t flags = 0) {
        UserRecord r;
        r.user = name;
        if (!password.empty()) r.password = password;
        r.maxSize = maxSize;
        r.isNtAccount = nt;
        r.userFlag = flags;
        ASSERT_EQ(system_->addUser(r), 0);
    }
    // A stored message of bytes length queued for one remote recipient.
    MessageId message(size_t bytes) {
        Envelope env;
        MessageId id = write(env, std::string(bytes, 'x'), {{"far", "example.org"}});
        // The queue row for the remote recipient takes the first reference, so refCount is 1
        // before any mailbox delivery.
        EXPECT_EQ(bag_->storeMessage(env, {}), 0);
        return id;
    }
    // A job with nothing but its message id set, enough for deliver, which reports the outcome for
    // the recipient through principal().
    RefPtr<DeliveryJob> job(const MessageId& id) {
        RefPtr<DeliveryJob> j(new DeliveryJob);
        j->messageId = id;
        return j;
    }
    int32_t rows(const std::string& user) { return boxes_.countEntries(user); }

    // system_ holds plain pointers to these tables and to nt_. It is declared last, so it is
    // destroyed before them.
    UserBase users_;
    MailBox boxes_;
    NtAccounts nt_;
    // With policy_ 0 an account without a row has a mailbox unless it is in NOMAILBOX; with 1 it
    // has none unless it is in HASMAILBOX.
    uint32_t policy_ = 0, systemFlags_ = 0;
    std::unique_ptr<MailBoxSystem> system_;
};

} // namespace

// The kind is 0 for a plain row and for MAILER-DAEMON, 1 for a row marked as an account, and 2
// when there is no row. It is filled in even when the user turns out unknown: ghostrow gives 1 and
// nobody gives 2.
TEST_F(MailBoxSystemTest, KindsOfLocalUser) {
    addUser("ann", "pw");
    addUser("ntrow", "", 0, 1);
    // The account differs in case from its row "ntrow", so the lookup must match the two without
    // regard to case.
    ASSERT_EQ(accounts::addUser("NtRow", "x"), NERR_Success);
    ASSERT_EQ(accounts::addUser("acct", "x"), NERR_Success);
    addUser("ghostrow", "", 0, 1); // marked, but no such account
    struct Case {
        const char* name;
        int32_t known;
        int32_t kind;
    } cases[] = {
        {"ann", 0, 0},  {"ANN", 0, 0},      {"MAILER-DAEMON", 0, 0}, {"ntrow", 0, 1},
        {"acct", 0, 2}, {"ghostrow", 1, 1}, {"nobody", 1, 2},
    };
    for (auto& c : cases) {
        // Starting from -1 keeps a value left by the previous case from passing as this one's
        // result.
        int32_t kind = -1;
        uint32_t flags = 0;
        EXPECT_EQ(system_->lookupUser(std::string(c.name), kind, flags), c.known) << c.name;
        EXPECT_EQ(kind, c.kind) << c.name;
    }
    int32_t kind = 0;
    uint32_t flags = 0;
    EXPECT_EQ(system_->lookupUser(std::nullopt, kind, flags), 1);
    // The group rule decides for accounts without a row only.
    ASSERT_EQ(accounts::addMember("NOMAILBOX", "acct"), NERR_Success);
    ASSERT_EQ(accounts::addMember("NOMAILBOX", "ntrow"), NERR_Success);
    EXPECT_EQ(system_->lookupUser(std::string("acct"), kind, flags), 1);
    // ntrow is in the same group as acct but has a row, so the group does not shut it out.
    EXPECT_EQ(system_->lookupUser(std::string("ntrow"), kind, flags), 0);
    policy_ = 1;
    // Leaving NOMAILBOX is not enough under policy 1; acct is known again only after joining
    // HASMAILBOX.
    ASSERT_EQ(accounts::removeMember("NOMAILBOX", "acct"), NERR_Success);
    EXPECT_EQ(system_->lookupUser(std::string("acct"), kind, flags), 1);
    ASSERT_EQ(accounts::addMember("HASMAILBOX", "acct"), NERR_Success);
    EXPECT_EQ(system_->lookupUser(std::string("acct"), kind, flags), 0);
}

TEST_F(MailBoxSystemTest, AddUserRefusesAliasNames) {
    // The callback compares exactly with "sales" while the record says "Sales", so the name must
    // be lowered before the check. An alias and an existing user are both refused with 1.
    system_->setAliasCheck([](const std::string& n) { return n == "sales"; });
    UserRecord r;
    r.user = "Sales";
    EXPECT_EQ(system_->addUser(r), 1);
    r.user = "bob";
    EXPECT_EQ(system_->addUser(r), 0);
    EXPECT_EQ(system_->addUser(r), 1);
}

// The filler leaves 100000 - 99000 = 1000 bytes. A message of 1001 is refused and one of exactly
// 1000 fits, which brings the remaining quota to 0.
TEST_F(MailBoxSystemTest, DeliveryWithinTheQuota) {
    addUser("quinn", "pw", 100000);
    const MessageId filler = message(99000);
    ASSERT_EQ(system_->deliver("quinn", filler, *job(filler), true), 0);
    const MessageId big = message(1001), fits = message(1000);
    auto over = job(big);
    EXPECT_EQ(system_->deliver("quinn", big, *over, true), MailBoxSystem::kOverQuota);
    EXPECT_EQ(over->principal()->code, kStatusQuotaExceeded);
    EXPECT_EQ(messages_->refCount(big), 1); // only the queue row holds it
    EXPECT_EQ(system_->deliver("Quinn", fits, *job(fits), true), 0);
    EXPECT_EQ(messages_->refCount(fits), 2);
    EXPECT_EQ(rows("quinn"), 2);
    uint32_t remaining = 1, flags = 0;
    EXPECT_EQ(system_->remainingQuota("quinn", remaining, flags), 0);
    EXPECT_EQ(remaining, 0u);
    addUser("free", "pw");
    EXPECT_EQ(system_->remainingQuota("free", remaining, flags), 0);
    // A maxSize of 0 means no limit and is reported as the largest signed 32-bit value. An unknown
    // user gets the same answer with result 0, so this call cannot be used to test whether a user
    // exists.
    EXPECT_EQ(remaining, 0x7FFFFFFFu);
    EXPECT_EQ(system_->remainingQuota("nobody", remaining, flags), 0);
    EXPECT_EQ(remaining, 0x7FFFFFFFu);
}

// A disabled user is refused just like one that does not exist, with the same result and status
// code. Neither refusal may take a reference, so the count stays at the 1 of the queue row.
TEST_F(MailBoxSystemTest, UnknownOrDisabledUsersGetNothing) {
    addUser("off", "pw", 0, 0, kUserFlagDisabled);
    const MessageId id = message(10);
    for (const char* name : {"off", "nobody"}) {
        auto j = job(id);
        EXPECT_EQ(system_->deliver(name, id, *j, true), 1) << name;
        EXPECT_EQ(j->principal()->code, kStatusUserUnknown);
    }
    EXPECT_EQ(messages_->refCount(id), 1);
}

// walt has an account but no row, so policy_ alone decides. The count of 2 is the queue row plus
// the first delivery; the refused second one adds nothing.
TEST_F(MailBoxSystemTest, AccountOnlyUserGetsAMailboxUnderTheRule) {
    ASSERT_EQ(accounts::addUser("walt", "pw"), NERR_Success);
    const MessageId id = message(10);
    EXPECT_EQ(system_->deliver("walt", id, *job(id), true), 0);
    policy_ = 1;
    EXPECT_EQ(system_->deliver("walt", id, *job(id), true), 1);
    EXPECT_EQ(messages_->refCount(id), 2);
}

// User names match in any case, passwords only exactly. ntrow and acct are checked against the
// account store, since neither has a password in the user table.
TEST_F(MailBoxSystemTest, Authentication) {
    addUser("ann", "Secret");
    addUser("ntrow", "", 0, 1);
    ASSERT_EQ(accounts::addUser("ntrow", "ntpw"), NERR_Success);
    ASSERT_EQ(accounts::addUser("acct", "apw"), NERR_Success);
    struct Case {
        const char* user;
        const char* password;
        int32_t want;
    } cases[] = {
        {"ann", "Secret", 0}, {"ANN", "Secret", 0}, {"ann", "secret", 1}, {"ntrow", "ntpw", 0},
        {"ntrow", "x", 1},    {"acct", "apw", 0},   {"acct", "x", 1},     {"nobody", "x", 1},
    };
    for (auto& c : cases)
        EXPECT_EQ(system_->authenticate(std::string(c.user), c.password), c.want) << c.user;
    ASSERT_EQ(accounts::addMember("NOMAILBOX", "acct"), NERR_Success);
    ASSERT_EQ(accounts::addMember("NOMAILBOX", "ntrow"), NERR_Success);
    // The right password does not help an account that the group rule denies a mailbox, while
    // ntrow still signs in because of its row.
    EXPECT_EQ(system_->authenticate(std::string("acct"), "apw"), 1);
    EXPECT_EQ(system_->authenticate(std::string("ntrow"), "ntpw"), 0);
}

TEST_F(MailBoxSystemTest, PasswordChangesGoToTheAccountStoreOnlyWhenAsked) {
    addUser("ann", "old");
    addUser("ntrow", "", 0, 1);
    ASSERT_EQ(accounts::addUser("ntrow", "ntpw"), NERR_Success);
    ASSERT_EQ(accounts::addUser("acct", "apw"), NERR_Success);
    EXPECT_EQ(system_->setPassword(std::string("ann"), "new"), 0);
    EXPECT_EQ(system_->authenticate(std::string("ann"), "new"), 0);
    // A password of 33 characters is refused with its own code, so the caller can tell it from an
    // unknown user.
    EXPECT_EQ(system_->setPassword(std::string("ann"), std::string(33, 'x')), kUserValueTooLong);
    // While the system flag is off, a marked row answers 3 and an account without a row answers 1.
    // Once it is on, both changes reach the account store, as the sign-ins with the new passwords
    // show.
    EXPECT_EQ(system_->setPassword(std::string("ntrow"), "n2"), 3);
    EXPECT_EQ(system_->setPassword(std::string("acct"), "a2"), 1);
    systemFlags_ = MailBoxSystem::kSystemFlagNtPasswords;
    EXPECT_EQ(system_->setPassword(std::string("ntrow"), "n2"), 0);
    EXPECT_EQ(system_->authenticate(std::string("ntrow"), "n2"), 0);
    EXPECT_EQ(system_->setPassword(std::string("acct"), "a2"), 0);
    EXPECT_EQ(system_->authenticate(std::string("acct"), "a2"), 0);
    EXPECT_EQ(system_->setPassword(std::string("nobody"), "z"), 1);
}

// Only mode 2 with an address is kept here. Mode 3 is stored as 0 although an address is given,
// and mode 1 without an address becomes 0 too, which also ends the forwarding set before it.
TEST_F(MailBoxSystemTest, ForwardModeNeedsModeAndAddress) {
    addUser("fwd", "pw");
    int32_t mode = 0;
    uint32_t flags = 0;
    email got;
    email far("x", "far.example");
    EXPECT_EQ(system_->setForwardMode(std::string("fwd"), 3, far), 0);
    EXPECT_EQ(users_.GetForward(std::string("fwd"), mode, got, flags), 0);
    EXPECT_EQ(mode, 0);
    email again("x", "far.example");
    EXPECT_EQ(system_->setForwardMode(std::string("fwd"), 2, again), 0);
    EXPECT_EQ(users_.GetForward(std::string("fwd"), mode, got, flags), 0);
    EXPECT_EQ(mode, 2);
    EXPECT_EQ(got.text(), "x@far.example");
    email none;
    EXPECT_EQ(system_->setForwardMode(std::string("fwd"), 1, none), 0);
    EXPECT_EQ(users_.GetForward(std::string("fwd"), mode, got, flags), 0);
    EXPECT_EQ(mode, 0);
}

TEST_F(MailBoxSystemTest, DeletionReleasesOnlyWhatItDeleted) {
    addUser("del", "pw");
    const MessageId id = message(10);
    ASSERT_EQ(system_->deliver("del", id, *job(id), true), 0);
    EXPECT_EQ(messages_->refCount(id), 2);
    MailboxEntryList list;
    ASSERT_EQ(system_->getRecords("del", list), 0);
    ASSERT_EQ(list.count(), 1);
    EXPECT_TRUE(list[0].id == id);
    EXPECT_EQ(list[0].size, 10u);
    EXPECT_EQ(system_->deleteMessage(std::string("del"), id), 0);
    // The row is already gone, so the answer is 1 and no reference may be released. A second
    // release would take the count from 1 to 0 while the queue still needs the message.
    EXPECT_EQ(system_->deleteMessage(std::string("del"), id), 1);
    EXPECT_EQ(messages_->refCount(id), 1);
    EXPECT_EQ(system_->deleteMessage(std::nullopt, id), 0);
    // An empty mailbox is reported as 1, not as 0 with an empty list.
    EXPECT_EQ(system_->getRecords("del", list), 1);
}

// A session's deletions go in one pass: each row once, its reference released
// once, and a row that is gone already (expiry took it) counts as deleted.
TEST_F(MailBoxSystemTest, SessionDeletionsInOnePassCountGoneRowsAsDeleted) {
    addUser("one", "pw");
    addUser("other", "pw");
    const MessageId a = message(10), b = message(20), c = message(30);
    // a is delivered twice and so has two rows here. With the queue rows and the other user's
    // copy, the counts become 3 for a, 2 for b and 3 for c.
    for (const MessageId& id : {a, a, b, c})
        ASSERT_EQ(system_->deliver("one", id, *job(id), true), 0);
    ASSERT_EQ(system_->deliver("other", c, *job(c), true), 0);
    ASSERT_EQ(system_->deleteMessage(std::string("one"), b), 0); // gone before the session ends
    // A message held by this mailbox alone: its spool file goes once the rows have.
    MessageId only;
    {
        Envelope env;
        only = write(env, "only here", {{"one", "own.test"}});
        // Added with a count of 1 and no queue row, so the mailbox row will be its only holder.
        ASSERT_EQ(messages_->add(only, 1, email("s", "x.test"), false, false, false, email(), 0),
                  0);
    }
    // With false the new row takes over the reference given by add. With true the count would be
    // 2, and deleting the row would leave the message behind.
    ASSERT_EQ(system_->deliver("one", only, *job(only), false), 0);
    const MessageId never(1, 2, 3);
    std::vector<int32_t> results;
    // a is named twice for its two rows, b was deleted above, and never was not delivered at all.
    // All six report 0, but b must not be released a second time.
    ASSERT_EQ(system_->deleteMessages("one", {a, b, a, c, never, only}, results), 0);
    EXPECT_EQ(results, (std::vector<int32_t>{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(messages_->refCount(only), -1); // the row is gone at once
    // Spool files are removed in the background, so looking for the file before this call would
    // depend on timing.
    messages_->closeTable();                  // the stop removes what is still queued
    EXPECT_EQ(messages_->removalsPending(), 0u);
    EXPECT_FALSE(only.emlExists());
    EXPECT_TRUE(a.emlExists());
    EXPECT_EQ(rows("one"), 0);
    EXPECT_EQ(rows("other"), 1);
    EXPECT_EQ(messages_->refCount(a), 1); // its queue row is left
    EXPECT_EQ(messages_->refCount(b), 1);
    EXPECT_EQ(messages_->refCount(c), 2); // and the other user's row
}

TEST_F(MailBoxSystemTest, EmptyDeleteAndListUsers) {
    addUser("ed", "pw");
    addUser("flo", "pw");
    const MessageId a = message(10), b = message(20);
    ASSERT_EQ(system_->deliver("ed", a, *job(a), true), 0);
    ASSERT_EQ(system_->deliver("ed", b, *job(b), true), 0);
    ASSERT_EQ(system_->deliver("flo", a, *job(a), true), 0);
    ObjectArray users;
    ASSERT_EQ(system_->listUsers(users), 0);
    ASSERT_EQ(users.count(), 2);
    EXPECT_EQ(users.at<UserRecord>(0)->messageCount, 2u);
    EXPECT_EQ(users.at<UserRecord>(1)->messageCount, 1u);
    // a is held by the queue, ed and flo, so its count goes from 3 to 2 here and to 1 when flo is
    // deleted. b drops from 2 to 1.
    EXPECT_EQ(system_->emptyMailbox("ed"), 0);
    EXPECT_EQ(messages_->refCount(a), 2);
    EXPECT_EQ(messages_->refCount(b), 1);
    EXPECT_EQ(system_->deleteMailbox("flo"), 0);
    EXPECT_EQ(messages_->refCount(a), 1);
    int32_t kind = 0;
    uint32_t flags = 0;
    EXPECT_EQ(system_->lookupUser(std::string("flo"), kind, flags), 1);
    // Both mailboxes are empty by now, so this shows only that expiry with nothing to remove still
    // succeeds.
    EXPECT_EQ(system_->expireOldMail(0), 0);
}

TEST_F(MailBoxSystemTest, RedeliverQueuesEachMessageAndEmptiesTheMailbox) {
    addUser("red", "pw");
    const MessageId a = message(10);
    ASSERT_EQ(system_->deliver("red", a, *job(a), true), 0);
    ASSERT_EQ(system_->deliver("red", a, *job(a), true), 0);
    // With neither a stored forward nor a target there is nowhere to send, so the call answers 2
    // and must leave both rows in place.
    EXPECT_EQ(system_->redeliver(std::string("red"), email()), 2); // no forward, no target
    EXPECT_EQ(rows("red"), 2);
    const int32_t before = bag_->pendingCount();
    EXPECT_EQ(system_->redeliver(std::string("red"), email("new", "elsewhere.example")), 0);
    EXPECT_EQ(rows("red"), 0);
    // The mailbox holds the same message twice and each row is queued on its own, so two queue
    // rows are added, not one.
    EXPECT_EQ(bag_->pendingCount(), before + 2);
    EXPECT_EQ(messages_->refCount(a), 3); // the first queue row and two copies
    EXPECT_EQ(system_->redeliver(std::nullopt, email()), 1);
}

// POP3 sessions committing deletions race the dispatcher's expiry and an
// administrator emptying the box; every message keeps as many references as
// holders (its queue row and the mailbox rows left), so no spool file that a
// holder needs is gone.
TEST_F(MailBoxSystemTest, ExpiryRacingSessionDeletionsKeepsNeededSpoolFiles) {
    constexpr int kMessages = 16;
    // clock is declared before scoped and so outlives it; the scope ends before the clock it
    // installed is destroyed.
    kernel::ManualClock clock(2026, 1, 1);
    kernel::ScopedClock scoped(clock);
    addUser("pop", "pw");
    std::vector<MessageId> ids;
    for (int i = 0; i < kMessages; ++i) {
        // Message i is dated day 1 + i. On day 25 a limit of 16 days reaches back to day 9, so
        // indexes 0 to 7 are older.
        clock.set(2026, 1, 1 + i);
        const MessageId id = message(50);
        ASSERT_EQ(system_->deliver("pop", id, *job(id), true), 0);
        ASSERT_EQ(system_->deliver("pop", id, *job(id), true), 0);
        ids.push_back(id);
    }
    clock.set(2026, 1, 25); // rows of the first half are older than 16 days
    // The threads spin on this flag until all of them exist, so that their work overlaps instead
    // of running one after another.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            while (!go)
                std::this_thread::yield();
            // Steps of 2 from 0, 1 and 2 make the first and third thread both delete the even
            // indexes from 2 up, while expiry removes rows of the first half at the same time.
            for (int i = t; i < kMessages; i += 2)
                system_->deleteMessage(std::string("pop"), ids[size_t(i)]);
        });
    threads.emplace_back([&] {
        while (!go)
            std::this_thread::yield();
        system_->expireOldMail(16);
    });
    go = true;
    for (auto& t : threads)
        t.join();
    MailboxEntryList list;
    // The result is not checked, because the race may leave the mailbox empty, which is a valid
    // outcome.
    system_->getRecords("pop", list);
    for (const MessageId& id : ids) {
        // How many rows survive depends on the race, so the expected count is worked out from the
        // list: with one row left it is 2. The queue row keeps it at 1 or more, so the spool file
        // must exist in each case.
        int32_t held = 1; // the queue row of the remote recipient
        for (int32_t i = 0; i < list.count(); ++i)
            held += list[i].id == id ? 1 : 0;
        EXPECT_EQ(messages_->refCount(id), held) << id.toHex();
        EXPECT_TRUE(id.emlExists()) << id.toHex();
    }
}

// With the mailbox table gone, neither the quota nor the row can be had: the
// delivery fails as a system failure and leaves the message's count as it was.
TEST_F(MailBoxSystemTest, AnUnreadableMailboxFailsTheDeliveryAndKeepsTheCount) {
    addUser("capped", "pw", 100000);
    addUser("open", "pw");
    const MessageId id = message(10);
    boxes_.removeFiles();
    // capped has a limit, so its mailbox size is needed before a row is written; open has none and
    // fails at the row itself. Both must report a system failure, not an unknown user or a full
    // mailbox.
    for (const char* name : {"capped", "open"}) {
        auto j = job(id);
        EXPECT_EQ(system_->deliver(name, id, *j, true), -1) << name;
        EXPECT_EQ(j->principal()->code, kStatusSystemFailure) << name;
        EXPECT_EQ(messages_->refCount(id), 1) << name;
    }
}
