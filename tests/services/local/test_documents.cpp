/*
 * Follows a document from the mail that fills it to the copies sent out from it. Mail to the
 * prefix and a document's name replaces its text through onMessage, and sendDocument queues a new
 * message made of fresh head lines and the stored text. Stored texts are shared by reference
 * count, so most tests compare three things: the id the document holds, the count kept for that id
 * and the file on disk. The last ones cover lost texts, the trace log and the repair after a
 * crash.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Trace.h"
#include "tests/services/local/LocalServicesFixture.h"

namespace {

const email kJoe("joe", "example.net");
const email kAnn("ann", kOwnDomain);
// The first four lines and the To line are there to show which lines storing removes; Subject,
// MIME-Version and the body have to remain.
const std::string kPriceText = "From: <joe@example.net>\r\n"
                               "To: <doc-price@own.example>\r\n"
                               "Date: Mon, 1 Jun 2026 10:00:00 +0000\r\n"
                               "Message-ID: <1@example.net>\r\n"
                               "Subject: Price list\r\n"
                               "MIME-Version: 1.0\r\n"
                               "\r\n"
                               "Apples 3\r\n"
                               ".\r\n";
// What the document keeps of kPriceText: the lines that named the sender go.
const std::string kPriceStored = "Subject: Price list\r\n"
                                 "MIME-Version: 1.0\r\n"
                                 "\r\n"
                                 "Apples 3\r\n"
                                 ".\r\n";

using DocumentsTest = LocalServicesTest;

TEST_F(DocumentsTest, DocumentAddressesByPrefix) {
    ASSERT_EQ(documents_->addDocument(std::string("Price"), {}), 0); // stored as "price"
    // The local part must be the prefix, in the same case, followed by the whole name of a
    // document. With "d" the rest of "dprice" is "price", which exists, while "doc-prices" leaves
    // "prices", which does not. An empty prefix makes the bare name the address, and then
    // "doc-price" is no longer one.
    struct Case {
        const char* prefix;
        const char* local;
        int32_t want;
    } cases[] = {
        {"doc-", "doc-price", 0},  {"doc-", "doc-", 1},
        {"doc-", "doc", 1},        {"doc-", "", 1},
        {"doc-", "doc-prices", 1}, {"doc-", "doc-none", 1},
        {"doc-", "price", 1},      {"doc-", "xdoc-price", 1},
        {"", "price", 0},          {"", "", 1},
        {"", "doc-price", 1},      {"Doc-", "doc-price", 1},
        {"DOC-", "doc-price", 1},  {"d", "dprice", 0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(documents_->setPrefix(c.prefix), 0);
        // Asking about an address and delivering to it have to agree, so the same expected value
        // is used for both.
        EXPECT_EQ(documents_->isDocumentAddress(c.local), c.want)
            << "[" << c.prefix << "] " << c.local;
        if (!*c.local) continue; // no mail reaches an empty name
        MessageId before, after;
        ASSERT_EQ(documents_->getDocument(std::string("price"), before), 0);
        EXPECT_EQ(documents_->onMessage(*mail(c.local, kJoe, kPriceText)), c.want)
            << "[" << c.prefix << "] " << c.local;
        ASSERT_EQ(documents_->getDocument(std::string("price"), after), 0);
        // The stored id changes exactly when the mail was accepted. In the first case the document
        // has no text yet, so the id before it is zero.
        EXPECT_EQ(after == before, c.want != 0) << "[" << c.prefix << "] " << c.local;
    }
    // Each replacement dropped the text before it.
    std::vector<std::pair<MessageId, int32_t>> rows;
    ASSERT_EQ(messages_->listCounts(rows), 0);
    // Three cases were accepted: "doc-price", "price" under the empty prefix, and "dprice". One
    // row left means that the two earlier texts were released.
    EXPECT_EQ(rows.size(), 1u);
    MessageId id;
    ASSERT_EQ(documents_->getDocument(std::string("price"), id), 0);
    EXPECT_EQ(readSpool(id), kPriceStored);
}

TEST_F(DocumentsTest, APrefixIsNeverCut) {
    ASSERT_EQ(documents_->addDocument(std::string("price"), {}), 0);
    const std::string longest(DocumentSystem::kMaxPrefix, 'p');
    ASSERT_EQ(documents_->setPrefix(longest), 0);
    EXPECT_EQ(documents_->isDocumentAddress(longest + "price"), 0);
    // One more would make the name's first letter part of the prefix, or cut it.
    EXPECT_EQ(documents_->setPrefix(longest + "p"), 1);
    EXPECT_EQ(documents_->prefix(), longest);
    EXPECT_EQ(documents_->isDocumentAddress(longest + "price"), 0);

    // Closed, no name is a document address, not even one equal to a document's.
    documents_->closeAddresses();
    for (const std::string& local : {std::string("price"), longest + "price", std::string()})
        EXPECT_EQ(documents_->isDocumentAddress(local), 1) << local;
    EXPECT_EQ(documents_->onMessage(*mail("price", kJoe, kPriceText)), 1);
    ASSERT_EQ(documents_->setPrefix("  "), 0); // blank: empty
    EXPECT_EQ(documents_->isDocumentAddress("price"), 0);
}

TEST_F(DocumentsTest, OnlyAcceptedSendersReplaceADocument) {
    ASSERT_EQ(documents_->addDocument(std::string("price"), {}), 0);
    // Counts the calls to the sender check, so that the order of the checks can be seen: the
    // document name first, then the sender.
    int32_t asked = 0;
    documents_->setSenderCheck([&asked](const email& sender) {
        ++asked;
        return sender.equals(kAnn);
    });
    // Mail to a name that is no document never asks about its sender (a look-up
    // that may go to the DNS for every delivery).
    for (const char* local : {"doc-none", "price", "joe"})
        EXPECT_EQ(documents_->onMessage(*mail(local, kJoe, kPriceText)), 1) << local;
    EXPECT_EQ(asked, 0);
    // Taken after the mails above, whose spool files would otherwise be counted.
    const size_t before = spoolFiles();
    for (const email& sender : {kJoe, email()})
        EXPECT_EQ(documents_->onMessage(*mail("doc-price", sender, kPriceText)), 1)
            << sender.text();
    MessageId id;
    ASSERT_EQ(documents_->getDocument(std::string("price"), id), 0);
    // A refused mail leaves the document as it was, here still without a text, and stores no
    // message that would then have to be released.
    EXPECT_TRUE(id.isZero());
    EXPECT_EQ(spoolFiles() - before, 2u); // the two postings only
    std::vector<std::pair<MessageId, int32_t>> rows;
    ASSERT_EQ(messages_->listCounts(rows), 0);
    EXPECT_TRUE(rows.empty());

    EXPECT_EQ(documents_->onMessage(*mail("doc-price", kAnn, kPriceText)), 0);
    ASSERT_EQ(documents_->getDocument(std::string("price"), id), 0);
    EXPECT_FALSE(id.isZero());
    // Once for joe, once for the empty sender and once for ann; the three mails to names that are
    // no document added nothing.
    EXPECT_EQ(asked, 3);
}

TEST_F(DocumentsTest, ReplacingTwiceKeepsOneStoredMessage) {
    const MessageId first = document("price", kPriceText);
    ASSERT_FALSE(first.isZero());
    // The document is the single holder of its text. The posting that brought it has its own
    // message and adds no reference here.
    EXPECT_EQ(messages_->refCount(first), 1);
    ASSERT_GT(first.emlExists(), 0u);

    // 0x3F: every bit up to To; Message-ID, Return-Receipt-To and To are dropped.
    RefPtr<DeliveryJob> job =
        mail("doc-price", kJoe, "Subject: New prices\r\n\r\nPears 4\r\n.\r\n", 0x3F);
    ASSERT_EQ(documents_->onMessage(*job), 0);
    MessageId second;
    ASSERT_EQ(documents_->getDocument(std::string("price"), second), 0);
    ASSERT_FALSE(second == first);
    // A count of -1 means there is no row for the id. Both the row and the file of the first text
    // are gone once nothing holds them.
    EXPECT_EQ(messages_->refCount(first), -1);
    EXPECT_EQ(first.emlExists(), 0u);
    EXPECT_EQ(messages_->refCount(second), 1);
    std::vector<std::pair<MessageId, int32_t>> rows;
    ASSERT_EQ(messages_->listCounts(rows), 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].first, second);

    // Only the id is filled in; load finds the row by it and supplies the flags and the sender.
    DeliveryJob stored;
    stored.messageId = second;
    ASSERT_EQ(messages_->load(stored), 0);
    // The bits of the three dropped lines add up to 0x29, and 0x3F without them is 0x16. The flags
    // have to describe the text as stored, not as it arrived.
    EXPECT_EQ(stored.headerFlags, 0x16u);
    EXPECT_TRUE(stored.sender.equals(kJoe));
    EXPECT_EQ(readSpool(second), "Subject: New prices\r\n\r\nPears 4\r\n.\r\n");

    // Deleting the document drops its text with it.
    ASSERT_EQ(documents_->deleteDocument(std::string("price")), 0);
    EXPECT_EQ(messages_->refCount(second), -1);
    EXPECT_EQ(second.emlExists(), 0u);
    EXPECT_EQ(documents_->deleteDocument(std::string("price")), 1);
}

TEST_F(DocumentsTest, ACopyIsTheHeadLinesThenTheStoredLines) {
    const MessageId doc = document("price", kPriceText);
    ASSERT_EQ(documents_->sendDocument("price", kAnn, kJoe), 0);
    // Its reference for the copy is given back.
    EXPECT_EQ(messages_->refCount(doc), 1);
    std::vector<Copy> copies = takeCopies();
    ASSERT_EQ(copies.size(), 1u);
    const DeliveryJob& job = *copies[0].job;
    EXPECT_TRUE(job.recipient.equals(kJoe));
    EXPECT_TRUE(job.sender.equals(kAnn));
    EXPECT_EQ(job.headerFlags & 0x20, 0x20u);
    const std::string& text = copies[0].text;
    // Guards the subtraction below: with a shorter text the unsigned difference would wrap and
    // substr would throw.
    ASSERT_GT(text.size(), kPriceStored.size());
    EXPECT_EQ(text.substr(text.size() - kPriceStored.size()), kPriceStored) << text;

    std::vector<std::string> lines;
    const std::string head = text.substr(0, text.size() - kPriceStored.size());
    // Cuts the head into lines without their line ends. Stepping over end by 2 skips the CR and
    // LF, and a last line without them fails the test instead of being lost.
    for (size_t at = 0; at < head.size();) {
        const size_t end = head.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << head;
        lines.push_back(head.substr(at, end - at));
        at = end + 2;
    }
    // The copy's own id, not the document's: each copy is a new message and names itself in both
    // the Received and the Message-ID lines.
    const std::string id = job.messageId.toHex();
    const std::vector<std::string> starts = {
        "Received: From own.example by ",
        "          with Quillon/NT RV0415",
        "          msgid " + id + " ; ",
        "Message-ID: <" + id + "@",
        "Date: ",
        "From: <ann@own.example>",
        "To: <joe@example.net>",
        "Auto-Submitted: auto-replied",
    };
    ASSERT_EQ(lines.size(), starts.size()) << head;
    // Only the beginnings are compared, because the host, the id's right side and the date differ
    // between runs.
    for (size_t i = 0; i < starts.size(); ++i)
        EXPECT_EQ(lines[i].substr(0, starts[i].size()), starts[i]) << lines[i];
    // These three lines have no changing part, so nothing may follow the expected text.
    EXPECT_EQ(lines[5], starts[5]);
    EXPECT_EQ(lines[6], starts[6]);
    EXPECT_EQ(lines[7], starts[7]);
}

// A replacement while a copy is being written neither takes the text away from it
// nor leaves the old text behind afterwards.
class ReplacingDocuments : public DocumentSystem {
  public:
    using DocumentSystem::DocumentSystem;
    // Runs the hook at the point where sendDocument has already chosen the text and taken its
    // reference, but nothing has been copied. A replacement from another delivery could fall into
    // this gap.
    int32_t copyDocument(const MessageId& document, MessageFile& copy, const email& from,
                         const email& to, uint32_t& headerFlags) override {
        if (meanwhile) {
            meanwhile();
            // Cleared after its run, so that it acts on one copy only and later copies go straight
            // through.
            meanwhile = nullptr;
        }
        return DocumentSystem::copyDocument(document, copy, from, to, headerFlags);
    }
    std::function<void()> meanwhile;
};

TEST_F(DocumentsTest, ACopyHoldsItsTextWhileItIsWritten) {
    // A second service over the same bag, which needs no table creation because the fixture has
    // already done it.
    ReplacingDocuments docs(*bag_, identity_, settings_);
    ASSERT_EQ(docs.setPrefix(kDocPrefix), 0);
    ASSERT_EQ(docs.addDocument(std::string("price"), {}), 0);
    ASSERT_EQ(docs.onMessage(*mail("doc-price", kJoe, kPriceText)), 0);
    MessageId old;
    ASSERT_EQ(docs.getDocument(std::string("price"), old), 0);
    // Inside the copy the old text has two holders, the document and the copy. The replacement
    // gives up the document's share, so one is left and the file can still be read. When
    // sendDocument returns that one as well, the count reads -1 and the file is gone.
    docs.meanwhile = [&] {
        EXPECT_EQ(messages_->refCount(old), 2);
        EXPECT_EQ(docs.onMessage(*mail("doc-price", kJoe, "Subject: New\r\n\r\nx\r\n.\r\n")), 0);
        EXPECT_EQ(messages_->refCount(old), 1);
    };
    ASSERT_EQ(docs.sendDocument("price", kAnn, kJoe), 0);
    EXPECT_EQ(messages_->refCount(old), -1);
    EXPECT_EQ(old.emlExists(), 0u);
    MessageId current;
    ASSERT_EQ(docs.getDocument(std::string("price"), current), 0);
    EXPECT_EQ(messages_->refCount(current), 1);
    std::vector<Copy> copies = takeCopies();
    ASSERT_EQ(copies.size(), 1u);
    // The copy carries the old text although the document already had the new one when the lines
    // were written.
    EXPECT_NE(copies[0].text.find("\r\n" + kPriceStored), std::string::npos) << copies[0].text;
}

// A document without text and a name without a document are treated alike: result 0 and nothing
// queued. A notice needs both bit 0x2 in the postmaster flag and a recipient, so 0x1 alone and an
// empty address stay silent.
TEST_F(DocumentsTest, NothingToSendIsTakenAndNoticed) {
    ASSERT_EQ(documents_->addDocument(std::string("empty"), {}), 0);
    std::vector<std::pair<std::string, std::string>> notices;
    documents_->setNotifier([&](const std::string& subject, const std::string& text) {
        notices.emplace_back(subject, text);
    });
    struct Case {
        uint32_t postMasterFlag;
        const char* document;
        email to;
        size_t notices;
    } cases[] = {
        {0, "empty", kJoe, 0},  {0x2, "empty", kJoe, 1},    {0x2, "none", kJoe, 1},
        {0x1, "none", kJoe, 0}, {0x2, "empty", email(), 0},
    };
    for (const Case& c : cases) {
        publish(c.postMasterFlag);
        // The notifier appends, so the list is emptied for each case to keep the counts apart.
        notices.clear();
        const size_t before = spoolFiles();
        EXPECT_EQ(documents_->sendDocument(c.document, kAnn, c.to), 0) << c.document;
        EXPECT_EQ(spoolFiles(), before);
        EXPECT_EQ(bag_->pendingCount(), 0);
        ASSERT_EQ(notices.size(), c.notices) << c.document << " " << c.postMasterFlag;
        if (c.notices == 0) continue;
        EXPECT_EQ(notices[0].first, "Error: Doucment Missed");
        EXPECT_EQ(notices[0].second, "\r\nCannot find document '" + std::string(c.document) +
                                         "' to send for <joe@example.net>\r\n");
    }
}

TEST_F(DocumentsTest, ACopyThatCannotBeWrittenLeavesNothingBehind) {
    const MessageId doc = document("price", kPriceText);
    // The row and the document's reference stay while the file is gone, so sendDocument finds a
    // text to send and fails only while copying.
    ASSERT_EQ(doc.deleteEml(), 0); // its text is lost on the disk
    std::vector<std::pair<std::string, std::string>> notices;
    documents_->setNotifier([&](const std::string& subject, const std::string& text) {
        notices.emplace_back(subject, text);
    });
    publish(0x2);
    const size_t before = spoolFiles();
    // Unlike a document with nothing to send, which gives 0, a copy that fails is reported as -1,
    // under a different notice.
    EXPECT_EQ(documents_->sendDocument("price", kAnn, kJoe), -1);
    EXPECT_EQ(spoolFiles(), before);
    EXPECT_EQ(bag_->pendingCount(), 0);
    // The reference taken for the copy has to be returned on the failing path too, and the
    // unfinished copy leaves neither a spool file nor a queue entry.
    EXPECT_EQ(messages_->refCount(doc), 1);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].first, "Error: Doucment Error");
    EXPECT_EQ(notices[0].second,
              "\r\nCannot generate a document 'price' to send for <joe@example.net>\r\n");
}

TEST_F(DocumentsTest, AMissingDocumentIsTraced) {
    const std::string logDir = dir_ + "log/";
    std::filesystem::create_directories(logDir);
    ASSERT_TRUE(startTraceLog());
    ASSERT_TRUE(setTraceLogPath(logDir));
    traceLogControl(1);
    // The log becomes active some time after it is switched on, so the state is polled for up to
    // 500 times 10 ms, about five seconds. A line traced earlier might not reach the file.
    for (int i = 0; i < 500 && traceLog().state() != TraceLog::Active; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(traceLog().state(), TraceLog::Active);
    ASSERT_EQ(documents_->addDocument(std::string("empty"), {}), 0);
    EXPECT_EQ(documents_->sendDocument("empty", kAnn, kJoe), 0);
    // Stopped before the files are read, so that the line is no longer waiting to be written.
    ASSERT_TRUE(stopTraceLog());
    std::string all;
    // All files of the directory are joined, so the test does not depend on how the log names
    // them.
    for (const auto& f : std::filesystem::directory_iterator(logDir)) {
        std::ifstream in(f.path(), std::ios::binary);
        all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_NE(all.find("D> No document of empty to send for <joe@example.net>"), std::string::npos)
        << all;
}

// At start the repair counts a document's text as held by the document.
TEST_F(DocumentsTest, TheStartsRepairKeepsDocumentTexts) {
    const MessageId doc = document("price", kPriceText);
    // A document that holds no text, to show that its zero id is neither counted nor reported by
    // the repair.
    ASSERT_EQ(documents_->addDocument(std::string("empty"), {}), 0);
    const MessageId other = document("other", "Subject: o\r\n\r\no\r\n.\r\n");
    ASSERT_EQ(messages_->setRefCount(other, 3), 0); // a crash left it too high
    MessageId unheld;
    // A stored message with one queue entry. Removing that entry directly in the queue table skips
    // the release that finishing it would do, which leaves a message with a count but no holder.
    ASSERT_EQ(store("Subject: x\r\n\r\nx\r\n.\r\n", {{"a", "example.org"}}, 0, &unheld), 0);
    RefPtr<DeliveryJob> job(new DeliveryJob);
    ASSERT_EQ(bag_->takeAny(*job), 0);
    ASSERT_EQ(queue_->remove(*job), 0); // its row went, its release did not

    MailBagSystem::Repair done;
    // The repair is told which table and column hold message ids besides the queue. Without that
    // pair the texts of "price" and "other" would look unheld and be removed.
    ASSERT_EQ(bag_->repairAfterCrash({{&documents_->table(), DocumentRecord::MSGID1}}, done), 0);
    // One row had no holder and was dropped, and one count was corrected, that of "other" from 3
    // to 1. The count of "price" was already right, so it is not among those set.
    EXPECT_EQ(done.unheldRows, 1);
    EXPECT_EQ(done.countsSet, 1);
    EXPECT_EQ(messages_->refCount(doc), 1);
    EXPECT_EQ(messages_->refCount(other), 1);
    EXPECT_GT(doc.emlExists(), 0u);
    EXPECT_EQ(messages_->refCount(unheld), -1);
    // The kept text must still be usable, not just counted, so a copy of it is sent once more.
    ASSERT_EQ(documents_->sendDocument("price", kAnn, kJoe), 0);
    std::vector<Copy> copies = takeCopies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_NE(copies[0].text.find(kPriceStored), std::string::npos);
}

} // namespace
