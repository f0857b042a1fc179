// Threads and their owners: start and end, membership, the bounded owner's places
// and stops, and exceptions escaping a thread's steps.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sstream>
#include <thread>
#include <vector>

#include "foundation/SystemEvent.h"
#include "foundation/ThreadBase.h"
#include "foundation/Trace.h"
#include "platform/kernel/Thread.h"

namespace {

constexpr uint32_t kWait = 5000; // bound of every wait that should succeed

// Runs until released by go or asked to stop; counts what happened to it.
class GatedThread : public ThreadBase {
  public:
    // The counter lives outside the object, so that a test can still read it after the thread
    // object is gone.
    explicit GatedThread(std::atomic<int>* destroyed = nullptr) : destroyed_(destroyed) {}
    ~GatedThread() override {
        if (destroyed_) ++*destroyed_;
    }
    void run() override {
        // Signalled before the fields below are filled in, so a test may read runnerId and
        // stackSize only once the thread has ended.
        started.set();
        runnerId = kernel::currentThreadId();
        pthread_attr_t attr;
        // Asks for the attributes of the running thread, which shows the stack size it really got
        // and not the one requested.
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            size_t size = 0;
            pthread_attr_getstacksize(&attr, &size);
            stackSize = size;
            pthread_attr_destroy(&attr);
        }
        // Runs before the gate, so an exception thrown here leaves run() at once without waiting
        // for go.
        if (body) body();
        // Waits in steps of 2 ms because a stop request does not signal go; the flag is looked at
        // again after each step.
        while (!stopRequested() && go.wait(2) != WAIT_OBJECT_0) {
        }
    }
    void postRun() override { ++postRuns; }

    Event started{true, false};
    Event go{true, false};
    std::function<void()> body;
    std::atomic<uint32_t> runnerId{0};
    std::atomic<size_t> stackSize{0};
    std::atomic<int> postRuns{0};

  private:
    std::atomic<int>* destroyed_;
};

// Owners live as members here, as in the services; every test ends with no
// thread left running.
class ThreadBaseTest : public ::testing::Test {
  protected:
    void TearDown() override {
        // Both flags are global. They are cleared before the wait, so that the next test does not
        // begin with a stop or halt in force.
        stopFlag = 0;
        haltFlag = 0;
        EXPECT_TRUE(kernel::waitForAllThreads(kWait));
    }
};

TEST_F(ThreadBaseTest, StartRunsOnItsOwnThreadAndGivesBackTheStartReference) {
    std::atomic<int> destroyed{0};
    auto* t = new GatedThread(&destroyed);
    EXPECT_EQ(t->handle(), 0u);
    EXPECT_FALSE(t->running());
    // Without a running thread there is nothing to wait for, so even a wait of 0 succeeds.
    EXPECT_TRUE(t->waitForEnd(0)); // nothing runs yet

    kernel::ThreadHandle h = t->start(nullptr);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(t->handle(), h);
    ASSERT_EQ(t->started.wait(kWait), WAIT_OBJECT_0);
    EXPECT_TRUE(t->running());
    EXPECT_EQ(t->start(nullptr), 0u); // one operating-system thread at a time
    EXPECT_FALSE(t->waitForEnd(5));
    t->go.set();
    ASSERT_TRUE(t->waitForEnd(kWait));
    // The thread gives back its start reference as it ends, so the count below is read only after
    // the operating-system thread is gone.
    ASSERT_TRUE(kernel::waitForAllThreads(kWait));

    EXPECT_EQ(t->refCount(), 1);
    EXPECT_EQ(t->postRuns.load(), 1);
    // The id outlives the thread, and so does the handle, until clearHandle drops it.
    EXPECT_NE(t->threadId(), 0u);
    EXPECT_EQ(t->threadId(), t->runnerId.load());
    EXPECT_NE(t->threadId(), kernel::currentThreadId());
    EXPECT_GE(t->stackSize.load(), size_t{256 * 1024});
    t->clearHandle();
    EXPECT_EQ(t->handle(), 0u);
    EXPECT_EQ(destroyed.load(), 0);
    // Drops the creator's reference, the last one left, and so destroys the object.
    t->release();
    EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(ThreadBaseTest, CreatorMayReleaseFirstTheThreadDestroysItself) {
    std::atomic<int> destroyed{0};
    auto* t = new GatedThread(&destroyed);
    ASSERT_NE(t->start(nullptr), 0u);
    // go has to be set before the release: from then on only the thread's own reference keeps the
    // object alive, and it may vanish at any moment.
    t->go.set();
    t->release();
    ASSERT_TRUE(kernel::waitForAllThreads(kWait));
    EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(ThreadBaseTest, StartWithAClosingOwnerStartsNothing) {
    ThreadOwner owner;
    // Stopping an owner without members still closes it for good, so the start below is turned
    // down.
    owner.stopAll();
    EXPECT_TRUE(owner.isClosing());
    auto* t = new GatedThread;
    EXPECT_EQ(t->start(&owner), 0u);
    // The failed start has given back whatever it took: only the creator's reference is left, and
    // there is no handle or membership.
    EXPECT_EQ(t->refCount(), 1);
    EXPECT_EQ(t->handle(), 0u);
    EXPECT_EQ(t->ownerCount(), 0);
    EXPECT_EQ(owner.memberCount(), 0);
    // Waits a little to show that run() was not entered late either.
    EXPECT_EQ(t->started.wait(10), WAIT_TIMEOUT);
    EXPECT_EQ(kernel::liveThreadCount(), 0u);
    t->release();
}

TEST_F(ThreadBaseTest, AddingTwiceLeavesTheCountAlone) {
    ThreadOwner owner;
    auto* t = new GatedThread;
    EXPECT_TRUE(owner.add(t));
    // One reference is the creator's and one the owner's. The second add must not take another,
    // because a single removal gives back just one.
    EXPECT_EQ(t->refCount(), 2);
    EXPECT_EQ(t->ownerCount(), 1);
    EXPECT_FALSE(owner.add(t));
    EXPECT_EQ(t->refCount(), 2);
    EXPECT_EQ(owner.memberCount(), 1);
    EXPECT_FALSE(owner.add(nullptr));

    EXPECT_TRUE(owner.removeAndDetach(t));
    EXPECT_FALSE(owner.removeAndDetach(t));
    EXPECT_EQ(t->refCount(), 1);
    EXPECT_EQ(t->ownerCount(), 0);
    EXPECT_EQ(owner.memberCount(), 0);
    // A wait of 0 only looks at the state, and the owner is already empty.
    EXPECT_TRUE(owner.waitEmpty(0));
    t->release();
}

TEST_F(ThreadBaseTest, EndedMembersLeaveEveryOwner) {
    ThreadOwner a, b;
    std::atomic<int> destroyed{0};
    std::vector<GatedThread*> ts;
    for (int i = 0; i < 3; ++i) {
        auto* t = new GatedThread(&destroyed);
        ASSERT_NE(t->start(&a), 0u);
        // Each thread now belongs to two owners, but only the first was passed to start.
        ASSERT_TRUE(b.add(t));
        ts.push_back(t);
    }
    EXPECT_EQ(a.memberCount(), 3);
    EXPECT_EQ(b.memberCount(), 3);
    for (auto* t : ts)
        EXPECT_EQ(t->ownerCount(), 2);
    EXPECT_FALSE(a.waitEmpty(5));

    a.stopAll(); // asks every member; b is left open
    EXPECT_TRUE(a.waitEmpty(kWait));
    // b was never stopped: it empties because an ending thread leaves all its owners, not just the
    // one that asked it to end.
    EXPECT_TRUE(b.waitEmpty(kWait));
    EXPECT_FALSE(b.isClosing());
    EXPECT_EQ(a.memberCount(), 0);
    EXPECT_EQ(b.memberCount(), 0);
    for (auto* t : ts) {
        EXPECT_TRUE(t->waitForEnd(kWait));
        EXPECT_TRUE(t->stopRequested());
        EXPECT_EQ(t->ownerCount(), 0);
        t->release();
    }
    ASSERT_TRUE(kernel::waitForAllThreads(kWait));
    EXPECT_EQ(destroyed.load(), 3);
    // A member holds a reference on its owner as well, so these counts are back at 1 only once the
    // members have left.
    EXPECT_EQ(a.refCount(), 1); // the members gave back their references
    EXPECT_EQ(b.refCount(), 1);
}

TEST_F(ThreadBaseTest, DestroyedOwnerLetsItsMembersGo) {
    auto* t = new GatedThread;
    {
        // The inner scope destroys the owner while the thread object is still a member. The owner
        // then has to give back its reference and take itself off the thread's list.
        ThreadOwner owner;
        ASSERT_TRUE(owner.add(t));
        EXPECT_EQ(t->refCount(), 2);
    }
    EXPECT_EQ(t->refCount(), 1);
    EXPECT_EQ(t->ownerCount(), 0);
    t->release();
}

TEST_F(ThreadBaseTest, IteratorWalksMembersInAddressOrder) {
    ThreadOwner owner;
    std::vector<GatedThread*> ts;
    for (int i = 0; i < 5; ++i) {
        ts.push_back(new GatedThread);
        owner.add(ts.back());
    }
    std::vector<ThreadBase*> seen;
    // Held over the whole walk, so that no member can join or leave under the iterator.
    owner.lock();
    for (ThreadOwnerIterator it(owner); !it.atEnd(); it.next())
        seen.push_back(it.current());
    owner.unlock();
    ASSERT_EQ(seen.size(), 5u);
    for (size_t i = 1; i < seen.size(); ++i)
        EXPECT_LT(seen[i - 1], seen[i]);
    ThreadOwner empty;
    ThreadOwnerIterator none(empty);
    EXPECT_TRUE(none.atEnd());
    EXPECT_EQ(none.current(), nullptr);
    for (auto* t : ts) {
        // The owner still holds a reference to each member, so the release after this is the last
        // one only once the thread has been detached.
        owner.removeAndDetach(t);
        t->release();
    }
}

// Starts a thread into owner from another thread, so that a blocking add can be seen.
class Adder {
  public:
    // The new thread writes to this object and uses the owner by reference, so both must outlive
    // it; the join in the destructor sees to that.
    Adder(BoundedThreadOwner& owner, GatedThread* t)
        : thread_([this, &owner, t] { result_ = t->start(&owner) != 0 ? 1 : 0; }) {}
    // Blocks until start returns. A test must therefore free a place or stop the owner before the
    // Adder leaves its scope.
    ~Adder() {
        if (thread_.joinable()) thread_.join();
    }
    // -1 while still waiting for a place.
    int result() const { return result_; }
    // Polls about once a millisecond, up to ms times, and reports whether start has returned by
    // then, whatever its result.
    bool waitDone(int ms) {
        for (int i = 0; i < ms && result_ < 0; ++i)
            kernel::sleepMs(1);
        return result_ >= 0;
    }

  private:
    // Declared before thread_ because members are built in this order, and the thread may store
    // its result as soon as it exists.
    std::atomic<int> result_{-1};
    std::thread thread_;
};

TEST_F(ThreadBaseTest, BoundedOwnerWaitsForAPlaceAndStopWakesWaiters) {
    BoundedThreadOwner owner(2);
    auto* m1 = new GatedThread;
    auto* m2 = new GatedThread;
    ASSERT_NE(m1->start(&owner), 0u);
    ASSERT_NE(m2->start(&owner), 0u);
    EXPECT_EQ(owner.active(), 2);

    auto* third = new GatedThread;
    auto* fourth = new GatedThread;
    {
        Adder add3(owner, third);
        // Long enough for the add to reach its wait; a result of -1 afterwards shows that it is
        // blocked and not refused.
        kernel::sleepMs(20);
        EXPECT_EQ(add3.result(), -1);
        m1->go.set(); // one member ends: its place goes to the waiter
        ASSERT_TRUE(add3.waitDone(kWait));
        EXPECT_EQ(add3.result(), 1);
        // Still 2: the place left by m1 went to the third thread, so the count never exceeds the
        // limit.
        EXPECT_EQ(owner.active(), 2);

        Adder add4(owner, fourth);
        kernel::sleepMs(20);
        EXPECT_EQ(add4.result(), -1);
        // No place becomes free for the fourth thread. The stop itself has to wake the waiter, and
        // start then returns 0.
        owner.stopAll();
        ASSERT_TRUE(add4.waitDone(kWait));
        EXPECT_EQ(add4.result(), 0);
    }
    EXPECT_EQ(fourth->refCount(), 1);
    EXPECT_EQ(fourth->handle(), 0u);
    EXPECT_TRUE(owner.waitEmpty(kWait));
    EXPECT_EQ(owner.active(), 0);
    for (auto* t : {m1, m2, third, fourth})
        t->release();
}

// Lands a stop right after the adder's first look at the closing flag, before it
// goes to wait: the worst moment for a lost wake-up.
class StopAtFirstLook : public BoundedThreadOwner {
  public:
    StopAtFirstLook() : BoundedThreadOwner(1) {}
    ~StopAtFirstLook() override {
        // The stopper uses this object, so it must finish before the base class is torn down.
        if (stopper_.joinable()) stopper_.join();
    }
    bool isClosing() const override {
        // Read before the stop is launched, so the adder goes on with the old answer, false, while
        // the owner is already closing.
        bool closing = BoundedThreadOwner::isClosing();
        // Takes effect once only: armed keeps the set-up call out of it, and the exchange lets any
        // later look pass straight through, from whichever thread it comes.
        if (armed && !fired_.exchange(true)) {
            auto* self = const_cast<StopAtFirstLook*>(this);
            stopper_ = std::thread([self] { self->stopAll(); });
            // Gives stopAll time to get as far as it can before the adder acts on its outdated
            // answer.
            kernel::sleepMs(20);
        }
        return closing;
    }
    std::atomic<bool> armed{false};

  private:
    mutable std::atomic<bool> fired_{false};
    mutable std::thread stopper_;
};

TEST_F(ThreadBaseTest, StopLandingWhileAnAdderGoesToWaitStillWakesIt) {
    StopAtFirstLook owner;
    // Takes the only place, so that the adder below has to wait.
    ASSERT_TRUE(owner.acquireSlot());
    std::atomic<int> result{-1};
    owner.armed = true;
    std::thread adder([&] { result = owner.acquireSlot() ? 1 : 0; });
    // Bounded to about two seconds, so a lost wake-up shows as a failed check and not as a hang.
    for (int i = 0; i < 2000 && result < 0; ++i)
        kernel::sleepMs(1);
    EXPECT_EQ(result.load(), 0);
    if (result < 0) owner.releaseSlot(); // let it go rather than hang the suite
    adder.join();
    EXPECT_FALSE(owner.acquireSlot());
}

TEST_F(ThreadBaseTest, SetLimitWakesWaitersAndLoweringLeavesMembersAlone) {
    BoundedThreadOwner owner(1);
    auto* m = new GatedThread;
    ASSERT_NE(m->start(&owner), 0u);
    auto* w1 = new GatedThread;
    auto* w2 = new GatedThread;
    {
        Adder a1(owner, w1), a2(owner, w2);
        kernel::sleepMs(20);
        EXPECT_EQ(a1.result(), -1);
        EXPECT_EQ(a2.result(), -1);
        // One change must wake both waiters: with one member active, a limit of 3 has room for
        // exactly two more.
        owner.setLimit(3);
        ASSERT_TRUE(a1.waitDone(kWait));
        ASSERT_TRUE(a2.waitDone(kWait));
        EXPECT_EQ(a1.result(), 1);
        EXPECT_EQ(a2.result(), 1);
    }
    EXPECT_EQ(owner.active(), 3);

    owner.setLimit(1); // below active: the three go on running
    EXPECT_EQ(owner.memberCount(), 3);
    auto* late = new GatedThread;
    {
        Adder a(owner, late);
        kernel::sleepMs(20);
        EXPECT_EQ(a.result(), -1);
        // The count goes from 3 to 1, which equals the limit, so the late thread must go on
        // waiting. Only when w2 ends and the count reaches 0 is there a place for it.
        m->go.set();
        w1->go.set(); // active 1 is still at the limit
        EXPECT_TRUE(m->waitForEnd(kWait));
        EXPECT_TRUE(w1->waitForEnd(kWait));
        kernel::sleepMs(20);
        EXPECT_EQ(a.result(), -1);
        w2->go.set();
        ASSERT_TRUE(a.waitDone(kWait));
        EXPECT_EQ(a.result(), 1);
    }
    late->go.set();
    EXPECT_TRUE(owner.waitEmpty(kWait));
    EXPECT_EQ(owner.active(), 0);
    for (auto* t : {m, w1, w2, late})
        t->release();
}

TEST_F(ThreadBaseTest, LimitBelowOneIsOne) {
    // Limits of 0 and -3 are both raised to 1, as setLimit does with -1 below.
    BoundedThreadOwner zero(0), negative(-3);
    EXPECT_EQ(zero.limit(), 1);
    EXPECT_EQ(negative.limit(), 1);
    EXPECT_TRUE(zero.acquireSlot()); // a place exists: no add waits for ever
    zero.releaseSlot();
    zero.setLimit(-1);
    EXPECT_EQ(zero.limit(), 1);
    zero.releaseSlot(); // never below 0
    EXPECT_EQ(zero.active(), 0);
}

TEST_F(ThreadBaseTest, FailedAddGivesThePlaceBack) {
    BoundedThreadOwner owner(1);
    auto* t = new GatedThread;
    ASSERT_TRUE(owner.add(t));
    EXPECT_EQ(owner.active(), 1);
    // Makes room for a second place. At a limit of 1 the repeated add would wait for a place
    // instead of reaching the membership check.
    owner.setLimit(2);
    EXPECT_FALSE(owner.add(t)); // already a member
    // The second add took a place, found the thread already a member and handed the place back; a
    // lost one would show as 2.
    EXPECT_EQ(owner.active(), 1);
    EXPECT_TRUE(owner.removeAndDetach(t));
    EXPECT_EQ(owner.active(), 0);
    t->release();
}

// A file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Moves on by one character after each hit, so overlapping hits count too: "aa" occurs twice in
// "aaa".
size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

TEST_F(ThreadBaseTest, EscapingExceptionsAreTracedAndTheThreadStillEnds) {
    if (traceLog().state() == TraceLog::Stopped) GTEST_SKIP() << "trace log already used up";
    // A writable array, because mkdtemp replaces the six X characters in place.
    char pattern[] = "/tmp/quillon-threads-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    std::string dir = std::string(pattern) + "/";
    ASSERT_TRUE(setTraceLogPath(dir));
    ASSERT_TRUE(startTraceLog());
    traceLogControl(1);

    ThreadOwner owner;
    auto* runThrows = new GatedThread;
    // Throws a plain int, which a handler for std::exception alone would miss.
    runThrows->body = [] { throw 42; };
    auto* stops = new GatedThread;
    stops->body = [] {
        // With the flag up, checkSystemEvent leaves by an exception. The flag is global, so this
        // thread starts only after the first has ended, and TearDown clears it.
        haltFlag = 1;
        checkSystemEvent();
    };
    ASSERT_NE(runThrows->start(&owner), 0u);
    ASSERT_TRUE(runThrows->waitForEnd(kWait));
    ASSERT_NE(stops->start(&owner), 0u);
    ASSERT_TRUE(stops->waitForEnd(kWait));
    EXPECT_TRUE(owner.waitEmpty(kWait));
    for (auto* t : {runThrows, stops}) {
        // postRun still ran exactly once and the thread left its owner, although run() was cut
        // short.
        EXPECT_EQ(t->postRuns.load(), 1);
        EXPECT_EQ(t->ownerCount(), 0);
        t->release();
    }
    // The log is stopped before its files are read, so that pending lines have been written.
    ASSERT_TRUE(stopTraceLog(kWait));

    std::string text;
    for (auto& e : std::filesystem::directory_iterator(dir))
        text += readFile(e.path());
    // Two threads each let one exception escape, so the text has to appear exactly twice.
    EXPECT_EQ(countOf(text, "] Fatal exception: preRun()\n"), 2u) << text;
    std::filesystem::remove_all(pattern);
}

} // namespace
