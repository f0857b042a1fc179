// The process-wide stop flags and the shutdown exception. Only the command loop
// writes the flags; every long-running thread polls them, directly or through
// checkSystemEvent, which throws SystemEvent once either is set.
#pragma once

#include <atomic>
#include <cstdint>

struct SystemEvent {
    int32_t code;
    int32_t stop;
};

extern std::atomic<uint32_t> stopFlag;
extern std::atomic<uint32_t> haltFlag;

void checkSystemEvent();
inline bool systemStopping() {
    return stopFlag.load() != 0 || haltFlag.load() != 0;
}
