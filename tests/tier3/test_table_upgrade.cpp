// Upgrades of a table file to the current layout: the old files are found
// whatever the case of their names, a failure at any step leaves them as they
// were with a negative result, and a process killed at any step leaves the old
// table or the new one, which the next open takes up.
#include "tier3/GenericDatabase.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The current layout without FLAG, so a field count of 3 or 4 tells which layout a file has.
const std::vector<xbase::FieldSpec> kOldSpecs = {
    {"USER", 'C', 64, 0, false}, {"COUNT", 'N', 11, 0, false}, {"NOTE", 'M', 10, 0, false}};

// The entry with the null name ends the list.
const FieldInfo kFields[] = {{"USER", 'C', 64, 0, false},
                             {"COUNT", 'N', 11, 0, false},
                             {"NOTE", 'M', 10, 0, false},
                             {"FLAG", 'N', 1, 0, false},
                             {nullptr, 0, 0, 0, false}};

constexpr char kName[] = "Upgraded";

// The current layout; onRow (when set) is called before each row is copied, with
// the row's number counted from 1.
class Upgraded : public GenericDatabase {
  public:
    // The path is built at construction, so a test makes its Dir, which sets the mail directory,
    // before its Upgraded.
    Upgraded() : GenericDatabase(kName) { buildPath(); }
    const FieldInfo* fieldInfo() const override { return kFields; }
    // Only the call for index 0 counts, so the other fields of a row do not raise the number
    // again.
    void upgradeConvertString(int32_t i, std::optional<std::string>&, uint32_t) override {
        if (i == 0 && onRow) onRow(++rows_);
    }
    std::function<void(int)> onRow;

  private:
    // Not reset between upgrades, so each upgrade that counts rows needs a new object.
    int rows_ = 0;
};

struct Row {
    std::string user;
    int64_t count;
    std::string note;
    bool operator==(const Row&) const = default;
};

struct Contents {
    int32_t fields = 0;
    uint32_t records = 0; // deleted ones too
    std::vector<Row> live;
};

// What writeOldTable leaves undeleted: of u0 to u4, u2 and u4 are marked deleted. The empty note
// of u1 covers a row without memo text.
const std::vector<Row> kLive = {{"u0", 0, "note 0"}, {"u1", 1, ""}, {"u3", 3, "note 3"}};

// For a string of spaces find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole string
// is erased.
std::string trimmed(std::string s) {
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

// Reads a table through the engine directly, not through GenericDatabase, so the checks do not
// rely on the class under test. If the open fails, the failure is recorded and the result has 0
// fields and no rows.
Contents contents(const std::string& path) {
    Contents c;
    xbase::Context cx;
    auto t = xbase::Table::open(cx, path);
    EXPECT_TRUE(t) << path << " " << cx.errorCode;
    if (!t) return c;
    c.fields = t->fieldCount();
    c.records = t->recordCount();
    for (int rc = t->top(); rc == 0; rc = t->skip(1))
        if (!t->deleted())
            c.live.push_back(
                {trimmed(t->field(1)->text()), t->field(2)->number(), t->field(3)->text()});
    // The loop stops on any non-zero result, so this check tells a normal end from a read error.
    EXPECT_EQ(cx.errorCode, 0) << path;
    return c;
}

// A missing file gives an empty string.
std::string bytesOf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Dir {
    std::string path;
    Dir() {
        path = fs::temp_directory_path().string() + "/upgrade-XXXXXX";
        // mkdtemp writes the unique name over the X characters in place, so the slash can only be
        // added afterwards.
        EXPECT_TRUE(mkdtemp(path.data()));
        path += "/";
        setMailDirectory(path);
    }
    // The mail directory is global, so it is set back before this one disappears. The error_code
    // overload keeps a failed removal from throwing out of the destructor.
    ~Dir() {
        setMailDirectory("./");
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    // The names in the directory, without the engine's lock file.
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(path))
            if (e.path().filename() != xbase::kDirectoryLockName)
                out.insert(e.path().filename().string());
        return out;
    }
};

// Five rows in the old layout, the third and fifth deleted, under the given names.
void writeOldTable(const Dir& dir, const std::string& data = "Upgraded.DBF",
                   const std::string& memo = "Upgraded.FPT") {
    {
        // The inner block ends the life of the table and its context before the files are renamed.
        xbase::Context cx;
        auto t = xbase::Table::create(cx, dir.path + kName, kOldSpecs);
        ASSERT_TRUE(t);
        for (int i = 0; i < 5; ++i) {
            ASSERT_EQ(t->appendStart(), 0);
            t->field(1)->assign("u" + std::to_string(i));
            t->field(2)->assignLong(i);
            t->field(3)->assign(i == 1 ? "" : "note " + std::to_string(i));
            ASSERT_EQ(t->append(), 0);
            if (i == 2 || i == 4) t->markDeleted();
            ASSERT_EQ(t->unlock(), 0);
        }
    }
    // With the default arguments both names are equal and the rename changes nothing.
    fs::rename(dir.path + "Upgraded.DBF", dir.path + data);
    fs::rename(dir.path + "Upgraded.FPT", dir.path + memo);
}

// For use after a successful upgrade: the copy set aside must still have the old layout and the
// same live rows.
void expectOldKept(const Dir& dir) {
    const Contents kept = contents(dir.path + "Upgraded_Old");
    EXPECT_EQ(kept.fields, 3);
    EXPECT_EQ(kept.live, kLive);
}

} // namespace

TEST(TableUpgrade, FindsTheOldFilesWhateverTheirCaseAndKeepsTheirNames) {
    const std::pair<std::string, std::string> cases[] = {
        {"Upgraded.DBF", "Upgraded.FPT"},
        {"upgraded.dbf", "UPGRADED.FPT"},
        {"UPGRADED.dbf", "upgraded.fpt"},
    };
    for (const auto& [data, memo] : cases) {
        SCOPED_TRACE(data + " " + memo);
        Dir dir;
        writeOldTable(dir, data, memo);
        Upgraded db;
        ASSERT_EQ(db.openAndPack(), 0);
        EXPECT_EQ(db.fieldsOnDisk(), 3);
        ASSERT_EQ(db.upgrade(), 0);
        EXPECT_EQ(db.fieldsOnDisk(), 4);
        // The new table takes over the exact spelling of the old names, and no working file
        // remains beside it.
        EXPECT_EQ(dir.names(),
                  (std::set<std::string>{data, memo, "Upgraded_Old.dbf", "Upgraded_Old.fpt"}));
        const Contents now = contents(dir.path + kName);
        EXPECT_EQ(now.fields, 4);
        EXPECT_EQ(now.live, kLive);
        expectOldKept(dir);
        // FLAG exists only in the new layout, so this filter can work only if the object has moved
        // to the new file.
        EXPECT_EQ(db.countWhere("FLAG=0"), 3) << "the table object uses the new file";
    }
}

TEST(TableUpgrade, AFailureAtAnyStepKeepsTheOldFilesAsTheyWere) {
    struct Case {
        const char* step;
        const char* blocked; // a name taken by a directory, or none
        int failAtRow;       // a storage error while this row is copied, or 0
        bool damaged;        // the old file cannot be opened
        int32_t result;
    };
    // Each case stops the upgrade at one step. Row 3 is the last because only the three live rows
    // are copied, and the four cases after the copy share one result code.
    const Case cases[] = {
        {"new table not created", "Upgraded_New.DBF", 0, false, kUpgradeNotCreated},
        {"old table not opened", nullptr, 0, true, kUpgradeOldNotOpened},
        {"first row not copied", nullptr, 1, false, kUpgradeCopyFailed},
        {"last row not copied", nullptr, 3, false, kUpgradeCopyFailed},
        {"old data file not kept", "Upgraded_Old.dbf", 0, false, kUpgradeNotReplaced},
        {"old memo file not kept", "Upgraded_Old.fpt", 0, false, kUpgradeNotReplaced},
        {"new data file not staged", "Upgraded.DBF.new", 0, false, kUpgradeNotReplaced},
        {"new memo file not staged", "Upgraded.FPT.new", 0, false, kUpgradeNotReplaced},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        Dir dir;
        writeOldTable(dir);
        // A DBF file starts with a 32-byte header, so 20 bytes cannot be opened as a table.
        if (c.damaged) fs::resize_file(dir.path + "Upgraded.DBF", 20);
        // The directory is given a child because a rename cannot replace a directory that is not
        // empty, nor can a plain remove delete it.
        if (c.blocked) fs::create_directories(dir.path + c.blocked + "/in-the-way");
        // Taken after the damage and the blocking, so that the state compared later is the one the
        // upgrade started from.
        const std::string data = bytesOf(dir.path + "Upgraded.DBF");
        const std::string memo = bytesOf(dir.path + "Upgraded.FPT");
        std::set<std::string> before = dir.names();
        {
            Upgraded db;
            if (c.failAtRow)
                db.onRow = [&](int row) {
                    // The exception must not leave upgrade(); it has to come back as
                    // kUpgradeCopyFailed.
                    if (row == c.failAtRow) throw VGDatabaseException(-70);
                };
            EXPECT_EQ(db.upgrade(), c.result);
            EXPECT_EQ(db.fieldsOnDisk(), 0);
        }
        EXPECT_TRUE(bytesOf(dir.path + "Upgraded.DBF") == data) << "the data file changed";
        EXPECT_TRUE(bytesOf(dir.path + "Upgraded.FPT") == memo) << "the memo file changed";
        std::set<std::string> after = dir.names();
        after.erase("Upgraded_Old.dbf"); // a second name of the intact file may stay
        after.erase("Upgraded_Old.fpt");
        before.erase("Upgraded_Old.dbf");
        before.erase("Upgraded_Old.fpt");
        EXPECT_EQ(after, before) << "nothing of the new table is left";
        // A truncated file can be neither read nor converted, so the retry below does not apply.
        if (c.damaged) continue;
        EXPECT_EQ(contents(dir.path + kName).live.size(), 3u);
        // Once the way is clear the same files convert.
        if (c.blocked) fs::remove_all(dir.path + c.blocked);
        // A new object has no onRow hook, so the simulated storage error does not come back.
        Upgraded again;
        ASSERT_EQ(again.upgrade(), 0);
        EXPECT_EQ(contents(dir.path + kName).live, kLive);
        EXPECT_EQ(contents(dir.path + kName).fields, 4);
        expectOldKept(dir);
    }
}

namespace {

int killAt = -1;
void killHook(int step) {
    // SIGKILL cannot be caught, so no destructor or cleanup code runs, as in a sudden death of the
    // process.
    if (step == killAt) raise(SIGKILL);
}

} // namespace

TEST(TableUpgrade, KilledAtAnyStepLeavesTheOldTableOrTheNewOne) {
    struct Case {
        const char* step;
        int row;   // killed while this row is copied, or 0
        int fault; // killed at this step of the engine, or 0
        bool becomesNew;
    };
    // The commit mark is the dividing point. At step 12 neither new file is in place yet, but the
    // next open must still show 4 fields by finishing the replacement; at step 31 the new files
    // are already staged, yet without the mark the table keeps 3.
    const Case cases[] = {
        {"during the copy", 2, 0, false},
        {"new table synced, originals linked aside", 0, 30, false},
        {"new files staged beside the old", 0, 31, false},
        {"commit mark written", 0, 12, true},
        {"new data file in place", 0, 13, true},
        {"new memo file in place", 0, 14, true},
        {"commit mark not yet removed", 0, 15, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        Dir dir;
        writeOldTable(dir);
        // The kill has to hit a child, and the hook set there does not reach the engine in the
        // test process.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Upgraded db;
            if (c.row)
                db.onRow = [&](int row) {
                    if (row == c.row) raise(SIGKILL);
                };
            killAt = c.fault;
            xbase::setFaultHook(killHook);
            db.upgrade();
            // Reached only if no kill happened, which the signal check in the parent then reports.
            // _exit skips destructors and exit handlers, so the child does not remove the
            // directory the parent still needs.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        // This is the first open after the kill, so any recovery has to happen here.
        const Contents left = contents(dir.path + kName);
        EXPECT_EQ(left.live, kLive);
        EXPECT_EQ(left.fields, c.becomesNew ? 4 : 3);
        // The next start converts what is still old, and keeps the old rows aside.
        Upgraded db;
        ASSERT_EQ(db.openAndPack(), 0);
        // After a kill at step 12 or later the table is already new and upgrade is not called; the
        // old rows must then have been kept by the killed run itself.
        if (db.fieldsOnDisk() == 3) EXPECT_EQ(db.upgrade(), 0);
        const Contents now = contents(dir.path + kName);
        EXPECT_EQ(now.fields, 4);
        EXPECT_EQ(now.live, kLive);
        expectOldKept(dir);
        // The exact set shows that no staged file, half-built table or commit mark is left.
        EXPECT_EQ(dir.names(), (std::set<std::string>{"Upgraded.DBF", "Upgraded.FPT",
                                                      "Upgraded_Old.dbf", "Upgraded_Old.fpt"}));
    }
}
