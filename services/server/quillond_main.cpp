// quillond: one mail server process for one instance, driven by the service through
// the instance's "CMD" registry value. Exactly two arguments are taken: "activate"
// or "testlocal" (any case) and the instance name; anything else ends at once.
#include <csignal>
#include <strings.h>
#include <sys/resource.h>

#include "foundation/OsInfo.h"
#include "platform/kernel/Thread.h"
#include "services/delivery/QueueDispatcher.h"
#include "services/server/ListenerManager.h"
#include "services/server/MailSystem.h"
#include "services/server/ServerMain.h"

namespace {
constexpr uint32_t kThreadEndWaitMs = 10000;

// Every connection takes a descriptor, and a server without one left cannot even
// refuse a client: the soft limit goes up to the hard one.
void raiseDescriptorLimit() {
    rlimit fds{};
    if (getrlimit(RLIMIT_NOFILE, &fds) != 0 || fds.rlim_cur >= fds.rlim_max) return;
    fds.rlim_cur = fds.rlim_max;
    setrlimit(RLIMIT_NOFILE, &fds);
}
} // namespace

int main(int argc, char** argv) {
    initOsInfo();
    if (argc != 3) return 0;
    std::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();

    // The process-wide objects, built in the designed order and destroyed in reverse.
    // The dispatcher is a thread object: counted, so it lives on the heap and goes
    // by its last release once it has ended.
    RefPtr<QueueDispatcher> dispatcher(new QueueDispatcher);
    ListenerManager listeners;
    MailSystem mailSystem;
    server::setProcessObjects({&mailSystem, &listeners, dispatcher.get()});

    int result = 0;
    if (strcasecmp(argv[1], "activate") == 0)
        result = server::runCommandLoop(argv[2]);
    else if (strcasecmp(argv[1], "testlocal") == 0)
        result = server::testLocalNames(argv[2]);
    // No thread may still run while the objects are destroyed.
    kernel::waitForAllThreads(kThreadEndWaitMs);
    server::setProcessObjects({});
    return result;
}
