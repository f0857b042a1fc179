/*
 * Runs the delivery queue: rows are appended as waiting, marked taken while a sender works on
 * them, and then deleted or made waiting again. Taking goes through takeMany, which walks the
 * waiting rows in queue order, lets readJob mark and copy each one, and can load its message
 * through the MessageBag. A taken job ends in requeue or remove, which find its row again by a
 * filter built from the job. Marks left by an interrupted run are cleared in openAndPack, which
 * also converts an older file.
 */
#include "tier3/SendToList.h"

#include <algorithm>

#include "foundation/TextUtils.h"
#include "foundation/Trace.h"
#include "tier3/QueryBuffer.h"

namespace {

// The order is that of the Field enum, and the first eight entries are the older layout.
// upgradeFromOld copies columns by position, so a new column belongs at the end, with kFieldCount
// raised to match.
const FieldInfo kFields[] = {
    {"MSGID1", 'N', 11, 0, false},    {"MSGID2", 'N', 11, 0, false},
    {"MSGID3", 'N', 11, 0, false},    {"RETRIES", 'N', 11, 0, false},
    {"SENDSTATUS", 'N', 1, 0, false}, {"TOUSER", 'C', 64, 0, false},
    {"TOHOST", 'C', 64, 0, false},    {"NEXTSENDTI", 'N', 11, 0, false},
    {"SNDFLAGS", 'N', 11, 0, false},  {"LISTTITLE", 'M', 10, 0, false},
    {"PRIORITY", 'N', 1, 0, false},   {nullptr, 0, 0, 0, false},
};

// These filters spell out the values of kWaiting and kTaken as text and must change along with
// them.
constexpr const char* kWaitingFilter = "SENDSTATUS=0";
constexpr const char* kTakenFilter = "SENDSTATUS=1";
constexpr const char* kTimeSort = "NEXTSENDTI";
constexpr const char* kQueueSort = "PRIORITY+NEXTSENDTI";
// Only the low 16 bits of RETRIES count as retries: a stored 65537 (0x10001) is read as 1.
constexpr uint32_t kRetriesMask = 0xFFFF;

// PRIORITY is one digit wide, so only 0 to 9 can be stored. Other values become the default and
// are not clamped: 12 does not turn into 9.
int32_t validPriority(int32_t p) {
    return (p >= 0 && p <= 9) ? p : DeliveryRecord::kDefaultPriority;
}

} // namespace

SendToList::SendToList(MessageBag* messages) : GenericDatabase(kTableName), messages_(messages) {}

const FieldInfo* SendToList::fieldInfo() const {
    return kFields;
}

const char* const* SendToList::memoryIndexes() const {
    // Ids for a job's own row, the status and due time for the dispatcher, and
    // the queue order so that a pass reads what is due first.
    static const char* const kIndexes[] = {"MSGID1",     "MSGID3",   "SENDSTATUS",
                                           "NEXTSENDTI", kQueueSort, nullptr};
    return kIndexes;
}

int32_t SendToList::enqueue(const MessageId& id, int32_t status, const email& recipient,
                            const SystemTime& nextSend, uint32_t sendFlags,
                            const std::optional<std::string>& listTitle, int32_t priority,
                            bool syncNow) {
    if (recipient.isEmpty()) return kNoRecipient;
    if (!recipient.fits()) {
        // A cut part would queue the message for somebody else.
        Trace(TraceCategory::General, TraceLevel::Error, "D> Recipient too long to queue <%s@%s>",
              recipient.user().c_str(), recipient.domain().c_str());
        return kNoRecipient;
    }
    return runTableOperation(*this, -1, [&](TableHandle& h) {
        if (int32_t rc = h.appendStart()) throwStorageError(rc);
        id.store(h, MSGID1);
        h.setLong(RETRIES, 0);
        h.setLong(SENDSTATUS, status);
        h.setString(TOUSER, std::string_view(recipient.user()));
        h.setString(TOHOST, std::string_view(recipient.domain()));
        h.setTime(NEXTSENDTI, nextSend);
        h.setLong(SNDFLAGS, static_cast<int32_t>(sendFlags));
        // A title passed without the list-copy flag is not stored; readJob looks at the same flag
        // before it reads the column.
        if (sendFlags & DeliveryRecord::kSendFlagListCopy) h.setString(LISTTITLE, listTitle);
        h.setLong(PRIORITY, validPriority(priority));
        // A new row must be on the disk before anyone is told it is stored.
        h.appendStored(syncNow);
        h.finish();
        return 0;
    });
}

int32_t SendToList::nextSendTime(SystemTime& out) {
    ReadGuard lock(*this);
    return runTableOperation(*this, -1, [&](TableHandle& h) {
        // Sorted by time alone, unlike the queue order, so the first row is the earliest whatever
        // its priority. When nothing waits, out keeps its old value.
        RelationGuard relation(h, kWaitingFilter, kTimeSort);
        const bool found = h.findFirst(relation.get());
        if (found) h.getTime(NEXTSENDTI, out);
        h.finish();
        return found ? 0 : 1;
    });
}

int32_t SendToList::takeDue(DeliveryRecord& job) {
    return take(job, true);
}

int32_t SendToList::takeAny(DeliveryRecord& job) {
    return take(job, false);
}

int32_t SendToList::takeMany(const std::vector<DeliveryRecord*>& jobs, bool dueOnly, size_t& taken,
                             const std::function<bool(const MessageId&)>& skip, bool loadMessages) {
    taken = 0;
    if (jobs.empty()) return 1;
    ReadGuard lock(*this);
    std::string filter = kWaitingFilter;
    if (dueOnly) {
        QueryBuffer q;
        // The time is taken once, before the pass, so a row that falls due during the pass is left
        // for the next call.
        q.format("SENDSTATUS=0 .AND. NEXTSENDTI<=%ld", tableWord(timeToStamp(tableLocalTime())));
        filter = q.take();
    }
    return runTableOperation(*this, -1, [&](TableHandle& h) {
        h.setVolatileWrites(); // a taken mark is cleared at every start
        RelationGuard relation(h, filter, kQueueSort);
        int32_t rc = h.first(relation.get());
        for (; rc == 0 && taken < jobs.size(); rc = h.next(relation.get())) {
            // Asked before readJob, because readJob marks the row taken and a skipped row has to
            // stay waiting.
            if (skip && skip(MessageId::load(h, MSGID1))) continue;
            // taken moves on only when a job is complete, so a dropped row's slot is used again.
            // With rows A, B, C and B's message gone, A fills jobs[0], B is read into jobs[1] and
            // deleted, and C then overwrites jobs[1]; taken ends at 2.
            DeliveryRecord& job = *jobs[taken];
            const bool readable = readJob(job, h) == 0;
            if (!readable && !messages_) return taken ? 0 : -1; // stays taken until the next start
            if (readable) {
                // Without a MessageBag, or when the caller loads later, the row counts as taken
                // once it is read.
                const int32_t loaded = messages_ && loadMessages ? messages_->load(job) : 0;
                if (loaded == 0) {
                    ++taken;
                    continue;
                }
                if (loaded < 0)
                    return taken ? 0 : -1; // a storage error may pass: the row stays taken
            }
            // Never deliverable: drop the row and the reference it holds.
            Trace(TraceCategory::General, TraceLevel::Error,
                  "D> Undeliverable queue entry <%08X%08X%08X> removed", job.messageId.d0,
                  job.messageId.d1, job.messageId.d2);
            h.deleteCurrent();
            // messages_ cannot be null here, since an unreadable row without it has returned
            // above. A readable row gets this far only when its message is gone, which leaves no
            // reference to release.
            if (!readable) messages_->releaseOne(job.messageId);
        }
        // An error after at least one job was filled is not raised, so that the caller still
        // delivers those jobs.
        if (rc < 0 && taken == 0) throwStorageError(rc);
        h.finish();
        return taken ? 0 : 1;
    });
}
// The second half of takeMany for callers that passed loadMessages as false. The row is deleted
// through remove, which finds it again and takes the write lock itself.
int32_t SendToList::loadTaken(DeliveryRecord& job) {
    const int32_t loaded = messages_ ? messages_->load(job) : 0;
    if (loaded <= 0) return loaded;
    Trace(TraceCategory::General, TraceLevel::Error,
          "D> Undeliverable queue entry <%08X%08X%08X> removed", job.messageId.d0, job.messageId.d1,
          job.messageId.d2);
    remove(job);
    return 1;
}

int32_t SendToList::readJob(DeliveryRecord& job, TableHandle& handle) {
    // Marked before anything is read, so the row is taken even when -1 is returned; the caller
    // then has to delete it or leave it to the next start.
    setStatus(handle, kTaken);
    job.messageId = MessageId::load(handle, MSGID1);
    job.retries = static_cast<uint32_t>(handle.number(RETRIES)) & kRetriesMask;
    job.recipient.assign(handle.text(TOUSER), handle.text(TOHOST));
    handle.getTime(NEXTSENDTI, job.nextSendTime);
    job.sendFlags = static_cast<uint32_t>(handle.number(SNDFLAGS));
    // A job may still hold the title of a dropped row read into it before.
    job.listTitle.reset();
    if (job.sendFlags & DeliveryRecord::kSendFlagListCopy) {
        std::optional<std::string> title;
        handle.getString(LISTTITLE, title);
        // A list copy ends up with a title in any case, an empty one if the column gives none, so
        // a missing title means that the job is no list copy.
        job.listTitle = title ? std::move(title) : std::optional<std::string>(std::string());
    }
    job.priority = validPriority(handle.number(PRIORITY));
    // Tested last, because takeMany needs the message id of such a row to trace it and release its
    // reference.
    if (job.recipient.isEmpty()) {
        job.storedRecipient.clear();
        return -1;
    }
    job.storedRecipient.assignFrom(job.recipient);
    return 0;
}

// The handle must already stand on the row to change; the record is locked before the write and
// committed at once.
int32_t SendToList::setStatus(TableHandle& handle, int32_t value) {
    handle.lock();
    handle.setLong(SENDSTATUS, value);
    handle.commit();
    return 0;
}

int32_t SendToList::requeue(DeliveryRecord& job) {
    // Corrected in the job as well, so that job and row hold the same priority afterwards.
    job.priority = validPriority(job.priority);
    return runTableOperation(*this, -1, [&](TableHandle& h) {
        WriteGuard lock(*this);
        RelationGuard relation(h, takenQueueRowFilter(job));
        h.lock();
        if (!h.findFirst(relation.get())) {
            h.finish();
            return 1;
        }
        // The caller sets retries, time and flags in the job beforehand. Message id, recipient and
        // list title are not written and stay as they were queued.
        h.setLong(SENDSTATUS, kWaiting);
        h.setLong(RETRIES, static_cast<int32_t>(job.retries));
        h.setTime(NEXTSENDTI, job.nextSendTime);
        h.setLong(SNDFLAGS, static_cast<int32_t>(job.sendFlags));
        h.setLong(PRIORITY, job.priority);
        h.commit();
        h.finish();
        return 0;
    });
}

// Deletes one row, the first that matches. The message reference is not released here, so that
// remains with the caller.
int32_t SendToList::remove(DeliveryRecord& job) {
    WriteGuard lock(*this);
    return deleteFirstWhere(takenQueueRowFilter(job));
}

int32_t SendToList::countPending() {
    ReadGuard lock(*this);
    return countWhere(kWaitingFilter);
}

int32_t SendToList::openAndPack() {
    const int32_t r = GenericDatabase::openAndPack();
    if (r != 0) return r;
    // The result is ignored because it is 1 on each path; an older file is reported through
    // upgradePending_ instead.
    resetInProgress();
    if (upgradePending_) return upgradeFromOld();
    return 0;
}

int32_t SendToList::resetInProgress() {
    // Fewer than 11 columns means the older layout. The taken rows need no reset then, because the
    // upgrade writes every row as waiting.
    if (fieldsOnDisk() < kFieldCount) {
        upgradePending_ = true;
        return 1;
    }
    runTableOperation(*this, 1, [&](TableHandle& h) {
        RelationGuard relation(h, kTakenFilter);
        int32_t rc;
        for (rc = h.first(relation.get()); rc == 0; rc = h.next(relation.get()))
            setStatus(h, kWaiting);
        if (rc < 0) throwStorageError(rc);
        h.finish();
        return 1;
    });
    return 1;
}

int32_t SendToList::upgradeFromOld() {
    return rebuildTable(mailDirectory() + kOldTableName, [&](TableHandle& from, TableHandle& to) {
        // From an 8-column file, columns 0 to 7 are copied except 4, SENDSTATUS. The minimum keeps
        // the loop from reading past the end of a shorter file.
        const int32_t copied = std::min(kOldFieldCount, from.fieldCount());
        for (int32_t i = 0; i < copied; ++i) {
            if (i == SENDSTATUS) continue; // every row waits again
            if (fieldType(i) == 'N') {
                to.setLong(i, from.number(i));
            } else {
                std::optional<std::string> t;
                from.getString(i, t);
                to.setString(i, t);
            }
        }
        to.setLong(SENDSTATUS, kWaiting);
        // The older layout lacks the last three columns, so they get fixed values: no flags, hence
        // no list copy, an empty title and the default priority.
        to.setLong(SNDFLAGS, 0);
        to.setString(LISTTITLE, std::string_view());
        to.setLong(PRIORITY, DeliveryRecord::kDefaultPriority);
    });
}
