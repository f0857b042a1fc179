// The one view of local users and their mailboxes: the user table, the machine's
// accounts (with the HASMAILBOX / NOMAILBOX rule) and the mailbox table. Stores a
// message into a mailbox within the quota, lists, deletes, expires and sends
// mailbox mail on, checks and changes passwords and forwards. Table results pass
// through; the delivery path also sets the job's status (2 user unknown, 5 system
// failure, 8 quota exceeded). A mailbox row always holds a reference of its message.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "foundation/LockBase.h"
#include "foundation/NtAccounts.h"
#include "services/routing/DeliveryJob.h"
#include "services/routing/MailBagSystem.h"
#include "services/routing/MailboxEntryList.h"
#include "tier3/MailBox.h"
#include "tier3/UserBase.h"

class MailBoxSystem : public ReadWriteLock {
  public:
    // Kinds of local user that lookupUser reports.
    static constexpr int32_t kMailboxUser = 0;
    static constexpr int32_t kNtMailboxUser = 1; // a row marked as an account
    static constexpr int32_t kNtAccountOnly = 2; // no row, an account under the rule
    static constexpr int32_t kOverQuota = -100;
    static constexpr int32_t kNoReference = -101;
    // SystemFlags bit: account passwords are changed in the account store.
    static constexpr uint32_t kSystemFlagNtPasswords = 0x1;
    // Send-flag bit that a mailbox row keeps as its FLAGS ("To: " line).
    static constexpr uint32_t kSendFlagAddTo = DeliveryRecord::kSendFlagToLine;

    MailBoxSystem(UserBase* users, MailBox* boxes, MailBagSystem* bag, NtAccounts* accounts);
    ~MailBoxSystem() override = default;

    // The mailbox-alias test of addUser; none until the alias table is wired in.
    void setAliasCheck(std::function<bool(const std::string&)> exists) {
        aliasExists_ = std::move(exists);
    }
    void setSystemFlagsSource(std::function<uint32_t()> source) {
        systemFlags_ = std::move(source);
    }

    // 0 known (kind and the user's flags set), 1 unknown.
    int32_t lookupUser(const std::optional<std::string>& name, int32_t& kind, uint32_t& userFlags);
    int32_t addUser(UserRecord& record);
    // 0 stored; 1 unknown (status 2); kOverQuota (status 8); kNoReference (status 5);
    // -1 the mailbox could not be read or written (status 5).
    int32_t deliver(const std::string& user, const MessageId& id, DeliveryJob& job,
                    bool takeReference);
    int32_t remainingQuota(const std::string& user, uint32_t& remaining, uint32_t& userFlags);
    // 0 accepted, 1 refused.
    int32_t authenticate(const std::optional<std::string>& user, const std::string& password);
    int32_t setPassword(const std::optional<std::string>& user, const std::string& password);
    int32_t setForwardMode(const std::optional<std::string>& user, int32_t mode, email& address);
    int32_t getRecords(const std::string& user, MailboxEntryList& list);
    // 0 this call deleted the row and released its reference; 1 no such row; -1.
    int32_t deleteMessage(const std::optional<std::string>& user, const MessageId& id);
    // Deletes many of the user's rows in one pass and releases their references in
    // another: results[i] is 0 when the row is gone (by this call, or before it,
    // as expiry removes rows) and its reference released, -1 otherwise.
    int32_t deleteMessages(const std::string& user, const std::vector<MessageId>& ids,
                           std::vector<int32_t>& results);
    int32_t emptyMailbox(const std::string& user);
    int32_t deleteMailbox(const std::string& user);
    int32_t toggleNtAccount(const std::string& user);
    int32_t listUsers(ObjectArray& records);
    int32_t expireOldMail(uint32_t days);
    // Queues every mailbox message for the target (the user's forward when empty)
    // and takes it out of the mailbox: the listing's result, 2 without a target.
    int32_t redeliver(const std::optional<std::string>& user, email target);

    UserBase* users() { return users_; }
    MailBox* boxes() { return boxes_; }

  private:
    uint32_t systemFlags() const { return systemFlags_ ? systemFlags_() : 0; }

    UserBase* users_;
    MailBox* boxes_;
    MailBagSystem* bag_;
    NtAccounts* accounts_;
    std::function<bool(const std::string&)> aliasExists_;
    std::function<uint32_t()> systemFlags_;
};
