// The table "MessageBag": one row per stored message with the count of its holders
// (queued deliveries, mailbox entries, relay entries, documents). The release that
// takes the count to zero deletes the row, then the spool file. Results: 0 done,
// 1 no such row, -1 storage error (traced "DBF Error [%d]"), -100 from add when the
// spool file is missing or empty. An address part too long for its field is
// refused (-1), never cut. A new row is on the disk when add returns; changes of
// the holder count are not synced one by one: after a crash the start sets every
// count from the holders that exist.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "tier3/DeliveryRecord.h"
#include "tier3/Envelope.h"
#include "tier3/GenericDatabase.h"
#include "tier3/SpoolReaper.h"
#include "tier3/email.h"

class MessageBag : public GenericDatabase {
  public:
    enum Field : int32_t {
        MSGID1 = 0,
        MSGID2,
        MSGID3,
        REFCOUNTER,
        FROMNAME,
        FROMHOST,
        SYSFLAG,
        RECVTIME,
        RECPUSER,
        RECPHOST,
        FILESIZE,
        HDRFIELD
    };
    static constexpr const char* kTableName = "MessageBag";
    static constexpr int32_t kNoSpoolFile = -100;
    static constexpr uint32_t kNotices = 0x1; // SYSFLAG bits
    static constexpr uint32_t kSubscriptionReply = 0x2;
    static constexpr uint32_t kReceipt = 0x4;
    static constexpr uint32_t kHeaderFlagsMask = 0x7fffffff;

    MessageBag();
    ~MessageBag() override = default;
    // Removes the spool files still queued for removal (at stop).
    int32_t closeTable() override;
    // Spool files of released messages not removed yet (for tests and benchmarks).
    size_t removalsPending() { return reaper_.pending(); }

    const FieldInfo* fieldInfo() const override;
    const char* const* memoryIndexes() const override;

    // Appends the row of a stored message with refCount holders and RECVTIME now.
    // The receipt address is kept only when receipt is set.
    // Without syncNow the caller syncs the table (syncTable) before it tells anyone.
    int32_t add(const MessageId& id, int32_t refCount, const email& sender, bool notices,
                bool subscriptionReply, bool receipt, const email& receiptAddress,
                uint32_t flagsWord, bool syncNow = true);
    // The message's facts into the job: 0, 1 when the row is missing; the job's
    // sender is cleared first (and again after a storage error).
    int32_t load(DeliveryRecord& job);
    int32_t addRef(const MessageId& id);
    // Drops n holders; at zero or below the spool file and then the row go. n <= 0
    // or an all-zero id does nothing (0).
    int32_t release(const MessageId& id, int32_t n);
    int32_t releaseOne(const MessageId& id) { return release(id, 1); }
    // The same for many messages in one pass: results[i] is what
    // release(ids[i].first, ids[i].second) would give. With background, the
    // spool files of the rows that went are removed after it returns. 0, or -1
    // when the pass failed (the entries not reached are -1).
    int32_t releaseMany(const std::vector<std::pair<MessageId, int32_t>>& counts,
                        std::vector<int32_t>& results, bool background = false);
    // The return-receipt address: found is true when the row has one.
    int32_t getRecipient(const MessageId& id, bool& found, email& address);
    // Gives every row's spool file its ".EML" name from the older ".MSG": 0 when
    // at least one was moved, 1 when none, -1 when the table cannot be opened.
    virtual int32_t renameMessageFiles();

    // For tests and administration: the holders counted in the row; -1 when the
    // row is missing or cannot be read.
    int32_t refCount(const MessageId& id);
    // Every live row's id and REFCOUNTER, in record order: 0, or -1 (rows empty).
    int32_t listCounts(std::vector<std::pair<MessageId, int32_t>>& rows);
    // Sets the row's REFCOUNTER (the start's repair): 0, 1 no such row, -1.
    int32_t setRefCount(const MessageId& id, int32_t n);

  private:
    // REFCOUNTER becomes next(REFCOUNTER) under the write lock: 0, 1 no row, -1.
    int32_t changeCount(const MessageId& id, const std::function<int32_t(int32_t)>& next);
    // Drops n holders of the id's row on a handle that holds the table lock; a
    // row that goes adds its id to gone, for removeSpoolFiles after the lock.
    int32_t releaseRow(TableHandle& handle, const MessageId& id, int32_t n,
                       std::vector<MessageId>& gone);
    static void removeSpoolFiles(const std::vector<MessageId>& gone);

    SpoolReaper reaper_;
};
