// The callers' side of the service functions: the service database in the registry
// and the start and control of a service process.
#include "platform/scm/ServiceManager.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/scm/ChildProcess.h"
#include "platform/scm/ControlChannel.h"

// Service records live in the registry, while a running service is found by its run files and
// asked over the control channel; the public functions join the two. A handle holds only a kind
// and a name, so later calls look up the record or the process afresh. StartServiceA spawns the
// program and polls its status until it leaves START_PENDING, under a start lock that
// DeleteService also takes. Deleting a running service only flags its record, and the service
// process removes it through deleteMarkedRecord when its dispatcher ends. Successful calls reset
// the thread's last error to 0.
extern char** environ;

using namespace scm;

namespace {

thread_local DWORD lastError = 0;

constexpr const char* kValueType = "Type";
constexpr const char* kValueStart = "Start";
constexpr const char* kValueErrorControl = "ErrorControl";
constexpr const char* kValueImagePath = "ImagePath";
constexpr const char* kValueDisplayName = "DisplayName";
constexpr const char* kValueObjectName = "ObjectName";
// Set on a record whose deletion waits for the service to stop.
constexpr const char* kValueDeleteFlag = "DeleteFlag";
constexpr const char* kLocalSystem = "LocalSystem";
constexpr const char* kKeyClass = "REG_SZ";
// The started service's search path; its other variables come from the caller.
constexpr const char* kServicePath =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// A starting service is asked again after each 50 ms wait; one question may take up to a second.
constexpr uint32_t kStartPollMs = 50;
constexpr uint32_t kStartQueryMs = 1000;
constexpr DWORD kLastStartType = SERVICE_DISABLED;
constexpr DWORD kFirstUserControl = 128;
constexpr DWORD kLastUserControl = 255;

BOOL fail(DWORD error) {
    lastError = error;
    return 0;
}

// The pointer counterpart of fail, for functions that return a handle.
template <typename T> T* failNull(DWORD error) {
    lastError = error;
    return nullptr;
}

struct ScObject {
    enum Kind { Manager, Service } kind;
    // A handle outlives its record: after a deletion it stays live, and calls that open the record
    // fail with ERROR_SERVICE_DOES_NOT_EXIST.
    std::string name; // the service's name as the caller gave it
};

// Guards the set and also any access to an object through a handle, so that closing on one thread
// cannot free it under another's lookup.
std::mutex handlesMutex;
std::set<ScObject*>& liveHandles() {
    // Never destroyed, so handles still work while other static objects are being torn down.
    static auto* handles = new std::set<ScObject*>;
    return *handles;
}

SC_HANDLE newHandle(ScObject::Kind kind, std::string name) {
    auto* o = new ScObject{kind, std::move(name)};
    std::lock_guard<std::mutex> g(handlesMutex);
    // Entered before the handle is given out, as lookup accepts only pointers found in the set.
    liveHandles().insert(o);
    return reinterpret_cast<SC_HANDLE>(o);
}

// The object behind a live handle of that kind, copied; nothing for a bad handle.
std::optional<ScObject> lookup(SC_HANDLE h, ScObject::Kind kind) {
    auto* o = reinterpret_cast<ScObject*>(h);
    std::lock_guard<std::mutex> g(handlesMutex);
    // Membership is tested before kind is read, because a closed handle points to freed memory.
    // The order of these conditions must stay.
    if (!o || !liveHandles().count(o) || o->kind != kind) return std::nullopt;
    // The copy is made under the lock, so the caller can go on using it even if the handle is
    // closed meanwhile.
    return *o;
}

// Closes a key it holds when it goes.
struct Key {
    HKEY key = nullptr;
    ~Key() {
        if (key) RegCloseKey(key);
    }
};

// For callers to whom a missing key means a missing service: error 2 becomes 1060, and other codes
// pass unchanged.
DWORD registryError(LSTATUS r) {
    return r == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST : static_cast<DWORD>(r);
}

// Lookups pass false, so asking for a service does not create an empty database. OpenSCManagerA
// and CreateServiceA pass true.
LSTATUS openServicesKey(Key& k, bool create) {
    if (!create)
        return RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServicesKeyPath, 0, KEY_ALL_ACCESS, &k.key);
    return RegCreateKeyExA(HKEY_LOCAL_MACHINE, kServicesKeyPath, 0, kKeyClass,
                           REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &k.key, nullptr);
}

// The record's key; ERROR_SERVICE_DOES_NOT_EXIST when there is none.
DWORD openRecord(const std::string& name, Key& record) {
    Key services;
    // A missing database is reported like a missing record, since no service can exist without it.
    if (LSTATUS r = openServicesKey(services, false)) return registryError(r);
    if (LSTATUS r = RegOpenKeyExA(services.key, name.c_str(), 0, KEY_ALL_ACCESS, &record.key))
        return registryError(r);
    return 0;
}

// A missing value or one that is not four bytes long gives nothing, and callers choose the
// default.
std::optional<DWORD> readDword(HKEY key, const char* name) {
    uint8_t b[4] = {};
    DWORD size = sizeof b, type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, b, &size) != ERROR_SUCCESS || size != sizeof b)
        return std::nullopt;
    // Low byte first, whatever the host's order: bytes 2, 1, 0, 0 give 2 + 256 = 258. The casts
    // come before the shifts so that a high bit in b[3] does not overflow a signed int.
    return DWORD(b[0]) | DWORD(b[1]) << 8 | DWORD(b[2]) << 16 | DWORD(b[3]) << 24;
}

LSTATUS writeDword(HKEY key, const char* name, DWORD v) {
    // The inverse of readDword: 258 is stored as 2, 1, 0, 0.
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return RegSetValueExA(key, name, 0, REG_DWORD, b, sizeof b);
}

// The stored size includes the terminator, so "abc" takes 4 bytes.
LSTATUS writeString(HKEY key, const char* name, const char* text) {
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const uint8_t*>(text),
                          static_cast<DWORD>(std::strlen(text) + 1));
}

// Asks for the size, then for the data. A failed read gives the same empty string as an empty
// value, so callers cannot tell them apart.
std::string readString(HKEY key, const char* name) {
    DWORD size = 0;
    if (RegQueryValueExA(key, name, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS) return {};
    std::vector<uint8_t> data(size);
    if (RegQueryValueExA(key, name, nullptr, nullptr, data.data(), &size) != ERROR_SUCCESS)
        return {};
    // strnlen drops the terminator if there is one and stays within the data if there is none.
    return std::string(reinterpret_cast<const char*>(data.data()),
                       strnlen(reinterpret_cast<const char*>(data.data()), size));
}

bool markedForDelete(HKEY record) {
    // Records are created without the flag, so its absence counts as not marked.
    return readDword(record, kValueDeleteFlag).value_or(0) != 0;
}

// What a service inherits of the caller's environment: our own variables and the
// sanitizers' options; everything else is left behind, as a boot-time start would.
std::vector<std::string> serviceEnvironment(const std::string& name) {
    // PATH is set here and the caller's is not copied, as it matches neither pattern below.
    std::vector<std::string> env{kServicePath, std::string(kServiceNameEnvVar) + "=" + name};
    const std::string own = std::string(kServiceNameEnvVar) + "=";
    for (char** e = environ; e && *e; ++e) {
        std::string_view v(*e);
        const size_t eq = v.find('=');
        // An inherited service name is dropped. When service A starts service B, B must find only
        // its own name, which is already in the list.
        if (eq == std::string_view::npos || v.starts_with(own)) continue;
        std::string_view key = v.substr(0, eq);
        // QUILLON_RUNDIR passes this way, so the service uses the same runtime directory as its
        // starter. ASAN_OPTIONS passes by its ending.
        if (key.starts_with("QUILLON_") || key.ends_with("SAN_OPTIONS")) env.emplace_back(v);
    }
    return env;
}

// Waits for the started process to report a state other than START_PENDING.
DWORD awaitRunning(ChildProcess& child, const RunFiles& files) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        // Serves as the pause between queries and as the check for an early exit, after which no
        // answer could come.
        if (child.waitEnded(kStartPollMs)) return ERROR_SERVICE_REQUEST_TIMEOUT;
        ReplyMessage reply;
        // Expected at first: the child has not opened its socket yet. The next round tries again.
        if (exchange(files, RequestMessage{}, reply, kStartQueryMs) != 0) continue;
        const DWORD state = reply.status.dwCurrentState;
        if (state == SERVICE_STOPPED) return ERROR_SERVICE_REQUEST_TIMEOUT;
        // Any state besides STOPPED and START_PENDING counts as started, so a service that goes
        // straight to PAUSED succeeds too.
        if (state != SERVICE_START_PENDING) return 0;
    }
    return ERROR_SERVICE_REQUEST_TIMEOUT;
}

DWORD startService(const std::string& name) {
    Key record;
    if (DWORD r = openRecord(name, record)) return r;
    if (markedForDelete(record.key)) return ERROR_SERVICE_MARKED_FOR_DELETE;
    // A record without a Start value is treated as demand start. Only the disabled type prevents a
    // start.
    if (readDword(record.key, kValueStart).value_or(SERVICE_DEMAND_START) == SERVICE_DISABLED)
        return ERROR_SERVICE_DISABLED;
    const std::string image = readString(record.key, kValueImagePath);
    if (image.empty()) return static_cast<DWORD>(ERROR_FILE_NOT_FOUND);

    RunFiles files;
    if (DWORD r = prepareRunFiles(name, files)) return r;
    // Held until this function returns, so until the service has reported or failed. A second
    // starter that gets the lock next finds the service running and returns
    // ERROR_SERVICE_ALREADY_RUNNING.
    FileLock starting;
    if (DWORD r = starting.acquire(files.startLock, true)) return r;
    if (serviceRunning(files)) return ERROR_SERVICE_ALREADY_RUNNING;

    std::vector<std::string> envText = serviceEnvironment(name);
    std::vector<char*> env;
    // The pointers lead into envText's strings, so they are taken once the list is complete, and
    // envText must outlive the spawn.
    for (std::string& e : envText)
        env.push_back(e.data());
    env.push_back(nullptr);
    SpawnOptions options;
    options.environment = env.data();
    options.workingDirectory = "/";
    std::unique_ptr<ChildProcess> child;
    // The image path is also the only argument; those given to StartServiceA are not passed on.
    if (int err = ChildProcess::spawn(image, {image}, options, child)) return errorFromErrno(err);
    if (DWORD r = awaitRunning(*child, files)) {
        child.reset(); // ends and reaps it
        return r;
    }
    // The service lives on after this call; whoever called us reaps it when it ends
    // (a caller that exits first leaves it to init).
    std::thread([c = std::move(child)] { c->reap(); }).detach();
    return 0;
}

} // namespace

DWORD GetLastError() {
    return lastError;
}

void SetLastError(DWORD error) {
    lastError = error;
}

// The requested access is ignored, here and in the calls that open or create a service.
SC_HANDLE OpenSCManagerA(const char* machineName, const char* databaseName, DWORD) {
    if ((machineName && *machineName) || (databaseName && *databaseName))
        return failNull<SC_HANDLE__>(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    Key services;
    // Creates the database key if needed, so a registry without services still yields a manager
    // handle.
    if (LSTATUS r = openServicesKey(services, true))
        return failNull<SC_HANDLE__>(static_cast<DWORD>(r));
    lastError = 0;
    return newHandle(ScObject::Manager, {});
}

SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* serviceName, const char* displayName, DWORD,
                         DWORD serviceType, DWORD startType, DWORD errorControl,
                         const char* binaryPathName, const char*, DWORD* tagId, const char*,
                         const char* serviceStartName, const char*) {
    if (!lookup(manager, ScObject::Manager))
        return failNull<SC_HANDLE__>(static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // Checked before the name is used as a registry key name.
    if (!validServiceName(serviceName)) return failNull<SC_HANDLE__>(ERROR_INVALID_NAME);
    // Start types 0 to 4 pass. No tags are handed out, so a caller that asks for one is refused
    // rather than left with an unset value.
    if (serviceType != SERVICE_WIN32_OWN_PROCESS || startType > kLastStartType || !binaryPathName ||
        !*binaryPathName || tagId)
        return failNull<SC_HANDLE__>(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    Key services;
    if (LSTATUS r = openServicesKey(services, true))
        return failNull<SC_HANDLE__>(static_cast<DWORD>(r));
    Key record;
    DWORD disposition = 0;
    if (LSTATUS r =
            RegCreateKeyExA(services.key, serviceName, 0, kKeyClass, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &record.key, &disposition))
        return failNull<SC_HANDLE__>(static_cast<DWORD>(r));
    // The create call also opens an existing key, and the disposition tells which happened. An
    // existing record is left as it was; the error says whether it is in use or waiting for
    // deletion.
    if (disposition != REG_CREATED_NEW_KEY)
        return failNull<SC_HANDLE__>(markedForDelete(record.key) ? ERROR_SERVICE_MARKED_FOR_DELETE
                                                                 : ERROR_SERVICE_EXISTS);
    const char* display = displayName && *displayName ? displayName : serviceName;
    const char* account = serviceStartName && *serviceStartName ? serviceStartName : kLocalSystem;
    // The first failed write stops the chain, since each later one runs only while r is 0.
    LSTATUS r = writeDword(record.key, kValueType, serviceType);
    if (!r) r = writeDword(record.key, kValueStart, startType);
    if (!r) r = writeDword(record.key, kValueErrorControl, errorControl);
    if (!r) r = writeString(record.key, kValueImagePath, binaryPathName);
    if (!r) r = writeString(record.key, kValueDisplayName, display);
    if (!r) r = writeString(record.key, kValueObjectName, account);
    if (r) {
        // Removes the half-written record. This point is reached only for a key that this call
        // created, so no older record can be lost.
        RegDeleteTreeA(services.key, serviceName);
        return failNull<SC_HANDLE__>(static_cast<DWORD>(r));
    }
    lastError = 0;
    return newHandle(ScObject::Service, serviceName);
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* serviceName, DWORD) {
    if (!lookup(manager, ScObject::Manager))
        return failNull<SC_HANDLE__>(static_cast<DWORD>(ERROR_INVALID_HANDLE));
    if (!validServiceName(serviceName)) return failNull<SC_HANDLE__>(ERROR_INVALID_NAME);
    Key record;
    // Opened only to prove that the record exists; the key closes on return. A record marked for
    // deletion can still be opened.
    if (DWORD r = openRecord(serviceName, record)) return failNull<SC_HANDLE__>(r);
    lastError = 0;
    return newHandle(ScObject::Service, serviceName);
}

BOOL StartServiceA(SC_HANDLE service, DWORD, const char**) {
    auto o = lookup(service, ScObject::Service);
    if (!o) return fail(static_cast<DWORD>(ERROR_INVALID_HANDLE));
    if (DWORD r = startService(o->name)) return fail(r);
    lastError = 0;
    return 1;
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
    auto o = lookup(service, ScObject::Service);
    if (!o) return fail(static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // Takes 1 to 4 and 128 to 255. Shutdown, 5, is refused here and reaches a handler only through
    // a termination signal.
    const bool known =
        (control >= SERVICE_CONTROL_STOP && control <= SERVICE_CONTROL_INTERROGATE) ||
        (control >= kFirstUserControl && control <= kLastUserControl);
    if (!status || !known) return fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    RunFiles files;
    if (DWORD r = prepareRunFiles(o->name, files)) return fail(r);
    // Checked first so that a stopped service gives ERROR_SERVICE_NOT_ACTIVE instead of a failed
    // exchange.
    if (!serviceRunning(files)) return fail(ERROR_SERVICE_NOT_ACTIVE);
    ReplyMessage reply;
    // A failure here means that no usable reply came, so the caller's status is left untouched.
    if (DWORD r = exchange(files, RequestMessage{kChannelMagic, kOpControl, control}, reply,
                           kControlTimeoutMs))
        return fail(r);
    *status = reply.status;
    // The status is already stored, so a control refused with 1061 while the service is pending
    // still shows the caller that state.
    if (reply.error) return fail(reply.error);
    lastError = 0;
    return 1;
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
    auto o = lookup(service, ScObject::Service);
    if (!o) return fail(static_cast<DWORD>(ERROR_INVALID_HANDLE));
    if (!status) return fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    RunFiles files;
    if (DWORD r = prepareRunFiles(o->name, files)) return fail(r);
    ReplyMessage reply;
    // A service that is not running has nobody to answer, so a stopped status is filled in and the
    // call succeeds. The registry is not consulted, so a deleted service also reads as stopped.
    if (!serviceRunning(files) || exchange(files, RequestMessage{}, reply, kControlTimeoutMs) != 0)
        reply.status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
    *status = reply.status;
    lastError = 0;
    return 1;
}

BOOL DeleteService(SC_HANDLE service) {
    auto o = lookup(service, ScObject::Service);
    if (!o) return fail(static_cast<DWORD>(ERROR_INVALID_HANDLE));
    Key record;
    if (DWORD r = openRecord(o->name, record)) return fail(r);
    // A second deletion of a running service ends here with 1072, before any lock is taken.
    if (markedForDelete(record.key)) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    RunFiles files;
    if (DWORD r = prepareRunFiles(o->name, files)) return fail(r);
    // No start may begin between the look at the service and the deletion.
    FileLock starting;
    if (DWORD r = starting.acquire(files.startLock, true)) return fail(r);
    LSTATUS r;
    if (serviceRunning(files)) {
        // The flag makes later starts and creations under this name fail until the service process
        // has removed the record.
        r = writeDword(record.key, kValueDeleteFlag, 1);
    } else {
        Key services;
        r = openServicesKey(services, false);
        if (!r) r = RegDeleteTreeA(services.key, o->name.c_str());
    }
    // If the record vanished after it was opened, the missing key is reported as a missing
    // service.
    if (r) return fail(registryError(r));
    lastError = 0;
    return 1;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    auto* o = reinterpret_cast<ScObject*>(handle);
    {
        std::lock_guard<std::mutex> g(handlesMutex);
        // The erase decides ownership: of two threads closing the same handle, one removes it and
        // the other gets ERROR_INVALID_HANDLE, so it is freed once.
        if (!o || !liveHandles().erase(o)) return fail(static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    // Can happen outside the lock, as lookup no longer finds the object and earlier lookups hold
    // copies.
    delete o;
    lastError = 0;
    return 1;
}

namespace scm {

// Deletes a record that DeleteService marked, once its service has stopped.
void deleteMarkedRecord(const std::string& name) {
    Key record;
    // openRecord returns nonzero on failure, and the flag is read only when the key is open. An
    // unmarked record, the usual case, stays for the next start.
    if (openRecord(name, record) || !markedForDelete(record.key)) return;
    Key services;
    // Failures are dropped here, because the DeleteService call that set the flag has long
    // returned.
    if (openServicesKey(services, false) == ERROR_SUCCESS)
        RegDeleteTreeA(services.key, name.c_str());
}

} // namespace scm
