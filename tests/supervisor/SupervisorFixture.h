// A private hive with instances served by the stand-in server (fake_quillond.cpp),
// and the looks at its results that the supervisor's tests share.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "foundation/Registry.h"
#include "foundation/VirtualHost.h"
#include "supervisor/InstanceSupervisor.h"
#include "tests/platform/registry/HiveFixture.h"

enum FakeMode : DWORD {
    kFakeSilent = 0,
    kFakeServer = 1,
    kFakeDeafToStop = 2,
    kFakeFailsStart = 3
};

inline const std::string kProduct = kProductKeyPath;

class SupervisorTest : public HiveTest {
  protected:
    void SetUp() override {
        HiveTest::SetUp();
        ::setenv(kRunDirEnvVarName, (base_ + "/run").c_str(), 1);
        HKEY root = create(kProduct);
        setText(root, "EXECPATH", QUILLON_FAKE_SERVER_DIR);
        startsLog_ = base_ + "/starts.log";
        ::mkdir((base_ + "/mail").c_str(), 0700);
    }

    // An accepted instance (domain, mail path, one binding) served in the given mode.
    HKEY instance(const std::string& name, DWORD mode = kFakeServer, int boot = -1) {
        HKEY k = create(kProduct + "\\" + name);
        setText(k, "DomainName", name + ".example");
        setText(k, "MailPath", mailPath(name));
        const uint8_t binding[8] = {1, 0, 0, 127, 0xdd, 0x09, 0x56, 0x04};
        RegSetValueExA(k, "IPList", 0, REG_BINARY, binding, sizeof binding);
        setDword(k, "FakeMode", mode);
        setText(k, "FakeLog", startsLog_);
        // A negative boot leaves the value out altogether, which lets a test tell a missing Boot
        // from an explicit 0.
        if (boot >= 0) setDword(k, "Boot", static_cast<DWORD>(boot));
        return k;
    }
    std::string mailPath(const std::string& name) const { return base_ + "/mail/" + name; }

    // Reads the value CMD inside the subkey CMD. If the subkey can't be opened the result is
    // 0xDEADBEEF, which matches none of the handshake's 1, 2, 200 or 400.
    DWORD command(const std::string& name) {
        HKEY k = nullptr;
        if (RegOpenKeyA(HKEY_LOCAL_MACHINE, (kProduct + "\\" + name + "\\CMD").c_str(), &k))
            return 0xDEADBEEF;
        DWORD v = getDword(k, "CMD");
        RegCloseKey(k);
        return v;
    }
    DWORD value(const std::string& key, const std::string& name) {
        HKEY k = nullptr;
        if (RegOpenKeyA(HKEY_LOCAL_MACHINE, key.c_str(), &k)) return 0xDEADBEEF;
        DWORD v = getDword(k, name);
        RegCloseKey(k);
        return v;
    }
    DWORD running(const std::string& name) { return value(kProduct + "\\" + name, "Running"); }
    void setRunning(const std::string& name, DWORD v) {
        HKEY k = open(kProduct + "\\" + name);
        setDword(k, "Running", v);
    }

    // A file that does not exist yet reads as empty, so tests can poll for it.
    static std::string readFile(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // One line per start in order, silent and failing modes included: "a" started twice gives
    // "a\na\n".
    std::string starts() const { return readFile(startsLog_); }
    // What the stand-in wrote about its start.
    std::string startReport(const std::string& name) const {
        return readFile(mailPath(name) + "/start.txt");
    }
    // Takes the number from the report's first line, "pid 4242" giving 4242. Without a report it
    // is -1, which gone() never counts as gone.
    pid_t startedPid(const std::string& name) const {
        std::istringstream in(startReport(name));
        std::string word;
        pid_t pid = -1;
        in >> word >> pid;
        return word == "pid" ? pid : -1;
    }
    // True once the process is gone and reaped (no zombie left).
    static bool gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

    static bool eventually(const std::function<bool()>& done, int seconds = 20) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // One last look, for a condition that came true during the final sleep.
        return done();
    }

    static constexpr const char* kRunDirEnvVarName = "QUILLON_RUNDIR";
    // Shared by all instances of a test; instance() copies it into FakeLog, so SetUp must have run
    // first.
    std::string startsLog_;
};

// Short waits: every limit is reached within a test.
inline SupervisorTimers shortTimers() {
    SupervisorTimers t;
    t.firstAnswerMs = 1500;
    t.stopRoundMs = 300;
    t.unreachableStopMs = 300;
    t.shutdownLimitMs = 20000;
    return t;
}
