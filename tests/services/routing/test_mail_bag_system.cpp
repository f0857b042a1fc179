/*
 * Checks that the outgoing mail queue, the message table and the spool directory stay in step. A
 * store turns one envelope into a spool file, a message row with a reference count and a queue row
 * per recipient; a job is then taken and either requeued or finished. The count must match the
 * rows that hold the message, and when the last of them goes, the message row and its file go too.
 * Throughout, refCount answers -1 where there is no message row, 0 means success, and 1 means
 * there was nothing to act on.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "services/routing/MailBagSystem.h"
#include "tests/services/routing/MailStoreFixture.h"
#include "tier3/MailBox.h"

namespace {

using MailBag = MailStoreTest;

TEST_F(MailBag, StoresOnceWithOneRowAndOneHolderPerRecipient) {
    MessageId id;
    ASSERT_EQ(store("Subject: x\r\n\r\nbody\r\n.\r\n",
                    {{"a", "example.org"}, {"b", "example.org"}, {"c", "example.org"}}, 0, &id),
              0);
    EXPECT_EQ(messages_->refCount(id), 3);
    EXPECT_EQ(bag_->pendingCount(), 3);
    EXPECT_EQ(spoolFiles(), 1u);
}

// The envelope has a sender but no recipients. That is answered with 1 and leaves no queue row, so
// a caller can tell it from a stored message.
TEST_F(MailBag, NothingToStore) {
    Envelope env;
    env.setSender("joe", "example.net");
    EXPECT_EQ(bag_->storeMessage(env, {.notices = true}), 1);
    EXPECT_EQ(bag_->pendingCount(), 0);
}

TEST_F(MailBag, MissingSpoolFileIsRefused) {
    Envelope env;
    MessageId id = write(env, "x\r\n", {{"a", "example.org"}});
    // Removing the file between write and storeMessage leaves a valid id with no text behind it.
    // The refusal must leave neither a queue row nor a message row, which is why refCount is
    // checked for -1 and not for 0.
    ASSERT_EQ(id.deleteEml(), 0);
    EXPECT_EQ(bag_->storeMessage(env, {.notices = true}), MessageBag::kNoSpoolFile);
    EXPECT_EQ(bag_->pendingCount(), 0);
    EXPECT_EQ(messages_->refCount(id), -1);
}

// One header line and what the taken job must show for it. flagKept is needed because priority 4
// is both the result for a real value of 3 and the fallback; the kStorePriority bit tells the two
// apart.
struct PriorityCase {
    const char* header;
    int32_t priority;
    bool flagKept;
};

class MailBagPriority : public MailStoreTest, public ::testing::WithParamInterface<PriorityCase> {};

TEST_P(MailBagPriority, FromTheXPriorityHeader) {
    const PriorityCase& c = GetParam();
    std::string text = std::string("Subject: p\r\n") + c.header + "\r\n\r\nbody\r\n.\r\n";
    ASSERT_EQ(store(text, {{"a", "example.org"}}, MailBagSystem::kStorePriority), 0);
    RefPtr<DeliveryJob> job(new DeliveryJob);
    ASSERT_EQ(bag_->takeAny(*job), 0);
    EXPECT_EQ(job->priority, c.priority);
    EXPECT_EQ((job->headerFlags & MailBagSystem::kStorePriority) != 0, c.flagKept);
}

// A header value n from 1 to 5 becomes (n - 1) * 2, so 3 gives 4 and 5 gives 8, and text after the
// digit is ignored. 7 is out of range: it falls back to 4 and loses the flag instead of giving 12,
// as do a value without a number and a missing header.
INSTANTIATE_TEST_SUITE_P(Cases, MailBagPriority,
                         ::testing::Values(PriorityCase{"X-Priority: 1", 0, true},
                                           PriorityCase{"X-Priority: 2 (High)", 2, true},
                                           PriorityCase{"X-Priority:   3 (Normal)", 4, true},
                                           PriorityCase{"X-Priority: 5", 8, true},
                                           PriorityCase{"X-Priority: 7", 4, false},
                                           PriorityCase{"X-Priority: none", 4, false},
                                           PriorityCase{"X-Other: 1", 4, false}));

// Both stores ask for a receipt with kStoreReceipt, so the flag alone must not produce an address.
// getRecipient returns 0 either way and reports the difference through found; the display name
// "Joe" is dropped from the address.
TEST_F(MailBag, ReceiptAddressOnlyFromTheHeader) {
    MessageId with, without;
    ASSERT_EQ(store("Return-Receipt-To: Joe <r@example.net>\r\n\r\nb\r\n.\r\n", {{"a", "x.org"}},
                    MailBagSystem::kStoreReceipt, &with),
              0);
    ASSERT_EQ(store("Subject: none\r\n\r\nb\r\n.\r\n", {{"a", "x.org"}},
                    MailBagSystem::kStoreReceipt, &without),
              0);
    bool found = false;
    email address;
    ASSERT_EQ(messages_->getRecipient(with, found, address), 0);
    EXPECT_TRUE(found);
    EXPECT_EQ(address.text(), "r@example.net");
    ASSERT_EQ(messages_->getRecipient(without, found, address), 0);
    EXPECT_FALSE(found);
}

// The bad recipient stands between two good ones, so merely stopping at the failure could leave
// the row of the first behind. Queue rows, message row and spool file must all be gone afterwards.
TEST_F(MailBag, ARowThatCannotBeWrittenUndoesTheWholeStore) {
    const std::string tooLong(65, 'u'); // a valid address part wider than the field
    MessageId id;
    EXPECT_EQ(store("Subject: x\r\n\r\nbody\r\n.\r\n",
                    {{"a", "example.org"}, {tooLong, "example.org"}, {"c", "example.org"}}, 0, &id),
              -1);
    EXPECT_EQ(bag_->pendingCount(), 0);
    EXPECT_EQ(messages_->refCount(id), -1);
    EXPECT_EQ(spoolFiles(), 0u);
}

TEST_F(MailBag, FinishingTheLastHolderDeletesMessageAndSpool) {
    MessageId id;
    ASSERT_EQ(store("Subject: x\r\n\r\nbody\r\n.\r\n", {{"a", "x.org"}, {"b", "x.org"}}, 0, &id),
              0);
    // left is the number of holders after this pass: 1, then 0. On the second pass the expected
    // count is -1, not 0, because the message row goes with its last holder.
    for (int left = 1; left >= 0; --left) {
        RefPtr<DeliveryJob> job(new DeliveryJob);
        ASSERT_EQ(bag_->takeDue(*job), 0);
        EXPECT_EQ(job->messageId, id);
        EXPECT_EQ(job->sender.text(), "joe@example.net");
        EXPECT_EQ(bag_->finishEntry(*job), 0);
        EXPECT_EQ(bag_->pendingCount(), left);
        EXPECT_EQ(messages_->refCount(id), left ? left : -1);
    }
    EXPECT_EQ(spoolFiles(), 0u);
}

TEST_F(MailBag, RequeuedRowWaitsAgain) {
    ASSERT_EQ(store("S: x\r\n\r\nb\r\n.\r\n", {{"a", "x.org"}}), 0);
    RefPtr<DeliveryJob> job(new DeliveryJob);
    ASSERT_EQ(bag_->takeDue(*job), 0);
    RefPtr<DeliveryJob> none(new DeliveryJob);
    // The only row is out with a job, so it must not be handed out a second time before requeue or
    // finishEntry.
    EXPECT_EQ(bag_->takeDue(*none), 1);
    // The new retry count exists only in this job object until requeue writes it to the row, from
    // where the next take reads it.
    job->retries = 3;
    EXPECT_EQ(bag_->requeue(*job), 0);
    RefPtr<DeliveryJob> again(new DeliveryJob);
    ASSERT_EQ(bag_->takeDue(*again), 0);
    EXPECT_EQ(again->retries, 3u);
}

TEST_F(MailBag, QueueCopyAddsAHolderARowAndWakes) {
    MessageId id;
    ASSERT_EQ(store("S: x\r\n\r\nb\r\n.\r\n", {{"a", "x.org"}}, 0, &id), 0);
    int woken = 0;
    // The wake callback is set after the store, so woken counts the calls made by queueCopy alone.
    bag_->setWake([&] { ++woken; });
    EXPECT_EQ(bag_->queueCopy(email("fwd", "other.net"), id, 0, 2), 0);
    EXPECT_EQ(messages_->refCount(id), 2);
    EXPECT_EQ(bag_->pendingCount(), 2);
    EXPECT_EQ(woken, 1);
    // No message row has this id. The copy is refused with 1 and the waker stays silent, since no
    // row was added that it could find.
    EXPECT_EQ(bag_->queueCopy(email("fwd", "other.net"), MessageId(9, 9, 9), 0, 2), 1);
    EXPECT_EQ(woken, 1);
}

// What a crash can leave behind, put right at start: counts above and below the
// holders that exist, a message nobody holds, spool files without a row.
TEST_F(MailBag, TheStartRepairsWhatACrashLeftBehind) {
    MailBox boxes;
    ASSERT_EQ(boxes.createTable(), 0);
    // Builds a message whose recorded count is free to disagree with its holders. The true count
    // is queueRows + mailboxRows.
    auto message = [&](int32_t count, int queueRows, int mailboxRows) {
        Envelope env;
        const MessageId id = write(env, "Subject: s\r\n\r\nx\r\n.\r\n", {{"u", "example.org"}});
        EXPECT_EQ(
            messages_->add(id, count, email("joe", "example.net"), false, false, false, email(), 0),
            0);
        for (int i = 0; i < queueRows; ++i)
            EXPECT_EQ(queue_->enqueue(id, SendToList::kWaiting,
                                      email("u" + std::to_string(i), "example.org"),
                                      tableLocalTime(), 0, std::nullopt, 4),
                      0);
        for (int i = 0; i < mailboxRows; ++i)
            EXPECT_EQ(boxes.addEntry("box" + std::to_string(i), id, 0, 0), 0);
        return id;
    };
    // Recorded against real holders: 5 against 1 + 1 = 2, then 1 against 2 + 1 = 3, then 2 against
    // 2, then 1 against none.
    const MessageId tooHigh = message(5, 1, 1); // a holder's release never came
    const MessageId tooLow = message(1, 2, 1);  // a reference lost before its holder
    const MessageId right = message(2, 1, 1);
    const MessageId unheld = message(1, 0, 0); // its last holder went, not its row
    Envelope orphan;
    // Written but never added to the message table, so the file has no row that names it.
    const MessageId unnamed = write(orphan, "half a message", {{"a", "example.org"}});
    std::ofstream(dir_ + "B0123.EML") << "not a spool name";
    std::ofstream(dir_ + "notes.txt") << "not a spool file";

    MailBagSystem::Repair done;
    // The mailbox table is passed in so that its rows count as holders too; from the queue alone,
    // tooHigh would come out as 1.
    ASSERT_EQ(bag_->repairAfterCrash({{&boxes}}, done), 0);
    EXPECT_EQ(done.countsSet, 2);
    EXPECT_EQ(done.unheldRows, 1);
    EXPECT_EQ(done.orphanFiles, 1);
    EXPECT_EQ(messages_->refCount(tooHigh), 2);
    EXPECT_EQ(messages_->refCount(tooLow), 3);
    EXPECT_EQ(messages_->refCount(right), 2);
    EXPECT_EQ(messages_->refCount(unheld), -1);
    EXPECT_EQ(unheld.emlExists(), 0u);
    EXPECT_EQ(unnamed.emlExists(), 0u);
    EXPECT_GT(right.emlExists(), 0u);
    EXPECT_TRUE(std::filesystem::exists(dir_ + "B0123.EML"));
    EXPECT_TRUE(std::filesystem::exists(dir_ + "notes.txt"));
    EXPECT_EQ(spoolFiles(), 4u); // the three held messages and the name that is none

    // A second start finds nothing to repair.
    ASSERT_EQ(bag_->repairAfterCrash({{&boxes}}, done), 0);
    // done still holds 2, 1 and 1 from the first pass, so a sum of 0 also shows that the counters
    // are set afresh on each call.
    EXPECT_EQ(done.countsSet + done.unheldRows + done.orphanFiles, 0);
}

// A finished row goes before its reference, so a message with another holder keeps it.
TEST_F(MailBag, FinishingARowReleasesItsReferenceAfterTheRowIsGone) {
    MessageId id;
    ASSERT_EQ(store("Subject: x\r\n\r\nbody\r\n.\r\n", {{"a", "example.org"}, {"b", "example.org"}},
                    0, &id),
              0);
    RefPtr<DeliveryJob> job(new DeliveryJob);
    ASSERT_EQ(bag_->takeDue(*job), 0);
    ASSERT_EQ(bag_->finishEntry(*job), 0);
    EXPECT_EQ(messages_->refCount(id), 1);
    // The filter limits the count to this message. One row is left for the one reference left.
    EXPECT_EQ(queue_->countWhere(id.keyFilter()), 1);
}

} // namespace
