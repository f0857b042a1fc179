// quillonctl: with a command word it installs, removes, starts or stops the "Quillon"
// service and prints one line; without one, as the service, it supervises one
// quillond per configured instance until the service is stopped.
#include <csignal>
#include <unistd.h>

#include "foundation/OsInfo.h"
#include "foundation/RefCounted.h"
#include "platform/kernel/Thread.h"
#include "supervisor/InstanceSupervisor.h"
#include "supervisor/ServiceProgram.h"

namespace {

constexpr uint32_t kThreadEndWaitMs = 10000;

#ifdef QUILLON_TEST_TIMERS
// A test build: waits short enough for tests to reach every limit.
SupervisorTimers timers() {
    SupervisorTimers t;
    t.firstAnswerMs = 2000;
    t.stopRoundMs = 2000;
    t.unreachableStopMs = 1000;
    t.shutdownLimitMs = 5000;
    return t;
}
#else
SupervisorTimers timers() {
    return SupervisorTimers();
}
#endif

} // namespace

int main(int argc, char** argv) {
    initOsInfo();
    std::signal(SIGPIPE, SIG_IGN);
    ServiceController controller;
    controller.open();
    if (!checkPlatform(stdout)) return 0;
    if (argc >= 2) return runCommand(controller, argc, argv, stdout);

    RefPtr<InstanceSupervisor> supervisor(new InstanceSupervisor(timers()));
    runService(*supervisor);
    // No thread may still run while the statics are destroyed.
    if (!kernel::waitForAllThreads(kThreadEndWaitMs)) ::_exit(0);
    return 0;
}
