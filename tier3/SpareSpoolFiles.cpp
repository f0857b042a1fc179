#include "tier3/SpareSpoolFiles.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr mode_t kSpareMode = 0600; // as a spool file
} // namespace

SpareSpoolFiles& spareSpoolFiles() {
    static SpareSpoolFiles spares;
    return spares;
}

bool SpareSpoolFiles::start(const std::string& mailDirectory) {
    stop();
    std::string dir = mailDirectory;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    dir += kDirectoryName;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (::mkdir(dir.c_str(), 0700) != 0) return false;
    std::lock_guard<std::mutex> g(mutex_);
    directory_ = dir + "/";
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return true;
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
    ready_.clear();
    std::error_code ec;
    if (!directory_.empty()) std::filesystem::remove_all(directory_, ec);
    directory_.clear();
}

void SpareSpoolFiles::run() {
    std::unique_lock<std::mutex> g(mutex_);
    while (running_) {
        if (ready_.size() >= kKept) {
            changed_.wait(g);
            continue;
        }
        const std::string name = directory_ + std::to_string(++made_);
        g.unlock();
        const int fd =
            ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kSpareMode);
        if (fd >= 0) ::close(fd);
        g.lock();
        if (fd < 0) {
            // A full disk or the like: messages create their own files meanwhile.
            changed_.wait_for(g, std::chrono::seconds(1));
            continue;
        }
        ready_.push_back(name);
    }
}

int SpareSpoolFiles::take(const std::string& path) {
    std::string spare;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (ready_.empty()) return -1;
        spare = std::move(ready_.front());
        ready_.pop_front();
    }
    changed_.notify_one();
    if (::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        const int err = errno;
        if (err == EEXIST) {
            std::lock_guard<std::mutex> g(mutex_);
            ready_.push_front(std::move(spare));
            return -2;
        }
        ::unlink(spare.c_str());
        return -1;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) ::unlink(path.c_str());
    return fd;
}
