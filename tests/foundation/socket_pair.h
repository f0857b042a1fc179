// Test helper: a connected loopback pair, one end a StreamSocket, the other a raw
// descriptor that the test drives byte by byte.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "foundation/StreamSocket.h"

inline uint16_t boundPort(ws::SOCKET s) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ws::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

struct SocketPair {
    RefPtr<StreamSocket> sock{new StreamSocket};
    int raw = -1;

    SocketPair() {
        ListenSocket l;
        EXPECT_EQ(l.listen(0, INADDR_LOOPBACK), 0);
        raw = ws::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(boundPort(l.handle()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(ws::connect(raw, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        sock.reset(l.accept(nullptr));
        EXPECT_TRUE(sock);
    }
    ~SocketPair() {
        if (raw >= 0) ::close(raw);
    }
    void feed(const std::string& bytes) {
        ASSERT_EQ(::send(raw, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Reads exactly n bytes that the socket sent.
    std::string take(size_t n) {
        std::string out;
        while (out.size() < n) {
            char b[4096];
            ssize_t r = ::recv(raw, b, std::min(sizeof b, n - out.size()), 0);
            if (r <= 0) break;
            out.append(b, static_cast<size_t>(r));
        }
        return out;
    }
    void closeRaw() {
        ::close(raw);
        raw = -1;
    }
};
