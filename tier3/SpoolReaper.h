// Removes the spool files of messages that no holder needs any more, on a few
// threads of its own, so that a session that deleted many messages does not wait
// for the file system to free them (one directory: its removals queue behind each
// other). The rows are gone before a file is queued; a file still queued when the
// table closes is removed then, and one left by a crash is removed at the next
// start as a file that no row names.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "foundation/RefCounted.h"
#include "tier3/Envelope.h"

class SpoolReaper {
  public:
    static constexpr int kThreads = 4;

    SpoolReaper();
    ~SpoolReaper();
    SpoolReaper(const SpoolReaper&) = delete;
    SpoolReaper& operator=(const SpoolReaper&) = delete;

    // Queues the files; they are removed at once when no thread can be had.
    void remove(const std::vector<MessageId>& ids);
    // Removes everything queued and ends the threads (a later remove starts them again).
    void drain();
    // Files queued or being removed.
    size_t pending();

  private:
    class Worker;
    bool startLocked();
    // The next file for a worker; false when the worker is to end.
    bool next(MessageId& id);
    void done();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<MessageId> queue_;
    size_t busy_ = 0;
    bool stopping_ = false;
    std::vector<RefPtr<Worker>> workers_;
};
