/*
 * Runs short real commands through process::runCommand and checks the outcome, exit code and error
 * it returns. It also checks that no child is left behind, even when a command is cut off by time
 * or by the stop callable.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/process/Child.h"
#include "tests/platform/process/ProcessTestUtil.h"

namespace {

using process::CommandResult;

TEST(RunCommand, ReportsHowTheCommandEnded) {
    struct Case {
        const char* commandLine;
        CommandResult::Outcome outcome;
        int exitCode;
        int error;
    };
    // Death by a signal still counts as Exited, with the signal number added to kSignalExitBase.
    // When nothing was started, exitCode is -1 and error holds the errno value.
    const Case cases[] = {
        {"/bin/sh -c \"exit 3\"", CommandResult::Exited, 3, 0},
        {"sh -c \"exit 0\"", CommandResult::Exited, 0, 0}, // found in PATH
        {"\"/bin/sh\" -c \"kill -9 $$\"", CommandResult::Exited, process::kSignalExitBase + 9, 0},
        {"no-such-program-anywhere --x", CommandResult::NotStarted, -1, ENOENT},
        {"/nonexistent/dial", CommandResult::NotStarted, -1, ENOENT},
    };
    for (const Case& c : cases) {
        CommandResult r = process::runCommand(c.commandLine, testutil::kPatienceMs);
        EXPECT_EQ(r.outcome, c.outcome) << c.commandLine;
        EXPECT_EQ(r.exitCode, c.exitCode) << c.commandLine;
        EXPECT_EQ(r.error, c.error) << c.commandLine;
    }
    EXPECT_TRUE(testutil::noChildLeft());
}

TEST(RunCommand, ACommandPastItsTimeOrStoppedIsKilledAndReaped) {
    EXPECT_EQ(process::runCommand("/bin/sleep 30", 100).outcome, CommandResult::TimedOut);
    int asked = 0;
    // The callable answers true at its third question, long before either the sleep or the time
    // limit ends.
    CommandResult r =
        process::runCommand("/bin/sleep 30", testutil::kPatienceMs, [&] { return ++asked > 2; });
    EXPECT_EQ(r.outcome, CommandResult::Stopped);
    EXPECT_TRUE(testutil::noChildLeft());
}

TEST(RunCommand, TheCommandReadsNothingFromThisProcess) {
    char dir[] = "/tmp/quillon-command.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string out = std::string(dir) + "/in";
    // Its input is the null device: it ends at once instead of waiting for ours.
    CommandResult r = process::runCommand("/bin/sh -c \"cat >" + out + "\"", testutil::kPatienceMs);
    EXPECT_EQ(r.outcome, CommandResult::Exited);
    EXPECT_EQ(r.exitCode, 0);
    // The shell creates the file before cat runs, so an empty file shows that cat met the end of
    // its input at once.
    EXPECT_EQ(std::filesystem::file_size(out), 0u);
    std::filesystem::remove_all(dir);
}

} // namespace
