// A process killed in the middle of a pack or a memo compression leaves either
// the old table or the new one, never a mix: every live row and memo survives.
#include "XbaseTestUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace xbase;
using xbasetest::TempDir;

namespace {

constexpr int kKeepFlag = 1;
constexpr int kJunkFlag = 9;

// Set in the forked child only; -1 matches none of the steps used here.
int crashAt = -1;
// SIGKILL cannot be caught, so no destructor or cleanup runs after the chosen step, just as when a
// process is killed from outside.
void crashHook(int step) {
    if (step == crashAt) raise(SIGKILL);
}

using Content = std::map<int64_t, std::pair<std::string, std::string>>; // NUM -> USER, memo

// Results are not checked here, since a lost or damaged row shows up when liveKept() is compared
// with the expected content.
void addRow(Table& t, int64_t num, int flag, const std::string& memo) {
    t.appendStart();
    t.field(1)->assign("user" + std::to_string(num));
    t.field(2)->assignLong(num);
    t.field(3)->assignLong(flag);
    t.field(4)->assign(memo);
    t.append();
    t.unlock();
}

// Live rows with the keep flag; fails the test on any unreadable row or memo.
Content liveKept(const std::string& path, uint32_t* count = nullptr) {
    // Reopens the table with a fresh context, so only what reached the files counts. The count
    // includes rows marked deleted, while the map leaves them out.
    Content c;
    Context cx;
    auto t = Table::open(cx, path);
    EXPECT_TRUE(t) << cx.errorCode;
    if (!t) return c;
    if (count) *count = t->recordCount();
    for (int rc = t->top(); rc == 0; rc = t->skip(1)) {
        if (t->deleted() || t->field(3)->number() != kKeepFlag) continue;
        std::string user = t->field(1)->text();
        // USER comes back padded with spaces to 64 characters. For an all-blank field
        // find_last_not_of gives npos, and npos + 1 wraps to 0, which makes an empty string.
        c[t->field(2)->number()] = {user.substr(0, user.find_last_not_of(' ') + 1),
                                    t->field(4)->text()};
    }
    EXPECT_EQ(cx.errorCode, 0);
    return c;
}

void build(const std::string& path, Content& kept) {
    Context cx;
    auto t = Table::create(cx, path, xbasetest::sampleFields());
    ASSERT_TRUE(t);
    for (int i = 0; i < 300; ++i) {
        // The lengths vary so that memos span different numbers of 64-byte blocks: row 0 has 13
        // characters and fits in one, row 6 has 253 and needs five with the 8-byte block header.
        std::string memo =
            "memo of row " + std::to_string(i) + std::string(size_t(i % 7) * 40, 'm');
        // Multiples of 3 become junk: 100 of the 300 rows, leaving 200 to keep.
        bool keep = i % 3 != 0;
        addRow(*t, i, keep ? kKeepFlag : kJunkFlag, memo);
        if (keep) kept[i] = {"user" + std::to_string(i), memo};
    }
    // Marking leaves the rows in the file, so the record count stays 300 until a pack.
    for (int rc = t->top(); rc == 0; rc = t->skip(1))
        if (t->field(3)->number() == kJunkFlag) t->markDeleted();
    // Replaced memos leave garbage for the compression to drop.
    ASSERT_EQ(t->go(2), 0);
    t->field(4)->assign("replaced memo");
    kept[1].second = "replaced memo";
    // The pending change is written out by the unlock; there is no separate write() call.
    ASSERT_EQ(t->unlock(), 0);
}

// Called after liveKept() has reopened the table, so it also fails if that open left behind
// working files of the killed process.
bool noLeftovers(const TempDir& dir) {
    for (auto& e : std::filesystem::directory_iterator(dir.path)) {
        std::string n = e.path().filename().string();
        if (n.find(".new") != std::string::npos || n.find(".commit") != std::string::npos)
            return false;
    }
    return true;
}

} // namespace

TEST(XbaseCrash, KilledAtEveryStepOfPackAndCompressionLeavesAWholeTable) {
    for (int step : {1, 2, 11, 12, 13, 14, 15}) {
        TempDir dir;
        Content kept;
        build(dir / "T", kept);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            crashAt = step;
            setFaultHook(crashHook);
            Context cx;
            auto t = Table::open(cx, dir / "T");
            // A result other than 0 is an error. _exit keeps the child from running the test
            // program's own exit work.
            if (!t || t->pack() || t->memoCompress()) _exit(2);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // Proves that the step was really reached: a child whose hook never fired would exit
        // normally and fail here.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step " << step;
        uint32_t count = 0;
        EXPECT_EQ(liveKept(dir / "T", &count), kept) << "step " << step;
        // 300 means the kill came before the pack took effect, 200 that the deleted rows are gone.
        // Any other count would be a mix.
        EXPECT_TRUE(count == 300 || count == 200) << "step " << step << " count " << count;
        EXPECT_TRUE(noLeftovers(dir)) << "step " << step;
    }
}

TEST(XbaseCrash, AnAppendCutShortIsNoRowAndIsWrittenOver) {
    TempDir dir;
    Content kept;
    build(dir / "T", kept);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        crashAt = 21;
        setFaultHook(crashHook);
        Context cx;
        auto t = Table::open(cx, dir / "T");
        if (t) addRow(*t, 5000, kKeepFlag, "never counted");
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    uint32_t count = 0;
    EXPECT_EQ(liveKept(dir / "T", &count), kept);
    // The row that was cut short must not be counted either.
    EXPECT_EQ(count, 300u);
    {
        Context cx;
        auto t = Table::open(cx, dir / "T");
        ASSERT_TRUE(t);
        addRow(*t, 6000, kKeepFlag, "counted");
        kept[6000] = {"user6000", "counted"};
    }
    EXPECT_EQ(liveKept(dir / "T", &count), kept);
    EXPECT_EQ(count, 301u);
    // The sum is the prefix, six field descriptors (the hidden one included), terminator, 263
    // bytes, 301 records of 146 bytes and the end mark. Had the new row been placed behind the
    // unfinished one, the file would be longer.
    EXPECT_EQ(std::filesystem::file_size(dir / "T.DBF"),
              xbase::kHeaderPrefixSize + 6 * 32 + 1 + 263 + 301u * 146 + 1);
}

TEST(XbaseCrash, KilledAtRandomTimesWhilePackingLosesNoRow) {
    TempDir dir;
    Content kept;
    build(dir / "T", kept);
    // The fixed seed repeats the same delays in each run, though not the exact point where the
    // kill lands.
    std::mt19937 rng(7);
    for (int round = 0; round < 12; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Context cx;
            // The loop has no normal end, so only the kill or an error stops it. The numbers start
            // far above those of build(), and the junk flag keeps these rows out of liveKept().
            for (int64_t n = 100000;; n += 100) {
                auto t = Table::open(cx, dir / "T");
                if (!t) _exit(2);
                for (int i = 0; i < 100; ++i)
                    addRow(*t, n + i, kJunkFlag, "junk memo");
                // This also catches junk that an earlier, killed round left unmarked.
                for (int rc = t->top(); rc == 0; rc = t->skip(1))
                    if (t->field(3)->number() == kJunkFlag && !t->deleted()) t->markDeleted();
                t->unlock();
                if (t->pack() || t->memoCompress()) _exit(3);
            }
        }
        // Waits between 2 ms and just under 32 ms, to hit appends, marking, pack and compression
        // alike.
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 30000));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << status;
        // The record count is not checked here, because how much junk remains depends on the
        // moment of the kill.
        EXPECT_EQ(liveKept(dir / "T"), kept) << "round " << round;
        EXPECT_TRUE(noLeftovers(dir));
    }
}
