// Test peers for the SMTP client: a scripted exchanger in a thread (one connection,
// replies by command word, the data collected), a fake delivery job that records
// what the dialogue reports, and aiosmtpd as a real exchanger in a child process.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/StreamSocket.h"
#include "services/delivery/SmtpClient.h"
#include "tier3/DeliveryRecord.h"
#include "tier3/GenericDatabase.h"

extern char** environ;

namespace smtptest {

using namespace std::chrono_literals;

inline uint32_t netAddress(const std::string& dotted) {
    return inet_addr(dotted.c_str());
}

// A listening socket on address:port that serves one connection by a script.
class ScriptedPeer {
  public:
    struct Script {
        std::string greeting = "220 peer.test ready\r\n";
        // Reply by upper-case command word; anything unnamed gets "250 OK".
        std::map<std::string, std::string> replies;
        // Reply by the start of the line as sent, ahead of the command word.
        std::map<std::string, std::string> lineReplies;
        std::string dataReply = "250 queued\r\n";
        bool closeAfterData = false;     // drop the connection after the data reply
        bool closeAfterGreeting = false; // greet, then drop
    };

    ScriptedPeer(const std::string& address, uint16_t port, Script script)
        : script_(std::move(script)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = netAddress(address);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(fd_, 4), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedPeer() {
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }

    // Waits until the connection has ended; the lines and data it carried.
    const std::vector<std::string>& lines() {
        if (thread_.joinable()) thread_.join();
        return lines_;
    }
    const std::string& data() {
        lines();
        return data_;
    }
    bool dataEnded() {
        lines();
        return dataEnded_;
    }

  private:
    void send(int c, const std::string& s) { ::send(c, s.data(), s.size(), MSG_NOSIGNAL); }

    bool readLine(int c, std::string& line) {
        line.clear();
        char ch;
        while (::recv(c, &ch, 1, 0) == 1) {
            line.push_back(ch);
            if (ch == '\n') return true;
        }
        return false;
    }

    void serve() {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        send(c, script_.greeting);
        if (!script_.closeAfterGreeting) converse(c);
        close(c);
    }

    void converse(int c) {
        std::string line;
        while (readLine(c, line)) {
            lines_.push_back(line);
            std::string word = line.substr(0, line.find_first_of(" :\r\n"));
            for (char& ch : word)
                ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
            auto it = script_.replies.find(word);
            std::string reply = it != script_.replies.end() ? it->second : "250 OK\r\n";
            if (word == "DATA" && it == script_.replies.end()) reply = "354 go ahead\r\n";
            for (const auto& [start, lineReply] : script_.lineReplies)
                if (line.rfind(start, 0) == 0) reply = lineReply;
            send(c, reply);
            if (word == "QUIT") return;
            if (word == "DATA" && reply.rfind("354", 0) == 0) {
                // Collected as sent, up to and including the end line.
                while (readLine(c, line)) {
                    data_ += line;
                    if (line == ".\r\n" &&
                        (data_.size() == 3 || data_.compare(data_.size() - 5, 2, "\r\n") == 0)) {
                        dataEnded_ = true;
                        break;
                    }
                }
                if (!dataEnded_) return;
                send(c, script_.dataReply);
                if (script_.closeAfterData) return;
            }
        }
    }

    Script script_;
    int fd_ = -1;
    std::thread thread_;
    std::vector<std::string> lines_;
    std::string data_;
    bool dataEnded_ = false;
};

// A delivery job that keeps what the dialogue records.
class FakeJob : public SmtpJob {
  public:
    const DeliveryRecord& facts() const override { return record; }
    std::string& lastReply() override { return reply; }
    void recordStatus(uint32_t code) override { codes.push_back(code); }
    void recordRejected(int32_t replyCode) override {
        rejectedCode = replyCode;
        rejectedText = reply;
        codes.push_back(kStatusHostRejected);
    }

    DeliveryRecord record;
    std::string reply;
    std::vector<uint32_t> codes;
    int32_t rejectedCode = 0;
    std::string rejectedText;
};

// A private mail directory for spool files, put back afterwards.
class MailDirectory {
  public:
    MailDirectory() {
        char dir[] = "/tmp/quillon-smtp.XXXXXX";
        path_ = mkdtemp(dir);
        path_ += "/";
        previous_ = mailDirectory();
        setMailDirectory(path_);
    }
    ~MailDirectory() {
        setMailDirectory(previous_);
        std::filesystem::remove_all(path_);
    }
    const std::string& path() const { return path_; }
    // Writes a spool file for id with the given bytes.
    void spool(const MessageId& id, const std::string& bytes) const {
        std::ofstream(id.emlPath(), std::ios::binary) << bytes;
    }

  private:
    std::string path_;
    std::string previous_;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// aiosmtpd on address:port, storing accepted messages as <n>.eml in a directory.
class AiosmtpdPeer {
  public:
    AiosmtpdPeer(const std::string& address, uint16_t port,
                 const std::vector<std::pair<std::string, std::string>>& replies = {}) {
        char dir[] = "/tmp/quillon-sink.XXXXXX";
        dir_ = mkdtemp(dir);
        std::vector<std::string> args = {"/usr/bin/python3",
                                         std::string(QUILLON_SOURCE_DIR) +
                                             "/tests/e2e/smtp_sink.py",
                                         "--host",
                                         address,
                                         "--port",
                                         std::to_string(port),
                                         "--dir",
                                         dir_};
        for (const auto& [local, reply] : replies) {
            args.push_back("--reply");
            args.push_back(local);
            args.push_back(reply);
        }
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        // "ready" and its line end; the pipe stays open so that the peer can write.
        readyPipe_ = out[0];
        std::string ready;
        char ch;
        while (ready.size() < 16 && read(readyPipe_, &ch, 1) == 1 && ch != '\n')
            ready.push_back(ch);
        EXPECT_EQ(ready, "ready") << "aiosmtpd did not start";
    }
    ~AiosmtpdPeer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (readyPipe_ >= 0) close(readyPipe_);
        std::filesystem::remove_all(dir_);
    }
    // The n-th message accepted (1-based), empty when there is none.
    std::string message(int n) const { return readFile(dir_ + "/" + std::to_string(n) + ".eml"); }
    std::string envelope(int n) const { return readFile(dir_ + "/" + std::to_string(n) + ".env"); }
    int count() const {
        int n = 0;
        while (std::filesystem::exists(dir_ + "/" + std::to_string(n + 1) + ".eml"))
            ++n;
        return n;
    }

  private:
    pid_t pid_ = -1;
    int readyPipe_ = -1;
    std::string dir_;
};

// dnsmasq answering for the test zones on 127.0.0.1:53 (the namespace's resolver),
// with the given extra options (--mx-host=..., --host-record=...).
class DnsZone {
  public:
    explicit DnsZone(const std::vector<std::string>& records) {
        std::vector<std::string> args = {"dnsmasq",
                                         "--no-daemon",
                                         "--conf-file=/dev/null",
                                         "--port=53",
                                         "--listen-address=127.0.0.1",
                                         "--bind-interfaces",
                                         "--no-resolv",
                                         "--no-hosts",
                                         "--user=root",
                                         "--local=/test/",
                                         "--pid-file="};
        args.insert(args.end(), records.begin(), records.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        EXPECT_EQ(posix_spawnp(&pid_, "dnsmasq", &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        for (int i = 0; i < 300; ++i) {
            ClientSocket probe;
            if (probe.connectAddress(netAddress("127.0.0.1"), 53) == 0) return;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "dnsmasq did not come up";
    }
    ~DnsZone() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

  private:
    pid_t pid_ = -1;
};

} // namespace smtptest
