/*
 * Starts detached threads and counts them, so that the program can wait for their end without
 * joining them. startThread() passes function and argument in a heap block that trampoline()
 * frees; both change the shared count under its mutex, and reaching zero wakes
 * waitForAllThreads().
 */
#include "platform/kernel/Thread.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <new>
#include <pthread.h>
#include <unistd.h>

static_assert(sizeof(pthread_t) <= sizeof(kernel::ThreadHandle));

namespace kernel {

namespace {

// Counts threads between their start and the return of their function. Built on
// first use and never destroyed, so that threads ending late find it intact.
struct LiveThreads {
    std::mutex mutex;
    std::condition_variable none;
    uint32_t count = 0;
};

LiveThreads& live() {
    static LiveThreads* one = new LiveThreads;
    return *one;
}

struct StartBlock {
    ThreadFunction fn;
    void* arg;
};

void* trampoline(void* p) {
    StartBlock block = *static_cast<StartBlock*>(p);
    // The block is copied and freed first, so it is not held while fn runs.
    delete static_cast<StartBlock*>(p);
    block.fn(block.arg);
    LiveThreads& l = live();
    std::lock_guard<std::mutex> g(l.mutex);
    if (--l.count == 0) l.none.notify_all();
    return nullptr;
}

} // namespace

bool startThread(ThreadFunction fn, void* arg, ThreadHandle* handle) {
    if (handle) *handle = 0;
    if (!fn) return false;
    auto* block = new (std::nothrow) StartBlock{fn, arg};
    if (!block) return false;

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete block;
        return false;
    }
    pthread_attr_setstacksize(&attr, kThreadStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);

    LiveThreads& l = live();
    {
        std::lock_guard<std::mutex> g(l.mutex);
        // Counted before creation: a short thread could otherwise finish first and take the count
        // from 0 to 4294967295.
        ++l.count;
    }
    pthread_t t{};
    int rc = pthread_create(&t, &attr, trampoline, block);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No trampoline ran, so the block and the count are still this function's to undo.
        delete block;
        std::lock_guard<std::mutex> g(l.mutex);
        if (--l.count == 0) l.none.notify_all();
        return false;
    }
    if (handle) {
        ThreadHandle h = 0;
        // pthread_t is opaque, so its bytes are copied; a result of 0 is stored as 1, because 0
        // means no thread.
        __builtin_memcpy(&h, &t, sizeof t);
        *handle = h != 0 ? h : 1;
    }
    return true;
}

uint32_t currentThreadId() {
    return static_cast<uint32_t>(::gettid());
}

void sleepMs(uint32_t ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // An interrupted nanosleep leaves the remaining time in ts, so the retry sleeps just for the
    // rest.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

uint32_t liveThreadCount() {
    LiveThreads& l = live();
    std::lock_guard<std::mutex> g(l.mutex);
    return l.count;
}

bool waitForAllThreads(uint32_t ms) {
    LiveThreads& l = live();
    std::unique_lock<std::mutex> g(l.mutex);
    return l.none.wait_for(g, std::chrono::milliseconds(ms), [&] { return l.count == 0; });
}

} // namespace kernel
