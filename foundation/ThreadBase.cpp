#include "foundation/ThreadBase.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/Trace.h"

struct ThreadOwnerTracker {
    std::mutex mutex;
    std::condition_variable changed;
    int32_t members = 0;
    int32_t holders = 0; // threads that hold a reference on the owner

    void setMembers(int32_t n) {
        std::lock_guard<std::mutex> g(mutex);
        members = n;
        changed.notify_all();
    }
    void addHolder() {
        std::lock_guard<std::mutex> g(mutex);
        ++holders;
    }
    void dropHolder() {
        std::lock_guard<std::mutex> g(mutex);
        --holders;
        changed.notify_all();
    }
};

// ---------------------------------------------------------------- ThreadBase

ThreadBase::ThreadBase() = default;

ThreadBase::~ThreadBase() {
    // A thread object normally leaves its owners in its final release; one that is
    // destroyed otherwise (never counted) must not leave owners pointing at it.
    notifyOwners();
}

kernel::ThreadHandle ThreadBase::start(ThreadOwner* owner) {
    if (running()) return 0; // one operating-system thread per object at a time
    addRef();                // the running thread's reference
    if (owner && !owner->add(this)) {
        release();
        return 0;
    }
    ended_->reset();
    kernel::ThreadHandle h = 0;
    if (!kernel::startThread(&ThreadBase::threadEntry, this, &h)) {
        ended_->set();
        if (owner) owner->removeAndDetach(this);
        release();
        return 0;
    }
    handle_.store(h);
    return h;
}

void ThreadBase::threadEntry(void* object) {
    if (!object) return;
    auto* self = static_cast<ThreadBase*>(object);
    Trackers trackers;
    self->endingTrackers_ = &trackers;
    self->threadMain();
    self->endingTrackers_ = nullptr;
    // The thread has ended only once its reference is gone: that release may run
    // the destructors, and a waiter must not let the process end under them.
    std::shared_ptr<Event> ended = self->ended_;
    self->release();
    for (auto& t : trackers)
        t->dropHolder();
    ended->set();
}

void ThreadBase::threadMain() {
    threadId_.store(kernel::currentThreadId());
    auto step = [](auto&& f) {
        try {
            f();
        } catch (...) {
            Trace(TraceCategory::Fatal, TraceLevel::Fatal, "%s", kFatalExceptionText);
        }
    };
    step([this] { preRun(); });
    step([this] { run(); });
    step([this] { postRun(); });
    step([this] { notifyOwners(); });
}

void ThreadBase::requestStop() {
    stopRequested_.store(true);
}
kernel::ThreadHandle ThreadBase::handle() const {
    return handle_.load();
}
uint32_t ThreadBase::threadId() const {
    return threadId_.load();
}
bool ThreadBase::stopRequested() const {
    return stopRequested_.load();
}
void ThreadBase::clearHandle() {
    handle_.store(0);
}

bool ThreadBase::waitForEnd(uint32_t ms) {
    return ended_->wait(ms) == WAIT_OBJECT_0;
}

int32_t ThreadBase::ownerCount() const {
    LockGuard g(ownersLock_);
    return ownerCount_;
}

bool ThreadBase::addOwner(ThreadOwner* owner) {
    if (!owner) return false;
    LockGuard g(ownersLock_);
    if (owners_.count(owner)) return false;
    ++ownerCount_;
    owner->addRef();
    owner->tracker_->addHolder();
    owners_.emplace(owner, owner->tracker_);
    onOwnerAdded(owner);
    return true;
}

bool ThreadBase::removeOwner(ThreadOwner* owner) {
    if (!owner) return false;
    std::shared_ptr<ThreadOwnerTracker> tracker;
    {
        LockGuard g(ownersLock_);
        auto it = owners_.find(owner);
        if (it == owners_.end()) return false;
        onOwnerRemoved(owner);
        --ownerCount_;
        tracker = std::move(it->second);
        owners_.erase(it);
    }
    owner->release();
    tracker->dropHolder(); // the last touch of this owner
    return true;
}

void ThreadBase::notifyOwners() {
    std::map<ThreadOwner*, std::shared_ptr<ThreadOwnerTracker>> taken;
    {
        LockGuard g(ownersLock_);
        taken.swap(owners_);
        ownerCount_ = 0;
    }
    // Outside our lock: owner first, then thread, everywhere.
    for (auto& [owner, tracker] : taken) {
        onOwnerRemoved(owner);
        owner->remove(this);
        owner->release();
        // On the ending thread the owner hears of it after the thread's last release.
        if (endingTrackers_)
            endingTrackers_->push_back(std::move(tracker));
        else
            tracker->dropHolder();
    }
}

// ---------------------------------------------------------------- ThreadOwner

ThreadOwner::ThreadOwner() : tracker_(std::make_shared<ThreadOwnerTracker>()) {}

ThreadOwner::~ThreadOwner() {
    clear();
}

void ThreadOwner::noteCountLocked() {
    tracker_->setMembers(memberCount_);
}

bool ThreadOwner::add(ThreadBase* thread) {
    if (!thread || isClosing()) return false;
    thread->addRef();
    bool joined = false;
    {
        LockGuard g(lock_);
        // Tested again under the lock: a thread that joins during a stop is
        // either asked to stop by stopAll or refused here.
        if (!isClosing() && !members_.count(thread)) {
            thread->addOwner(this);
            members_.insert(thread);
            ++memberCount_;
            noteCountLocked();
            onAdded(thread);
            joined = true;
        }
    }
    if (!joined) thread->release();
    return joined;
}

bool ThreadOwner::remove(ThreadBase* thread) {
    return doRemove(thread);
}

bool ThreadOwner::doRemove(ThreadBase* thread) {
    if (!thread) return false;
    {
        LockGuard g(lock_);
        auto it = members_.find(thread);
        if (it == members_.end()) return false;
        members_.erase(it);
        --memberCount_;
        onRemoved(thread);
        noteCountLocked();
    }
    // Outside the lock: a last release runs the thread's destructor, which must
    // not run under an owner's lock. A waiter of waitEmpty cannot take the owner
    // away meanwhile when the thread itself still holds it (it does while it ends).
    thread->release();
    return true;
}

bool ThreadOwner::removeAndDetach(ThreadBase* thread) {
    if (!thread) return false;
    thread->addRef();
    bool removed = doRemove(thread);
    if (removed) thread->removeOwner(this);
    thread->release();
    return removed;
}

void ThreadOwner::stopAll() {
    closing_.store(true);
    LockGuard g(lock_);
    for (ThreadBase* t : members_)
        t->requestStop();
}

bool ThreadOwner::isClosing() const {
    return closing_.load();
}
void ThreadOwner::lock() {
    lock_.lock();
}
void ThreadOwner::unlock() {
    lock_.unlock();
}

void ThreadOwner::clear() {
    std::set<ThreadBase*> taken;
    {
        LockGuard g(lock_);
        taken.swap(members_);
        for (ThreadBase* t : taken) {
            --memberCount_;
            t->removeOwner(this);
            onRemoved(t);
        }
        memberCount_ = 0;
        noteCountLocked();
    }
    for (ThreadBase* t : taken)
        t->release();
}

int32_t ThreadOwner::memberCount() const {
    LockGuard g(lock_);
    return memberCount_;
}

bool ThreadOwner::waitEmpty(uint32_t ms) {
    ThreadOwnerTracker& t = *tracker_;
    std::unique_lock<std::mutex> g(t.mutex);
    auto done = [&] { return t.members == 0 && t.holders == 0; };
    if (ms == INFINITE) {
        t.changed.wait(g, done);
        return true;
    }
    return t.changed.wait_for(g, std::chrono::milliseconds(ms), done);
}

// ---------------------------------------------------------- BoundedThreadOwner

BoundedThreadOwner::BoundedThreadOwner(int32_t limit) : limit_(limit < 1 ? 1 : limit) {}

bool BoundedThreadOwner::add(ThreadBase* thread) {
    if (!thread || isClosing()) return false;
    bool took = acquireSlot();
    if (!took || isClosing()) {
        if (took) releaseSlot();
        return false;
    }
    if (!ThreadOwner::add(thread)) {
        releaseSlot();
        return false;
    }
    return true;
}

bool BoundedThreadOwner::acquireSlot() {
    if (isClosing()) return false;
    LockGuard g(slotLock_);
    while (active_ >= limit_) {
        // Tested under the slot lock, which stopAll takes after setting the flag:
        // either we see the stop here or its wake-up comes after our reset.
        if (isClosing()) return false;
        room_.reset();
        slotLock_.unlock();
        room_.wait(INFINITE);
        slotLock_.lock();
        if (isClosing()) return false;
    }
    ++active_;
    updateRoomLocked();
    return true;
}

void BoundedThreadOwner::releaseSlot() {
    LockGuard g(slotLock_);
    if (active_ > 0) --active_;
    updateRoomLocked();
}

void BoundedThreadOwner::setLimit(int32_t n) {
    LockGuard g(slotLock_);
    limit_ = n < 1 ? 1 : n;
    updateRoomLocked();
}

void BoundedThreadOwner::updateRoomLocked() {
    if (active_ < limit_ || isClosing())
        room_.set();
    else
        room_.reset();
}

void BoundedThreadOwner::stopAll() {
    ThreadOwner::stopAll();
    LockGuard g(slotLock_);
    room_.set();
}

int32_t BoundedThreadOwner::active() const {
    LockGuard g(slotLock_);
    return active_;
}

int32_t BoundedThreadOwner::limit() const {
    LockGuard g(slotLock_);
    return limit_;
}
