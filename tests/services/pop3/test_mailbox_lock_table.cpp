/*
 * Exercises a reference-counted lock table keyed by mailbox name, under a manual clock so that
 * login times can be checked exactly. tryLock() answers null when the caller has just taken the
 * lock and the present holder's lock when it has not, so EXPECT_FALSE marks a success here.
 * unlock() and clear() drop the table's own reference, while a lock already handed out stays
 * readable.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "services/pop3/MailboxLockTable.h"

namespace {

class LockTableTest : public ::testing::Test {
  protected:
    kernel::ManualClock clock{2026, 12, 18, 10, 30, 15};
    // Declared after the clock it refers to, so it is destroyed before it.
    kernel::ScopedClock scoped{clock};
    RefPtr<MailboxLockTable> table{new MailboxLockTable};
};

TEST_F(LockTableTest, SecondLoginSeesTheFirstLoginTime) {
    EXPECT_FALSE(table->tryLock("alice"));
    // 65000 ms take 10:30:15 to 10:31:20: the held lock still shows the first time, the retaken
    // one the second.
    clock.advance(65000);
    RefPtr<MailboxLock> held = table->tryLock("alice");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->name(), "alice");
    EXPECT_EQ(held->loginTime().hour, 10);
    EXPECT_EQ(held->loginTime().minute, 30);
    EXPECT_EQ(held->loginTime().second, 15);
    EXPECT_EQ(held->refCount(), 2); // the table's and ours

    EXPECT_TRUE(table->unlock("alice"));
    EXPECT_FALSE(table->tryLock("alice"));
    RefPtr<MailboxLock> again = table->find("alice");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->loginTime().minute, 31);
    EXPECT_EQ(again->loginTime().second, 20);
}

TEST_F(LockTableTest, UnlockAndClear) {
    EXPECT_FALSE(table->unlock("nobody"));
    EXPECT_FALSE(table->tryLock("a"));
    EXPECT_FALSE(table->tryLock("b"));
    table->clear();
    EXPECT_FALSE(table->unlock("a"));
    EXPECT_FALSE(table->find("b"));
    EXPECT_FALSE(table->tryLock("a"));
}

TEST_F(LockTableTest, NamesDifferingInCaseAreSeparate) {
    EXPECT_FALSE(table->tryLock("bob"));
    EXPECT_FALSE(table->tryLock("Bob"));
    EXPECT_TRUE(table->unlock("bob"));
    EXPECT_TRUE(table->find("Bob"));
    EXPECT_FALSE(table->find("bob"));
}

TEST_F(LockTableTest, HandedOutLockOutlivesItsEntryAndTheTable) {
    EXPECT_FALSE(table->tryLock("carol"));
    RefPtr<MailboxLock> held = table->find("carol");
    ASSERT_TRUE(held);
    EXPECT_TRUE(table->unlock("carol"));
    EXPECT_EQ(held->refCount(), 1);
    // Retaking the name makes a second lock; the one in held now belongs to this test alone.
    EXPECT_FALSE(table->tryLock("carol"));
    table.reset(); // final release clears and deletes the table
    EXPECT_EQ(held->name(), "carol");
}

TEST_F(LockTableTest, ConcurrentLoginsGetTheMailboxOnce) {
    constexpr int kThreads = 16, kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<int> winners{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                if (!table->tryLock("box")) ++winners;
            });
        for (auto& t : threads)
            t.join();
        ASSERT_EQ(winners.load(), 1) << "round " << round;
        // Frees the name for the next round; false here would mean that the winner left no entry.
        ASSERT_TRUE(table->unlock("box"));
    }
}

} // namespace
