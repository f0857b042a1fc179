// A stand-in POP3 server for the robot's tests: one loopback listener whose thread
// serves each connection in turn from a scripted mailbox (USER, PASS, STAT, LIST n,
// RETR n, DELE n, QUIT), logging every command line it gets into a shared event
// log, and a robot backend that records stored messages into the same log.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "services/robot/POP3Robot.h"

namespace robottest {

// What happened, in order: "C:<command line>" from the server, "S:<stored id>" from
// the backend.
class EventLog {
  public:
    // Called from the server's thread and from the threads that run robots, so the push is made
    // under the lock; the place in the vector is the order that the tests compare.
    void add(std::string e) {
        std::lock_guard g(m_);
        events_.push_back(std::move(e));
    }
    // Hands out a copy, so a test can walk through it while other threads still append.
    std::vector<std::string> events() const {
        std::lock_guard g(m_);
        return events_;
    }
    // The command lines only.
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        // events() takes and releases the lock itself; m_ is not recursive, so holding it around
        // this loop would deadlock. "C:STAT" comes out as "STAT", and "S:" entries are dropped.
        for (const std::string& e : events())
            if (e.rfind("C:", 0) == 0) out.push_back(e.substr(2));
        return out;
    }

  private:
    mutable std::mutex m_;
    std::vector<std::string> events_;
};

// Only LIST looks at listSize. STAT and RETR go by text, so a test can make the announced size
// disagree with what is sent.
struct RemoteMessage {
    std::string text;                // as the sender wrote it, CR LF lines
    std::optional<int32_t> listSize; // what LIST says; the true size without it
    // Set by DELE. From then on STAT leaves the message out and its number is refused, but it
    // keeps its place in the box until QUIT.
    bool deleted = false;
};

// The public strings and box are plain members that a test fills in without a lock, so they may be
// changed only while no session runs, and publish() has to follow.
class StandInPop3 {
  public:
    explicit StandInPop3(EventLog& log) : log_(log) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address asks for port 0, so the system picks a free one, and getsockname
        // reads it back below.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // On failure port_ stays 0 and no thread is started; a fixture has to check port() to
        // notice.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0)
            return;
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        // Started last, because serve() uses the listener and the other members at once.
        thread_ = std::thread([this] { serve(); });
    }
    ~StandInPop3() {
        // The flag goes up before shutdown wakes a blocked accept4, so serve() ends either way.
        // The join waits for a session in progress, and the descriptor is closed only when the
        // thread can no longer use it.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }

    uint16_t port() const { return port_; }
    // Set up before a robot connects.
    std::string user = "remote";
    std::string password = "pw";
    // A greeting that does not begin with '+' is still sent, but the connection is then closed
    // without reading a command.
    std::string greeting = "+OK stand-in ready";
    std::string passReply = "+OK logged in"; // to the right password
    std::string quitReply = "+OK bye";
    std::vector<RemoteMessage> box;
    // The connection is dropped on this command word or line (none: never).
    std::string dropOn;

    // Makes what the test set up visible to the server's thread: call it after the
    // set-up and before a robot connects.
    void publish() { std::lock_guard g(m_); }

    // Also works as a wait: session() holds m_ from before its QUIT reply until the box is
    // rewritten, so a call made after a finished dialogue sees the deletions applied.
    std::vector<RemoteMessage> mailbox() {
        std::lock_guard g(m_);
        return box;
    }

  private:
    void serve() {
        while (!stop_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            session(c);
            ::close(c);
        }
    }
    static bool send(int c, const std::string& s) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test process. A partial write counts as a failure.
        return ::send(c, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    }
    static bool readLine(int c, std::string& line) {
        line.clear();
        char ch;
        // Reading byte by byte takes nothing beyond the line end, so no buffer has to be carried
        // to the next call. A line cut short by a closed connection gives false.
        while (::recv(c, &ch, 1, 0) == 1) {
            if (ch == '\n') {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return true;
            }
            line.push_back(ch);
        }
        return false;
    }
    static std::string stuffed(const std::string& text) {
        std::string out;
        bool start = true;
        for (char ch : text) {
            // A leading dot is doubled so that it cannot pass for the end mark: ".hidden dot" goes
            // out as "..hidden dot", while "a.b" stays as it is.
            if (start && ch == '.') out += '.';
            out += ch;
            start = ch == '\n';
        }
        // The end mark needs a line of its own, so an unfinished last line is closed first. Empty
        // text gives just the mark.
        if (!out.empty() && out.back() != '\n') out += "\r\n";
        return out + ".\r\n";
    }
    void session(int c) {
        std::string greeting, user, password, passReply, quitReply, dropOn;
        {
            // Copied once per connection, under the lock that publish() took, which is what makes
            // the test's writes visible here. The box is not copied but read live for each
            // command.
            std::lock_guard g(m_);
            greeting = this->greeting, user = this->user, password = this->password;
            passReply = this->passReply, quitReply = this->quitReply, dropOn = this->dropOn;
        }
        if (!send(c, greeting + "\r\n") || greeting[0] != '+') return;
        std::string line, given;
        bool authed = false;
        while (readLine(c, line)) {
            // Logged before the reply goes out, so a client that has its answer finds the command
            // in the log.
            log_.add("C:" + line);
            const std::string word = line.substr(0, line.find(' '));
            const std::string arg = line.size() > word.size() ? line.substr(word.size() + 1) : "";
            if (line == dropOn || word == dropOn) return;
            // Held for one command and its reply, then released before the next blocking read, so
            // that mailbox() is not shut out by an idle client.
            std::lock_guard g(m_);
            // A missing or non-numeric argument gives 0, which the range check refuses. Messages
            // count from 1, so "RETR 1" means box[0].
            const int n = std::atoi(arg.c_str());
            const bool valid = n >= 1 && n <= static_cast<int>(box.size()) && !box[n - 1].deleted;
            if (word == "USER") {
                given = arg;
                send(c, "+OK\r\n");
            } else if (word == "PASS") {
                // The name from the latest USER counts, and a failed PASS also takes back an
                // earlier login.
                authed = given == user && arg == password;
                send(c, authed ? passReply + "\r\n" : "-ERR [AUTH] bad login\r\n");
            } else if (!authed && word != "QUIT") {
                send(c, "-ERR not logged in\r\n");
            } else if (word == "STAT") {
                size_t count = 0, size = 0;
                for (const RemoteMessage& m : box)
                    if (!m.deleted) ++count, size += m.text.size();
                send(c, "+OK " + std::to_string(count) + " " + std::to_string(size) + "\r\n");
            } else if (word == "LIST" && valid) {
                const RemoteMessage& m = box[n - 1];
                // The true size is that of the text before dot-stuffing and without the end mark,
                // so RETR sends at least 3 bytes more than this.
                const auto size = m.listSize ? *m.listSize : static_cast<int32_t>(m.text.size());
                send(c, "+OK " + arg + " " + std::to_string(size) + "\r\n");
            } else if (word == "RETR" && valid) {
                send(c, "+OK\r\n" + stuffed(box[n - 1].text));
            } else if (word == "DELE" && valid) {
                box[n - 1].deleted = true;
                send(c, "+OK deleted\r\n");
            } else if (word == "QUIT") {
                send(c, quitReply + "\r\n");
                // Deletions of this session take effect at QUIT.
                std::vector<RemoteMessage> kept;
                for (const RemoteMessage& m : box)
                    if (!m.deleted) kept.push_back(m);
                box = kept;
                return;
            } else {
                send(c, "-ERR no such message\r\n");
            }
        }
        // Cut off before QUIT: nothing is deleted.
        std::lock_guard g(m_);
        for (RemoteMessage& m : box)
            m.deleted = false;
    }

    EventLog& log_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
};

struct StoredRobotMessage {
    std::string sender;
    std::vector<std::string> recipients;
    bool wantNotices = false;
    uint32_t headerFlags = 0;
    std::string text;
};

class MemoryRobotBackend : public RobotBackend {
  public:
    explicit MemoryRobotBackend(EventLog& log)
        : log_(log), settings_(std::make_shared<ServerSettings>()) {}

    // The same object that settings() shares, handed out without a lock: change it between
    // dialogues, not during one.
    ServerSettings& editSettings() { return *settings_; }
    std::set<std::string> aliasHosts;
    std::atomic<bool> failStores{false};

    std::vector<StoredRobotMessage> stored() {
        std::lock_guard g(m_);
        return stored_;
    }
    std::vector<std::pair<std::string, std::string>> notices() {
        std::lock_guard g(m_);
        return notices_;
    }
    int started() const { return started_.load(); }
    int ended() const { return ended_.load(); }

    std::shared_ptr<const ServerSettings> settings() override { return settings_; }
    std::string firstHostName() override { return "mail.local.test"; }
    uint32_t firstAddress() override { return 0x7F000001; }
    // 0 means yes and 1 means no, the reverse of count().
    int32_t isAliasHost(const std::string& host) override { return aliasHosts.count(host) ? 0 : 1; }
    int32_t storeMessage(Envelope& envelope, bool wantNotices, uint32_t headerFlags) override {
        const MessageFile* file = envelope.messageFile();
        // Refused before the spool file is touched, so its .EML is still there for the caller to
        // deal with.
        if (!file || failStores) return -1;
        StoredRobotMessage m;
        m.sender = envelope.sender().text();
        for (const auto& r : envelope.recipients())
            m.recipients.push_back(r->text());
        m.wantNotices = wantNotices;
        m.headerFlags = headerFlags;
        std::ifstream in(file->id().emlPath(), std::ios::binary);
        if (!in) return -1;
        std::stringstream s;
        s << in.rdbuf();
        m.text = s.str();
        // Removed only after the text is in memory. A test that then counts .EML files sees just
        // those the robot left behind.
        file->id().deleteEml();
        log_.add("S:" + file->id().toHex());
        // Taken only now, after the file work and the log entry, since m_ guards nothing but the
        // two vectors.
        std::lock_guard g(m_);
        stored_.push_back(std::move(m));
        return 0;
    }
    void wakeDispatcher() override {}
    void notifyPostmaster(const std::string& subject, const std::string& text) override {
        std::lock_guard g(m_);
        notices_.emplace_back(subject, text);
    }
    void sessionStarted() override { ++started_; }
    void sessionEnded() override { ++ended_; }

  private:
    EventLog& log_;
    std::shared_ptr<ServerSettings> settings_;
    std::mutex m_;
    std::vector<StoredRobotMessage> stored_;
    std::vector<std::pair<std::string, std::string>> notices_;
    std::atomic<int> started_{0}, ended_{0};
};

} // namespace robottest
