/*
 * Keeps one row per stored message with a count of its holders, and removes row and spool file
 * when the last holder lets go. add writes the row for a spool file that already exists, addRef
 * and the release methods move the count, and load and getRecipient read the row back. Counts are
 * changed under the write lock, and a file is deleted only after its row is gone and the lock is
 * released. listCounts and setRefCount let a caller compare the counts with the real holders and
 * correct them.
 */
#include "tier3/MessageBag.h"

#include <cstdio>
#include <fcntl.h>
#include <functional>

#include "foundation/TextUtils.h"
#include "foundation/Trace.h"

namespace {

// The three id columns must stay together and in this order, because ids are stored and loaded by
// the number of the first one only. Width 11 has room for any signed 32-bit value: -2147483648
// takes 11 characters.
const FieldInfo kFields[] = {
    {"MSGID1", 'N', 11, 0, false},   {"MSGID2", 'N', 11, 0, false},
    {"MSGID3", 'N', 11, 0, false},   {"REFCOUNTER", 'N', 11, 0, false},
    {"FROMNAME", 'C', 64, 0, true},  {"FROMHOST", 'C', 64, 0, true},
    {"SYSFLAG", 'N', 11, 0, false},  {"RECVTIME", 'N', 11, 0, false},
    {"RECPUSER", 'C', 64, 0, true},  {"RECPHOST", 'C', 64, 0, true},
    {"FILESIZE", 'N', 11, 0, false}, {"HDRFIELD", 'N', 11, 0, false},
    {nullptr, 0, 0, 0, false},
};

constexpr const char* kNotFound = "Cannot find related message <%08X%08X%08X>";
constexpr const char* kNotFoundShort = "Cannot find related message";
constexpr const char* kNothingToDelete = "Find no message to delete <%08X%08X%08X>";

} // namespace

MessageBag::MessageBag() : GenericDatabase(kTableName) {}

int32_t MessageBag::closeTable() {
    // Pending background file removals are finished off before the table goes away.
    reaper_.drain();
    return GenericDatabase::closeTable();
}

const FieldInfo* MessageBag::fieldInfo() const {
    return kFields;
}

const char* const* MessageBag::memoryIndexes() const {
    // MSGID1 is the second a message came in, shared by all of that second's
    // messages; MSGID3 ends in a counter, so a look-up by id meets about one row.
    static const char* const kIndexes[] = {"MSGID1", "MSGID3", nullptr};
    return kIndexes;
}

int32_t MessageBag::add(const MessageId& id, int32_t refCount, const email& sender, bool notices,
                        bool subscriptionReply, bool receipt, const email& receiptAddress,
                        uint32_t flagsWord, bool syncNow) {
    // The size doubles as the existence test, so the spool file must be written before its row,
    // and an empty file counts as missing.
    const uint64_t size = id.emlExists();
    if (size == 0) return kNoSpoolFile;
    // Addresses that do not fit are refused, not cut. The receipt address matters only when a
    // receipt is wanted.
    if (!sender.fits() || (receipt && !receiptAddress.fits())) {
        Trace(TraceCategory::General, TraceLevel::Error,
              "D> Address too long to store <%08X%08X%08X>", id.d0, id.d1, id.d2);
        return -1;
    }
    return runTableOperation(*this, -1, [&](TableHandle& h) {
        if (int32_t rc = h.appendStart()) throwStorageError(rc);
        id.store(h, MSGID1);
        h.setLong(REFCOUNTER, refCount);
        h.setString(FROMNAME, std::string_view(sender.user()));
        h.setString(FROMHOST, std::string_view(sender.domain()));
        const uint32_t sysflag = (notices ? kNotices : 0) |
                                 (subscriptionReply ? kSubscriptionReply : 0) |
                                 (receipt ? kReceipt : 0);
        h.setLong(SYSFLAG, static_cast<int32_t>(sysflag));
        h.setTime(RECVTIME, tableLocalTime());
        // Without a receipt these columns are not filled; getRecipient tests the kReceipt bit
        // before it reads them.
        if (receipt) {
            h.setString(RECPUSER, std::string_view(receiptAddress.user()));
            h.setString(RECPHOST, std::string_view(receiptAddress.domain()));
        }
        // Capped so that a huge file does not look small: 5368709120 bytes are recorded as
        // 4294967295, where a plain cast would give 1073741824.
        const uint32_t size32 = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
        h.setLong(FILESIZE, tableWord(size32));
        h.setLong(HDRFIELD, static_cast<int32_t>(flagsWord & kHeaderFlagsMask));
        // A new row must be on the disk before anyone is told it is stored.
        h.appendStored(syncNow);
        h.finish();
        return 0;
    });
}

int32_t MessageBag::load(DeliveryRecord& job) {
    // The sender is emptied before the look-up, so a job whose message has no row does not keep an
    // old sender; its other fields stay as they were.
    job.sender.clear();
    const MessageId& id = job.messageId;
    const int32_t r = runTableOperation(*this, -1, [&](TableHandle& h) {
        RelationGuard relation(h, id.keyFilter());
        if (!h.findFirst(relation.get())) {
            h.finish();
            Trace(TraceCategory::General, TraceLevel::Exception, kNotFound, id.d0, id.d1, id.d2);
            return 1;
        }
        job.sender.assign(h.text(FROMNAME), h.text(FROMHOST));
        const uint32_t sysflag = static_cast<uint32_t>(h.number(SYSFLAG));
        job.wantsNotices = (sysflag & kNotices) ? 1 : 0;
        job.storedFlag1 = (sysflag & kSubscriptionReply) ? 1 : 0;
        h.getTime(RECVTIME, job.receivedTime);
        job.headerFlags = static_cast<uint32_t>(h.number(HDRFIELD)) & kHeaderFlagsMask;
        job.messageSize = static_cast<uint32_t>(h.number(FILESIZE));
        h.finish();
        return 0;
    });
    // The error may have come after the sender was read. The other fields may be partly filled as
    // well, so the job is usable only after 0.
    if (r < 0) job.sender.clear();
    return r;
}

int32_t MessageBag::addRef(const MessageId& id) {
    const int32_t r = changeCount(id, [](int32_t count) { return count + 1; });
    if (r == 1) Trace(TraceCategory::General, TraceLevel::Error, "%s", kNotFoundShort);
    return r;
}

// Applies next to the stored count. It runs with the table locked, so it should only compute. A
// result of 0 leaves row and file in place; deleting is left to releaseRow.
int32_t MessageBag::changeCount(const MessageId& id, const std::function<int32_t(int32_t)>& next) {
    return runTableOperation(*this, -1, [&](TableHandle& h) {
        // Holder counts are set right from the holders at every start.
        h.setVolatileWrites();
        // Read and write must be one step: two callers that both read 2 would both write 3, and
        // one holder would be lost.
        WriteGuard lock(*this);
        RelationGuard relation(h, id.keyFilter());
        h.lock();
        if (!h.findFirst(relation.get())) {
            h.finish();
            return 1;
        }
        h.setLong(REFCOUNTER, next(h.number(REFCOUNTER)));
        h.commit();
        h.finish();
        return 0;
    });
}

// The caller holds the write lock and deletes the files named in gone after letting it go.
int32_t MessageBag::releaseRow(TableHandle& handle, const MessageId& id, int32_t n,
                               std::vector<MessageId>& gone) {
    if (n <= 0 || id.isZero()) return 0;
    RelationGuard relation(handle, id.keyFilter());
    handle.lock();
    if (!handle.findFirst(relation.get())) {
        Trace(TraceCategory::General, TraceLevel::Error, kNothingToDelete, id.d0, id.d1, id.d2);
        return 1;
    }
    const int32_t count = handle.number(REFCOUNTER);
    // With a count of 3, releasing 1 leaves 2. With a count of 2, releasing 2 or 5 deletes the
    // row: giving back more than is held counts as giving back all.
    if (count > n) {
        handle.setLong(REFCOUNTER, count - n);
        handle.commit();
    } else {
        handle.deleteCurrent();
        // Listed only after the delete went through, so a row that could not be deleted keeps its
        // file.
        gone.push_back(id);
    }
    return 0;
}

// The spool files of rows that went, outside the table lock. A crash before
// leaves a file without a row, which the start removes; never a row without
// its file.
void MessageBag::removeSpoolFiles(const std::vector<MessageId>& gone) {
    for (const MessageId& id : gone)
        id.deleteEml();
}

int32_t MessageBag::release(const MessageId& id, int32_t n) {
    if (n <= 0 || id.isZero()) return 0;
    std::vector<MessageId> gone;
    return runTableOperation(*this, -1, [&](TableHandle& h) {
        h.setVolatileWrites(); // as in addRef
        int32_t r;
        {
            // The inner block ends the lock before the files are deleted, so slow disk work does
            // not hold up other users of the table.
            WriteGuard lock(*this);
            r = releaseRow(h, id, n, gone);
        }
        removeSpoolFiles(gone);
        h.finish();
        return r;
    });
}

int32_t MessageBag::releaseMany(const std::vector<std::pair<MessageId, int32_t>>& counts,
                                std::vector<int32_t>& results, bool background) {
    // Preset to -1, so when a storage error stops the loop, the entries not finished read as
    // failed and the earlier ones keep their own result.
    results.assign(counts.size(), -1);
    if (counts.empty()) return 0;
    std::vector<MessageId> gone;
    const int32_t r = runTableOperation(*this, -1, [&](TableHandle& h) {
        h.setVolatileWrites(); // as in addRef
        {
            // One lock covers the whole batch. An id listed twice is handled in turn: with a count
            // of 2 and two releases of 1, the first leaves 1 and the second deletes the row.
            WriteGuard lock(*this);
            for (size_t i = 0; i < counts.size(); ++i)
                results[i] = releaseRow(h, counts[i].first, counts[i].second, gone);
        }
        if (background)
            reaper_.remove(gone);
        else
            removeSpoolFiles(gone);
        h.finish();
        return 0;
    });
    // Rows deleted before the error are gone although the call failed, so their files are removed
    // here too.
    if (r < 0) removeSpoolFiles(gone);
    return r;
}

int32_t MessageBag::getRecipient(const MessageId& id, bool& found, email& address) {
    found = false;
    address.clear();
    const int32_t r = runTableOperation(*this, -1, [&](TableHandle& h) {
        RelationGuard relation(h, id.keyFilter());
        if (!h.findFirst(relation.get())) {
            h.finish();
            Trace(TraceCategory::General, TraceLevel::Error, "%s", kNotFoundShort);
            return 1;
        }
        if (static_cast<uint32_t>(h.number(SYSFLAG)) & kReceipt)
            address.assign(h.text(RECPUSER), h.text(RECPHOST));
        // A message without a receipt address still gives 0; found tells the two cases apart.
        found = !address.isEmpty();
        h.finish();
        return 0;
    });
    if (r < 0) {
        found = false;
        address.clear();
    }
    return r;
}

int32_t MessageBag::renameMessageFiles() {
    return runTableOperation(*this, -1, [&](TableHandle& h) {
        // A rename that fails, for instance because the old file is not there, is passed over, and
        // the result is 0 as soon as one file moved. A repeated run with nothing left to move
        // gives 1.
        bool moved = false;
        for (int32_t rc = h.first(nullptr); rc == 0; rc = h.next(nullptr)) {
            const MessageId id = MessageId::load(h, MSGID1);
            // A move never replaces a file that has the new name already.
            if (::renameat2(AT_FDCWD, id.msgPath().c_str(), AT_FDCWD, id.emlPath().c_str(),
                            RENAME_NOREPLACE) == 0)
                moved = true;
        }
        h.finish();
        return moved ? 0 : 1;
    });
}

int32_t MessageBag::refCount(const MessageId& id) {
    return runTableOperation(*this, -1, [&](TableHandle& h) {
        RelationGuard relation(h, id.keyFilter());
        // -1 stands for a missing row as well as for a storage error.
        const int32_t count = h.findFirst(relation.get()) ? h.number(REFCOUNTER) : -1;
        h.finish();
        return count;
    });
}

int32_t MessageBag::listCounts(std::vector<std::pair<MessageId, int32_t>>& rows) {
    rows.clear();
    const int32_t r = runTableOperation(*this, -1, [&](TableHandle& h) {
        int32_t rc = h.first(nullptr);
        for (; rc == 0; rc = h.next(nullptr))
            rows.emplace_back(MessageId::load(h, MSGID1), h.number(REFCOUNTER));
        // A list cut short would make the messages after the break look as if they had no row, so
        // the caller gets a complete list or an empty one.
        if (rc < 0) throwStorageError(rc);
        h.finish();
        return 0;
    });
    if (r < 0) rows.clear();
    return r;
}

// Ignores the old count. It gives 1 when the message has no row, without the trace that addRef
// writes.
int32_t MessageBag::setRefCount(const MessageId& id, int32_t n) {
    return changeCount(id, [n](int32_t) { return n; });
}
