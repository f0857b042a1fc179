// The list of a mailbox's messages as a POP3 session reads it at login, with the
// deleted marks that DELE, DELALL and RSET set and clear. Belongs to one thread;
// an allocation that fails leaves the list empty.
#pragma once

#include <cstdint>
#include <vector>

#include "tier3/Envelope.h"

// One message of a mailbox; a new entry is all zero.
struct MailboxEntry {
    // Bit of flags: the session puts a "To: " line ahead of the message.
    static constexpr uint32_t kFlagAddTo = 0x1;

    virtual ~MailboxEntry() = default;

    MessageId id;
    uint32_t size = 0;
    uint32_t flags = 0;
    uint8_t deleted = 0;
};

class MailboxEntryList {
  public:
    virtual ~MailboxEntryList() = default;

    // Deletes every entry.
    virtual void clear();
    // Replaces the entries by n all-zero ones; false (and empty) when they cannot be
    // allocated.
    virtual bool allocate(int32_t n);
    // Clears every deleted mark (RSET, REMAIL).
    virtual void clearDeletedMarks();

    int32_t count() const { return int32_t(entries_.size()); }
    MailboxEntry& operator[](int32_t i) { return entries_.at(size_t(i)); }
    const MailboxEntry& operator[](int32_t i) const { return entries_.at(size_t(i)); }

  private:
    std::vector<MailboxEntry> entries_;
};
