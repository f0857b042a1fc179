/*
 * Runs one sync at a time with the mutex released, so that later callers can queue on done_; each
 * rechecks synced_ on waking and may run the next.
 */
#include "platform/kernel/SyncGroup.h"

#include <algorithm>

namespace kernel {

bool SyncGroup::syncUpTo(uint64_t target, const Sync& sync) {
    std::unique_lock<std::mutex> l(mutex_);
    for (;;) {
        if (synced_ >= target) return true;
        if (!running_) break;
        done_.wait(l);
    }
    running_ = true;
    l.unlock();
    uint64_t upto = 0;
    const bool ok = sync(upto);
    l.lock();
    running_ = false;
    if (ok) synced_ = std::max(synced_, upto);
    l.unlock();
    done_.notify_all();
    return ok && upto >= target;
}

} // namespace kernel
