// The table "MailBox": one row per message in a user's mailbox, each row holding
// one reference of its MessageBag message. Results: 0 done or found, 1 nothing
// found or nothing to do, -1 storage error (traced "DBF Error [%d]"). Every removal
// deletes a row before it gives the row's reference back, and gives back only the
// references of rows that this call deleted, so no reference is released twice;
// a reference whose release fails is kept (its spool file stays), never lost.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/PackedTime.h"
#include "tier3/Envelope.h"
#include "tier3/GenericDatabase.h"
#include "tier3/MessageBag.h"

// One mailbox row as a listing gives it.
struct MailBoxRow {
    MessageId id;
    uint32_t size = 0;
    uint32_t flags = 0;
};

class MailBox : public GenericDatabase {
  public:
    enum Field : int32_t { MSGID1 = 0, MSGID2, MSGID3, USER, RECVTIME, FILESIZE, FLAGS };
    static constexpr const char* kTableName = "MailBox";
    static constexpr int32_t kFieldCount = 7;
    static constexpr int32_t kOldFieldCount = 6; // before FLAGS
    static constexpr uint32_t kUserWidth = 64;
    // FLAGS bit: a "To: " line naming the mailbox goes ahead of the message.
    static constexpr uint32_t kFlagAddTo = 0x1;

    MailBox();
    ~MailBox() override = default;

    const FieldInfo* fieldInfo() const override;
    const char* const* memoryIndexes() const override;
    // Opens and packs; a file without FLAGS is upgraded and marks the table upgraded.
    int32_t openAndPack() override;

    // Size 0 takes the spool file's size. 1 for the all-zero id.
    int32_t addEntry(const std::string& user, const MessageId& id, uint32_t size, uint32_t flags);
    // The user's rows, oldest first: 0, 1 none (list empty), -1 (list empty).
    int32_t listEntries(const std::string& user, std::vector<MailBoxRow>& rows);
    // Sum of FILESIZE and the row count: 0, or -1 when they could not be read
    // (total and count are then 0: a partial sum is no answer).
    int32_t boxSize(const std::string& user, uint64_t& total, int32_t& count);
    // Deletes every row of the user and releases their references: 0 when one was
    // released, 1 when none, -1 on a storage error.
    int32_t emptyBox(const std::string& user, MessageBag& bag);
    // Deletes every row received at or before the limit and releases their references.
    int32_t expire(const SystemTime& limit, MessageBag& bag);
    // Deletes the first row of the user and message: 0 when this call deleted it (its
    // reference is the caller's to release), 1 when none matched, -1.
    int32_t deleteEntry(const std::string& user, const MessageId& id);
    // The same for many messages of one user in one pass and one sync: results[i]
    // as deleteEntry(user, ids[i]) gives it. 0, or -1 when the pass or its sync
    // failed: then no entry is 0, so no reference is given back for a row whose
    // deletion may not last (its message stays, never lost).
    int32_t deleteEntries(const std::string& user, const std::vector<MessageId>& ids,
                          std::vector<int32_t>& results);
    // Number of the user's rows, -1 on error.
    int32_t countEntries(const std::string& user);

  private:
    // Deletes the rows matching the filter under the table lock and gives their ids.
    int32_t takeRows(const std::string& filter, std::vector<MessageId>& ids);
    // Releases one reference per id, one call per message: how many released.
    int32_t releaseAll(const std::vector<MessageId>& ids, MessageBag& bag, bool& failed);
};
