// The rule tables of local delivery: "AutoMailBackBase" (auto-reply rules: a user, a
// subject or "*", the document sent back), "Documents" (named texts, each a stored
// message), "ExternalModule" (a user's program that takes the user's mail on its
// standard input) and "MailBoxAlias" (extra local names that lead to another
// address). Results: 0 done or found, 1 not found, refused or blank key, -1 storage
// error (traced "DBF Error [%d]"). No operation takes the table's lock; callers
// take what they need.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/PropertyBag.h"
#include "tier3/Envelope.h"
#include "tier3/GenericDatabase.h"

inline constexpr uint32_t kRuleNameWidth = 64;
// The subject of the rule that answers any subject.
inline constexpr const char* kAnySubject = "*";

class AutoMailBackRecord : public PropertyBag {
  public:
    enum Field : int32_t { USER = 0, SUBJECT, DOCUNAME, FLAG };
    int32_t fieldCount() const override { return 4; }
    ValueSlot describe(int32_t i) override;
    RefPtr<PropertyBag> create() const override;

    TextValue user;
    TextValue subject;
    TextValue docName;
    uint32_t flag = 0;
};

class DocumentRecord : public PropertyBag {
  public:
    enum Field : int32_t { NAME = 0, REMARK, RETR_COUNT, FLAG, MSGID1, MSGID2, MSGID3 };
    int32_t fieldCount() const override { return 7; }
    ValueSlot describe(int32_t i) override;
    ValueSlot extraField(int32_t i) override;
    int32_t extraFieldCount() const override { return 1; }
    RefPtr<PropertyBag> create() const override;
    // hasMessage follows the stored id.
    int32_t afterLoad() override;

    MessageId messageId() const { return {msgId[0], msgId[1], msgId[2]}; }

    TextValue name;
    TextValue remark;
    uint32_t retrCount = 0;
    uint32_t flag = 0;
    uint32_t msgId[3] = {0, 0, 0};
    uint32_t hasMessage = 0;
};

class ExternalModuleRecord : public PropertyBag {
  public:
    enum Field : int32_t { USER = 0, MODULEPATH, CMDLINE, FLAG };
    int32_t fieldCount() const override { return 4; }
    ValueSlot describe(int32_t i) override;
    RefPtr<PropertyBag> create() const override;
    virtual void zeroValues();

    TextValue user;
    TextValue modulePath;
    TextValue cmdLine;
    uint32_t flag = 0;
};

class MailBoxAliasRecord : public PropertyBag {
  public:
    enum Field : int32_t { USER = 0, FULLNAME, FWDUSER, FWDHOST };
    int32_t fieldCount() const override { return 4; }
    ValueSlot describe(int32_t i) override;
    RefPtr<PropertyBag> create() const override;
    // Copies of the texts, none for a blank one.
    virtual void setForward(const std::optional<std::string>& user,
                            const std::optional<std::string>& host);
    virtual void zeroValues();

    TextValue user;
    TextValue fullName;
    TextValue fwdUser;
    TextValue fwdHost;
};

class AutoMailBackBase : public GenericDatabase {
  public:
    static constexpr const char* kTableName = "AutoMailBackBase";
    AutoMailBackBase();
    const FieldInfo* fieldInfo() const override;
    RefPtr<PropertyBag> newRecord() override;
    std::optional<std::string> keyQuery(PropertyBag& bag) override;
    const char* const* memoryIndexes() const override;

    // "USER=... .AND. SUBJECT=..." with the subject quoted as a literal.
    static std::string ruleQuery(const TextValue& user, const std::string& subject);
    int32_t hasRules(const TextValue& user);
    // DOCUNAME from the rule of the record's USER and SUBJECT, else the user's "*" rule.
    int32_t findRule(AutoMailBackRecord& record);
    // The record's DOCUNAME into the rule of its USER and SUBJECT (as given).
    int32_t setDocument(AutoMailBackRecord& record);
};

class DocBase : public GenericDatabase {
  public:
    static constexpr const char* kTableName = "Documents";
    DocBase();
    const FieldInfo* fieldInfo() const override;
    RefPtr<PropertyBag> newRecord() override;
    std::optional<std::string> keyQuery(PropertyBag& bag) override;
    const char* const* memoryIndexes() const override;

    int32_t exists(const TextValue& name);
    // Stores id in the document's row and gives back the id it replaced; on any
    // result but 0 id is left as it was.
    int32_t swapMessage(const TextValue& name, MessageId& id);
};

class ExternalModule : public GenericDatabase {
  public:
    static constexpr const char* kTableName = "ExternalModule";
    ExternalModule();
    const FieldInfo* fieldInfo() const override;
    RefPtr<PropertyBag> newRecord() override;
    std::optional<std::string> keyQuery(PropertyBag& bag) override;
    const char* const* memoryIndexes() const override;
    // The user lower-cased; a module path that is not absolute is refused (1), so
    // that what runs never depends on the server's working directory.
    int32_t insert(PropertyBag& bag) override;
    int32_t update(PropertyBag& bag) override;

    virtual int32_t hasModule(const TextValue& user);
};

class MailBoxAlias : public GenericDatabase {
  public:
    static constexpr const char* kTableName = "MailBoxAlias";
    MailBoxAlias();
    const FieldInfo* fieldInfo() const override;
    RefPtr<PropertyBag> newRecord() override;
    std::optional<std::string> keyQuery(PropertyBag& bag) override;
    const char* const* memoryIndexes() const override;

    virtual int32_t exists(const TextValue& name);
};
