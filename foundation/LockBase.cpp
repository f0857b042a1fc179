#include "foundation/LockBase.h"

#include <cassert>
#include <cstdint>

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

void HashedLock::lock() { lockPool()[stripe_].lock(); }
void HashedLock::unlock() { lockPool()[stripe_].unlock(); }

void ReadWriteLock::readLock() {
    std::unique_lock<std::mutex> g(mutex_);
    const auto me = std::this_thread::get_id();
    if (writer_ == me) { // the writer reads again: a nested hold
        ++writerDepth_;
        return;
    }
    changed_.wait(g, [&] { return writer_ == std::thread::id{}; });
    ++readers_;
}

void ReadWriteLock::readUnlock() {
    std::unique_lock<std::mutex> g(mutex_);
    if (writer_ == std::this_thread::get_id()) {
        assert(writerDepth_ > 0);
        if (--writerDepth_ == 0) {
            writer_ = std::thread::id{};
            changed_.notify_all();
        }
        return;
    }
    assert(readers_ > 0);
    if (--readers_ == 0) changed_.notify_all();
}

void ReadWriteLock::writeLock() {
    std::unique_lock<std::mutex> g(mutex_);
    const auto me = std::this_thread::get_id();
    if (writer_ == me) {
        ++writerDepth_;
        return;
    }
    changed_.wait(g, [&] { return writer_ == std::thread::id{} && readers_ == 0; });
    writer_ = me;
    writerDepth_ = 1;
}

void ReadWriteLock::writeUnlock() {
    std::unique_lock<std::mutex> g(mutex_);
    assert(writer_ == std::this_thread::get_id() && writerDepth_ > 0);
    if (--writerDepth_ == 0) {
        writer_ = std::thread::id{};
        changed_.notify_all();
    }
}

NullLock& NullLock::instance() {
    static NullLock* one = new NullLock;
    return *one;
}
