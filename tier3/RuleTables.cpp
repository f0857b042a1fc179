/*
 * Gives four rule tables of local mail delivery their columns, record objects and lookups. Each
 * table class supplies a column list, an empty record and the filter that finds a record's own
 * row, for GenericDatabase to work with. A record's describe ties a column index to a member, and
 * row callbacks read and write columns by that same index, so column list, Field enum and describe
 * must keep one order. Lookups by name pad the key, build a filter and run it through findWhere or
 * onMatchingRow. ExternalModule alone overrides insert and update, to check the record first.
 */
#include "tier3/RuleTables.h"

#include "foundation/TextUtils.h"
#include "tier3/QueryBuffer.h"

namespace {

// Entries stand in the order of AutoMailBackRecord::Field, because findRule and setDocument
// address DOCUNAME by its enum value, 2. The entry with a null name ends the list.
const FieldInfo kRuleFields[] = {
    {"USER", 'C', kRuleNameWidth, 0, false},
    {"SUBJECT", 'M', 10, 0, false},
    {"DOCUNAME", 'C', kRuleNameWidth, 0, false},
    {"FLAG", 'N', 11, 0, false},
    {nullptr, 0, 0, 0, false},
};

// The three MSGID columns must stay next to each other and in this order: describe computes an
// array index from their position.
const FieldInfo kDocumentFields[] = {
    {"NAME", 'C', kRuleNameWidth, 0, false}, {"REMARK", 'M', 10, 0, false},
    {"RETR_COUNT", 'N', 11, 0, false},       {"FLAG", 'N', 11, 0, false},
    {"MSGID1", 'N', 11, 0, false},           {"MSGID2", 'N', 11, 0, false},
    {"MSGID3", 'N', 11, 0, false},           {nullptr, 0, 0, 0, false},
};

const FieldInfo kModuleFields[] = {
    {"USER", 'C', kRuleNameWidth, 0, false},
    {"MODULEPATH", 'M', 10, 0, false},
    {"CMDLINE", 'M', 10, 0, false},
    {"FLAG", 'N', 11, 0, false},
    {nullptr, 0, 0, 0, false},
};

const FieldInfo kAliasFields[] = {
    {"USER", 'C', kRuleNameWidth, 0, false},
    {"FULLNAME", 'M', 10, 0, false},
    {"FWDUSER", 'C', kRuleNameWidth, 0, false},
    {"FWDHOST", 'C', kRuleNameWidth, 0, false},
    {nullptr, 0, 0, 0, false},
};

// The names match the key column that keyFilter puts in its filters; a null pointer ends each
// list.
const char* const kUserIndex[] = {"USER", nullptr};
const char* const kNameIndex[] = {"NAME", nullptr};

// "FIELD=<name padded to the field>".
std::string keyFilter(const char* field, const TextValue& name) {
    // Just two key columns are known here: any field other than "NAME" gives a USER filter, so a
    // table with another key column needs its own branch. The padding width is the one the column
    // lists use for USER and NAME, and the two must change together.
    QueryBuffer q;
    if (std::string_view(field) == "NAME")
        q.format("NAME=%p", padded(name, kRuleNameWidth));
    else
        q.format("USER=%p", padded(name, kRuleNameWidth));
    return q.take();
}

// findWhere on the key; a blank name gives 1 without touching the table.
int32_t keyExists(GenericDatabase& db, const char* field, const TextValue& name) {
    if (isBlank(name)) return 1;
    return db.findWhere(keyFilter(field, name));
}

// Gives null when the bag holds another record type, which the keyQuery methods turn into "no key"
// instead of reading foreign members.
template <class Record> Record* as(PropertyBag& bag) {
    return dynamic_cast<Record*>(&bag);
}

} // namespace

ValueSlot AutoMailBackRecord::describe(int32_t i) {
    switch (i) {
    case USER:
        return ValueSlot::ofText(user, true, true);
    case SUBJECT:
        return ValueSlot::ofText(subject, true, true);
    case DOCUNAME:
        return ValueSlot::ofText(docName, true, true);
    case FLAG:
        return ValueSlot::ofDword(flag, true, true);
    default:
        return {};
    }
}

// A fresh record of the same type with default values; nothing is copied from this one.
RefPtr<PropertyBag> AutoMailBackRecord::create() const {
    return RefPtr<PropertyBag>(new AutoMailBackRecord);
}

ValueSlot DocumentRecord::describe(int32_t i) {
    switch (i) {
    case NAME:
        return ValueSlot::ofText(name, true, true);
    case REMARK:
        return ValueSlot::ofText(remark, true, true);
    case RETR_COUNT:
        return ValueSlot::ofDword(retrCount, true, false);
    case FLAG:
        return ValueSlot::ofDword(flag, true, true);
    case MSGID1:
    case MSGID2:
    case MSGID3:
        // The enum value is turned into an array index: MSGID2 is 5 and MSGID1 is 4, so MSGID2
        // gives msgId[1].
        return ValueSlot::ofDword(msgId[i - MSGID1], false, false);
    default:
        return {};
    }
}

// hasMessage has no column in kDocumentFields, so it is offered as an extra field. Index 0 is the
// one that extraFieldCount announces; others give an empty slot.
ValueSlot DocumentRecord::extraField(int32_t i) {
    return i == 0 ? ValueSlot::ofDword(hasMessage, true, false) : ValueSlot();
}

RefPtr<PropertyBag> DocumentRecord::create() const {
    return RefPtr<PropertyBag>(new DocumentRecord);
}

// Must run after msgId has been filled, since the flag is derived from it: an id of all zeros
// means that the document has no message.
int32_t DocumentRecord::afterLoad() {
    hasMessage = messageId().isZero() ? 0 : 1;
    return 0;
}

ValueSlot ExternalModuleRecord::describe(int32_t i) {
    switch (i) {
    case USER:
        return ValueSlot::ofText(user, true, true);
    case MODULEPATH:
        return ValueSlot::ofText(modulePath, true, true);
    case CMDLINE:
        return ValueSlot::ofText(cmdLine, true, true);
    case FLAG:
        return ValueSlot::ofDword(flag, true, true);
    default:
        return {};
    }
}

RefPtr<PropertyBag> ExternalModuleRecord::create() const {
    return RefPtr<PropertyBag>(new ExternalModuleRecord);
}

// Brings the fields back to the state of a newly made record, so that the object can be used
// again.
void ExternalModuleRecord::zeroValues() {
    user.reset();
    modulePath.reset();
    cmdLine.reset();
    flag = 0;
}

ValueSlot MailBoxAliasRecord::describe(int32_t i) {
    switch (i) {
    case USER:
        return ValueSlot::ofText(user, true, true);
    case FULLNAME:
        return ValueSlot::ofText(fullName, true, true);
    case FWDUSER:
        return ValueSlot::ofText(fwdUser, true, true);
    case FWDHOST:
        return ValueSlot::ofText(fwdHost, true, true);
    default:
        return {};
    }
}

RefPtr<PropertyBag> MailBoxAliasRecord::create() const {
    return RefPtr<PropertyBag>(new MailBoxAliasRecord);
}

// Both parts are replaced on each call, so a blank argument clears the old value rather than
// keeping it.
void MailBoxAliasRecord::setForward(const std::optional<std::string>& u,
                                    const std::optional<std::string>& h) {
    fwdUser = dupNonBlank(u);
    fwdHost = dupNonBlank(h);
}

void MailBoxAliasRecord::zeroValues() {
    user.reset();
    fullName.reset();
    fwdUser.reset();
    fwdHost.reset();
}

AutoMailBackBase::AutoMailBackBase() : GenericDatabase(kTableName) {}

const FieldInfo* AutoMailBackBase::fieldInfo() const {
    return kRuleFields;
}

RefPtr<PropertyBag> AutoMailBackBase::newRecord() {
    return RefPtr<PropertyBag>(new AutoMailBackRecord);
}

const char* const* AutoMailBackBase::memoryIndexes() const {
    return kUserIndex;
}

// The "*" of the catch-all rule is compared as plain text, not as a pattern. A query for "Hello"
// therefore does not find the "*" rule, and findRule needs a second query for it.
std::string AutoMailBackBase::ruleQuery(const TextValue& user, const std::string& subject) {
    QueryBuffer q;
    q.format("USER=%p .AND. SUBJECT=%s", padded(user, kRuleNameWidth), subject);
    return q.take();
}

// A rule without a subject is keyed as the catch-all, so its key is the same as that of a rule
// whose subject is "*".
std::optional<std::string> AutoMailBackBase::keyQuery(PropertyBag& bag) {
    auto* r = as<AutoMailBackRecord>(bag);
    if (!r) return std::nullopt;
    return ruleQuery(r->user, isBlank(r->subject) ? std::string(kAnySubject) : *r->subject);
}

// The filter names the user alone, so a rule for any subject counts.
int32_t AutoMailBackBase::hasRules(const TextValue& user) {
    return keyExists(*this, "USER", user);
}

int32_t AutoMailBackBase::findRule(AutoMailBackRecord& record) {
    auto readName = [&](TableHandle& h) {
        h.getString(AutoMailBackRecord::DOCUNAME, record.docName);
        return 0;
    };
    // A missing subject is searched as empty text here, not as "*"; the catch-all is reached
    // through the second query.
    const std::string subject = record.subject.value_or(std::string());
    // The exact subject goes first so that a specific rule wins over the general one. With rules
    // for "Hello" and "*", mail titled "Hello" gets the document of the first, and mail titled
    // "Other" that of the second.
    if (onMatchingRow(*this, ruleQuery(record.user, subject), false, readName) == 0) return 0;
    return onMatchingRow(*this, ruleQuery(record.user, kAnySubject), false, readName);
}

// Changes a rule that already exists. There is no second query for "*" as in findRule, so a
// subject without a rule of its own leaves the catch-all's document alone.
int32_t AutoMailBackBase::setDocument(AutoMailBackRecord& record) {
    const std::string subject = record.subject.value_or(std::string());
    return onMatchingRow(*this, ruleQuery(record.user, subject), true, [&](TableHandle& h) {
        h.setString(AutoMailBackRecord::DOCUNAME, record.docName);
        return 0;
    });
}

DocBase::DocBase() : GenericDatabase(kTableName) {}

const FieldInfo* DocBase::fieldInfo() const {
    return kDocumentFields;
}

RefPtr<PropertyBag> DocBase::newRecord() {
    return RefPtr<PropertyBag>(new DocumentRecord);
}

const char* const* DocBase::memoryIndexes() const {
    return kNameIndex;
}

std::optional<std::string> DocBase::keyQuery(PropertyBag& bag) {
    auto* r = as<DocumentRecord>(bag);
    if (!r) return std::nullopt;
    return keyFilter("NAME", r->name);
}

int32_t DocBase::exists(const TextValue& name) {
    return keyExists(*this, "NAME", name);
}

int32_t DocBase::swapMessage(const TextValue& name, MessageId& id) {
    MessageId old;
    const int32_t result = onMatchingRow(*this, keyFilter("NAME", name), true, [&](TableHandle& h) {
        // The old id must be read before the writes below overwrite it in the same row. The casts
        // keep all 32 bits both ways: 0xFFFFFFFF is stored as -1 and reads back as 0xFFFFFFFF.
        old = {uint32_t(h.number(DocumentRecord::MSGID1)),
               uint32_t(h.number(DocumentRecord::MSGID2)),
               uint32_t(h.number(DocumentRecord::MSGID3))};
        h.setLong(DocumentRecord::MSGID1, int32_t(id.d0));
        h.setLong(DocumentRecord::MSGID2, int32_t(id.d1));
        h.setLong(DocumentRecord::MSGID3, int32_t(id.d2));
        return 0;
    });
    // Handed over only after success, because from then on the row no longer names the old message
    // and the caller needs its id to deal with it.
    if (result == 0) id = old;
    return result;
}

ExternalModule::ExternalModule() : GenericDatabase(kTableName) {}

const FieldInfo* ExternalModule::fieldInfo() const {
    return kModuleFields;
}

RefPtr<PropertyBag> ExternalModule::newRecord() {
    return RefPtr<PropertyBag>(new ExternalModuleRecord);
}

const char* const* ExternalModule::memoryIndexes() const {
    return kUserIndex;
}

std::optional<std::string> ExternalModule::keyQuery(PropertyBag& bag) {
    auto* r = as<ExternalModuleRecord>(bag);
    if (!r) return std::nullopt;
    return keyFilter("USER", r->user);
}

namespace {
// A module row as it may be stored: a user, and a program named by an absolute path.
bool acceptModule(PropertyBag& bag) {
    // The blank test comes before the user is dereferenced below. The caller's own record is
    // changed: its user stays lower-cased even when the path is then refused.
    auto* r = dynamic_cast<ExternalModuleRecord*>(&bag);
    if (!r || isBlank(r->user)) return false;
    lowerCase(*r->user);
    // Looks at the first character alone: "/opt/filter" passes and "bin/filter" does not. Whether
    // the program exists is not checked.
    return r->modulePath && !r->modulePath->empty() && (*r->modulePath)[0] == '/';
}
} // namespace

int32_t ExternalModule::insert(PropertyBag& bag) {
    if (!acceptModule(bag)) return 1;
    return GenericDatabase::insert(bag);
}

// Repeats the check made on insert, since otherwise an update could replace an accepted path with
// a relative one.
int32_t ExternalModule::update(PropertyBag& bag) {
    if (!acceptModule(bag)) return 1;
    return GenericDatabase::update(bag);
}

int32_t ExternalModule::hasModule(const TextValue& user) {
    return keyExists(*this, "USER", user);
}

MailBoxAlias::MailBoxAlias() : GenericDatabase(kTableName) {}

const FieldInfo* MailBoxAlias::fieldInfo() const {
    return kAliasFields;
}

RefPtr<PropertyBag> MailBoxAlias::newRecord() {
    return RefPtr<PropertyBag>(new MailBoxAliasRecord);
}

const char* const* MailBoxAlias::memoryIndexes() const {
    return kUserIndex;
}

std::optional<std::string> MailBoxAlias::keyQuery(PropertyBag& bag) {
    auto* r = as<MailBoxAliasRecord>(bag);
    if (!r) return std::nullopt;
    return keyFilter("USER", r->user);
}

int32_t MailBoxAlias::exists(const TextValue& name) {
    return keyExists(*this, "USER", name);
}
