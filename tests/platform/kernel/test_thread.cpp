#include <atomic>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include "platform/kernel/Thread.h"

namespace {

struct Probe {
    std::atomic<uint32_t> tid{0};
    std::atomic<size_t> stack{0};
    std::atomic<bool> done{false};
};

void probe(void* arg) {
    auto* p = static_cast<Probe*>(arg);
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    p->stack = size;
    p->tid = kernel::currentThreadId();
    p->done = true;
}

TEST(KernelThread, RunsOnItsOwnThreadWithTheLargeStack) {
    Probe p;
    kernel::ThreadHandle h = 0;
    ASSERT_TRUE(kernel::startThread(probe, &p, &h));
    EXPECT_NE(h, 0u);
    ASSERT_TRUE(kernel::waitForAllThreads(5000));
    EXPECT_TRUE(p.done);
    EXPECT_GE(p.stack.load(), kernel::kThreadStackSize);
    EXPECT_NE(p.tid.load(), 0u);
    EXPECT_NE(p.tid.load(), kernel::currentThreadId());
    EXPECT_EQ(kernel::currentThreadId(), static_cast<uint32_t>(::getpid())); // main thread
    EXPECT_EQ(kernel::liveThreadCount(), 0u);
}

TEST(KernelThread, NullFunctionIsRefused) {
    kernel::ThreadHandle h = 7;
    EXPECT_FALSE(kernel::startThread(nullptr, nullptr, &h));
    EXPECT_EQ(h, 0u);
}

void blockUntil(void* arg) {
    auto* go = static_cast<std::atomic<bool>*>(arg);
    while (!go->load())
        kernel::sleepMs(1);
}

TEST(KernelThread, LiveCountBoundsTheWait) {
    std::atomic<bool> go{false};
    ASSERT_TRUE(kernel::startThread(blockUntil, &go));
    ASSERT_TRUE(kernel::startThread(blockUntil, &go));
    EXPECT_EQ(kernel::liveThreadCount(), 2u);
    EXPECT_FALSE(kernel::waitForAllThreads(20));
    go = true;
    EXPECT_TRUE(kernel::waitForAllThreads(5000));
    EXPECT_EQ(kernel::liveThreadCount(), 0u);
}

} // namespace
