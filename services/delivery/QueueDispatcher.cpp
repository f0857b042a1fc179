#include "services/delivery/QueueDispatcher.h"

#include <algorithm>

#include "foundation/PackedTime.h"
#include "foundation/SystemEvent.h"
#include "services/routing/MailBagSystem.h"
#include "tier3/DeliveryRecord.h"

QueueDispatcher::QueueDispatcher() : senders_(new BoundedThreadOwner(kInitialSenderLimit)) {}

QueueDispatcher::~QueueDispatcher() = default;

void QueueDispatcher::setSenderFactory(SenderFactory factory) {
    LockGuard g(factoryLock_);
    factory_ = std::move(factory);
}

SenderFactory QueueDispatcher::factory() const {
    LockGuard g(factoryLock_);
    return factory_;
}

void QueueDispatcher::run() {
    while (stopFlag.load() == 0 && !stopRequested()) {
        waitForWork();
        if (stopFlag.load() != 0 || stopRequested()) break;
        dispatch();
        if (expiry_) expiry_();
        passes_.fetch_add(1);
    }
}

void QueueDispatcher::requestStop() {
    ThreadBase::requestStop();
    wake_.set();
}

void QueueDispatcher::waitForWork() {
    // Reset before the wait is computed: a store that wakes us from here on is
    // seen by this wait, and a row stored before it is counted in the wait.
    wake_.reset();
    // Without a sender no row can be taken: due rows would make every wait 10 ms.
    const uint64_t ms = factory() ? waitMillis() : kMaxWaitMs;
    wake_.wait(static_cast<uint32_t>(ms));
}

uint64_t QueueDispatcher::waitMillis() {
    uint64_t ms = nextWaitMillis();
    if (storageError_.exchange(false)) ms = std::max(ms, kStorageErrorWaitMs);
    return std::min(ms, kMaxWaitMs);
}

uint64_t QueueDispatcher::nextWaitMillis() {
    const uint64_t r = reSendInterval_ ? reSendInterval_() : kDefaultReSendInterval;
    SystemTime next{};
    if (bag_ && bag_->pendingCount() > 0 && bag_->nextSendTime(next) == 0) {
        // Whole minutes until the row falls due, counted no further than R + 1
        // (and never beyond the one-hour cap, whatever R is).
        const uint64_t limit = std::min<uint64_t>(r + 1, kMaxWaitMs / kMinuteMs + 1);
        SystemTime t = tableLocalTime();
        uint64_t n = 0;
        while (n < limit && compareTime(t, next) == 0) {
            addMinutes(t, 1);
            ++n;
        }
        return n * kMinuteMs + kDueWaitMs;
    }
    return r * kMinuteMs;
}

void QueueDispatcher::wake() {
    wake_.set();
}

void QueueDispatcher::wakeAll() {
    takeAny_.store(true);
    wake_.set();
}

void QueueDispatcher::dispatch() {
    if (haltFlag.load() != 0 || !bag_) return;
    const SenderFactory make = factory();
    if (!make) return; // no sender yet: the rows wait where they are
    for (;;) {
        RefPtr<DeliveryJob> job(new DeliveryJob);
        const int32_t r = takeAny_.exchange(false) ? bag_->takeAny(*job) : bag_->takeDue(*job);
        if (r != 0) {
            if (r < 0) storageError_.store(true);
            return;
        }
        if (stopFlag.load() != 0 || stopRequested()) {
            bag_->requeue(*job);
            return;
        }
        RefPtr<ThreadBase> sender(make(*this, job.get()));
        if (!sender || sender->start(senders_.get()) == 0) {
            // Not started (no thread, or the group closed by a stop): the row
            // waits again instead of staying taken.
            bag_->requeue(*job);
            if (!sender) return;
            if (senders_->isClosing()) return;
        }
    }
}

bool QueueDispatcher::stopAndJoin(uint32_t ms) {
    requestStop();
    senders_->stopAll();
    bool ended = waitForEnd(ms);
    return senders_->waitEmpty(ms) && ended;
}
