// The server's one logging call and its writer thread. Trace formats on the
// caller's thread into a pooled message and queues it; the TraceLog thread appends
// each as one line to a file per day in the mail directory. Two masks choose what
// is kept, and the log is switched on and off while the server runs. Nothing here
// fails loudly: a message that cannot be allocated or written is dropped, and a
// log file that cannot be opened leaves the log without a file (see TraceLog).
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "foundation/Event.h"
#include "foundation/LockBase.h"
#include "foundation/RefCounted.h"
#include "foundation/ThreadBase.h"
#include "platform/kernel/Clock.h"

namespace TraceCategory {
constexpr uint32_t General = 1; // general and storage
constexpr uint32_t SmtpReceiver = 2;
constexpr uint32_t Pop3Server = 4;
constexpr uint32_t SmtpSender = 8;
constexpr uint32_t Pop3Robot = 0x10;
constexpr uint32_t RelaySender = 0x40;
constexpr uint32_t Ras = 0x80;
constexpr uint32_t DialupScheduler = 0x90;
constexpr uint32_t ExternalModules = 0x100;
constexpr uint32_t Fatal = 255; // fatal thread errors, with level Fatal
} // namespace TraceCategory

namespace TraceLevel {
constexpr uint32_t Exception = 1;
constexpr uint32_t Error = 2;
constexpr uint32_t Warning = 4;
constexpr uint32_t Information = 8;
constexpr uint32_t Detail = 0x10; // protocol lines and single steps
constexpr uint32_t Fatal = 255;
} // namespace TraceLevel

constexpr size_t kTraceTextMax = 1024;      // characters kept of one message
constexpr size_t kTracePoolMax = 20;        // spare messages kept for reuse
constexpr size_t kTraceDirectoryMax = 263;  // longer log directories are refused
constexpr uint32_t kTraceStopWaitMs = 5000; // default bound of stopTraceLog

// Keeps a message when category shares a bit with the category mask and level with
// the level mask. The format must be a constant: pass outside text through "%s".
void Trace(uint32_t category, uint32_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void vTrace(uint32_t category, uint32_t level, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
bool traceWanted(uint32_t category, uint32_t level);

// The masks ("TraceClass", "TraceLogLevel"): all ones until the settings set them.
void setTraceClass(uint32_t mask);
void setTraceLogLevel(uint32_t mask);
uint32_t traceClass();
uint32_t traceLogLevel();

class TraceLog;
// The process-wide writer, built before main and never destroyed.
TraceLog& traceLog();
// Starts the writer thread (once per process). The log stays disabled until
// traceLogControl(1): traces before the settings are read are not kept.
bool startTraceLog();
// The mail directory, ending with "/"; false (and unchanged) when too long.
bool setTraceLogPath(const std::string& directory);
// The instance's registry key path, written in every file header.
void setTraceLogKeyPath(const std::string& keyPath);
// Asks the writer to write what is queued, close the file and end; waits up to
// waitMs for that. True when the writer has ended (or never ran).
bool stopTraceLog(uint32_t waitMs = kTraceStopWaitMs);
// 1 switches the log on, anything else off.
void traceLogControl(uint32_t on);

class TraceMessage : public RefCounted {
  public:
    uint32_t threadId = 0;
    kernel::SystemTime time;           // local time at which it was traced
    char text[kTraceTextMax + 4] = {}; // at most kTraceTextMax characters, terminated
};

// Spare messages, at most a fixed number; the rest are freed.
class TraceMessagePool {
  public:
    explicit TraceMessagePool(size_t max = kTracePoolMax) : max_(max) {}
    ~TraceMessagePool();
    TraceMessagePool(const TraceMessagePool&) = delete;
    TraceMessagePool& operator=(const TraceMessagePool&) = delete;

    // Keeps m (taking a reference) while fewer than the maximum are kept.
    void push(TraceMessage* m);
    // The oldest spare with its reference, or null.
    TraceMessage* pop();
    size_t size() const;

  private:
    mutable CriticalLock lock_;
    std::deque<TraceMessage*> spares_;
    size_t max_;
};

// Pending messages, written in the order they were posted.
class TraceMessageQueue {
  public:
    TraceMessageQueue() = default;
    ~TraceMessageQueue();
    TraceMessageQueue(const TraceMessageQueue&) = delete;
    TraceMessageQueue& operator=(const TraceMessageQueue&) = delete;

    void push(TraceMessage* m); // takes a reference
    TraceMessage* pop();        // the oldest, with the queue's reference, or null
    size_t pending() const;
    CriticalLock& lock() { return lock_; }

  private:
    mutable CriticalLock lock_;
    std::deque<TraceMessage*> messages_; // newest at the front
};

// The writer thread. States:
//   0 active (messages accepted, day's file open or none after a failed opening)
//   1 disable requested -> 2 at the next wake (queued lines written, file closed)
//   2 disabled, the initial state: messages refused
//   3 enable requested (accepted) -> 0 at the next wake, which opens the day's file
// enable acts in states 1 and 2, disable in 0 and 3: the last request wins.
//   4 stop requested (accepted) -> 5 once everything queued is written and the
//     file closed; a log that was on or being switched on writes it to the day's
//     file, one that was off drops it
//   5 stopped: the thread ends
// A file that cannot be opened when enabling leaves the log active without a file
// until the next change of date; one that cannot be opened at a change of date
// disables the log.
class TraceLog : public ThreadBase {
  public:
    enum State : int32_t {
        Active = 0,
        DisableRequested = 1,
        Disabled = 2,
        EnableRequested = 3,
        StopRequested = 4,
        Stopped = 5
    };
    static constexpr const char* kBanner = "Quillon/NT 2.22";

    TraceLog();
    ~TraceLog() override;

    void run() override;
    virtual bool startThread();
    virtual void post(TraceMessage* m);
    virtual void disable();
    virtual void enable();
    virtual void stop();
    // A stamped message (the caller's reference), or null unless accepting.
    virtual TraceMessage* allocMessage();
    virtual bool setDirectory(const std::string& directory);
    virtual void drain();
    virtual void poll();
    virtual void checkDayRollover();
    virtual void refreshTime();
    virtual void writeHeader();
    virtual bool openFile();
    virtual void closeFile();
    virtual void stamp(TraceMessage* m);
    virtual void writeLine(const TraceMessage& m);

    void setKeyPath(const std::string& keyPath);
    // Trace into this log (the masks are the process-wide ones).
    void trace(uint32_t category, uint32_t level, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    void traceV(uint32_t category, uint32_t level, const char* format, va_list args)
        __attribute__((format(printf, 4, 0)));

    int32_t state() const { return state_.load(); }
    // The file name for the given date: directory + "YYYYMMDD.log".
    std::string fileNameFor(const kernel::SystemTime& t) const;
    size_t spareCount() const { return pool_.size(); }
    size_t pendingCount() const { return queue_.pending(); }

  private:
    bool accepting() const;
    void wakeUp() { wake_.set(); }
    void waitForWork();
    static uint32_t dateKey(const kernel::SystemTime& t);

    Event wake_{true, false};
    TraceMessageQueue queue_;
    TraceMessagePool pool_{kTracePoolMax};
    FILE* file_ = nullptr;
    uint32_t lastDate_ = 0; // year*10000 + month*100 + day of the open file
    kernel::SystemTime now_;
    mutable std::mutex configMutex_;
    std::string directory_;
    std::string keyPath_;
    std::atomic<int32_t> state_{Disabled};
    std::atomic<int32_t> stoppedFrom_{Disabled}; // the state a stop found
};
