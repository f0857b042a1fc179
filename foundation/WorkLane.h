// One background thread that runs handed-over tasks in order, so that a caller
// can overlap a wait of its own (a disk sync) with another one. A task that
// cannot be handed over (no thread, or the lane stopping) runs in the caller.
// stop (or the destructor) runs what is left and joins the thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>

#include "foundation/RefCounted.h"

class WorkLane {
  public:
    WorkLane();
    ~WorkLane();
    WorkLane(const WorkLane&) = delete;
    WorkLane& operator=(const WorkLane&) = delete;

    std::future<int32_t> submit(std::function<int32_t()> task);
    // Runs what is handed over and ends the thread; later tasks run in their callers
    // until the next submit after a restart() (the process's threads must all end
    // before it does).
    void stop();
    void restart();

  private:
    class Worker;
    bool next(std::packaged_task<int32_t()>& task);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::packaged_task<int32_t()>> queue_;
    bool stopping_ = false;
    RefPtr<Worker> worker_;
};
