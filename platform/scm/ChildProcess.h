// A child program started without a shell (posix_spawn) in a session of its own, with
// its standard descriptors on /dev/null and no other descriptor inherited, held by a
// pidfd: its end can be polled together with other descriptors, and a signal sent
// through it never reaches a process that reused its id. Failures are errno values.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "platform/kernel/UniqueFd.h"

namespace scm {

struct SpawnOptions {
    // The child's environment; null passes this process's own.
    char* const* environment = nullptr;
    // The child's working directory; empty keeps this process's.
    std::string workingDirectory;
};

class ChildProcess {
  public:
    // 0 with the started process in out, else an errno value (the program missing,
    // not executable, no pidfd) and no process left running.
    static int spawn(const std::string& path, const std::vector<std::string>& argv,
                     const SpawnOptions& options, std::unique_ptr<ChildProcess>& out);

    // A child that nobody reaped is ended and reaped here: none is left as a zombie.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Readable once the process has ended.
    int fd() const { return pidfd_.get(); }
    // True when the process ends within ms (0 only looks).
    bool waitEnded(uint32_t ms) const;
    // Ends the process at once (SIGKILL); nothing happens once it has ended.
    void terminate() const;
    // Waits for the end and collects the exit status; later calls return at once.
    void reap();

  private:
    ChildProcess(pid_t pid, kernel::UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

    const pid_t pid_;
    const kernel::UniqueFd pidfd_;
    std::mutex reapMutex_;
    std::atomic<bool> reaped_{false};
};

} // namespace scm
