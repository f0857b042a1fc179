#include "platform/kernel/Pidfd.h"

#include <cerrno>
#include <csignal>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// The pidfd calls are made directly: this C library's header declares them
// without C linkage.

namespace kernel {

int holdChild(pid_t pid, UniqueFd& out) {
    out.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (out) return 0;
    const int err = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return err;
}

int signalChild(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

} // namespace kernel
