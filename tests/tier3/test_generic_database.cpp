// The generic table operations over the engine: results and counts, the
// packing policy, storage errors, and concurrent use by many threads.
#include "foundation/OsInfo.h"
#include "foundation/Trace.h"
#include "tier3/GenericDatabase.h"
#include "tier3/QueryBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

// The order matters: describe() below and the numeric field indexes in these tests use positions
// in this list, counted from 0. An entry with a null name ends it. FLAG is one digit wide, which
// the tests use to provoke a value that does not fit.
const FieldInfo kFields[] = {{"USER", 'C', 64, 0, false},
                             {"COUNT", 'N', 11, 0, false},
                             {"NOTE", 'M', 10, 0, false},
                             {"FLAG", 'N', 1, 0, false},
                             {nullptr, 0, 0, 0, false}};

// A row in memory. The slot numbers in describe() must follow the order of kFields, since values
// and fields are paired by position.
class TestRecord : public PropertyBag {
  public:
    TextValue user, note;
    uint32_t count = 0, flag = 0;
    int32_t fieldCount() const override { return 4; }
    ValueSlot describe(int32_t i) override {
        switch (i) {
        case 0:
            return ValueSlot::ofText(user, true, true);
        case 1:
            return ValueSlot::ofDword(count, true, true);
        case 2:
            return ValueSlot::ofText(note, true, true);
        case 3:
            return ValueSlot::ofDword(flag, true, true);
        default:
            return {};
        }
    }
    RefPtr<PropertyBag> create() const override { return RefPtr<PropertyBag>(new TestRecord); }
};

// Leaving the note out gives no value, which an update treats as "keep what is stored"; an empty
// string is a value and blanks the field.
RefPtr<TestRecord> record(const std::string& user, uint32_t count,
                          std::optional<std::string> note = {}, uint32_t flag = 0) {
    RefPtr<TestRecord> r(new TestRecord);
    r->user = user;
    r->count = count;
    r->note = std::move(note);
    r->flag = flag;
    return r;
}

// The table under test. When keyed, the user name identifies a row, so a second insert of the same
// name is refused. When not, keyQuery gives no filter: duplicates are allowed, and get, update and
// remove by record return 1 without touching a row.
class TestBase : public GenericDatabase {
  public:
    explicit TestBase(bool keyed = true) : GenericDatabase("TestBase"), keyed_(keyed) {}
    const FieldInfo* fieldInfo() const override { return kFields; }
    RefPtr<PropertyBag> newRecord() override { return RefPtr<PropertyBag>(new TestRecord); }
    std::optional<std::string> keyQuery(PropertyBag& bag) override {
        if (!keyed_) return std::nullopt;
        auto& r = static_cast<TestRecord&>(bag);
        QueryBuffer q;
        // The key is padded to the full field width of 64, so the comparison covers the whole
        // field and "mail" does not match "mail.example.com".
        q.format("USER=%p", padded(r.user, 64));
        return q.take();
    }
    // In-place change the way table classes build them: find, lock, read, write, commit.
    int32_t addToCount(const std::string& user, int32_t n) {
        try {
            QueryBuffer q;
            q.format("USER=%p", padded(user, 64));
            // The handle guard is declared before the relation guard, so on every way out the
            // relation is released first, while its handle is still open.
            HandleGuard h(*this, openHandle());
            if (!h) return -1;
            RelationGuard rel(*h, q.text());
            if (h->first(rel.get()) != 0) return 1;
            // The lock has to precede the read. Otherwise two threads could both read 5 and both
            // write 6, losing one increment.
            h->lock();
            int32_t v = 0;
            h->getLong(1, v);
            h->setLong(1, v + n);
            h->commit();
            return 0;
        } catch (const VGDatabaseException&) {
            return -1;
        }
    }

  private:
    bool keyed_;
};

struct Fixture : ::testing::Test {
    std::string dir;
    void SetUp() override {
        dir = std::filesystem::temp_directory_path().string() + "/gdb-XXXXXX";
        // mkdtemp fills in the name inside the string's own buffer. The template must end in the X
        // characters, so the slash is added afterwards.
        ASSERT_TRUE(mkdtemp(dir.data()));
        dir += "/";
        setMailDirectory(dir);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string query(const std::string& user) {
        QueryBuffer q;
        q.format("USER=%p", padded(user, 64));
        return q.take();
    }
    // Opens the file through the engine directly, with its own context, so the count includes rows
    // marked deleted that no pack has removed yet. A table that cannot be opened counts as 0.
    uint32_t fileRecords() {
        xbase::Context cx;
        auto t = xbase::Table::open(cx, dir + "TestBase");
        return t ? t->recordCount() : 0;
    }
};

using GenericTable = Fixture;

} // namespace

TEST_F(GenericTable, CreateOpenAndMissingFiles) {
    TestBase db;
    EXPECT_EQ(db.openAndPack(), -1);
    // A count reports 0 on failure, so unlike the other calls it cannot tell a missing table from
    // an empty result.
    EXPECT_EQ(db.countWhere("FLAG=0"), 0);
    EXPECT_EQ(db.findWhere("FLAG=0"), -1);
    EXPECT_EQ(db.deleteAllWhere("FLAG=0"), -1);
    EXPECT_EQ(db.createTable(), 0);
    EXPECT_EQ(db.insert(*record("a", 1)), 0);
    std::string before;
    {
        std::ifstream in(dir + "TestBase.DBF", std::ios::binary);
        before.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Creating over an existing table is refused, and the byte comparison below shows that the
    // file was not rewritten.
    EXPECT_EQ(db.createTable(), -1);
    std::ifstream in(dir + "TestBase.DBF", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
    EXPECT_EQ(db.openAndPack(), 0);
    EXPECT_EQ(db.fieldsOnDisk(), 4);
    EXPECT_EQ(db.openHandles(), 0);
}

TEST_F(GenericTable, InsertGetUpdateRemove) {
    TestBase db;
    ASSERT_EQ(db.createTable(), 0);
    EXPECT_EQ(db.insert(*record("joe", 5, "note")), 0);
    // The results follow one pattern here: 0 for done, 1 for a key already present or not found,
    // -1 for a storage error.
    EXPECT_EQ(db.insert(*record("joe", 6)), 1);
    EXPECT_EQ(db.countWhere(query("joe")), 1);
    EXPECT_EQ(db.insert(*record("joe.smith", 7, std::string(70, 'y'))), 0);

    auto got = record("joe", 0);
    EXPECT_EQ(db.get(*got), 0);
    EXPECT_EQ(got->count, 5u);
    EXPECT_EQ(got->note, "note");
    // A missing text leaves the field as it was; an empty one blanks it.
    EXPECT_EQ(db.update(*record("joe", 9)), 0);
    EXPECT_EQ(db.get(*got), 0);
    EXPECT_EQ(got->count, 9u);
    EXPECT_EQ(got->note, "note");
    EXPECT_EQ(db.update(*record("joe", 9, "")), 0);
    EXPECT_EQ(db.get(*got), 0);
    // A blank field reads back as no value, so an empty string does not survive the round trip.
    EXPECT_EQ(got->note, std::nullopt);
    // A number too wide for its field fails and changes nothing.
    EXPECT_EQ(db.update(*record("joe", 1, "changed", 10)), -1);
    EXPECT_EQ(db.get(*got), 0);
    EXPECT_EQ(got->count, 9u);
    EXPECT_EQ(got->flag, 0u);
    EXPECT_EQ(got->note, std::nullopt);
    EXPECT_EQ(db.insert(*record("wide", 1, {}, 12)), -1);
    // The failed insert must not leave a partly filled row behind.
    EXPECT_EQ(db.countWhere(query("wide")), 0);

    EXPECT_EQ(db.update(*record("nobody", 1)), 1);
    EXPECT_EQ(db.get(*record("nobody", 1)), 1);
    auto longNote = record("joe.smith", 0);
    EXPECT_EQ(db.get(*longNote), 0);
    EXPECT_EQ(longNote->note, std::string(70, 'y')); // memos keep the whole text
    // Text in a character field is cut at the width without an error: 70 letters become 64.
    auto cut = record(std::string(70, 'z'), 1);
    EXPECT_EQ(db.insert(*cut), 0);
    ObjectArray all;
    EXPECT_EQ(db.selectAll(all), 0);
    ASSERT_EQ(all.count(), 3);
    // Rows come back in the order of insertion, so index 2 is the row just added.
    EXPECT_EQ(all.at<TestRecord>(2)->user, std::string(64, 'z'));

    EXPECT_EQ(db.remove(*record("joe", 0)), 0);
    EXPECT_EQ(db.remove(*record("joe", 0)), 0); // nothing left to delete: still 0
    EXPECT_EQ(db.findWhere(query("joe")), 1);
    EXPECT_EQ(db.findWhere(query("joe.smith")), 0);
    EXPECT_EQ(db.openHandles(), 0);
}

TEST_F(GenericTable, KeylessTablesAndEmptyResults) {
    TestBase db(false);
    ASSERT_EQ(db.createTable(), 0);
    EXPECT_EQ(db.insert(*record("dup", 1)), 0);
    EXPECT_EQ(db.insert(*record("dup", 2)), 0);
    EXPECT_EQ(db.countWhere(query("dup")), 2);
    EXPECT_EQ(db.remove(*record("dup", 0)), 1); // no filter, nothing deleted
    EXPECT_EQ(db.get(*record("dup", 0)), 1);
    EXPECT_EQ(db.update(*record("dup", 0)), 1);
    // Without a key, rows can only be deleted through an explicit filter.
    EXPECT_EQ(db.deleteAllWhere(query("dup")), 0);
    ObjectArray all;
    // No rows is result 1, not an error, and the array stays without allocated storage.
    EXPECT_EQ(db.selectAll(all), 1);
    EXPECT_EQ(all.count(), 0);
    EXPECT_EQ(all.capacity(), 0);
}

// "mail" is its own host: a longer name that starts the same never matches.
TEST_F(GenericTable, NoPrefixMatching) {
    TestBase db;
    ASSERT_EQ(db.createTable(), 0);
    ASSERT_EQ(db.insert(*record("mail.example.com", 1)), 0);
    EXPECT_EQ(db.findWhere(query("mail")), 1);
    // Deleting by a filter that matches nothing is a success, so the count below is what shows
    // that the longer name survived.
    EXPECT_EQ(db.deleteAllWhere(query("mail")), 0);
    EXPECT_EQ(db.countWhere(query("mail.example.com")), 1);
    ASSERT_EQ(db.insert(*record("mail", 2)), 0);
    EXPECT_EQ(db.countWhere(query("mail")), 1);
}

TEST_F(GenericTable, RefusedFiltersAreStorageErrors) {
    TestBase db;
    ASSERT_EQ(db.createTable(), 0);
    ASSERT_EQ(db.insert(*record("a", 1)), 0);
    // In turn: an unclosed quote, an unknown field, a text field compared with a number, and two
    // conditions joined by .OR., which is refused although each half is well formed.
    for (const char* bad : {"USER='a", "NOFIELD=1", "USER=1", "USER='a' .OR. FLAG=0"}) {
        EXPECT_EQ(db.findWhere(bad), -1) << bad;
        EXPECT_EQ(db.countWhere(bad), 0) << bad;
        EXPECT_EQ(db.deleteAllWhere(bad), -1) << bad;
        EXPECT_EQ(db.deleteFirstWhere(bad), -1) << bad;
    }
    // The one row is still there, so none of the refused deletes fell back to matching everything.
    EXPECT_EQ(db.countWhere("FLAG=0"), 1);
    EXPECT_EQ(db.openHandles(), 0);
}

// Each commit makes the current row stop matching the filter that drives the walk. Stepping on
// must still reach the following row, or some of the 50 would be skipped.
TEST_F(GenericTable, WalkThatChangesRowsVisitsEveryRow) {
    TestBase db(false);
    ASSERT_EQ(db.createTable(), 0);
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(db.insert(*record("u", 0, {}, 1)), 0);
    HandleGuard h(db, db.openHandle());
    ASSERT_TRUE(h);
    RelationGuard rel(*h, "FLAG=1");
    int visited = 0;
    for (int rc = h->first(rel.get()); rc == 0; rc = h->next(rel.get())) {
        h->lock();
        // Index 3 is FLAG, counted from 0.
        h->setLong(3, 0);
        h->commit();
        ++visited;
    }
    EXPECT_EQ(visited, 50);
    EXPECT_EQ(db.countWhere("FLAG=1"), 0);
}

TEST_F(GenericTable, PackingPolicy) {
    kernel::ManualClock clock(2026, 1, 1);
    kernel::ScopedClock scoped(clock);
    // The tick count is set before the table object exists because the pack interval is measured
    // from its construction.
    clock.setTickCount(1000);
    TestBase db;
    ASSERT_EQ(db.createTable(), 0);
    for (int i = 0; i < 600; ++i)
        ASSERT_EQ(db.insert(*record("u" + std::to_string(i), uint32_t(i))), 0);
    // One handle deleting 500 rows counts once.
    EXPECT_EQ(db.deleteAllWhere("COUNT<=499"), 0);
    // The count is per handle that deleted something, not per row.
    EXPECT_EQ(db.deletionsSincePack(), 1);
    EXPECT_TRUE(db.packPending());
    // Users 500 to 588 are 89 separate removals, which with the earlier one make 90.
    for (int i = 500; i < 589; ++i)
        ASSERT_EQ(db.remove(*record("u" + std::to_string(i), 0)), 0);
    EXPECT_EQ(db.deletionsSincePack(), 90);
    // The 91st ends within 10 minutes of construction: no pack, the count drops by a third.
    clock.setTickCount(1000 + kPackIntervalMs - 1);
    EXPECT_EQ(db.remove(*record("u589", 0)), 0);
    // 91 becomes 60, two thirds rounded down, which puts the next attempt some 31 deleting handles
    // away.
    EXPECT_EQ(db.deletionsSincePack(), 60);
    EXPECT_TRUE(db.packPending());
    // Deleted rows still occupy the file until a pack.
    EXPECT_EQ(fileRecords(), 600u);
    clock.setTickCount(1000 + kPackIntervalMs);
    // Ten more removals take the count from 60 to 70. The interval has now passed, so the count
    // alone holds the pack back.
    for (int i = 590; i < 600; ++i)
        ASSERT_EQ(db.remove(*record("u" + std::to_string(i), 0)), 0);
    EXPECT_EQ(db.deletionsSincePack(), 70); // still below the threshold
    EXPECT_EQ(fileRecords(), 600u);
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(db.remove(*record("nobody", 0)), 0);
    EXPECT_EQ(db.deletionsSincePack(), 70); // handles that deleted nothing do not count
    // 70 plus 21 deleting handles reaches 91 with the interval over, so closing the last of them
    // packs the file. No live row remains, hence the zero records.
    for (int i = 0; i < 21; ++i) {
        ASSERT_EQ(db.insert(*record("again", 1)), 0);
        ASSERT_EQ(db.remove(*record("again", 0)), 0);
    }
    EXPECT_EQ(db.deletionsSincePack(), 0);
    EXPECT_FALSE(db.packPending());
    EXPECT_EQ(fileRecords(), 0u);
}

// Many threads insert (each key twice, racing), change counters in place, delete
// and query one table: nothing is lost or duplicated.
void runStress(TestBase& db) {
    ASSERT_EQ(db.createTable(), 0);
    constexpr int kThreads = 8;
    constexpr int kKeys = 60;
    constexpr int kIncrements = 40;
    ASSERT_EQ(db.insert(*record("counter", 0)), 0);
    constexpr int kDoomed = 120;
    // These rows exist before the threads start, so a remove can never run ahead of its insert.
    for (int i = 0; i < kDoomed; ++i)
        ASSERT_EQ(db.insert(*record("doomed" + std::to_string(i), 0)), 0);
    std::atomic<int> inserted{0}, refused{0}, errors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kKeys; ++k) {
                // Threads t and t^1 race for the same keys.
                std::string key = "key" + std::to_string(t / 2) + "-" + std::to_string(k);
                // Threads 0 and 1 both use key0-k, threads 2 and 3 key1-k, and so on. Of each pair
                // one insert must return 0 and the other 1; anything else counts as an error.
                int rc = db.insert(*record(key, uint32_t(k), "memo " + key));
                (rc == 0 ? inserted : rc == 1 ? refused : errors)++;
                if (k < kIncrements && db.addToCount("counter", 1) != 0) errors++;
                // Thread t covers the numbers from t*60 to t*60+59, so only threads 0 and 1 fall
                // below 120 and each doomed row has exactly one remover.
                int doomed = t * kKeys + k;
                if (doomed < kDoomed &&
                    db.remove(*record("doomed" + std::to_string(doomed), 0)) != 0)
                    errors++;
                // The counter row has FLAG 0 throughout, so a count of 0 can only mean that the
                // query failed.
                if (db.countWhere("FLAG=0") <= 0) errors++;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(errors.load(), 0);
    // Four pairs of threads with 60 keys give 240 inserts and as many refusals.
    EXPECT_EQ(inserted.load(), kThreads / 2 * kKeys);
    EXPECT_EQ(refused.load(), kThreads / 2 * kKeys);
    auto counter = record("counter", 0);
    ASSERT_EQ(db.get(*counter), 0);
    // 8 threads with 40 increments each must add up to 320; a smaller value means an update was
    // lost.
    EXPECT_EQ(counter->count, uint32_t(kThreads * kIncrements));
    ObjectArray all;
    ASSERT_EQ(db.selectAll(all), 0);
    std::set<std::string> seen;
    for (int i = 0; i < all.count(); ++i) {
        auto* r = all.at<TestRecord>(i);
        ASSERT_TRUE(r->user);
        EXPECT_TRUE(seen.insert(*r->user).second) << "duplicate " << *r->user;
        // The memo repeats the key, so a row that received another thread's text shows up here.
        if (r->user->rfind("key", 0) == 0) {
            EXPECT_EQ(r->note, "memo " + *r->user);
        }
        EXPECT_NE(r->user->rfind("doomed", 0), 0u) << *r->user;
    }
    // The counter and the 240 keys remain: 241 rows.
    EXPECT_EQ(all.count(), 1 + kThreads / 2 * kKeys);
    EXPECT_EQ(db.openHandles(), 0);
}

TEST_F(GenericTable, ConcurrentUseLosesAndDuplicatesNothing) {
    TestBase db;
    runStress(db);
}

// The same while the table packs whenever its last handle closes.
TEST_F(GenericTable, ConcurrentUseWhilePacking) {
    kernel::ManualClock clock(2026, 1, 1);
    kernel::ScopedClock scoped(clock);
    TestBase db;
    // With a threshold of 1, the interval is the only other condition on a pack.
    db.setPackThreshold(1);
    std::atomic<bool> done{false};
    // The ticker moves the clock on by a whole interval every 2 ms, so packs become due again and
    // again while the workers run.
    std::thread ticker([&] {
        while (!done) {
            clock.advance(kPackIntervalMs);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    runStress(db);
    // A failed ASSERT inside runStress returns only from that function, so the ticker is still
    // stopped and joined here. Destroying a thread that was not joined would end the process.
    done = true;
    ticker.join();
    EXPECT_EQ(db.packPending(), db.deletionsSincePack() > 0);
    // The file would hold 361 records if the 120 deleted rows had never been packed away.
    EXPECT_LT(fileRecords(), 1u + 120u + 240u); // packs ran during the test
}

namespace {

// The same layout without FLAG, so the first three positions agree with kFields.
const FieldInfo kOldFields[] = {{"USER", 'C', 64, 0, false},
                                {"COUNT", 'N', 11, 0, false},
                                {"NOTE", 'M', 10, 0, false},
                                {nullptr, 0, 0, 0, false}};

// It uses the same table name as TestBase, so both classes work on the same files.
class OldBase : public GenericDatabase {
  public:
    OldBase() : GenericDatabase("TestBase") {}
    const FieldInfo* fieldInfo() const override { return kOldFields; }
};

} // namespace

TEST_F(GenericTable, UpgradeCopiesLiveRowsByPosition) {
    {
        // The block closes the old table and the engine's own handle before the upgrade renames
        // the files.
        OldBase old;
        ASSERT_EQ(old.createTable(), 0);
        xbase::Context cx;
        auto t = xbase::Table::open(cx, dir + "TestBase");
        ASSERT_TRUE(t);
        for (int i = 0; i < 5; ++i) {
            t->appendStart();
            // Engine fields are numbered from 1, unlike the handle's indexes, which start at 0.
            t->field(1)->assign("u" + std::to_string(i));
            t->field(2)->assignLong(i);
            t->field(3)->assign(i == 1 ? "" : "note " + std::to_string(i));
            t->append();
            // Rows 2 and 4 are marked deleted, leaving u0, u1 and u3 to be copied.
            if (i == 2 || i == 4) t->markDeleted();
            t->unlock();
        }
        // The content does not matter; the file only shows that an index beside the table is moved
        // along with it.
        std::ofstream(dir + "TestBase.CDX") << "index";
    }
    TestBase db;
    db.buildPath();
    EXPECT_EQ(db.upgrade(), 0);
    EXPECT_EQ(db.fieldsOnDisk(), 4);
    ObjectArray all;
    ASSERT_EQ(db.selectAll(all), 0);
    ASSERT_EQ(all.count(), 3);
    const char* users[] = {"u0", "u1", "u3"};
    for (int i = 0; i < 3; ++i) {
        auto* r = all.at<TestRecord>(i);
        EXPECT_EQ(r->user, users[i]);
        // The old file has no such column, so the new one reads as 0.
        EXPECT_EQ(r->flag, 0u);
        // Adding 1 to the pointer skips the letter u, so "u3" expects "note 3". Row 1 was stored
        // with a blank note.
        EXPECT_EQ(r->note, i == 1
                               ? std::nullopt
                               : std::optional<std::string>("note " + std::string(users[i] + 1)));
    }
    xbase::Context cx;
    auto moved = xbase::Table::open(cx, dir + "TestBase_Old");
    ASSERT_TRUE(moved);
    // The file set aside is the old one unchanged: all 5 records, the deleted ones included, and 3
    // fields.
    EXPECT_EQ(moved->recordCount(), 5u);
    EXPECT_EQ(moved->fieldCount(), 3);
    // Closed here because the second upgrade replaces this very file.
    moved.reset();
    EXPECT_TRUE(std::filesystem::exists(dir + "TestBase_Old.cdx"));
    EXPECT_FALSE(std::filesystem::exists(dir + "TestBase.CDX"));
    // A second upgrade replaces the files set aside before.
    EXPECT_EQ(db.upgrade(), 0);
    auto again = xbase::Table::open(cx, dir + "TestBase_Old");
    ASSERT_TRUE(again);
    // What is set aside now is the result of the first upgrade, with 3 live rows and 4 fields.
    EXPECT_EQ(again->recordCount(), 3u);
    EXPECT_EQ(again->fieldCount(), 4);
}

TEST_F(GenericTable, TableOperationGivesItsResultOrTheFailureAndReleasesTheHandle) {
    TestBase db;
    // The value passed as failed is what the caller gets when the table cannot be opened or the
    // body throws. The tests use -7 because no body returns it.
    auto run = [&](int32_t failed, auto body) { return runTableOperation(db, failed, body); };
    EXPECT_EQ(run(-7, [](TableHandle&) { return 3; }), -7) << "no table: nothing opened";
    EXPECT_EQ(db.openHandles(), 0);
    ASSERT_EQ(db.createTable(), 0);
    ASSERT_EQ(db.insert(*record("a", 1)), 0);
    struct Case {
        const char* what;
        std::function<int32_t(TableHandle&)> body;
        int32_t expected;
    };
    const Case cases[] = {
        {"result", [](TableHandle& h) { return int32_t(h.recordCount()); }, 1},
        {"storage error", [](TableHandle&) -> int32_t { throw VGDatabaseException(-210); }, -7},
        {"failed engine call", [](TableHandle&) -> int32_t { throwStorageError(-5); }, -7},
        {"other exception", [](TableHandle&) -> int32_t { throw std::runtime_error("x"); }, -7},
        {"locked, then throws",
         [](TableHandle& h) -> int32_t {
             // The exception leaves while the lock is held. The count after each case would not
             // come back as 1 if the lock or the handle had stayed behind.
             h.lock();
             throw VGDatabaseException(-1);
         },
         -7},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(-7, c.body), c.expected) << c.what;
        EXPECT_EQ(db.openHandles(), 0) << c.what;
        EXPECT_EQ(db.countWhere("FLAG=0"), 1) << c.what << ": the table answers again";
    }
    // The same conversion of a failure into a given result, for a step that needs no table handle.
    EXPECT_EQ(runStorageStep(9, [] { return 4; }), 4);
    EXPECT_EQ(runStorageStep(9, []() -> int32_t { throw VGDatabaseException(-1); }), 9);
}

TEST_F(GenericTable, StorageErrorsAreTraced) {
    initOsInfo();
    // The fixed date decides the name of the log file read below, 20260607.log.
    kernel::ManualClock fake(2026, 6, 7, 8, 9, 10);
    kernel::ScopedClock use(fake);
    ASSERT_TRUE(startTraceLog());
    ASSERT_TRUE(setTraceLogPath(dir));
    traceLogControl(1);
    // The log becomes active in the background; this waits up to about 5 seconds.
    for (int i = 0; i < 500 && traceLog().state() != TraceLog::Active; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(traceLog().state(), TraceLog::Active);
    TestBase db;
    ASSERT_EQ(db.createTable(), 0);
    EXPECT_EQ(db.findWhere("USER=1"), -1);
    EXPECT_EQ(db.countWhere("NOSUCH=1"), 0);
    EXPECT_EQ(db.findWhere("FLAG=0"), 1); // a good filter afterwards works again
    // The log is stopped before it is read, so that the entries are in the file.
    ASSERT_TRUE(stopTraceLog());
    std::ifstream in(dir + "20260607.log", std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    // The calls above returned only -1 and 0; the engine's error numbers are found in the log
    // alone.
    EXPECT_NE(text.find("DBF Error [-420]"), std::string::npos) << text;
    EXPECT_NE(text.find("DBF Error [-210]"), std::string::npos) << text;
}

TEST_F(GenericTable, OverlongPathsAndShortFilesAreRefused) {
    // 250 letters are a valid directory name, so the directory really exists and the refusal comes
    // from the length of the whole path.
    std::string deep = dir + std::string(250, 'd') + "/";
    std::filesystem::create_directories(deep);
    setMailDirectory(deep);
    TestBase tooLong;
    tooLong.buildPath();
    EXPECT_EQ(tooLong.createTable(), -1);
    EXPECT_EQ(tooLong.openAndPack(), -1);
    EXPECT_EQ(tooLong.countWhere("FLAG=0"), 0);
    EXPECT_FALSE(std::filesystem::exists(deep + "TestBase.DBF"));
    // A file with fewer fields than the record class fails reads and writes as storage errors.
    setMailDirectory(dir);
    {
        OldBase old;
        old.buildPath();
        ASSERT_EQ(old.createTable(), 0);
    }
    TestBase db;
    db.buildPath();
    // The record has a fourth value and the file only three fields. The insert fails as a whole,
    // and no partial row is left in the file.
    EXPECT_EQ(db.insert(*record("a", 1)), -1);
    EXPECT_EQ(fileRecords(), 0u);
    EXPECT_EQ(db.openHandles(), 0);
}
