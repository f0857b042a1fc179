#include "platform/net/Winsock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <thread>

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A listener on an ephemeral loopback port.
struct Listener {
    ws::SOCKET s = ws::socket(AF_INET, SOCK_STREAM, 0);
    uint16_t port = 0;
    explicit Listener(int backlog = 5) {
        sockaddr_in a = loopback(0);
        EXPECT_EQ(ws::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(ws::listen(s, backlog), 0);
        socklen_t len = sizeof a;
        EXPECT_EQ(ws::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ws::closesocket(s); }
};

ws::SOCKET connectTo(uint16_t port) {
    ws::SOCKET c = ws::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    if (ws::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ws::closesocket(c);
        return ws::INVALID_SOCKET;
    }
    return c;
}

TEST(Winsock, OnlyTheWinsock2ModuleLoads) {
    void* m = ws::LoadLibraryA("WS2_32.DLL");
    EXPECT_NE(m, nullptr);
    EXPECT_EQ(ws::LoadLibraryA("ws2_32.dll"), m);
    EXPECT_EQ(ws::LoadLibraryA("wsock32.dll"), nullptr);
    EXPECT_EQ(ws::LoadLibraryA(nullptr), nullptr);
    ws::WSADATA d;
    EXPECT_EQ(ws::WSAStartup(ws::makeWord(2, 0), &d), 0);
    EXPECT_EQ(d.wVersion, ws::makeWord(2, 0));
    EXPECT_EQ(ws::WSAStartup(ws::makeWord(1, 0), &d), ws::WSAVERNOTSUPPORTED);
    EXPECT_EQ(ws::WSACleanup(), 0);
    EXPECT_NE(ws::FreeLibrary(m), 0);
}

TEST(Winsock, ErrnoMapsToWinsockNumbers) {
    struct {
        int err;
        int expected;
    } cases[] = {{EINTR, 10004},       {EWOULDBLOCK, 10035},   {EAGAIN, 10035},
                 {EINPROGRESS, 10036}, {EADDRINUSE, 10048},    {ECONNRESET, 10054},
                 {EPIPE, 10054},       {ETIMEDOUT, 10060},     {ECONNREFUSED, 10061},
                 {EMFILE, 10024},      {ENOTCONN, 10057},      {EHOSTUNREACH, 10065},
                 {ENETUNREACH, 10051}, {EADDRNOTAVAIL, 10049}, {EINVAL, 10022}};
    for (auto& c : cases)
        EXPECT_EQ(ws::mapErrno(c.err), c.expected) << c.err;
}

TEST(Winsock, DottedAddressesParseStrictly) {
    struct {
        const char* text;
        uint32_t hostOrder;
    } cases[] = {{"127.0.0.1", 0x7F000001},       {"10.1.2.3", 0x0A010203},  {"0.0.0.0", 0},
                 {"255.255.255.254", 0xFFFFFFFE}, {"256.1.1.1", 0xFFFFFFFF}, {"1.2.3", 0xFFFFFFFF},
                 {"1.2.3.4.5", 0xFFFFFFFF},       {"1.2.3.4 ", 0xFFFFFFFF},  {"", 0xFFFFFFFF},
                 {"mail.example", 0xFFFFFFFF},    {"0001.2.3.4", 0xFFFFFFFF}};
    for (auto& c : cases)
        EXPECT_EQ(ntohl(ws::inet_addr(c.text)), c.hostOrder) << c.text;
    in_addr a{htonl(0xC0A80001)};
    EXPECT_STREQ(ws::inet_ntoa(a), "192.168.0.1");
}

TEST(Winsock, LoopbackConversationAndPeerClose) {
    signal(SIGPIPE, SIG_DFL); // a send to a closed peer must not raise it
    Listener l;
    ws::SOCKET c = connectTo(l.port);
    ASSERT_NE(c, ws::INVALID_SOCKET);
    EXPECT_NE(fcntl(c, F_GETFD) & FD_CLOEXEC, 0);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ws::SOCKET a = ws::accept(l.s, reinterpret_cast<sockaddr*>(&peer), &len);
    ASSERT_NE(a, ws::INVALID_SOCKET);
    EXPECT_NE(fcntl(a, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(ntohl(peer.sin_addr.s_addr), 0x7F000001u);
    EXPECT_EQ(ws::send(c, "hello", 5, 0), 5);
    char buf[16];
    EXPECT_EQ(ws::recv(a, buf, sizeof buf, 0), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    uint32_t avail = 99;
    EXPECT_EQ(ws::ioctlsocket(a, ws::FIONREAD_, &avail), 0);
    EXPECT_EQ(avail, 0u);
    ws::closesocket(c);
    EXPECT_EQ(ws::recv(a, buf, sizeof buf, 0), 0);
    int rc = 0;
    for (int i = 0; i < 5 && rc != ws::SOCKET_ERROR; ++i)
        rc = ws::send(a, "x", 1, 0);
    EXPECT_EQ(rc, ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAECONNRESET);
    ws::closesocket(a);
}

TEST(Winsock, RefusedConnectReports10061) {
    uint16_t port;
    {
        Listener l;
        port = l.port;
    }
    ws::SOCKET c = ws::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    EXPECT_EQ(ws::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAECONNREFUSED);
    ws::closesocket(c);
}

TEST(Winsock, ConnectGivesUpAfterItsTimeOut) {
    Listener l(0);
    // Fill the accept queue so that further handshakes are never answered.
    std::vector<ws::SOCKET> queued;
    ws::setConnectTimeout(300);
    int timedOut = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 6 && timedOut == 0; ++i) {
        ws::SOCKET c = ws::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(l.port);
        if (ws::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            queued.push_back(c);
            continue;
        }
        EXPECT_EQ(ws::WSAGetLastError(), ws::WSAETIMEDOUT);
        ++timedOut;
        ws::closesocket(c);
    }
    ws::setConnectTimeout(ws::kDefaultConnectTimeoutMs);
    EXPECT_EQ(timedOut, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    for (auto c : queued)
        ws::closesocket(c);
}

TEST(Winsock, ShutdownWakesBlockedAcceptAndReceive) {
    Listener l;
    int acceptError = 0;
    std::thread t([&] {
        if (ws::accept(l.s, nullptr, nullptr) == ws::INVALID_SOCKET)
            acceptError = ws::WSAGetLastError();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ws::shutdown(l.s, ws::SD_BOTH), 0);
    t.join();
    EXPECT_EQ(acceptError, ws::WSAEINTR);

    Listener l2;
    ws::SOCKET c = connectTo(l2.port);
    ws::SOCKET a = ws::accept(l2.s, nullptr, nullptr);
    ASSERT_NE(a, ws::INVALID_SOCKET);
    int recvResult = 0, recvError = 0;
    std::thread r([&] {
        char b[4];
        recvResult = ws::recv(a, b, sizeof b, 0);
        recvError = ws::WSAGetLastError();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ws::shutdown(a, ws::SD_BOTH);
    r.join();
    EXPECT_EQ(recvResult, ws::SOCKET_ERROR);
    EXPECT_EQ(recvError, ws::WSAEINTR);
    EXPECT_TRUE(ws::isAborted(a));
    ws::closesocket(a);
    EXPECT_FALSE(ws::isAborted(a));
    ws::closesocket(c);
}

TEST(Winsock, ListenersReuseTheirAddress) {
    Listener l;
    ws::SOCKET c = connectTo(l.port);
    ws::SOCKET a = ws::accept(l.s, nullptr, nullptr);
    ws::closesocket(a); // server side closes first: TIME_WAIT on the port
    ws::closesocket(c);
    uint16_t port = l.port;
    ws::closesocket(l.s);
    l.s = ws::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(port);
    EXPECT_EQ(ws::bind(l.s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
}

TEST(Winsock, HostLookupThroughTheSystemResolver) {
    ws::hostent* h = ws::gethostbyname("localhost");
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h->h_addr_list[0], nullptr);
    uint32_t v;
    std::memcpy(&v, h->h_addr_list[0], 4);
    EXPECT_EQ(ntohl(v), 0x7F000001u);
    EXPECT_EQ(ws::gethostbyname(""), nullptr);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAHOST_NOT_FOUND);
    char name[256];
    EXPECT_EQ(ws::gethostname(name, sizeof name), 0);
    EXPECT_GT(std::strlen(name), 0u);
    uint32_t lo = htonl(0x7F000001);
    ws::hostent* r = ws::gethostbyaddr(reinterpret_cast<char*>(&lo), 4, AF_INET);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->h_name, "localhost");
}

} // namespace
