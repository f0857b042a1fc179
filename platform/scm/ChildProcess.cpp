/*
 * Carries a child from its start to its collection. Spawning prepares attributes and file actions,
 * starts the program and gets a pidfd for it; an object exists only when all of this worked.
 * Polling, killing and waiting then go through that descriptor. Noticing the end and collecting
 * the child are separate steps, and a flag under a mutex records the second so that it happens
 * once.
 */
#include "platform/scm/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/kernel/EventObject.h"
#include "platform/kernel/Pidfd.h"

extern char** environ;

namespace scm {

namespace {

constexpr const char* kNullDevice = "/dev/null";
constexpr int kFirstUninherited = 3;

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    int attrInit = -1;
    int actionsInit = -1;

    SpawnSetup() {
        // A constructor cannot return an error, so both results are kept: prepare() reports them,
        // and the destructor destroys only what was initialised.
        attrInit = posix_spawnattr_init(&attr);
        actionsInit = posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        if (attrInit == 0) posix_spawnattr_destroy(&attr);
        if (actionsInit == 0) posix_spawn_file_actions_destroy(&actions);
    }

    int prepare(const SpawnOptions& options) {
        if (attrInit != 0) return attrInit;
        if (actionsInit != 0) return actionsInit;
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        // Own session, no blocked signals, every signal at its default (also those
        // this process ignores or catches).
        short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (int r = posix_spawnattr_setflags(&attr, flags)) return r;
        if (int r = posix_spawnattr_setsigmask(&attr, &none)) return r;
        if (int r = posix_spawnattr_setsigdefault(&attr, &all)) return r;
        // The child performs the file actions in the order they are added. Descriptor 1 must be
        // open before it is copied to 2, and closing starts at 3 so that these three stay.
        if (int r = posix_spawn_file_actions_addopen(&actions, 0, kNullDevice, O_RDONLY, 0))
            return r;
        if (int r = posix_spawn_file_actions_addopen(&actions, 1, kNullDevice, O_WRONLY, 0))
            return r;
        if (int r = posix_spawn_file_actions_adddup2(&actions, 1, 2)) return r;
        // Everything is opened close-on-exec already; this keeps out what is not.
        if (int r = posix_spawn_file_actions_addclosefrom_np(&actions, kFirstUninherited)) return r;
        if (!options.workingDirectory.empty())
            if (int r = posix_spawn_file_actions_addchdir_np(&actions,
                                                             options.workingDirectory.c_str()))
                return r;
        return 0;
    }
};

} // namespace

int ChildProcess::spawn(const std::string& path, const std::vector<std::string>& argv,
                        const SpawnOptions& options, std::unique_ptr<ChildProcess>& out) {
    out.reset();
    if (path.empty() || argv.empty()) return EINVAL;
    SpawnSetup setup;
    if (int r = setup.prepare(options)) return r;
    // Holds pointers into the strings of argv, which stay valid during the call. The list must end
    // with a null pointer.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    char* const* env = options.environment ? options.environment : environ;
    pid_t pid = -1;
    if (int r = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, args.data(), env))
        return r;
    kernel::UniqueFd pidfd;
    if (int err = kernel::holdChild(pid, pidfd)) return err;
    out.reset(new ChildProcess(pid, std::move(pidfd)));
    return 0;
}

ChildProcess::~ChildProcess() {
    if (!reaped_.load()) {
        // The kill has to come first: reap() blocks until the child has ended.
        terminate();
        reap();
    }
}

// Does not collect the child, which remains a zombie until reap(). A poll error other than an
// interruption gives false, like a time-out.
bool ChildProcess::waitEnded(uint32_t ms) const {
    for (;;) {
        pollfd p{pidfd_.get(), POLLIN, 0};
        int r = ::poll(&p, 1, kernel::pollTimeout(ms));
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

void ChildProcess::terminate() const {
    kernel::signalChild(pidfd_.get(), SIGKILL);
}

void ChildProcess::reap() {
    // A second caller waits here while the first is in waitid, then finds the flag set and
    // returns.
    std::lock_guard<std::mutex> g(reapMutex_);
    if (reaped_.load()) return;
    siginfo_t info{};
    // Waits for exactly the child behind the pidfd, so other children of this process are not
    // collected by mistake. The status lands in a local and is not kept.
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED) < 0 &&
           errno == EINTR) {
    }
    reaped_.store(true);
}

} // namespace scm
