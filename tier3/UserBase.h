// The table "UserBase": one row per mailbox user with password, forwarding, quota
// and flags, and its record UserRecord. Results: 0 done or found, 1 not found or
// nothing to do, -1 storage error (traced "DBF Error [%d]"), kUserValueTooLong for a
// name or password that does not fit its field (refused, never cut). PASSWD is kept
// in clear because APOP needs it; the table file is 0600 and the value is never traced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/ByteBuffer.h"
#include "foundation/PropertyBag.h"
#include "tier3/GenericDatabase.h"
#include "tier3/email.h"

inline constexpr uint32_t kUserNameWidth = 64;
inline constexpr uint32_t kPasswordWidth = 32;
inline constexpr int32_t kUserValueTooLong = -2;
inline constexpr uint32_t kUserFlagDisabled = 0x1;
inline constexpr uint32_t kUnknownUserFlag = 0x80000000u;

class UserRecord : public PropertyBag {
  public:
    enum Field : int32_t {
        USER = 0,
        IS_NT_ACCO,
        PASSWD,
        FULLNAME,
        FORWARD,
        FWDUSER,
        FWDHOST,
        MAX_SIZE,
        MAX_DAY,
        USER_FLAG,
        MAX_VPOP3,
        kFieldCount
    };

    ~UserRecord() override = default;

    int32_t fieldCount() const override { return kFieldCount; }
    ValueSlot describe(int32_t i) override;
    ValueSlot extraField(int32_t i) override;
    int32_t extraFieldCount() const override { return 1; }
    RefPtr<PropertyBag> create() const override;
    int32_t afterLoad() override;

    void normalize();
    void setForward(const std::string& user, const std::string& host);

    TextValue user;
    uint32_t isNtAccount = 0;
    TextValue password;
    TextValue fullName;
    uint32_t forward = 0;
    TextValue forwardUser;
    TextValue forwardHost;
    uint32_t maxSize = 0;
    uint32_t maxDay = 0;
    uint32_t userFlag = 0;
    uint32_t maxVpop3 = 0;
    uint32_t messageCount = 0; // not stored: filled for the administration client
};

class UserBase : public GenericDatabase {
  public:
    static constexpr const char* kTableName = "UserBase";

    UserBase();
    ~UserBase() override = default;

    const FieldInfo* fieldInfo() const override;
    const char* const* memoryIndexes() const override;
    RefPtr<PropertyBag> newRecord() override;

    int32_t addUser(UserRecord& record);
    int32_t deleteUser(const std::optional<std::string>& name);
    // 1 with the flags when the row exists; 0 (NT flag 1, user flag 0) otherwise.
    int32_t getAccountType(const std::optional<std::string>& name, int32_t& ntFlag,
                           uint32_t& userFlag);
    int32_t GetForward(const std::optional<std::string>& name, int32_t& mode, email& forward,
                       uint32_t& userFlag);
    // A mode of 0 clears the caller's address.
    int32_t setForward(const std::optional<std::string>& name, int32_t mode, email& forward);
    // 0 match, 2 mismatch, 3 NT account, 1 unknown, -1 storage error.
    int32_t checkPassword(const std::optional<std::string>& name, const std::string& password);
    int32_t updateUser(UserRecord& record);
    int32_t setPassword(const std::optional<std::string>& name, const std::string& password);
    int32_t selectAll(ObjectArray& array) override { return GenericDatabase::selectAll(array); }
    int32_t setMaxSize(const std::optional<std::string>& name, uint32_t bytes);
    // MAX_SIZE (0 unknown user), -1 after a storage error.
    int32_t getMaxSize(const std::optional<std::string>& name, uint32_t* userFlag = nullptr);
    int32_t toggleNtAccount(const std::optional<std::string>& name);
    int32_t setUserFlag(const std::optional<std::string>& name, uint32_t mask, uint32_t value);
    // 0 with a copy (no text when empty), 2 NT account, 1 unknown, -1.
    int32_t getPassword(const std::optional<std::string>& name,
                        std::optional<std::string>& password);
};
