/*
 * Exercises the MessageBag table, which counts the holders of a spooled message, and the
 * SendToList queue, which has one row per recipient. The fixture creates both tables in a fresh
 * temporary directory and hands the queue a pointer to the bag, so taking a delivery can also load
 * its message row. The tests write through the table classes, then read the DBF files back through
 * an external Python reader, so a mistake shared by the engine's own reading and writing still
 * shows. Return codes matter throughout: in these calls 0 is success, 1 mostly means that no
 * matching row was found, and negative values are refusals or errors.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/Clock.h"
#include "platform/xbase/Table.h"
#include "tier3/Envelope.h"
#include "tier3/MessageBag.h"
#include "tier3/SendToList.h"

namespace fs = std::filesystem;

namespace {

// Parsed output of the reader script, with cells kept as text. The field entries carry type and
// width too, as in "PRIORITY:N:1". The deleted count stays -1 until a "deleted" line has been
// parsed.
struct DbfRead {
    std::vector<std::string> fields;
    std::vector<std::vector<std::string>> rows;
    int deleted = -1;
    // Matches the name together with its colon, so a field whose name merely begins with the
    // wanted one is not taken for it. An unknown name gives fields.size(), one past the last
    // column.
    size_t column(const std::string& name) const {
        for (size_t i = 0; i < fields.size(); ++i)
            if (fields[i].rfind(name + ":", 0) == 0) return i;
        return fields.size();
    }
    // Both lookups are bounds-checked: a missing row, or the past-the-end index from column(),
    // throws std::out_of_range instead of reading a wrong cell.
    std::string at(size_t row, const std::string& name) const {
        return rows.at(row).at(column(name));
    }
};

// Empty cells are kept, because column() finds values by position. "a\t\tb" gives three cells with
// an empty middle one, and an empty line gives one empty cell.
std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : line) {
        if (c == '\t') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    out.push_back(cur);
    return out;
}

// The table as python3-dbfread reads it.
DbfRead readWithDbfread(const std::string& dbf) {
    // The path stands in single quotes for the shell, so it must not contain a single quote
    // itself; the names made by mkdtemp below do not.
    const std::string cmd = std::string("/usr/bin/python3 ") + QUILLON_SOURCE_DIR +
                            "/tests/tier3/dbf_read.py '" + dbf + "'";
    DbfRead out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    std::string all;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        all.append(buf, n);
    // The exit status is known only after the output has been drained. A failing script gives an
    // empty result with deleted still -1, even if it printed something first.
    if (::pclose(p) != 0) return out;
    std::istringstream in(all);
    std::string line;
    bool first = true;
    // The first line holds the tab-separated field list. Of the later ones, "deleted N" gives the
    // count after its eight-character prefix, and the others are table rows in the order printed.
    while (std::getline(in, line)) {
        if (first) {
            out.fields = splitTabs(line);
            first = false;
        } else if (line.rfind("deleted ", 0) == 0) {
            out.deleted = std::stoi(line.substr(8));
        } else {
            out.rows.push_back(splitTabs(line));
        }
    }
    return out;
}

// Gives each test its own mail directory with two empty, opened tables. The queue holds a bare
// pointer to the bag, so the bag has to be created first and destroyed last.
class MailTables : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, not a string constant, because mkdtemp replaces the X characters in
        // place with the name it chose.
        char tmpl[] = "/tmp/quillon-tables.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = std::string(tmpl) + "/";
        // The directory is set before the table objects are made and their paths built, so that
        // their files land in the temporary directory.
        setMailDirectory(dir_);
        bag_ = std::make_unique<MessageBag>();
        queue_ = std::make_unique<SendToList>(bag_.get());
        bag_->buildPath();
        queue_->buildPath();
        ASSERT_EQ(bag_->createTable(), 0);
        ASSERT_EQ(queue_->createTable(), 0);
        ASSERT_EQ(bag_->openAndPack(), 0);
        ASSERT_EQ(queue_->openAndPack(), 0);
    }
    void TearDown() override {
        // The queue goes before the bag it points to, and both go before their files are removed.
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        queue_.reset();
        bag_.reset();
        setMailDirectory("./");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Counts spool files by their exact upper-case extension, so tables, memo files and messages
    // renamed to ".MSG" are left out.
    size_t spoolFiles() const {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path().extension() == ".EML") ++n;
        return n;
    }

    // A spool file of the given id holding a small message.
    void writeSpool(const MessageId& id,
                    const std::string& body = "Subject: t\r\n\r\nhi\r\n.\r\n") {
        std::ofstream out(id.emlPath(), std::ios::binary);
        out << body;
    }

    // Stores a message for the recipients the way the message store does: one
    // spool file, one MessageBag row with a holder per recipient, one row each.
    MessageId store(const std::vector<std::string>& recipients, int32_t priority = 4) {
        Envelope env;
        env.setSender("Ann", "Sender.Example");
        for (const std::string& r : recipients)
            EXPECT_EQ(env.addRecipientText(r), 0);
        // The recipients are already in the envelope here. The lines below form a minimal message:
        // one header, the blank separator and the closing dot.
        EXPECT_EQ(env.newMessageFile(0x7F000001), 0);
        EXPECT_EQ(env.messageFile()->writeLine("Subject: test", true), 0);
        EXPECT_EQ(env.messageFile()->writeLine("", true), 0);
        EXPECT_EQ(env.messageFile()->writeLine(".", true), 0);
        // The file is closed before the bag row is added, because add() refuses a missing or empty
        // file and the row records the file's size.
        EXPECT_EQ(env.closeFile(), 0);
        const MessageId id = env.messageFile()->id();
        // The holder count equals the number of queue rows added below. That balance lets one
        // releaseOne() per finished delivery bring the count to zero exactly at the last one.
        EXPECT_EQ(bag_->add(id, static_cast<int32_t>(recipients.size()), env.sender(), true, false,
                            false, email(), 0x80000010),
                  0);
        // One time for the whole batch, so rows with the same priority tie and are taken in table
        // order.
        const SystemTime now = tableLocalTime();
        for (const auto& r : env.recipients())
            EXPECT_EQ(queue_->enqueue(id, 0, *r, now, 0, std::nullopt, priority), 0);
        return id;
    }

    std::string dir_;
    std::unique_ptr<MessageBag> bag_;
    std::unique_ptr<SendToList> queue_;
};

TEST_F(MailTables, ThreeRecipientsOneFileOneRowThreeQueueRows) {
    // The clock stands still, so the RECVTIME written by store() can be compared with a stamp
    // computed afterwards.
    kernel::ManualClock clock(2026, 12, 18, 20, 30, 5);
    kernel::ScopedClock use(clock);
    const MessageId id = store({"<joe@one.example>", "<Bob@Two.Example>", "<carol@three.example>"});
    EXPECT_EQ(spoolFiles(), 1u);
    EXPECT_EQ(bag_->refCount(id), 3);

    const DbfRead bag = readWithDbfread(dir_ + "MessageBag.DBF");
    ASSERT_EQ(bag.rows.size(), 1u);
    // The N fields hold id words as signed numbers, so the expected text goes through tableWord().
    // For example, 0xFFFFFFFF appears in the table as -1.
    EXPECT_EQ(bag.at(0, "MSGID1"), std::to_string(tableWord(id.d0)));
    EXPECT_EQ(bag.at(0, "MSGID2"), std::to_string(tableWord(id.d1)));
    EXPECT_EQ(bag.at(0, "MSGID3"), std::to_string(tableWord(id.d2)));
    EXPECT_EQ(bag.at(0, "REFCOUNTER"), "3");
    // Names and hosts are stored in lower case: "Ann" at "Sender.Example" becomes "ann" and
    // "sender.example".
    EXPECT_EQ(bag.at(0, "FROMNAME"), "ann");
    EXPECT_EQ(bag.at(0, "FROMHOST"), "sender.example");
    // The first of the three flags given to add() is stored as 1. MessageBagEdges shows the second
    // one stored as 2.
    EXPECT_EQ(bag.at(0, "SYSFLAG"), "1");
    EXPECT_EQ(bag.at(0, "RECVTIME"), std::to_string(timeToStamp(tableLocalTime())));
    EXPECT_EQ(bag.at(0, "FILESIZE"), std::to_string(id.emlExists()));
    EXPECT_EQ(bag.at(0, "HDRFIELD"), "16"); // the top bit is cleared
    EXPECT_EQ(bag.at(0, "RECPUSER"), "");

    const DbfRead queue = readWithDbfread(dir_ + "SendToList.DBF");
    ASSERT_EQ(queue.fields.size(), 11u);
    EXPECT_EQ(queue.fields[10], "PRIORITY:N:1");
    EXPECT_EQ(queue.fields[9], "LISTTITLE:M:4");
    ASSERT_EQ(queue.rows.size(), 3u);
    const char* users[] = {"joe", "bob", "carol"};
    const char* hosts[] = {"one.example", "two.example", "three.example"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(queue.at(i, "TOUSER"), users[i]);
        EXPECT_EQ(queue.at(i, "TOHOST"), hosts[i]);
        EXPECT_EQ(queue.at(i, "SENDSTATUS"), "0");
        EXPECT_EQ(queue.at(i, "RETRIES"), "0");
        EXPECT_EQ(queue.at(i, "PRIORITY"), "4");
        EXPECT_EQ(queue.at(i, "MSGID1"), std::to_string(tableWord(id.d0)));
    }
    EXPECT_EQ(queue_->countPending(), 3);

    // Each finished delivery releases one holder; the last takes file and row.
    for (int i = 0; i < 3; ++i) {
        DeliveryRecord job;
        // The three rows have equal time and priority, so they come out in the order they were
        // enqueued, which is what users[i] relies on.
        ASSERT_EQ(queue_->takeAny(job), 0);
        EXPECT_EQ(job.messageId, id);
        EXPECT_EQ(job.sender.text(), "ann@sender.example"); // loaded with the message
        EXPECT_EQ(job.wantsNotices, 1);
        EXPECT_EQ(job.headerFlags, 0x10u);
        EXPECT_EQ(job.recipient.text(), std::string(users[i]) + "@" + hosts[i]);
        // The count runs 3, 2, 1, 0. The spool file therefore survives the first two rounds and
        // disappears in the third, together with the bag row.
        EXPECT_EQ(bag_->releaseOne(id), 0);
        EXPECT_EQ(queue_->remove(job), 0);
        EXPECT_EQ(spoolFiles(), i < 2 ? 1u : 0u);
    }
    // -1 tells a missing row apart from a real count.
    EXPECT_EQ(bag_->refCount(id), -1);
    EXPECT_EQ(bag_->releaseOne(id), 1); // a missing row changes nothing
    EXPECT_EQ(readWithDbfread(dir_ + "MessageBag.DBF").rows.size(), 0u);
    EXPECT_EQ(readWithDbfread(dir_ + "SendToList.DBF").rows.size(), 0u);
    EXPECT_EQ(queue_->countPending(), 0);
}

// Ids across the whole 32-bit range are stored, found and ordered like any other.
TEST_F(MailTables, QueueOrderAndFullRangeIds) {
    // Fixing the time at 12:00:00 makes the rows below due at once and a later requeue for 13:00
    // not yet due.
    kernel::ManualClock clock(2026, 12, 18, 12, 0, 0);
    kernel::ScopedClock use(clock);
    const SystemTime now = tableLocalTime();
    SystemTime earlier = now;
    earlier.second = 50;
    earlier.minute = 59;
    earlier.hour = 11; // ten seconds before now

    // The ids sit on the edges of the signed range, such as 0x7FFFFFFF and 0x80000000, where a
    // signed and an unsigned reading of a word part ways.
    struct Row {
        MessageId id;
        int32_t priority;
        SystemTime time;
    } rows[] = {
        {{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, 6, now},
        {{0x80000000, 0x00000000, 0x80000001}, 2, now},
        {{0x7FFFFFFF, 0x80000000, 0x00000001}, 0, now},
        {{0x00000001, 0xFFFFFFFE, 0x7FFFFFFF}, 8, earlier},
        {{0xDEADBEEF, 0x12345678, 0x9ABCDEF0}, 2, now}, // ties with the second row
    };
    for (const Row& r : rows) {
        writeSpool(r.id);
        // The bag row has to exist for the takes further down to succeed, and it needs the spool
        // file written just before.
        ASSERT_EQ(bag_->add(r.id, 1, email("ann", "example"), false, false, false, email(), 0), 0);
        ASSERT_EQ(
            queue_->enqueue(r.id, 0, email("joe", "example"), r.time, 0, std::nullopt, r.priority),
            0);
    }
    const DbfRead table = readWithDbfread(dir_ + "SendToList.DBF");
    ASSERT_EQ(table.rows.size(), 5u);
    // Rows are listed in the order they were enqueued. 0xFFFFFFFF is stored as -1 and 0x80000000
    // as the lowest 32-bit number, -2147483648.
    EXPECT_EQ(table.at(0, "MSGID1"), "-1");
    EXPECT_EQ(table.at(1, "MSGID1"), "-2147483648");

    // The answer is the earliest send time among the waiting rows; priority plays no part, or row
    // 2 with priority 0 would compete with row 3.
    SystemTime next{};
    ASSERT_EQ(queue_->nextSendTime(next), 0);
    EXPECT_EQ(timeToStamp(next), timeToStamp(earlier));

    // Lowest PRIORITY+NEXTSENDTI first: 8 ten seconds earlier beats 0 now; equal
    // sums keep table order.
    const size_t order[] = {3, 2, 1, 4, 0};
    for (size_t k : order) {
        DeliveryRecord job;
        ASSERT_EQ(queue_->takeDue(job), 0);
        EXPECT_EQ(job.messageId, rows[k].id) << k;
        EXPECT_EQ(job.priority, rows[k].priority);
    }
    DeliveryRecord none;
    // Taken rows are still in the table but no longer wait, so there is nothing left to take, to
    // count or to schedule.
    EXPECT_EQ(queue_->takeDue(none), 1);
    EXPECT_EQ(queue_->countPending(), 0);
    EXPECT_EQ(queue_->nextSendTime(next), 1);

    // Requeue and removal find their rows whatever the top bits.
    for (const Row& r : rows) {
        // The job is filled by hand instead of being taken, which shows that the message id and
        // storedRecipient are enough to find the row.
        DeliveryRecord job;
        job.messageId = r.id;
        job.storedRecipient = email("joe", "example");
        job.retries = 3;
        job.priority = 12; // out of range: back to the default
        job.nextSendTime = now;
        job.nextSendTime.hour = 13;
        EXPECT_EQ(queue_->requeue(job), 0);
        // The corrected priority is written back into the caller's job as well, not just into the
        // table.
        EXPECT_EQ(job.priority, 4);
        EXPECT_EQ(queue_->requeue(job), 1); // no longer taken
        // This second holder is why the final loop releases two per message.
        EXPECT_EQ(bag_->addRef(r.id), 0);
        EXPECT_EQ(bag_->refCount(r.id), 2);
        DeliveryRecord loaded;
        loaded.messageId = r.id;
        EXPECT_EQ(bag_->load(loaded), 0);
        EXPECT_EQ(loaded.sender.text(), "ann@example");
    }
    EXPECT_EQ(queue_->countPending(), 5);
    DeliveryRecord later;
    EXPECT_EQ(queue_->takeDue(later), 1); // due at 13:00 only
    // At 13:00:00 the five rows are due with equal time and priority 4, so the first one in the
    // table comes out, carrying the retry count given to requeue().
    clock.set(2026, 12, 18, 13, 0, 0);
    ASSERT_EQ(queue_->takeDue(later), 0);
    EXPECT_EQ(later.retries, 3u);
    EXPECT_EQ(later.messageId, rows[0].id);
    EXPECT_EQ(queue_->remove(later), 0);
    EXPECT_EQ(queue_->countPending(), 4);
    for (const Row& r : rows) {
        // Giving back both holders in one call deletes the spool file and the row, just as two
        // single releases would.
        EXPECT_EQ(bag_->release(r.id, 2), 0);
        EXPECT_EQ(r.id.emlExists(), 0u);
        EXPECT_EQ(bag_->refCount(r.id), -1);
    }
}

// Refused rows return -100 and leave the table untouched; a bad priority or a title on an ordinary
// copy is corrected instead of refused.
TEST_F(MailTables, EnqueueRefusals) {
    const MessageId id(1, 2, 3);
    const SystemTime now = tableLocalTime();
    EXPECT_EQ(queue_->enqueue(id, 0, email(), now, 0, std::nullopt, 4), -100);
    // 65 characters pass the address checks but not the 64-character field.
    email longUser(std::string(65, 'u'), "example");
    // Makes sure the address itself is accepted, so the refusal on the next line comes from the
    // field width and not from an empty recipient.
    ASSERT_FALSE(longUser.isEmpty());
    EXPECT_EQ(queue_->enqueue(id, 0, longUser, now, 0, std::nullopt, 4), -100);
    email longHost("joe", std::string(65, 'h'));
    EXPECT_EQ(queue_->enqueue(id, 0, longHost, now, 0, std::nullopt, 4), -100);
    EXPECT_EQ(queue_->countPending(), 0);

    // With flags 0 the title is dropped, and priority 12 falls back to 4. The next row has flags
    // 2, which keeps its title, quotes included.
    EXPECT_EQ(queue_->enqueue(id, 0, email("joe", "h"), now, 0, std::string("ignored"), 12), 0);
    EXPECT_EQ(queue_->enqueue(id, 0, email("ann", "h"), now, 2, std::string("It's \"us\""), 9), 0);
    const DbfRead t = readWithDbfread(dir_ + "SendToList.DBF");
    ASSERT_EQ(t.rows.size(), 2u);
    EXPECT_EQ(t.at(0, "PRIORITY"), "4");
    EXPECT_EQ(t.at(0, "LISTTITLE"), ""); // only list copies keep a title
    EXPECT_EQ(t.at(1, "LISTTITLE"), "It's \"us\"");
    EXPECT_EQ(t.at(1, "SNDFLAGS"), "2");
    // A 64-character part fits exactly.
    EXPECT_EQ(queue_->enqueue(id, 0, email(std::string(64, 'u'), std::string(64, 'h')), now, 0,
                              std::nullopt, 4),
              0);
    DeliveryRecord job;
    ASSERT_EQ(queue_->takeAny(job), 1); // no MessageBag row: undeliverable rows go
    EXPECT_EQ(queue_->countPending(), 0);
    EXPECT_EQ(readWithDbfread(dir_ + "SendToList.DBF").rows.size(), 0u);
}

TEST_F(MailTables, MessageBagEdges) {
    const MessageId id(0x80000000, 0, 7);
    // -100 stands for an unusable spool file here, while the overlong sender further down gives -1
    // although its file is fine.
    EXPECT_EQ(bag_->add(id, 1, email(), false, false, false, email(), 0), -100); // no file
    writeSpool(id, "");
    EXPECT_EQ(bag_->add(id, 1, email(), false, false, false, email(), 0), -100); // empty file
    writeSpool(id);
    EXPECT_EQ(bag_->add(id, 2, email(std::string(65, 'a'), "h"), false, false, false, email(), 0),
              -1); // refused, never cut
    // The third flag is false, so the receipt address passed along is not stored; RECPUSER stays
    // empty.
    EXPECT_EQ(bag_->add(id, 2, email(), false, true, false, email("rr", "h"), 0), 0);
    // Both outputs start with the opposite of what is expected, which proves that getRecipient()
    // resets them when the row has no receipt address.
    bool found = true;
    email receipt("x", "y");
    EXPECT_EQ(bag_->getRecipient(id, found, receipt), 0);
    EXPECT_FALSE(found);
    EXPECT_TRUE(receipt.isEmpty());
    const DbfRead t = readWithDbfread(dir_ + "MessageBag.DBF");
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(t.at(0, "RECPUSER"), "");
    EXPECT_EQ(t.at(0, "SYSFLAG"), "2");
    EXPECT_EQ(t.at(0, "FROMNAME"), "");

    const MessageId withReceipt(5, 6, 7);
    writeSpool(withReceipt);
    EXPECT_EQ(
        bag_->add(withReceipt, 1, email("a", "b"), false, false, true, email("RR", "Host"), 0), 0);
    EXPECT_EQ(bag_->getRecipient(withReceipt, found, receipt), 0);
    EXPECT_TRUE(found);
    EXPECT_EQ(receipt.text(), "rr@host");
    // A missing row gives 1, unlike a row without a receipt address, which gives 0 with found set
    // to false.
    EXPECT_EQ(bag_->getRecipient(MessageId(9, 9, 9), found, receipt), 1);

    // An empty id and counts of zero or less are accepted and do nothing; the holder count of 2
    // below confirms it.
    EXPECT_EQ(bag_->release(MessageId(), 5), 0);
    EXPECT_EQ(bag_->release(id, 0), 0);
    EXPECT_EQ(bag_->release(id, -1), 0);
    EXPECT_EQ(bag_->refCount(id), 2);
    EXPECT_EQ(bag_->release(id, 3), 0); // more than held: file and row go
    EXPECT_EQ(id.emlExists(), 0u);
    EXPECT_EQ(bag_->refCount(id), -1);
    EXPECT_EQ(bag_->addRef(id), 1);

    DeliveryRecord job;
    job.messageId = id;
    // A sender left over from an earlier use must not survive a failed load, or the job would
    // carry the wrong address.
    job.sender = email("stale", "x");
    EXPECT_EQ(bag_->load(job), 1);
    EXPECT_TRUE(job.sender.isEmpty());
}

// A row whose recipient cannot be parsed must not block the queue: it is deleted, its holder is
// released, and the next row is delivered instead.
TEST_F(MailTables, UnreadableRecipientRowIsDroppedAndReleased) {
    const MessageId bad(0xF0000000, 1, 1), good(2, 2, 2);
    writeSpool(bad);
    writeSpool(good);
    ASSERT_EQ(bag_->add(bad, 1, email(), false, false, false, email(), 0), 0);
    ASSERT_EQ(bag_->add(good, 1, email(), false, false, false, email(), 0), 0);
    const SystemTime now = tableLocalTime();
    // Priority 0 at the same time puts the bad row ahead of the good one, so takeAny() has to deal
    // with it first.
    ASSERT_EQ(queue_->enqueue(bad, 0, email("joe", "h"), now, 0, std::nullopt, 0), 0);
    ASSERT_EQ(queue_->enqueue(good, 0, email("ann", "h"), now, 0, std::nullopt, 4), 0);
    {
        // Damage the first row's recipient as another program might.
        HandlePtr h = queue_->openHandle();
        ASSERT_TRUE(h);
        ASSERT_EQ(h->first(nullptr), 0);
        // The record is locked before the change and committed after it, then the handle goes back
        // to the table object it came from.
        h->lock();
        h->setString(SendToList::TOUSER, std::string_view("jo e"));
        h->commit();
        queue_->releaseHandle(std::move(h));
    }
    DeliveryRecord job;
    ASSERT_EQ(queue_->takeAny(job), 0);
    EXPECT_EQ(job.messageId, good);
    EXPECT_EQ(bad.emlExists(), 0u); // its only holder was the dropped row
    EXPECT_EQ(bag_->refCount(bad), -1);
    // What remains is the good row, taken but not yet removed.
    EXPECT_EQ(readWithDbfread(dir_ + "SendToList.DBF").rows.size(), 1u);

    // Without a MessageBag the row cannot be released and stays taken.
    SendToList bare;
    bare.buildPath();
    ASSERT_EQ(queue_->enqueue(bad, 0, email("x", "h"), now, 0, std::nullopt, 0), 0);
    {
        HandlePtr h = queue_->openHandle();
        ASSERT_EQ(h->first(nullptr), 0);
        // The taken row of the good message still comes first, so one step further reaches the row
        // just added.
        ASSERT_EQ(h->next(nullptr), 0);
        h->lock();
        h->setString(SendToList::TOHOST, std::string_view("a b"));
        h->commit();
        queue_->releaseHandle(std::move(h));
    }
    DeliveryRecord j2;
    // The row was marked as taken before its recipient proved unreadable, so the call reports -1
    // and nothing is pending afterwards.
    EXPECT_EQ(bare.takeAny(j2), -1) << j2.recipient.text() << " " << j2.messageId.toHex();
    EXPECT_EQ(bare.countPending(), 0);
}

// A taken mark left by a stopped process must not strand a delivery, so opening the table with
// openAndPack() puts such rows back in the queue.
TEST_F(MailTables, TakenRowsWaitAgainAfterRestart) {
    const SystemTime now = tableLocalTime();
    const MessageId id(1, 1, 1);
    for (const char* u : {"a", "b", "c"})
        ASSERT_EQ(queue_->enqueue(id, 0, email(u, "h"), now, 0, std::nullopt, 4), 0);
    // Without a bag pointer a take does not look for the message row, which is why these
    // deliveries succeed although none was added for the id.
    SendToList dispatcher; // takes rows only
    dispatcher.buildPath();
    DeliveryRecord j1, j2;
    ASSERT_EQ(dispatcher.takeAny(j1), 0);
    ASSERT_EQ(dispatcher.takeAny(j2), 0);
    EXPECT_EQ(queue_->countPending(), 1);
    // Opening resets the two taken rows, so the pending count goes from 1 back to 3. The layout is
    // already current, so no upgrade is flagged.
    SendToList restarted(bag_.get());
    ASSERT_EQ(restarted.openAndPack(), 0);
    EXPECT_FALSE(restarted.upgradePending());
    EXPECT_EQ(restarted.countPending(), 3);
}

namespace {

// Two rows of the send-to layout without SNDFLAGS, LISTTITLE and PRIORITY, taken
// when the old server stopped, in a data file named data.
void writeOldQueue(const std::string& dir, const std::string& data) {
    const std::vector<xbase::FieldSpec> old = {
        {"MSGID1", 'N', 11, 0, false},    {"MSGID2", 'N', 11, 0, false},
        {"MSGID3", 'N', 11, 0, false},    {"RETRIES", 'N', 11, 0, false},
        {"SENDSTATUS", 'N', 1, 0, false}, {"TOUSER", 'C', 64, 0, false},
        {"TOHOST", 'C', 64, 0, false},    {"NEXTSENDTI", 'N', 11, 0, false},
    };
    {
        xbase::Context cx;
        auto t = xbase::Table::create(cx, dir + "SendToList", old);
        ASSERT_TRUE(t);
        const char* users[] = {"joe", "ann"};
        for (int i = 0; i < 2; ++i) {
            // A record is begun with appendStart(), filled field by field with numbers starting at
            // 1, and written by append(). Field 5 is SENDSTATUS, where 1 marks the row as taken.
            ASSERT_EQ(t->appendStart(), 0);
            t->field(1)->assignLong(-5);
            t->field(2)->assignLong(7);
            t->field(3)->assignLong(9);
            t->field(4)->assignLong(2);
            t->field(5)->assignLong(1);
            t->field(6)->assign(users[i]);
            t->field(7)->assign("host");
            t->field(8)->assignLong(1000);
            ASSERT_EQ(t->append(), 0);
        }
        // The table is closed before its file is renamed, and the context outlives it by being
        // declared first.
        t->close();
    }
    // When data is "SendToList.DBF" both names are equal and the rename changes nothing.
    fs::rename(dir + "SendToList.DBF", dir + data);
}

} // namespace

TEST_F(MailTables, OldEightFieldTableIsConverted) {
    // As this engine names the file, and as another tool may have written it.
    for (const std::string data : {"SendToList.DBF", "sendtolist.dbf"}) {
        SCOPED_TRACE(data);
        // The fixture's queue lets go of its files before they are deleted. On the second pass it
        // is already empty, and the loop clears what the first pass left, including the kept old
        // table.
        queue_.reset();
        for (const auto& e : fs::directory_iterator(dir_)) {
            const std::string n = e.path().filename().string();
            if (n.rfind("SendToList", 0) == 0 || n.rfind("sendtolist", 0) == 0) fs::remove(e);
        }
        writeOldQueue(dir_, data);
        SendToList upgraded(bag_.get());
        ASSERT_EQ(upgraded.openAndPack(), 0);
        EXPECT_TRUE(upgraded.upgradePending());
        // The old data is kept in a file of its own with its eight fields, next to the converted
        // table.
        const DbfRead old = readWithDbfread(dir_ + "SendToListOld.dbf");
        EXPECT_EQ(old.fields.size(), 8u);
        EXPECT_EQ(old.rows.size(), 2u);
        // The new table keeps the name it was found under; its memo file goes with it.
        EXPECT_FALSE(
            fs::exists(dir_ + (data == "SendToList.DBF" ? "sendtolist.dbf" : "SendToList.DBF")));
        // The first ten characters are the base name in the spelling used, so the memo file is
        // "SendToList.FPT" or "sendtolist.FPT".
        EXPECT_TRUE(fs::exists(dir_ + data.substr(0, 10) + ".FPT"));
        const DbfRead t = readWithDbfread(dir_ + data);
        ASSERT_EQ(t.fields.size(), 11u);
        ASSERT_EQ(t.rows.size(), 2u);
        EXPECT_EQ(t.at(0, "MSGID1"), "-5");
        EXPECT_EQ(t.at(1, "TOUSER"), "ann");
        // The taken mark 1 becomes 0, so both rows wait again. Existing values carry over, and the
        // fields the old layout lacked get defaults: priority 4 and flags 0.
        EXPECT_EQ(t.at(0, "SENDSTATUS"), "0");
        EXPECT_EQ(t.at(0, "RETRIES"), "2");
        EXPECT_EQ(t.at(0, "NEXTSENDTI"), "1000");
        EXPECT_EQ(t.at(0, "PRIORITY"), "4");
        EXPECT_EQ(t.at(0, "SNDFLAGS"), "0");
        EXPECT_EQ(upgraded.countPending(), 2);
    }
}

// The return value is 0 when a file was renamed and 1 when none was.
TEST_F(MailTables, RenameOldSpoolNames) {
    const MessageId a(1, 2, 3), b(4, 5, 6);
    writeSpool(a);
    writeSpool(b);
    ASSERT_EQ(bag_->add(a, 1, email(), false, false, false, email(), 0), 0);
    ASSERT_EQ(bag_->add(b, 1, email(), false, false, false, email(), 0), 0);
    EXPECT_EQ(bag_->renameMessageFiles(), 1); // no ".MSG" files
    fs::rename(a.emlPath(), a.msgPath());
    EXPECT_EQ(bag_->renameMessageFiles(), 0);
    EXPECT_TRUE(fs::exists(a.emlPath()));
    EXPECT_FALSE(fs::exists(a.msgPath()));
    // A file that has the new name already is never replaced.
    {
        std::ofstream out(b.msgPath(), std::ios::binary);
        out << "old";
    }
    EXPECT_EQ(bag_->renameMessageFiles(), 1);
    EXPECT_TRUE(fs::exists(b.msgPath()));
    // The ".MSG" file holds the three bytes "old", while writeSpool() wrote 21. A size above 3
    // shows that the existing ".EML" file was kept.
    EXPECT_GT(b.emlExists(), 3u);
}

// Holders come and go on many threads at once; no count may be lost.
TEST_F(MailTables, ConcurrentHoldersLoseNoCount) {
    const MessageId id(0x90000000, 0xA0000000, 0xB0000000);
    writeSpool(id);
    ASSERT_EQ(bag_->add(id, 1, email(), false, false, false, email(), 0), 0);
    // 4 threads with 25 calls make 100 holders on top of the first one, so the count peaks at 101.
    constexpr int kThreads = 4, kEach = 25;
    // Joins its threads before returning, so the releases start only when every addRef() is done.
    // The count then falls from 101 to 1 and the file cannot vanish midway.
    auto run = [&](bool add) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, add] {
                for (int i = 0; i < kEach; ++i)
                    EXPECT_EQ(add ? bag_->addRef(id) : bag_->releaseOne(id), 0);
            });
        for (auto& t : threads)
            t.join();
    };
    run(true);
    EXPECT_EQ(bag_->refCount(id), 1 + kThreads * kEach);
    run(false);
    EXPECT_EQ(bag_->refCount(id), 1);
    EXPECT_GT(id.emlExists(), 0u);
    // The one remaining holder is the one from add(); giving it back deletes the file.
    EXPECT_EQ(bag_->releaseOne(id), 0);
    EXPECT_EQ(id.emlExists(), 0u);
}

} // namespace
