/*
 * Starts small system programs through ExternalProcess and checks both sides: which pipe ends and
 * handles this process keeps, and what the child receives, prints and returns. The usual path is
 * start, writeInput, closeInput, readAll on the output end, then waitForEnd; a child that reads to
 * the end of its input cannot finish before closeInput or closeAll. Descriptor counts, signal
 * settings and children belong to the whole test process, so a leftover from one test can fail a
 * later one. noChildLeft in particular asks about every child, not just the one at hand.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/kernel/EventObject.h"
#include "platform/process/ExternalProcess.h"
#include "tests/platform/process/ProcessTestUtil.h"

namespace {

using testutil::noChildLeft;
using testutil::readAll;

// Keeps each error number in the order reported, so a test can compare the whole list and also
// notice a missing or repeated report.
class RecordingProcess : public ExternalProcess {
  public:
    void onError(uint32_t error) override { errors.push_back(error); }
    std::vector<uint32_t> errors;
};

// The iterator's own descriptor on the directory is counted too. That happens at each call, so two
// counts can be compared, but a single one is not exact.
size_t openDescriptors() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

// An end that is not held reads as -1, whether it was closed, handed to the child or never opened.
void expectNoPipeHeld(const ExternalProcess& p) {
    EXPECT_EQ(p.outputReadEnd(), -1);
    EXPECT_EQ(p.inputWriteEnd(), -1);
    EXPECT_EQ(p.inputReadEnd(), -1);
    EXPECT_EQ(p.outputWriteEnd(), -1);
}

// The state expected after a failed start and after terminate: no pipe end, no process handle, and
// a process id of 0.
void expectNothingHeld(const ExternalProcess& p) {
    expectNoPipeHeld(p);
    EXPECT_EQ(p.processInformation().process, -1);
    EXPECT_EQ(p.processInformation().processId, 0);
}

TEST(ExternalProcess, AProgramThatCannotRunGivesZeroAndLeavesNothingOpen) {
    struct Case {
        const char* program;
        uint32_t error;
    };
    // An empty program name counts as not found. A directory and a file without execute permission
    // both count as access denied.
    const Case cases[] = {
        {"/nonexistent/module", process::ERROR_FILE_NOT_FOUND},
        {"", process::ERROR_FILE_NOT_FOUND},
        {"/tmp", process::ERROR_ACCESS_DENIED},
        {"/etc/passwd", process::ERROR_ACCESS_DENIED},
    };
    // Taken once, ahead of all cases, so a descriptor leaked by one case also shows in those after
    // it.
    const size_t before = openDescriptors();
    for (const Case& c : cases) {
        RecordingProcess p;
        EXPECT_EQ(p.start(c.program, "a b"), 0) << c.program;
        // Comparing with a one-element list requires exactly one onError call for each failed
        // start.
        EXPECT_EQ(p.errors, std::vector<uint32_t>{c.error}) << c.program;
        expectNothingHeld(p);
        EXPECT_EQ(openDescriptors(), before) << c.program;
    }
    EXPECT_TRUE(noChildLeft());
}

TEST(ExternalProcess, TheServerHoldsItsTwoEndsAndTheChildSeesTheEndOfItsInput) {
    ExternalProcess p;
    ASSERT_EQ(p.start("/bin/cat", ""), 1);
    EXPECT_GE(p.outputReadEnd(), 0);
    EXPECT_GE(p.inputWriteEnd(), 0);
    // These two ends belong to the child. If this process kept the write end of the output,
    // readAll would not see the end after cat exits.
    EXPECT_EQ(p.inputReadEnd(), -1);
    EXPECT_EQ(p.outputWriteEnd(), -1);
    EXPECT_GT(p.processInformation().processId, 0);
    EXPECT_GE(p.processInformation().process, 0);

    // The length 10 is needed because the literal contains zeros: 4 + 1 + 4 + 1 bytes. Without it
    // the string would stop after "user", and the test would not show that zeros pass through both
    // pipes.
    const std::string message = std::string("user\0host\0", 10) + "Subject: x\r\n\r\nbody\r\n";
    EXPECT_EQ(p.writeInput(message.data(), message.size()), int32_t(message.size()));
    // cat copies until its input ends, so this must come before readAll, which would otherwise
    // wait for its full time limit.
    p.closeInput();
    // The end of the output proves that the server kept no write end of it.
    bool ended = false;
    EXPECT_EQ(readAll(p.outputReadEnd(), &ended), message);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(p.waitForEnd(testutil::kPatienceMs));
    EXPECT_EQ(p.exitCode(), 0);
}

TEST(ExternalProcess, TheChildGetsTheCommandLineSplitByTheWindowsRules) {
    ExternalProcess p;
    // The word sh after the script becomes $0, so "$@" holds four arguments. In the second word
    // three backslashes and a quote become one backslash and a plain quote; "" stays as an empty
    // argument; $HOME;x arrives unexpanded, since no shell reads the command line itself.
    ASSERT_EQ(p.start("/bin/sh", R"(-c "printf '[%s]' \"$@\"" sh a\\\"b "c d" "" $HOME;x)"), 1);
    p.closeInput();
    EXPECT_EQ(readAll(p.outputReadEnd()), R"([a\"b][c d][][$HOME;x])");
    EXPECT_TRUE(p.waitForEnd(testutil::kPatienceMs));
}

TEST(ExternalProcess, EmptyArgumentsGiveTheProgramAlone) {
    ExternalProcess p;
    ASSERT_EQ(p.start("/bin/sh", ""), 1);
    // With no argument the shell reads its commands from the input pipe.
    const std::string script = "printf '%s|%s' \"$0\" \"$#\"\n";
    EXPECT_EQ(p.writeInput(script.data(), script.size()), int32_t(script.size()));
    p.closeInput();
    // $0 is the program path given to start and $# is 0, so the empty argument string did not turn
    // into one empty argument.
    EXPECT_EQ(readAll(p.outputReadEnd()), "/bin/sh|0");
}

// fd number -> what it refers to, as the child saw its own descriptors.
std::map<int, std::string> childDescriptors(const std::string& listing) {
    std::map<int, std::string> fds;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        size_t arrow = line.find(" -> ");
        // Skips lines that describe no link, such as the total that ls prints first.
        if (arrow == std::string::npos) continue;
        // The number is the word just before the arrow. In "x 3 -> /dev/null" the arrow is found
        // at 3, the search back from 2 finds the blank at 1, and the number starts at 2.
        size_t start = line.rfind(' ', arrow - 1) + 1;
        std::string target = line.substr(arrow + 4);
        // The directory that ls itself opened to list them.
        if (target.rfind("/proc/", 0) == 0 && target.size() > 3 &&
            target.compare(target.size() - 3, 3, "/fd") == 0)
            continue;
        fds[std::stoi(line.substr(start, arrow - start))] = target;
    }
    return fds;
}

TEST(ExternalProcess, TheChildInheritsOnlyItsThreeStandardDescriptors) {
    // Descriptors opened without close-on-exec, as a careless library would.
    int leaky = ::open("/dev/null", O_RDONLY);
    int leakyPipe[2];
    ASSERT_GE(leaky, 0);
    ASSERT_EQ(::pipe(leakyPipe), 0);

    ExternalProcess p;
    ASSERT_EQ(p.start("/bin/ls", "-l /proc/self/fd"), 1);
    p.closeInput();
    std::map<int, std::string> fds = childDescriptors(readAll(p.outputReadEnd()));
    EXPECT_TRUE(p.waitForEnd(testutil::kPatienceMs));
    ::close(leaky);
    ::close(leakyPipe[0]);
    ::close(leakyPipe[1]);

    // The listing was read to its end before this, with ls's own directory descriptor dropped, so
    // any fourth entry is one that leaked through from this process.
    ASSERT_EQ(fds.size(), 3u) << ::testing::PrintToString(fds);
    EXPECT_EQ(fds[0].rfind("pipe:", 0), 0u);
    EXPECT_EQ(fds[1].rfind("pipe:", 0), 0u);
    // The link text of a pipe contains its inode number, so equal texts mean that standard output
    // and standard error share one pipe. Standard input must be a different one.
    EXPECT_EQ(fds[1], fds[2]);
    EXPECT_NE(fds[0], fds[1]);
}

TEST(ExternalProcess, DiscardedOutputGoesToDevNullAndNeedsNoReader) {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/quillon-process.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string seen = std::string(dir) + "/seen";
    ExternalProcess p;
    // Has to be set before start, because the child's descriptors are fixed when it is started.
    p.setOutputDiscarded(true);
    // More output than a pipe holds, before and after its input: nobody reads it.
    ASSERT_EQ(p.start("/bin/sh", "-c \"head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2;"
                                 " fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2);"
                                 " echo \\\"$fds\\\" >" +
                                     seen + "; cat >>" + seen + "\""),
              1);
    EXPECT_EQ(p.outputReadEnd(), -1);
    EXPECT_EQ(p.outputWriteEnd(), -1);
    EXPECT_EQ(p.inputReadEnd(), -1);
    EXPECT_GE(p.inputWriteEnd(), 0);
    EXPECT_EQ(p.writeInput("in", 2, testutil::kPatienceMs), 2);
    p.closeInput();
    ASSERT_TRUE(p.waitForEnd(testutil::kPatienceMs));
    EXPECT_EQ(p.exitCode(), 0);

    std::ifstream in(seen);
    // The file holds three link targets, one a line, then what cat copied from the input. The
    // script looks them up through $$, the shell's own id, because readlink's own output is the
    // pipe of the command substitution.
    std::string input, output, error, rest;
    std::getline(in, input);
    std::getline(in, output);
    std::getline(in, error);
    std::getline(in, rest);
    EXPECT_EQ(input.rfind("pipe:", 0), 0u);
    EXPECT_EQ(output, "/dev/null");
    EXPECT_EQ(error, "/dev/null");
    EXPECT_EQ(rest, "in");

    // Turned off again, the next start has its output pipe back.
    p.setOutputDiscarded(false);
    // The same object is started again here, after its first child was waited for.
    ASSERT_EQ(p.start("/bin/echo", "back"), 1);
    EXPECT_GE(p.outputReadEnd(), 0);
    EXPECT_EQ(readAll(p.outputReadEnd()), "back\n");
    EXPECT_TRUE(p.waitForEnd(testutil::kPatienceMs));
    EXPECT_TRUE(noChildLeft());
    std::filesystem::remove_all(dir);
}

TEST(ExternalProcess, TheChildStartsWithDefaultSignalsAndNoneBlocked) {
    // An ignored signal and a blocked mask both survive fork and exec. Ignoring SIGPIPE and
    // blocking SIGUSR1 here therefore shows up in the child unless the start resets them.
    struct sigaction ignore {
    }, saved{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved);
    sigset_t usr1, oldMask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);

    ExternalProcess p;
    ASSERT_EQ(p.start("/bin/grep", "-E \"^Sig(Ign|Blk)\" /proc/self/status"), 1);
    p.closeInput();
    std::istringstream status(readAll(p.outputReadEnd()));
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGPIPE, &saved, nullptr);
    std::map<std::string, uint64_t> masks;
    std::string name, hex;
    // Each status line reads as a name with its colon and a hexadecimal mask, which is why the
    // keys below end in a colon.
    while (status >> name >> hex)
        masks[name] = std::stoull(hex, nullptr, 16);
    ASSERT_EQ(masks.size(), 2u);
    // Signals 1 to 31; the C library keeps its two internal ones (32, 33) ignored.
    constexpr uint64_t kStandardSignals = 0x7FFFFFFF;
    // Bit n - 1 stands for signal n, so an inherited ignored SIGPIPE, number 13, would appear as
    // 0x1000 in SigIgn.
    EXPECT_EQ(masks["SigBlk:"] & kStandardSignals, 0u);
    EXPECT_EQ(masks["SigIgn:"] & kStandardSignals, 0u);
}

TEST(ExternalProcess, TheChildsOutputIsDrainedWhileItsInputIsFull) {
    // Writes far more than a pipe holds before it reads: without draining, both
    // sides would wait for each other until the time-out.
    ExternalProcess p;
    ASSERT_EQ(p.start("/bin/sh", "-c \"head -c 1048576 /dev/zero; cat >/dev/null\""), 1);
    const std::string input(256 * 1024, 'm');
    // The full count can come back only if the child gets past its 1 MiB of output and starts cat,
    // since 256 KiB does not fit in a pipe of the default size.
    EXPECT_EQ(p.writeInput(input.data(), input.size(), testutil::kPatienceMs),
              int32_t(input.size()));
    p.closeAll();
    EXPECT_TRUE(p.waitForEnd(testutil::kPatienceMs));
    EXPECT_EQ(p.exitCode(), 0);
}

TEST(ExternalProcess, OutputAfterThePipesAreClosedNeitherBlocksNorKillsTheChild) {
    ExternalProcess p;
    ASSERT_EQ(p.start("/bin/sh", "-c \"cat >/dev/null; head -c 1048576 /dev/zero; exit 7\""), 1);
    // cat holds the shell back until its input ends, so the large output begins only after
    // closeAll has closed the input.
    p.closeAll();
    expectNoPipeHeld(p);
    ASSERT_TRUE(p.waitForEnd(testutil::kPatienceMs));
    EXPECT_EQ(p.exitCode(), 7); // not killed by SIGPIPE
}

TEST(ExternalProcess, AWriteToAChildThatNoLongerReadsFails) {
    // SIGPIPE at its default: the write must fail, not end this process.
    ::signal(SIGPIPE, SIG_DFL);
    ExternalProcess p;
    ASSERT_EQ(p.start("/bin/true", ""), 1);
    // Waiting first makes sure the reader is gone. A write to a child still running could succeed
    // by just filling the pipe's buffer.
    ASSERT_TRUE(p.waitForEnd(testutil::kPatienceMs));
    EXPECT_EQ(p.writeInput("x", 1), -1);
    sigset_t pending;
    sigpending(&pending);
    // The suppressed signal must not stay pending either, or it would strike as soon as it was
    // unblocked.
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(ExternalProcess, WritesAndWaitsEndOnTimeOutAndOnStop) {
    ExternalProcess p;
    ASSERT_EQ(p.start("/bin/sleep", "30"), 1);
    const std::string input(1024 * 1024, 'x');
    // sleep never reads, so the write fills the pipe and then times out. A time-out returns the
    // bytes already written, not -1.
    int32_t written = p.writeInput(input.data(), input.size(), 100);
    EXPECT_GT(written, 0); // what the pipe holds
    EXPECT_LT(written, int32_t(input.size()));

    int asked = 0;
    // False for the first three questions and true at the fourth, so the call has to ask
    // repeatedly while it waits.
    auto stopSoon = [&] { return ++asked > 3; };
    // The pipe is still full from the write above and the time limit is infinite, so the callable
    // is what ends this call. A stop gives -1, unlike a time-out.
    EXPECT_EQ(p.writeInput(input.data(), input.size(), kernel::kInfinite, stopSoon), -1);
    // Without the reset the counter would already be past 3, and the wait would stop at its first
    // question.
    asked = 0;
    EXPECT_FALSE(p.waitForEnd(kernel::kInfinite, stopSoon));
    EXPECT_FALSE(p.waitForEnd(50));

    EXPECT_EQ(p.terminate(), 1);
    expectNothingHeld(p);
    // A second terminate finds no process and reports 0.
    EXPECT_EQ(p.terminate(), 0);
    EXPECT_TRUE(noChildLeft());
}

TEST(ExternalProcess, AWaitStaysBoundedWhileTheChildWritesWithoutEnd) {
    ExternalProcess p;
    ASSERT_EQ(p.start("/usr/bin/yes", ""), 1);
    p.closeAll();
    // Output keeps arriving the whole time, so the wait has to check its limit even when there is
    // always more to drain.
    EXPECT_FALSE(p.waitForEnd(100));
    int asked = 0;
    EXPECT_FALSE(p.waitForEnd(kernel::kInfinite, [&] { return ++asked > 3; }));
    EXPECT_EQ(p.terminate(), 1);
    EXPECT_TRUE(noChildLeft());
}

TEST(ExternalProcess, ADestroyedProcessLeavesNoZombieAndItsChildRunsToItsEnd) {
    char dir[] = "/tmp/quillon-process.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string done = std::string(dir) + "/done";
    {
        // Destroyed at the end of this block without closeInput or waitForEnd, while the shell
        // still has its sleep and its last echo to do.
        ExternalProcess p;
        ASSERT_EQ(p.start("/bin/sh", "-c \"cat; sleep 0.2; echo finished >" + done + "\""), 1);
        const std::string input(200 * 1024, 'y'); // echoed back, more than a pipe holds
        EXPECT_EQ(p.writeInput(input.data(), input.size(), testutil::kPatienceMs),
                  int32_t(input.size()));
    }
    // Waits for the child to run out, which takes at least the 0.2 seconds of its sleep.
    // noChildLeft only looks, with WNOWAIT, and reaps nothing itself, so true means that the child
    // was collected elsewhere.
    EXPECT_TRUE(noChildLeft());
    EXPECT_EQ(process::orphanCount(), 0u);
    std::ifstream in(done);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "finished");
    std::filesystem::remove_all(dir);
}

} // namespace
