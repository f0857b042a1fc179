// Group commit: concurrent callers share syncs, none returns before a sync
// that began after its own write has ended, and a failed sync covers nothing.
#include "platform/kernel/SyncGroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

TEST(SyncGroup, ConcurrentCallersShareSyncsAndEachIsCovered) {
    kernel::SyncGroup group;
    std::atomic<uint64_t> written{0}, durable{0};
    std::atomic<int> syncs{0};
    std::atomic<int> uncovered{0};
    auto sync = [&](uint64_t& upto) {
        upto = written.load();
        ++syncs;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        uint64_t d = durable.load();
        while (d < upto && !durable.compare_exchange_weak(d, upto)) {
        }
        return true;
    };
    std::vector<std::thread> threads;
    constexpr int kThreads = 16, kWrites = 20;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int k = 0; k < kWrites; ++k) {
                const uint64_t mine = ++written;
                EXPECT_TRUE(group.syncUpTo(mine, sync));
                if (durable.load() < mine) ++uncovered;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(uncovered.load(), 0);
    EXPECT_LT(syncs.load(), kThreads * kWrites / 2); // shared, not one each
}

TEST(SyncGroup, AFailedSyncCoversNothingAndTheNextCallTriesAgain) {
    kernel::SyncGroup group;
    bool fail = true;
    int calls = 0;
    auto sync = [&](uint64_t& upto) {
        upto = 5;
        ++calls;
        return !fail;
    };
    EXPECT_FALSE(group.syncUpTo(3, sync));
    fail = false;
    EXPECT_TRUE(group.syncUpTo(3, sync));
    EXPECT_TRUE(group.syncUpTo(5, sync)); // covered by the last sync
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(group.syncUpTo(6, [&](uint64_t& upto) {
        upto = 6;
        ++calls;
        return true;
    }));
    EXPECT_EQ(calls, 3);
}

} // namespace
