#include "platform/process/Child.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/kernel/EventObject.h"
#include "platform/kernel/Pidfd.h"
#include "platform/kernel/Thread.h"
#include "platform/process/CommandLine.h"

extern char** environ;

namespace process {

namespace {

constexpr int kFirstClosed = 3;
constexpr size_t kDrainChunk = 16 * 1024;
constexpr int kDrainReads = 4;
constexpr const char* kNullDevice = "/dev/null";

using kernel::UniqueFd;

// Reads what is there, at most a pipe's worth so that a child that never stops
// writing cannot hold up a wait, and drops it; closes fd at its end or on an error.
void drainSome(UniqueFd& fd) {
    char buffer[kDrainChunk];
    for (int i = 0; i < kDrainReads; ++i) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        fd.reset();
        return;
    }
}

// True once the child behind pidfd has ended and has been reaped; its exit code then.
bool reapIfEnded(int pidfd, int& exitCode) {
    siginfo_t info{};
    int r;
    while ((r = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG)) < 0 &&
           errno == EINTR) {
    }
    // ECHILD: reaped elsewhere already; nothing is left to wait for.
    if (r < 0) return errno == ECHILD;
    if (info.si_pid == 0) return false;
    exitCode = info.si_code == CLD_EXITED ? info.si_status : kSignalExitBase + info.si_status;
    return true;
}

// The children whose owners let go of them before they ended. Built on first use and
// never destroyed: its thread may still wait for a child while statics go away.
struct Orphan {
    UniqueFd pidfd;
    UniqueFd drainFd;
};

struct Reaper {
    std::mutex mutex;
    std::vector<Orphan> orphans;
    bool running = false;
    kernel::EventObject wake{false, false};
};

Reaper& reaper() {
    static Reaper* one = new Reaper;
    return *one;
}

void reaperMain(void*) {
    Reaper& r = reaper();
    for (;;) {
        std::vector<pollfd> fds{{r.wake.fd(), POLLIN, 0}};
        {
            std::lock_guard<std::mutex> g(r.mutex);
            if (r.orphans.empty()) {
                r.running = false;
                return;
            }
            for (const Orphan& o : r.orphans) {
                fds.push_back({o.pidfd.get(), POLLIN, 0});
                if (o.drainFd) fds.push_back({o.drainFd.get(), POLLIN, 0});
            }
        }
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) kernel::sleepMs(kStopPollMs);
        r.wake.reset();
        std::lock_guard<std::mutex> g(r.mutex);
        for (size_t i = 0; i < r.orphans.size();) {
            Orphan& o = r.orphans[i];
            if (o.drainFd) drainSome(o.drainFd);
            int code = 0;
            if (reapIfEnded(o.pidfd.get(), code)) {
                // Its descriptors close with it.
                r.orphans.erase(r.orphans.begin() + static_cast<ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
    }
}

void adopt(UniqueFd pidfd, UniqueFd drainFd) {
    Reaper& r = reaper();
    {
        std::lock_guard<std::mutex> g(r.mutex);
        r.orphans.push_back({std::move(pidfd), std::move(drainFd)});
        if (r.running) {
            r.wake.set();
            return;
        }
        r.running = kernel::startThread(reaperMain, nullptr);
        if (r.running) return;
        pidfd = std::move(r.orphans.back().pidfd);
        drainFd = std::move(r.orphans.back().drainFd);
        r.orphans.pop_back();
    }
    // Without a thread the child is waited for here: it must not stay a zombie. Its
    // output is closed first, so that a write cannot block it.
    drainFd.reset();
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED) < 0 &&
           errno == EINTR) {
    }
}

// A copy of fd at 3 or above, so that putting one source onto 0, 1 or 2 cannot
// overwrite another source still to be placed.
class RaisedFd {
  public:
    explicit RaisedFd(int fd) : fd_(fd) {
        if (fd >= 0 && fd < kFirstClosed) {
            copy_.reset(::fcntl(fd, F_DUPFD_CLOEXEC, kFirstClosed));
            fd_ = copy_.get();
        }
    }
    int fd() const { return fd_; }
    bool failed(int original) const { return original >= 0 && fd_ < 0; }

  private:
    int fd_;
    UniqueFd copy_;
};

// posix_spawn's attribute and file-action objects, destroyed on every path.
class SpawnPlan {
  public:
    SpawnPlan() {
        attrInit_ = posix_spawnattr_init(&attr_);
        actionsInit_ = posix_spawn_file_actions_init(&actions_);
    }
    ~SpawnPlan() {
        if (attrInit_ == 0) posix_spawnattr_destroy(&attr_);
        if (actionsInit_ == 0) posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnPlan(const SpawnPlan&) = delete;
    SpawnPlan& operator=(const SpawnPlan&) = delete;

    int prepare(const int (&sources)[3]) {
        if (attrInit_ != 0) return attrInit_;
        if (actionsInit_ != 0) return actionsInit_;
        // No blocked signals and every signal at its default: this process ignores
        // SIGPIPE, which a child must not inherit.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        if (int r =
                posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF))
            return r;
        if (int r = posix_spawnattr_setsigmask(&attr_, &none)) return r;
        if (int r = posix_spawnattr_setsigdefault(&attr_, &all)) return r;
        for (int target = 0; target < 3; ++target)
            if (sources[target] >= 0)
                if (int r = posix_spawn_file_actions_adddup2(&actions_, sources[target], target))
                    return r;
        // Everything is opened close-on-exec already; this keeps out what is not.
        return posix_spawn_file_actions_addclosefrom_np(&actions_, kFirstClosed);
    }
    const posix_spawnattr_t* attr() const { return &attr_; }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }

  private:
    posix_spawnattr_t attr_;
    posix_spawn_file_actions_t actions_;
    int attrInit_ = -1;
    int actionsInit_ = -1;
};

} // namespace

Deadline::Deadline(uint32_t ms)
    : forever_(kernel::pollTimeout(ms) < 0),
      end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(forever_ ? 0 : ms)) {}

int Deadline::slice(bool polled) const {
    int slice = -1;
    if (!forever_) {
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
        slice = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    if (polled && (slice < 0 || slice > static_cast<int>(kStopPollMs))) slice = kStopPollMs;
    return slice;
}

int Child::spawn(const std::string& program, const std::vector<std::string>& argv,
                 const StdHandles& handles, Lookup lookup, std::unique_ptr<Child>& out) {
    out.reset();
    if (argv.empty()) return EINVAL;
    RaisedFd in(handles.input), output(handles.output), error(handles.error);
    if (in.failed(handles.input) || output.failed(handles.output) || error.failed(handles.error))
        return errno;
    SpawnPlan plan;
    const int sources[3] = {in.fd(), output.fd(), error.fd()};
    if (int r = plan.prepare(sources)) return r;
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    auto spawnFn = lookup == Lookup::SearchPath ? ::posix_spawnp : ::posix_spawn;
    if (int r = spawnFn(&pid, program.c_str(), plan.actions(), plan.attr(), args.data(), environ))
        return r;
    UniqueFd pidfd;
    if (int err = kernel::holdChild(pid, pidfd)) return err;
    out.reset(new Child(pid, std::move(pidfd)));
    return 0;
}

Child::~Child() {
    if (ended_ || collect()) return;
    adopt(std::move(pidfd_), std::move(drainFd_));
}

void Child::drainOutput(int fd) {
    UniqueFd output(fd);
    if (!output || ended_ || drainFd_) return;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    drainFd_ = std::move(output);
}

bool Child::collect() {
    if (ended_) return true;
    if (!reapIfEnded(pidfd_.get(), exitCode_)) return false;
    ended_ = true;
    drainFd_.reset();
    return true;
}

bool Child::wait(uint32_t ms, const StopCheck& stop) {
    const Deadline deadline(ms);
    for (;;) {
        if (collect()) return true;
        if (stop && stop()) return false;
        int slice = deadline.slice(static_cast<bool>(stop));
        if (slice == 0) return false;
        pollfd fds[2] = {{pidfd_.get(), POLLIN, 0}, {drainFd_.get(), POLLIN, 0}};
        if (::poll(fds, drainFd_ ? 2 : 1, slice) > 0 && drainFd_ && fds[1].revents)
            drainSome(drainFd_);
    }
}

bool Child::kill() {
    if (collect()) return false;
    kernel::signalChild(pidfd_.get(), SIGKILL);
    wait(kKillWaitMs);
    return true;
}

CommandResult runCommand(const std::string& commandLine, uint32_t timeoutMs,
                         const StopCheck& stop) {
    CommandResult result;
    std::vector<std::string> argv = splitCommandLine(commandLine);
    UniqueFd nullInput(::open(kNullDevice, O_RDONLY | O_CLOEXEC));
    if (!nullInput) {
        result.error = errno;
        return result;
    }
    std::unique_ptr<Child> child;
    StdHandles handles;
    handles.input = nullInput.get();
    result.error = Child::spawn(argv[0], argv, handles, Lookup::SearchPath, child);
    nullInput.reset();
    if (result.error) return result;
    if (child->wait(timeoutMs, stop)) {
        result.outcome = CommandResult::Exited;
        result.exitCode = child->exitCode();
        return result;
    }
    result.outcome = stop && stop() ? CommandResult::Stopped : CommandResult::TimedOut;
    child->kill();
    return result;
}

size_t orphanCount() {
    Reaper& r = reaper();
    std::lock_guard<std::mutex> g(r.mutex);
    return r.orphans.size();
}

} // namespace process
