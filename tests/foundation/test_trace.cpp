// The trace log: masks, message lines, file headers, daily files under a manual
// clock, switching on and off, and stopping with messages queued.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "foundation/OsInfo.h"
#include "foundation/Trace.h"
#include "platform/kernel/Clock.h"
#include "platform/kernel/Thread.h"

namespace {

// Upper bound in milliseconds for waitFor and for most waits on the writer's end. Passing tests go
// on as soon as their condition holds, so a large value costs time only when something fails.
constexpr uint32_t kWait = 5000;
constexpr const char* kKeyPath = "SOFTWARE\\Tormac Workshop\\Quillon\\vh.example";

// A file that can't be opened reads as an empty string, which lets waitForText poll a path the
// writer has not created yet.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The closing newline adds no empty element: "a\nb\n" gives two entries. The size can therefore be
// compared directly with the number of lines the log should have written.
std::vector<std::string> linesOf(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(readFile(path));
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// Polls once per millisecond of sleep. The limit counts rounds and reads no clock, so moving the
// manual clock neither shortens nor stretches it. The last call after the loop catches a condition
// that became true during the final sleep, and makes the one check when ms is 0.
bool waitFor(const std::function<bool()>& done, uint32_t ms = kWait) {
    for (uint32_t i = 0; i < ms; ++i) {
        if (done()) return true;
        kernel::sleepMs(1);
    }
    return done();
}

// Builds the start of a message line as the log should write it: thread 7 at 10:11:12 gives
// "(0007) [10:11:12] ". The width of four is a minimum, so a longer thread id is printed in full.
std::string linePrefix(uint32_t tid, int h, int m, int s) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "(%04u) [%02d:%02d:%02d] ", tid, h, m, s);
    return buf;
}

// Gives each test its own directory, its own log and a clock that moves only when the test moves
// it. SetUp leaves the log disabled and its writer thread unstarted, so a test can choose its own
// order of startThread, enable and stop.
class TraceLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        initOsInfo();
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/quillon-trace-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        // The log puts the file name straight after the directory, so the closing slash belongs to
        // the directory setting.
        dir_ = root_ + "/";
        log_ = new TraceLog;
        ASSERT_TRUE(log_->setDirectory(dir_));
        log_->setKeyPath(kKeyPath);
    }
    // The order matters: the writer has to end before the log is released and before its directory
    // is deleted. Tests that stopped the log themselves come through here too, so a second stop
    // has to be harmless. The two masks belong to the process and not to log_, so they are opened
    // again here, even after a test that failed halfway.
    void TearDown() override {
        log_->stop();
        EXPECT_TRUE(log_->waitForEnd(kWait));
        EXPECT_TRUE(kernel::waitForAllThreads(kWait));
        log_->release();
        setTraceClass(0xFFFFFFFFu);
        setTraceLogLevel(0xFFFFFFFFu);
        std::filesystem::remove_all(root_);
    }

    // enable() is a request that the writer thread carries out later. Waiting for Active means
    // that the opening has been tried at the present clock time, so a test may then move the clock
    // without changing the first header.
    void startEnabled() {
        ASSERT_TRUE(log_->startThread());
        log_->enable();
        ASSERT_TRUE(waitFor([&] { return log_->state() == TraceLog::Active; }));
    }
    // The expected daily name, with month and day padded to two digits: file(2027, 1, 1) ends in
    // "20270101.log".
    std::string file(int y, int m, int d) const {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04d%02d%02d.log", y, m, d);
        return dir_ + buf;
    }
    // Waits until the file holds text (the writer flushes after every batch).
    bool waitForText(const std::string& path, const std::string& text) {
        return waitFor([&] { return readFile(path).find(text) != std::string::npos; });
    }

    // The clock is declared before the object that installs it. Members are destroyed in reverse
    // order, so useClock_ goes first and does not outlive the clock it was given.
    kernel::ManualClock clock_{2026, 12, 18, 10, 11, 12, 500};
    kernel::ScopedClock useClock_{clock_};
    std::string root_, dir_;
    TraceLog* log_ = nullptr;
};

// A log that was not enabled hands out no message records, with or without a running writer, so
// trace() has nothing to fill or queue and no file appears.
TEST_F(TraceLogTest, DisabledLogKeepsNothing) {
    EXPECT_EQ(log_->state(), TraceLog::Disabled);
    EXPECT_EQ(log_->allocMessage(), nullptr); // before the thread starts
    ASSERT_TRUE(log_->startThread());
    log_->trace(TraceCategory::General, TraceLevel::Error, "dropped %d", 1);
    EXPECT_EQ(log_->allocMessage(), nullptr);
    log_->disable(); // acts only when active
    EXPECT_EQ(log_->state(), TraceLog::Disabled);
    // That nothing happens can't be polled for, so the writer gets a short while in which a
    // wrongly queued message would show.
    kernel::sleepMs(10);
    EXPECT_EQ(log_->spareCount(), 0u);
    EXPECT_EQ(log_->pendingCount(), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(root_));
}

TEST_F(TraceLogTest, EnablingWritesTheFourHeaderLinesOnce) {
    startEnabled();
    // Had this opened the file again, a second header would follow and the count of five lines
    // below would fail.
    log_->enable(); // a second enable while active does nothing
    log_->trace(TraceCategory::General, TraceLevel::Information, "%s", "first");
    const std::string path = file(2026, 12, 18);
    ASSERT_TRUE(waitForText(path, "first\n"));

    auto lines = linesOf(path);
    // Four header lines and one message.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "Date: 2026/12/18 10:11:12");
    EXPECT_EQ(lines[1], "WinNT 4.0 Build 1381 " + osServicePackText());
    EXPECT_EQ(lines[2], kKeyPath);
    EXPECT_EQ(lines[3], "Quillon/NT 2.22");
    // The number in the line is the id of the thread that called trace(), not that of the writer
    // thread.
    EXPECT_EQ(lines[4], linePrefix(kernel::currentThreadId(), 10, 11, 12) + "first");

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Read and write for the owner and nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Thread id and time are taken when trace() is called, not when the writer gets to the message.
// Two threads at two clock times make a mix-up visible.
TEST_F(TraceLogTest, EachLineCarriesItsThreadAndTheTimeItWasTraced) {
    startEnabled();
    clock_.advance(5 * 60 * 1000); // the writer's own clock is now five minutes old
    // Traced at 10:11:12 plus five minutes, hence the 10:16:12 expected below.
    log_->trace(TraceCategory::SmtpReceiver, TraceLevel::Detail, "R>%s", "main");
    uint32_t otherId = 0;
    std::thread other([&] {
        otherId = kernel::currentThreadId();
        // 61 seconds on from 10:16:12 gives 10:17:13, so both the minute and the second differ
        // from those of the first message.
        clock_.advance(61 * 1000);
        log_->trace(TraceCategory::Pop3Server, TraceLevel::Detail, "P>%s", "other");
    });
    // The join also makes otherId readable here without a lock, as the other thread has finished
    // writing it.
    other.join();
    const std::string path = file(2026, 12, 18);
    ASSERT_TRUE(waitForText(path, "P>other\n"));
    std::string text = readFile(path);
    EXPECT_NE(text.find(linePrefix(kernel::currentThreadId(), 10, 16, 12) + "R>main\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(linePrefix(otherId, 10, 17, 13) + "P>other\n"), std::string::npos) << text;
}

// The limit applies to the message text alone; the prefix comes on top of it.
TEST_F(TraceLogTest, LongTextIsCutTo1024Characters) {
    startEnabled();
    std::string big(2000, 'x');
    // Index 1023 holds the 1024th character, the last one kept, and index 1024 the first one
    // dropped. Ending in 'y' therefore shows that the cut is neither one too early nor one too
    // late.
    big[1023] = 'y';
    big[1024] = 'z';
    log_->trace(TraceCategory::General, TraceLevel::Error, "%s", big.c_str());
    // Shows that the cut line still ends in a newline: four header lines, the cut line and this
    // one make six.
    log_->trace(TraceCategory::General, TraceLevel::Error, "%s", "after");
    const std::string path = file(2026, 12, 18);
    ASSERT_TRUE(waitForText(path, "after\n"));
    auto lines = linesOf(path);
    ASSERT_EQ(lines.size(), 6u);
    std::string prefix = linePrefix(kernel::currentThreadId(), 10, 11, 12);
    ASSERT_EQ(lines[4].size(), prefix.size() + kTraceTextMax);
    EXPECT_EQ(lines[4].back(), 'y');
}

TEST_F(TraceLogTest, MasksChooseCategoriesAndLevels) {
    // A message is kept when its category shares a bit with the class mask and its level shares
    // one with the level mask. Category 3 passes under SmtpReceiver alone, so one common bit is
    // enough. Warning is dropped under a mask of Information, so the level mask is not a threshold
    // that lets graver messages through. A mask of 0 drops even Fatal.
    struct Case {
        uint32_t classMask, levelMask, category, level;
        bool kept;
    } cases[] = {
        {0xFFFFFFFFu, 0xFFFFFFFFu, TraceCategory::Fatal, TraceLevel::Fatal, true},
        {TraceCategory::SmtpReceiver, 0xFFFFFFFFu, TraceCategory::General, TraceLevel::Error,
         false},
        {TraceCategory::SmtpReceiver, 0xFFFFFFFFu, 3, TraceLevel::Error, true},
        {TraceCategory::Ras, 0xFFFFFFFFu, TraceCategory::DialupScheduler, TraceLevel::Error, true},
        {0xFFFFFFFFu, TraceLevel::Information, TraceCategory::General, TraceLevel::Warning, false},
        {0xFFFFFFFFu, TraceLevel::Information, TraceCategory::General, TraceLevel::Information,
         true},
        {0, 0xFFFFFFFFu, TraceCategory::Fatal, TraceLevel::Fatal, false},
        {0xFFFFFFFFu, 0, TraceCategory::Fatal, TraceLevel::Fatal, false},
    };
    startEnabled();
    std::string expected;
    int n = 0;
    // Each row is checked twice, through traceWanted and through what reaches the file. Rows 0, 2,
    // 3 and 5 are kept, so expected ends up as "case 0", "case 2", "case 3" and "case 5", one to a
    // line.
    for (const Case& c : cases) {
        setTraceClass(c.classMask);
        setTraceLogLevel(c.levelMask);
        EXPECT_EQ(traceClass(), c.classMask);
        EXPECT_EQ(traceLogLevel(), c.levelMask);
        EXPECT_EQ(traceWanted(c.category, c.level), c.kept) << n;
        log_->trace(c.category, c.level, "case %d", n);
        if (c.kept) expected += "case " + std::to_string(n) + "\n";
        ++n;
    }
    // The last row leaves the level mask at 0, which would drop the "end" message that the test
    // waits for.
    setTraceClass(0xFFFFFFFFu);
    setTraceLogLevel(0xFFFFFFFFu);
    // Messages are written in the order they were queued, so once "end" is in the file, each kept
    // case is there too.
    log_->trace(TraceCategory::General, TraceLevel::Error, "end");
    const std::string path = file(2026, 12, 18);
    ASSERT_TRUE(waitForText(path, "end\n"));
    std::string got;
    // Leaves out the header and the "end" line and strips the prefix: "(0007) [10:11:12] case 0"
    // becomes "case 0".
    for (const auto& l : linesOf(path))
        if (l.find("] case ") != std::string::npos) got += l.substr(l.find("] ") + 2) + "\n";
    EXPECT_EQ(got, expected);
}

TEST_F(TraceLogTest, NewFileAtMidnightAcrossAYearEnd) {
    // Set before the log is enabled, so that the first file is opened under the date of 31
    // December.
    clock_.set(2026, 12, 31, 23, 59, 59, 990);
    startEnabled();
    log_->trace(TraceCategory::General, TraceLevel::Information, "before");
    const std::string oldPath = file(2026, 12, 31), newPath = file(2027, 1, 1);
    // The first message has to be on disk before the clock moves, so that it is settled which file
    // it went to.
    ASSERT_TRUE(waitForText(oldPath, "before\n"));
    // From 23:59:59.990 this reaches 00:00:00.010 on 1 January 2027, so day, month and year change
    // together.
    clock_.advance(20);
    log_->trace(TraceCategory::General, TraceLevel::Information, "after");
    ASSERT_TRUE(waitForText(newPath, "after\n"));

    auto fresh = linesOf(newPath);
    // The new day's file starts with a full header of its own, stamped with the new date.
    ASSERT_EQ(fresh.size(), 5u);
    EXPECT_EQ(fresh[0], "Date: 2027/01/01 00:00:00");
    EXPECT_EQ(fresh[3], "Quillon/NT 2.22");
    EXPECT_EQ(fresh[4], linePrefix(kernel::currentThreadId(), 0, 0, 0) + "after");
    std::string old = readFile(oldPath);
    EXPECT_EQ(old.find("after"), std::string::npos);
    // The old file still has its header and one message; the change of day adds no closing line to
    // it.
    EXPECT_EQ(linesOf(oldPath).size(), 5u);
}

// Guards the test for a new day: comparing the day of the month alone would see 15 and 15 and go
// on writing to the January file.
TEST_F(TraceLogTest, NewFileWhenOnlyTheMonthChanges) {
    clock_.set(2026, 1, 15, 12, 0, 0);
    startEnabled();
    log_->trace(TraceCategory::General, TraceLevel::Information, "january");
    ASSERT_TRUE(waitForText(file(2026, 1, 15), "january\n"));
    // The product is 2,678,400,000, which fits an unsigned 32-bit number but not a signed one,
    // hence the u on the first factor.
    clock_.advance(31u * 24 * 3600 * 1000); // the same day of the month, a month on
    log_->trace(TraceCategory::General, TraceLevel::Information, "february");
    ASSERT_TRUE(waitForText(file(2026, 2, 15), "february\n"));
    EXPECT_EQ(readFile(file(2026, 1, 15)).find("february"), std::string::npos);
}

// stop() refuses new messages but lets the writer empty the queue first. 500 messages queued in a
// tight loop make it likely that many are still waiting when the stop arrives.
TEST_F(TraceLogTest, StopWritesEverythingQueuedThenEnds) {
    startEnabled();
    constexpr int kCount = 500;
    for (int i = 0; i < kCount; ++i)
        log_->trace(TraceCategory::SmtpSender, TraceLevel::Detail, "S>line %03d", i);
    log_->stop();
    ASSERT_TRUE(log_->waitForEnd(kWait));
    EXPECT_EQ(log_->state(), TraceLog::Stopped);
    EXPECT_EQ(log_->allocMessage(), nullptr);
    // Stopped is a final state, unlike Disabled, which enable() can leave.
    log_->enable(); // nothing brings a stopped log back
    EXPECT_EQ(log_->state(), TraceLog::Stopped);

    auto lines = linesOf(file(2026, 12, 18));
    ASSERT_EQ(lines.size(), 4u + kCount);
    // Compares by position, so a lost, doubled or reordered message fails here. Everything up to
    // the first "] " is the prefix and is cut off.
    for (int i = 0; i < kCount; ++i) {
        char want[32];
        std::snprintf(want, sizeof want, "S>line %03d", i);
        EXPECT_EQ(lines[4 + i].substr(lines[4 + i].find("] ") + 2), want);
    }
    // Although 500 messages went through, the pool of spare records stays within its limit.
    EXPECT_LE(log_->spareCount(), kTracePoolMax);
    EXPECT_EQ(log_->pendingCount(), 0u);
}

// Messages are accepted from the call of enable() on, not from the moment the state turns Active.
// The missing wait is deliberate: the stop may overtake the opening of the file, and the writer
// must still open it and write the message.
TEST_F(TraceLogTest, StopRightAfterEnableStillWritesWhatWasAccepted) {
    ASSERT_TRUE(log_->startThread());
    log_->enable();
    log_->trace(TraceCategory::General, TraceLevel::Error, "early");
    log_->stop();
    ASSERT_TRUE(log_->waitForEnd(kWait));
    EXPECT_NE(readFile(file(2026, 12, 18)).find("] early\n"), std::string::npos);
}

TEST_F(TraceLogTest, StopOfADisabledLogOpensNoFile) {
    ASSERT_TRUE(log_->startThread());
    // A stop drains the queue, but here nothing was accepted before or after it, so the writer has
    // no reason to create a file.
    log_->stop();
    log_->trace(TraceCategory::General, TraceLevel::Error, "during stop");
    ASSERT_TRUE(log_->waitForEnd(kWait));
    EXPECT_TRUE(std::filesystem::is_empty(root_));
}

TEST_F(TraceLogTest, DisableClosesAndEnablingAgainOpensTheDayFileAfresh) {
    startEnabled();
    log_->trace(TraceCategory::General, TraceLevel::Information, "one");
    log_->disable();
    // Waiting here makes sure that "while off" meets a log that is already closed.
    ASSERT_TRUE(waitFor([&] { return log_->state() == TraceLog::Disabled; }));
    log_->trace(TraceCategory::General, TraceLevel::Information, "while off");
    // One second sets the second header apart from the first, 10:11:13 against 10:11:12.
    clock_.advance(1000);
    log_->enable();
    ASSERT_TRUE(waitFor([&] { return log_->state() == TraceLog::Active; }));
    log_->trace(TraceCategory::General, TraceLevel::Information, "two");
    const std::string path = file(2026, 12, 18);
    ASSERT_TRUE(waitForText(path, "two\n"));
    std::string text = readFile(path);
    EXPECT_NE(text.find("] one\n"), std::string::npos); // written before the close
    EXPECT_EQ(text.find("while off"), std::string::npos);
    EXPECT_NE(text.find("Date: 2026/12/18 10:11:13\n"), std::string::npos);
    auto lines = linesOf(path);
    // The day's file is appended to and not emptied: four header lines and "one", then four header
    // lines and "two". The second header therefore starts at index 5.
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[5], "Date: 2026/12/18 10:11:13");
}

// Requests may come faster than the writer acts on them. Whether it sees both of a pair or just
// the second depends on scheduling, so the pairs are repeated for 20 rounds, and each must settle
// in the state asked for last.
TEST_F(TraceLogTest, TheLastOfQuickOnOffRequestsWins) {
    ASSERT_TRUE(log_->startThread());
    for (int round = 0; round < 20; ++round) {
        log_->enable();
        log_->disable(); // before the writer acted on the enable
        ASSERT_TRUE(waitFor([&] { return log_->state() == TraceLog::Disabled; })) << round;
        log_->enable();
        ASSERT_TRUE(waitFor([&] { return log_->state() == TraceLog::Active; })) << round;
        log_->disable();
        log_->enable(); // before the writer acted on the disable
        // Before this pair the state was already Active, so polling at once could succeed on the
        // old state. The pause gives the writer time to act on the requests first.
        kernel::sleepMs(1);
        ASSERT_TRUE(waitFor([&] { return log_->state() == TraceLog::Active; })) << round;
        log_->disable();
        ASSERT_TRUE(waitFor([&] { return log_->state() == TraceLog::Disabled; })) << round;
    }
    log_->enable();
    ASSERT_TRUE(waitFor([&] { return log_->state() == TraceLog::Active; }));
    log_->trace(TraceCategory::General, TraceLevel::Error, "on");
    ASSERT_TRUE(waitForText(file(2026, 12, 18), "] on\n"));
}

TEST_F(TraceLogTest, UnopenableFileOnEnableLeavesTheLogActiveWithoutAFile) {
    // setDirectory accepts a directory that does not exist; the failure shows when the writer
    // tries to open a file there.
    ASSERT_TRUE(log_->setDirectory(dir_ + "missing/"));
    startEnabled(); // active even though the opening failed
    log_->trace(TraceCategory::General, TraceLevel::Error, "lost");
    kernel::sleepMs(10);
    EXPECT_EQ(log_->state(), TraceLog::Active);
    EXPECT_TRUE(std::filesystem::is_empty(root_));

    // The next change of date opens a file again.
    ASSERT_TRUE(log_->setDirectory(dir_));
    // A new directory alone opens nothing. The file is looked at again when the date changes, so a
    // whole day is added, to 19 December.
    clock_.advance(24u * 3600 * 1000);
    log_->trace(TraceCategory::General, TraceLevel::Error, "found");
    ASSERT_TRUE(waitForText(file(2026, 12, 19), "found\n"));

    // One that fails at a change of date switches the log off.
    ASSERT_TRUE(log_->setDirectory(dir_ + "missing/"));
    clock_.advance(24u * 3600 * 1000);
    // The date is checked when a message is handled, so this one sets off the failing attempt to
    // open the file for 20 December.
    log_->trace(TraceCategory::General, TraceLevel::Error, "wake");
    ASSERT_TRUE(waitFor([&] { return log_->state() == TraceLog::Disabled; }));

    // Enabling it again the same day opens that day's file.
    ASSERT_TRUE(log_->setDirectory(dir_));
    log_->enable();
    ASSERT_TRUE(waitFor([&] { return log_->state() == TraceLog::Active; }));
    log_->trace(TraceCategory::General, TraceLevel::Error, "back");
    ASSERT_TRUE(waitForText(file(2026, 12, 20), "back\n"));
    // Four header lines and "back": the "wake" message was dropped and not kept for the next file.
    EXPECT_EQ(linesOf(file(2026, 12, 20)).size(), 5u);
}

TEST_F(TraceLogTest, OverlongDirectoryIsRefused) {
    // The limit is inclusive: exactly kTraceDirectoryMax characters are accepted and one more is
    // refused.
    EXPECT_TRUE(log_->setDirectory(std::string(kTraceDirectoryMax, 'd')));
    EXPECT_FALSE(log_->setDirectory(std::string(kTraceDirectoryMax + 1, 'd')));
    EXPECT_TRUE(log_->setDirectory(dir_));
    kernel::SystemTime t;
    t.year = 2026;
    t.month = 3;
    t.day = 4;
    // Month 3 and day 4 become "0304", and the time of day plays no part in the name.
    EXPECT_EQ(log_->fileNameFor(t), dir_ + "20260304.log");
}

// With no writer thread there is nobody to drain the queue, so stop() itself discards the waiting
// message and goes straight to Stopped. waitForEnd(0) then succeeds without any waiting.
TEST_F(TraceLogTest, StopBeforeTheWriterStartsEndsAtOnce) {
    log_->enable(); // accepted while nobody writes yet
    log_->trace(TraceCategory::General, TraceLevel::Error, "queued");
    EXPECT_EQ(log_->pendingCount(), 1u);
    log_->stop();
    EXPECT_EQ(log_->state(), TraceLog::Stopped);
    EXPECT_EQ(log_->pendingCount(), 0u);
    EXPECT_TRUE(log_->waitForEnd(0));
}

// Pins down who owns a record. A new message has one reference, its creator's, and the pool adds
// its own only when it keeps the record.
TEST(TraceMessagePoolTest, KeepsAtMostTwentySpares) {
    TraceMessagePool pool;
    std::vector<TraceMessage*> ms;
    for (int i = 0; i < 25; ++i) {
        ms.push_back(new TraceMessage);
        pool.push(ms.back());
    }
    EXPECT_EQ(pool.size(), kTracePoolMax);
    // The first 20 were kept and count 2; the last five met a full pool and still have just the
    // creator's reference.
    for (int i = 0; i < 25; ++i)
        EXPECT_EQ(ms[i]->refCount(), i < 20 ? 2 : 1);
    for (auto* m : ms)
        m->release(); // the pool's references keep twenty alive
    // pop() passes the pool's reference to the caller, so the count stays at 1 and the caller has
    // to release it. The record pushed first comes out first.
    TraceMessage* first = pool.pop();
    EXPECT_EQ(first, ms[0]);
    EXPECT_EQ(first->refCount(), 1);
    first->release();
    EXPECT_EQ(pool.size(), kTracePoolMax - 1);
    // A null pointer is ignored and takes up no place.
    pool.push(nullptr);
    EXPECT_EQ(pool.size(), kTracePoolMax - 1);
}

TEST(TraceMessageQueueTest, OldestFirst) {
    TraceMessageQueue q;
    TraceMessage* m[3];
    for (auto*& p : m) {
        p = new TraceMessage;
        q.push(p);
        // The queue holds a reference of its own, so the creator can let go right after the push.
        // pop() hands that reference on, which is why each popped message is released below.
        p->release();
    }
    EXPECT_EQ(q.pending(), 3u);
    for (auto* want : m) {
        TraceMessage* got = q.pop();
        EXPECT_EQ(got, want);
        got->release();
    }
    // An empty queue gives null at once and does not block.
    EXPECT_EQ(q.pop(), nullptr);
}

TEST(ProcessTraceLogTest, CommandLoopLifecycle) {
    // The process-wide log can't be started again once stopped, so if something earlier in this
    // process used it up, the test has nothing to work with.
    if (traceLog().state() == TraceLog::Stopped) GTEST_SKIP() << "trace log already used up";
    initOsInfo();
    char pattern[] = "/tmp/quillon-trace-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = std::string(pattern) + "/";
    kernel::ManualClock fake(2026, 6, 7, 8, 9, 10);
    kernel::ScopedClock use(fake);

    ASSERT_TRUE(startTraceLog());
    // The writer runs but the log has not been switched on, so this text must not turn up later,
    // even though a file is opened afterwards.
    Trace(TraceCategory::General, TraceLevel::Error, "before settings");
    ASSERT_FALSE(setTraceLogPath(std::string(kTraceDirectoryMax + 1, 'd')));
    ASSERT_TRUE(setTraceLogPath(dir));
    setTraceLogKeyPath(kKeyPath);
    // 1 switches the log on and 0 switches it off. Both are requests, hence the waits for the
    // state.
    traceLogControl(1);
    ASSERT_TRUE(waitFor([] { return traceLog().state() == TraceLog::Active; }));
    Trace(TraceCategory::General, TraceLevel::Information, "Start to %s", "terminate");
    traceLogControl(0);
    ASSERT_TRUE(waitFor([] { return traceLog().state() == TraceLog::Disabled; }));
    Trace(TraceCategory::General, TraceLevel::Information, "while off");
    traceLogControl(1);
    // Traced without waiting for Active: the switch-on has already made the log accept messages,
    // and the stop that follows writes them out.
    Trace(TraceCategory::General, TraceLevel::Information, "last");
    ASSERT_TRUE(stopTraceLog());
    EXPECT_EQ(traceLog().state(), TraceLog::Stopped);
    // The writer has already ended, so a repeated stop succeeds even with no time to wait.
    EXPECT_TRUE(stopTraceLog(0));

    std::string text = readFile(dir + "20260607.log");
    EXPECT_EQ(text.find("before settings"), std::string::npos);
    EXPECT_EQ(text.find("while off"), std::string::npos);
    EXPECT_NE(text.find("] Start to terminate\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] last\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string(kKeyPath) + "\n"), std::string::npos);
    std::filesystem::remove_all(pattern);
}

} // namespace
