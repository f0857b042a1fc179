// Every server thread is a ThreadBase: reference counted, its hooks run under
// catch-all handlers (an escaping exception is traced, never ends the process), and
// it belongs to ThreadOwners that track the running threads of a service and ask
// them to stop. A BoundedThreadOwner caps its members; adding waits for a place.
// A thread that cannot be created gives handle 0. Stopping is stopAll, then a
// bounded waitEmpty (owner) or waitForEnd (thread): nothing is joined for ever.
// Lock order: an owner's lock, then a member's owners lock; never the reverse.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "foundation/Event.h"
#include "foundation/LockBase.h"
#include "foundation/RefCounted.h"
#include "platform/kernel/Thread.h"

class ThreadOwner;
// Counts an owner's members and the threads that still hold it; lives apart from
// the owner so that a thread's last touch of it (the release) can be waited for.
struct ThreadOwnerTracker;

class ThreadBase : public RefCounted {
  public:
    // Traced (category 255, level 255) for an exception escaping any step of a thread.
    static constexpr const char* kFatalExceptionText = "Fatal exception: preRun()";

    ThreadBase();
    ~ThreadBase() override;

    // Tells the owners that the thread left (finds none after a normal end).
    void onFinalRelease() override { notifyOwners(); }

    // Joins owner (may be null) and starts the thread; 0 when it was not started
    // (owner closing, thread already running, or creation failed).
    virtual kernel::ThreadHandle start(ThreadOwner* owner);
    // The thread's work. It polls stopRequested() and the process stop flags.
    virtual void run() = 0;
    virtual void requestStop();
    virtual kernel::ThreadHandle handle() const;
    virtual uint32_t threadId() const;
    virtual bool stopRequested() const;
    virtual bool addOwner(ThreadOwner* owner);
    virtual bool removeOwner(ThreadOwner* owner);
    virtual void preRun() {}
    virtual void postRun() {}
    virtual void threadMain();
    virtual void clearHandle();
    virtual void notifyOwners();
    virtual void onOwnerAdded(ThreadOwner*) {}
    virtual void onOwnerRemoved(ThreadOwner*) {}

    // True once the thread has done its last action, the release of its own
    // reference included (at once for a thread that is not running). The caller
    // holds a reference while it waits.
    bool waitForEnd(uint32_t ms);
    bool running() const { return !ended_->isSet(); }
    int32_t ownerCount() const;

  private:
    using Trackers = std::vector<std::shared_ptr<ThreadOwnerTracker>>;
    static void threadEntry(void* object);

    std::atomic<kernel::ThreadHandle> handle_{0};
    std::atomic<uint32_t> threadId_{0};
    mutable CriticalLock ownersLock_;
    int32_t ownerCount_ = 0;
    std::map<ThreadOwner*, std::shared_ptr<ThreadOwnerTracker>> owners_;
    std::atomic<bool> stopRequested_{false};
    // Signalled while not running. Shared, so that the running thread can signal
    // it after its last release, which may destroy this object.
    std::shared_ptr<Event> ended_ = std::make_shared<Event>(true, true);
    // While the thread ends: the owners' trackers, told only after that release.
    Trackers* endingTrackers_ = nullptr;
};

class ThreadOwner : public RefCounted {
  public:
    ThreadOwner();
    // Members still present are let go (a stand-alone owner has none left by then).
    ~ThreadOwner() override;

    void onFinalRelease() override { clear(); }
    virtual void clear();
    // True when the thread joined (it is then held by one reference).
    virtual bool add(ThreadBase* thread);
    virtual bool remove(ThreadBase* thread);
    virtual bool removeAndDetach(ThreadBase* thread);
    // Closes the owner for good and asks every member to stop; does not wait.
    virtual void stopAll();
    virtual bool isClosing() const;
    virtual void lock();
    virtual void unlock();
    virtual void readLock() { lock(); }
    virtual void readUnlock() { unlock(); }
    virtual void writeLock() { lock(); }
    virtual void writeUnlock() { unlock(); }
    virtual bool doRemove(ThreadBase* thread);
    virtual void onAdded(ThreadBase*) {}
    virtual void onRemoved(ThreadBase*) {}

    int32_t memberCount() const;
    // Waits up to ms until no member is left and no thread holds the owner any
    // more; true when that is so. After it the owner may be destroyed.
    bool waitEmpty(uint32_t ms);

  private:
    friend class ThreadOwnerIterator;
    friend class ThreadBase;
    void noteCountLocked();

    mutable CriticalLock lock_;
    std::atomic<bool> closing_{false};
    int32_t memberCount_ = 0;
    std::set<ThreadBase*> members_;
    std::shared_ptr<ThreadOwnerTracker> tracker_;
};

// An owner with a capacity: adding waits (without limit) for a free place, and a
// stop wakes every waiting adder, which then gives false. A limit below 1 is 1.
class BoundedThreadOwner : public ThreadOwner {
  public:
    explicit BoundedThreadOwner(int32_t limit);

    bool add(ThreadBase* thread) override;
    void stopAll() override;
    void onRemoved(ThreadBase*) override { releaseSlot(); }
    virtual void setLimit(int32_t n);
    // True when a place was taken; false when the owner closed first.
    virtual bool acquireSlot();
    virtual void releaseSlot();

    int32_t active() const;
    int32_t limit() const;

  private:
    void updateRoomLocked();

    Event room_{true, false}; // signalled while a place is free or the owner closes
    mutable CriticalLock slotLock_;
    int32_t active_ = 0;
    int32_t limit_;
};

// Walks one owner's members in address order. It takes no lock: hold the owner's
// lock for a stable view.
class ThreadOwnerIterator {
  public:
    explicit ThreadOwnerIterator(ThreadOwner& owner)
        : owner_(owner), pos_(owner.members_.begin()) {}
    bool atEnd() const { return pos_ == owner_.members_.end(); }
    ThreadBase* current() const { return atEnd() ? nullptr : *pos_; }
    void next() {
        if (!atEnd()) ++pos_;
    }

  private:
    ThreadOwner& owner_;
    std::set<ThreadBase*>::const_iterator pos_;
};
