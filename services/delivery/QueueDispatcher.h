// The one thread that turns due queue rows into deliveries: it sleeps until the
// next row falls due (whole minutes, capped at ReSendInterval + 1 minutes and one
// hour) or until a store wakes it, takes every due row into a DeliveryJob and
// starts one sender thread per job in a bounded group. Senders come from a
// factory (none installed: rows stay queued). A storage error backs the next pass
// off; a stop ends the loop, and stopAndJoin waits for it and its senders.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "foundation/Event.h"
#include "foundation/ThreadBase.h"
#include "services/routing/DeliveryJob.h"

class MailBagSystem;
class QueueDispatcher;

// Makes the thread that delivers one job (one reference for the caller, or null).
// The thread takes its own reference of the job and finishes or requeues its row.
using SenderFactory = std::function<ThreadBase*(QueueDispatcher& dispatcher, DeliveryJob* job)>;

class QueueDispatcher : public ThreadBase {
  public:
    static constexpr int32_t kInitialSenderLimit = 80;
    // Rows taken under one hold of the queue lock: as many as senders are free.
    static constexpr size_t kMaxBatch = 64;
    static constexpr uint64_t kMinuteMs = 60000;
    static constexpr uint64_t kDueWaitMs = 10;
    static constexpr uint64_t kMaxWaitMs = 3600000;
    // Wait after a pass that ended on a storage error.
    static constexpr uint64_t kStorageErrorWaitMs = 30000;
    static constexpr uint32_t kDefaultReSendInterval = 30;

    QueueDispatcher();
    ~QueueDispatcher() override;

    // What the dispatcher works on; set before start.
    void setMailBag(MailBagSystem* bag) { bag_ = bag; }
    void setSenderFactory(SenderFactory factory);
    // Current ReSendInterval in minutes and the expiry pass after each round.
    void setReSendInterval(std::function<uint32_t()> minutes) {
        reSendInterval_ = std::move(minutes);
    }
    void setExpiry(std::function<void()> expiry) { expiry_ = std::move(expiry); }

    void run() override;
    void requestStop() override;
    virtual void waitForWork();
    // One pass: every due row (the first one due or not after wakeAll).
    virtual void dispatch();
    virtual void wake();
    virtual void wakeAll();
    // The wait before the next pass, in milliseconds, before the one-hour cap.
    virtual uint64_t nextWaitMillis();
    // The wait that waitForWork uses: nextWaitMillis, at least the back-off after
    // a storage error (which it consumes), at most one hour.
    uint64_t waitMillis();

    BoundedThreadOwner& senders() { return *senders_; }
    // Stops the dispatcher and every sender and waits for them, at most ms each.
    bool stopAndJoin(uint32_t ms);
    // Passes run so far (for tests that wait for one).
    uint32_t passes() const { return passes_.load(); }

  private:
    SenderFactory factory() const;
    // False when the pass must end (a stop, or no thread could be had).
    bool startSender(const SenderFactory& make, DeliveryJob& job);

    RefPtr<BoundedThreadOwner> senders_;
    Event wake_{true, false};
    std::atomic<bool> takeAny_{false};
    std::atomic<bool> storageError_{false};
    std::atomic<uint32_t> passes_{0};
    MailBagSystem* bag_ = nullptr;
    mutable CriticalLock factoryLock_;
    SenderFactory factory_;
    std::function<uint32_t()> reSendInterval_;
    std::function<void()> expiry_;
};
