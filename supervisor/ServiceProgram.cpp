/*
 * Connects the supervisor to the Windows service control manager and carries out the install,
 * remove, start and stop commands. runService puts the supervisor into a state shared under a
 * mutex and stays in the dispatcher, which calls serviceMain; that registers the handler, starts
 * the supervisor's work on a thread of its own and reports running. A stop or shutdown control
 * runs the whole supervisor stop inside the handler before stopped is reported. A
 * ServiceController holds one manager handle, and open has to succeed before its other operations
 * can work.
 */
#include "supervisor/ServiceProgram.h"

#include <mutex>
#include <string_view>

#include "foundation/OsInfo.h"
#include "foundation/TextUtils.h"
#include "platform/kernel/Thread.h"
#include "supervisor/InstanceSupervisor.h"

namespace {

constexpr const char* kRequirementText = "System Requirement: Microsoft Windows NT 4.0\n";
constexpr const char* kInstallSucceedText = "Install Succeed\n";
constexpr const char* kInstallErrorText = "Install Error\n";
constexpr const char* kRemoveErrorText = "Error remove service\n";
constexpr const char* kRemoveDoneText = "Done\n";
constexpr const char* kStartedText = "Service started successfully\n";
constexpr const char* kStartFailedText = "Service started failed\n";
constexpr const char* kStoppedText = "Service stop successfully\n";
constexpr const char* kStopFailedText = "Service stop failed\n";
constexpr const char* kUsageText = "usage: quillonctl install exepath\n";
constexpr const char* kOpenErrorFormat = "1)ERROR = %d\n";
constexpr const char* kControlErrorFormat = "2)ERROR = %d\n";

// NT 3.51 (version number 351) or later.
constexpr uint32_t kLowestVersion = 351;
constexpr int kInstallErrorExit = -1;
constexpr int kFailureExit = 1;

// The service's state, shared by its main function and its handler.
struct ServiceState {
    std::mutex mutex;
    InstanceSupervisor* supervisor = nullptr;
    SERVICE_STATUS_HANDLE handle = nullptr;
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS,
                          SERVICE_START_PENDING,
                          SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN,
                          0,
                          0,
                          0,
                          0};
};

// The manager calls serviceMain and the handler as plain functions without a context, so they
// reach the supervisor through this one object, built on first use.
ServiceState& service() {
    static ServiceState s;
    return s;
}

// Must be called without the mutex held, since it is not recursive. Holding it across
// SetServiceStatus keeps two reports from mixing their fields.
void report(DWORD state) {
    ServiceState& s = service();
    std::lock_guard<std::mutex> g(s.mutex);
    s.status.dwCurrentState = state;
    s.status.dwWin32ExitCode = 0;
    SetServiceStatus(s.handle, &s.status);
}

enum Command { kInstall, kRemove, kStart, kStop, kHelp };
struct CommandWord {
    std::string_view word;
    Command command;
};
constexpr CommandWord kCommandWords[] = {
    {"install", kInstall}, {"setup", kInstall}, {"remove", kRemove}, {"uninstall", kRemove},
    {"start", kStart},     {"stop", kStop},     {"help", kHelp},     {"?", kHelp},
};

// Prints the command's result line; the exit code.
int result(std::FILE* out, bool ok, const char* done, const char* failed,
           int failure = kFailureExit) {
    std::fputs(ok ? done : failed, out);
    return ok ? 0 : failure;
}

void supervisorMainEntry(void* supervisor) {
    static_cast<InstanceSupervisor*>(supervisor)->supervisorMain();
}

void startSupervisorMain(InstanceSupervisor& supervisor) {
    // If the thread cannot start, the flags have to be set here, or a later stop would wait for
    // initDone_ until its overall limit.
    if (!kernel::startThread(supervisorMainEntry, &supervisor))
        supervisor.supervisorMainNotStarted();
}

} // namespace

// ------------------------------------------------------------ ServiceController

ServiceController::~ServiceController() {
    close();
}

int ServiceController::open() {
    // Opening again replaces the handle instead of leaking the first.
    close();
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
    return manager_ ? 0 : -1;
}

int ServiceController::initialize() {
    return open();
}

void ServiceController::close() {
    if (manager_) CloseServiceHandle(manager_);
    manager_ = nullptr;
}

// Only registers the service, to start with the system; it does not start it now. The new handle
// is not needed, so it is closed at once.
int ServiceController::create(const char* name, const char* displayName, const char* binaryPath) {
    SC_HANDLE s =
        CreateServiceA(manager_, name, displayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                       SERVICE_AUTO_START, SERVICE_ERROR_IGNORE, binaryPath, nullptr, nullptr,
                       nullptr, nullptr, nullptr);
    if (!s) return -1;
    CloseServiceHandle(s);
    return 0;
}

int ServiceController::start(const char* name) {
    SC_HANDLE s = OpenServiceA(manager_, name, SERVICE_ALL_ACCESS);
    if (!s) return -1;
    // 0 means that the manager accepted the start, not that the servers are up. A service that is
    // already running gives -2.
    const int result = StartServiceA(s, 0, nullptr) ? 0 : -2;
    CloseServiceHandle(s);
    return result;
}

int ServiceController::stop(const char* name) {
    SC_HANDLE s = OpenServiceA(manager_, name, SERVICE_ALL_ACCESS);
    if (!s) {
        // The error number is read before any other call can change it. runCommand prints its own
        // failure line after this one.
        std::fprintf(out_, kOpenErrorFormat, static_cast<int>(GetLastError()));
        return -1;
    }
    SERVICE_STATUS status{};
    int result = 0;
    if (!ControlService(s, SERVICE_CONTROL_STOP, &status)) {
        std::fprintf(out_, kControlErrorFormat, static_cast<int>(GetLastError()));
        result = -2;
    }
    CloseServiceHandle(s);
    return result;
}

// A running service takes two calls: the first stops it and returns -2, which runCommand shows as
// an error with exit code 1. Once it has stopped, the control is refused and the next call reaches
// DeleteService.
int ServiceController::remove(const char* name) {
    SC_HANDLE s = OpenServiceA(manager_, name, SERVICE_ALL_ACCESS);
    if (!s) return -1;
    SERVICE_STATUS status{};
    int result;
    if (ControlService(s, SERVICE_CONTROL_STOP, &status))
        result = -2; // it was running: stopped, and left installed
    else
        result = DeleteService(s) ? 0 : -3;
    CloseServiceHandle(s);
    return result;
}

// ------------------------------------------------------------------ the program

bool checkPlatform(std::FILE* out) {
    if (isWindowsNT() && osVersionNumber >= kLowestVersion) return true;
    std::fputs(kRequirementText, out);
    return false;
}

// A missing or unknown word prints nothing and returns 0, just as a command that succeeded does.
// Case does not matter: "SETUP" finds the same entry as "setup".
int runCommand(ServiceController& controller, int argc, char** argv, std::FILE* out) {
    if (argc < 2 || !argv[1]) return 0;
    const CommandWord* found = nullptr;
    for (const CommandWord& c : kCommandWords)
        if (equalsIgnoreCase(argv[1], c.word)) {
            found = &c;
            break;
        }
    if (!found) return 0;
    switch (found->command) {
    case kInstall: {
        // Always the running program itself, whatever path was given.
        const std::string self = programFilePath();
        // With an empty path nothing is registered, and the result is the install error.
        const bool ok = !self.empty() &&
                        controller.create(kServiceName, kServiceDisplayName, self.c_str()) == 0;
        // A failed install exits with -1; the other commands fail with 1.
        return result(out, ok, kInstallSucceedText, kInstallErrorText, kInstallErrorExit);
    }
    case kRemove:
        return result(out, controller.remove(kServiceName) == 0, kRemoveDoneText, kRemoveErrorText);
    case kStart:
        return result(out, controller.start(kServiceName) == 0, kStartedText, kStartFailedText);
    case kStop:
        return result(out, controller.stop(kServiceName) == 0, kStoppedText, kStopFailedText);
    case kHelp:
        std::fputs(kUsageText, out);
        return 0;
    }
    return 0;
}

void runService(InstanceSupervisor& supervisor) {
    {
        ServiceState& s = service();
        std::lock_guard<std::mutex> g(s.mutex);
        // Set before the dispatcher runs, because serviceMain picks it up from there.
        s.supervisor = &supervisor;
    }
    const SERVICE_TABLE_ENTRYA table[] = {{kServiceName, serviceMain}, {nullptr, nullptr}};
    // Blocks until the service has stopped, or returns at once when the program was not started by
    // the manager.
    StartServiceCtrlDispatcherA(table);
    ServiceState& s = service();
    std::lock_guard<std::mutex> g(s.mutex);
    // A control that still comes late finds no supervisor and only reports a state.
    s.supervisor = nullptr;
    s.handle = nullptr;
}

void serviceMain(DWORD, char**) {
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerA(kServiceName, serviceCtrlHandler);
    // Without a handle no status can be reported, so nothing is started.
    if (!handle) return;
    InstanceSupervisor* supervisor;
    {
        ServiceState& s = service();
        std::lock_guard<std::mutex> g(s.mutex);
        // Has to be stored before the first report, which sends its status through it.
        s.handle = handle;
        supervisor = s.supervisor;
    }
    // The boot passes can wait minutes for servers, so they run on their own thread; running is
    // reported without waiting for them.
    if (supervisor) startSupervisorMain(*supervisor);
    report(SERVICE_RUNNING);
}

void serviceCtrlHandler(DWORD control) {
    DWORD state = SERVICE_RUNNING;
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
        InstanceSupervisor* supervisor;
        {
            ServiceState& s = service();
            std::lock_guard<std::mutex> g(s.mutex);
            // Only the pointer is taken under the lock: the stop can last minutes, and report
            // needs the same mutex.
            supervisor = s.supervisor;
        }
        // Returns when the servers have been stopped or the overall limit and its short extra wait
        // are over; only then is stopped reported.
        if (supervisor) supervisor->supervisorShutdown();
        state = SERVICE_STOPPED;
        break;
    }
    case SERVICE_CONTROL_PAUSE:
        // Changes the reported state only; the servers run on.
        state = SERVICE_PAUSED;
        break;
    // Any other control just reports running again.
    default:
        break;
    }
    report(state);
}
