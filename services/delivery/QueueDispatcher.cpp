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
        // As many rows as there are free senders (at least one, which waits for
        // a place), so that the queue lock is taken once for the lot.
        // After wakeAll only the first row may be one that is not due yet.
        const bool any = takeAny_.exchange(false);
        const int32_t free = senders_->limit() - senders_->active();
        const size_t want = any ? 1 : std::clamp<size_t>(free > 0 ? size_t(free) : 1, 1, kMaxBatch);
        std::vector<RefPtr<DeliveryJob>> jobs;
        const int32_t r = bag_->takeBatch(jobs, want, any);
        if (r < 0) storageError_.store(true);
        for (size_t i = 0; i < jobs.size(); ++i) {
            if (!startSender(make, *jobs[i])) {
                // The rest wait again instead of staying taken.
                for (size_t k = i + 1; k < jobs.size(); ++k)
                    bag_->requeue(*jobs[k]);
                return;
            }
        }
        if (r != 0 || jobs.size() < want) return;
    }
}

bool QueueDispatcher::startSender(const SenderFactory& make, DeliveryJob& job) {
    if (stopFlag.load() != 0 || stopRequested()) {
        bag_->requeue(job);
        return false;
    }
    RefPtr<ThreadBase> sender(make(*this, &job));
    if (sender && sender->start(senders_.get()) != 0) return true;
    // Not started (no thread, or the group closed by a stop): the row waits
    // again instead of staying taken.
    bag_->requeue(job);
    return sender && !senders_->isClosing();
}

bool QueueDispatcher::stopAndJoin(uint32_t ms) {
    requestStop();
    senders_->stopAll();
    bool ended = waitForEnd(ms);
    return senders_->waitEmpty(ms) && ended;
}
