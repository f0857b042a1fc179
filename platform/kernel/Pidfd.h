// Children held by a pidfd: its end can be polled with other descriptors, and a
// signal sent through it never reaches a process that reused the id.
#pragma once

#include <sys/types.h>

#include "platform/kernel/UniqueFd.h"

namespace kernel {

// The pidfd of pid, a child just started that nobody has reaped yet (so the id
// still names it): 0 with it in out. Without one the child is killed and reaped,
// so that none runs unheld: the errno value of the failed open.
int holdChild(pid_t pid, UniqueFd& out);
// Sends signal to the process behind pidfd: 0, or -1 with errno set.
int signalChild(int pidfd, int signal);

} // namespace kernel
