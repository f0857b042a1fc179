// SMTP acceptance load generator: N parallel sessions send M messages of S bytes
// to local recipients and time every reply. Prints messages per second and the
// reply latency median and 99th percentile (all replies, and the "250" after DATA).
// Usage: smtp_accept_bench HOST PORT [sessions=20] [messages=10000] [bytes=4096]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;

// One client connection that owns its socket. The destructor closes it, so a worker can return at
// any point. Bytes received past a line stay in buffer for the next call.
struct Session {
    int fd = -1;
    std::string buffer;

    // The host must be a numeric IPv4 address, since no name is resolved.
    bool open(const char* host, int port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, host, &a.sin_addr);
        // Without this, small commands could be held back until earlier data is acknowledged, and
        // the wait would show up as reply latency.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // A send may accept only part of a large body, so it repeats from the first unsent byte.
    // MSG_NOSIGNAL turns a closed peer into a false result instead of a signal that ends the
    // process.
    bool send(const std::string& s) {
        size_t done = 0;
        while (done < s.size()) {
            ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // One reply line; empty on failure.
    std::string line() {
        for (;;) {
            size_t end = buffer.find("\r\n");
            if (end != std::string::npos) {
                std::string l = buffer.substr(0, end);
                buffer.erase(0, end + 2);
                return l;
            }
            char b[4096];
            ssize_t n = ::recv(fd, b, sizeof b, 0);
            // The empty text matches no expected reply code, so a lost connection fails the
            // caller's prefix check.
            if (n <= 0) return {};
            buffer.append(b, static_cast<size_t>(n));
        }
    }
    ~Session() {
        if (fd >= 0) ::close(fd);
    }
};

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}
} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s HOST PORT [sessions] [messages] [bytes]\n", argv[0]);
        return 2;
    }
    const char* host = argv[1];
    const int port = std::atoi(argv[2]);
    const int sessions = argc > 3 ? std::atoi(argv[3]) : 20;
    const int messages = argc > 4 ? std::atoi(argv[4]) : 10000;
    const size_t bytes = argc > 5 ? static_cast<size_t>(std::atoi(argv[5])) : 4096;

    std::string body =
        "Subject: load\r\nFrom: load@example.net\r\nDate: Fri, 18 Dec 2026 12:00:00 +0000\r\n\r\n";
    // At the default 4096, the 80 header bytes and 51 lines of 78 make 4058. A last line of 36
    // letters and its CRLF then reach 4096, and the dot line comes on top.
    while (body.size() + 80 < bytes)
        body += std::string(76, 'x') + "\r\n";
    body +=
        std::string(bytes - body.size() - 2 > 0 ? bytes - body.size() - 2 : 0, 'y') + "\r\n.\r\n";

    std::atomic<int> next{0}, sent{0}, failed{0};
    std::mutex lock;
    std::vector<double> all, data;
    // Runs one session until the message numbers run out. A failure ends the session: the number
    // it had taken is not retried, and its latencies are left out of the totals.
    auto worker = [&](int id) {
        Session s;
        if (!s.open(host, port) || s.line().rfind("220", 0) != 0) {
            ++failed;
            return;
        }
        // Samples are kept per thread and merged once at the end, so the lock never adds to a
        // measured time.
        std::vector<double> mine, mineData;
        // Times a command from before the send until one reply line is in, so a message body's
        // transfer counts towards its latency.
        auto timed = [&](const std::string& cmd, const char* expect, bool isData) {
            auto t0 = Clock::now();
            if (!s.send(cmd)) return false;
            std::string r = s.line();
            double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            mine.push_back(ms);
            if (isData) mineData.push_back(ms);
            return r.rfind(expect, 0) == 0;
        };
        timed("EHLO bench.example.net\r\n", "250", false);
        for (int m; (m = next.fetch_add(1)) < messages;) {
            // Recipients cycle through user0 to user99; message 250 goes to user50.
            const std::string rcpt =
                "RCPT TO:<user" + std::to_string(m % 100) + "@example.org>\r\n";
            // The chain stops at the first unexpected reply, so the body is sent only after a 354.
            if (!timed("MAIL FROM:<load" + std::to_string(id) + "@example.net>\r\n", "250",
                       false) ||
                !timed(rcpt, "250", false) || !timed("DATA\r\n", "354", false) ||
                !timed(body, "250", true)) {
                ++failed;
                return;
            }
            ++sent;
        }
        timed("QUIT\r\n", "221", false);
        std::lock_guard<std::mutex> g(lock);
        all.insert(all.end(), mine.begin(), mine.end());
        data.insert(data.end(), mineData.begin(), mineData.end());
    };

    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < sessions; ++i)
        threads.emplace_back(worker, i);
    for (auto& t : threads)
        t.join();
    // Includes connecting, greeting and QUIT, as the clock runs from before the first thread until
    // the last join.
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::printf("sessions %d, messages %d of %zu bytes, failed %d\n", sessions, sent.load(), bytes,
                failed.load());
    std::printf("messages per second: %.1f (%.2f s)\n", sent.load() / seconds, seconds);
    double allMedian = percentile(all, 0.5), allP99 = percentile(all, 0.99);
    double dataMedian = percentile(data, 0.5), dataP99 = percentile(data, 0.99);
    std::printf("reply latency, all replies: median %.3f ms, p99 %.3f ms\n", allMedian, allP99);
    std::printf("reply latency, end of data (250 OK): median %.3f ms, p99 %.3f ms\n", dataMedian,
                dataP99);
    return failed.load() == 0 ? 0 : 1;
}
