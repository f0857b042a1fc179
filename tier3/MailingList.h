// The mailing-list tables: "MailingListTitles" (one row per list: its number, public
// and secret name, flags and two answer documents) with its record, and
// "SubscriberBase" (one row per member). Names and member addresses are stored lower
// case and compared byte for byte. Results: 0 done or found, 1 not found or refused,
// -1 storage error (traced "DBF Error [%d]").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/PropertyBag.h"
#include "tier3/Envelope.h"
#include "tier3/GenericDatabase.h"
#include "tier3/email.h"

inline constexpr int32_t kNoList = 0x7fffffff;
inline constexpr uint32_t kListNameWidth = 64;

// TITLE_FLAG bits.
inline constexpr uint32_t kListJoinByMail = 0x1;
inline constexpr uint32_t kListLeaveByMail = 0x2;
inline constexpr uint32_t kListDistributeCommands = 0x4;
inline constexpr uint32_t kListAsAuthor = 0x8;
inline constexpr uint32_t kListRemoveUndeliverable = 0x10;
inline constexpr uint32_t kListNoReports = 0x20;
inline constexpr uint32_t kListAsSender = 0x40;
inline constexpr uint32_t kListOpen = 0x80;
inline constexpr uint32_t kListMembersOnly = 0x100;
inline constexpr uint32_t kListRewriteTo = 0x200;

// Kinds of a local part (MailingListTitles::resolveAddress).
enum ListAddressKind : int32_t {
    kNoListAddress = 0,
    kSecretName = 1,
    kPublicOfSecretList = 2,
    kOpenName = 3,
    kMembersOnlyName = 4,
};

class MailingListTitleRecord : public PropertyBag {
  public:
    enum Field : int32_t {
        TITLE_TOKE = 0,
        TITLE_TEXT,
        TITLE_PASS,
        TITLE_FLAG,
        SUB_DOCU,
        UNSUB_DOCU
    };

    ~MailingListTitleRecord() override = default;
    int32_t fieldCount() const override { return 6; }
    ValueSlot describe(int32_t i) override;
    RefPtr<PropertyBag> create() const override;

    // Blank texts become none, the others lower case; the posting-mode bits then
    // follow subscriptionMode (a list without a secret name is never secret-address).
    void normalize();
    // 0 open, 1 members-only, 2 secret-address.
    int32_t subscriptionMode() const;

    uint32_t token = static_cast<uint32_t>(kNoList);
    TextValue title;
    TextValue secret;
    uint32_t flags = 0;
    TextValue joinDocument;
    TextValue leaveDocument;
};

class MailingListTitles : public GenericDatabase {
  public:
    static constexpr const char* kTableName = "MailingListTitles";

    MailingListTitles();
    ~MailingListTitles() override = default;

    const FieldInfo* fieldInfo() const override;
    RefPtr<PropertyBag> newRecord() override;

    // 0 created (token the new number), 1 the public name is taken, -1; a blank
    // title fails with -1 and token -1.
    int32_t create(MailingListTitleRecord& record);
    int32_t deleteList(int32_t number);
    int32_t update(MailingListTitleRecord& record);
    int32_t tokenExists(int32_t number);
    int32_t titleExists(const std::optional<std::string>& title);
    int32_t lookupTitle(const std::optional<std::string>& title, int32_t& number,
                        std::optional<std::string>* secret = nullptr, uint32_t* flags = nullptr);
    // 1 also when another list has that title.
    int32_t setTitle(int32_t number, const std::optional<std::string>& title);
    int32_t setPassword(int32_t number, std::optional<std::string> secret);
    // The kind of the local part (ListAddressKind), or -1.
    int32_t resolveAddress(const std::string& localPart, MailingListTitleRecord& record);
    // which: 0 joining, else leaving.
    int32_t getDocument(int32_t number, int32_t which, std::optional<std::string>& name);
    int32_t setDocument(int32_t number, int32_t which, std::optional<std::string> name);
    int32_t setFlags(int32_t number, uint32_t mask, uint32_t value);

  private:
    // act on the row of number (1 when none); with change, locked and committed.
    template <class Act> int32_t onRow(int32_t number, bool change, Act&& act);
};

class SubscriberAddress : public email {
  public:
    using email::email;
    ~SubscriberAddress() override = default;
};

class SubscriberBase : public GenericDatabase {
  public:
    static constexpr const char* kTableName = "SubscriberBase";

    SubscriberBase();
    ~SubscriberBase() override = default;

    const FieldInfo* fieldInfo() const override;

    // Tests and appends under the write lock, so a member is never added twice.
    int32_t subscribe(int32_t number, const email& member);
    int32_t unsubscribe(int32_t number, const email& member);
    int32_t deleteList(int32_t number);
    // 1 a member, 0 not (also on a storage error).
    int32_t isSubscribed(int32_t number, const email& member);
    int32_t getMembers(int32_t number, std::vector<SubscriberAddress>& members);
    // Every usable member row becomes a recipient; count the recipients added.
    int32_t collectMembers(int32_t number, Envelope& envelope, int32_t& count);
    virtual void addMember(TableHandle& handle, Envelope& envelope, int32_t& count);
};
