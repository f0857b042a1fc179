// The client side of a fuzzed session: sends the input on its end of a socket
// pair, ends its sending, and keeps what the server writes until it closes.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

inline std::thread feedAndDrain(int fd, const uint8_t* data, size_t size, std::string* received) {
    return std::thread([fd, data, size, received] {
        size_t sent = 0;
        while (sent < size) {
            ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += size_t(n);
        }
        ::shutdown(fd, SHUT_WR);
        char buf[65536];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
            if (received) received->append(buf, size_t(n));
    });
}
