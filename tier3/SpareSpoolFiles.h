// Empty spool files made ahead of need, by a thread of its own, in a directory of
// their own below the mail directory. A new message then takes one by a rename
// instead of allocating an inode under the mail directory's lock, which every
// session creating a message waits for. Without a spare (not started, or used
// up) a message creates its file as before. Spares are empty and never named
// like a message, so one left by a crash is harmless; a start empties the
// directory.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

class SpareSpoolFiles {
  public:
    static constexpr const char* kDirectoryName = "SpareSpoolFiles";
    static constexpr size_t kKept = 256;

    SpareSpoolFiles() = default;
    ~SpareSpoolFiles() { stop(); }
    SpareSpoolFiles(const SpareSpoolFiles&) = delete;
    SpareSpoolFiles& operator=(const SpareSpoolFiles&) = delete;

    // Starts the maker for mailDirectory (ending with '/'); false when its
    // directory cannot be made (spares are then not used).
    bool start(const std::string& mailDirectory);
    // Ends the maker and removes the spares left.
    void stop();

    // A spare renamed to path, which must not exist, opened for reading and
    // writing: the descriptor; -1 without a spare, -2 when path exists.
    int take(const std::string& path);

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> ready_;
    std::string directory_;
    uint64_t made_ = 0;
    bool running_ = false;
    std::thread thread_;
};

// The process's spares (not started until the server starts them).
SpareSpoolFiles& spareSpoolFiles();
