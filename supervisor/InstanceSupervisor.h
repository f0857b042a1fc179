// The service's working part: finds the configured instances in the registry, starts
// one quillond per instance in eight boot passes with the "CMD" handshake, serves the
// start and stop requests written into "Running", watches every server process (1024
// in "CMD" when one ends; no restart) and stops every instance when the service stops.
// Every wait is bounded and re-checks the stop: a server that does not answer in time
// is ended, and the service stop ends within an overall limit. Registry and process
// failures show in the results and are otherwise dropped (the service keeps no log).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/LockBase.h"
#include "foundation/Md5Digest.h"
#include "foundation/ThreadBase.h"
#include "foundation/VirtualHost.h"
#include "platform/kernel/EventObject.h"
#include "platform/scm/ChildProcess.h"

// How long the supervisor waits. The production values stand here; test builds of
// the program pass shorter ones.
struct SupervisorTimers {
    uint32_t firstAnswerMs = 120000;       // for a started server's first answer
    uint32_t stopRoundMs = 60000;          // each of the stop rounds
    uint32_t unreachableStopMs = 60000;    // a known process whose command key is gone
    uint32_t shutdownLimitMs = 15 * 60000; // the whole service stop
};

// The "Running" value of an instance.
enum RunningState : uint32_t {
    kRunningStopped = 0,
    kRunningListening = 1,
    kRunningStartRequest = 2,
    kRunningStopRequest = 3,
    kRunningStartedByService = 4,
};

// Service variant of the instance record. A scanned record carries the instance's
// values; a record in the running-instance table carries the server process and its
// open command key. The table, the process's watcher and a stop in progress share it:
// the last one to let go closes the key (and ends and reaps a process nobody reaped).
class ServiceVirtualHost : public InstanceRecord {
  public:
    ServiceVirtualHost() = default;
    ~ServiceVirtualHost() override;
    ServiceVirtualHost(const ServiceVirtualHost&) = delete;
    ServiceVirtualHost& operator=(const ServiceVirtualHost&) = delete;

    void closeCommandKey();

    uint32_t boot = 0; // "Boot"; 0 when missing
    std::unique_ptr<scm::ChildProcess> process;
    HKEY commandKey = nullptr;
    // Set, under the table's lock, once a stop or a restart has taken the record:
    // its watcher then reports nothing.
    bool stopping = false;
};
using HostPtr = std::shared_ptr<ServiceVirtualHost>;

// The running-instance table: instance name -> record, found by the MD5 digest of the
// name. Every operation runs under the table's lock.
class DigestMap {
  public:
    virtual ~DigestMap() = default;
    // True when an entry of that name existed (it is replaced); a new one goes first.
    virtual bool insert(const std::string& name, HostPtr record);
    virtual bool find(const std::string& name, HostPtr& record);
    virtual bool remove(const std::string& name);

    // The entry's record marked as stopping; it stays in the table.
    HostPtr beginStop(const std::string& name);
    // Removes the entry and returns its record marked as stopping.
    HostPtr take(const std::string& name);
    // Removes the entry when it still holds this record; true when it did and the
    // record was not stopping (its process ended by itself).
    bool releaseEnded(const std::string& name, const HostPtr& record);
    // Removes the entry when it still holds this record.
    void removeRecord(const std::string& name, const HostPtr& record);
    std::vector<HostPtr> records() const;
    size_t size() const;

  private:
    struct Entry {
        Md5Bytes digest;
        HostPtr record;
    };
    std::list<Entry>::iterator findLocked(const Md5Bytes& digest);

    mutable CriticalLock lock_;
    std::list<Entry> entries_;
};

// Walks the accepted instances: subkeys of the product key whose name begins with
// the lower-case letters "vh" and that have a domain, a mail path that fits its buffer
// and at least one binding.
class HostEnumerator {
  public:
    ~HostEnumerator() { close(); }
    // 0 with the product key opened (or created), else -1.
    int open();
    // The next accepted instance, or none at the end.
    std::unique_ptr<ServiceVirtualHost> next();
    void close();

  private:
    HKEY root_ = nullptr;
    DWORD index_ = 0;
};

class InstanceSupervisor : public ThreadBase {
  public:
    static constexpr int kStarted = 0;
    static constexpr int kNoCommandKey = -1;
    static constexpr int kNotCreated = -2;
    static constexpr int kNoAnswer = -3; // the notification failed or the time ran out
    static constexpr int kNotRead = -4;
    static constexpr int kStartFailed = -5; // 400, or the process ended without answering
    static constexpr uint32_t kBootPasses = 8;
    static constexpr uint32_t kStopRounds = 5;

    explicit InstanceSupervisor(const SupervisorTimers& timers = SupervisorTimers());
    ~InstanceSupervisor() override;

    // The service's start, on the worker thread: init, "Running" reset, boot passes,
    // then the supervisor thread (none when init fails).
    void supervisorMain();
    // The service's stop: returns once every instance has been stopped (or the overall
    // limit has passed and the remaining servers were ended), "Running" reset.
    void supervisorShutdown();
    // The worker thread could not be started: nothing runs, and a stop ends at once.
    void supervisorMainNotStarted();

    bool init();
    void resetRunning();
    void bootStart();
    void rescan();
    void stopAll();
    int startInstance(const ServiceVirtualHost& host);
    int stopInstance(const std::string& name);
    void requestShutdown();
    void run() override;

    // From a watcher: the record's process has ended and been reaped.
    void processEnded(const std::string& name, const HostPtr& record);

    const std::string& serverProgramPath() const { return programPath_; }
    DigestMap& table() { return table_; }

  private:
    enum class Wake { Changed, ProcessEnded, TimedOut, Hurry, Failed };
    // Walks every accepted instance afresh in each boot pass, until the service stops.
    void inBootPasses(const std::function<void(const ServiceVirtualHost&, uint32_t)>& visit);
    // Waits for a change of the key (counted since the handle was opened), the end of
    // the process (may be null), the stop of the service or the time-out.
    Wake waitForChange(HKEY key, const scm::ChildProcess* process, uint32_t ms, bool onStop);
    int awaitFirstAnswer(ServiceVirtualHost& server);
    void awaitAcknowledgement(ServiceVirtualHost& server);
    void writeRunning(const std::string& name, uint32_t value);
    // Until the process ends, the overall stop limit passes or ms have gone by.
    void waitForEnd(const scm::ChildProcess& process, uint32_t ms);
    void endProcess(ServiceVirtualHost& server);
    bool stopping() const { return stopping_.load(); }
    bool waitState(const bool& flag, std::chrono::steady_clock::time_point deadline);
    void setState(bool& flag);

    const SupervisorTimers timers_;
    std::atomic<bool> stopping_{false};
    kernel::EventObject stoppingEvent_{true, false};
    std::atomic<bool> hurry_{false};
    kernel::EventObject hurryEvent_{true, false};
    DigestMap table_;
    std::string programPath_;
    HKEY rootKey_ = nullptr;
    HKEY rootCommandKey_ = nullptr;

    // The service's progress, for the stop that may come at any moment.
    std::mutex stateMutex_;
    std::condition_variable stateChanged_;
    bool initDone_ = false;
    bool initOk_ = false;
    bool workerDone_ = false;
    bool threadStarted_ = false;
    bool threadDone_ = false;
};

// A thread per started server: waits for the process to end, reaps it and tells the
// supervisor.
class InstanceWatcher : public ThreadBase {
  public:
    InstanceWatcher(InstanceSupervisor* supervisor, HostPtr record, std::string name);
    ~InstanceWatcher() override;
    void run() override;

  private:
    InstanceSupervisor* supervisor_;
    HostPtr record_;
    std::string name_;
};
