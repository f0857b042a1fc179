/*
 * Stores the new descriptor first, then closes any old one.
 */
#include "platform/kernel/UniqueFd.h"

#include <unistd.h>

namespace kernel {

bool UniqueFd::reset(int fd) noexcept {
    const int old = fd_;
    fd_ = fd;
    return old < 0 || ::close(old) == 0;
}

} // namespace kernel
