// POP3 retrieval benchmark: a POP3 listener on a loopback port over spool files
// in a temporary directory (many mailboxes of many messages), and parallel
// clients that each log in to mailboxes in turn, LIST, RETR every message and
// QUIT. Prints messages and megabytes per second.
//
//   pop3_bench [mailboxes=64] [messages=200] [message bytes=4096] [clients=16]
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

namespace {

// Mailbox index held in memory over real spool files. fill() completes the map before the listener
// starts and nothing changes it afterwards, so concurrent sessions can look mailboxes up without a
// lock.
class SpoolBackend : public POP3Backend {
  public:
    explicit SpoolBackend(std::string dir) : dir_(std::move(dir)) {}
    int32_t authenticate(const std::string& user, const std::string& pw) override {
        return boxes_.count(user) && pw == "pw" ? 0 : 1;
    }
    // Gives out the same password that authenticate() compares with, so the two ways of checking a
    // login agree. An unknown user returns 1 and leaves pw untouched.
    int32_t getUserPassword(const std::string& user, std::optional<std::string>& pw) override {
        if (!boxes_.count(user)) return 1;
        pw = "pw";
        return 0;
    }
    // An unknown user gets an empty list and 0, or -1 when even the empty allocation fails.
    int32_t getRecords(const std::string& user, MailboxEntryList& entries) override {
        auto it = boxes_.find(user);
        if (it == boxes_.end()) return entries.allocate(0) ? 0 : -1;
        entries.allocate(int32_t(it->second.size()));
        for (size_t i = 0; i < it->second.size(); ++i)
            entries[int32_t(i)] = it->second[i];
        return 0;
    }
    // Reports success but keeps both the entry and the file.
    int32_t deleteMessage(const std::string&, const MessageId&) override { return 0; }
    std::string ownHostName() override { return "bench.test"; }
    std::string stampHostName() override { return "bench.test"; }
    std::string spoolPath(const MessageId& id) override { return dir_ + id.toHex() + ".EML"; }
    RefPtr<MailboxLockTable> lockTable() override {
        return RefPtr<MailboxLockTable>::share(locks_.get());
    }
    void sessionStarted() override {}
    void sessionEnded() override {}

    // Writes one identical body to every spool file and records its id and size in the owner's
    // mailbox. It must run before the listener accepts sessions, because the map has no lock.
    void fill(int mailboxes, int messages, size_t bytes) {
        std::string body;
        body += "From: bench@bench.test\r\nSubject: benchmark\r\n\r\n";
        // Each line adds 72 bytes and the loop stops 80 short, so the body stays under the
        // requested size unless that is tiny. For 4096, the 46 header bytes and 56 lines make
        // 4078, and the dot line brings the file to 4081.
        while (body.size() + 80 < bytes)
            body += std::string(70, 'x') + "\r\n";
        // The stored text carries its own dot line, and e.size counts those three bytes too. No
        // other line begins with a dot, so the text needs no dot stuffing.
        body += ".\r\n";
        uint32_t next = 0;
        for (int b = 0; b < mailboxes; ++b) {
            auto& box = boxes_["user" + std::to_string(b)];
            for (int m = 0; m < messages; ++m) {
                MailboxEntry e;
                // next runs on across mailboxes instead of restarting, so ids, and the file names
                // made from them, are unique in the whole run.
                e.id = MessageId(0xB0000000u, uint32_t(b), ++next);
                e.size = uint32_t(body.size());
                // The temporary stream closes at the end of the statement, so the file is written
                // out before its entry joins the mailbox.
                std::ofstream(spoolPath(e.id), std::ios::binary) << body;
                box.push_back(e);
            }
        }
    }

  private:
    std::string dir_;
    std::map<std::string, std::vector<MailboxEntry>> boxes_;
    RefPtr<MailboxLockTable> locks_{new MailboxLockTable};
};

// Blocking client connection. buf_ keeps whatever recv delivered, and pos_ marks the first byte
// not yet handed out, so a reply may arrive in pieces or together with the next one.
class Conn {
  public:
    explicit Conn(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Conn() { ::close(fd_); }
    bool ok() const { return ok_; }
    void send(const std::string& l) {
        std::string b = l + "\r\n";
        ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
    }
    // Returns the next line without its CRLF. The text given on a closed connection cannot begin
    // with +OK, so callers that check the prefix see a failure.
    std::string line() {
        for (;;) {
            size_t e = buf_.find("\r\n", pos_);
            if (e != std::string::npos) {
                std::string out = buf_.substr(pos_, e - pos_);
                pos_ = e + 2;
                return out;
            }
            if (!fill()) return "<closed>";
        }
    }
    // The body of a multi-line reply; its size in bytes, or -1.
    long multiline() {
        // The body begins where the last line() stopped, so the status line has to be read first.
        const size_t start = pos_;
        size_t scan = start;
        for (;;) {
            size_t end = std::string::npos;
            // With an empty body the dot line comes first and has no CRLF of its own before it, so
            // the longer search pattern would miss it.
            if (buf_.compare(start, 3, ".\r\n") == 0)
                end = start + 3;
            else if (size_t e = buf_.find("\r\n.\r\n", scan); e != std::string::npos)
                end = e + 5;
            if (end != std::string::npos) {
                // Dropping everything up to the end of the body keeps the buffer from growing with
                // each message. Bytes of a following reply move to the front, which is why pos_
                // returns to 0.
                buf_.erase(0, end);
                pos_ = 0;
                return long(end - start);
            }
            // The five-byte terminator can be split between two reads, so the next search backs up
            // four bytes: after 100 buffered bytes it resumes at 96, but never before the body.
            scan = std::max(start, buf_.size() >= 4 ? buf_.size() - 4 : 0);
            if (!fill()) return -1;
        }
    }

  private:
    bool fill() {
        char b[65536];
        ssize_t n = ::recv(fd_, b, sizeof b, 0);
        if (n <= 0) return false;
        buf_.append(b, size_t(n));
        return true;
    }
    int fd_;
    bool ok_;
    std::string buf_;
    size_t pos_ = 0;
};

} // namespace

int main(int argc, char** argv) {
    const int mailboxes = argc > 1 ? std::atoi(argv[1]) : 64;
    const int messages = argc > 2 ? std::atoi(argv[2]) : 200;
    const size_t bytes = argc > 3 ? size_t(std::atol(argv[3])) : 4096;
    const int clients = argc > 4 ? std::atoi(argv[4]) : 16;

    char pattern[] = "/tmp/quillon-pop3-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::string dir = std::string(pattern) + "/";
    loadWinsock();
    SpoolBackend backend(dir);
    backend.fill(mailboxes, messages, bytes);

    RefPtr<ThreadOwner> owner(new ThreadOwner);
    RefPtr<POP3Listener> listener(new POP3Listener(backend));
    uint16_t port = 0;
    // Port 0 stands for "none found", and the loop ends at the first port from 21100 to 21199 on
    // which listen() succeeds.
    for (uint16_t p = 21100; p < 21200 && !port; ++p) {
        listener->setBinding(INADDR_LOOPBACK, p);
        if (listener->listen(owner.get()) == 0) port = p;
    }
    if (!port) {
        std::fprintf(stderr, "no free port\n");
        return 1;
    }

    std::atomic<int> nextBox{0};
    std::atomic<long> fetched{0}, fetchedBytes{0}, failures{0};
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&] {
            // The shared counter gives each mailbox to exactly one thread, and a faster client
            // simply takes more of them. A continue closes the connection through its destructor
            // and goes on to the next mailbox.
            for (int b; (b = nextBox.fetch_add(1)) < mailboxes;) {
                Conn conn(port);
                if (!conn.ok() || conn.line().rfind("+OK", 0) != 0) {
                    ++failures;
                    continue;
                }
                conn.send("USER user" + std::to_string(b));
                conn.line();
                conn.send("PASS pw");
                if (conn.line().rfind("+OK", 0) != 0) {
                    ++failures;
                    continue;
                }
                // The listing is not used, but it has to be read to its dot line, or the next
                // line() would take it for the RETR status.
                conn.send("LIST");
                conn.line();
                conn.multiline();
                for (int m = 1; m <= messages; ++m) {
                    conn.send("RETR " + std::to_string(m));
                    if (conn.line().rfind("+OK", 0) != 0) {
                        ++failures;
                        break;
                    }
                    long n = conn.multiline();
                    if (n < 0) {
                        ++failures;
                        break;
                    }
                    ++fetched;
                    fetchedBytes += n;
                }
                conn.send("QUIT");
                conn.line();
            }
        });
    for (auto& t : threads)
        t.join();
    // The clock covers logins, listings and retrievals, but neither the filling of the spool nor
    // the shutdown below.
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    // Sessions read from the spool directory, so the listener is stopped and the sessions are
    // waited for before the directory is removed.
    owner->stopAll();
    owner->waitEmpty(5000);
    listener->sessions().waitEmpty(5000);
    std::filesystem::remove_all(dir);

    std::printf("POP3 retrieval: %d mailboxes x %d messages of %zu bytes, %d clients\n", mailboxes,
                messages, bytes, clients);
    std::printf("%ld messages, %.1f MB in %.2f s: %.0f messages/s, %.1f MB/s, %ld failures\n",
                fetched.load(), double(fetchedBytes.load()) / 1e6, s, double(fetched.load()) / s,
                double(fetchedBytes.load()) / 1e6 / s, failures.load());
    return failures.load() == 0 ? 0 : 1;
}
