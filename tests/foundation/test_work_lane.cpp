// A work lane runs handed-over tasks in order on its own thread, overlapping
// the caller's work, and never leaves a waiter hanging when it goes.
#include "foundation/WorkLane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

TEST(WorkLane, TasksRunInOrderOnTheLaneWhileTheCallerWorks) {
    WorkLane lane;
    std::vector<int> order;
    std::atomic<bool> callerDone{false};
    std::thread::id laneThread;
    auto first = lane.submit([&] {
        while (!callerDone)
            std::this_thread::yield(); // overlaps the caller
        laneThread = std::this_thread::get_id();
        order.push_back(1);
        return 7;
    });
    auto second = lane.submit([&] {
        order.push_back(2);
        return -1;
    });
    callerDone = true;
    EXPECT_EQ(first.get(), 7);
    EXPECT_EQ(second.get(), -1);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_NE(laneThread, std::this_thread::get_id());
}

TEST(WorkLane, TasksLeftAtTheEndStillRun) {
    std::future<int32_t> later;
    std::atomic<bool> release{false};
    {
        WorkLane lane;
        lane.submit([&] {
            while (!release)
                std::this_thread::yield();
            return 0;
        });
        later = lane.submit([] { return 3; });
        release = true;
    }
    EXPECT_EQ(later.get(), 3);
}
