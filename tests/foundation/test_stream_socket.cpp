/*
 * Drives the buffered stream socket over live loopback connections: byte order, line and
 * counted-string framing, buffering, timeouts, aborts, connecting and filtered accepts. In most
 * tests a SocketPair supplies the socket under test and a raw peer, where feed sends bytes to the
 * socket and take collects what it wrote. Failing calls return a negative value or null, and the
 * cause is then read from lastError as a Winsock code. The receive timeout is a process-wide
 * value, so the tests that change it go through TimeoutGuard.
 */
#include "foundation/StreamSocket.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#include "foundation/IPFilter.h"
#include "socket_pair.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Takes ints so that values such as 0xDE need no cast in the list, and keeps zeros, at which a
// string built from a plain literal would end.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b)
        s += static_cast<char>(c);
    return s;
}

// The old value is saved before the constructor body overwrites it and comes back on scope exit,
// also when an ASSERT leaves the test early.
struct TimeoutGuard {
    uint32_t saved = socketTimeout.load();
    explicit TimeoutGuard(uint32_t ms) { socketTimeout = ms; }
    ~TimeoutGuard() { socketTimeout = saved; }
};

TEST(StreamSocket, WinsockTwoLoads) {
    EXPECT_EQ(loadWinsock(), WINSOCK_2_0);
    EXPECT_EQ(loadWinsock(), WINSOCK_2_0);
    EXPECT_EQ(listenBacklog(), kWinsock2Backlog);
    // One unload is enough after two loads: the mode falls back to none at once. The byte-order
    // helpers below work without a loaded library.
    unloadWinsock();
    EXPECT_EQ(winsockMode(), WINSOCK_NONE);
    uint32_t n, v = 0x01020304;
    hostToNetLong(&n, v);
    // Comparing the bytes in memory, not the number, gives the same result on hosts of either byte
    // order.
    EXPECT_EQ(std::memcmp(&n, "\x01\x02\x03\x04", 4), 0);
    netToHostLong(&v, &n);
    EXPECT_EQ(v, 0x01020304u);
}

TEST(StreamSocket, LinesEndAtLfOrCrAndHonourBackspace) {
    // Each input is fed once and read back by successive calls with the given buffer size. The
    // character after a CR is swallowed whatever it is, so the X in the second case is lost. Size
    // 8 leaves room for seven characters and the zero, so ten digits arrive as seven and then
    // three. Both 0x08 and 0x7F erase the last character, and do nothing on an empty line. A zero
    // byte is ordinary data, which is why that string is built with an explicit length.
    struct {
        std::string input;
        int32_t size;
        std::vector<std::string> lines;
    } cases[] = {
        {"abcdef\r\n", 64, {"abcdef"}},
        {"abcdef\rXnext\n", 64, {"abcdef", "next"}},
        {"\n", 64, {""}},
        {"0123456789\r\n", 8, {"0123456", "789"}},
        {"ab\bc\r\n", 64, {"ac"}},
        {"\bx\x7f\r\n", 64, {""}},
        {std::string("a\0b\n", 4), 64, {std::string("a\0b", 3)}},
    };
    for (auto& c : cases) {
        SocketPair p;
        p.feed(c.input);
        for (auto& want : c.lines) {
            char buf[64];
            int32_t n = p.sock->readLine(buf, c.size);
            ASSERT_EQ(n, static_cast<int32_t>(want.size())) << c.input;
            EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), want);
            // The text is terminated at the returned length, which therefore stays below the size
            // passed in.
            EXPECT_EQ(buf[n], 0);
        }
    }
    SocketPair p;
    char one[1];
    // Nothing was fed, so an attempt to receive here would block until the timeout.
    EXPECT_EQ(p.sock->readLine(one, 1), 0) << "size 1 stores and reads nothing";
}

TEST(StreamSocket, TypedValuesAndCountedStringsAreBigEndian) {
    SocketPair p;
    EXPECT_EQ(p.sock->writeU32(258), 0);
    EXPECT_EQ(p.sock->writeU16(25), 0);
    EXPECT_EQ(p.sock->writeU8(7), 0);
    EXPECT_EQ(p.sock->writeCountedString("abc"), 0);
    EXPECT_EQ(p.sock->writeCountedString(""), 0);
    // The oversized string is refused before any byte is written, as the exact output below shows.
    EXPECT_EQ(p.sock->writeCountedString(std::string(kMaxCountedString + 1, 'x')), -1);
    EXPECT_GE(p.sock->flush(), 0);
    // 258 is 0x0102, giving 0 0 1 2. The count of "abc" is 4 because it includes the closing zero,
    // while an empty string is a count of 0 with nothing after it.
    EXPECT_EQ(p.take(15), bytes({0, 0, 1, 2, 0, 0x19, 7, 0, 4, 'a', 'b', 'c', 0, 0, 0}));

    // A count of 0, then "xyz" without a zero, a lone '!', a four-byte string with a zero in the
    // middle, and a number. The '!' and the number come out right only if each string consumed
    // exactly its counted bytes.
    p.feed(bytes({0, 0, 0, 3, 'x', 'y', 'z', '!', 0, 4, 'a', 0, 'b', 0, 0xDE, 0xAD, 0xBE, 0xEF}));
    // Starts with a value to show that a count of 0 clears it.
    std::optional<std::string> t = "stale";
    EXPECT_EQ(p.sock->readCountedString(t), 0);
    EXPECT_FALSE(t);
    EXPECT_EQ(p.sock->readCountedString(t), 0);
    EXPECT_EQ(t, "xyz") << "no zero: the text is its bytes, nothing more is read";
    uint8_t bang;
    EXPECT_EQ(p.sock->readU8(bang), 0);
    EXPECT_EQ(bang, '!');
    EXPECT_EQ(p.sock->readCountedString(t), 0);
    EXPECT_EQ(t, "a") << "the text ends at its first zero";
    uint32_t v;
    EXPECT_EQ(p.sock->readU32(v), 0);
    EXPECT_EQ(v, 0xDEADBEEFu);
}

TEST(StreamSocket, LargeWriteFlushesBufferedBytesFirst) {
    SocketPair p;
    EXPECT_EQ(p.sock->write("0123456789", 10), 0);
    std::string big(1500, 'B');
    // The ten waiting bytes must go out ahead of the large block, or the peer would see them in
    // the wrong order. No flush is needed for either.
    EXPECT_EQ(p.sock->write(big.data(), 1500), 0);
    EXPECT_EQ(p.take(1510), "0123456789" + big);
    // Small writes wait for the flush.
    EXPECT_EQ(p.sock->writeString("250 OK\r\n", false), 0);
    EXPECT_EQ(p.sock->available(), 0);
    // An empty string with true only pushes out what is waiting, and the flush after it finds
    // nothing left and still succeeds.
    EXPECT_GE(p.sock->writeString("", true), 0);
    EXPECT_GE(p.sock->flush(), 0);
    EXPECT_EQ(p.take(8), "250 OK\r\n");
}

TEST(StreamSocket, LargeReadsBypassTheBuffer) {
    SocketPair p;
    std::string data;
    for (int i = 0; i < 5000; ++i)
        data += static_cast<char>('a' + i % 26);
    // Fed from a second thread, so that sending and receiving overlap and neither side depends on
    // the system buffers holding all 5000 bytes.
    std::thread t([&] { p.feed(data); });
    std::string got(5000, 0);
    EXPECT_EQ(p.sock->readExact(got.data(), 5000), 0);
    t.join();
    EXPECT_EQ(got, data);
}

TEST(StreamSocket, PeerCloseFailsTheNextReceiveAtOnce) {
    SocketPair p;
    p.feed("x");
    p.closeRaw();
    uint8_t c;
    // A byte sent before the close is still delivered; only the next read fails.
    EXPECT_EQ(p.sock->readU8(c), 0);
    auto start = Clock::now();
    EXPECT_EQ(p.sock->readU8(c), -1);
    EXPECT_LT(Clock::now() - start, 1s);
    // A closed peer must not look like a socket that merely has no data yet, nor like success.
    EXPECT_NE(p.sock->lastError(), ws::WSAEWOULDBLOCK);
    EXPECT_NE(p.sock->lastError(), 0);
}

TEST(StreamSocket, SilentPeerIsCutByTheSocketTimeout) {
    TimeoutGuard g(150);
    SocketPair p;
    char buf[16];
    auto start = Clock::now();
    EXPECT_EQ(p.sock->readLine(buf, sizeof buf), -1);
    // The lower bound sits under the 150 ms timeout to allow for timer slack.
    EXPECT_GE(Clock::now() - start, 100ms);
    EXPECT_EQ(p.sock->lastError(), ws::WSAETIMEDOUT);
    // 0 means that the time ran out and 1 that data is there. The earlier timeout did not close
    // the connection, so bytes fed afterwards still arrive.
    EXPECT_EQ(p.sock->waitReadable(), 0);
    p.feed("a");
    EXPECT_EQ(p.sock->waitReadable(), 1);
}

// 0xFFFFFFF0 is above INT32_MAX; passed to poll as a signed int it would become -16, and poll
// takes a negative timeout as waiting for ever.
TEST(StreamSocket, HugeTimeoutIsClampedForPoll) {
    TimeoutGuard g(0xFFFFFFF0u);
    EXPECT_EQ(socketPollTimeout(), INT32_MAX);
    EXPECT_EQ(socketTimeout.load(), 0xFFFFFFF0u) << "the stored value stays";
}

TEST(StreamSocket, AbortWakesABlockedReceive) {
    SocketPair p;
    // A plain int is enough, because the test reads it only after join.
    int32_t result = 0;
    std::thread t([&] {
        char buf[16];
        result = p.sock->readLine(buf, sizeof buf);
    });
    // Gives the thread time to block in the receive before the abort.
    std::this_thread::sleep_for(50ms);
    auto start = Clock::now();
    p.sock->abort();
    t.join();
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(p.sock->lastError(), ws::WSAEINTR);
    EXPECT_FALSE(p.sock->isOpen()) << "aborted counts as closed";
    EXPECT_GE(p.sock->handle(), 0) << "the owner still closes it";
    p.sock->close();
    EXPECT_FALSE(p.sock->isOpen());
    EXPECT_EQ(p.sock->peerAddressRaw(), StreamSocket::kNoAddress);
}

TEST(StreamSocket, DescriptorZeroIsAValidSocket) {
    ListenSocket l;
    ASSERT_EQ(l.listen(0, INADDR_LOOPBACK), 0);
    ::close(0);
    ClientSocket c;
    ASSERT_EQ(c.connectHost("127.0.0.1", boundPort(l.handle())), 0);
    EXPECT_EQ(c.handle(), 0);
    EXPECT_TRUE(c.isOpen());
    RefPtr<StreamSocket> a(l.accept(nullptr));
    ASSERT_TRUE(a);
    EXPECT_GE(c.writeString("hi\n", true), 0);
    char buf[8];
    EXPECT_EQ(a->readLine(buf, sizeof buf), 2);
    // peerAddressRaw answers in host order, peerAddress in network order.
    EXPECT_EQ(a->peerAddressRaw(), INADDR_LOOPBACK);
    uint32_t net;
    a->peerAddress(&net);
    EXPECT_EQ(net, htonl(INADDR_LOOPBACK));
}

TEST(StreamSocket, ConnectByNameAndFailures) {
    ListenSocket l;
    ASSERT_EQ(l.listen(0, INADDR_LOOPBACK), 0);
    uint16_t port = boundPort(l.handle());
    ClientSocket c;
    ASSERT_EQ(c.connectHost("localhost", port), 0);
    EXPECT_EQ(c.peerAddressRaw(), INADDR_LOOPBACK);
    EXPECT_EQ(c.localAddress(), htonl(INADDR_LOOPBACK));
    ListenSocket again;
    EXPECT_EQ(again.listen(port, INADDR_LOOPBACK), -1);
    EXPECT_EQ(again.lastError(), ws::WSAEADDRINUSE);
    EXPECT_FALSE(again.isOpen());
    // With the listener gone nothing answers on that port, so the connection below is refused.
    l.close();
    ClientSocket d;
    EXPECT_EQ(d.connectAddress(htonl(INADDR_LOOPBACK), port), -1);
    EXPECT_EQ(d.lastError(), ws::WSAECONNREFUSED);
    EXPECT_FALSE(d.isOpen());
    EXPECT_EQ(d.connectHost("", port), -1);
    EXPECT_EQ(l.accept(nullptr), nullptr);
}

TEST(StreamSocket, ConnectHostTriesAddressesInOrderUntilOneAnswers) {
    {
        std::ofstream hosts("/etc/hosts", std::ios::app); // the test namespace's own copy
        hosts << "127.0.0.11 multi.test\n127.0.0.12 multi.test\n127.0.0.13 multi.test\n";
    }
    ListenSocket second, third;
    ASSERT_EQ(second.listen(0, 0x7F00000C), 0);
    uint16_t port = boundPort(second.handle());
    ASSERT_EQ(third.listen(port, 0x7F00000D), 0);
    ClientSocket c;
    ASSERT_EQ(c.connectHost("multi.test", port), 0);
    EXPECT_EQ(c.peerAddressRaw(), 0x7F00000Cu);
    uint32_t on = 1;
    // Without non-blocking mode the accept below would hang on the empty queue instead of
    // reporting that nobody connected.
    ws::ioctlsocket(third.handle(), ws::FIONBIO_, &on);
    RefPtr<StreamSocket> none(third.accept(nullptr));
    EXPECT_FALSE(none) << "the third address is never tried";
    EXPECT_EQ(third.lastError(), ws::WSAEWOULDBLOCK);
    RefPtr<StreamSocket> got(second.accept(nullptr));
    EXPECT_TRUE(got);
}

TEST(StreamSocket, FilteredPeerIsClosedWithoutAWord) {
    // A second loopback address that the filter does not treat as loopback.
    ASSERT_EQ(system("ip addr add 10.9.9.9/32 dev lo 2>/dev/null || true"), 0);
    ListenSocket l;
    ASSERT_EQ(l.listen(0, 0), 0);
    uint16_t port = boundPort(l.handle());
    IPFilter onlyNet10;
    // Turns the list round: only listed peers are admitted, while refuseHost keeps the default of
    // refusing them.
    onlyNet10.setExclude(false);
    onlyNet10.add(0x0A000000, 0xFFFFFF);
    IPFilter refuseHost;
    refuseHost.add(0x0A090909, 0);

    for (IPFilter* f : {&onlyNet10, &refuseHost}) {
        ws::SOCKET raw = ws::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in src{};
        src.sin_family = AF_INET;
        src.sin_addr.s_addr = htonl(0x0A090909);
        ASSERT_EQ(::bind(raw, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(port);
        dst.sin_addr.s_addr = htonl(0x0A090909);
        ASSERT_EQ(ws::connect(raw, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
        RefPtr<StreamSocket> a(l.accept(f));
        if (f == &onlyNet10) {
            ASSERT_TRUE(a);
            EXPECT_EQ(a->peerAddressRaw(), 0x0A090909u);
        } else {
            EXPECT_FALSE(a);
            // A filtered peer also yields null, and the error of 0 tells it apart from an accept
            // that failed.
            EXPECT_EQ(l.lastError(), 0);
            char b;
            EXPECT_EQ(::recv(raw, &b, 1, 0), 0) << "closed with nothing sent";
        }
        ::close(raw);
    }
}

} // namespace
