#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "foundation/RefCounted.h"
#include "platform/kernel/Thread.h"
#include "supervisor/InstanceSupervisor.h"
#include "tests/supervisor/SupervisorFixture.h"

namespace {

class InstanceSupervisorTest : public SupervisorTest {
  protected:
    // The order matters: servers are stopped first, since a watcher ends only after its server;
    // then the threads are awaited; only then is the supervisor released and the base fixture torn
    // down. The wait is an EXPECT, so a timeout is reported and the teardown still goes on.
    void TearDown() override {
        // Null when a test made no supervisor or already dropped its own.
        if (supervisor_) {
            // Some tests have already called supervisorShutdown() themselves, so it must bear a
            // second call here.
            if (usedMain_)
                supervisor_->supervisorShutdown();
            else
                supervisor_->stopAll();
            // Watchers and the supervisor thread end once their servers have.
            EXPECT_TRUE(kernel::waitForAllThreads(20000));
            supervisor_.reset();
        }
        SupervisorTest::TearDown();
    }
    // The reference returned is borrowed from supervisor_, so it must not be used after the next
    // make() or a reset.
    InstanceSupervisor& make(const SupervisorTimers& timers = shortTimers()) {
        supervisor_ = RefPtr<InstanceSupervisor>(new InstanceSupervisor(timers));
        return *supervisor_;
    }
    // The supervisor's service start, ended once the worker part is done.
    InstanceSupervisor& started(const SupervisorTimers& timers = shortTimers()) {
        make(timers).supervisorMain();
        usedMain_ = true;
        return *supervisor_;
    }
    // Each call renames and returns the same static record, so a reference from an earlier call
    // shows the newest name.
    static const ServiceVirtualHost& host(const std::string& name) {
        static ServiceVirtualHost h;
        h.name = name;
        return h;
    }
    // The write wakes the supervisor's thread, which then looks at the Running values. Callers
    // therefore set their request in Running first and touch the root command second.
    void touchRootCommand() { setDword(open(kProduct + "\\CMD"), "CMD", 7); }
    // Every watcher has ended: nothing more will be written.
    static bool watchersDone(uint32_t others) { return kernel::liveThreadCount() <= others; }

    RefPtr<InstanceSupervisor> supervisor_;
    // True once supervisorMain() has run, or is about to run on a test's own thread; teardown then
    // also has a supervisor thread to end.
    bool usedMain_ = false;
};

// Case counts only in the vh prefix: VH2 is dropped, while vhCase passes and is listed as vhcase.
// Most other keys break one rule each, so a wrong name in the final list points to the rule that
// failed.
TEST_F(InstanceSupervisorTest, AcceptsOnlyLowerCaseVhSubkeysWithDomainMailPathAndBindings) {
    instance("vh1");
    instance("VH2");
    HKEY noBindings = instance("vh3");
    RegDeleteValueA(noBindings, "IPList");
    HKEY oddBindings = instance("vh4");
    const uint8_t twelve[12] = {};
    RegSetValueExA(oddBindings, "IPList", 0, REG_BINARY, twelve, sizeof twelve);
    // The domain ends at the first line break, so this one is empty and the instance is dropped.
    // The same cut turns "Mixed.Example\r\nrest" into mixed.example.
    setText(instance("vh5"), "DomainName", "\r\n");
    // A path cut to its buffer could name another instance's tables.
    setText(instance("vh6"), "MailPath", "/m/" + std::string(257, 'x'));
    // 3 + 256 = 259 characters still pass, as they fill 260 bytes with the terminator; vh6 is one
    // character longer and is refused.
    setText(instance("vh7"), "MailPath", "/m/" + std::string(256, 'x'));
    setText(instance("vhCase"), "DomainName", "Mixed.Example\r\nrest");
    setText(instance("vh8"), "MailPath", "");
    instance("xvh");

    HostEnumerator hosts;
    ASSERT_EQ(hosts.open(), 0);
    std::vector<std::string> names;
    while (auto h = hosts.next()) {
        names.push_back(h->name);
        EXPECT_EQ(h->endpoints.size(), 1u);
        EXPECT_EQ(h->boot, 0u) << "a missing Boot counts as 0";
        if (h->name == "vhcase") {
            EXPECT_EQ(h->domain, "mixed.example");
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"vh1", "vh7", "vhcase"}));
}

// Name and record must both match for a release: after b replaces a under vh1, the end of a's
// server must not remove b.
TEST_F(InstanceSupervisorTest, DigestMapReplacesFindsAndReleasesOnlyItsOwnRecord) {
    DigestMap map;
    auto a = std::make_shared<ServiceVirtualHost>();
    auto b = std::make_shared<ServiceVirtualHost>();
    EXPECT_FALSE(map.insert("vh1", a));
    EXPECT_TRUE(map.insert("vh1", b));
    HostPtr found;
    ASSERT_TRUE(map.find("vh1", found));
    EXPECT_EQ(found, b);
    EXPECT_EQ(a.use_count(), 1) << "the replaced record was let go";
    EXPECT_FALSE(map.releaseEnded("vh1", a)) << "an older record's end touches the new one";
    EXPECT_TRUE(map.find("vh1", found));
    // beginStop() hands back the record and takes it out of the map at once, so the release, find
    // and remove that follow all report nothing.
    EXPECT_EQ(map.beginStop("vh1"), b);
    EXPECT_FALSE(map.releaseEnded("vh1", b)) << "a record being stopped is reported by nobody";
    EXPECT_FALSE(map.find("vh1", found));
    EXPECT_FALSE(map.remove("vh1"));
    map.insert("vh2", a);
    EXPECT_TRUE(map.remove("vh2"));
    EXPECT_EQ(map.size(), 0u);
}

// The third argument is Boot: vh2 with 0 starts before vh1 with 3, though vh1 was created first.
// vh4 also has 0 but no IPList, so it never starts.
TEST_F(InstanceSupervisorTest, BootPassesStartInBootOrderAndSkipTheRest) {
    instance("vh1", kFakeServer, 3);
    instance("vh2", kFakeServer, 0);
    instance("vh3", kFakeServer, 9);
    HKEY unbound = instance("vh4", kFakeServer, 0);
    RegDeleteValueA(unbound, "IPList");
    // Values left as if by an earlier run: the boot has to bring both this Running and the root
    // Error back to 0.
    setRunning("vh3", 1);
    // vh3 is never started, so its CMD key is made by hand to give the shutdown a value to
    // overwrite with 2.
    setDword(create(kProduct + "\\vh3\\CMD"), "CMD", 0);
    setDword(open(kProduct), "Error", 5);

    InstanceSupervisor& s = started();
    EXPECT_EQ(starts(), "vh2\nvh1\n");
    EXPECT_EQ(value(kProduct, "Error"), 0u);
    EXPECT_EQ(value(kProduct + "\\CMD", "CMD"), 0u);
    EXPECT_EQ(running("vh1"), 4u);
    EXPECT_EQ(running("vh2"), 4u);
    EXPECT_EQ(running("vh3"), 0u) << "reset at the start, and Boot 9 starts in no pass";
    // The acknowledgement 1 was answered with 200 again.
    EXPECT_TRUE(eventually([&] { return command("vh1") == 200 && command("vh2") == 200; }));
    EXPECT_EQ(s.table().size(), 2u);

    const pid_t one = startedPid("vh1"), two = startedPid("vh2");
    s.supervisorShutdown();
    EXPECT_EQ(command("vh1"), 400u);
    EXPECT_EQ(command("vh2"), 400u);
    EXPECT_EQ(command("vh3"), 2u) << "an instance it did not start only gets the request";
    EXPECT_EQ(running("vh1"), 0u);
    EXPECT_EQ(value(kProduct + "\\CMD", "CMD"), 2u);
    EXPECT_TRUE(eventually([&] { return gone(one) && gone(two); })) << one << " " << two;
    EXPECT_EQ(s.table().size(), 0u);
}

TEST_F(InstanceSupervisorTest, ServerStartsWithoutShellInItsOwnSessionWithOnlyNullStdio) {
    instance("vh1");
    InstanceSupervisor& s = make();
    ASSERT_TRUE(s.init());
    EXPECT_EQ(s.serverProgramPath(), std::string(QUILLON_FAKE_SERVER_DIR) + "/quillond");
    ASSERT_EQ(s.startInstance(host("vh1")), InstanceSupervisor::kStarted);
    const std::string report = startReport("vh1");
    EXPECT_NE(report.find("argc 3\nargv " + s.serverProgramPath() + "\nargv activate\nargv vh1\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("own session 1\n"), std::string::npos) << report;
    // Any further descriptor inherited from the test process would be listed after 2.
    EXPECT_NE(report.find("fds 0 1 2\n"), std::string::npos) << report;
    EXPECT_NE(report.find("fd0 /dev/null\nfd1 /dev/null\nfd2 /dev/null\n"), std::string::npos)
        << report;
}

TEST_F(InstanceSupervisorTest, StartResultsForServersThatFailOrNeverAnswer) {
    struct Case {
        const char* name;
        DWORD mode;
        int result;
    } cases[] = {
        {"vh1", kFakeFailsStart, InstanceSupervisor::kStartFailed},
        {"vh2", kFakeSilent, InstanceSupervisor::kNoAnswer},
        {"vh3", kFakeServer, InstanceSupervisor::kStarted},
    };
    for (const Case& c : cases)
        instance(c.name, c.mode);
    InstanceSupervisor& s = make();
    ASSERT_TRUE(s.init());
    for (const Case& c : cases) {
        EXPECT_EQ(s.startInstance(host(c.name)), c.result) << c.name;
        HostPtr r;
        // Only a server that answered its start keeps a record in the table.
        EXPECT_EQ(s.table().find(c.name, r), c.result == InstanceSupervisor::kStarted) << c.name;
        // A server that failed or never answered is not left running.
        if (c.result != InstanceSupervisor::kStarted) {
            // Not polled: startInstance() must have ended the server by the time it returns.
            EXPECT_TRUE(gone(startedPid(c.name))) << c.name;
        }
    }
}

TEST_F(InstanceSupervisorTest, NoProgramToStartWithoutOrWithATooLongExecPath) {
    instance("vh1");
    // One round has no EXECPATH at all, the other a path of 1 + 260 = 261 characters. In both,
    // init() still succeeds and only the start is refused.
    for (const std::string& exec : {std::string(), "/" + std::string(260, 'p')}) {
        HKEY root = open(kProduct);
        if (exec.empty())
            RegDeleteValueA(root, "EXECPATH");
        else
            setText(root, "EXECPATH", exec);
        InstanceSupervisor& s = make();
        ASSERT_TRUE(s.init());
        EXPECT_EQ(s.startInstance(host("vh1")), InstanceSupervisor::kNotCreated);
        // No server ran, so there is nothing to stop or await before the next round builds a
        // supervisor anew.
        supervisor_.reset();
    }
}

TEST_F(InstanceSupervisorTest, AnswersThatComeBeforeTheWaitAreNotMissed) {
    // The stand-in answers at once, usually before the supervisor waits.
    instance("vh1");
    InstanceSupervisor& s = make();
    ASSERT_TRUE(s.init());
    // The race depends on timing, hence ten rounds; a lost answer would show as a result other
    // than kStarted.
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(s.startInstance(host("vh1")), InstanceSupervisor::kStarted) << i;
        s.stopInstance("vh1");
        EXPECT_EQ(command("vh1"), 400u) << i;
    }
}

TEST_F(InstanceSupervisorTest, AServerThatEndsGets1024AndIsNotRestarted) {
    instance("vh1");
    InstanceSupervisor& s = started();
    // Counts the supervisor thread and the one watcher, so threads - 1 below means that the
    // watcher has ended.
    const uint32_t threads = kernel::liveThreadCount();
    const pid_t pid = startedPid("vh1");
    // Guards the kill() that follows: pid 0 would signal the test's own process group and -1 every
    // process it may signal.
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(eventually([&] { return command("vh1") == 1024 && s.table().size() == 0; }));
    EXPECT_TRUE(eventually([&] { return gone(pid); }));
    EXPECT_TRUE(eventually([&] { return watchersDone(threads - 1); }));
    // Running still reads 4, which is no start request, so this rescan must add nothing to
    // starts().
    s.rescan();
    EXPECT_EQ(starts(), "vh1\n");
    EXPECT_EQ(running("vh1"), 4u) << "Running keeps its last value";
}

TEST_F(InstanceSupervisorTest, AStoppedServerKeeps400EvenWhileItsWatcherSeesTheEnd) {
    instance("vh1");
    InstanceSupervisor& s = make();
    ASSERT_TRUE(s.init());
    // Taken before the first start, so coming back to this count means that no watcher is left.
    const uint32_t threads = kernel::liveThreadCount();
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(s.startInstance(host("vh1")), InstanceSupervisor::kStarted);
        EXPECT_EQ(s.stopInstance("vh1"), 0);
        // The command is read only after the watcher has gone; earlier, a late 1024 written over
        // the 400 could go unnoticed.
        ASSERT_TRUE(eventually([&] { return watchersDone(threads); }));
        EXPECT_EQ(command("vh1"), 400u) << i;
    }
}

TEST_F(InstanceSupervisorTest, RunningRequestsAreServedOnAChangeOfTheRootCommand) {
    instance("vh1", kFakeServer, 2);
    instance("vh2", kFakeServer, 0);
    started();
    ASSERT_EQ(starts(), "vh2\nvh1\n");
    const pid_t first = startedPid("vh1");

    // Running 3 asks for a stop and is answered with Running 0 and command 400; the 2 written
    // further down asks for a start and is answered with 4 and 200.
    setRunning("vh1", 3);
    touchRootCommand();
    EXPECT_TRUE(eventually([&] { return running("vh1") == 0 && command("vh1") == 400; }));
    EXPECT_TRUE(eventually([&] { return gone(first); }));
    EXPECT_EQ(command("vh2"), 200u) << "the other instance runs on";

    setRunning("vh1", 2);
    touchRootCommand();
    EXPECT_TRUE(eventually([&] { return running("vh1") == 4 && command("vh1") == 200; }));
    EXPECT_EQ(starts(), "vh2\nvh1\nvh1\n");
}

TEST_F(InstanceSupervisorTest, AStartRequestForARunningInstanceReplacesItsServer) {
    instance("vh1");
    InstanceSupervisor& s = started();
    const pid_t first = startedPid("vh1");
    setRunning("vh1", 2);
    // Served by the supervisor's own thread, as a request from outside is: a rescan
    // called from here could run beside one of that thread's and start twice.
    touchRootCommand();
    EXPECT_TRUE(eventually([&] { return gone(first); }));
    EXPECT_TRUE(eventually([&] { return starts() == "vh1\nvh1\n"; })) << starts();
    // The old server's watcher wrote nothing over the new handshake.
    EXPECT_TRUE(eventually([&] { return command("vh1") == 200; }));
    HostPtr r;
    // An assertion because r is dereferenced next and would be null without a record.
    ASSERT_TRUE(eventually([&] { return s.table().find("vh1", r); }));
    EXPECT_NE(r->process->pid(), first);
}

TEST_F(InstanceSupervisorTest, AServerDeafToTheStopIsEndedAfterFiveRounds) {
    instance("vh1", kFakeDeafToStop);
    InstanceSupervisor& s = make();
    ASSERT_TRUE(s.init());
    ASSERT_EQ(s.startInstance(host("vh1")), InstanceSupervisor::kStarted);
    const pid_t pid = startedPid("vh1");
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(s.stopInstance("vh1"), 0);
    // Five rounds of 300 ms give a lower bound of 1500 ms, so this relies on shortTimers() keeping
    // a stop round at least that long.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(5 * 300));
    EXPECT_TRUE(eventually([&] { return gone(pid); }));
    // The stop request 2 stays in place, since the server never acknowledged it with 400.
    EXPECT_EQ(command("vh1"), 2u);
    EXPECT_EQ(s.table().size(), 0u);
}

TEST_F(InstanceSupervisorTest, TheServiceStopEndsWithinItsLimitWhateverTheServersDo) {
    instance("vh1", kFakeDeafToStop);
    SupervisorTimers t = shortTimers();
    // One round now far outlasts the 500 ms limit, so the server goes in time only if the limit
    // cuts the round short.
    t.stopRoundMs = 60000;
    t.shutdownLimitMs = 500;
    InstanceSupervisor& s = started(t);
    const pid_t pid = startedPid("vh1");
    s.supervisorShutdown();
    EXPECT_TRUE(eventually([&] { return gone(pid); }));
    EXPECT_EQ(running("vh1"), 0u);
}

TEST_F(InstanceSupervisorTest, AStopBeforeTheSupervisorThreadWaitsIsNotMissed) {
    instance("vh1");
    InstanceSupervisor& s = make();
    // Set by hand, as this test bypasses started(), and before the worker exists, so teardown
    // takes the right branch.
    usedMain_ = true;
    // The stop comes while the worker is still in its boot passes.
    std::thread worker([&] { s.supervisorMain(); });
    s.supervisorShutdown();
    // Joined before the checks, so the boot passes can start no further server while the table is
    // polled.
    worker.join();
    EXPECT_TRUE(eventually([&] { return s.table().size() == 0; }));
    const pid_t pid = startedPid("vh1");
    // The stop may win before vh1 was ever started, and then there is no process to check.
    if (pid > 0) {
        EXPECT_TRUE(eventually([&] { return gone(pid); }));
    }
}

} // namespace
