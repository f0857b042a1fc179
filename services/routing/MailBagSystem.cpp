#include "services/routing/MailBagSystem.h"

#include <algorithm>
#include <cstdint>

#include "foundation/Trace.h"
#include "services/smtp/HeaderAccess.h"

namespace {
constexpr const char* kTextBagError = "D> Error writing mailbag record <%s@%s> [%d]";
constexpr const char* kTextRowError = "D> Error writing send-to record <%s@%s> (1)";
constexpr const char* kTextFillError = "Error fillup related data [%d]";
constexpr int32_t kStoredPriorityOf[] = {0, 2, 4, 6, 8}; // X-Priority 1..5

std::optional<std::string> titleOf(const Envelope& envelope) {
    if (envelope.listTitle().empty()) return std::nullopt;
    return envelope.listTitle();
}
} // namespace

MailBagSystem::MailBagSystem(MessageBag* messages, SendToList* queue)
    : messages_(messages), queue_(queue) {}

void MailBagSystem::dropRows(const MessageId& id) {
    queue_->deleteAllWhere(id.keyFilter());
}

int32_t MailBagSystem::storeMessage(Envelope& envelope, bool notices, bool subscriptionReply,
                                    uint32_t storeFlags, int32_t copyFlag) {
    if (envelope.recipientCount() == 0 || !envelope.messageFile()) return 1;
    const MessageId id = envelope.messageFile()->id();

    email receiptAddress;
    bool receipt = false;
    if (storeFlags & kStoreReceipt) {
        if (returnReceiptTo(id, receiptAddress) == 1)
            receipt = !receiptAddress.isEmpty();
        else
            receiptAddress.clear();
        if (!receipt) storeFlags &= ~kStoreReceipt;
    }
    if (storeFlags & kStorePriority) {
        uint8_t priority = 0;
        if (messagePriority(id, priority) == 1 && priority >= 1 && priority <= 5)
            envelope.setPriority(kStoredPriorityOf[priority - 1]);
        else
            storeFlags &= ~kStorePriority;
    }

    // One more holder is reserved for the copy to the secret mailbox.
    const std::string copyAccount = (copyFlag == 1 && copyAccount_) ? copyAccount_() : std::string();
    const bool copy = !copyAccount.empty() && copyDelivery_;

    const auto holders = static_cast<int32_t>(envelope.recipientCount()) + (copy ? 1 : 0);
    // The rows are written under the lock and synced after it, so that the
    // dispatcher's takes never wait for our disk; until the sync has ended no
    // take hands them to a sender, and a failed sync takes them back.
    Storing storing(*this, id);
    bool failed = false;
    {
        ReadGuard g(lock_);
        int32_t r = messages_->add(id, holders, envelope.sender(), notices, subscriptionReply,
                                   receipt, receiptAddress, storeFlags, false);
        if (r != 0) {
            Trace(TraceCategory::General, TraceLevel::Error, kTextBagError,
                  envelope.sender().user().c_str(), envelope.sender().domain().c_str(), r);
            return r;
        }
        const SystemTime now = tableLocalTime();
        const auto title = titleOf(envelope);
        for (const auto& rcpt : envelope.recipients()) {
            if (queue_->enqueue(id, SendToList::kWaiting, *rcpt, now, envelope.sendFlags(), title,
                                envelope.priority(), false) != 0) {
                Trace(TraceCategory::General, TraceLevel::Error, kTextRowError,
                      rcpt->user().c_str(), rcpt->domain().c_str());
                failed = true;
            }
        }
    }
    if (!failed) {
        // The two tables' syncs overlap: the reply waits for the longer, not both.
        std::future<int32_t> queued = syncs_.submit([this] { return queue_->syncTable(); });
        const bool messageSynced = messages_->syncTable() == 0;
        failed = queued.get() != 0 || !messageSynced;
    }
    if (failed) {
        // Nothing of a failed store stays: its rows, then the message row with
        // its spool file.
        ReadGuard g(lock_);
        dropRows(id);
        messages_->release(id, holders);
        return -1;
    }
    if (copy) {
        RefPtr<DeliveryJob> job(new DeliveryJob);
        job->messageId = id;
        job->messageSize = static_cast<uint32_t>(std::min<uint64_t>(id.emlExists(), UINT32_MAX));
        job->sendFlags = envelope.sendFlags();
        if (copyDelivery_(copyAccount, id, *job) != 0) messages_->releaseOne(id);
    }
    return 0;
}

void MailBagSystem::setSecretCopy(CopyAccount account, CopyDelivery deliver) {
    copyAccount_ = std::move(account);
    copyDelivery_ = std::move(deliver);
}

int32_t MailBagSystem::storeSingle(const MessageId& id, const email& sender, const email& recipient,
                                   bool notices, bool subscriptionReply, uint32_t storeFlags) {
    ReadGuard g(lock_);
    int32_t r =
        messages_->add(id, 1, sender, notices, subscriptionReply, false, email(), storeFlags);
    if (r != 0) return r;
    r = queue_->enqueue(id, SendToList::kWaiting, recipient, tableLocalTime(), 0, std::nullopt,
                        DeliveryRecord::kDefaultPriority);
    if (r != 0) {
        messages_->releaseOne(id);
        return r;
    }
    return 0;
}

int32_t MailBagSystem::queueCopy(const email& recipient, const MessageId& id, uint32_t sendFlags,
                                 int32_t priority) {
    {
        ReadGuard g(lock_);
        int32_t r = messages_->addRef(id);
        if (r != 0) return r;
        r = queue_->enqueue(id, SendToList::kWaiting, recipient, tableLocalTime(), sendFlags,
                            std::nullopt, priority);
        if (r != 0) {
            messages_->releaseOne(id);
            return r;
        }
    }
    if (wake_) wake_();
    return 0;
}

int32_t MailBagSystem::takeDue(DeliveryJob& job) {
    WriteGuard g(lock_);
    int32_t r = queue_->takeDue(job);
    if (r < 0) Trace(TraceCategory::General, TraceLevel::Error, kTextFillError, r);
    return r;
}

int32_t MailBagSystem::takeAny(DeliveryJob& job) {
    WriteGuard g(lock_);
    int32_t r = queue_->takeAny(job);
    if (r < 0) Trace(TraceCategory::General, TraceLevel::Error, kTextFillError, r);
    return r;
}

MailBagSystem::Storing::Storing(MailBagSystem& bag, const MessageId& id) : bag_(bag), id_(id) {
    std::lock_guard<std::mutex> g(bag_.storingMutex_);
    bag_.storing_.push_back(id);
}

MailBagSystem::Storing::~Storing() {
    std::lock_guard<std::mutex> g(bag_.storingMutex_);
    auto& v = bag_.storing_;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == id_) {
            v[i] = v.back();
            v.pop_back();
            break;
        }
    }
}

bool MailBagSystem::beingStored(const MessageId& id) {
    std::lock_guard<std::mutex> g(storingMutex_);
    for (const MessageId& s : storing_)
        if (s == id) return true;
    return false;
}

int32_t MailBagSystem::takeBatch(std::vector<RefPtr<DeliveryJob>>& jobs, size_t max, bool any) {
    std::vector<RefPtr<DeliveryJob>> fresh;
    std::vector<DeliveryRecord*> records;
    for (size_t i = 0; i < max; ++i) {
        fresh.emplace_back(new DeliveryJob);
        records.push_back(fresh.back().get());
    }
    size_t taken = 0;
    int32_t r;
    {
        WriteGuard g(lock_);
        r = queue_->takeMany(records, !any, taken,
                             [this](const MessageId& id) { return beingStored(id); });
    }
    if (r < 0) Trace(TraceCategory::General, TraceLevel::Error, kTextFillError, r);
    for (size_t i = 0; i < taken; ++i) jobs.push_back(std::move(fresh[i]));
    return r;
}

int32_t MailBagSystem::nextSendTime(SystemTime& out) {
    return queue_->nextSendTime(out);
}

int32_t MailBagSystem::pendingCount() {
    return queue_->countPending();
}

int32_t MailBagSystem::requeue(DeliveryJob& job) {
    ReadGuard g(lock_);
    return queue_->requeue(job);
}

int32_t MailBagSystem::finishEntry(DeliveryJob& job) {
    ReadGuard g(lock_);
    messages_->releaseOne(job.messageId);
    queue_->remove(job);
    return 0;
}

int32_t MailBagSystem::releaseMessage(const MessageId& id) {
    return messages_->releaseOne(id);
}

int32_t MailBagSystem::addMessageRef(const MessageId& id) {
    return messages_->addRef(id);
}
