/*
 * Stores messages and hands their queue rows to the senders, keeping each message's holder count
 * in step with the rows that refer to it. A store writes the message row with its full count, then
 * the queue rows, and takes them back when a later step fails. A take marks the job as holding one
 * reference, which finishEntry gives back once the row is gone. Stores, takes and finishes share
 * lock_ as readers, while the repair at start holds it alone. takeBatch passes over messages whose
 * store has not ended, which the Storing marks tell it.
 */
#include "services/routing/MailBagSystem.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "foundation/TextUtils.h"
#include "foundation/Trace.h"
#include "services/message/HeaderAccess.h"

namespace {
constexpr const char* kTextBagError = "D> Error writing mailbag record <%s@%s> [%d]";
constexpr const char* kTextRowError = "D> Error writing send-to record <%s@%s> (1)";
constexpr const char* kTextFillError = "Error fillup related data [%d]";
constexpr int32_t kStoredPriorityOf[] = {0, 2, 4, 6, 8}; // X-Priority 1..5
constexpr const char* kTextOrphanFile = "D> Spool file %s has no message row: removed";
constexpr const char* kTextCountSet = "D> Message <%s> counted %d holders, has %d: set";
constexpr const char* kTextUnheld = "D> Message <%s> has no holder: removed";
constexpr const char* kTextRepaired =
    "D> Store repaired: %d spool files removed, %d counts set, %d messages removed";

// Orders ids by all three words, so that two ids share a map or set entry only when every word is
// equal.
struct IdLess {
    bool operator()(const MessageId& a, const MessageId& b) const {
        return std::tie(a.d0, a.d1, a.d2) < std::tie(b.d0, b.d1, b.d2);
    }
};
using HolderCounts = std::map<MessageId, int32_t, IdLess>;

// Adds one holder per live row of the table, whose first three fields are the id:
// 0, or -1 on a storage error.
int32_t countHolders(GenericDatabase& table, int32_t idField, HolderCounts& counts) {
    return runTableOperation(table, -1, [&](TableHandle& h) {
        int32_t rc = h.first(nullptr);
        for (; rc == 0; rc = h.next(nullptr)) {
            const MessageId id = MessageId::load(h, idField);
            // A row with a zero id names no message and holds nothing. The counts add up over the
            // tables, since every call gets the same map.
            if (!id.isZero()) ++counts[id];
        }
        h.finish();
        return rc < 0 ? -1 : 0;
    });
}

// The id of a spool file name "B" + 24 upper-case hex digits + ".EML".
std::optional<MessageId> spoolFileId(const std::string& name) {
    // The length is tested first, because compare throws when position 25 lies beyond the end of a
    // shorter name.
    if (name.size() != kSpoolNameLength || name[0] != 'B' || name.compare(25, 4, ".EML") != 0)
        return std::nullopt;
    uint32_t words[3] = {};
    for (size_t i = 0; i < 24; ++i) {
        const char c = name[1 + i];
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<uint32_t>(c - 'A' + 10);
        else
            return std::nullopt;
        // Eight digits fill one word, the highest first: "0000001F" ends as 1 << 4 | 15, which is
        // 31.
        words[i / 8] = words[i / 8] << 4 | digit;
    }
    return MessageId(words[0], words[1], words[2]);
}

std::optional<std::string> titleOf(const Envelope& envelope) {
    if (envelope.listTitle().empty()) return std::nullopt;
    return envelope.listTitle();
}
} // namespace

MailBagSystem::MailBagSystem(MessageBag* messages, SendToList* queue)
    : messages_(messages), queue_(queue) {}

// Selects by message id alone, so it also fits a store that failed after only some of its rows.
void MailBagSystem::dropRows(const MessageId& id) {
    queue_->deleteAllWhere(id.keyFilter());
}

// Settles the header flags, writes the rows under the lock, syncs outside it, undoes a failure and
// delivers the secret copy last. An envelope without a message file is answered with 1, as one
// without recipients is.
int32_t MailBagSystem::storeMessage(Envelope& envelope, const StoreOptions& options) {
    uint32_t storeFlags = options.headerFlags;
    if (envelope.recipientCount() == 0 || !envelope.messageFile()) return 1;
    const MessageId id = envelope.messageFile()->id();

    email receiptAddress;
    bool receipt = false;
    if (storeFlags & kStoreReceipt) {
        if (returnReceiptTo(id, receiptAddress) == 1)
            receipt = !receiptAddress.isEmpty();
        else
            receiptAddress.clear();
        // The flag is stored only with a usable address beside it; a header that yields none
        // clears it.
        if (!receipt) storeFlags &= ~kStoreReceipt;
    }
    if (storeFlags & kStorePriority) {
        uint8_t priority = 0;
        // The range test guards the table index: X-Priority 3 reads entry 2 and is stored as 4,
        // while 0 or 6 drops the flag and leaves the envelope's priority alone.
        if (messagePriority(id, priority) == 1 && priority >= 1 && priority <= 5)
            envelope.setPriority(kStoredPriorityOf[priority - 1]);
        else
            storeFlags &= ~kStorePriority;
    }

    // One more holder is reserved for the copy to the secret mailbox.
    const std::string copyAccount =
        (options.secretCopy && copyAccount_) ? copyAccount_() : std::string();
    const bool copy = !copyAccount.empty() && copyDelivery_;

    // Three recipients and a secret copy make 4 holders. Counting the copy from the start keeps
    // the message alive even if all three queue rows are finished before the copy is delivered.
    const auto holders = static_cast<int32_t>(envelope.recipientCount()) + (copy ? 1 : 0);
    // The rows are written under the lock and synced after it, so that the
    // dispatcher's takes never wait for our disk; until the sync has ended no
    // take hands them to a sender, and a failed sync takes them back.
    Storing storing(*this, id);
    bool failed = false;
    {
        ReadGuard g(lock_);
        int32_t r =
            messages_->add(id, holders, envelope.sender(), options.notices,
                           options.subscriptionReply, receipt, receiptAddress, storeFlags, false);
        // No queue row exists yet, so the table's own result goes back without the undoing below.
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
                // The loop runs on after a failed row; the sync is then skipped and the rows that
                // were written go with the others.
                failed = true;
            }
        }
    }
    if (!failed) {
        // The two tables' syncs overlap: the reply waits for the longer, not both.
        // Each waits for the rows written so far, not for later stores' rows.
        const uint64_t queueMark = queue_->writeMark(), messageMark = messages_->writeMark();
        std::future<int32_t> queued =
            syncs_.submit([this, queueMark] { return queue_->syncTable(queueMark); });
        const bool messageSynced = messages_->syncTable(messageMark) == 0;
        // get() stands on the left of the test so that the helper's sync is waited for even when
        // the message table's has failed. The undoing must not start while that sync is still
        // running.
        failed = queued.get() != 0 || !messageSynced;
    }
    if (failed) {
        // Nothing of a failed store stays: its rows, then the message row with
        // its spool file.
        ReadGuard g(lock_);
        dropRows(id);
        // Gives back all reserved holders at once, the secret copy's included, since none of them
        // was handed on.
        messages_->release(id, holders);
        return -1;
    }
    if (copy) {
        RefPtr<DeliveryJob> job(new DeliveryJob);
        job->messageId = id;
        job->messageSize = static_cast<uint32_t>(std::min<uint64_t>(id.emlExists(), UINT32_MAX));
        job->sendFlags = envelope.sendFlags();
        // A failed copy gives back only its own holder, 4 down to 3 in the example above, and the
        // store still succeeds, because the recipients' rows are already on the disk.
        if (copyDelivery_(copyAccount, id, *job) != 0) messages_->releaseOne(id);
    }
    return 0;
}

// Stores read both functions without a lock, so they must be set before the first store runs.
void MailBagSystem::setSecretCopy(CopyAccount account, CopyDelivery deliver) {
    copyAccount_ = std::move(account);
    copyDelivery_ = std::move(deliver);
}

int32_t MailBagSystem::storeSingle(const MessageId& id, const email& sender, const email& recipient,
                                   bool notices, bool subscriptionReply, uint32_t storeFlags) {
    Storing storing(*this, id);
    ReadGuard g(lock_);
    int32_t r =
        messages_->add(id, 1, sender, notices, subscriptionReply, false, email(), storeFlags);
    if (r != 0) return r;
    r = queue_->enqueue(id, SendToList::kWaiting, recipient, tableLocalTime(), 0, std::nullopt,
                        DeliveryRecord::kDefaultPriority);
    if (r != 0) {
        // The message has just this one holder, so giving it back leaves no message row without a
        // queue row.
        messages_->releaseOne(id);
        return r;
    }
    return 0;
}

// Adds a recipient to a message that is already stored. The reference is taken before the row is
// written, so that no row ever names a message it does not hold; if the row fails, the reference
// goes back.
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
    // Called after the guard's block has ended, so the wake function never runs with lock_ held by
    // this call.
    if (wake_) wake_();
    return 0;
}

int32_t MailBagSystem::takeDue(DeliveryJob& job) {
    ReadGuard g(lock_);
    int32_t r = queue_->takeDue(job);
    // Records that the job now answers for the row's reference; finishEntry releases it unless a
    // mailbox row has taken it over.
    if (r == 0) job.queueReference = DeliveryJob::kQueueReferenceHeld;
    if (r < 0) Trace(TraceCategory::General, TraceLevel::Error, kTextFillError, r);
    return r;
}

int32_t MailBagSystem::takeAny(DeliveryJob& job) {
    ReadGuard g(lock_);
    int32_t r = queue_->takeAny(job);
    if (r == 0) job.queueReference = DeliveryJob::kQueueReferenceHeld;
    if (r < 0) Trace(TraceCategory::General, TraceLevel::Error, kTextFillError, r);
    return r;
}

// Must be constructed before the store's first row is written. As a local declared ahead of the
// guards it is destroyed after them, when the rows are synced or undone.
MailBagSystem::Storing::Storing(MailBagSystem& bag, const MessageId& id) : bag_(bag), id_(id) {
    std::lock_guard<std::mutex> g(bag_.storingMutex_);
    bag_.storing_.push_back(id);
}

MailBagSystem::Storing::~Storing() {
    std::lock_guard<std::mutex> g(bag_.storingMutex_);
    auto& v = bag_.storing_;
    for (size_t i = 0; i < v.size(); ++i) {
        // The order of the marks does not matter, so the last one fills the gap: A, B, C without A
        // becomes C, B. Only one entry goes, so a second mark for the same id would remain.
        if (v[i] == id_) {
            v[i] = v.back();
            v.pop_back();
            break;
        }
    }
}

// Runs inside takeMany while lock_ is held. Code that holds storingMutex_ must therefore never ask
// for lock_, or the two could deadlock.
bool MailBagSystem::beingStored(const MessageId& id) {
    std::lock_guard<std::mutex> g(storingMutex_);
    for (const MessageId& s : storing_)
        if (s == id) return true;
    return false;
}

int32_t MailBagSystem::takeBatch(std::vector<RefPtr<DeliveryJob>>& jobs, size_t max, bool any) {
    std::vector<RefPtr<DeliveryJob>> fresh;
    std::vector<DeliveryRecord*> records;
    // The jobs are created before the lock is taken; records only borrows them, and fresh keeps
    // them alive.
    for (size_t i = 0; i < max; ++i) {
        fresh.emplace_back(new DeliveryJob);
        records.push_back(fresh.back().get());
    }
    size_t taken = 0;
    int32_t r;
    {
        ReadGuard g(lock_);
        r = queue_->takeMany(
            records, !any, taken, [this](const MessageId& id) { return beingStored(id); }, false);
    }
    // A taken row's message cannot go meanwhile (the row holds it).
    size_t kept = 0;
    for (size_t i = 0; i < taken; ++i) {
        const int32_t loaded = queue_->loadTaken(*fresh[i]);
        // A failed load counts only while no job has been kept: if the first loads and the second
        // fails, the result stays 0 with one job. Callers must handle the jobs in the list even on
        // -1.
        if (loaded < 0 && r == 0 && kept == 0) r = -1;
        if (loaded == 0) {
            fresh[i]->queueReference = DeliveryJob::kQueueReferenceHeld;
            jobs.push_back(std::move(fresh[i]));
            ++kept;
        }
    }
    if (taken > 0 && kept == 0 && r == 0) r = 1;
    if (r < 0) Trace(TraceCategory::General, TraceLevel::Error, kTextFillError, r);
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
    // No count changes here, because the message is still waiting for this recipient and needs its
    // holder.
    return queue_->requeue(job);
}

// Each finished recipient takes one holder away: a message for three starts at 3 and is no longer
// held by the queue after the third.
int32_t MailBagSystem::finishEntry(DeliveryJob& job) {
    ReadGuard g(lock_);
    // The row goes before its reference: a crash between the two, or a row that
    // cannot be removed, leaves the message one holder too many (the start
    // repairs that), never one too few. A reference that a mailbox row took over
    // stays with it.
    if (queue_->remove(job) >= 0 && job.queueReference != DeliveryJob::kHandedOver)
        messages_->releaseOne(job.messageId);
    return 0;
}

int32_t MailBagSystem::releaseMessage(const MessageId& id) {
    return messages_->releaseOne(id);
}

int32_t MailBagSystem::addMessageRef(const MessageId& id) {
    return messages_->addRef(id);
}

// Reads every count and every holder before the first change, so a table that cannot be read
// leaves all as it was. otherHolders must name each table that holds references: with a mailbox
// table left out, a message held by one queue row and one mailbox row would be set from 2 to 1,
// and one held by a mailbox alone would be deleted.
int32_t MailBagSystem::repairAfterCrash(const std::vector<Holders>& otherHolders, Repair& done) {
    done = Repair{};
    WriteGuard g(lock_);
    std::vector<std::pair<MessageId, int32_t>> rows;
    if (messages_->listCounts(rows) != 0) return -1;
    HolderCounts holders;
    if (countHolders(*queue_, 0, holders) != 0) return -1;
    for (const Holders& other : otherHolders)
        if (other.table && countHolders(*other.table, other.idField, holders) != 0) return -1;

    std::set<MessageId, IdLess> named;
    for (const auto& [id, count] : rows) {
        // Rows that are removed below are entered too, so the spool scan does not count their
        // files as orphans.
        named.insert(id);
        auto it = holders.find(id);
        const int32_t held = it == holders.end() ? 0 : it->second;
        if (held == count) continue;
        const std::string hex = id.toHex();
        if (held == 0) {
            // Its last holder went before its release did: the message goes.
            Trace(TraceCategory::General, TraceLevel::Warning, kTextUnheld, hex.c_str());
            // No stored count can exceed INT32_MAX, so the release uses up the count however wrong
            // it was.
            if (messages_->release(id, INT32_MAX) == 0) ++done.unheldRows;
        } else {
            Trace(TraceCategory::General, TraceLevel::Warning, kTextCountSet, hex.c_str(), count,
                  held);
            if (messages_->setRefCount(id, held) == 0) ++done.countsSet;
        }
    }

    std::error_code ec;
    // Errors arrive in ec instead of being thrown. A directory that cannot be read ends the scan,
    // and the repairs made so far still count.
    for (std::filesystem::directory_iterator it(mailDirectory(), ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::optional<MessageId> id = spoolFileId(name);
        // A file whose name does not have the exact spool form is left alone, whatever it is.
        if (!id || named.count(*id)) continue;
        // Written by a store that never registered it (no client was told "250").
        Trace(TraceCategory::General, TraceLevel::Warning, kTextOrphanFile, name.c_str());
        if (id->deleteEml() == 0) ++done.orphanFiles;
    }
    if (done.orphanFiles || done.countsSet || done.unheldRows)
        Trace(TraceCategory::General, TraceLevel::Information, kTextRepaired, done.orphanFiles,
              done.countsSet, done.unheldRows);
    return 0;
}
