// Empty spool files made ahead of need, by a thread of its own: unnamed files
// (O_TMPFILE) in the mail directory, kept open. A new message then takes one by
// giving it its name (a link) instead of allocating an inode under the mail
// directory's lock, which every session creating a message would wait for. The
// allocation itself holds no directory lock. Without a spare (not started, used
// up, or a file system without unnamed files) a message creates its file as
// before. A spare never named is freed when it is closed, or by the file
// system's check after a crash.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

class SpareSpoolFiles {
  public:
    // Where an earlier version kept its named spares: a start removes it.
    static constexpr const char* kOldDirectoryName = "SpareSpoolFiles";
    static constexpr size_t kKept = 64;

    SpareSpoolFiles() = default;
    ~SpareSpoolFiles() { stop(); }
    SpareSpoolFiles(const SpareSpoolFiles&) = delete;
    SpareSpoolFiles& operator=(const SpareSpoolFiles&) = delete;

    // Starts the maker for mailDirectory; false when the directory cannot hold
    // unnamed files (spares are then not used).
    bool start(const std::string& mailDirectory);
    // Ends the maker and closes the spares left.
    void stop();

    // A spare named path, which must not exist, open for reading and writing:
    // the descriptor; -1 without a spare, -2 when path exists.
    int take(const std::string& path);

    // Spares made and not yet taken, and spares taken so far.
    size_t ready();
    uint64_t taken();

  private:
    void run();
    void closeReady();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<int> ready_;
    std::string directory_;
    uint64_t taken_ = 0;
    bool running_ = false;
    std::thread thread_;
};

// The process's spares (not started until the server starts them).
SpareSpoolFiles& spareSpoolFiles();
