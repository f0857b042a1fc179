#include "platform/kernel/EventObject.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

namespace kernel {

int pollTimeout(uint32_t ms) {
    return ms > static_cast<uint32_t>(INT_MAX) ? -1 : static_cast<int>(ms);
}

namespace {
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}
} // namespace

EventObject::EventObject(bool manualReset, bool initialState)
    : fd_(::eventfd(initialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK)), manual_(manualReset) {
    if (!fd_) throw std::system_error(errno, std::generic_category(), "eventfd");
}

// No lock: an eventfd read takes the whole counter at once, so a counter above 1
// (two racing setters) behaves as 1. Nothing touches the object after the write,
// so a waiter may destroy the event as soon as it wakes.
void EventObject::set() {
    if (readable(fd_.get())) return;
    uint64_t one = 1;
    while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void EventObject::reset() {
    uint64_t v;
    while (::read(fd_.get(), &v, sizeof v) < 0 && errno == EINTR) {
    }
}

bool EventObject::isSet() const {
    return readable(fd_.get());
}

bool EventObject::tryConsume() {
    uint64_t v;
    for (;;) {
        if (::read(fd_.get(), &v, sizeof v) == sizeof v) return true;
        if (errno != EINTR) return false;
    }
}

uint32_t EventObject::wait(uint32_t ms) {
    using clock = std::chrono::steady_clock;
    const bool forever = pollTimeout(ms) < 0;
    const auto deadline = clock::now() + std::chrono::milliseconds(forever ? 0 : ms);
    for (;;) {
        int timeout = -1;
        if (!forever) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now())
                    .count();
            timeout = left > 0 ? static_cast<int>(left) : 0;
        }
        pollfd p{fd_.get(), POLLIN, 0};
        int r = ::poll(&p, 1, timeout);
        if (r < 0) {
            if (errno == EINTR) continue;
            return kWaitTimeout;
        }
        if (r == 0) return kWaitTimeout;
        if (manual_ || tryConsume()) return kWaitObject0;
        // Another waiter took an automatic-reset signal first; wait again.
        if (!forever && timeout == 0) return kWaitTimeout;
    }
}

} // namespace kernel
