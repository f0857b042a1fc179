/*
 * Checks a table of mailbox rows together with the table that counts how many holders each stored
 * message has. A message is set up as a spool file plus a count row, and mailbox rows are then
 * added that use up some of those holders. Emptying and expiring a mailbox release the holders
 * themselves, while deleting a single entry leaves the release to the caller. When the last holder
 * goes, the spool file goes too. A manual clock supplies the receive times, which decide both
 * listing order and expiry.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/Clock.h"
#include "tier3/MailBox.h"
#include "tier3/MessageBag.h"

namespace fs = std::filesystem;

namespace {

// The layout of mailbox files written before FLAGS existed.
class OldMailBox : public GenericDatabase {
  public:
    // Taking the name from MailBox makes this older layout occupy the same files.
    OldMailBox() : GenericDatabase(MailBox::kTableName) {}
    const FieldInfo* fieldInfo() const override {
        // Static because the caller keeps using the returned pointer after the call ends.
        static const FieldInfo f[] = {
            {"MSGID1", 'N', 11, 0, false},   {"MSGID2", 'N', 11, 0, false},
            {"MSGID3", 'N', 11, 0, false},   {"USER", 'C', 64, 0, false},
            {"RECVTIME", 'N', 11, 0, false}, {"FILESIZE", 'N', 11, 0, false},
            {nullptr, 0, 0, 0, false},
        };
        return f;
    }
};

class MailBoxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quillon-mailbox.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = std::string(tmpl) + "/";
        setMailDirectory(dir_);
        for (GenericDatabase* t :
             {static_cast<GenericDatabase*>(&bag_), static_cast<GenericDatabase*>(&box_)}) {
            // The paths have to be built after the mail directory is set, since the table objects
            // already exist when SetUp runs.
            t->buildPath();
            ASSERT_EQ(t->createTable(), 0);
            ASSERT_EQ(t->openAndPack(), 0);
        }
    }
    void TearDown() override {
        setMailDirectory("./");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // A spool file of bytes length and its MessageBag row with the holders.
    MessageId message(int32_t holders, size_t bytes = 100) {
        // The holder count is only a number. Each test adds the matching mailbox rows itself, and
        // holders without a row stand for users elsewhere, such as a queue.
        MessageId id;
        id.generate(0x7F000001);
        std::ofstream(id.emlPath(), std::ios::binary) << std::string(bytes, 'x');
        EXPECT_EQ(bag_.add(id, holders, email("a", "b.example"), false, false, false, email(), 0),
                  0);
        return id;
    }
    std::string dir_;
    // The clock is declared before the object that installs it and before the tables, so it is
    // destroyed after them.
    kernel::ManualClock clock_{2026, 3, 1, 12};
    kernel::ScopedClock scoped_{clock_};
    MessageBag bag_;
    MailBox box_;
};

} // namespace

TEST_F(MailBoxTest, AddEntryTakesTheSpoolSizeWhenGivenNone) {
    const MessageId id = message(3, 1234);
    // A size of 0 asks for the spool file's length, here 1234. A given size such as 77 is stored
    // as it is, and a message without a file gets 0.
    EXPECT_EQ(box_.addEntry("ann", id, 0, 0), 0);
    EXPECT_EQ(box_.addEntry("ann", id, 77, MailBox::kFlagAddTo), 0);
    const MessageId missing(1, 2, 3);
    EXPECT_EQ(box_.addEntry("ann", missing, 0, 0), 0);
    // An all-zero id is refused with 1, and a user name one character over the 64 of the field
    // with -1 instead of being cut.
    EXPECT_EQ(box_.addEntry("ann", MessageId(), 5, 0), 1);
    EXPECT_EQ(box_.addEntry(std::string(65, 'u'), id, 5, 0), -1);
    std::vector<MailBoxRow> rows;
    ASSERT_EQ(box_.listEntries("ann", rows), 0);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].size, 1234u);
    EXPECT_EQ(rows[1].size, 77u);
    EXPECT_EQ(rows[1].flags, MailBox::kFlagAddTo);
    EXPECT_EQ(rows[2].size, 0u);
    EXPECT_TRUE(rows[2].id == missing);
}

TEST_F(MailBoxTest, ListingIsOldestFirstAndPerUser) {
    const MessageId a = message(1), b = message(1), c = message(1), d = message(1);
    // The rows are added in the order b, a, c but stamped 12:30, 12:10 and 12:50, so only sorting
    // by time gives a, b, c.
    clock_.set(2026, 3, 1, 12, 30);
    ASSERT_EQ(box_.addEntry("bea", b, 0, 0), 0);
    clock_.set(2026, 3, 1, 12, 10);
    ASSERT_EQ(box_.addEntry("bea", a, 0, 0), 0);
    clock_.set(2026, 3, 1, 12, 50);
    ASSERT_EQ(box_.addEntry("bea", c, 0, 0), 0);
    ASSERT_EQ(box_.addEntry("bean", d, 0, 0), 0); // a longer name is another user
    std::vector<MailBoxRow> rows;
    ASSERT_EQ(box_.listEntries("bea", rows), 0);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[0].id == a);
    EXPECT_TRUE(rows[1].id == b);
    EXPECT_TRUE(rows[2].id == c);
    EXPECT_EQ(box_.countEntries("bea"), 3);
    // A leftover element shows that a listing without results still clears the caller's vector.
    rows.push_back({});
    EXPECT_EQ(box_.listEntries("nobody", rows), 1);
    EXPECT_TRUE(rows.empty());
    uint64_t total = 0;
    int32_t count = 0;
    EXPECT_EQ(box_.boxSize("bea", total, count), 0);
    EXPECT_EQ(total, 300u);
    EXPECT_EQ(count, 3);
}

TEST_F(MailBoxTest, EmptyBoxReleasesEveryRowOnce) {
    // The 3 holders of a are two rows of cid and one of dan. Of the 2 holders of b, only one is a
    // row.
    const MessageId a = message(3), b = message(2);
    ASSERT_EQ(box_.addEntry("cid", a, 0, 0), 0);
    ASSERT_EQ(box_.addEntry("cid", a, 0, 0), 0);
    ASSERT_EQ(box_.addEntry("cid", b, 0, 0), 0);
    ASSERT_EQ(box_.addEntry("dan", a, 0, 0), 0);
    EXPECT_EQ(box_.emptyBox("cid", bag_), 0);
    EXPECT_EQ(box_.countEntries("cid"), 0);
    EXPECT_EQ(bag_.refCount(a), 1); // dan's row
    EXPECT_EQ(bag_.refCount(b), 1); // a queued holder
    EXPECT_TRUE(a.emlExists());
    EXPECT_EQ(box_.emptyBox("cid", bag_), 1);
    EXPECT_EQ(box_.emptyBox("dan", bag_), 0);
    // dan's row was the last holder, so the count row is gone, which reads as -1, and the spool
    // file with it.
    EXPECT_EQ(bag_.refCount(a), -1);
    EXPECT_FALSE(a.emlExists());
}

TEST_F(MailBoxTest, ExpireReleasesRunsOfOneMessageTogether) {
    const MessageId a = message(2), b = message(1), fresh = message(1);
    clock_.set(2026, 1, 1);
    ASSERT_EQ(box_.addEntry("eve", a, 0, 0), 0);
    // This row separates the two rows of a, so expiry has to release both of a's holders although
    // they are not adjacent.
    ASSERT_EQ(box_.addEntry("fay", b, 0, 0), 0);
    ASSERT_EQ(box_.addEntry("eve", a, 0, 0), 0);
    clock_.set(2026, 3, 1);
    ASSERT_EQ(box_.addEntry("eve", fresh, 0, 0), 0);
    SystemTime limit = kernel::localTime();
    // 30 days before 1 March is 30 January: the January rows are older and the new one is not.
    subtractDays(limit, 30);
    EXPECT_EQ(box_.expire(limit, bag_), 0);
    EXPECT_FALSE(a.emlExists());
    EXPECT_FALSE(b.emlExists());
    EXPECT_EQ(bag_.refCount(fresh), 1);
    EXPECT_EQ(box_.countEntries("eve"), 1);
    EXPECT_EQ(box_.expire(limit, bag_), 1);
}

TEST_F(MailBoxTest, DeleteEntryReportsWhetherThisCallDeleted) {
    const MessageId a = message(2);
    ASSERT_EQ(box_.addEntry("gus", a, 0, 0), 0);
    ASSERT_EQ(box_.addEntry("gus", a, 0, 0), 0);
    EXPECT_EQ(box_.deleteEntry("gus", a), 0);
    EXPECT_EQ(box_.deleteEntry("gus", a), 0);
    // Each call deletes one row, so the third finds nothing and returns 1. Callers release a
    // holder only on 0; otherwise the count would fall too far.
    EXPECT_EQ(box_.deleteEntry("gus", a), 1);
    EXPECT_EQ(box_.deleteEntry("hal", a), 1);
    EXPECT_EQ(bag_.refCount(a), 2); // the caller releases
}

TEST_F(MailBoxTest, OldLayoutIsUpgradedWithFlagsZero) {
    // The current files must go first, because createTable does not replace an existing table.
    box_.removeFiles();
    OldMailBox old;
    old.buildPath();
    ASSERT_EQ(old.createTable(), 0);
    {
        // The block closes the handle before another object opens and upgrades the same files.
        HandleGuard h(old, old.openHandle());
        ASSERT_TRUE(h);
        ASSERT_EQ(h->appendStart(), 0);
        // The id fills fields 0 to 2, so the user name follows at 3.
        MessageId(1, 2, 3).store(*h, 0);
        h->setString(3, std::string_view("ida"));
        h->setLong(4, 100);
        h->setLong(5, 555);
        ASSERT_EQ(h->append(), 0);
        h->finish();
    }
    MailBox fresh;
    EXPECT_EQ(fresh.openAndPack(), 0);
    EXPECT_TRUE(fresh.wasUpgraded());
    EXPECT_EQ(fresh.fieldsOnDisk(), MailBox::kFieldCount);
    std::vector<MailBoxRow> rows;
    ASSERT_EQ(fresh.listEntries("ida", rows), 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].size, 555u);
    EXPECT_EQ(rows[0].flags, 0u);
    EXPECT_TRUE(fs::exists(dir_ + "MailBox_Old.dbf") || fs::exists(dir_ + "MailBox_Old.DBF"));
    MailBox again;
    EXPECT_EQ(again.openAndPack(), 0);
    // The files now have the current layout, so a further open upgrades nothing.
    EXPECT_FALSE(again.wasUpgraded());
}

// Deletions of single rows (each releasing the reference it deleted) race expiry
// and emptying of the same mailbox; afterwards every message's count equals the
// rows that still hold it, and every spool file with a holder is there.
TEST_F(MailBoxTest, ExpiryRacingDeletionsKeepsEveryNeededSpoolFile) {
    constexpr int kMessages = 24;
    std::vector<MessageId> ids;
    for (int i = 0; i < kMessages; ++i) {
        // The days run from 1 to 20 and then start again, so messages 20 to 23 fall on 1 to 4
        // January. With the limit at 11 January, 14 of the 24 messages are clearly older.
        clock_.set(2026, 1, 1 + i % 20);
        const MessageId id = message(3); // two mailbox rows and one queue holder each
        ASSERT_EQ(box_.addEntry("jo", id, 0, 0), 0);
        ASSERT_EQ(box_.addEntry("jo", id, 0, 0), 0);
        ids.push_back(id);
    }
    clock_.set(2026, 1, 31);
    SystemTime limit = kernel::localTime();
    subtractDays(limit, 20); // 2026-01-11: about half the rows are older
    std::atomic<bool> go{false};
    std::atomic<int> doubleReleases{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            // The threads wait for the flag so that they start together and really overlap.
            while (!go)
                std::this_thread::yield();
            // Seeding with the thread number repeats the same choices on each run; only the
            // interleaving varies.
            std::mt19937 rng(t);
            for (int i = 0; i < kMessages; ++i) {
                const MessageId& id = ids[size_t(rng() % kMessages)];
                const int32_t r = box_.deleteEntry("jo", id);
                // A 0 means this thread deleted the row and so owes exactly one release. A release
                // that fails means expiry had already given up the same holder.
                if (r == 0 && bag_.releaseOne(id) != 0) ++doubleReleases;
            }
        });
    threads.emplace_back([&] {
        while (!go)
            std::this_thread::yield();
        box_.expire(limit, bag_);
    });
    go = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(doubleReleases.load(), 0);
    for (const MessageId& id : ids) {
        const int32_t rows = [&] {
            std::vector<MailBoxRow> all;
            // The result is ignored because an empty mailbox leaves the vector empty, which counts
            // as 0 rows.
            box_.listEntries("jo", all);
            int32_t n = 0;
            for (auto& r : all)
                n += r.id == id ? 1 : 0;
            return n;
        }();
        // The extra 1 is the queue holder, which nobody releases. Even with both rows gone the
        // count must be 1 and the spool file must remain.
        EXPECT_EQ(bag_.refCount(id), rows + 1) << id.toHex();
        EXPECT_TRUE(id.emlExists()) << id.toHex();
    }
}
