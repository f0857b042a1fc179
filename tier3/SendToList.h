// The table "SendToList", the delivery queue: one row per stored message and
// recipient still to be delivered, taken (SENDSTATUS 1) by the dispatcher in the
// order of PRIORITY+NEXTSENDTI and then removed or put back with a later time.
// Results: 0 done or found, 1 nothing found, -1 storage error (traced "DBF Error
// [%d]"), -100 from enqueue for a recipient that cannot be stored. A row that can
// never be delivered (its recipient or its message cannot be loaded) is removed
// when it is taken, and its message reference released.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tier3/DeliveryRecord.h"
#include "tier3/GenericDatabase.h"
#include "tier3/MessageBag.h"
#include "tier3/email.h"

class SendToList : public GenericDatabase {
  public:
    enum Field : int32_t {
        MSGID1 = 0,
        MSGID2,
        MSGID3,
        RETRIES,
        SENDSTATUS,
        TOUSER,
        TOHOST,
        NEXTSENDTI,
        SNDFLAGS,
        LISTTITLE,
        PRIORITY
    };
    static constexpr const char* kTableName = "SendToList";
    static constexpr const char* kOldTableName = "SendToListOld";
    static constexpr int32_t kFieldCount = 11;
    static constexpr int32_t kOldFieldCount = 8;
    static constexpr int32_t kWaiting = 0;
    static constexpr int32_t kTaken = 1;
    static constexpr int32_t kNoRecipient = -100;

    // messages: the MessageBag whose references the rows hold; with it, a taken
    // row comes back with its message loaded, and rows that can never be
    // delivered are dropped. Without it the rows alone are handled.
    explicit SendToList(MessageBag* messages = nullptr);
    ~SendToList() override = default;

    const FieldInfo* fieldInfo() const override;
    const char* const* memoryIndexes() const override;
    // The generic open and pack, taken rows made waiting again, and the upgrade of
    // an older file.
    int32_t openAndPack() override;

    // Without syncNow the caller syncs the table (syncTable) before it tells anyone.
    int32_t enqueue(const MessageId& id, int32_t status, const email& recipient,
                    const SystemTime& nextSend, uint32_t sendFlags,
                    const std::optional<std::string>& listTitle, int32_t priority,
                    bool syncNow = true);
    // The earliest NEXTSENDTI of the waiting rows; 1 when none waits.
    int32_t nextSendTime(SystemTime& out);
    // The first waiting row due now (takeAny: due or not), lowest PRIORITY +
    // NEXTSENDTI first and ties in table order, marked taken and read into job.
    int32_t takeDue(DeliveryRecord& job);
    int32_t takeAny(DeliveryRecord& job);
    // The same for as many rows as there are jobs, in that order, in one pass:
    // taken counts the jobs filled (also after an error). 0 when one was taken,
    // 1 none, -1 storage error.
    // Rows of a message for which skip is true are passed over (left waiting).
    // Without loadMessages the jobs' message facts are the caller's to load
    // (loadTaken), so that a caller holding a lock can load them after it.
    int32_t takeMany(const std::vector<DeliveryRecord*>& jobs, bool dueOnly, size_t& taken,
                     const std::function<bool(const MessageId&)>& skip = nullptr,
                     bool loadMessages = true);
    // Loads a taken job's message facts: 0; 1 when its message is gone (the row
    // is removed then, as undeliverable); -1 on a storage error (the row stays
    // taken until the next start).
    int32_t loadTaken(DeliveryRecord& job);
    // Marks the handle's row taken and copies it into the job; -1 for a row whose
    // recipient is empty.
    int32_t readJob(DeliveryRecord& job, TableHandle& handle);
    int32_t setStatus(TableHandle& handle, int32_t value);
    // Puts the job's taken row back waiting with its retries, time, flags and
    // priority: 0, 1 when the row is gone.
    int32_t requeue(DeliveryRecord& job);
    // Deletes the job's taken row.
    int32_t remove(DeliveryRecord& job);
    using GenericDatabase::remove;
    int32_t countPending();
    // Rows taken by senders that did not finish before the last stop wait again.
    int32_t resetInProgress();
    // Converts a file of the older 8-field layout (rebuildTable, the old files kept
    // as "SendToListOld"): 0, or a negative UpgradeResult.
    virtual int32_t upgradeFromOld();
    bool upgradePending() const { return upgradePending_; }

  private:
    int32_t take(DeliveryRecord& job, bool dueOnly) {
        size_t taken = 0;
        return takeMany({&job}, dueOnly, taken);
    }

    MessageBag* messages_;
    bool upgradePending_ = false;
};
