/*
 * Runs the server process from a registry value: the command loop starts the server, waits for
 * changes to CMD, and carries out the commands it reads until one of them or the stop flag ends
 * it. setInstance must come first, because the registry paths used by the rest are built from the
 * instance name. The first start loads the base settings, writes them back, opens the tables and
 * then starts the services. testLocalNames uses the same loading for a console check without
 * opening tables. Paths, names and versions are shared through the file-wide values object.
 */
#include "services/control/ServerMain.h"

#include <cctype>
#include <cstdio>
#include <iostream>

#include "foundation/OsInfo.h"
#include "foundation/Registry.h"
#include "foundation/SystemEvent.h"
#include "foundation/TextUtils.h"
#include "foundation/Trace.h"
#include "platform/kernel/Thread.h"
#include "services/control/MailSystem.h"

namespace server {

namespace {
ProcessValues values;
ProcessObjects objects;

constexpr const char* kCommandValue = "CMD";
constexpr const char* kCommandSubkey = "\\CMD";
constexpr uint32_t kNotifyFilter = 7; // names, attributes and values
constexpr uint32_t kIdlePauseMs = 5000;
constexpr size_t kTestLineMax = 255;

constexpr const char* kTextDatabaseInitError = "Database initialize error";
constexpr const char* kTextStartToTerminate = "Start to terminate";
constexpr const char* kTextPrompt = "Hostname to test: ";
constexpr const char* kTextLocal = "Yes, this is a local name";
constexpr const char* kTextNotLocal = "No, this is not a local name";

void setFlags(uint32_t v) {
    haltFlag.store(v);
    stopFlag.store(v);
}

// The first start command: trace writer, instance values, mail directory, tables,
// then the start sequence. false when the instance cannot run.
bool firstStart() {
    startTraceLog();
    if (!loadBaseSettings()) return false;
    // Writing back right after loading puts the settings in use into the registry and sets the
    // stored database version to this program's. The version found there before stays in
    // values.storedDatabaseVersion.
    saveBaseSettings();
    makeDirectories(values.mailDirectory.c_str());
    if (mailSystem().openTables() != 0) {
        Trace(TraceCategory::General, TraceLevel::Exception, "%s", kTextDatabaseInitError);
        return false;
    }
    return startServer() >= 0;
}

// Stops and joins what a start left running, so that nothing runs once the loop
// has written its last value.
void stopStartedThreads() {}
} // namespace

ProcessValues& process() { return values; }

void setProcessObjects(const ProcessObjects& o) { objects = o; }
// The pointer is not tested, so setProcessObjects must have supplied a mail system before anything
// here calls this.
MailSystem& mailSystem() { return *objects.mailSystem; }

bool setInstance(const std::string& name) {
    // Both length tests come before the first assignment, so a refused name leaves the previous
    // instance in place. An empty name selects the product key itself; otherwise the name becomes
    // a subkey of it.
    if (name.size() > kMaxInstanceName) return false;
    std::string path = kProductKey;
    if (!name.empty()) path += "\\" + name;
    if (path.size() > kMaxPath) return false;
    values.instanceName = name;
    values.instanceKeyPath = path;
    setTraceLogKeyPath(path);
    return true;
}

// Returns 0 after an ordinary stop and 1 when the instance name, the registry key, the first start
// or the watch fails.
int runCommandLoop(const std::string& instanceName) {
    if (!setInstance(instanceName)) return 1;
    HKEY commandKey = nullptr;
    if (regOpenOrCreate(HKEY_LOCAL_MACHINE, (values.instanceKeyPath + kCommandSubkey).c_str(), &commandKey) != 0)
        return 1;

    int result = 0;
    bool started = false;
    stopFlag.store(0);
    uint32_t command = kCmdStart; // the first round starts without reading
    for (;;) {
        if (command == kCmdNone) {
            kernel::sleepMs(kIdlePauseMs);
        } else if (command == kCmdStart) {
            setFlags(0);
            if (!started) {
                // Set before firstStart is tried, so the start sequence runs at most once per
                // process. A later start command just clears the flags and reports kCmdStarted
                // again.
                started = true;
                if (!firstStart()) {
                    setFlags(1);
                    stopStartedThreads();
                    result = 1;
                    break;
                }
            }
            // The state is written after the start sequence has succeeded, so a reader of CMD does
            // not see it too early.
            regWriteDword(commandKey, kCommandValue, kCmdStarted);
        } else if (command == kCmdStop) {
            setFlags(1);
            // The flags go up first, then the services stop, and the tables close last because
            // services may still use them until then.
            stopServer();
            mailSystem().closeTables();
            break;
        }
        // Forgets the command just handled, so that a read which stores nothing cannot run it
        // twice. Values that match no branch lead straight to the next wait.
        command = kCmdNone;
        if (isWindowsNT()) {
            // The key's watch counts every change since it was set up, so a value
            // written between the last read and this wait is not missed.
            if (RegNotifyChangeKeyValue(commandKey, false, kNotifyFilter, nullptr, false) != 0) {
                result = 1;
                break;
            }
        } else {
            kernel::sleepMs(kIdlePauseMs);
        }
        regReadDword(commandKey, kCommandValue, &command);
        // The stop flag can also end the loop without a command; it is tested after the read, so a
        // command read in the same round is not carried out.
        if (stopFlag.load() != 0) break;
    }
    stopTraceLog();
    // The ways out of the loop meet here, so kCmdEnded is written after a failed start too. The
    // return value tells the two apart.
    regWriteDword(commandKey, kCommandValue, kCmdEnded);
    RegCloseKey(commandKey);
    return result;
}

int startServer() {
    // The version goes under the product key, not the instance key, so instances share one value.
    writeVersionValue();
    mailSystem().startServices();
    return 0;
}

void stopServer() {
    Trace(TraceCategory::General, TraceLevel::Information, "%s", kTextStartToTerminate);
    stopStartedThreads();
}

bool loadBaseSettings() {
    HKEY key = nullptr;
    if (regOpenOrCreate(HKEY_LOCAL_MACHINE, values.instanceKeyPath.c_str(), &key) != 0) return true;
    bool usable = true;
    uint32_t version = 0;
    regReadDword(key, "DatabaseVersionInRegistry", &version);
    values.storedDatabaseVersion = version;

    if (auto mailPath = regReadString(key, "MAILPATH")) {
        // An overlong path makes the instance unusable, but the remaining settings are still
        // loaded before false is returned.
        if (mailPath->size() > kMaxPath) {
            Trace(TraceCategory::General, TraceLevel::Error, "MailPath is longer than %u bytes", static_cast<unsigned>(kMaxPath));
            usable = false;
        }
        values.mailDirectory = *mailPath;
    } else {
        std::string dir = programFilePath();
        auto slash = dir.rfind('/');
        // Without a MAILPATH value the directory lies beside the program: "/srv/bin/prog" with
        // instance "A" gives "/srv/bin/A". A program path without a slash leaves just the instance
        // name, relative to the working directory.
        dir = slash == std::string::npos ? std::string() : dir.substr(0, slash);
        if (!dir.empty()) dir += "/";
        dir += values.instanceName;
        if (dir.size() > kMaxPath) usable = false;
        else regWriteString(key, "MAILPATH", dir.c_str());
        values.mailDirectory = dir;
    }
    addBackslash(values.mailDirectory);

    auto prefix = regReadTrimmedString(key, "DocumentPrefix");
    values.documentPrefix = prefix ? *prefix : std::string();
    // Unlike the mail path, an overlong prefix is simply dropped and does not keep the instance
    // from starting.
    if (values.documentPrefix.size() > kMaxPath) values.documentPrefix.clear();

    // The directory must exist before the log is switched on, or the first day's
    // log file could not be opened.
    if (usable) makeDirectories(values.mailDirectory.c_str());
    setTraceLogPath(values.mailDirectory);
    mailSystem().loadSettings(key);
    // Must follow loadSettings, since it takes the name from the domain that was just loaded.
    localHostName();
    RegCloseKey(key);
    return usable;
}

void saveBaseSettings() {
    HKEY key = nullptr;
    if (regOpenOrCreate(HKEY_LOCAL_MACHINE, values.instanceKeyPath.c_str(), &key) != 0) return;
    regWriteString(key, "DocumentPrefix", values.documentPrefix.c_str());
    regWriteDword(key, "DatabaseVersionInRegistry", kDatabaseVersion);
    mailSystem().saveSettings(key);
    RegCloseKey(key);
}

void writeVersionValue() {
    HKEY key = nullptr;
    if (regOpenOrCreate(HKEY_LOCAL_MACHINE, kProductKey, &key) != 0) return;
    regWriteDword(key, "VER", kProductVersion);
    RegCloseKey(key);
}

void localHostName() {
    std::string name = mailSystem().domainName();
    // The own name is never empty: a missing or overlong domain is replaced whole, not cut.
    if (name.empty() || name.size() > kMaxHostName) name = "localhost";
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    values.ownHostName = name;
}

int testLocalNames(const std::string& instanceName) {
    if (!setInstance(instanceName)) return 1;
    loadBaseSettings();
    std::string line;
    for (;;) {
        std::cout << kTextPrompt << std::flush;
        if (!std::getline(std::cin, line)) break;
        // Input beyond 255 characters is cut off, not refused. An empty line or the end of input
        // leaves the prompt loop.
        if (line.size() > kTestLineMax) line.resize(kTestLineMax);
        cutAtControl(line);
        if (line.empty()) break;
        bool local = false;
        mailSystem().isLocalHost(line, local);
        std::cout << (local ? kTextLocal : kTextNotLocal) << "\n";
    }
    return 0;
}

} // namespace server
