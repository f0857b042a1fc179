// Bounded helpers for the child-process tests: reading a pipe to its end and
// waiting until this process has no child at all (none running, none a zombie).
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testutil {

constexpr int kPatienceMs = 20000;

// Everything up to the end of the pipe; ok false when it did not end in time.
inline std::string readAll(int fd, bool* ok = nullptr) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    for (;;) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        end - std::chrono::steady_clock::now())
                                        .count());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, left) <= 0) {
            if (ok) *ok = false;
            return out;
        }
        char buffer[4096];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            if (ok) *ok = n == 0;
            return out;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
}

// True once no child of this process is left, reaped or not.
inline bool noChildLeft() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD)
            return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace testutil
