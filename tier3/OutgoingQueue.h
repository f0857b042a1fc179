// The table "OutgoingQueue", the messages that wait for the dial-up relay: one row
// per stored message and recipient, taken (SENDSTATUS 1) by the relay sender in
// table order and removed once sent or given up. Each row holds one MessageBag
// reference. Results: 0 done or found, 1 nothing found, -1 storage error (traced
// "DBF Error [%d]"), -100 from enqueue for a recipient that cannot be stored. A row
// whose recipient can never be used is removed when it is met, and its reference
// released, so that it cannot hold up the rows behind it.
#pragma once

#include <cstdint>

#include "foundation/LockBase.h"
#include "tier3/DeliveryRecord.h"
#include "tier3/Envelope.h"
#include "tier3/GenericDatabase.h"
#include "tier3/MessageBag.h"
#include "tier3/email.h"

class OutgoingQueueBase : public GenericDatabase {
  public:
    enum Field : int32_t { MSGID1 = 0, MSGID2, MSGID3, RETRIES, SENDSTATUS, TOUSER, TOHOST };
    static constexpr const char* kTableName = "OutgoingQueue";
    static constexpr int32_t kWaiting = 0;
    static constexpr int32_t kSending = 1;
    static constexpr int32_t kNoRecipient = -100;

    // messages: the MessageBag whose references the rows hold; the reference of a
    // row dropped as unusable is released there. Without it the row alone goes
    // (the start's repair then sets the message's count).
    explicit OutgoingQueueBase(MessageBag* messages = nullptr);
    ~OutgoingQueueBase() override;

    const FieldInfo* fieldInfo() const override;
    const char* const* memoryIndexes() const override;
    // The generic open and pack, then rows left being sent wait again: the base's
    // result, or the reset's when that failed.
    int32_t openAndPack() override;

    // A waiting row with no retries; the row is on the disk when it returns.
    int32_t enqueue(const MessageId& id, const email& recipient);
    // The first waiting row in table order, marked being sent and read into job
    // (message id, retries, recipient and stored recipient); 1 when none waits.
    // The job changes only when a row is taken.
    int32_t takeNext(DeliveryRecord& job);
    // RETRIES of the job's row (being sent, by message and stored recipient): 0,
    // 1 when the row is not found.
    int32_t setRetries(const DeliveryRecord& job);
    // Deletes the job's row: 0 (also when it is gone) or -1.
    int32_t remove(const DeliveryRecord& job);
    using GenericDatabase::remove;
    int32_t countWaiting();
    // Every row being sent waits again: at start, without queueLock.
    int32_t resetSending();
    // The same under queueLock, before each sending pass.
    int32_t resetSendingLocked();

    ReadWriteLock queueLock;

  private:
    MessageBag* messages_;
};
