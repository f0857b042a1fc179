// The lock family: a re-entrant critical section, pooled locks chosen by address,
// a fair read/write lock whose holders may nest, and a lock that does nothing.
// Locks cannot fail; misuse (unlocking what is not held) is our bug.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class LockBase {
  public:
    virtual ~LockBase() = default;
    virtual void lock() = 0;
    virtual void unlock() = 0;
};

// Re-entrant for the thread that holds it.
class CriticalLock : public LockBase {
  public:
    void lock() override { mutex_.lock(); }
    void unlock() override { mutex_.unlock(); }

  private:
    std::recursive_mutex mutex_;
};

// Owns no lock: enters one of the pooled critical sections, picked by the
// member's own address shifted right by 4, modulo the pool size.
class HashedLock : public LockBase {
  public:
    static constexpr uint32_t kPoolSize = 128;
    HashedLock();
    void lock() override;
    void unlock() override;
    uint32_t stripe() const { return stripe_; }

  private:
    uint32_t stripe_;
};

// Any number of readers or one writer, taking turns: a waiting writer holds back
// readers that arrive after it, and the readers that waited for a writer go in
// before the next writer, so neither side starves the other. A thread that holds
// the write lock may take the write lock or a read lock again, and a thread that
// holds a read lock may read again while a writer waits, matched by as many
// releases. The room may be released by another thread than the one that took it
// (the last reader out).
class ReadWriteLock : public LockBase {
  public:
    void lock() override { writeLock(); }
    void unlock() override { writeUnlock(); }
    virtual void readLock();
    virtual void readUnlock();
    virtual void writeLock();
    virtual void writeUnlock();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int32_t readers_ = 0;
    std::thread::id writer_{};
    int32_t writerDepth_ = 0;
    int32_t writersWaiting_ = 0;
    int32_t readersWaiting_ = 0;
    bool readersTurn_ = false; // the readers that waited for a writer go first
};

class NullLock : public LockBase {
  public:
    void lock() override {}
    void unlock() override {}
    static NullLock& instance();
};

// Scoped holders.
class LockGuard {
  public:
    explicit LockGuard(LockBase& l) : lock_(l) { lock_.lock(); }
    ~LockGuard() { lock_.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

  private:
    LockBase& lock_;
};

class ReadGuard {
  public:
    explicit ReadGuard(ReadWriteLock& l) : lock_(l) { lock_.readLock(); }
    ~ReadGuard() { lock_.readUnlock(); }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

  private:
    ReadWriteLock& lock_;
};

class WriteGuard {
  public:
    explicit WriteGuard(ReadWriteLock& l) : lock_(l) { lock_.writeLock(); }
    ~WriteGuard() { lock_.writeUnlock(); }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;

  private:
    ReadWriteLock& lock_;
};
