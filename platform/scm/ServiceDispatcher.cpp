// The service process's side of the service functions: the control dispatcher that
// owns the control socket and the run lock, and the handler registration and status
// reports of the service it runs.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/kernel/Thread.h"
#include "platform/scm/ControlChannel.h"
#include "platform/scm/ServiceManager.h"

using namespace scm;

namespace {

// StartServiceCtrlDispatcherA turns its calling thread into a poll loop over a Unix socket and a
// wake pipe, while the service's main function runs on a second thread. The two sides meet in one
// Dispatcher record under its mutex: SetServiceStatus stores a status there and writes a wake
// byte, and the loop rereads the record each turn until it finds SERVICE_STOPPED. Controls from
// the socket and termination signals both end in a handler call on the loop's thread. The
// dispatcher has to be active before a handler can be registered or a status reported.
constexpr int kListenBacklog = 8;
// A status byte only ends the poll so that the loop looks at the record again; the signal byte is
// the one whose value is searched for.
constexpr char kWakeStatus = 's';
constexpr char kWakeSignal = 't';
constexpr DWORD kFirstUserControl = 128;

// The one service of this process. Built on first use and never destroyed, so that
// a late status report finds it intact.
struct Dispatcher {
    // Guards the fields below. The service thread reads serviceMain and argv without it, which
    // works because they are set before that thread starts.
    std::mutex mutex;
    bool active = false;
    std::string name;
    LPHANDLER_FUNCTION handler = nullptr;
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
    LPSERVICE_MAIN_FUNCTIONA serviceMain = nullptr;
    // argv[0] points into name's own buffer, so assigning to name can leave it dangling. argv[1]
    // stays null and ends the vector.
    char* argv[2] = {nullptr, nullptr};
};

Dispatcher& dispatcher() {
    static auto* d = new Dispatcher;
    return *d;
}

SERVICE_STATUS_HANDLE statusHandle() {
    // The handle is a token: SetServiceStatus compares it and never reads through it.
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(&dispatcher());
}

// Written by the signal handler and by status reports; read by the dispatcher.
std::atomic<int> wakeWriteFd{-1};

// Limited to an atomic load and write(2) because it also runs inside the signal handler. The pipe
// is non-blocking, so a full one cannot stall the caller; at -1 there is no pipe and nothing is
// written.
void wake(char why) {
    const int fd = wakeWriteFd.load();
    if (fd >= 0) {
        [[maybe_unused]] ssize_t n = ::write(fd, &why, 1);
    }
}

void onSignal(int) {
    // write may change errno, and the interrupted code may be about to read its own.
    const int saved = errno;
    wake(kWakeSignal);
    errno = saved;
}

void serviceMainEntry(void*) {
    Dispatcher& d = dispatcher();
    // Returning from the service's main function does not end the dispatcher; the loop waits for
    // the state to become SERVICE_STOPPED.
    d.serviceMain(1, d.argv);
}

// Tests the bit that belongs to a control. With dwControlsAccepted 5 (stop 1 plus shutdown 4),
// controls 1 and 5 pass while 2 and 3 are refused. Interrogate and user controls need no bit; 0
// and 6 to 127 are refused.
bool accepts(const SERVICE_STATUS& s, DWORD control) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
        return s.dwControlsAccepted & SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
        return s.dwControlsAccepted & SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_SHUTDOWN:
        return s.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_CONTROL_INTERROGATE:
        return true;
    default:
        return control >= kFirstUserControl;
    }
}

// In these states deliver refuses controls and onTermination holds a signal back, so the handler
// is not called in the middle of a transition.
bool pending(DWORD state) {
    return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
           state == SERVICE_CONTINUE_PENDING || state == SERVICE_PAUSE_PENDING;
}

SERVICE_STATUS currentStatus() {
    Dispatcher& d = dispatcher();
    std::lock_guard<std::mutex> g(d.mutex);
    return d.status;
}

// Runs the handler for one control on this (the dispatcher's) thread; 0 or why not.
DWORD deliver(DWORD control) {
    Dispatcher& d = dispatcher();
    LPHANDLER_FUNCTION handler;
    {
        std::lock_guard<std::mutex> g(d.mutex);
        // The order decides the error: a stopped service gives 1062 even without a handler, a
        // missing handler or pending state gives 1061, and only then does an unaccepted control
        // give 1052.
        if (d.status.dwCurrentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
        if (!d.handler || pending(d.status.dwCurrentState)) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        if (!accepts(d.status, control)) return ERROR_INVALID_SERVICE_CONTROL;
        handler = d.handler;
    }
    // Called with the mutex released, because a handler normally calls SetServiceStatus, which
    // locks the same non-recursive mutex. A result of 0 means that the handler returned, not that
    // the service has reached a new state.
    handler(control);
    return 0;
}

// SIGTERM and SIGINT: a shutdown where the service takes one, else a stop. A
// service without a handler ends at once; one still starting gets it once it runs
// (false until then).
bool onTermination() {
    Dispatcher& d = dispatcher();
    SERVICE_STATUS s;
    bool hasHandler;
    {
        std::lock_guard<std::mutex> g(d.mutex);
        s = d.status;
        hasHandler = d.handler != nullptr;
        // Nobody could be told to stop, so the state is set here; serve() sees it at its next loop
        // test and ends.
        if (!hasHandler) d.status.dwCurrentState = SERVICE_STOPPED;
    }
    if (!hasHandler) return true;
    if (pending(s.dwCurrentState)) return false;
    // If the service accepts neither control, the signal is used up without effect.
    if (accepts(s, SERVICE_CONTROL_SHUTDOWN))
        deliver(SERVICE_CONTROL_SHUTDOWN);
    else if (accepts(s, SERVICE_CONTROL_STOP))
        deliver(SERVICE_CONTROL_STOP);
    return true;
}

// A stream socket may deliver the message in pieces, so bytes are gathered until the structure is
// full. Each wait is bounded by kRequestReadMs, since a silent caller would otherwise hold up the
// only dispatcher thread. A caller that closes early gives false.
bool readRequest(int fd, RequestMessage& request) {
    auto* bytes = reinterpret_cast<char*>(&request);
    size_t done = 0;
    while (done < sizeof request) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(kRequestReadMs));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t n = ::recv(fd, bytes + done, sizeof request - done, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return request.magic == kChannelMagic;
}

// Only root and the service's own user may query or control it.
bool callerAllowed(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials, so they do not depend on anything in the request.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == 0 || cred.uid == ::geteuid();
}

void serveCaller(int fd) {
    RequestMessage request;
    if (!readRequest(fd, request)) return;
    ReplyMessage reply;
    if (!callerAllowed(fd))
        reply.error = static_cast<DWORD>(ERROR_ACCESS_DENIED);
    else if (request.op == kOpControl)
        reply.error = deliver(request.control);
    else if (request.op != kOpQuery)
        reply.error = static_cast<DWORD>(ERROR_INVALID_PARAMETER);
    // Read after deliver returns, so a status that the handler reported is already in the reply.
    // The send neither raises SIGPIPE for a caller that has gone nor waits for one that does not
    // read.
    reply.status = currentStatus();
    ::send(fd, &reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Everything the dispatcher holds while it runs, released in reverse on every path.
class DispatcherRun {
  public:
    ~DispatcherRun() {
        restoreSignals();
        // The run lock is still held here, so the path removed cannot be the socket of a
        // successor.
        if (listenFd_) {
            listenFd_.reset();
            ::unlink(files_.socket.c_str());
        }
        if (wroteMarker_) ::unlink(files_.pidFile.c_str());
        // Before the pipe closes: a signal must not write to a reused descriptor.
        wakeWriteFd.store(-1);
    }

    // Each step may fail and return at once; the destructor then undoes just the steps that were
    // done.
    DWORD open(const std::string& name) {
        if (DWORD r = prepareRunFiles(name, files_)) return r;
        // Must precede listen(), which unlinks the socket path and would otherwise cut off a
        // service that is still running.
        if (DWORD r = runLock_.acquire(files_.runLock, false)) return r;
        int wake[2];
        if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return errorFromErrno(errno);
        wakeRead_.reset(wake[0]);
        wakeWrite_.reset(wake[1]);
        // Published before the signal handlers are installed and before the service thread exists,
        // as both write through it.
        wakeWriteFd.store(wakeWrite_.get());
        if (DWORD r = listen()) return r;
        if (DWORD r = writePidFile()) return r;
        catchSignals();
        return 0;
    }

    // Serves callers and signals until the service reports SERVICE_STOPPED.
    void serve() {
        // Stays set until onTermination has dealt with the signal. A SIGTERM during START_PENDING
        // is kept; the later RUNNING report wakes the poll, and the control is delivered on that
        // turn.
        bool terminating = false;
        while (currentStatus().dwCurrentState != SERVICE_STOPPED) {
            pollfd p[2] = {{wakeRead_.get(), POLLIN, 0}, {listenFd_.get(), POLLIN, 0}};
            // A signal interrupts poll despite SA_RESTART. Its byte is waiting in the pipe, so the
            // next poll returns at once.
            if (::poll(p, 2, -1) < 0) continue;
            if (p[0].revents & POLLIN) {
                // Many wakes may be taken in one read, because only the latest status counts.
                // Bytes beyond 64 leave the pipe readable for the next turn.
                char why[64];
                ssize_t n = ::read(wakeRead_.get(), why, sizeof why);
                if (n > 0 && std::memchr(why, kWakeSignal, static_cast<size_t>(n)))
                    terminating = true;
            }
            if (terminating) terminating = !onTermination();
            if (p[1].revents & POLLIN) {
                // One caller is served per turn and closed at its end; others wait in the listen
                // backlog.
                const kernel::UniqueFd caller(
                    ::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (caller) serveCaller(caller.get());
            }
        }
    }

  private:
    DWORD listen() {
        listenFd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!listenFd_) return errorFromErrno(errno);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, files_.socket.c_str(), sizeof addr.sun_path - 1);
        // A socket left by a service that died: the run lock says that it is ours now.
        ::unlink(files_.socket.c_str());
        // The mode is set between bind and listen, so no connection can be made before it applies.
        if (::bind(listenFd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::chmod(files_.socket.c_str(), 0600) != 0 ||
            ::listen(listenFd_.get(), kListenBacklog) != 0)
            return errorFromErrno(errno);
        return 0;
    }

    DWORD writePidFile() {
        // Written aside and renamed, so a reader sees the old file or the complete new one.
        const std::string temp = files_.pidFile + ".tmp";
        kernel::UniqueFd fd(
            ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!fd) return errorFromErrno(errno);
        const std::string line = std::to_string(::getpid()) + "\n";
        const bool ok =
            ::write(fd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
        fd.reset();
        if (!ok || ::rename(temp.c_str(), files_.pidFile.c_str()) != 0) {
            ::unlink(temp.c_str());
            return errorFromErrno(errno);
        }
        // Set only after the rename, so the destructor leaves alone a pid file that this run did
        // not write.
        wroteMarker_ = true;
        return 0;
    }

    void catchSignals() {
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        // Lets interrupted system calls of the service's own threads resume where the system
        // supports it.
        sa.sa_flags = SA_RESTART;
        caught_ =
            ::sigaction(SIGTERM, &sa, &oldTerm_) == 0 && ::sigaction(SIGINT, &sa, &oldInt_) == 0;
    }

    void restoreSignals() {
        if (!caught_) return;
        ::sigaction(SIGTERM, &oldTerm_, nullptr);
        ::sigaction(SIGINT, &oldInt_, nullptr);
    }

    RunFiles files_;
    // Declared before the descriptors and so destroyed after them, and after the destructor has
    // removed the socket and pid file.
    FileLock runLock_;
    kernel::UniqueFd wakeRead_, wakeWrite_;
    kernel::UniqueFd listenFd_;
    bool wroteMarker_ = false;
    bool caught_ = false;
    struct sigaction oldTerm_ {};
    struct sigaction oldInt_ {};
};

BOOL fail(DWORD error) {
    SetLastError(error);
    return 0;
}

} // namespace

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
    // Only the first entry is used, and its lpServiceName is not read: the name comes from the
    // environment.
    if (!table || !table[0].lpServiceProc) return fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    const char* name = std::getenv(kServiceNameEnvVar);
    if (!name || !*name) return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    Dispatcher& d = dispatcher();
    {
        std::lock_guard<std::mutex> g(d.mutex);
        if (d.active) return fail(ERROR_SERVICE_ALREADY_RUNNING);
        d.active = true;
        d.name = name;
        d.handler = nullptr;
        // Clears the STOPPED state of an earlier run, which would end serve() immediately.
        d.status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
        d.serviceMain = table[0].lpServiceProc;
        d.argv[0] = d.name.data();
    }
    DWORD result = 0;
    {
        DispatcherRun run;
        // The pipe and socket must exist before the service thread starts, since that thread may
        // report a status at once.
        result = run.open(d.name);
        if (!result && !kernel::startThread(serviceMainEntry, nullptr))
            result = static_cast<DWORD>(ERROR_OUTOFMEMORY);
        if (!result) run.serve();
        // No report may reach the wake pipe once it closes.
        std::lock_guard<std::mutex> g(d.mutex);
        // The guard is declared after run, so the mutex is released before the pipe closes. A
        // report already past its active check has finished its wake under the lock; later ones
        // are refused.
        d.active = false;
        d.handler = nullptr;
    }
    // Skipped after a failure, which may mean that another process holds the run lock and still
    // needs the record.
    if (!result) deleteMarkedRecord(d.name);
    if (result) return fail(result);
    SetLastError(0);
    return 1;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* serviceName,
                                                  LPHANDLER_FUNCTION handler) {
    Dispatcher& d = dispatcher();
    std::lock_guard<std::mutex> g(d.mutex);
    if (!d.active) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return nullptr;
    }
    // The comparison ignores case, so "MySvc" registers for a service started as "mysvc".
    if (!serviceName || ::strcasecmp(serviceName, d.name.c_str()) != 0) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    if (!handler) {
        SetLastError(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        return nullptr;
    }
    // From here a termination signal goes to the handler instead of ending the service outright. A
    // later call replaces the handler.
    d.handler = handler;
    SetLastError(0);
    return statusHandle();
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
    Dispatcher& d = dispatcher();
    if (handle != statusHandle()) return fail(static_cast<DWORD>(ERROR_INVALID_HANDLE));
    if (!status) return fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    {
        std::lock_guard<std::mutex> g(d.mutex);
        if (!d.active) return fail(static_cast<DWORD>(ERROR_INVALID_HANDLE));
        d.status = *status;
        // Kept inside the lock so that the dispatcher cannot close the pipe between the active
        // check and this write.
        wake(kWakeStatus);
    }
    SetLastError(0);
    return 1;
}
