#include <gtest/gtest.h>

#include "services/routing/MailboxEntryList.h"

namespace {

TEST(MailboxEntryList, AllocateReplacesAndZeroes) {
    MailboxEntryList list;
    EXPECT_EQ(list.count(), 0);
    ASSERT_TRUE(list.allocate(3));
    ASSERT_EQ(list.count(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(list[i].id.isZero());
        EXPECT_EQ(list[i].size, 0u);
        EXPECT_EQ(list[i].flags, 0u);
        EXPECT_EQ(list[i].deleted, 0);
    }
    list[1].id = MessageId(1, 2, 3);
    list[1].size = 99;
    list[1].deleted = 1;

    ASSERT_TRUE(list.allocate(2)); // the old entries go first
    ASSERT_EQ(list.count(), 2);
    EXPECT_TRUE(list[1].id.isZero());
    EXPECT_EQ(list[1].size, 0u);
    EXPECT_EQ(list[1].deleted, 0);

    EXPECT_TRUE(list.allocate(0));
    EXPECT_EQ(list.count(), 0);
    EXPECT_FALSE(list.allocate(-1));
    EXPECT_EQ(list.count(), 0);
}

TEST(MailboxEntryList, DeletedMarksAndClear) {
    MailboxEntryList list;
    ASSERT_TRUE(list.allocate(4));
    list[0].deleted = 1;
    list[3].deleted = 1;
    list[3].flags = MailboxEntry::kFlagAddTo;
    list.clearDeletedMarks();
    for (int i = 0; i < list.count(); ++i)
        EXPECT_EQ(list[i].deleted, 0);
    EXPECT_EQ(list[3].flags, MailboxEntry::kFlagAddTo);
    list.clear();
    EXPECT_EQ(list.count(), 0);
}

} // namespace
