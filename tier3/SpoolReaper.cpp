/*
 * Keeps a locked queue of message ids whose files a few worker threads delete, so that remove
 * normally costs its caller only the queueing. The first remove that needs workers starts them;
 * each loops through next, deleteEml and done, and deletes without holding the mutex. One
 * condition variable announces new work, finished work and stopping. drain ends the workers and
 * deletes what they left.
 */
#include "tier3/SpoolReaper.h"

#include "foundation/ThreadBase.h"

namespace {
constexpr uint32_t kEndWaitMs = 10000;
}

class SpoolReaper::Worker : public ThreadBase {
  public:
    explicit Worker(SpoolReaper& reaper) : reaper_(reaper) {}
    void run() override {
        MessageId id;
        while (reaper_.next(id)) {
            id.deleteEml();
            reaper_.done();
        }
    }

  private:
    SpoolReaper& reaper_;
};

SpoolReaper::SpoolReaper() = default;

SpoolReaper::~SpoolReaper() {
    drain();
}

bool SpoolReaper::startLocked() {
    if (!workers_.empty()) return true;
    stopping_ = false;
    // Fewer workers than kThreads will do: if the third start fails, two serve the queue.
    for (int i = 0; i < kThreads; ++i) {
        RefPtr<Worker> w(new Worker(*this));
        if (w->start(nullptr) == 0) break;
        workers_.push_back(std::move(w));
    }
    return !workers_.empty();
}

void SpoolReaper::remove(const std::vector<MessageId>& ids) {
    if (ids.empty()) return;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (startLocked()) {
            queue_.insert(queue_.end(), ids.begin(), ids.end());
            changed_.notify_all();
            return;
        }
    }
    for (const MessageId& id : ids)
        id.deleteEml();
}

bool SpoolReaper::next(MessageId& id) {
    std::unique_lock<std::mutex> g(mutex_);
    changed_.wait(g, [&] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) return false; // stopping, and nothing left to do
    id = queue_.front();
    queue_.pop_front();
    // Raised under the same lock as the pop, so pending counts the file throughout.
    ++busy_;
    return true;
}

void SpoolReaper::done() {
    std::lock_guard<std::mutex> g(mutex_);
    --busy_;
    changed_.notify_all();
}

size_t SpoolReaper::pending() {
    std::lock_guard<std::mutex> g(mutex_);
    return queue_.size() + busy_;
}

void SpoolReaper::drain() {
    std::vector<RefPtr<Worker>> workers;
    {
        std::lock_guard<std::mutex> g(mutex_);
        stopping_ = true;
        // Taken out of the member so that the wait below runs without mutex_, which next and done
        // need.
        workers.swap(workers_);
        changed_.notify_all();
    }
    // The workers empty the queue before they end.
    for (auto& w : workers)
        w->waitForEnd(kEndWaitMs);
    std::deque<MessageId> left;
    {
        std::lock_guard<std::mutex> g(mutex_);
        left.swap(queue_);
    }
    for (const MessageId& id : left)
        id.deleteEml();
}
