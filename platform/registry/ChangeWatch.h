// Change notification for open keys. Each open key has a KeyChanges record that
// is watched from the moment the key is opened: one process-wide inotify
// descriptor with one watch per key directory, read by one notifier thread, counts
// every change; when inotify cannot watch a key, its directory is polled instead.
// Nothing here fails loudly: a key that cannot be watched at all is polled.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/UniqueFd.h"

namespace kernel {
class EventObject;
}

namespace registry {

// Identifies the calling thread (never 0).
uint64_t currentThreadTag();

class KeyChanges {
  public:
    // Starts watching the directory (or, for a file, polling it).
    explicit KeyChanges(std::string path, bool pollOnly = false);
    ~KeyChanges();
    KeyChanges(const KeyChanges&) = delete;
    KeyChanges& operator=(const KeyChanges&) = delete;

    // Blocks until a change that this thread did not make itself before the call;
    // false when the key was deleted before the call.
    bool waitForChange();
    // Sets the event at once when such a change is pending, else on the next change.
    // False when the key was deleted before the call.
    bool arm(kernel::EventObject* event);
    void disarm(kernel::EventObject* event);
    // Signals every armed event (the key is being closed).
    void closeAll();

    // Before a write through this key's handle: the temporary file name that the
    // write will rename, so that the change can be told as this thread's own.
    void noteOwnWrite(const std::string& tempName);
    // After a failed write: forget it again.
    void forgetOwnWrite(const std::string& tempName);

    bool polled() const { return polled_; }
    const std::string& path() const { return path_; }

  private:
    friend class ChangeNotifier;
    // Records one change; origin 0 wakes every waiter, else every waiter but that thread.
    void addChangeLocked(uint64_t origin);
    bool pendingForLocked(uint64_t self) const;
    void consumeLocked();
    // Polling: a fingerprint of the directory or file.
    std::string fingerprint() const;
    bool pollOnceLocked();
    // Marks the key deleted when its directory has been removed.
    void checkGoneLocked();

    const std::string path_;
    bool polled_ = false;
    bool fileOnly_ = false;
    int wd_ = -1;
    kernel::UniqueFd selfFd_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    uint32_t foreign_ = 0;
    std::map<uint64_t, uint32_t> own_; // changes per thread that made them before waiting
    std::vector<uint64_t> syncWaiters_;
    std::vector<std::pair<kernel::EventObject*, uint64_t>> armed_;
    bool deleted_ = false;
    bool deletedSeen_ = false;
    bool closed_ = false;
    std::string baseline_;
};

} // namespace registry
