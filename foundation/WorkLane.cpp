/*
 * Passes tasks from callers to a single worker through a queue guarded by one mutex. submit starts
 * the worker when there is none, and next feeds its loop. stop raises a flag under which the
 * worker drains the queue and ends; restart must clear that flag before tasks are queued again.
 */
#include "foundation/WorkLane.h"

#include "foundation/ThreadBase.h"

namespace {
constexpr uint32_t kEndWaitMs = 10000;
}

class WorkLane::Worker : public ThreadBase {
  public:
    explicit Worker(WorkLane& lane) : lane_(lane) {}
    void run() override {
        std::packaged_task<int32_t()> task;
        while (lane_.next(task))
            task();
    }

  private:
    WorkLane& lane_;
};

WorkLane::WorkLane() = default;

WorkLane::~WorkLane() {
    stop();
}

void WorkLane::stop() {
    RefPtr<Worker> worker;
    {
        std::lock_guard<std::mutex> g(mutex_);
        stopping_ = true;
        worker = std::move(worker_);
        changed_.notify_all();
    }
    // Waits without the mutex, which next needs to take the remaining tasks; holding it here would
    // stall the worker until the timeout.
    if (worker) worker->waitForEnd(kEndWaitMs);
    // Whatever the thread did not reach still runs, so that no waiter hangs.
    std::deque<std::packaged_task<int32_t()>> left;
    {
        std::lock_guard<std::mutex> g(mutex_);
        left.swap(queue_);
    }
    for (auto& task : left)
        task();
}

void WorkLane::restart() {
    std::lock_guard<std::mutex> g(mutex_);
    stopping_ = false;
}

std::future<int32_t> WorkLane::submit(std::function<int32_t()> task) {
    std::packaged_task<int32_t()> packaged(std::move(task));
    std::future<int32_t> result = packaged.get_future();
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (!stopping_ && !worker_) {
            RefPtr<Worker> w(new Worker(*this));
            // When start returns 0, worker_ stays empty: this task runs in the caller and the next
            // submit tries again.
            if (w->start(nullptr) != 0) worker_ = std::move(w);
        }
        if (!stopping_ && worker_) {
            queue_.push_back(std::move(packaged));
            changed_.notify_one();
            return result;
        }
    }
    packaged();
    return result;
}

bool WorkLane::next(std::packaged_task<int32_t()>& task) {
    std::unique_lock<std::mutex> g(mutex_);
    changed_.wait(g, [&] { return !queue_.empty() || stopping_; });
    // The queue is tested, not the flag, so tasks queued before a stop are still handed out.
    if (queue_.empty()) return false;
    task = std::move(queue_.front());
    queue_.pop_front();
    return true;
}
