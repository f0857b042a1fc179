// Operating-system threads for the thread classes above: detached pthreads with a
// 256 KiB stack, the caller's 32-bit thread id (gettid) and millisecond sleeps.
// A thread that cannot be created is reported as a false result, never thrown.
// Scheduling priority is left alone: the design runs every server thread at the
// lowest priority, which on Linux would only lower them against other processes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kernel {

// Wide enough for a pthread_t; 0 means "no thread".
using ThreadHandle = uint64_t;

// 8 KiB cannot hold C++ frames or the resolver here.
constexpr size_t kThreadStackSize = 256 * 1024;

using ThreadFunction = void (*)(void* arg);

// Starts fn(arg) on a new detached thread; stores its handle in *handle (if given).
// False when the thread could not be created: fn is then never called.
bool startThread(ThreadFunction fn, void* arg, ThreadHandle* handle = nullptr);

// Id of the calling thread as the kernel reports it (gettid).
uint32_t currentThreadId();

void sleepMs(uint32_t ms);

// Threads started by startThread that have not yet returned from their function.
uint32_t liveThreadCount();
// Waits up to ms for every such thread to finish; true when none is left.
// Called at the end of main so that no thread runs while statics are destroyed.
bool waitForAllThreads(uint32_t ms);

} // namespace kernel
