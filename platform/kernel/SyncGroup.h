// Group commit: callers that each need their writes on the disk share the
// syncs. A caller names the write it needs covered (a number from its own
// counter); when no sync is under way it runs one itself, which reports how far
// it covered; otherwise it waits for the running one and looks again. A failed
// sync covers nothing: the next caller tries again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace kernel {

class SyncGroup {
  public:
    // sync(upto) makes every write numbered up to upto durable; it sets upto
    // before it begins and returns false on failure.
    using Sync = std::function<bool(uint64_t& upto)>;

    // True once a sync that covers write number target has ended.
    bool syncUpTo(uint64_t target, const Sync& sync);

  private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool running_ = false;
    uint64_t synced_ = 0;
};

} // namespace kernel
