// Child processes started without a shell (posix_spawn): the child gets exactly the
// three standard descriptors it is given, every other one is closed in it, and its
// signals start at their defaults. Each child is held by a pidfd and reaped: by a
// wait that sees its end, or, once its owner lets go of it while it still runs, by a
// background reaper. Waits are bounded by a time-out and an optional stop check.
// Failures are errno values; nothing throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "platform/kernel/UniqueFd.h"

namespace process {

// Asked while waiting; true ends the wait early.
using StopCheck = std::function<bool()>;
// How often a stop check is asked during a long wait.
constexpr uint32_t kStopPollMs = 50;
// How long an end by SIGKILL is waited for before the reaper takes the child.
constexpr uint32_t kKillWaitMs = 5000;
// The exit code of a child ended by a signal is this plus the signal number.
constexpr int kSignalExitBase = 128;

// The end of a bounded wait: each poll waits at most its slice, so that a stop
// check is asked every kStopPollMs.
class Deadline {
  public:
    // kernel::kInfinite (or anything above INT_MAX) never expires.
    explicit Deadline(uint32_t ms);
    // Milliseconds for the next poll: -1 forever, 0 once expired.
    int slice(bool polled) const;
    bool expired() const { return slice(false) == 0; }

  private:
    bool forever_;
    std::chrono::steady_clock::time_point end_;
};

// The child's descriptors 0, 1 and 2; -1 leaves it this process's own.
struct StdHandles {
    int input = -1;
    int output = -1;
    int error = -1;
};

enum class Lookup {
    ExactPath,  // the program as given (relative to the working directory)
    SearchPath, // a program name without "/" is looked for in PATH
};

class Child {
  public:
    // 0 with the running child in out; else an errno value (ENOENT, EACCES, ENOEXEC,
    // EMFILE ...) and no child left behind. argv[0] is passed as given.
    static int spawn(const std::string& program, const std::vector<std::string>& argv,
                     const StdHandles& handles, Lookup lookup, std::unique_ptr<Child>& out);

    // Does not end a running child: the reaper reaps it once it ends, and reads and
    // drops its output (see drainOutput) until then.
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Readable once the child has ended.
    int fd() const { return pidfd_.get(); }

    // Takes over fd, the read end of a pipe the child writes to and that nobody else
    // reads: it is read and dropped while this child is waited for or reaped, so the
    // child never blocks on it or dies of SIGPIPE. It is closed when the child ends.
    void drainOutput(int fd);

    // True once the child has ended within ms (it is then reaped); false on time-out
    // or when stop answers true.
    bool wait(uint32_t ms, const StopCheck& stop = {});
    // SIGKILL, then a wait of at most kKillWaitMs. False when the child had ended.
    bool kill();

    bool ended() const { return ended_; }
    // The exit status, kSignalExitBase + signal for a killed child, -1 while running.
    int exitCode() const { return exitCode_; }

  private:
    Child(pid_t pid, kernel::UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    bool collect();

    const pid_t pid_;
    kernel::UniqueFd pidfd_;
    kernel::UniqueFd drainFd_;
    bool ended_ = false;
    int exitCode_ = -1;
};

// The result of runCommand. NotStarted: error holds the errno value.
struct CommandResult {
    enum Outcome { Exited, NotStarted, TimedOut, Stopped };
    Outcome outcome = NotStarted;
    int exitCode = -1;
    int error = 0;
};

// Runs a Windows-style command line (split by splitCommandLine; its program looked
// up in PATH when it names no directory) with standard input from /dev/null and
// this process's standard output and error, and waits for its end. A child still
// running after timeoutMs, or when stop answers true, is killed and reaped.
CommandResult runCommand(const std::string& commandLine, uint32_t timeoutMs,
                         const StopCheck& stop = {});

// Children handed to the reaper that it has not reaped yet.
size_t orphanCount();

} // namespace process
