/*
 * Holds the stop flags and throws for them; stopFlag wins when both are set.
 */
#include "foundation/SystemEvent.h"

std::atomic<uint32_t> stopFlag{0};
std::atomic<uint32_t> haltFlag{0};

void checkSystemEvent() {
    if (stopFlag.load() != 0) throw SystemEvent{1, 1};
    if (haltFlag.load() != 0) throw SystemEvent{1, 0};
}
