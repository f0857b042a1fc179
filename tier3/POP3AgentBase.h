// The remote POP3 accounts that the robot fetches: host, user and password, the
// local recipient of the fetched mail, a flag word, the time from which an account
// is due and a busy mark that keeps one account from being fetched twice at once.
// Passwords are kept enciphered under the settings key; a password an older
// version stored in clear is still read and is enciphered on the row's next write.
// Results: 0 done or found, 1 not found or already present, -1 storage error
// (traced "DBF Error [%d]").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/ByteBuffer.h"
#include "foundation/PackedTime.h"
#include "foundation/RefCounted.h"
#include "tier3/GenericDatabase.h"
#include "tier3/email.h"

// FLAG bit: the robot leaves the account alone.
inline constexpr uint32_t kAgentSkip = 0x1;

class POP3AgentRecord : public RefCounted {
  public:
    POP3AgentRecord() = default;
    ~POP3AgentRecord() override = default;

    // Both texts gone, both addresses empty, flag 0.
    virtual void clear();

    email account;        // user = POP3USER, domain = POP3HOST
    email localRecipient; // user = FWDUSER, domain = FWDHOST
    std::optional<std::string> owner;
    std::optional<std::string> password;
    uint32_t flag = 0;
    SystemTime recvTime{};
};

using AgentPtr = RefPtr<POP3AgentRecord>;

class POP3AgentBase : public GenericDatabase {
  public:
    static constexpr const char* kTableName = "POP3AgentBase";
    enum Field : int32_t {
        BUSY = 0,
        OWNER,
        FLAG,
        RECVTIME,
        POP3HOST,
        POP3USER,
        POP3PASS,
        FWDHOST,
        FWDUSER,
        INTERVAL
    };
    // Prefix of an enciphered POP3PASS; the hex digits of the cipher text follow.
    static constexpr const char* kCipherMarker = "{BF}";

    POP3AgentBase();
    // With the key that enciphers the passwords (tests).
    explicit POP3AgentBase(const ByteBuffer& key);
    ~POP3AgentBase() override = default;

    const FieldInfo* fieldInfo() const override;

    int32_t readRecord(TableHandle& handle, POP3AgentRecord& record);
    int32_t writeRecord(TableHandle& handle, const POP3AgentRecord& record);
    // Due at once, BUSY 0; 1 when (POP3HOST, POP3USER) is present already.
    int32_t addAgent(POP3AgentRecord& record);
    int32_t deleteAgent(const POP3AgentRecord& record);
    int32_t setPassword(const POP3AgentRecord& record);
    int32_t setRecipient(const POP3AgentRecord& record);
    int32_t setFlag(const POP3AgentRecord& record, uint32_t mask, uint32_t value);
    // Every row in table order; records empty for an empty table.
    int32_t loadAll(int32_t& count, std::vector<AgentPtr>& records);
    // The first not busy row (lowest RECVTIME first; takeDue only those due now),
    // read into record and marked busy; 1 when there is none.
    int32_t takeDue(POP3AgentRecord& record);
    int32_t takeIdle(POP3AgentRecord& record);
    // Writes BUSY of the handle's current row and commits it.
    void setBusy(TableHandle& handle, int32_t value);
    int32_t clearBusy();
    // Rows with BUSY 0, or -1.
    int32_t countIdle();

    // The stored form of a password, and back (a text without the marker is taken
    // as it stands).
    std::string encipher(const std::optional<std::string>& password) const;
    std::optional<std::string> decipher(const std::optional<std::string>& stored) const;

  private:
    int32_t take(const std::string& filter, POP3AgentRecord& record);
    // act on the account's first row under the write lock, committed on 0.
    template <class Act> int32_t changeFirst(const POP3AgentRecord& record, Act&& act);
    // Enciphers a password that the row still holds in clear.
    void upgradePassword(TableHandle& handle);

    ByteBuffer key_;
};
