#include "foundation/LockBase.h"

#include <cassert>
#include <cstdint>
#include <vector>

namespace {
// Built on first use and never destroyed, so that objects living past the end of
// main can still count references.
CriticalLock* lockPool() {
    static CriticalLock* pool = new CriticalLock[HashedLock::kPoolSize];
    return pool;
}
// Make sure the pool exists before main runs.
[[maybe_unused]] CriticalLock* const kPoolAtStart = lockPool();
} // namespace

HashedLock::HashedLock()
    : stripe_(static_cast<uint32_t>((reinterpret_cast<uintptr_t>(this) >> 4) % kPoolSize)) {}

void HashedLock::lock() {
    lockPool()[stripe_].lock();
}
void HashedLock::unlock() {
    lockPool()[stripe_].unlock();
}

namespace {
// The read locks this thread holds, so that a reader reading again does not
// queue behind a waiting writer (which waits for it: a deadlock).
struct HeldRead {
    const ReadWriteLock* lock;
    int32_t depth;
};
thread_local std::vector<HeldRead> heldReads;

HeldRead* heldRead(const ReadWriteLock* lock) {
    for (HeldRead& h : heldReads)
        if (h.lock == lock) return &h;
    return nullptr;
}
} // namespace

void ReadWriteLock::readLock() {
    std::unique_lock<std::mutex> g(mutex_);
    const auto me = std::this_thread::get_id();
    if (writer_ == me) { // the writer reads again: a nested hold
        ++writerDepth_;
        return;
    }
    HeldRead* held = heldRead(this);
    ++readersWaiting_;
    changed_.wait(g, [&] {
        return writer_ == std::thread::id{} && (held || writersWaiting_ == 0 || readersTurn_);
    });
    if (--readersWaiting_ == 0) readersTurn_ = false;
    ++readers_;
    if (held)
        ++held->depth;
    else
        heldReads.push_back({this, 1});
}

void ReadWriteLock::readUnlock() {
    std::unique_lock<std::mutex> g(mutex_);
    if (writer_ == std::this_thread::get_id()) {
        assert(writerDepth_ > 0);
        if (--writerDepth_ == 0) {
            writer_ = std::thread::id{};
            if (readersWaiting_ > 0) readersTurn_ = true;
            changed_.notify_all();
        }
        return;
    }
    assert(readers_ > 0);
    // Another thread may release the room; then this one holds nothing to forget.
    if (HeldRead* held = heldRead(this); held && --held->depth == 0) {
        *held = heldReads.back();
        heldReads.pop_back();
    }
    if (--readers_ == 0) changed_.notify_all();
}

void ReadWriteLock::writeLock() {
    std::unique_lock<std::mutex> g(mutex_);
    const auto me = std::this_thread::get_id();
    if (writer_ == me) {
        ++writerDepth_;
        return;
    }
    ++writersWaiting_;
    changed_.wait(g,
                  [&] { return writer_ == std::thread::id{} && readers_ == 0 && !readersTurn_; });
    --writersWaiting_;
    writer_ = me;
    writerDepth_ = 1;
}

void ReadWriteLock::writeUnlock() {
    std::unique_lock<std::mutex> g(mutex_);
    assert(writer_ == std::this_thread::get_id() && writerDepth_ > 0);
    if (--writerDepth_ == 0) {
        writer_ = std::thread::id{};
        if (readersWaiting_ > 0) readersTurn_ = true;
        changed_.notify_all();
    }
}

NullLock& NullLock::instance() {
    static NullLock* one = new NullLock;
    return *one;
}
