// Feeds arbitrary client bytes to a POP3 session over a socket pair and checks
// what the server relies on: the session ends, its mailbox lock is gone, and no
// message is deleted unless the client sent QUIT.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "fuzz/socket_feed.h"
#include "services/pop3/POP3Session.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// Runs once, at static initialisation, and spoolPath builds on the result. mkdtemp rewrites the X
// characters in place, so the pattern has to be a writable array, not a string literal.
const std::string kDir = [] {
    char pattern[] = "/tmp/quillon-pop3-fuzz-XXXXXX";
    check(::mkdtemp(pattern) != nullptr);
    return std::string(pattern) + "/";
}();

class Backend : public POP3Backend {
  public:
    Backend() {
        // The texts cover lines that begin with a dot, a message with headers and no body, and an
        // empty file.
        const char* texts[] = {"Subject: a\r\n\r\nbody\r\n..dot\r\n.\r\n", "S: b\r\n\r\n", ""};
        for (uint32_t i = 0; i < 3; ++i) {
            MessageId id(1, 2, i + 1);
            std::ofstream(spoolPath(id), std::ios::binary) << texts[i];
            MailboxEntry e;
            e.id = id;
            // The recorded size is 10 whatever the length of the text, so the session sees sizes
            // that differ from the spool files.
            e.size = 10;
            e.flags = i & 1;
            box_.push_back(e);
        }
    }
    int32_t authenticate(const std::string& u, const std::string& p) override {
        return u == "u" && p == "p" ? 0 : 1;
    }
    int32_t getUserPassword(const std::string& u, std::optional<std::string>& p) override {
        if (u != "u") return 1;
        p = "p";
        return 0;
    }
    int32_t getRecords(const std::string&, MailboxEntryList& entries) override {
        entries.allocate(int32_t(box_.size()));
        for (size_t i = 0; i < box_.size(); ++i)
            entries[int32_t(i)] = box_[i];
        return 0;
    }
    int32_t deleteMessage(const std::string&, const MessageId&) override {
        // Only the count changes; the spool file and box_ stay as they are.
        ++deletions;
        return 0;
    }
    std::string ownHostName() override { return "fuzz.test"; }
    std::string stampHostName() override { return "fuzz.test"; }
    std::string spoolPath(const MessageId& id) override { return kDir + id.toHex() + ".EML"; }
    // Hands out the table held in locks, so the final check looks at the same table the session
    // used.
    RefPtr<MailboxLockTable> lockTable() override {
        return RefPtr<MailboxLockTable>::share(locks.get());
    }
    void sessionStarted() override {}
    void sessionEnded() override {}

    RefPtr<MailboxLockTable> locks{new MailboxLockTable};
    int deletions = 0;

  private:
    std::vector<MailboxEntry> box_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    POP3Session::setFailedLoginDelayForTesting(0);
    int fds[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    Backend backend;
    {
        RefPtr<StreamSocket> sock(new StreamSocket);
        check(sock->attach(fds[0], 0x7F000001) == 0);
        RefPtr<POP3Session> session(new POP3Session(backend, backend.lockTable()));
        session->attachSocket(sock.get());
        std::thread drain = feedAndDrain(fds[1], data, size, nullptr);
        session->run();
        session->postRun();
        // The drain thread reads until this end closes, so the abort has to come before the join,
        // or the join could wait forever. The enclosing block then drops the session and socket
        // before the lock is checked, while the backend they use is still alive.
        session->socket()->abort();
        drain.join();
    }
    ::close(fds[1]);
    std::string text(reinterpret_cast<const char*>(data), size);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::toupper(c)); });
    // The search covers the whole input in upper case, so "quit" counts, and so does QUIT inside
    // an argument. The check therefore works one way: without those letters no deletion is
    // allowed, and with them nothing is claimed.
    if (text.find("QUIT") == std::string::npos) check(backend.deletions == 0);
    // "u" is the only user that authenticate accepts, so it is the name whose lock could be left
    // behind.
    check(!backend.locks->find("u"));
    return 0;
}
