/*
 * Runs one server process per configured instance, with the registry as both its configuration and
 * its command channel. A start reads the instance through the enumerator, spawns the program,
 * waits for the first answer in the instance's "CMD" value, enters the record in the table and
 * gives it to a watcher thread. A stop marks that record, writes the stop command and waits in
 * rounds before it ends the process. The table settles who reports an end: a watcher whose record
 * is gone or marked stays silent. init has to come before any start, and the flags under
 * stateMutex_ let a service stop find out how far the start-up has got.
 */
#include "supervisor/InstanceSupervisor.h"

#include <cerrno>
#include <chrono>
#include <poll.h>

#include "foundation/Registry.h"
#include "foundation/TextUtils.h"
#include "platform/kernel/Thread.h"

namespace {

// The "CMD" values of the handshake with the server.
constexpr DWORD kCmdNone = 0;
constexpr DWORD kCmdStart = 1;
constexpr DWORD kCmdStop = 2;
constexpr DWORD kCmdStarted = 200;
constexpr DWORD kCmdEnded = 400;
constexpr DWORD kCmdProcessEnded = 1024;

constexpr const char* kCommandSubkey = "CMD";
constexpr const char* kValueCommand = "CMD";
constexpr const char* kValueError = "Error";
constexpr const char* kValueExecPath = "EXECPATH";
constexpr const char* kValueBoot = "Boot";
constexpr const char* kServerProgram = "quillond";
constexpr const char* kActivate = "activate";
// Names, attributes and values.
constexpr DWORD kNotifyFilter =
    REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_LAST_SET;
// Characters of the server program's path and of a subkey name (their buffers hold
// one more, the terminator).
constexpr size_t kMaxProgramPath = 259;
constexpr DWORD kSubkeyNameBuffer = 261;
// How often a waiting supervisor looks at the stop flag.
constexpr uint32_t kStopCheckMs = 1000;
// After a server reported its end, before its process is ended.
constexpr uint32_t kAfterEndedMs = 500;
// For a process to go once it was ended.
constexpr uint32_t kEndWaitMs = 5000;
// For the supervisor thread once the overall stop limit has passed.
constexpr uint32_t kHurryWaitMs = 10000;

using SteadyClock = std::chrono::steady_clock;

// Milliseconds left before the deadline; 0 once it has passed.
uint32_t msUntil(SteadyClock::time_point deadline) {
    // The cast cuts towards zero, so a rest of 0.9 ms already counts as passed.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0;
}

// Relative to HKEY_LOCAL_MACHINE: for "vh1" it is the product key's path followed by "\vh1\CMD".
std::string commandKeyPath(const std::string& name) {
    return std::string(kProductKeyPath) + "\\" + name + "\\" + kCommandSubkey;
}

// Closes a key it holds when it goes.
class KeyHolder {
  public:
    KeyHolder() = default;
    ~KeyHolder() { reset(); }
    KeyHolder(const KeyHolder&) = delete;
    KeyHolder& operator=(const KeyHolder&) = delete;
    // Gives up the key held so far, so that a holder used twice as an output argument leaks
    // nothing.
    HKEY* out() {
        reset();
        return &key_;
    }
    HKEY get() const { return key_; }
    void reset() {
        if (key_) RegCloseKey(key_);
        key_ = nullptr;
    }

  private:
    HKEY key_ = nullptr;
};

// Consumes the changes already counted on the key, so that the next wait sees only
// what comes after this point.
void consumeChanges(HKEY key) {
    // The event lives only in this call, so a registration that succeeded has to be cancelled
    // before the return.
    kernel::EventObject ev(true, false);
    if (RegNotifyChangeKeyValue(key, 0, kNotifyFilter, &ev, 1) == ERROR_SUCCESS)
        RegCancelChangeNotify(key, &ev);
}

// Null refuses the instance: no domain, no usable mail path or no readable binding list. A missing
// "Running" counts as stopped and a missing "Boot" as 0, so such an instance is started in the
// first boot pass. The name is lower-cased because the table compares digests of its exact bytes,
// and "VH1" and "vh1" would be two entries.
std::unique_ptr<ServiceVirtualHost> readInstance(HKEY key, const std::string& subkeyName) {
    auto host = std::make_unique<ServiceVirtualHost>();
    host->name = subkeyName;
    lowerCase(host->name);
    std::optional<std::string> domain = regReadTrimmedString(key, kValueDomainName);
    if (!domain) return nullptr;
    host->domain = *domain;
    lowerCase(host->domain);
    // A cut path could name another instance's tables: refused, never cut.
    std::optional<std::string> mailPath = regReadString(key, kValueMailPath);
    if (!mailPath || mailPath->empty() || mailPath->size() > kMailDirectoryMax) return nullptr;
    host->mailDirectory = *mailPath;
    std::optional<std::vector<uint8_t>> raw = regReadBinary(key, kValueIpList);
    std::optional<std::vector<HostEndpoint>> bindings =
        raw ? parseIpList(*raw) : std::optional<std::vector<HostEndpoint>>();
    if (!bindings) return nullptr;
    host->endpoints = std::move(*bindings);
    DWORD v = 0;
    host->running = regReadDword(key, kValueRunning, &v) == 0 ? v : kRunningStopped;
    v = 0;
    host->boot = regReadDword(key, kValueBoot, &v) == 0 ? v : 0;
    return host;
}

} // namespace

// ---------------------------------------------------------- ServiceVirtualHost

ServiceVirtualHost::~ServiceVirtualHost() {
    closeCommandKey();
}

// Clearing the handle makes a second call harmless: processEnded closes the key early, and the
// destructor comes here again.
void ServiceVirtualHost::closeCommandKey() {
    if (commandKey) RegCloseKey(commandKey);
    commandKey = nullptr;
}

// ------------------------------------------------------------------- DigestMap

std::list<DigestMap::Entry>::iterator DigestMap::findLocked(const Md5Bytes& digest) {
    // A linear search. The caller holds lock_, and the iterator is good only until the lock is
    // released.
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->digest == digest) return it;
    return entries_.end();
}

bool DigestMap::insert(const std::string& name, HostPtr record) {
    const Md5Bytes digest = Md5Digest::of(name);
    HostPtr old;
    {
        LockGuard g(lock_);
        auto it = findLocked(digest);
        if (it != entries_.end()) {
            old = std::exchange(it->record, std::move(record));
        } else {
            entries_.push_front(Entry{digest, std::move(record)});
            return false;
        }
    }
    return true; // the old record goes here, outside the lock
}

bool DigestMap::find(const std::string& name, HostPtr& record) {
    LockGuard g(lock_);
    auto it = findLocked(Md5Digest::of(name));
    // A miss clears the caller's pointer too, so no earlier record is left in it.
    record = it != entries_.end() ? it->record : nullptr;
    return record != nullptr;
}

bool DigestMap::remove(const std::string& name) {
    // Declared before the guard and therefore destroyed after it: if this was the last share of
    // the record, its process is ended with the table unlocked.
    HostPtr old;
    LockGuard g(lock_);
    auto it = findLocked(Md5Digest::of(name));
    if (it == entries_.end()) return false;
    old = std::move(it->record);
    entries_.erase(it);
    return true;
}

// The entry stays because a stop can take minutes, and requestShutdown must still find the process
// in the table if the overall limit passes meanwhile.
HostPtr DigestMap::beginStop(const std::string& name) {
    LockGuard g(lock_);
    auto it = findLocked(Md5Digest::of(name));
    if (it == entries_.end()) return nullptr;
    it->record->stopping = true;
    return it->record;
}

// For a restart: the name is free at once for the new server, and the old watcher no longer finds
// its record here.
HostPtr DigestMap::take(const std::string& name) {
    LockGuard g(lock_);
    auto it = findLocked(Md5Digest::of(name));
    if (it == entries_.end()) return nullptr;
    HostPtr r = std::move(it->record);
    entries_.erase(it);
    r->stopping = true;
    return r;
}

bool DigestMap::releaseEnded(const std::string& name, const HostPtr& record) {
    LockGuard g(lock_);
    auto it = findLocked(Md5Digest::of(name));
    // Compares the record and not just the name: by the time a watcher reports, a newer server may
    // stand under the same name and must keep its entry.
    if (it == entries_.end() || it->record != record) return false;
    entries_.erase(it);
    return !record->stopping;
}

// Harmless when the watcher was faster and has already removed the entry.
void DigestMap::removeRecord(const std::string& name, const HostPtr& record) {
    LockGuard g(lock_);
    auto it = findLocked(Md5Digest::of(name));
    if (it != entries_.end() && it->record == record) entries_.erase(it);
}

// A snapshot that shares the records, so callers can stop servers while they walk it; stopInstance
// takes the lock itself.
std::vector<HostPtr> DigestMap::records() const {
    LockGuard g(lock_);
    std::vector<HostPtr> out;
    for (const Entry& e : entries_)
        out.push_back(e.record);
    return out;
}

size_t DigestMap::size() const {
    LockGuard g(lock_);
    return entries_.size();
}

// -------------------------------------------------------------- HostEnumerator

int HostEnumerator::open() {
    close();
    // Starting again at 0 lets one enumerator be opened for several walks.
    index_ = 0;
    return regOpenOrCreate(HKEY_LOCAL_MACHINE, kProductKeyPath, &root_) == 0 ? 0 : -1;
}

void HostEnumerator::close() {
    if (root_) RegCloseKey(root_);
    root_ = nullptr;
}

std::unique_ptr<ServiceVirtualHost> HostEnumerator::next() {
    if (!root_) return nullptr;
    for (;;) {
        char name[kSubkeyNameBuffer];
        DWORD length = sizeof name;
        LSTATUS r =
            RegEnumKeyExA(root_, index_++, name, &length, nullptr, nullptr, nullptr, nullptr);
        // A name too long for the buffer is passed over; index_ has already moved on, so the loop
        // cannot stick at it.
        if (r == ERROR_MORE_DATA) continue;
        if (r != ERROR_SUCCESS) return nullptr;
        // An empty name fails at its terminator, so the second character is not looked at.
        if (name[0] != 'v' || name[1] != 'h') continue;
        KeyHolder key;
        if (RegOpenKeyExA(root_, name, 0, KEY_ALL_ACCESS, key.out()) != ERROR_SUCCESS) continue;
        // A refused instance does not end the walk; null is returned only when the enumeration
        // itself ends or fails.
        if (auto host = readInstance(key.get(), name)) return host;
    }
}

// --------------------------------------------------------- InstanceSupervisor

InstanceSupervisor::InstanceSupervisor(const SupervisorTimers& timers) : timers_(timers) {}

InstanceSupervisor::~InstanceSupervisor() {
    if (rootCommandKey_) RegCloseKey(rootCommandKey_);
    if (rootKey_) RegCloseKey(rootKey_);
}

// The flag changes under the mutex, so a waiter that has just tested it cannot miss the
// notification.
void InstanceSupervisor::setState(bool& flag) {
    std::lock_guard<std::mutex> g(stateMutex_);
    flag = true;
    stateChanged_.notify_all();
}

// The flag must be one that stateMutex_ guards. The result is its value at the end, so false means
// the deadline passed first.
bool InstanceSupervisor::waitState(const bool& flag, SteadyClock::time_point deadline) {
    std::unique_lock<std::mutex> l(stateMutex_);
    return stateChanged_.wait_until(l, deadline, [&] { return flag; });
}

void InstanceSupervisor::supervisorMain() {
    const bool ok = init();
    {
        std::lock_guard<std::mutex> g(stateMutex_);
        // Set together with initDone_, so a stop that wakes on initDone_ reads a settled initOk_.
        initOk_ = ok;
        initDone_ = true;
        stateChanged_.notify_all();
    }
    if (ok) {
        // Has to precede the boot passes: a 4 left in "Running" by an earlier run would make
        // bootStart skip the instance.
        resetRunning();
        bootStart();
        // start returns 0 on failure; threadStarted_ then stays false and the service stop calls
        // stopAll itself.
        if (start(nullptr) != 0) setState(threadStarted_);
    }
    // Comes last, so whoever sees workerDone_ can rely on threadStarted_.
    setState(workerDone_);
}

// initOk_ stays false, which makes requestShutdown return right after its first wait.
void InstanceSupervisor::supervisorMainNotStarted() {
    std::lock_guard<std::mutex> g(stateMutex_);
    initDone_ = true;
    workerDone_ = true;
    stateChanged_.notify_all();
}

bool InstanceSupervisor::init() {
    if (regOpenOrCreate(HKEY_LOCAL_MACHINE, kProductKeyPath, &rootKey_) != 0) return false;
    regWriteDword(rootKey_, kValueError, 0);
    // Not fatal: without this key run() serves no requests and only looks for the stop.
    if (regOpenOrCreate(rootKey_, kCommandSubkey, &rootCommandKey_) == 0)
        regWriteDword(rootCommandKey_, kValueCommand, kCmdNone);
    std::string path = regReadString(rootKey_, kValueExecPath).value_or("");
    addBackslash(path);
    path += kServerProgram;
    // Too long for its buffer: refused (every start then fails), never cut.
    programPath_ = path.size() <= kMaxProgramPath ? path : std::string();
    return true;
}

void InstanceSupervisor::writeRunning(const std::string& name, uint32_t value) {
    KeyHolder key;
    // Opens but does not create, so an instance deleted in the meantime does not come back as an
    // empty key.
    if (rootKey_ && RegOpenKeyExA(rootKey_, name.c_str(), 0, KEY_ALL_ACCESS, key.out()) == 0)
        regWriteDword(key.get(), kValueRunning, value);
}

void InstanceSupervisor::resetRunning() {
    HostEnumerator hosts;
    if (hosts.open() != 0) return;
    while (auto host = hosts.next())
        writeRunning(host->name, kRunningStopped);
}

// The values are read anew in each pass, so a visit sees what earlier passes wrote. Passes run
// from 0 to 7: "Boot" 3 has its turn in the fourth, and 8 or more matches none and is not started.
void InstanceSupervisor::inBootPasses(
    const std::function<void(const ServiceVirtualHost&, uint32_t)>& visit) {
    for (uint32_t pass = 0; pass < kBootPasses; ++pass) {
        HostEnumerator hosts;
        if (hosts.open() != 0) return;
        while (auto host = hosts.next()) {
            // Tested between visits only: a start already under way goes on to its own end first.
            if (stopping()) return;
            visit(*host, pass);
        }
    }
}

void InstanceSupervisor::bootStart() {
    inBootPasses([this](const ServiceVirtualHost& host, uint32_t pass) {
        if (host.boot != pass) return;
        if (host.running != kRunningStopped && host.running != kRunningStartRequest) return;
        // Written before the spawn, so that nothing the new server may write there is overwritten.
        writeRunning(host.name, kRunningStartedByService);
        startInstance(host);
    });
}

void InstanceSupervisor::rescan() {
    // A stop request is served in the first pass, a start request in the instance's own.
    inBootPasses([this](const ServiceVirtualHost& host, uint32_t pass) {
        // Not tied to a pass, so a request that arrives during the walk is still served by a later
        // pass. The 0 written afterwards keeps the remaining passes from acting again.
        if (host.running == kRunningStopRequest) {
            stopInstance(host.name);
            writeRunning(host.name, kRunningStopped);
        } else if (host.boot == pass && host.running == kRunningStartRequest) {
            // Replaces the request, or the next rescan would restart the server.
            writeRunning(host.name, kRunningStartedByService);
            startInstance(host);
        }
    });
}

// Goes one by one. stopInstance takes each record it handled out of the table, so the second loop
// meets only the leftovers.
void InstanceSupervisor::stopAll() {
    HostEnumerator hosts;
    if (hosts.open() == 0)
        while (auto host = hosts.next())
            stopInstance(host->name);
    // Servers of instances that are no longer accepted (their values changed while
    // they ran) are stopped as well: none may outlive the service.
    for (const HostPtr& r : table_.records())
        stopInstance(r->name);
}

// Several sources can be ready at once, and the order of the tests after the poll decides: the end
// of the process first, then a change, then the stop. With onStop false a plain service stop does
// not cut the wait short; only the passed overall limit does.
InstanceSupervisor::Wake InstanceSupervisor::waitForChange(HKEY key,
                                                           const scm::ChildProcess* process,
                                                           uint32_t ms, bool onStop) {
    kernel::EventObject changed(true, false);
    if (RegNotifyChangeKeyValue(key, 0, kNotifyFilter, &changed, 1) != ERROR_SUCCESS)
        return Wake::Failed;
    pollfd p[4];
    nfds_t n = 0;
    p[n++] = {changed.fd(), POLLIN, 0};
    p[n++] = {hurryEvent_.fd(), POLLIN, 0};
    if (onStop) p[n++] = {stoppingEvent_.fd(), POLLIN, 0};
    if (process) p[n++] = {process->fd(), POLLIN, 0};
    int r;
    while ((r = ::poll(p, n, kernel::pollTimeout(ms))) < 0 && errno == EINTR) {
    }
    // Cancelled before the event goes out of scope.
    RegCancelChangeNotify(key, &changed);
    if (process && process->waitEnded(0)) return Wake::ProcessEnded;
    if (changed.isSet()) return Wake::Changed;
    if (hurry_.load() || (onStop && stopping())) return Wake::Hurry;
    return Wake::TimedOut;
}

// The deadline is fixed once, so repeated wake-ups do not prolong it. A 0 is waited over, 400
// gives kStartFailed, and another value such as 200 counts as started.
int InstanceSupervisor::awaitFirstAnswer(ServiceVirtualHost& server) {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timers_.firstAnswerMs);
    for (;;) {
        const uint32_t left = msUntil(deadline);
        if (left == 0) return kNoAnswer;
        Wake w = waitForChange(server.commandKey, server.process.get(), left, false);
        if (w == Wake::Failed || w == Wake::TimedOut || w == Wake::Hurry) return kNoAnswer;
        DWORD cmd = kCmdNone;
        // Read before the end of the process is judged, so an unreadable key gives kNotRead even
        // then.
        if (regReadDword(server.commandKey, kValueCommand, &cmd) != 0) return kNotRead;
        // A server that ended answered 400 or nothing at all.
        if (w == Wake::ProcessEnded || cmd == kCmdEnded) return kStartFailed;
        // Our own reset, seen where the key is polled: not an answer yet.
        if (cmd == kCmdNone) continue;
        return kStarted;
    }
}

// Has no result: an end, a time-out or a failed read lets the start go on, and the watcher deals
// with a process that has gone. It loops while the value is still the 1 just written.
void InstanceSupervisor::awaitAcknowledgement(ServiceVirtualHost& server) {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timers_.firstAnswerMs);
    for (;;) {
        const uint32_t left = msUntil(deadline);
        if (left == 0 ||
            waitForChange(server.commandKey, server.process.get(), left, false) != Wake::Changed)
            return;
        DWORD cmd = kCmdStart;
        if (regReadDword(server.commandKey, kValueCommand, &cmd) != 0 || cmd != kCmdStart) return;
    }
}

// Does not say which of the three happened; its callers go on to endProcess in each case.
void InstanceSupervisor::waitForEnd(const scm::ChildProcess& process, uint32_t ms) {
    pollfd p[2] = {{process.fd(), POLLIN, 0}, {hurryEvent_.fd(), POLLIN, 0}};
    while (::poll(p, 2, kernel::pollTimeout(ms)) < 0 && errno == EINTR) {
    }
}

// Does not reap: that is left to the watcher or to the end of the record.
void InstanceSupervisor::endProcess(ServiceVirtualHost& server) {
    if (!server.process) return;
    server.process->terminate();
    server.process->waitEnded(kEndWaitMs);
}

int InstanceSupervisor::startInstance(const ServiceVirtualHost& host) {
    const std::string& name = host.name;
    // An older server of the instance goes first; its watcher reports nothing.
    if (HostPtr old = table_.take(name)) endProcess(*old);

    // A fresh record for the table; the scanned one serves only for its name. Until the insert
    // below this is the sole share, so each early return also closes the key.
    auto server = std::make_shared<ServiceVirtualHost>();
    server->name = name;
    // The handle counts changes from here on, so an answer that comes before the
    // wait below is not missed.
    if (regOpenOrCreate(HKEY_LOCAL_MACHINE, commandKeyPath(name).c_str(), &server->commandKey) != 0)
        return kNoCommandKey;
    // Has to come before the spawn: a 200 left by an earlier server would pass for the new one's
    // answer.
    regWriteDword(server->commandKey, kValueCommand, kCmdNone);

    if (programPath_.empty()) return kNotCreated;
    if (scm::ChildProcess::spawn(programPath_, {programPath_, kActivate, name}, scm::SpawnOptions(),
                                 server->process) != 0)
        return kNotCreated;
    if (int r = awaitFirstAnswer(*server)) return r; // the record's end ends the process

    // Entered only after an answer. Before that a stop cannot find the server here, but the
    // overall limit wakes awaitFirstAnswer, and dropping the record ends the process.
    table_.insert(name, server);
    regWriteDword(server->commandKey, kValueCommand, kCmdStart);
    // Its 200 to the acknowledgement comes before any later request, which it would
    // otherwise overwrite.
    awaitAcknowledgement(*server);
    RefPtr<InstanceWatcher> watcher(new InstanceWatcher(this, server, name));
    if (watcher->start(nullptr) == 0) {
        // Unwatched, it would never be reaped.
        table_.removeRecord(name, server);
        endProcess(*server);
        return kNotCreated;
    }
    return kStarted;
}

// Returns 0 on every path. For a server of ours the process has ended or been told to, and its
// entry is gone; without a record the request is written if the key exists.
int InstanceSupervisor::stopInstance(const std::string& name) {
    HostPtr server = table_.beginStop(name);
    KeyHolder ownKey;
    HKEY key = server ? server->commandKey : nullptr;
    if (!key && RegOpenKeyExA(HKEY_LOCAL_MACHINE, commandKeyPath(name).c_str(), 0, KEY_ALL_ACCESS,
                              ownKey.out()) == ERROR_SUCCESS)
        key = ownKey.get();
    const scm::ChildProcess* process = server ? server->process.get() : nullptr;
    // Without a key no request can be made, so the process gets its time to end by itself and is
    // then ended.
    if (!key) {
        if (process) {
            waitForEnd(*process, timers_.unreachableStopMs);
            endProcess(*server);
        }
        if (server) table_.removeRecord(name, server);
        return 0;
    }
    // What the key saw before the request (the server's earlier answers) is old news.
    consumeChanges(key);
    regWriteDword(key, kValueCommand, kCmdStop);
    if (!process) return 0; // not ours: the request is only written

    // With the production timers a silent server takes 5 x 60 s = 300 s, so three of them use up
    // the 15 minutes of the whole service stop.
    for (uint32_t round = 0; round < kStopRounds; ++round) {
        Wake w = waitForChange(key, process, timers_.stopRoundMs, false);
        if (w == Wake::ProcessEnded) {
            table_.removeRecord(name, server);
            return 0;
        }
        if (w == Wake::Hurry) break;
        DWORD cmd = kCmdNone;
        if (regReadDword(key, kValueCommand, &cmd) != 0) continue;
        if (cmd == kCmdEnded) {
            // The server has said it is finished; a short grace lets it exit by itself before it
            // is ended.
            waitForEnd(*process, kAfterEndedMs);
            break;
        }
        // A late answer of the server took the request's place: ask again.
        if (cmd == kCmdStarted) regWriteDword(key, kValueCommand, kCmdStop);
    }
    // Reached after a 400, after the last round or once the overall limit has passed.
    endProcess(*server);
    table_.removeRecord(name, server);
    return 0;
}

void InstanceSupervisor::run() {
    while (!stopping()) {
        if (!rootCommandKey_) {
            // Nothing to wait for: only the stop is looked for.
            stoppingEvent_.wait(kStopCheckMs);
            continue;
        }
        // Watches the root command key only. "Running" lies in the instance's own key, so a
        // request written there is noticed when this key changes too.
        Wake w = waitForChange(rootCommandKey_, nullptr, kStopCheckMs, true);
        // A failed registration ends the loop like a stop, and the servers are stopped below.
        if (w == Wake::Failed || stopping()) break;
        if (w == Wake::Changed) rescan();
    }
    stopAll();
    stopping_.store(false);
    setState(threadDone_);
}

// The three waits share one deadline. workerDone_ is awaited before threadStarted_ is read,
// because only then is it settled whether run() or this thread has to stop the servers.
void InstanceSupervisor::requestShutdown() {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timers_.shutdownLimitMs);
    if (!waitState(initDone_, deadline)) return;
    {
        std::lock_guard<std::mutex> g(stateMutex_);
        if (!initOk_) return;
    }
    if (rootCommandKey_) regWriteDword(rootCommandKey_, kValueCommand, kCmdStop);
    bool done = waitState(workerDone_, deadline);
    bool threadStarted;
    {
        std::lock_guard<std::mutex> g(stateMutex_);
        threadStarted = threadStarted_;
    }
    if (done && threadStarted)
        done = waitState(threadDone_, deadline);
    else if (done)
        stopAll(); // no supervisor thread: the stop is ours
    if (done) return;
    // The limit has passed: every server still known is ended, and every wait ends.
    hurry_.store(true);
    hurryEvent_.set();
    for (const HostPtr& r : table_.records())
        if (r->process) r->process->terminate();
    // The waits now end early, so the thread gets up to 10 s more; without a known supervisor
    // thread it is the worker that is waited for.
    waitState(threadStarted ? threadDone_ : workerDone_,
              SteadyClock::now() + std::chrono::milliseconds(kHurryWaitMs));
}

void InstanceSupervisor::supervisorShutdown() {
    stopping_.store(true);
    stoppingEvent_.set();
    requestShutdown();
    // Last, when the servers have been dealt with, so "Running" shows 0 after the service stop.
    resetRunning();
}

void InstanceSupervisor::processEnded(const std::string& name, const HostPtr& record) {
    if (!table_.releaseEnded(name, record)) return;
    // The entry is already out of the table, so no later stop can pick up the key closed here.
    regWriteDword(record->commandKey, kValueCommand, kCmdProcessEnded);
    record->closeCommandKey();
}

// ------------------------------------------------------------- InstanceWatcher

InstanceWatcher::InstanceWatcher(InstanceSupervisor* supervisor, HostPtr record, std::string name)
    : supervisor_(supervisor), record_(std::move(record)), name_(std::move(name)) {
    // Held until the destructor, so the supervisor outlives each of its watchers.
    supervisor_->addRef();
}

InstanceWatcher::~InstanceWatcher() {
    supervisor_->release();
}

void InstanceWatcher::run() {
    // Without a limit, since a server may run for as long as the service does; the stop paths end
    // the process and so this wait.
    record_->process->waitEnded(kernel::kInfinite);
    record_->process->reap();
    supervisor_->processEnded(name_, record_);
    record_.reset();
}
