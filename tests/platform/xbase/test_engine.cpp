// Engine behaviour on its own: file layout, field access, positioning, damage,
// locks and the directory lock.
#include "XbaseTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace xbase;
using xbasetest::TempDir;

namespace {

// A file that cannot be opened reads as an empty string, so callers check the size before
// indexing.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

struct Row {
    std::string user;
    int64_t num;
    std::string subject;
};

// The assertions return from this helper only, so the caller goes on after a failure, which still
// counts against the test.
void appendRow(Table& t, const Row& r) {
    ASSERT_EQ(t.appendStart(), 0);
    ASSERT_EQ(t.field(1)->assign(r.user), 0);
    ASSERT_EQ(t.field(2)->assignLong(r.num), 0);
    // FLAG is one character wide, so it gets the last digit without its sign. The remainder keeps
    // the sign of the number: -2147483648 % 10 is -8, stored as 8.
    ASSERT_EQ(t.field(3)->assignLong(r.num % 10 < 0 ? -(r.num % 10) : r.num % 10), 0);
    ASSERT_EQ(t.field(4)->assign(r.subject), 0);
    ASSERT_EQ(t.append(), 0);
    ASSERT_EQ(t.unlock(), 0);
}

// Returns the table still open, or null if it could not be created. The table reports later errors
// through cx, so cx has to outlive it. Used directly inside ASSERT_TRUE, the table is closed again
// when that statement ends.
std::unique_ptr<Table> makeSample(Context& cx, const std::string& path,
                                  const std::vector<Row>& rows) {
    auto t = Table::create(cx, path, xbasetest::sampleFields());
    if (!t) return nullptr;
    for (const Row& r : rows)
        appendRow(*t, r);
    return t;
}

} // namespace

TEST(XbaseFile, LayoutOnDiskIsVisualFoxPro) {
    TempDir dir;
    Context cx;
    auto t = makeSample(cx, dir / "Sample", {{"joe", 42, "hello"}});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->fieldCount(), 5); // _NullFlags is hidden
    // Closes the table before its files are read as plain bytes.
    t.reset();
    std::string dbf = readFile(dir / "Sample.DBF");
    ASSERT_GE(dbf.size(), 32u);
    EXPECT_EQ(uint8_t(dbf[0]), 0x30);
    // Both lengths in the header are little-endian.
    uint32_t headerLength = uint8_t(dbf[8]) | uint8_t(dbf[9]) << 8;
    // 32 + 192 + 1 + 263 = 488. There are six descriptors for five visible fields because
    // _NullFlags has one too.
    EXPECT_EQ(headerLength, 32u + 6 * 32 + 1 + 263);
    EXPECT_EQ(uint8_t(dbf[32 + 6 * 32]), 0x0D);
    EXPECT_EQ(dbf.substr(32 + 5 * 32, 10), "_NullFlags");
    EXPECT_EQ(uint8_t(dbf[32 + 3 * 32 + 16]), 4); // memo: 4-byte block number
    uint32_t recordLength = uint8_t(dbf[10]) | uint8_t(dbf[11]) << 8;
    // Adds up to 146: the deletion mark, the five fields and one byte of null flags. The memo
    // counts 4, although its field was declared with width 10.
    EXPECT_EQ(recordLength, 1u + 64 + 11 + 1 + 4 + 64 + 1);
    EXPECT_EQ(dbf.size(), headerLength + recordLength + 1);
    EXPECT_EQ(uint8_t(dbf.back()), 0x1A);
    std::string rec = dbf.substr(headerLength, recordLength);
    EXPECT_EQ(rec.substr(0, 1), " ");
    EXPECT_EQ(rec.substr(1, 64), "joe" + std::string(61, ' '));
    // Offset 65 skips the deletion mark and USER. Numbers are right-aligned: nine spaces and two
    // digits fill the width of 11.
    EXPECT_EQ(rec.substr(65, 11), "         42");
    std::string fpt = readFile(dir / "Sample.FPT");
    ASSERT_GE(fpt.size(), 512u + 64);
    // The memo header takes 512 bytes, which is eight blocks of 64, so the first memo lies in
    // block 8. "hello" with its 8-byte block header needs 13 bytes, hence one block, and 9 is the
    // next free one. The length is passed explicitly because the text contains zero bytes.
    EXPECT_EQ(fpt.substr(0, 4), std::string("\0\0\0\x09", 4)); // next free block, big-endian
    EXPECT_EQ(fpt.substr(6, 2), std::string("\0\x40", 2));     // 64-byte blocks
    // The block starts with type 1 for text and then the length 5, both big-endian.
    EXPECT_EQ(fpt.substr(512, 8), std::string("\0\0\0\x01\0\0\0\x05", 8));
    EXPECT_EQ(fpt.substr(520, 5), "hello");
}

TEST(XbaseFile, CreateFailsWhenTheFileExistsAndLeavesItAlone) {
    TempDir dir;
    Context cx;
    ASSERT_TRUE(makeSample(cx, dir / "Sample", {{"a", 1, ""}}));
    std::string before = readFile(dir / "Sample.DBF");
    // On a case-sensitive file system the last two spellings name other files, yet they must count
    // as the same table.
    for (const char* name : {"Sample", "SAMPLE", "sample"}) {
        Context c2;
        EXPECT_FALSE(Table::create(c2, dir / name, xbasetest::sampleFields())) << name;
        EXPECT_EQ(c2.errorCode, kErrCreate);
    }
    EXPECT_EQ(readFile(dir / "Sample.DBF"), before);
}

TEST(XbaseFile, OpenFindsFilesWhateverTheirCase) {
    TempDir dir;
    Context cx;
    ASSERT_TRUE(makeSample(cx, dir / "MailBox", {{"a", 1, "memo text"}}));
    // Both files are renamed, since the open has to find the memo file by the same rule.
    ASSERT_EQ(std::rename((dir / "MailBox.DBF").c_str(), (dir / "mailbox.dbf").c_str()), 0);
    ASSERT_EQ(std::rename((dir / "MailBox.FPT").c_str(), (dir / "mailbox.fpt").c_str()), 0);
    auto t = Table::open(cx, dir / "MailBox");
    ASSERT_TRUE(t);
    ASSERT_EQ(t->top(), 0);
    EXPECT_EQ(t->field(4)->text(), "memo text");
}

TEST(XbaseFile, FieldsRoundTrip) {
    TempDir dir;
    Context cx;
    std::string longMemo(10000, 'x');
    longMemo += "end";
    // The rows go to the limits: the smallest 32-bit number has 11 characters and just fills NUM,
    // 70 letters exceed USER by 6 and are cut, and the long memo spans many blocks.
    std::vector<Row> rows = {{"joe", 0, ""},
                             {"O'Brien \"quoted\"", -2147483647 - 1, longMemo},
                             {std::string(70, 'u'), 2147483647, "line1\r\nline2"},
                             {"", 7, "short"}};
    ASSERT_TRUE(makeSample(cx, dir / "T", rows));
    auto t = Table::open(cx, dir / "T");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->recordCount(), 4u);
    int i = 0;
    // skip() gives a nonzero result after the last row, which ends the loop. The table then stands
    // on no row, so recNo() is 0.
    for (int rc = t->top(); rc == 0; rc = t->skip(1), ++i) {
        const Row& r = rows[size_t(i)];
        std::string user = r.user.substr(0, 64);
        EXPECT_EQ(t->field(1)->text(), user + std::string(64 - user.size(), ' '));
        EXPECT_EQ(t->field(2)->number(), r.num);
        EXPECT_EQ(t->field(4)->text(), r.subject);
        EXPECT_EQ(t->recNo(), uint32_t(i + 1));
        EXPECT_FALSE(t->deleted());
    }
    EXPECT_EQ(i, 4);
    EXPECT_TRUE(t->eof());
    EXPECT_EQ(t->recNo(), 0u);
    EXPECT_EQ(cx.errorCode, 0);
}

TEST(XbaseFile, NumberTooWideForItsFieldIsAnError) {
    TempDir dir;
    Context cx;
    auto t = makeSample(cx, dir / "T", {{"a", 5, ""}});
    ASSERT_TRUE(t);
    ASSERT_EQ(t->top(), 0);
    // FLAG holds one character, so 9 fits while 10 and -1 need two. NUM holds eleven, so eleven
    // nines fit and twelve do not.
    struct Case {
        int32_t field;
        int64_t value;
        int32_t rc;
    } cases[] = {{3, 9, 0},
                 {3, 10, kErrValue},
                 {3, -1, kErrValue},
                 {2, -2147483648LL, 0},
                 {2, 99999999999LL, 0},
                 {2, 999999999999LL, kErrValue}};
    for (const Case& c : cases) {
        // Cleared for each case, so that the code checked below comes from this assignment and not
        // from an earlier one.
        cx.errorCode = 0;
        std::string before = t->field(c.field)->text();
        EXPECT_EQ(t->field(c.field)->assignLong(c.value), c.rc) << c.value;
        if (c.rc) {
            EXPECT_EQ(cx.errorCode, c.rc);
            // A refused number must leave the old text standing, not a cut-off value.
            EXPECT_EQ(t->field(c.field)->text(), before);
        } else {
            EXPECT_EQ(t->field(c.field)->number(), c.value);
        }
    }
}

TEST(XbaseFile, DeletedMarkBlankAndPositioning) {
    TempDir dir;
    Context cx;
    auto t = makeSample(cx, dir / "T", {{"a", 1, "m1"}, {"b", 2, "m2"}, {"c", 3, "m3"}});
    ASSERT_TRUE(t);
    ASSERT_EQ(t->go(2), 0);
    ASSERT_EQ(t->markDeleted(), 0);
    // The unlock writes the mark but does not move, so deleted() still speaks of row 2.
    ASSERT_EQ(t->unlock(), 0);
    EXPECT_TRUE(t->deleted());
    ASSERT_EQ(t->go(3), 0);
    ASSERT_EQ(t->lockAll(), 0);
    ASSERT_EQ(t->blank(), 0);
    ASSERT_EQ(t->unlock(), 0);
    t.reset();
    auto u = Table::open(cx, dir / "T");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->recordCount(), 3u);
    ASSERT_EQ(u->go(2), 0);
    EXPECT_TRUE(u->deleted());
    ASSERT_EQ(u->go(3), 0);
    // A blanked row stays in the table: its text reads as spaces, its number as 0 and its memo as
    // empty.
    EXPECT_EQ(u->field(1)->text(), std::string(64, ' '));
    EXPECT_EQ(u->field(2)->number(), 0);
    EXPECT_EQ(u->field(4)->text(), "");
    // Going past row 3 reaches the end, and one step back lands on row 3 again, not on row 2.
    EXPECT_EQ(u->skip(1), kEof);
    EXPECT_EQ(u->skip(-1), 0);
    EXPECT_EQ(u->recNo(), 3u);
    // A skip beyond the start reports kBof but stops on row 1, which remains usable.
    EXPECT_EQ(u->skip(-5), kBof);
    EXPECT_EQ(u->recNo(), 1u);
    Context empty;
    auto e = Table::create(empty, dir / "E", xbasetest::sampleFields());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->top(), kEof);
    // An empty table has no current row, so there is nothing to assign to.
    EXPECT_EQ(e->field(1)->assign("x"), kErrState);
}

TEST(XbaseFile, ChangesInPlaceAndMemoReplacement) {
    TempDir dir;
    Context cx;
    auto t = makeSample(cx, dir / "T", {{"a", 1, "first memo"}, {"b", 2, "keep"}});
    ASSERT_TRUE(t);
    ASSERT_EQ(t->top(), 0);
    ASSERT_EQ(t->lockAll(), 0);
    ASSERT_EQ(t->field(4)->assign("a much longer replacement memo text than before"), 0);
    ASSERT_EQ(t->field(2)->assignLong(100), 0);
    // Writes the row while the lock is held; the unlock below then releases it.
    ASSERT_EQ(t->write(), 0);
    EXPECT_EQ(t->recNo(), 1u); // writing never moves
    ASSERT_EQ(t->unlock(), 0);
    // Compression moves memos to other blocks, so the rows' block numbers have to follow. The
    // reads after reopening check that.
    ASSERT_EQ(t->memoCompress(), 0);
    ASSERT_EQ(t->unlock(), 0);
    t.reset();
    auto u = Table::open(cx, dir / "T");
    ASSERT_TRUE(u);
    ASSERT_EQ(u->top(), 0);
    EXPECT_EQ(u->field(4)->text(), "a much longer replacement memo text than before");
    EXPECT_EQ(u->field(2)->number(), 100);
    ASSERT_EQ(u->skip(1), 0);
    EXPECT_EQ(u->field(4)->text(), "keep");
    // After compression only the live memo blocks remain.
    EXPECT_EQ(readFile(dir / "T.FPT").size(), 512u + 64 + 64);
    // Writing a memo's own text again keeps its block: the memo file does not grow.
    ASSERT_EQ(u->top(), 0);
    ASSERT_EQ(u->lockAll(), 0);
    ASSERT_EQ(u->field(4)->assign("a much longer replacement memo text than before"), 0);
    ASSERT_EQ(u->field(2)->assignLong(101), 0);
    ASSERT_EQ(u->unlock(), 0);
    // 512 bytes of header plus one block for each of the two memos. The longer one has 47
    // characters and an 8-byte block header, 55 bytes in all, so one block is enough; a newly
    // taken block would make the file 704 bytes.
    EXPECT_EQ(readFile(dir / "T.FPT").size(), 512u + 64 + 64);
    EXPECT_EQ(u->field(2)->number(), 101);
}

TEST(XbaseFile, PackDropsDeletedRowsOnly) {
    TempDir dir;
    Context cx;
    std::vector<Row> rows;
    for (int i = 0; i < 500; ++i)
        rows.push_back({"u" + std::to_string(i), i, "memo " + std::to_string(i)});
    auto t = makeSample(cx, dir / "T", rows);
    ASSERT_TRUE(t);
    for (int rc = t->top(); rc == 0; rc = t->skip(1)) {
        // Marks 0, 3, 6 up to 498, which is 167 of the 500 rows and leaves 333.
        if (t->field(2)->number() % 3 == 0) {
            ASSERT_EQ(t->markDeleted(), 0);
        }
    }
    ASSERT_EQ(t->unlock(), 0);
    ASSERT_EQ(t->pack(), 0);
    ASSERT_EQ(t->memoCompress(), 0);
    ASSERT_EQ(t->unlock(), 0);
    EXPECT_EQ(t->recordCount(), 333u);
    // The first row left is 1, since 0 was deleted. Before each comparison a multiple of 3 is
    // stepped over: after 1 and 2, expect becomes 3 and moves on to 4. This checks that the order
    // is kept and that each memo still belongs to its row.
    int64_t expect = 1;
    for (int rc = t->top(); rc == 0; rc = t->skip(1)) {
        if (expect % 3 == 0) ++expect;
        EXPECT_EQ(t->field(2)->number(), expect);
        EXPECT_EQ(t->field(4)->text(), "memo " + std::to_string(expect));
        ++expect;
    }
    // The working files of the pack must be gone once it has succeeded.
    EXPECT_FALSE(std::filesystem::exists(dir / "T.DBF.new"));
    EXPECT_FALSE(std::filesystem::exists(dir / "T.DBF.commit"));
}

TEST(XbaseFile, DamagedFilesFailTheOpenAndStayAsTheyWere) {
    TempDir dir;
    Context cx;
    ASSERT_TRUE(makeSample(cx, dir / "Good", {{"a", 1, "memo"}, {"b", 2, "memo2"}}));
    const std::string good = readFile(dir / "Good.DBF");
    const std::string memo = readFile(dir / "Good.FPT");
    // Taken from the intact file, because one of the cases cuts the file just before this offset.
    const uint32_t headerLength = uint8_t(good[8]) | uint8_t(good[9]) << 8;
    // Each case changes one thing in a fresh copy of the good table. Cutting 10 bytes, for
    // example, removes the end mark and the last 9 bytes of row 2.
    struct Case {
        const char* what;
        std::function<void(std::string&)> damage;
    } cases[] = {
        {"cut inside a record", [](std::string& d) { d.resize(d.size() - 10); }},
        {"cut before the header ends", [&](std::string& d) { d.resize(headerLength - 5); }},
        {"extra bytes after the end mark", [](std::string& d) { d += "garbage"; }},
        {"not a Visual FoxPro table", [](std::string& d) { d[0] = 0x03; }},
        {"header length beyond the file", [](std::string& d) { d[9] = char(0x7f); }},
        {"field widths disagree with the record length",
         [](std::string& d) { d[10] = char(d[10] + 1); }},
        {"no header terminator", [](std::string& d) { d[32 + 6 * 32] = 'X'; }},
        {"field of width 0", [](std::string& d) { d[32 + 16] = 0; }},
        {"tiny file", [](std::string& d) { d.resize(10); }},
    };
    for (const Case& c : cases) {
        std::string bad = good;
        c.damage(bad);
        writeFile(dir / "Bad.DBF", bad);
        // The memo file is intact in these cases, so the failure can only come from the table
        // file.
        writeFile(dir / "Bad.FPT", memo);
        Context b;
        EXPECT_FALSE(Table::open(b, dir / "Bad")) << c.what;
        EXPECT_LT(b.errorCode, 0) << c.what;
        // A failed open must not repair or shorten anything.
        EXPECT_EQ(readFile(dir / "Bad.DBF"), bad) << c.what;
    }
    // A missing memo file, and a memo reference beyond the memo file.
    writeFile(dir / "Bad.DBF", good);
    std::filesystem::remove(dir / "Bad.FPT");
    Context m;
    EXPECT_FALSE(Table::open(m, dir / "Bad"));
    // Keeps the 512-byte memo header but no block. Row 1 refers to block 8, which would start
    // exactly where the file now ends. The open still succeeds, and the error appears when the
    // memo is read, together with an empty text.
    writeFile(dir / "Bad.FPT", memo.substr(0, 512));
    Context r;
    auto t = Table::open(r, dir / "Bad");
    ASSERT_TRUE(t);
    ASSERT_EQ(t->top(), 0);
    EXPECT_EQ(t->field(4)->text(), "");
    EXPECT_EQ(r.errorCode, kErrMemo);
}

TEST(XbaseFile, AppendsACrashCutShortLeaveAnOpenableTable) {
    // Concurrent appends write their records and the count before one sync
    // covers them all; the disk may keep either without the other.
    TempDir dir;
    Context cx;
    // NUM equals the row number here, which lets the checks below tell which row they are reading.
    std::vector<Row> five;
    for (int64_t i = 1; i <= 5; ++i)
        five.push_back({"u" + std::to_string(i), i, "m" + std::to_string(i)});
    ASSERT_TRUE(makeSample(cx, dir / "Five", five));
    ASSERT_TRUE(makeSample(cx, dir / "Two", {five[0], five[1]}));
    // The first 8 bytes of the header include the record count, and the header length follows at
    // byte 8. Joining the first 8 bytes of one file to the rest of the other therefore yields a
    // count that disagrees with the records.
    const std::string full = readFile(dir / "Five.DBF");
    const std::string memo = readFile(dir / "Five.FPT");
    const std::string two = readFile(dir / "Two.DBF");
    // In the cases without an end mark the rest is copied with size() - 9: 8 bytes for the part
    // already taken and 1 for the mark at the end.
    struct Case {
        const char* what;
        std::string dbf;
        uint32_t rows;
    } cases[] = {
        // Five records on disk, the count of two: three never counted.
        {"records without their count", two.substr(0, 8) + full.substr(8), 2},
        {"records without their count or end mark",
         two.substr(0, 8) + full.substr(8, full.size() - 9), 2},
        // The count of five, two records on disk: three counted, never written.
        {"a count without its records", full.substr(0, 8) + two.substr(8), 2},
        {"a count without its records or end mark",
         full.substr(0, 8) + two.substr(8, two.size() - 9), 2},
    };
    for (const Case& c : cases) {
        writeFile(dir / "T.DBF", c.dbf);
        // The memo file of the five rows serves all cases, as it also holds the memos of the first
        // two.
        writeFile(dir / "T.FPT", memo);
        Context b;
        auto t = Table::open(b, dir / "T");
        ASSERT_TRUE(t) << c.what << " " << b.errorCode;
        EXPECT_EQ(t->recordCount(), c.rows) << c.what;
        // The next append takes the first place after the rows, and the file
        // reads back whole.
        appendRow(*t, {"next", 99, "after"});
        // Closed and opened again, so the checks see the files and not what the table object
        // remembers.
        t.reset();
        Context r;
        auto again = Table::open(r, dir / "T");
        ASSERT_TRUE(again) << c.what;
        ASSERT_EQ(again->recordCount(), c.rows + 1) << c.what;
        // The last surviving row must still be itself: with two rows, row 2 holds NUM 2 and the
        // new row is row 3.
        ASSERT_EQ(again->go(c.rows), 0);
        EXPECT_EQ(again->field(2)->number(), int64_t(c.rows)) << c.what;
        ASSERT_EQ(again->go(c.rows + 1), 0);
        EXPECT_EQ(again->field(2)->number(), 99) << c.what;
        EXPECT_EQ(again->field(4)->text(), "after") << c.what;
    }
}

TEST(XbaseLock, WholeTableLockSerialisesWriters) {
    TempDir dir;
    Context cx;
    auto t = makeSample(cx, dir / "T", {{"a", 1, ""}});
    ASSERT_TRUE(t);
    ASSERT_EQ(t->top(), 0);
    // Taken before the thread starts, so the other writer meets a lock that is already held.
    ASSERT_EQ(t->lockAll(), 0);
    std::atomic<bool> appended{false};
    std::thread other([&] {
        // The thread has its own context and table, as a separate writer would.
        Context c2;
        auto u = Table::open(c2, dir / "T");
        ASSERT_TRUE(u);
        appendRow(*u, {"b", 2, ""});
        appended = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(appended.load());
    // A change made under the lock reads the row afresh first.
    ASSERT_EQ(t->field(2)->assignLong(11), 0);
    // Must come before the join: the thread waits for this lock, and joining first would wait
    // forever.
    ASSERT_EQ(t->unlock(), 0);
    other.join();
    EXPECT_TRUE(appended.load());
    // The first table sees the row that was appended through the other one, without being
    // reopened.
    EXPECT_EQ(t->recordCount(), 2u);
}

TEST(XbaseLock, LockReadsTheRowAgain) {
    TempDir dir;
    Context cx;
    auto t = makeSample(cx, dir / "T", {{"a", 1, ""}});
    ASSERT_TRUE(t);
    Context c2;
    auto u = Table::open(c2, dir / "T");
    ASSERT_TRUE(u);
    // Both tables read the row before the change, so t holds a copy that is about to become old.
    ASSERT_EQ(t->top(), 0);
    ASSERT_EQ(u->top(), 0);
    ASSERT_EQ(u->lockAll(), 0);
    ASSERT_EQ(u->field(2)->assignLong(5), 0);
    ASSERT_EQ(u->unlock(), 0);
    EXPECT_EQ(t->field(2)->number(), 1); // read before the change
    // Taking the lock replaces that copy, so a change made under the lock builds on the current
    // row.
    ASSERT_EQ(t->lockAll(), 0);
    EXPECT_EQ(t->field(2)->number(), 5);
    ASSERT_EQ(t->unlock(), 0);
}

TEST(XbaseLock, SecondProcessCannotUseTheDirectory) {
    TempDir dir;
    std::string lockFile = dir / kDirectoryLockName;
    // An independent process holds the directory's lock file until its input ends.
    int toChild[2], fromChild[2];
    // One pipe keeps the child waiting on its input, the other brings back its message.
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        // Without this the child would hold the write end of its own input open and never see it
        // end.
        close(toChild[1]);
        close(fromChild[0]);
        std::string script = "import fcntl,sys\nf=open('" + lockFile +
                             "','a')\nfcntl.flock(f, fcntl.LOCK_EX)\nprint('held', flush=True)\n"
                             "sys.stdin.read()\n";
        execl("/usr/bin/python3", "python3", "-c", script.c_str(), (char*)nullptr);
        // Reached only if python3 could not be run. The parent then reads nothing and fails at the
        // check for "held".
        _exit(127);
    }
    close(toChild[0]);
    // With the parent's copy closed, the read below ends if the child dies early, instead of
    // blocking.
    close(fromChild[1]);
    std::string said;
    char c;
    // "held" is printed after the lock was obtained, so reading it guarantees that the lock is in
    // place. At most 8 characters are taken, and the newline ends the loop.
    while (said.size() < 8 && read(fromChild[0], &c, 1) == 1 && c != '\n')
        said += c;
    ASSERT_EQ(said, "held");
    Context cx;
    EXPECT_FALSE(Table::create(cx, dir / "T", xbasetest::sampleFields()));
    EXPECT_EQ(cx.errorCode, kErrLock);
    // Ends the child's input, so that the script finishes and its lock is released with the
    // process.
    close(toChild[1]);
    close(fromChild[0]);
    int status = 0;
    // Waits for the exit, as the lock might otherwise still be held. The second create uses the
    // same name and so also shows that the refused one left no table behind.
    waitpid(pid, &status, 0);
    Context again;
    EXPECT_TRUE(Table::create(again, dir / "T", xbasetest::sampleFields()));
}
