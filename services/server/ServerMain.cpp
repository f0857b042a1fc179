/*
 * Runs one server instance from start to stop at the command of a registry value. runCommandLoop
 * names the instance, starts it once through firstStart, then waits on the command key and answers
 * with the state reached. The functions share the values and objects below, so setProcessObjects
 * needs a mail system and setInstance a name before anything is loaded or started. A start goes
 * from the registry values to the tables and then to listeners and senders; a stop goes the other
 * way and closes the tables last. testLocalNames takes the same loading steps without opening
 * tables or starting the server.
 */
#include "services/server/ServerMain.h"

#include <cctype>
#include <cstdio>
#include <iostream>
#include <memory>

#include "foundation/Md5Digest.h"
#include "foundation/NtAccounts.h"
#include "foundation/OsInfo.h"
#include "foundation/Registry.h"
#include "foundation/StreamSocket.h"
#include "foundation/SystemEvent.h"
#include "foundation/TextUtils.h"
#include "foundation/Trace.h"
#include "platform/kernel/Clock.h"
#include "platform/kernel/Thread.h"
#include "services/admin/AdminSession.h"
#include "services/delivery/QueueDispatcher.h"
#include "services/delivery/SMTPSender.h"
#include "services/pop3/POP3Session.h"
#include "services/routing/LocalMail.h"
#include "services/server/ListenerManager.h"
#include "services/server/MailSystem.h"
#include "services/smtp/SMTPSession.h"
#include "tier3/GenericDatabase.h"
#include "tier3/SpareSpoolFiles.h"

namespace server {

namespace {
// Process-wide values of one server process.
struct ProcessValues {
    std::string instanceName;
    // kProductKey alone for an empty instance name, else kProductKey, a backslash and the name.
    std::string instanceKeyPath;
    std::string mailDirectory; // ends with "/"
    std::string documentPrefix;
    // Handed to the mail system before the tables open; saveDatabaseVersion replaces it once they
    // are open.
    uint32_t storedDatabaseVersion = 0;
};

ProcessValues values;
// Borrowed pointers: main owns the objects and empties this set before it destroys them.
ProcessObjects objects;
// Owned here, because the POP3 backend is given no more than the raw pointer.
std::unique_ptr<AdminSession> administration;

constexpr const char* kCommandValue = "CMD";
// A key of its own below the instance key, so that settings written to the instance key do not end
// the wait for a command.
constexpr const char* kCommandSubkey = "\\CMD";
constexpr uint32_t kNotifyFilter = 7; // names, attributes and values
constexpr uint32_t kIdlePauseMs = 5000;
constexpr size_t kTestLineMax = 255;
constexpr uint32_t kFirstPassDelayMs = 1000;
constexpr uint32_t kStopPauseMs = 1000;
constexpr uint32_t kStopSocketTimeoutMs = 3;

constexpr const char* kTextDatabaseInitError = "Database initialize error";
constexpr const char* kTextStartToTerminate = "Start to terminate";
constexpr const char* kTextPrompt = "Hostname to test: ";
constexpr const char* kTextLocal = "Yes, this is a local name";
constexpr const char* kTextNotLocal = "No, this is not a local name";

// Both flags change together: 0 before a start, 1 before threads are asked to end, so that a
// session still running can see the stop.
void setFlags(uint32_t v) {
    haltFlag.store(v);
    stopFlag.store(v);
}

// The first start command: trace writer, instance values, mail directory, tables,
// then the start sequence. false when the instance cannot run.
bool firstStart() {
    // Comes first so that failures in the steps below can reach the trace.
    startTraceLog();
    if (objects.listenerManager) {
        objects.listenerManager->setInstanceName(values.instanceName);
        mailSystem().setListenerManager(objects.listenerManager);
    }
    if (!loadBaseSettings()) return false;
    // Writing back at once puts the values just loaded into the key, even those it lacked. A
    // failed write does not stop the start.
    saveBaseSettings();
    makeDirectories(values.mailDirectory.c_str());
    setMailDirectory(values.mailDirectory);
    // Must precede openTables, which works with the version that the registry held before this
    // start.
    mailSystem().setStoredDatabaseVersion(values.storedDatabaseVersion);
    if (mailSystem().openTables() != 0) {
        Trace(TraceCategory::General, TraceLevel::Exception, "%s", kTextDatabaseInitError);
        return false;
    }
    // Only now that the spool files have their new names: a start cut short
    // before must rename them again.
    saveDatabaseVersion();
    // Before any listener or sender runs, so that nothing else touches the store.
    mailSystem().repairStore();
    // New messages take their files from here (they make their own without it).
    spareSpoolFiles().start(mailDirectory());
    return startServer() >= 0;
}

// The scheduler first, so that no session starts while the relay sender and the
// robot stop.
void stopDialupAndRobot() {
    if (!objects.mailSystem) return;
    objects.mailSystem->dialup().stopAndJoin(kThreadJoinMs);
    objects.mailSystem->robot().stopAndJoin(kThreadJoinMs);
}

// Stops and joins what a start left running, so that nothing runs once the loop
// has written its last value. Every wait is bounded.
void stopStartedThreads() {
    // Also used after a start that failed halfway, so each object is tested for null. Unlike
    // stopServer it makes no pauses and leaves Winsock loaded.
    if (objects.mailSystem) objects.mailSystem->monitor().stopAndJoin(kThreadJoinMs);
    if (objects.listenerManager) {
        objects.listenerManager->stopAll();
        objects.listenerManager->waitStopped(kThreadJoinMs);
    }
    stopDialupAndRobot();
    // Stopped after the listeners and the robot, whose backends may still wake it.
    if (objects.queueDispatcher) objects.queueDispatcher->stopAndJoin(kThreadJoinMs);
    spareSpoolFiles().stop();
}
} // namespace

void setProcessObjects(const ProcessObjects& o) {
    // Copies three pointers and takes no ownership. main calls this once to wire the objects and
    // once with an empty set after the threads have ended.
    objects = o;
    if (!o.mailSystem) {
        // The installed effects hold raw pointers to the mail system and the dispatcher; an empty
        // set removes them before those objects are destroyed.
        installSettingsEffects({});
        return;
    }
    QueueDispatcher* dispatcher = o.queueDispatcher;
    MailSystem* system = o.mailSystem;
    installSettingsEffects(
        {[system](const std::string& d) { system->identity().chooseOwnHostName(d); },
         [dispatcher](int32_t limit) {
             if (dispatcher) dispatcher->senders().setLimit(limit);
         }});
    if (dispatcher) {
        MailSystem* ms = o.mailSystem;
        dispatcher->setMailBag(&ms->mailBag());
        // Asked anew at each call, so a changed interval takes effect without wiring the
        // dispatcher again.
        dispatcher->setReSendInterval([ms] { return ms->settings()->reSendInterval; });
        // Each source of outgoing mail gets the same wake call, so new mail need not wait for the
        // dispatcher's next round.
        ms->mailBag().setWake([dispatcher] { dispatcher->wake(); });
        ms->smtpBackend().setWake([dispatcher] { dispatcher->wake(); });
        ms->lists().setWake([dispatcher] { dispatcher->wake(); });
        ms->documents().setWake([dispatcher] { dispatcher->wake(); });
        ms->robotBackend().setWake([dispatcher] { dispatcher->wake(); });
        dispatcher->setExpiry([ms] { ms->localMail().expireOldMail(); });
        auto senders = std::make_shared<SystemSenderServices>(ms->senderParts(), dispatcher);
        senders->setLocalRouter(localRouter(ms->localMail().router()));
        dispatcher->setSenderFactory(SMTPSender::factory(senders));
    }
    if (o.listenerManager) {
        MailSystem* ms = o.mailSystem;
        o.listenerManager->setSmtpFactory([ms] { return new SMTPListener(ms->smtpBackend()); });
        // Tables go in as pointers, but settings and prefix as calls, so that the session works
        // with the values in force rather than those of this moment.
        auto admin = std::make_unique<AdminSession>(AdminContext{
            .mailBoxes = &ms->localMail().mailBoxes(),
            .localHosts = &ms->policy().aliasHosts(),
            .refusedHosts = &ms->policy().spamHosts(),
            .accounts = &ntAccounts(),
            .settings = [ms] { return ms->settings(); },
            .lists = &ms->lists(),
            .documents = &ms->documents(),
            .autoReplies = &ms->autoReply(),
            .modules = &ms->moduleTable(),
            .agents = &ms->agents(),
            .documentPrefix = [] { return documentPrefix(); },
            .saveDocumentPrefix =
                [](const std::string& prefix) {
                    // Memory changes first and the write follows. If the write fails, the caller
                    // gets false while the new prefix stays in use.
                    setDocumentPrefix(prefix);
                    return saveBaseSettings();
                },
            .aliases = &ms->aliases(),
            .aliasTable = &ms->aliasTable(),
            .replaceSettings = [ms](ServerSettings& s) { ms->replaceSettings(s); },
            .smtpFilter = &ms->policy().smtpFilter(),
            .pop3Filter = &ms->policy().pop3Filter(),
            .applyFilters = [ms] { ms->applyFilters(); },
            .saveSettings = [] { return saveBaseSettings(); },
            .startDialupSession = [ms] { ms->dialup().startSessionNow(); },
            .rasEntries = [ms](StringArray& names) { return ms->dialup().listRasEntries(names); },
        });
        // The backend is pointed at the new session before the assignment below frees the one from
        // an earlier call. Moving the owner does not move the object, so the pointer stays good.
        ms->pop3Backend().setAdministration(admin.get());
        administration = std::move(admin);
        o.listenerManager->setPop3Factory([ms] { return new POP3Listener(ms->pop3Backend()); });
        o.listenerManager->setIdentity(&ms->identity());
        o.listenerManager->setOwnHostName([ms] {
            HostIdentity& identity = ms->identity();
            // The name is chosen again at each request, so it follows a changed domain name in the
            // settings.
            identity.chooseOwnHostName(ms->currentSettings().domainName());
            return identity.ownHostName();
        });
    }
}
MailSystem& mailSystem() {
    // The pointer is not tested: call this only between the two setProcessObjects calls of main.
    return *objects.mailSystem;
}

bool setInstance(const std::string& name) {
    // Both checks come before anything is stored, so a refused name leaves the former instance in
    // place. The product key has 32 bytes and the backslash one more, so a name of 226 bytes gives
    // a path of 259 and fits, while 227 is refused.
    if (name.size() > kMaxInstanceName) return false;
    std::string path = kProductKey;
    if (!name.empty()) path += "\\" + name;
    if (path.size() > kMaxPath) return false;
    values.instanceName = name;
    values.instanceKeyPath = path;
    setTraceLogKeyPath(path);
    return true;
}

// Gives 0 after a stop command, and 1 when the name, the key, the start or the watch fails. The
// two early returns write no value, as there is no open key to write to.
int runCommandLoop(const std::string& instanceName) {
    if (!setInstance(instanceName)) return 1;
    HKEY commandKey = nullptr;
    if (regOpenOrCreate(HKEY_LOCAL_MACHINE, (values.instanceKeyPath + kCommandSubkey).c_str(),
                        &commandKey) != 0)
        return 1;

    int result = 0;
    // The start sequence runs once per process. A later start command just clears the flags and
    // answers 200 again.
    bool started = false;
    stopFlag.store(0);
    uint32_t command = kCmdStart; // the first round starts without reading
    for (;;) {
        if (command == kCmdNone) {
            // A value of 0 asks for nothing, so the loop rests five seconds before it waits again.
            kernel::sleepMs(kIdlePauseMs);
        } else if (command == kCmdStart) {
            // Cleared before firstStart, or the threads it starts would find a stop already
            // requested.
            setFlags(0);
            if (!started) {
                started = true;
                if (!firstStart()) {
                    setFlags(1);
                    stopStartedThreads();
                    result = 1;
                    break;
                }
            }
            // Written after the whole start sequence has succeeded, so 200 means that the server
            // is up. The loop may read its own 200 back; it matches no branch and leads to the
            // next wait.
            regWriteDword(commandKey, kCommandValue, kCmdStarted);
        } else if (command == kCmdStop) {
            setFlags(1);
            stopServer();
            // Closed after stopServer has waited for the threads that use the tables.
            mailSystem().closeTables();
            break;
        }
        // Cleared so that an old command is not carried out twice if the read below brings no
        // value.
        command = kCmdNone;
        // The key's watch counts every change since it was set up, so a value
        // written between the last read and this wait is not missed.
        if (RegNotifyChangeKeyValue(commandKey, false, kNotifyFilter, nullptr, false) != 0) {
            result = 1;
            break;
        }
        regReadDword(commandKey, kCommandValue, &command);
        if (stopFlag.load() != 0) break;
    }
    stopTraceLog();
    // The last write of the loop: whoever waits for 400 finds the threads stopped and the trace
    // ended.
    regWriteDword(commandKey, kCommandValue, kCmdEnded);
    RegCloseKey(commandKey);
    return result;
}

// Gives 0 when all parts run and -1 otherwise. Where listeners or services may already run, they
// are stopped before the return.
int startServer() {
    if (loadWinsock() == WINSOCK_NONE) return -1;
    ntAccounts().createGroups();
    messageIdSource().seed(static_cast<uint32_t>(kernel::epochSeconds()));
    writeVersionValue();
    // A missing listener manager fails the start, while a missing dispatcher further down is
    // passed over.
    if (!objects.listenerManager || !objects.listenerManager->start()) {
        stopStartedThreads();
        return -1;
    }
    mailSystem().applySettings();
    mailSystem().startServices();
    // startServices gives no result, so the state of its dial-up thread shows whether it
    // succeeded.
    if (!mailSystem().dialup().running()) {
        stopStartedThreads();
        return -1;
    }
    if (objects.queueDispatcher) {
        // Here 0 means that no thread was started, unlike the 0 for success elsewhere in this
        // function.
        if (objects.queueDispatcher->start(nullptr) == 0) {
            stopStartedThreads();
            return -1;
        }
        kernel::sleepMs(kFirstPassDelayMs);
        objects.queueDispatcher->wakeAll();
    }
    return 0;
}

// Expects the flags to be set already. The five joins of up to 10 seconds and two pauses of one
// second add up to 52 seconds at most, besides what the other calls take.
void stopServer() {
    mailSystem().monitor().stopAndJoin(kThreadJoinMs);
    // Deadlines made from now on are very short, so sessions waiting for a client give up instead
    // of holding up the join.
    socketTimeout = kStopSocketTimeoutMs;
    Trace(TraceCategory::General, TraceLevel::Information, "%s", kTextStartToTerminate);
    // Ends pending name look-ups, which the socket time-out does not cover.
    abortDnsQueries();
    kernel::sleepMs(kStopPauseMs);
    if (objects.listenerManager) {
        objects.listenerManager->stopAll();
        objects.listenerManager->waitStopped(kThreadJoinMs);
    }
    kernel::sleepMs(kStopPauseMs);
    if (objects.listenerManager) objects.listenerManager->setRunning(0);
    stopDialupAndRobot();
    if (objects.queueDispatcher) objects.queueDispatcher->stopAndJoin(kThreadJoinMs);
    spareSpoolFiles().stop();
    // Comes after the joins, since sessions and senders need the sockets until they end.
    unloadWinsock();
}

bool loadBaseSettings() {
    HKEY key = nullptr;
    if (regOpenOrCreate(HKEY_LOCAL_MACHINE, values.instanceKeyPath.c_str(), &key) != 0) return true;
    bool usable = true;
    uint32_t version = 0;
    regReadDword(key, "DatabaseVersionInRegistry", &version);
    values.storedDatabaseVersion = version;

    if (auto mailPath = regReadString(key, "MAILPATH")) {
        if (mailPath->size() > kMaxPath) {
            Trace(TraceCategory::General, TraceLevel::Error, "MailPath is longer than %u bytes",
                  static_cast<unsigned>(kMaxPath));
            // Only marks the failure: the rest is still loaded and the key closed in the usual
            // way.
            usable = false;
        }
        values.mailDirectory = *mailPath;
    } else {
        // Without a stored path the mail directory lies beside the program and bears the
        // instance's name: "/srv/q/quillond" with instance "A" gives "/srv/q/A". That text is
        // stored, and the closing slash is added afterwards in memory.
        std::string dir = programFilePath();
        auto slash = dir.rfind('/');
        dir = slash == std::string::npos ? std::string() : dir.substr(0, slash);
        if (!dir.empty()) dir += "/";
        dir += values.instanceName;
        if (dir.size() > kMaxPath)
            usable = false;
        else
            regWriteString(key, "MAILPATH", dir.c_str());
        values.mailDirectory = dir;
    }
    addBackslash(values.mailDirectory);

    auto prefix = regReadTrimmedString(key, "DocumentPrefix");
    values.documentPrefix = prefix ? *prefix : std::string();
    // A prefix that is too long is dropped, not cut. firstStart saves right after loading, so the
    // empty text then replaces it in the registry as well.
    if (values.documentPrefix.size() > kMaxPath) values.documentPrefix.clear();

    // The directory must exist before the log is switched on, or the first day's
    // log file could not be opened.
    if (usable) makeDirectories(values.mailDirectory.c_str());
    setTraceLogPath(values.mailDirectory);
    mailSystem().loadSettings(key);
    RegCloseKey(key);
    return usable;
}

bool saveBaseSettings() {
    HKEY key = nullptr;
    if (regOpenOrCreate(HKEY_LOCAL_MACHINE, values.instanceKeyPath.c_str(), &key) != 0)
        return false;
    // Both writes are done before the results are joined, so a failed prefix does not keep the
    // settings from being saved.
    const bool saved = regWriteString(key, "DocumentPrefix", values.documentPrefix.c_str()) == 0;
    const bool settingsSaved = mailSystem().saveSettings(key);
    RegCloseKey(key);
    return saved && settingsSaved;
}

void saveDatabaseVersion() {
    HKEY key = nullptr;
    // If the key cannot be opened, the old number stays in memory too, and the next start treats
    // the store as not yet converted.
    if (regOpenOrCreate(HKEY_LOCAL_MACHINE, values.instanceKeyPath.c_str(), &key) != 0) return;
    regWriteDword(key, "DatabaseVersionInRegistry", MailSystem::kDatabaseVersion);
    RegCloseKey(key);
    values.storedDatabaseVersion = MailSystem::kDatabaseVersion;
}

std::string documentPrefix() {
    return values.documentPrefix;
}

void setDocumentPrefix(const std::string& prefix) {
    // Changes memory alone; saveBaseSettings must follow for the prefix to outlast the process.
    values.documentPrefix = prefix;
}

void writeVersionValue() {
    HKEY key = nullptr;
    // Goes to the product key, which all instances share, not to the key of this instance.
    if (regOpenOrCreate(HKEY_LOCAL_MACHINE, kProductKey, &key) != 0) return;
    regWriteDword(key, "VER", kProductVersion);
    RegCloseKey(key);
}

int testLocalNames(const std::string& instanceName) {
    if (!setInstance(instanceName)) return 1;
    loadBaseSettings();
    // The host alias table of the instance is read where the server keeps it.
    setMailDirectory(values.mailDirectory);
    mailSystem().policy().aliasHosts().buildPath();
    // Loaded before the identity is set up, since host names and addresses are found through the
    // socket library.
    loadWinsock();
    HostIdentity& identity = mailSystem().identity();
    identity.init([&identity] { return identity.ownHostName(); });
    std::string line;
    for (;;) {
        std::cout << kTextPrompt << std::flush;
        if (!std::getline(std::cin, line)) break;
        if (line.size() > kTestLineMax) line.resize(kTestLineMax);
        cutAtControl(line);
        // An empty line ends the test just as the end of input does. The test comes after the cut,
        // so a line with nothing before its first control byte counts as empty.
        if (line.empty()) break;
        // The result code below is not used; a check that leaves this untouched is answered as not
        // local.
        bool local = false;
        mailSystem().policy().isLocalHost(line, local);
        std::cout << (local ? kTextLocal : kTextNotLocal) << "\n";
    }
    unloadWinsock();
    return 0;
}

} // namespace server
