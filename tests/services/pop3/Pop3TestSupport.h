// Test helpers for the POP3 service: a backend of in-memory users whose messages
// are spool files in a temporary directory, a running listener on a loopback port,
// and a line client.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/StreamSocket.h"
#include "foundation/ThreadBase.h"
#include "services/pop3/POP3Session.h"

namespace pop3test {

struct FakeUser {
    std::string password;
    // Set for an account whose password can be neither read nor changed: getUserPassword gives 2
    // and setPassword 3.
    bool ntAccount = false;
    std::vector<MailboxEntry> box;
};

// Sessions call in from their own threads, so the methods that touch user data hold m_. The public
// fields are reached by a test without that lock, so it has to set them while no session uses
// them.
class FakeBackend : public POP3Backend {
  public:
    // dir must end with a slash, as spoolPath puts the file name right behind it.
    explicit FakeBackend(std::string dir) : dir_(std::move(dir)) {}

    // An unknown user and a wrong password both give 1. The call is counted before a forced
    // authResult is returned, so forced results count too.
    int32_t authenticate(const std::string& user, const std::string& password) override {
        std::lock_guard g(m_);
        ++authCalls;
        if (authResult) return *authResult;
        auto it = users.find(user);
        if (it == users.end()) return 1;
        return it->second.password == password ? 0 : 1;
    }
    // pw is emptied first, so a refusal leaves no old value behind. A result of 0 can still come
    // without a password, when the stored one is empty.
    int32_t getUserPassword(const std::string& user, std::optional<std::string>& pw) override {
        std::lock_guard g(m_);
        pw.reset();
        auto it = users.find(user);
        if (it == users.end()) return 1;
        if (it->second.ntAccount) return 2;
        if (!it->second.password.empty()) pw = it->second.password;
        return 0;
    }
    // An unknown user gets an empty list and 0, not an error. The entries are copies with deleted
    // set to 0, so marks made in one session do not reach the stored box.
    int32_t getRecords(const std::string& user, MailboxEntryList& entries) override {
        std::lock_guard g(m_);
        if (failRecords) return -1;
        auto it = users.find(user);
        size_t n = it == users.end() ? 0 : it->second.box.size();
        entries.allocate(int32_t(n));
        for (size_t i = 0; i < n; ++i) {
            entries[int32_t(i)] = it->second.box[i];
            entries[int32_t(i)].deleted = 0;
        }
        return 0;
    }
    int32_t deleteMessage(const std::string& user, const MessageId& id) override {
        std::lock_guard g(m_);
        if (failDeletes) return -1;
        auto& box = users[user].box;
        for (auto i = box.begin(); i != box.end(); ++i)
            if (i->id == id) {
                // erase invalidates i, so the method returns without going on in the loop. Just
                // the list entry goes; the spool file stays.
                box.erase(i);
                deletions.push_back(id.toHex());
                return 0;
            }
        return 1;
    }
    int32_t setPassword(const std::string& user, const std::string& password) override {
        std::lock_guard g(m_);
        auto it = users.find(user);
        if (it == users.end()) return 1;
        if (it->second.ntAccount) return 3;
        it->second.password = password;
        return 0;
    }
    // A mode other than 1 or 2, or an empty address, is stored as mode 0 with a cleared address.
    // address is a reference, so the caller sees the clearing: mode 5 with an address comes back
    // without it.
    int32_t setForwardMode(const std::string& user, int32_t mode, email& address) override {
        std::lock_guard g(m_);
        if (forwardResult) return *forwardResult;
        if (!users.count(user)) return 1;
        if ((mode != 1 && mode != 2) || address.isEmpty()) {
            mode = 0;
            address.clear();
        }
        forwards[user] = std::to_string(mode) + " " + address.text();
        return 0;
    }
    int32_t redeliver(const std::string& user, const email& target) override {
        std::lock_guard g(m_);
        // Noted before a forced result is returned, so a test also sees attempts that failed.
        redelivered.push_back(user + " " + target.text());
        if (redeliverResult) return *redeliverResult;
        users[user].box.clear();
        return 0;
    }
    POP3Administration* administration() override { return admin; }
    std::string ownHostName() override { return "mail.example.test"; }
    std::string stampHostName() override { return "mail.example.test"; }
    // Takes no lock: addMessage calls it while holding m_, which one thread cannot lock twice.
    std::string spoolPath(const MessageId& id) override { return dir_ + id.toHex() + ".EML"; }
    RefPtr<MailboxLockTable> lockTable() override {
        return RefPtr<MailboxLockTable>::share(locks.get());
    }
    // The first session after an idle time empties the lock table, so no lock is carried over from
    // earlier sessions.
    void sessionStarted() override {
        if (sessions.load() <= 0) {
            locks->clear();
            sessions = 0;
        }
        ++sessions;
    }
    void sessionEnded() override { --sessions; }

    // Stores a message as the receiver does (dot-stuffed, ending with the "." line).
    MessageId addMessage(const std::string& user, const std::string& stored, uint32_t flags = 0) {
        std::lock_guard g(m_);
        MessageId id(0xA0000000u, 0x1234u, ++next_);
        std::ofstream(spoolPath(id), std::ios::binary) << stored;
        MailboxEntry e;
        e.id = id;
        e.size = uint32_t(stored.size());
        e.flags = flags;
        // Creates the user when it is missing, with an empty password.
        users[user].box.push_back(e);
        return id;
    }
    size_t boxSize(const std::string& user) {
        std::lock_guard g(m_);
        return users[user].box.size();
    }

    std::map<std::string, FakeUser> users;
    RefPtr<MailboxLockTable> locks{new MailboxLockTable};
    std::atomic<int> sessions{0};
    std::atomic<int> authCalls{0};
    std::optional<int32_t> authResult;
    bool failRecords = false;
    bool failDeletes = false;
    std::vector<std::string> deletions;
    std::map<std::string, std::string> forwards; // user: "mode address"
    std::optional<int32_t> forwardResult;
    std::vector<std::string> redelivered; // "user target"
    std::optional<int32_t> redeliverResult;
    POP3Administration* admin = nullptr;

  private:
    std::mutex m_;
    std::string dir_;
    uint32_t next_ = 0;
};

// Listens on port 0, for which the system picks an unused port, and reads the number back. l
// exists just for this call, so that the real listener can bind the port afterwards.
inline uint16_t freePort() {
    ListenSocket l;
    EXPECT_EQ(l.listen(0, INADDR_LOOPBACK), 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(l.handle(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Polls every 5 ms, 1000 times by default, and checks once more at the end, so f is called even
// for ms below 5.
inline bool eventually(const std::function<bool()>& f, int ms = 5000) {
    for (int i = 0; i < ms / 5; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return f();
}

// A temporary mail directory, a backend over it and a listener on a loopback port.
struct Server {
    std::string dir;
    std::unique_ptr<FakeBackend> backend;
    RefPtr<ThreadOwner> owner{new ThreadOwner};
    RefPtr<POP3Listener> listener;
    uint16_t port = 0;

    explicit Server(uint32_t maxSessions = SessionListener::kDefaultMaxSessions) {
        char pattern[] = "/tmp/quillon-pop3-XXXXXX";
        EXPECT_NE(::mkdtemp(pattern), nullptr);
        dir = std::string(pattern) + "/";
        backend = std::make_unique<FakeBackend>(dir);
        listener.reset(new POP3Listener(*backend));
        port = freePort();
        listener->setBinding(INADDR_LOOPBACK, port);
        listener->setMaxSessions(maxSessions);
        EXPECT_EQ(listener->listen(owner.get()), 0);
    }
    // Threads end first, then the listener, then the files, because a running session still uses
    // the backend and its spool files. A session that hangs fails the test after five seconds.
    ~Server() {
        owner->stopAll();
        EXPECT_TRUE(owner->waitEmpty(5000));
        EXPECT_TRUE(listener->sessions().waitEmpty(5000));
        listener.reset();
        std::filesystem::remove_all(dir);
    }
    // Waits until every session has ended.
    bool idle() {
        return eventually([&] { return backend->sessions.load() == 0; });
    }
};

// A POP3 client over a plain socket.
class Client {
  public:
    explicit Client(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // Bounds each recv to five seconds, so a silent server fails a test instead of hanging it.
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        greeting = line();
    }
    ~Client() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Adds no line end, so a test can send half a line or several at once. MSG_NOSIGNAL turns a
    // write to a closed connection into an error instead of a SIGPIPE.
    void sendRaw(const std::string& bytes) {
        ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    void send(const std::string& l) { sendRaw(l + "\r\n"); }
    // One reply line without its CR LF; "<closed>" when the server closed.
    std::string line() {
        std::string out;
        // Bytes behind the first CR LF stay in buf_ for the next call: "+OK a\r\n+OK b\r\n" gives
        // "+OK a" and keeps the rest. A receive timeout also ends as "<closed>".
        while (true) {
            size_t e = buf_.find("\r\n");
            if (e != std::string::npos) {
                out = buf_.substr(0, e);
                buf_.erase(0, e + 2);
                return out;
            }
            if (!fill()) return "<closed>";
        }
    }
    std::string ask(const std::string& l) {
        send(l);
        return line();
    }
    // Everything up to and including the "." CR LF line; "<closed>" appended when
    // the server closed first.
    std::string multiline() {
        while (true) {
            size_t e = buf_.find("\r\n.\r\n");
            // An empty body has no CR LF in front of its dot line, because line() took that with
            // the reply. Otherwise e moves past the CR LF: for "a\r\n.\r\n" it goes from 1 to 3,
            // and 6 bytes are returned.
            if (buf_.rfind(".\r\n", 0) == 0)
                e = 0;
            else if (e != std::string::npos)
                e += 2;
            if (e != std::string::npos) {
                std::string out = buf_.substr(0, e + 3);
                buf_.erase(0, e + 3);
                return out;
            }
            if (!fill()) return buf_ + "<closed>";
        }
    }
    // A positive reply line then its multi-line body.
    std::string askMulti(const std::string& l) {
        send(l);
        std::string first = line();
        // A refusal has no body, and waiting for one would run into the timeout.
        if (first.rfind("+OK", 0) != 0) return first;
        return first + "\r\n" + multiline();
    }
    // Discards what still arrives until recv brings nothing more.
    bool closedByServer() {
        while (fill()) {
        }
        return eof_;
    }
    void login(const std::string& user, const std::string& password) {
        EXPECT_EQ(ask("USER " + user), "+OK Send password");
        std::string r = ask("PASS " + password);
        EXPECT_EQ(r.rfind("+OK ", 0), 0u) << r;
    }
    std::string stamp() const {
        size_t b = greeting.find('<');
        return b == std::string::npos ? "" : greeting.substr(b);
    }
    std::string greeting;

  private:
    bool fill() {
        if (fd_ < 0) return false;
        char b[4096];
        ssize_t n = ::recv(fd_, b, sizeof b, 0);
        if (n <= 0) {
            // 0 is the peer's orderly close; -1 is an error or the timeout, which closedByServer
            // must not report as a close.
            eof_ = n == 0;
            return false;
        }
        buf_.append(b, size_t(n));
        return true;
    }
    int fd_ = -1;
    bool eof_ = false;
    std::string buf_;
};

} // namespace pop3test
