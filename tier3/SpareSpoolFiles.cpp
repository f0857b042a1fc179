#include "tier3/SpareSpoolFiles.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr mode_t kSpareMode = 0600; // as a spool file

int makeSpare(const std::string& directory) {
    return ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, kSpareMode);
}

// Gives the unnamed file fd the name path: 0, or an errno value.
int linkSpare(int fd, const std::string& path) {
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno == EEXIST) return EEXIST;
    // Without /proc: the descriptor itself (needs the right to look up any file).
    if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
    return errno;
}
} // namespace

SpareSpoolFiles& spareSpoolFiles() {
    static SpareSpoolFiles spares;
    return spares;
}

bool SpareSpoolFiles::start(const std::string& mailDirectory) {
    stop();
    std::string dir = mailDirectory;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    std::error_code ec;
    std::filesystem::remove_all(dir + kOldDirectoryName, ec);
    const int probe = makeSpare(dir);
    if (probe < 0) return false;
    std::lock_guard<std::mutex> g(mutex_);
    ready_.push_back(probe);
    directory_ = dir;
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return true;
}

void SpareSpoolFiles::closeReady() {
    for (int fd : ready_)
        ::close(fd);
    ready_.clear();
}

void SpareSpoolFiles::stop() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (!running_ && !thread_.joinable()) return;
        running_ = false;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> g(mutex_);
    closeReady();
    directory_.clear();
}

void SpareSpoolFiles::run() {
    std::unique_lock<std::mutex> g(mutex_);
    while (running_) {
        if (ready_.size() >= kKept) {
            changed_.wait(g);
            continue;
        }
        const std::string dir = directory_;
        g.unlock();
        const int fd = makeSpare(dir);
        g.lock();
        if (fd < 0) {
            // A full disk or the like: messages create their own files meanwhile.
            changed_.wait_for(g, std::chrono::seconds(1));
            continue;
        }
        ready_.push_back(fd);
    }
}

int SpareSpoolFiles::take(const std::string& path) {
    int fd;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (ready_.empty()) return -1;
        fd = ready_.front();
        ready_.pop_front();
    }
    changed_.notify_one();
    const int err = linkSpare(fd, path);
    if (err == EEXIST) {
        // Kept for the next message, unless the spares stopped meanwhile.
        std::lock_guard<std::mutex> g(mutex_);
        if (running_)
            ready_.push_front(fd);
        else
            ::close(fd);
        return -2;
    }
    if (err != 0) {
        // Names cannot be given here: no more spares, messages create their files.
        ::close(fd);
        std::lock_guard<std::mutex> g(mutex_);
        running_ = false;
        closeReady();
        changed_.notify_all();
        return -1;
    }
    std::lock_guard<std::mutex> g(mutex_);
    ++taken_;
    return fd;
}

size_t SpareSpoolFiles::ready() {
    std::lock_guard<std::mutex> g(mutex_);
    return ready_.size();
}

uint64_t SpareSpoolFiles::taken() {
    std::lock_guard<std::mutex> g(mutex_);
    return taken_;
}
