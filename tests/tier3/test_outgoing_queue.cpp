/*
 * Checks the outgoing mail queue, which keeps a table row for each pairing of a message and a
 * recipient, by driving it through its own calls and then reading the table file back. A row
 * starts as waiting (SENDSTATUS 0) through enqueue, and takeNext marks it as being sent (1) and
 * copies it into a job record. The job then reports back through setRetries or remove, which find
 * the row again by message id and stored recipient. A reset or a reopen turns rows being sent back
 * into waiting ones. The message bag shares in this, since dropping a bad row also releases a
 * reference held there.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/tier3/MailDirectoryFixture.h"
#include "tier3/DeliveryRecord.h"
#include "tier3/Envelope.h"
#include "tier3/MessageBag.h"
#include "tier3/OutgoingQueue.h"
#include "tier3/email.h"

namespace {

class OutgoingQueueTest : public MailDirectoryTest {
  protected:
    // The bag must exist before the queue, because the queue is built with a raw pointer to it and
    // does not own it.
    void SetUp() override {
        MailDirectoryTest::SetUp();
        messages_ = std::make_unique<MessageBag>();
        ASSERT_EQ(messages_->createTable(), 0);
        queue_ = std::make_unique<OutgoingQueueBase>(messages_.get());
        ASSERT_EQ(queue_->createTable(), 0);
    }
    void TearDown() override {
        // The queue goes before the bag it points to, and both are gone before the base class
        // tears down the mail directory.
        queue_.reset();
        messages_.reset();
        MailDirectoryTest::TearDown();
    }

    std::string listing() { return dbfreadListing(dir_ + "OutgoingQueue.DBF"); }
    // Adds up the two states used here, 0 for waiting and 1 for being sent, so a row with another
    // status would not be counted. Rows marked as deleted do not count either.
    int32_t rows() {
        return queue_->countWhere("SENDSTATUS=0") + queue_->countWhere("SENDSTATUS=1");
    }
    // A stored message with its spool file and holders references.
    MessageId storeMessage(uint32_t n, int32_t holders) {
        // The id takes up n, n+1 and n+2, so callers leave gaps between their values of n. The
        // drop test uses 100, 110 and 120 in its first pass.
        const MessageId id(n, n + 1, n + 2);
        // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
        // closed before the message is added.
        std::ofstream(id.emlPath()) << "Subject: s\r\n\r\nx\r\n";
        EXPECT_EQ(messages_->add(id, holders, email("joe", "example.net"), false, false, false,
                                 email(), 0),
                  0);
        return id;
    }
    // A row written as it stands, as an older or damaged file may hold it.
    void writeRawRow(const MessageId& id, const std::string& user, const std::string& host) {
        // Goes around enqueue, which refuses blank recipients and lower-cases names, so that a
        // test can plant a row enqueue would not write.
        ASSERT_EQ(
            runTableOperation(*queue_, -1,
                              [&](TableHandle& h) {
                                  // Failure is thrown, not asserted, because the gtest ASSERT
                                  // macros return void and this lambda has to return a value.
                                  if (int32_t rc = h.appendStart()) throwStorageError(rc);
                                  id.store(h, OutgoingQueueBase::MSGID1);
                                  h.setLong(OutgoingQueueBase::RETRIES, 0);
                                  h.setLong(OutgoingQueueBase::SENDSTATUS, 0);
                                  h.setString(OutgoingQueueBase::TOUSER, std::string_view(user));
                                  h.setString(OutgoingQueueBase::TOHOST, std::string_view(host));
                                  h.appendStored(true);
                                  return 0;
                              }),
            0);
    }
    // Flattens a job into one string so that a single comparison covers the id, both recipients
    // and the retry count, and a mismatch prints whole.
    static std::string taken(const DeliveryRecord& job) {
        return job.messageId.toHex() + " " + job.recipient.text() + " " +
               job.storedRecipient.text() + " " + std::to_string(job.retries);
    }

    std::unique_ptr<MessageBag> messages_;
    std::unique_ptr<OutgoingQueueBase> queue_;
};

TEST_F(OutgoingQueueTest, FieldLayoutAsDbfreadReadsIt) {
    // The id parts sit on the edges of a signed 32-bit field: 0x7fffffff is listed as 2147483647
    // and 0xffffffff as -1. The mixed case in the address shows that both halves are lower-cased
    // before they are stored.
    ASSERT_EQ(queue_->enqueue(MessageId(1, 0x7fffffff, 0xffffffff), email("Joe", "Example.COM")),
              0);
    const std::string header = "MSGID1:N:11\tMSGID2:N:11\tMSGID3:N:11\tRETRIES:N:11\t"
                               "SENDSTATUS:N:1\tTOUSER:C:64\tTOHOST:C:64\n";
    EXPECT_EQ(listing(), header + "1\t2147483647\t-1\t0\t0\tjoe\texample.com\ndeleted 0\n");

    DeliveryRecord job;
    ASSERT_EQ(queue_->takeNext(job), 0);
    // The job must be taken first, since setRetries looks for a row being sent. The second listing
    // therefore differs in two columns: RETRIES goes from 0 to 3 and SENDSTATUS from 0 to 1.
    job.retries = 3;
    ASSERT_EQ(queue_->setRetries(job), 0);
    EXPECT_EQ(listing(), header + "1\t2147483647\t-1\t3\t1\tjoe\texample.com\ndeleted 0\n");
}

TEST_F(OutgoingQueueTest, RecipientsThatCannotBeStoredAreRefused) {
    // TOUSER and TOHOST are 64 characters wide, so 65 is the shortest name that does not fit. It
    // is refused whole, not cut, as a cut name would address someone else.
    const std::string longPart(65, 'a');
    const std::vector<email> cases = {email(), email("", "example.com"), email("  ", "x.org"),
                                      email(longPart, "example.com"),
                                      email("joe", longPart + ".com")};
    for (const email& to : cases)
        EXPECT_EQ(queue_->enqueue(MessageId(1, 2, 3), to), OutgoingQueueBase::kNoRecipient)
            << to.user() << "@" << to.domain();
    EXPECT_EQ(rows(), 0);
}

// Rows are taken in table order, one each time; with none waiting the job is left as it was.
TEST_F(OutgoingQueueTest, TakesWaitingRowsInTableOrder) {
    const MessageId a(10, 11, 12), b(20, 21, 22);
    ASSERT_EQ(queue_->enqueue(a, email("Ann", "one.org")), 0);
    ASSERT_EQ(queue_->enqueue(a, email("bob", "Two.org")), 0);
    ASSERT_EQ(queue_->enqueue(b, email("ann", "one.org")), 0);
    EXPECT_EQ(queue_->countWaiting(), 3);

    const std::vector<std::string> expected = {
        a.toHex() + " ann@one.org ann@one.org 0",
        a.toHex() + " bob@two.org bob@two.org 0",
        b.toHex() + " ann@one.org ann@one.org 0",
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        DeliveryRecord job;
        ASSERT_EQ(queue_->takeNext(job), 0) << i;
        EXPECT_EQ(taken(job), expected[i]);
        // With three rows, the waiting count goes 2, 1, 0 as i goes 0, 1, 2.
        EXPECT_EQ(queue_->countWaiting(), static_cast<int32_t>(expected.size() - i - 1));
    }

    DeliveryRecord job;
    // Every field that taken() prints is given a value of its own, so even a partial write by the
    // failing call would show.
    job.messageId = MessageId(7, 7, 7);
    job.recipient = email("keep", "me.org");
    job.storedRecipient = email("stored", "me.org");
    job.retries = 9;
    const std::string before = taken(job);
    EXPECT_EQ(queue_->takeNext(job), 1);
    EXPECT_EQ(taken(job), before);
    // Taking only changes the status, so all three rows are still in the table.
    EXPECT_EQ(rows(), 3);
}

TEST_F(OutgoingQueueTest, RetriesAreKeptToSixteenBits) {
    ASSERT_EQ(queue_->enqueue(MessageId(1, 2, 3), email("a", "b.org")), 0);
    DeliveryRecord job;
    ASSERT_EQ(queue_->takeNext(job), 0);
    // 0x12345 needs 17 bits. The low 16 bits are 0x2345, and that is what comes back.
    job.retries = 0x12345;
    ASSERT_EQ(queue_->setRetries(job), 0);
    // takeNext only picks waiting rows, so the row has to be put back before its stored count can
    // be read through a second job.
    ASSERT_EQ(queue_->resetSendingLocked(), 0);
    DeliveryRecord again;
    ASSERT_EQ(queue_->takeNext(again), 0);
    EXPECT_EQ(again.retries, 0x2345u);
}

// A row being sent when the server stopped, or when a new sending pass begins, waits again.
TEST_F(OutgoingQueueTest, RowsLeftBeingSentWaitAgain) {
    struct Case {
        const char* name;
        bool restart;
    };
    for (const Case& c : {Case{"next start", true}, Case{"next pass", false}}) {
        SCOPED_TRACE(c.name);
        // Both cases queue the same ids and recipients, which relies on the table having been
        // emptied at the end of the previous pass.
        ASSERT_EQ(queue_->enqueue(MessageId(1, 2, 3), email("a", "b.org")), 0);
        ASSERT_EQ(queue_->enqueue(MessageId(4, 5, 6), email("c", "d.org")), 0);
        DeliveryRecord first, second, none;
        ASSERT_EQ(queue_->takeNext(first), 0);
        ASSERT_EQ(queue_->takeNext(second), 0);
        ASSERT_EQ(queue_->takeNext(none), 1);
        if (c.restart) {
            // A new object over the same file stands for a restart. It has not created the table
            // itself, so buildPath has to name the file before openAndPack opens it.
            queue_ = std::make_unique<OutgoingQueueBase>(messages_.get());
            queue_->buildPath();
            ASSERT_EQ(queue_->openAndPack(), 0);
        } else {
            ASSERT_EQ(queue_->resetSendingLocked(), 0);
        }
        EXPECT_EQ(queue_->countWaiting(), 2);
        DeliveryRecord again;
        ASSERT_EQ(queue_->takeNext(again), 0);
        // Putting rows back keeps their place and contents, so the job that was taken first comes
        // out first again with the same retry count.
        EXPECT_EQ(taken(again), taken(first));
        // One row has just been taken and the other still waits, so both filters are needed to
        // empty the table.
        for (const char* status : {"SENDSTATUS=0", "SENDSTATUS=1"})
            ASSERT_EQ(queue_->deleteAllWhere(status), 0);
    }
}

// A job finds its own row by message and the recipient the row named, whatever
// routing made of its current recipient; a waiting row is not a job's.
TEST_F(OutgoingQueueTest, SetRetriesAndRemoveFindTheJobsOwnRow) {
    const MessageId a(10, 11, 12), b(20, 21, 22);
    ASSERT_EQ(queue_->enqueue(a, email("ann", "one.org")), 0);
    ASSERT_EQ(queue_->enqueue(a, email("bob", "two.org")), 0);
    ASSERT_EQ(queue_->enqueue(b, email("bob", "two.org")), 0);
    ASSERT_EQ(queue_->enqueue(a, email("cid", "two.org")), 0);
    // Three takes for four rows: ann, bob and bob again are being sent, while the cid row stays
    // waiting for the checks below.
    DeliveryRecord jobs[3];
    for (DeliveryRecord& job : jobs)
        ASSERT_EQ(queue_->takeNext(job), 0);
    DeliveryRecord& bobA = jobs[1];
    bobA.recipient = email("elsewhere", "relay.net");
    bobA.retries = 5;
    ASSERT_EQ(queue_->setRetries(bobA), 0);
    const std::string header = "MSGID1:N:11\tMSGID2:N:11\tMSGID3:N:11\tRETRIES:N:11\t"
                               "SENDSTATUS:N:1\tTOUSER:C:64\tTOHOST:C:64\n";
    EXPECT_EQ(listing(), header + "10\t11\t12\t0\t1\tann\tone.org\n"
                                  "10\t11\t12\t5\t1\tbob\ttwo.org\n"
                                  "20\t21\t22\t0\t1\tbob\ttwo.org\n"
                                  "10\t11\t12\t0\t0\tcid\ttwo.org\n"
                                  "deleted 0\n");

    // This job matches the cid row in id and recipient, but that row has status 0. setRetries
    // therefore reports 1 and remove leaves the row in place.
    DeliveryRecord waiting;
    waiting.messageId = a;
    waiting.storedRecipient = email("cid", "two.org");
    EXPECT_EQ(queue_->setRetries(waiting), 1);
    DeliveryRecord unknown = bobA;
    unknown.storedRecipient = email("bob", "three.org");
    EXPECT_EQ(queue_->setRetries(unknown), 1);

    ASSERT_EQ(queue_->remove(bobA), 0);
    // Removing a row that is not there still gives 0, while setRetries gives 1 in that case. The
    // listing that follows shows one deleted record, since removal marks the record and does not
    // shrink the file.
    EXPECT_EQ(queue_->remove(bobA), 0); // gone already
    EXPECT_EQ(queue_->remove(waiting), 0);
    EXPECT_EQ(listing(), header + "10\t11\t12\t0\t1\tann\tone.org\n"
                                  "20\t21\t22\t0\t1\tbob\ttwo.org\n"
                                  "10\t11\t12\t0\t0\tcid\ttwo.org\n"
                                  "deleted 1\n");
}

// A row whose recipient can never be used goes with its reference, and the rows
// behind it are taken.
TEST_F(OutgoingQueueTest, UnusableRowsAreDroppedWithTheirReference) {
    struct Case {
        const char* user;
        const char* host;
    };
    // The three ways a recipient is unusable here: an empty user, a space inside the user, and a
    // control character in the host.
    const Case cases[] = {{"", "example.org"}, {"jo e", "example.org"}, {"joe", "bad\x01host"}};
    uint32_t n = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "@" + c.host);
        // With two holders, dropping the row lowers the count to 1 and the message stays. With one
        // holder the message goes as well: refCount gives -1 and its spool file is deleted.
        const MessageId shared = storeMessage(n, 2); // also held elsewhere
        const MessageId alone = storeMessage(n + 10, 1);
        const MessageId good = storeMessage(n + 20, 1);
        n += 100;
        writeRawRow(shared, c.user, c.host);
        writeRawRow(alone, c.user, c.host);
        ASSERT_EQ(queue_->enqueue(good, email("ok", "example.org")), 0);

        DeliveryRecord job;
        // One call has to pass both bad rows and return the good one behind them, so the caller
        // never sees a job for the bad rows.
        ASSERT_EQ(queue_->takeNext(job), 0);
        EXPECT_EQ(taken(job), good.toHex() + " ok@example.org ok@example.org 0");
        EXPECT_EQ(rows(), 1);
        EXPECT_EQ(messages_->refCount(shared), 1);
        EXPECT_EQ(messages_->refCount(alone), -1);
        EXPECT_EQ(alone.emlExists(), 0u);
        EXPECT_EQ(messages_->refCount(good), 1);
        // Clears the last row so that the next case, and the final takeNext after the loop, start
        // from an empty queue.
        ASSERT_EQ(queue_->remove(job), 0);
    }
    DeliveryRecord none;
    EXPECT_EQ(queue_->takeNext(none), 1);
}

} // namespace
