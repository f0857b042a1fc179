// The one entry to the stored messages and the delivery queue: a message is
// registered once in MessageBag with one holder per recipient and one SendToList
// row per recipient; the dispatcher takes due rows here and senders finish or
// requeue them here. A store is all or nothing: when a row cannot be written, the
// rows already written and the message row go again. Table results pass through
// (0 done, 1 nothing, -1 storage error, -100 missing spool file).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/LockBase.h"
#include "foundation/PackedTime.h"
#include "foundation/WorkLane.h"
#include "services/routing/DeliveryJob.h"
#include "tier3/Envelope.h"
#include "tier3/MessageBag.h"
#include "tier3/SendToList.h"

// How a message is stored: the sender's wish for delivery notices, whether it
// answers a subscription, the header-field word (kStoreReceipt, kStorePriority)
// and whether the secret mailbox gets its copy.
struct StoreOptions {
    bool notices = false;
    bool subscriptionReply = false;
    uint32_t headerFlags = 0;
    bool secretCopy = true;
};

class MailBagSystem {
  public:
    // Store flags kept in the message's header-field word.
    static constexpr uint32_t kStoreReceipt = 0x8;
    static constexpr uint32_t kStorePriority = 0x40;

    MailBagSystem(MessageBag* messages, SendToList* queue);
    virtual ~MailBagSystem() = default;

    // 0 stored; 1 no recipient (nothing stored); the error of the message row; -1
    // when a queue row could not be written (then nothing stays stored).
    int32_t storeMessage(Envelope& envelope, const StoreOptions& options);
    int32_t storeSingle(const MessageId& id, const email& sender, const email& recipient,
                        bool notices, bool subscriptionReply, uint32_t storeFlags);
    int32_t queueCopy(const email& recipient, const MessageId& id, uint32_t sendFlags,
                      int32_t priority);
    // 0 a row was taken into the job (its message loaded), 1 none, -1 storage error.
    int32_t takeDue(DeliveryJob& job);
    int32_t takeAny(DeliveryJob& job);
    // Up to max rows at once (due ones, or any with any), appended to jobs in queue
    // order under one hold of the lock: 0 when one was taken, 1 none, -1 storage
    // error (the jobs taken before it are in jobs all the same).
    virtual int32_t takeBatch(std::vector<RefPtr<DeliveryJob>>& jobs, size_t max, bool any);
    virtual int32_t nextSendTime(SystemTime& out);
    virtual int32_t pendingCount();
    int32_t requeue(DeliveryJob& job);
    int32_t finishEntry(DeliveryJob& job);
    int32_t releaseMessage(const MessageId& id);
    int32_t addMessageRef(const MessageId& id);

    // The mailbox that also gets every message stored with secretCopy: its
    // user, empty for none; and the delivery into it, which takes no reference of
    // its own (the store reserved one and releases it when the delivery fails).
    using CopyAccount = std::function<std::string()>;
    using CopyDelivery =
        std::function<int32_t(const std::string& user, const MessageId& id, DeliveryJob& job)>;
    void setSecretCopy(CopyAccount account, CopyDelivery deliver);

    // Woken after queueCopy stored a row (the dispatcher's wake).
    void setWake(std::function<void()> wake) { wake_ = std::move(wake); }
    void wakeDispatcher() const {
        if (wake_) wake_();
    }

    // What the start's repair changed.
    struct Repair {
        int32_t orphanFiles = 0; // spool files that no message row named, removed
        int32_t countsSet = 0;   // rows whose REFCOUNTER was set to their holders
        int32_t unheldRows = 0;  // rows without any holder, removed with their file
    };
    // At start, before anything stores or delivers (a crash may have left spool
    // files and counts behind): a spool file that no message row names goes, and
    // each row's REFCOUNTER becomes the holders that exist: its queue rows and the
    // rows of the other holder tables (each holds one reference per row that names
    // an id, in three fields from idField on). A row with none goes with its file.
    // Each repair is traced. 0, or -1 when a table could not be read (nothing changed).
    struct Holders {
        GenericDatabase* table;
        int32_t idField = 0;
    };
    int32_t repairAfterCrash(const std::vector<Holders>& otherHolders, Repair& done);

    MessageBag* messages() { return messages_; }
    // Ends the helper thread of the stores (tables closing); open() brings it back.
    void close() { syncs_.stop(); }
    void open() { syncs_.restart(); }
    SendToList* queue() { return queue_; }

  private:
    // Marks a message whose rows are written but not yet on the disk.
    class Storing {
      public:
        Storing(MailBagSystem& bag, const MessageId& id);
        ~Storing();

      private:
        MailBagSystem& bag_;
        MessageId id_;
    };
    bool beingStored(const MessageId& id);

    // Deletes every queue row of a message that is being stored.
    void dropRows(const MessageId& id);

    MessageBag* messages_;
    SendToList* queue_;
    // Held shared by stores, takes, requeues and finishes; a take never takes a
    // row of a store that may still be undone, because it passes over the
    // messages being stored, so no one waits for another.
    ReadWriteLock lock_;
    // Messages whose stores are between their first row and their sync (or their
    // undoing): few at a time.
    std::mutex storingMutex_;
    std::vector<MessageId> storing_;
    std::function<void()> wake_;
    WorkLane syncs_;
    CopyAccount copyAccount_;
    CopyDelivery copyDelivery_;
};
