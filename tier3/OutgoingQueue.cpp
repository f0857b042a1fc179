/*
 * Moves each queued message through three states: waiting, being sent and gone. enqueue adds a
 * waiting row, takeNext marks the first usable one as being sent and fills a job from it, and
 * setRetries and remove find that row again by the job's message id and stored recipient, so a job
 * must keep both unchanged while it is worked on. Rows left marked by a broken pass go back to
 * waiting through resetSending. The MessageBag is touched only for rows that takeNext throws away;
 * after remove the reference is still the caller's to release.
 */
#include "tier3/OutgoingQueue.h"

#include <string>
#include <vector>

#include "foundation/Trace.h"

namespace {

// The entries stand in the order of the Field enum, whose values serve as column numbers, so both
// must change together. No count is handed out with the array; the null name marks its end.
const FieldInfo kFields[] = {
    {"MSGID1", 'N', 11, 0, false},  {"MSGID2", 'N', 11, 0, false},    {"MSGID3", 'N', 11, 0, false},
    {"RETRIES", 'N', 11, 0, false}, {"SENDSTATUS", 'N', 1, 0, false}, {"TOUSER", 'C', 64, 0, false},
    {"TOHOST", 'C', 64, 0, false},  {nullptr, 0, 0, 0, false},
};

constexpr const char* kWaitingFilter = "SENDSTATUS=0";
constexpr const char* kSendingFilter = "SENDSTATUS=1";
// Only the low 16 bits of RETRIES count as retries when a row is taken: a stored 65539 (0x10003)
// gives 3.
constexpr uint32_t kRetriesMask = 0xFFFF;

// Works on the row the handle stands on. The commit belongs to the step, so the mark is stored
// before the walk goes on or the job is filled.
void setStatus(TableHandle& h, int32_t value) {
    h.lock();
    h.setLong(OutgoingQueueBase::SENDSTATUS, value);
    h.commit();
}

} // namespace

OutgoingQueueBase::OutgoingQueueBase(MessageBag* messages)
    : GenericDatabase(kTableName), messages_(messages) {}

OutgoingQueueBase::~OutgoingQueueBase() = default;

const FieldInfo* OutgoingQueueBase::fieldInfo() const {
    return kFields;
}

const char* const* OutgoingQueueBase::memoryIndexes() const {
    // The status for the relay sender's takes, the id for a job's own row.
    static const char* const kIndexes[] = {"SENDSTATUS", "MSGID1", nullptr};
    return kIndexes;
}

int32_t OutgoingQueueBase::enqueue(const MessageId& id, const email& recipient) {
    if (recipient.isEmpty()) return kNoRecipient;
    if (!recipient.fits()) {
        // A cut part would send the message to somebody else.
        Trace(TraceCategory::General, TraceLevel::Error, "D> Recipient too long to queue <%s@%s>",
              recipient.user().c_str(), recipient.domain().c_str());
        return kNoRecipient;
    }
    WriteGuard lock(queueLock);
    return runTableOperation(*this, -1, [&](TableHandle& h) {
        // No search for an equal row comes first: the same message queued twice for one recipient
        // makes two rows, each with its own reference.
        if (int32_t rc = h.appendStart()) throwStorageError(rc);
        id.store(h, MSGID1);
        h.setLong(RETRIES, 0);
        h.setLong(SENDSTATUS, kWaiting);
        h.setString(TOUSER, std::string_view(recipient.user()));
        h.setString(TOHOST, std::string_view(recipient.domain()));
        // The sender drops its own queue row once this one is stored.
        h.appendStored(true);
        h.finish();
        return 0;
    });
}

int32_t OutgoingQueueBase::takeNext(DeliveryRecord& job) {
    ReadGuard lock(queueLock);
    // Ids of deleted rows are collected here and released only after the table operation has
    // ended, though still under queueLock.
    std::vector<MessageId> dropped;
    const int32_t result = runTableOperation(*this, -1, [&](TableHandle& h) {
        h.setVolatileWrites(); // a being-sent mark is cleared at every start
        RelationGuard relation(h, kWaitingFilter);
        int32_t rc;
        for (rc = h.first(relation.get()); rc == 0; rc = h.next(relation.get())) {
            const MessageId id = MessageId::load(h, MSGID1);
            email recipient;
            recipient.assign(h.text(TOUSER), h.text(TOHOST));
            if (recipient.isEmpty()) {
                // It could never be sent, and would be met first on every pass.
                Trace(TraceCategory::General, TraceLevel::Error,
                      "D> Unusable relay queue entry <%s> removed", id.toHex().c_str());
                h.deleteCurrent();
                dropped.push_back(id);
                continue;
            }
            const uint32_t retries = static_cast<uint32_t>(h.number(RETRIES)) & kRetriesMask;
            // The mark comes before the job is touched, so a failure here leaves the job as it
            // was.
            setStatus(h, kSending);
            job.messageId = id;
            job.retries = retries;
            job.recipient = recipient;
            // Keeps the recipient as the row spells it, because the later filters look for that
            // text even if job.recipient is changed on the way.
            job.storedRecipient.assignFrom(job.recipient);
            h.finish();
            return 0;
        }
        if (rc < 0) throwStorageError(rc);
        h.finish();
        return 1;
    });
    // Runs whatever the result: with one unusable row and nothing behind it, takeNext returns 1
    // and the reference is still given back.
    if (messages_)
        for (const MessageId& id : dropped)
            messages_->releaseOne(id);
    return result;
}

int32_t OutgoingQueueBase::setRetries(const DeliveryRecord& job) {
    ReadGuard lock(queueLock);
    return onMatchingRow(*this, takenQueueRowFilter(job), true, [&](TableHandle& h) {
        // The whole number is written; the mask is applied only when the row is taken again.
        h.setLong(RETRIES, static_cast<int32_t>(job.retries));
        return 0;
    });
}

int32_t OutgoingQueueBase::remove(const DeliveryRecord& job) {
    WriteGuard lock(queueLock);
    return deleteFirstWhere(takenQueueRowFilter(job));
}

int32_t OutgoingQueueBase::countWaiting() {
    ReadGuard lock(queueLock);
    return runTableOperation(*this, -1, [&](TableHandle& h) {
        RelationGuard relation(h, kWaitingFilter);
        const int32_t n = h.countMatching(*relation.get());
        h.finish();
        return n;
    });
}

// Resets every marked row, also one whose job is still at work, which could then be taken and sent
// a second time. Call it only when no job is under way.
int32_t OutgoingQueueBase::resetSending() {
    return runTableOperation(*this, -1, [&](TableHandle& h) {
        h.setVolatileWrites(); // waiting again is what every start makes of it anyway
        RelationGuard relation(h, kSendingFilter);
        int32_t rc;
        for (rc = h.first(relation.get()); rc == 0; rc = h.next(relation.get()))
            setStatus(h, kWaiting);
        // A positive rc is the normal end of the rows; only a negative one is an error.
        if (rc < 0) throwStorageError(rc);
        h.finish();
        return 0;
    });
}

int32_t OutgoingQueueBase::resetSendingLocked() {
    WriteGuard lock(queueLock);
    return resetSending();
}

int32_t OutgoingQueueBase::openAndPack() {
    const int32_t r = GenericDatabase::openAndPack();
    // Any result other than 0 from the base goes back as it is, and the marks are then left alone.
    if (r != 0) return r;
    const int32_t reset = resetSending();
    return reset < 0 ? reset : r;
}
