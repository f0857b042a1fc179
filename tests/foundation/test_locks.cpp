// Reference counting, the lock family, events and the stop flags.
#include <atomic>
#include <gtest/gtest.h>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "foundation/Event.h"
#include "foundation/LockBase.h"
#include "foundation/RefCounted.h"
#include "foundation/SystemEvent.h"
#include "platform/kernel/Thread.h"

namespace {

// Records the order of the final-release hook and the destructor.
struct Journal {
    // Gathers "H" from the hook and "D" from the destructor in call order, so "HD" shows that the
    // hook ran first.
    std::string events;
    int destroyed = 0;
};

// Logs into a Journal held by reference, which must outlive the object. That lets a test read the
// outcome after the object has deleted itself.
class Tracked : public RefCounted {
  public:
    explicit Tracked(Journal& j, bool throwInHook = false) : j_(j), throw_(throwInHook) {}
    ~Tracked() override {
        j_.events += "D";
        ++j_.destroyed;
    }
    void onFinalRelease() override {
        j_.events += "H";
        // Thrown after "H" is logged, so the journal shows that the hook ran even when it fails.
        if (throw_) throw std::runtime_error("hook");
    }

  private:
    Journal& j_;
    bool throw_;
};

TEST(RefCountedTest, NullObjectsGiveZero) {
    EXPECT_EQ(RefCounted::addRef(nullptr), 0);
    EXPECT_EQ(RefCounted::release(nullptr), 0);
    RefPtr<Tracked> empty;
    EXPECT_EQ(empty.addRef(), 0);
    EXPECT_EQ(empty.release(), 0);
}

// A new object starts with a count of 1 that belongs to its creator, hence 2 after addRef, then 1,
// then 0. After the last release o dangles, and only the journal may be read.
TEST(RefCountedTest, SecondReleaseDestroysOnceHookFirst) {
    Journal j;
    auto* o = new Tracked(j);
    EXPECT_EQ(o->addRef(), 2);
    EXPECT_EQ(o->release(), 1);
    EXPECT_EQ(j.destroyed, 0);
    EXPECT_EQ(o->release(), 0);
    EXPECT_EQ(j.events, "HD");
}

TEST(RefCountedTest, ThrowingHookIsAbsorbed) {
    Journal j;
    auto* o = new Tracked(j, true);
    // Starts at -1 so that the 0 below must come from a release that returned, not from one left
    // by an exception.
    int32_t r = -1;
    EXPECT_NO_THROW(r = o->release());
    EXPECT_EQ(r, 0);
    EXPECT_EQ(j.events, "HD");
}

TEST(RefCountedTest, UncountedObjectIsNeverDestroyed) {
    Journal j;
    {
        // Lives on the stack, so a delete from release would be undefined behaviour. Marking it
        // uncounted is what keeps the two releases below from trying one.
        Tracked o(j);
        o.markUncounted();
        EXPECT_EQ(o.addRef(), 0);
        EXPECT_EQ(o.release(), 0);
        EXPECT_EQ(o.release(), 0);
        o.releaseIfUnreferenced(); // a negative count is not "unreferenced"
        EXPECT_EQ(j.destroyed, 0);
        EXPECT_LT(o.refCount(), 0);

        // A holder forgets an uncounted object instead of keeping a pointer it
        // does not own.
        RefPtr<Tracked> p = RefPtr<Tracked>::share(&o);
        EXPECT_FALSE(p);
    }
    EXPECT_EQ(j.destroyed, 1); // by its own scope only
}

TEST(RefCountedTest, ReleaseIfUnreferencedLeavesHeldObjects) {
    Journal j;
    auto* o = new Tracked(j);
    // The count is 1, the creator's own, so the object counts as held and the call leaves it
    // alone.
    o->releaseIfUnreferenced();
    EXPECT_EQ(j.destroyed, 0);
    EXPECT_EQ(o->release(), 0);
    EXPECT_EQ(j.destroyed, 1);
}

TEST(RefCountedTest, RefPtrReleaseKeepsPointerWhileOthersHold) {
    Journal j;
    auto* o = new Tracked(j);
    // Takes over the creator's count without adding to it, while share adds one of its own. That
    // is why the count is 2 here and not 3.
    RefPtr<Tracked> a(o);
    RefPtr<Tracked> b = RefPtr<Tracked>::share(o);
    EXPECT_EQ(o->refCount(), 2);
    EXPECT_EQ(b.release(), 1);
    EXPECT_EQ(b.get(), o); // still pointed at, as the count stayed positive
    // Drops the pointer without a second release. The count of b was already given back above, so
    // releasing again from its destructor would take the one that a still holds.
    b.detach();
    EXPECT_EQ(a.release(), 0);
    // Reaching zero cleared the pointer, so the destructor of a does not touch the deleted object.
    EXPECT_FALSE(a);
    EXPECT_EQ(j.destroyed, 1);
}

TEST(RefCountedTest, ConcurrentCountingDestroysExactlyOnce) {
    Journal j;
    auto* o = new Tracked(j);
    // The count starts at 1 and gains one per thread, making 5. The threads give back four, so the
    // main thread's own reference remains and no thread can see zero.
    constexpr int kThreads = 4, kRounds = 10000;
    for (int i = 0; i < kThreads; ++i)
        o->addRef();
    std::atomic<int> zeros{0};
    std::thread ts[kThreads];
    for (auto& t : ts)
        t = std::thread([&] {
            for (int k = 0; k < kRounds; ++k) {
                // Each pair cancels out. If updates from two threads were lost, the object would
                // die early or the last release below would not return 0.
                o->addRef();
                o->release();
            }
            if (o->release() == 0) ++zeros;
        });
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(j.destroyed, 0);
    EXPECT_EQ(o->release(), 0);
    EXPECT_EQ(j.destroyed, 1);
    EXPECT_EQ(zeros.load(), 0);
}

TEST(HashedLockTest, StripesRepeatEvery2048Bytes) {
    // The alignment makes the offsets below whole 16-byte steps, and the extra 64 bytes leave room
    // for the lock placed at 4096. A step of 16 moves on by one stripe, and 2048 bytes, or 128
    // such steps, lead back to the same one.
    alignas(16) static unsigned char area[4096 + 64];
    auto* a = new (area) HashedLock;
    auto* b = new (area + 2048) HashedLock;
    auto* c = new (area + 16) HashedLock;
    auto* d = new (area + 4096) HashedLock;
    EXPECT_EQ(a->stripe(), b->stripe());
    EXPECT_EQ(a->stripe(), d->stripe());
    EXPECT_NE(a->stripe(), c->stripe());
    EXPECT_EQ(c->stripe(), (a->stripe() + 1) % HashedLock::kPoolSize);
    // Sharing a stripe means mutual exclusion (and re-entry for the holder).
    a->lock();
    // Shares a stripe with a, so this is a re-entry by the same thread and must not block. Both
    // unlocks are needed before the other thread can get d.
    b->lock();
    std::atomic<bool> got{false};
    std::thread t([&] {
        d->lock();
        got = true;
        d->unlock();
    });
    // Gives the thread time to reach its lock call. If it is slower than that, the check below
    // still passes, so a busy machine cannot cause a false failure.
    kernel::sleepMs(10);
    EXPECT_FALSE(got);
    b->unlock();
    a->unlock();
    t.join();
    EXPECT_TRUE(got);
}

// A thread that takes a lock, reports when it has it, and gives it back (on its
// own thread) when let go.
class Taker {
  public:
    // Copies both callables into the thread, but what they capture by reference, such as the lock,
    // must outlive the Taker.
    template <class Take, class Give>
    Taker(Take take, Give give)
        : t_([this, take, give] {
              take();
              // Set only after take has returned, so a thread still blocked on the lock reads as
              // not in.
              in_ = true;
              while (!letGo_)
                  kernel::sleepMs(1);
              give();
          }) {}
    ~Taker() { join(); }
    bool in() const { return in_; }
    // Polls about once a millisecond and returns as soon as the lock is held, so a long limit
    // costs time only when the test is failing.
    bool waitIn(int ms) {
        for (int i = 0; i < ms && !in_; ++i)
            kernel::sleepMs(1);
        return in_;
    }
    // May be called more than once, as the destructor calls it again after an explicit join. It
    // waits for take to finish too, so whatever blocks the lock must be let go first.
    void join() {
        letGo_ = true;
        if (t_.joinable()) t_.join();
    }

  private:
    // Declared before the thread so that the flags are initialised before it starts and reads
    // them.
    std::atomic<bool> in_{false}, letGo_{false};
    std::thread t_;
};

TEST(ReadWriteLockTest, WriterWaitsForTheLastReaderEvenIfNotTheFirst) {
    ReadWriteLock rw;
    std::atomic<bool> firstOut{false}, secondOut{false};
    std::thread r1([&] {
        rw.readLock();
        while (!firstOut)
            kernel::sleepMs(1);
        rw.readUnlock();
    });
    std::thread r2([&] {
        rw.readLock();
        while (!secondOut)
            kernel::sleepMs(1);
        rw.readUnlock(); // the last reader out releases the room
    });
    // Lets both readers in before the writer queues up. They then leave in a fixed order, so the
    // writer has to outwait the second one as well.
    kernel::sleepMs(10);
    Taker w([&] { rw.writeLock(); }, [&] { rw.writeUnlock(); });
    kernel::sleepMs(10);
    EXPECT_FALSE(w.in());
    firstOut = true;
    r1.join();
    kernel::sleepMs(10);
    EXPECT_FALSE(w.in());
    secondOut = true;
    r2.join();
    EXPECT_TRUE(w.waitIn(5000));
}

TEST(ReadWriteLockTest, AWaitingWriterGoesBeforeReadersThatCameAfterIt) {
    ReadWriteLock rw;
    rw.readLock();
    Taker w([&] { rw.writeLock(); }, [&] { rw.writeUnlock(); });
    kernel::sleepMs(10);
    Taker r([&] { rw.readLock(); }, [&] { rw.readUnlock(); });
    kernel::sleepMs(10);
    EXPECT_FALSE(r.in()); // queued behind the writer
    EXPECT_FALSE(w.in()); // the first reader is still inside
    // That reader may read again: the writer waits for it, so it must not wait.
    rw.readLock();
    rw.readUnlock();
    // The unlock above undid only the nested read. This one ends the outer hold and lets the
    // writer in.
    rw.readUnlock();
    EXPECT_TRUE(w.waitIn(5000));
    // The writer keeps its hold until the join below, so the queued reader cannot have passed it.
    EXPECT_FALSE(r.in());
    w.join();
    EXPECT_TRUE(r.waitIn(5000));
}

TEST(ReadWriteLockTest, NeitherAStreamOfReadersNorOfWritersStarvesTheOtherSide) {
    ReadWriteLock rw;
    std::atomic<bool> done{false};
    // Readers overlap without pause, so that some reader is always inside.
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!done) {
                ReadGuard g(rw);
                kernel::sleepMs(1);
            }
        });
    // Here take is a whole run of 20 write holds, so being in means that all of them were granted.
    // Nothing is left to give back, as the guards have already unlocked.
    Taker writers(
        [&] {
            for (int k = 0; k < 20; ++k) {
                WriteGuard g(rw);
            }
        },
        [] {});
    EXPECT_TRUE(writers.waitIn(10000));
    writers.join();
    // And writers back to back leave room for a reader between them.
    std::atomic<bool> stopWriting{false};
    std::thread writer([&] {
        while (!stopWriting) {
            WriteGuard g(rw);
            kernel::sleepMs(1);
        }
    });
    Taker reader(
        [&] {
            for (int k = 0; k < 20; ++k) {
                ReadGuard g(rw);
            }
        },
        [] {});
    EXPECT_TRUE(reader.waitIn(10000));
    reader.join();
    stopWriting = true;
    writer.join();
    // Set only at the end, so the four readers also compete while the single reader is measured
    // against the writer.
    done = true;
    for (auto& t : readers)
        t.join();
}

TEST(ReadWriteLockTest, WriterNestsReadAndWriteWhileAReaderWaits) {
    ReadWriteLock rw;
    rw.writeLock();
    Taker reader([&] { rw.readLock(); }, [&] { rw.readUnlock(); });
    kernel::sleepMs(10);
    EXPECT_FALSE(reader.in());
    // Nested takes by the holder do not block, even with a reader queued.
    rw.readLock();
    rw.writeLock();
    // A third nested take by the write holder. The three are undone in reverse order, which leaves
    // just the outer hold.
    rw.lock();
    rw.unlock();
    rw.writeUnlock();
    rw.readUnlock();
    kernel::sleepMs(10);
    EXPECT_FALSE(reader.in()); // the outer write hold still stands
    rw.writeUnlock();
    EXPECT_TRUE(reader.waitIn(5000));
}

TEST(ReadWriteLockTest, ManyReadersTogetherOneWriterAlone) {
    ReadWriteLock rw;
    std::atomic<int> inside{0}, maxInside{0}, writerOverlap{0};
    std::atomic<bool> writing{false};
    std::thread ts[6];
    for (int i = 0; i < 6; ++i)
        ts[i] = std::thread([&, i] {
            for (int k = 0; k < 300; ++k) {
                // Thread 0 is the only writer and the other five read. Each side checks under its
                // own guard for traces of the other.
                if (i == 0) {
                    WriteGuard g(rw);
                    writing = true;
                    if (inside.load() != 0) ++writerOverlap;
                    writing = false;
                } else {
                    ReadGuard g(rw);
                    if (writing) ++writerOverlap;
                    int n = ++inside;
                    int m = maxInside.load();
                    while (n > m && !maxInside.compare_exchange_weak(m, n)) {
                    }
                    // Must come before the guard ends. Otherwise a writer let in right after the
                    // unlock could still see this reader counted and report a false overlap.
                    --inside;
                }
            }
        });
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(writerOverlap.load(), 0);
}

// Two locks and a single unlock are fine here, since nothing is held or counted.
TEST(NullLockTest, DoesNothingAndIsShared) {
    NullLock& n = NullLock::instance();
    EXPECT_EQ(&n, &NullLock::instance());
    n.lock();
    n.lock();
    n.unlock();
}

class SystemEventTest : public ::testing::Test {
  protected:
    // The flags are global, so one left set would make later checks in the same process throw.
    void TearDown() override {
        stopFlag = 0;
        haltFlag = 0;
    }
};

TEST_F(SystemEventTest, ValuesFollowTheFlags) {
    // Either flag alone is enough to throw. The code is 1 in each throwing row while stop repeats
    // the stop flag, so {0, 1} expects code 1 and stop 0.
    struct Case {
        uint32_t stop, halt;
        bool throws;
        int32_t code, stopValue;
    } cases[] = {{0, 0, false, 0, 0}, {1, 1, true, 1, 1}, {0, 1, true, 1, 0}, {1, 0, true, 1, 1}};
    for (const Case& c : cases) {
        stopFlag = c.stop;
        haltFlag = c.halt;
        if (!c.throws) {
            EXPECT_NO_THROW(checkSystemEvent());
            EXPECT_FALSE(systemStopping());
            continue;
        }
        EXPECT_TRUE(systemStopping());
        try {
            checkSystemEvent();
            ADD_FAILURE() << "no throw for stop " << c.stop << " halt " << c.halt;
        } catch (const SystemEvent& e) {
            EXPECT_EQ(e.code, c.code);
            EXPECT_EQ(e.stop, c.stopValue);
        }
    }
}

TEST(EventTest, ManualResetStaysSignalledUntilReset) {
    Event e(true, false);
    EXPECT_EQ(e.wait(0), WAIT_TIMEOUT);
    EXPECT_EQ(e.wait(10), WAIT_TIMEOUT);
    e.set();
    // A second set adds nothing: the single reset below clears the signal. The waits in between do
    // not use it up.
    e.set();
    EXPECT_EQ(e.wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(e.waitFor(10), WAIT_OBJECT_0);
    EXPECT_TRUE(e.isSet());
    e.reset();
    EXPECT_EQ(e.wait(5), WAIT_TIMEOUT);
    Event initially(true, true);
    EXPECT_EQ(initially.wait(0), WAIT_OBJECT_0);
}

TEST(EventTest, AutoResetWakesOneWaiterPerSet) {
    Event e(false, true);
    EXPECT_EQ(e.wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(e.wait(5), WAIT_TIMEOUT); // consumed by the first wait

    std::atomic<int> woke{0};
    std::thread a([&] {
        if (e.wait(2000) == WAIT_OBJECT_0) ++woke;
    });
    std::thread b([&] {
        if (e.wait(2000) == WAIT_OBJECT_0) ++woke;
    });
    kernel::sleepMs(10);
    e.set();
    for (int i = 0; i < 1000 && woke.load() == 0; ++i)
        kernel::sleepMs(1);
    // Leaves time for a second waiter to wake wrongly, since the loop above ends at the first one.
    kernel::sleepMs(10);
    EXPECT_EQ(woke.load(), 1);
    // Must come within the 2000 ms of the remaining waiter, or its wait times out and the total
    // stays at 1.
    e.set();
    a.join();
    b.join();
    EXPECT_EQ(woke.load(), 2);
}

TEST(EventTest, InfiniteWaitEndsWhenSetFromAnotherThread) {
    Event e(false, false);
    std::thread t([&] {
        kernel::sleepMs(10);
        e.set();
    });
    EXPECT_EQ(e.wait(INFINITE), WAIT_OBJECT_0);
    t.join();
    EXPECT_GE(e.handle(), 0);
}

} // namespace
