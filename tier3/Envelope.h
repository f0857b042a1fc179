// A stored message's name (MessageId), its spool file "B<24 hex digits>.EML" in the
// mail directory (MessageFile), and the envelope that carries sender, recipients,
// file and send attributes while a message is received or composed. Spool files are
// created exclusively with mode 0600; a write, flush, sync or close that fails makes
// the file a write failure (its caller deletes it and abandons the message).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tier3/GenericDatabase.h"
#include "tier3/email.h"

// Paths are kept within the design's buffers of this many bytes (terminator included).
inline constexpr size_t kMailPathMax = kMaxTablePath;
// "B" + 24 hex digits + ".EML"
inline constexpr size_t kSpoolNameLength = 29;

// Spool names follow the process-wide mail directory of the tables
// (setMailDirectory in tier3/GenericDatabase.h, "/"-terminated, set by the server).

// The tables keep each id word as a signed 32-bit number (the same 32 bits); these
// two are the only conversions between the forms.
inline int32_t tableWord(uint32_t word) {
    return static_cast<int32_t>(word);
}
inline uint32_t idWord(int32_t value) {
    return static_cast<uint32_t>(value);
}

struct MessageId {
    uint32_t d0 = 0;
    uint32_t d1 = 0;
    uint32_t d2 = 0;

    MessageId() = default;
    MessageId(uint32_t a, uint32_t b, uint32_t c) : d0(a), d1(b), d2(c) {}

    // A new id from the local time, the process-wide counter and random source and
    // the caller's salt (an IPv4 address); never all zero.
    void generate(uint32_t salt);
    bool isZero() const { return d0 == 0 && d1 == 0 && d2 == 0; }
    // "%08X%08X%08X"
    std::string toHex() const;
    std::string emlPath() const;
    // The name older versions used; renamed to emlPath at start.
    std::string msgPath() const;
    // Size of the spool file in bytes; 0 when it is missing.
    uint64_t emlExists() const;
    // Removes the spool file: 0 done, -1 failed.
    int32_t deleteEml() const;
    bool operator==(const MessageId& other) const = default;

    // "MSGID1=%ld .AND. MSGID2=%ld .AND. MSGID3=%ld" for this id.
    std::string keyFilter() const;
    // The three words into and out of the fields first, first+1, first+2 of the
    // handle's current row (storage errors throw, as every field access does).
    void store(TableHandle& handle, int32_t first) const;
    static MessageId load(TableHandle& handle, int32_t first);
};

// One spool file being written. The id is chosen so that no spool file of that name
// exists; open() creates the file exclusively and, should another file have taken
// the name meanwhile, moves to a fresh id before anything is written.
class MessageFile {
  public:
    static constexpr int kOpenAttempts = 16;

    explicit MessageFile(uint32_t salt);
    // Closes the stream (a file not closed before is abandoned as it stands).
    ~MessageFile();
    MessageFile(const MessageFile&) = delete;
    MessageFile& operator=(const MessageFile&) = delete;

    const MessageId& id() const { return id_; }
    // 0 open (also when it was open already), -1 when it cannot be created (also
    // when its path would not fit kMailPathMax).
    int32_t open();
    // 0, or -1 when the file cannot be opened or the byte not written.
    int32_t putChar(int c);
    // 0; -1 cannot open, -2 the text was not written, -3 the CR LF was not written.
    int32_t writeLine(std::string_view text, bool lineEnd);
    // Flushes, syncs to disk and closes: 0 when every byte written since open has
    // reached the disk, -1 otherwise. Without an open stream: the result of the last
    // close, -1 when the file was never opened.
    int32_t close();
    bool isOpen() const { return file_ != nullptr; }
    // The C stream for buffered writers (not owned by them); null until open.
    FILE* stream() { return file_; }

  private:
    MessageId id_;
    uint32_t salt_;
    FILE* file_ = nullptr;
    bool created_ = false; // this object made the file on disk
    bool dirSynced_ = false;
    int32_t lastClose_ = -1;
};

class EnvelopeAddress : public email {
  public:
    using email::email;
    ~EnvelopeAddress() override = default;
};

class RecipientEntry : public email {
  public:
    using email::email;
    ~RecipientEntry() override = default;
};

// Belongs to one thread. Holds the recipients in the order added.
class Envelope {
  public:
    static constexpr uint8_t kDefaultPriority = 4;
    static constexpr uint8_t kLowestPriority = 9;

    Envelope() = default;
    ~Envelope();
    Envelope(const Envelope&) = delete;
    Envelope& operator=(const Envelope&) = delete;

    // Ready for the next message of a session: sender and recipients cleared, the
    // message file closed and freed (not deleted), the priority back to its default.
    void reset();
    // Takes the two texts, normalizing them: 0, or -1 (sender cleared) on failure.
    int32_t setSender(std::string user, std::string domain);
    int32_t copySender(const email& address);
    // Appends a recipient; throws the int 1 when it normalizes to empty (the
    // composing caller abandons the message) and adds nothing then.
    int32_t addRecipient(std::string user, std::string domain);
    // Parses an SMTP path: 0 with a new recipient (also given in out), else the
    // parse result (kAddressInvalid for a path that parses to nothing) and no change.
    int32_t addRecipientText(std::string_view text, RecipientEntry** out = nullptr);
    // Removes one recipient again (a refused RCPT); false when it is not ours.
    bool removeRecipient(const RecipientEntry* entry);
    // -1 without recipients; otherwise a new message file with a fresh id, not yet
    // open, and 0. A file held before is closed first.
    int32_t newMessageFile(uint32_t salt);
    // Flush, sync and close of the spool file (the id stays): 0, or -1 when the
    // file did not reach the disk whole or there is none.
    int32_t closeFile();

    EnvelopeAddress& sender() { return sender_; }
    const EnvelopeAddress& sender() const { return sender_; }
    const std::vector<std::unique_ptr<RecipientEntry>>& recipients() const { return recipients_; }
    size_t recipientCount() const { return recipients_.size(); }
    MessageFile* messageFile() { return file_.get(); }
    const MessageFile* messageFile() const { return file_.get(); }

    uint32_t sendFlags() const { return sendFlags_; }
    void setSendFlags(uint32_t flags) { sendFlags_ = flags; }
    const std::string& listTitle() const { return listTitle_; }
    void setListTitle(std::string title) { listTitle_ = std::move(title); }
    uint8_t priority() const { return priority_; }
    // 0 to 9; other values give the default.
    void setPriority(int32_t priority);

  private:
    void dropFile();

    EnvelopeAddress sender_;
    std::vector<std::unique_ptr<RecipientEntry>> recipients_;
    std::unique_ptr<MessageFile> file_;
    uint32_t sendFlags_ = 0;
    std::string listTitle_;
    uint8_t priority_ = kDefaultPriority;
};
