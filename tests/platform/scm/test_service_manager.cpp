/*
 * Runs the service manager calls against real child processes, with a registry hive and a run
 * directory private to the test. The fixture opens a manager handle, and a test installs the
 * service "Quillon" through it, starts or controls it, and then compares three views: the return
 * value with GetLastError, the registry record, and the pid and socket files under the run
 * directory. The fixture keeps the service handles and closes them in TearDown, before the manager
 * handle and the hive go away. Process exit is waited for by polling, because the service is a
 * separate program.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "platform/scm/ServiceManager.h"
#include "tests/platform/registry/HiveFixture.h"

namespace {

constexpr const char* kName = "Quillon";

class ServiceManagerTest : public HiveTest {
  protected:
    void SetUp() override {
        HiveTest::SetUp();
        // base_ belongs to HiveTest, so its SetUp has to come first. The variable is set before
        // the first service call so that no call can pick up another run directory.
        runDir_ = base_ + "/run";
        ::setenv(kRunDirEnvVar, runDir_.c_str(), 1);
        ::unsetenv(kServiceNameEnvVar);
        manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
        ASSERT_NE(manager_, nullptr);
    }
    void TearDown() override {
        // This loop closes each service handle, also those whose service was deleted meanwhile. A
        // test must therefore not close a handle from install() or openService() itself, or it
        // would be closed twice.
        for (SC_HANDLE h : handles_)
            CloseServiceHandle(h);
        CloseServiceHandle(manager_);
        HiveTest::TearDown();
    }
    // Returns null on failure with the error left for GetLastError; only real handles are kept for
    // TearDown. The name is fixed, so a second install within a test succeeds only after the first
    // record is gone.
    SC_HANDLE install(const std::string& image, DWORD start = SERVICE_AUTO_START) {
        SC_HANDLE s = CreateServiceA(manager_, kName, kName, SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, start, SERVICE_ERROR_IGNORE,
                                     image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        if (s) handles_.push_back(s);
        return s;
    }
    SC_HANDLE openService() {
        SC_HANDLE s = OpenServiceA(manager_, kName, SERVICE_ALL_ACCESS);
        if (s) handles_.push_back(s);
        return s;
    }
    // The service program of this tree; with no instance configured it just runs.
    static std::string serviceProgram() { return std::string(QUILLON_BIN_DIR) + "/quillonctl"; }
    // The file name carries the service name in lower case: file("pid") is
    // <base_>/run/scm/quillon.pid.
    std::string file(const std::string& name) const { return runDir_ + "/scm/quillon." + name; }
    bool exists(const std::string& name) const {
        struct stat st {};
        return ::stat(file(name).c_str(), &st) == 0;
    }
    // Yields -1 when the file is missing or empty and 0 when it holds no number, so callers test
    // for a value above 0.
    pid_t servicePid() const {
        std::ifstream in(file("pid"));
        pid_t pid = -1;
        in >> pid;
        return pid;
    }
    // Polls every 20 ms for up to 20 seconds and asks once more at the end. The condition is thus
    // evaluated again after it first held, and has to be repeatable.
    static bool eventually(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end && !done())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return done();
    }
    // Signal 0 delivers nothing and only looks the process up. The guard matters because kill()
    // takes 0 and -1 as groups of processes. A process that has ended but was not yet reaped still
    // counts as present.
    static bool gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }
    // If the query fails, the test is marked failed and 0 comes back, which is none of the service
    // states.
    static DWORD state(SC_HANDLE s) {
        SERVICE_STATUS st{};
        EXPECT_TRUE(QueryServiceStatus(s, &st));
        return st.dwCurrentState;
    }

    std::string runDir_;
    SC_HANDLE manager_ = nullptr;
    std::vector<SC_HANDLE> handles_;
};

TEST_F(ServiceManagerTest, TheRecordLivesInTheRegistryAndExistsOnce) {
    ASSERT_NE(install("/usr/sbin/example"), nullptr);
    HKEY record = open(std::string(kServicesKeyPath) + "\\Quillon");
    // These numbers are the arguments install() passed: own process, automatic start, ignore
    // errors.
    EXPECT_EQ(getDword(record, "Type"), 0x10u);
    EXPECT_EQ(getDword(record, "Start"), 2u);
    EXPECT_EQ(getDword(record, "ErrorControl"), 0u);
    auto text = [&](const char* name) {
        auto d = get(record, name);
        return std::string(d.begin(), d.end());
    };
    // The explicit lengths include the terminating zero, which the registry value stores too: 17
    // characters of path plus one make 18.
    EXPECT_EQ(text("ImagePath"), std::string("/usr/sbin/example", 18));
    EXPECT_EQ(text("DisplayName"), std::string("Quillon", 8));
    EXPECT_EQ(text("ObjectName"), std::string("LocalSystem", 12));

    // The name alone decides: another image path does not make it another service.
    EXPECT_EQ(install("/usr/sbin/other"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
    EXPECT_NE(openService(), nullptr);
    // The handles from install() and from the check above are still open here, yet the record of a
    // stopped service disappears at once. The handle s then reports a missing service, not an
    // invalid handle.
    SC_HANDLE s = openService();
    ASSERT_TRUE(DeleteService(s));
    EXPECT_EQ(openService(), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_FALSE(DeleteService(s));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceManagerTest, BadNamesHandlesAndMachinesAreRefused) {
    struct {
        const char* name;
    } names[] = {{""}, {"a/b"}, {"a\\b"}, {"..x"}, {"with space"}};
    for (auto& n : names) {
        EXPECT_EQ(OpenServiceA(manager_, n.name, SERVICE_ALL_ACCESS), nullptr) << n.name;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME) << n.name;
    }
    EXPECT_EQ(OpenSCManagerA("otherhost", nullptr, SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The address of a live object that is no handle: it has to be recognised as foreign and
    // refused.
    EXPECT_FALSE(CloseServiceHandle(reinterpret_cast<SC_HANDLE>(&runDir_)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(StartServiceA(manager_, 0, nullptr)) << "a manager handle is no service handle";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(ServiceManagerTest, AStoppedServiceTakesNoControlAndBadImagesDoNotStart) {
    SC_HANDLE s = install("/bin/true");
    ASSERT_NE(s, nullptr);
    SERVICE_STATUS st{};
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_EQ(state(s), SERVICE_STOPPED);
    // A program that never connects: it ended, so no waiting for the time-out.
    EXPECT_FALSE(StartServiceA(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_REQUEST_TIMEOUT);
    // The record must go before the next install, which uses the same name and would otherwise
    // fail with ERROR_SERVICE_EXISTS.
    ASSERT_TRUE(DeleteService(s));

    s = install(base_ + "/missing");
    EXPECT_FALSE(StartServiceA(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    ASSERT_TRUE(DeleteService(s));

    // The image is one that can start, so the refusal can come only from the start type.
    s = install(serviceProgram(), SERVICE_DISABLED);
    EXPECT_FALSE(StartServiceA(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DISABLED);
}

TEST_F(ServiceManagerTest, OutsideAStartedServiceTheDispatcherFailsAtOnce) {
    // The null entry ends the table. The test process was not started as a service, so there is no
    // controller to connect to.
    const SERVICE_TABLE_ENTRYA table[] = {{kName, [](DWORD, char**) {}}, {nullptr, nullptr}};
    EXPECT_FALSE(StartServiceCtrlDispatcherA(table));
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    EXPECT_EQ(RegisterServiceCtrlHandlerA(kName, [](DWORD) {}), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
}

TEST_F(ServiceManagerTest, ARunningServiceIsControlledThroughItsSocket) {
    SC_HANDLE s = install(serviceProgram());
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(StartServiceA(s, 0, nullptr)) << GetLastError();
    // Read without polling: once StartServiceA has returned, the pid file must already be there.
    const pid_t pid = servicePid();
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(exists("sock"));
    EXPECT_FALSE(StartServiceA(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

    SERVICE_STATUS st{};
    ASSERT_TRUE(QueryServiceStatus(s, &st));
    EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(st.dwServiceType, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(st.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    // Two different refusals: pause is a control this service does not accept, while shutdown is
    // listed as accepted but may not be sent through ControlService.
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_PAUSE, &st));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_SHUTDOWN, &st)) << "only the system shuts down";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_INTERROGATE, &st));
    EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);

    // Deleting a running service marks it; it goes when the service stops.
    ASSERT_TRUE(DeleteService(s));
    EXPECT_FALSE(DeleteService(s));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_EQ(install(serviceProgram()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);

    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st)) << GetLastError();
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
    // The stop call may return before the process has ended, so the exit is polled for. The files
    // and the record are looked at only afterwards.
    EXPECT_TRUE(eventually([&] { return gone(pid); }));
    EXPECT_FALSE(exists("sock"));
    EXPECT_FALSE(exists("pid"));
    EXPECT_EQ(openService(), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceManagerTest, TerminationSignalsAreAShutdownControl) {
    for (int signal : {SIGTERM, SIGINT}) {
        // The first round finds no service and installs it. The second finds the same record
        // again, which also shows that a service ended by a signal can be started anew.
        SC_HANDLE s = openService();
        if (!s) s = install(serviceProgram());
        ASSERT_TRUE(StartServiceA(s, 0, nullptr)) << GetLastError();
        const pid_t pid = servicePid();
        ASSERT_GT(pid, 0);
        ::kill(pid, signal);
        EXPECT_TRUE(eventually([&] { return gone(pid); })) << signal;
        EXPECT_EQ(state(s), SERVICE_STOPPED);
        EXPECT_FALSE(exists("pid"));
    }
}

} // namespace
