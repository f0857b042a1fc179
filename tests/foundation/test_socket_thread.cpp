/*
 * Runs real listeners and clients over loopback TCP to check how a listener thread admits, refuses
 * and stops sessions. RunningListener picks a free port, starts an EchoListener under a
 * ThreadOwner and, when it goes out of scope, stops the owner before it waits for the listener and
 * its sessions to end. Clients read before they write, so the first line they get tells whether a
 * session was created or the caller was turned away. The last test needs no listener and checks
 * the socket of a session directly.
 */
#include "foundation/SocketThread.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "foundation/SystemEvent.h"
#include "socket_pair.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kBusy[] = "421 busy\r\n";
constexpr char kHello[] = "200 hello\r\n";

// Greets, then echoes lines until the client leaves.
class EchoSession : public SocketSession {
  public:
    // A stop or a leaving client makes readLine return a negative value, which ends the loop and
    // with it the thread. An empty line returns 0 and is echoed, hence the comparison with >= 0.
    void run() override {
        StreamSocket* s = socket();
        if (!s || s->writeString(kHello, true) < 0) return;
        char line[128];
        while (s->readLine(line, sizeof line) >= 0) {
            // readLine strips the line ending, so it is put back here; true sends the line at
            // once, as the client is waiting for it.
            if (s->writeString(std::string(line) + "\r\n", true) < 0) return;
        }
    }
};

class EchoListener : public SessionListener {
  public:
    std::atomic<int> accepted{0};
    SocketSession* createSession() override { return new EchoSession; }
    void rejectBusy(StreamSocket* c) override { c->writeString(kBusy, true); }
    // Counts only peers that get this far, which lets the filter test show that a refused peer
    // never does.
    int32_t onAccept(StreamSocket* c) override {
        ++accepted;
        return SessionListener::onAccept(c);
    }
};

// A free loopback port: bound once, then let go (SO_REUSEADDR lets us take it again).
uint16_t freePort() {
    // Port 0 lets the system choose, and the choice must be read back while the socket is still
    // open.
    ListenSocket l;
    EXPECT_EQ(l.listen(0, INADDR_LOOPBACK), 0);
    return boundPort(l.handle());
}

struct RunningListener {
    RefPtr<ThreadOwner> owner{new ThreadOwner};
    RefPtr<EchoListener> listener{new EchoListener};
    // Set before the constructor body runs, which needs it for the binding.
    uint16_t port = freePort();
    explicit RunningListener(uint32_t max, uint32_t address = INADDR_LOOPBACK) {
        listener->setBinding(address, port);
        listener->setMaxSessions(max);
        EXPECT_EQ(listener->listen(owner.get()), 0);
    }
    // The stop has to come first: the listener thread sits in accept and would not leave by
    // itself, so the wait would run its full five seconds. The owner holds the listener thread,
    // while the session threads belong to the listener's own group and are waited for separately.
    ~RunningListener() {
        owner->stopAll();
        EXPECT_TRUE(owner->waitEmpty(5000));
        EXPECT_TRUE(listener->sessions().waitEmpty(5000));
    }
};

// A client that reads what the server says first.
struct Client {
    ClientSocket sock;
    explicit Client(uint16_t port) {
        // The address goes in network order and the port in host order, whereas setBinding above
        // takes both in host order.
        EXPECT_EQ(sock.connectAddress(htonl(INADDR_LOOPBACK), port), 0);
    }
    std::string line() {
        char buf[128];
        int32_t n = sock.readLine(buf, sizeof buf);
        // The marker keeps a lost connection apart from an empty line, which gives an empty
        // string.
        return n < 0 ? "<closed>" : std::string(buf, static_cast<size_t>(n));
    }
};

// Polls every 10 ms for up to 500 tries, about five seconds, and returns as soon as the condition
// holds.
bool eventually(const std::function<bool()>& f) {
    for (int i = 0; i < 500; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(SessionListener, MaximumTwoServesTwoAndRefusesTheThird) {
    RunningListener r(2);
    auto a = std::make_unique<Client>(r.port);
    Client b(r.port);
    // Reading both greetings proves that the two sessions are in place before the third client
    // connects.
    EXPECT_EQ(a->line(), "200 hello");
    EXPECT_EQ(b.line(), "200 hello");
    Client c(r.port);
    EXPECT_EQ(c.line(), "421 busy");
    EXPECT_EQ(c.line(), "<closed>");
    EXPECT_GE(b.sock.writeString("ping\r\n", true), 0);
    EXPECT_EQ(b.line(), "ping");

    a.reset(); // one session ends and frees its place
    // The session notices the closed socket in its own time; connecting before it has left the
    // group could still get the busy answer.
    ASSERT_TRUE(eventually([&] { return r.listener->sessions().memberCount() == 1; }));
    Client d(r.port);
    EXPECT_EQ(d.line(), "200 hello");
}

TEST(SessionListener, MaximumZeroRefusesEveryone) {
    RunningListener r(0);
    Client c(r.port);
    EXPECT_EQ(c.line(), "421 busy");
    EXPECT_EQ(r.listener->sessions().memberCount(), 0);
}

TEST(SessionListener, StopWakesTheBlockedAcceptAndEndsSessions) {
    RunningListener r(5);
    Client a(r.port);
    EXPECT_EQ(a.line(), "200 hello");
    std::this_thread::sleep_for(50ms); // the listener is back in accept
    auto start = Clock::now();
    r.owner->stopAll();
    EXPECT_TRUE(r.listener->waitForEnd(2000));
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_TRUE(r.listener->sessions().waitEmpty(2000)) << "sessions are stopped too";
    EXPECT_EQ(a.line(), "<closed>");
}

TEST(SessionListener, StopFlagAloneLeavesAcceptBlocked) {
    RunningListener r(5);
    std::this_thread::sleep_for(50ms);
    // The flag is shared by the whole process and does not interrupt a blocked accept, so the 200
    // ms wait must run out. It is cleared at the end, or later tests would start with a stop
    // pending.
    stopFlag = 1;
    EXPECT_FALSE(r.listener->waitForEnd(200));
    r.listener->requestStop();
    EXPECT_TRUE(r.listener->waitForEnd(2000));
    stopFlag = 0;
}

TEST(SessionListener, WakeAcceptEndsALoopOnTheStopFlag) {
    RunningListener r(5, 0);
    std::this_thread::sleep_for(50ms);
    // The flag goes up before the wake-up, so that the loop finds it set when accept returns
    // instead of going round again.
    stopFlag = 1;
    EXPECT_EQ(r.listener->wakeAccept(), 0u);
    EXPECT_TRUE(r.listener->waitForEnd(2000));
    stopFlag = 0;
}

TEST(SessionListener, UnusablePortsStartNoThread) {
    for (uint16_t port : {ListenerThread::kPortUnset, ListenerThread::kPortOff}) {
        RefPtr<EchoListener> l(new EchoListener);
        l->setBinding(INADDR_LOOPBACK, port);
        EXPECT_EQ(l->listen(nullptr), -1);
        EXPECT_FALSE(l->running());
    }
    // Holds a port open so that the next bind to it has to fail.
    ListenSocket taken;
    ASSERT_EQ(taken.listen(0, INADDR_LOOPBACK), 0);
    RefPtr<EchoListener> l(new EchoListener);
    l->setBinding(INADDR_LOOPBACK, boundPort(taken.handle()));
    EXPECT_EQ(l->listen(nullptr), -1);
    EXPECT_FALSE(l->running());
}

TEST(SessionListener, FilteredPeersNeverReachTheSessions) {
    ASSERT_EQ(system("ip addr add 10.9.9.9/32 dev lo 2>/dev/null || true"), 0);
    // Address 0 listens on all interfaces; a listener bound to loopback alone could not be reached
    // at 10.9.9.9.
    RunningListener r(5, 0);
    IPFilter refuse;
    refuse.add(0x0A090909, 0);
    r.listener->setFilter(refuse);
    int raw = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x0A090909);
    ASSERT_EQ(::bind(raw, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    a.sin_port = htons(r.port);
    ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    char b;
    // connect succeeded because the system completes the handshake before accept is called, so the
    // refusal shows up as an end of stream with no bytes.
    EXPECT_EQ(::recv(raw, &b, 1, 0), 0);
    ::close(raw);
    Client ok(r.port); // loopback is always served
    EXPECT_EQ(ok.line(), "200 hello");
    EXPECT_EQ(r.listener->accepted.load(), 1);
}

// User plus system time of the whole process, all threads included, in seconds.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST(SessionListener, AcceptOutOfDescriptorsBacksOff) {
    RunningListener r(5);
    // Created before the limit drops, as no new descriptor can be had afterwards.
    ws::SOCKET c = ws::socket(AF_INET, SOCK_STREAM, 0);
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    // dup returns the lowest free number. With 0 to 8 open it gives 9, and a limit of 9 then
    // allows no descriptor beyond 8.
    int highest = dup(0);
    ::close(highest);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(highest); // no descriptor left for accept
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(r.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(ws::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    double before = cpuSeconds();
    std::this_thread::sleep_for(600ms);
    double used = cpuSeconds() - before;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    // A loop retrying without a pause would burn close to 0.6 s of processor time in the 600 ms.
    EXPECT_LT(used, 0.2) << "a failing accept must not spin";
    // With descriptors back the listener serves again.
    ws::closesocket(c);
    Client d(r.port);
    EXPECT_EQ(d.line(), "200 hello");
}

TEST(SocketThread, AttachAbortsTheOldSocketAndKeepsAReference) {
    SocketPair p;
    RefPtr<EchoSession> s(new EchoSession);
    // A new session already has a socket object, only a closed one, so callers get no null
    // pointer.
    StreamSocket* first = s->socket();
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(first->isOpen());
    s->attachSocket(p.sock.get());
    EXPECT_EQ(s->socket(), p.sock.get());
    // One reference is the pair's and one the session's.
    EXPECT_EQ(p.sock->refCount(), 2);
    EXPECT_EQ(s->peerAddress(), htonl(INADDR_LOOPBACK));
    s->requestStop();
    char buf[4];
    EXPECT_EQ(p.sock->readLine(buf, sizeof buf), -1) << "a stop aborts the connection";
}

} // namespace
