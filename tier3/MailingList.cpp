/*
 * Stores mailing lists and their members in two tables tied together by the list's number.
 * MailingListTitles::create gives out that number, other title methods find their row by it or by
 * a name, and SubscriberBase keys its member rows on it. For an address, resolveAddress turns the
 * local part into a list number and a kind of name, and collectMembers can then fill an envelope
 * with that list's recipients. Methods that test before they append or rename hold the write lock
 * across both steps. Look-ups do not change the case of the text they are given.
 */
#include "tier3/MailingList.h"

#include <set>

#include "foundation/TextUtils.h"
#include "foundation/Trace.h"
#include "tier3/QueryBuffer.h"

namespace {

// A live row matches the filter (the handle is finished then).
bool holdsRow(TableHandle& h, const std::string& filter) {
    // On a miss the handle stays unfinished, because create and subscribe go on to append through
    // it.
    RelationGuard relation(h, filter);
    if (!h.findFirst(relation.get())) return false;
    h.finish();
    return true;
}

// The columns stand in the order of MailingListTitleRecord::Field, whose values are passed to the
// handle as column numbers. Moving a column here without its enumerator would make reads and
// writes hit the wrong one. The row with the null name ends the table.
const FieldInfo kTitleFields[] = {
    {"TITLE_TOKE", 'N', 11, 0, false},
    {"TITLE_TEXT", 'C', kListNameWidth, 0, false},
    {"TITLE_PASS", 'C', kListNameWidth, 0, false},
    {"TITLE_FLAG", 'N', 11, 0, false},
    {"SUB_DOCU", 'M', 10, 0, false},
    {"UNSUB_DOCU", 'M', 10, 0, false},
    {nullptr, 0, 0, 0, false},
};

const FieldInfo kMemberFields[] = {
    {"TITLE_TOKE", 'N', 11, 0, false},
    {"SUB_USER", 'C', kListNameWidth, 0, false},
    {"SUB_HOST", 'C', kListNameWidth, 0, false},
    {"FAIL_COUNT", 'N', 11, 0, false},
    {nullptr, 0, 0, 0, false},
};

// Column numbers of kMemberFields, in the same order as its rows.
enum MemberField : int32_t { M_TOKEN = 0, M_USER, M_HOST, M_FAILS };

std::string tokenFilter(int32_t number) {
    QueryBuffer q;
    q.format("TITLE_TOKE = %ld", number);
    return q.take();
}

// Pads the text to the full column width, so a 5-byte name is compared as 64 bytes and cannot
// match a longer name that merely begins with it. Any field other than TITLE_PASS is searched as
// TITLE_TEXT.
std::string textFilter(const char* field, const std::string& text) {
    QueryBuffer q;
    if (std::string_view(field) == "TITLE_PASS")
        q.format("TITLE_PASS=%p", padded(text, kListNameWidth));
    else
        q.format("TITLE_TEXT=%p", padded(text, kListNameWidth));
    return q.take();
}

// The number is part of the key because one address may belong to several lists. User and host are
// compared as separate columns.
std::string memberFilter(int32_t number, const email& member) {
    QueryBuffer q;
    q.format("TITLE_TOKE=%d .AND. SUB_USER=%p .AND. SUB_HOST=%p", number,
             padded(member.user(), kListNameWidth), padded(member.domain(), kListNameWidth));
    return q.take();
}

// Leaves either no value or a text that is not blank, so later code can treat a missing and a
// blank name alike. A missing value must count as blank here, since the other branch dereferences
// it.
void lowerInPlace(TextValue& t) {
    if (isBlank(t))
        t.reset();
    else
        lowerCase(*t);
}

// Two missing values are not the same: a list without a secret name must not pass for one whose
// secret equals its title. Works on copies because lowerCase changes its argument.
bool sameIgnoringCase(const TextValue& a, const TextValue& b) {
    if (!a || !b) return false;
    std::string x = *a, y = *b;
    return lowerCase(x) == lowerCase(y);
}

// Leaves joinDocument and leaveDocument as they were; getDocument reads those columns one at a
// time.
void readTitleRow(TableHandle& h, MailingListTitleRecord& r) {
    r.token = static_cast<uint32_t>(h.number(MailingListTitleRecord::TITLE_TOKE));
    h.getString(MailingListTitleRecord::TITLE_TEXT, r.title);
    h.getString(MailingListTitleRecord::TITLE_PASS, r.secret);
    r.flags = static_cast<uint32_t>(h.number(MailingListTitleRecord::TITLE_FLAG));
}

// A missing text fits. The limit counts bytes: 64 pass, 65 do not.
bool fits(const TextValue& t) {
    return !t || t->size() <= kListNameWidth;
}

} // namespace

// A number outside 0 to 5 gives an empty slot. The cases must stay in step with fieldCount and the
// column table.
ValueSlot MailingListTitleRecord::describe(int32_t i) {
    switch (i) {
    case TITLE_TOKE:
        return ValueSlot::ofDword(token, true, true);
    case TITLE_TEXT:
        return ValueSlot::ofText(title, true, true);
    case TITLE_PASS:
        return ValueSlot::ofText(secret, true, true);
    case TITLE_FLAG:
        return ValueSlot::ofDword(flags, true, true);
    case SUB_DOCU:
        return ValueSlot::ofText(joinDocument, true, true);
    case UNSUB_DOCU:
        return ValueSlot::ofText(leaveDocument, true, true);
    default:
        return {};
    }
}

// Gives a blank record, not a copy of this one; its token starts as kNoList.
RefPtr<PropertyBag> MailingListTitleRecord::create() const {
    return RefPtr<PropertyBag>(new MailingListTitleRecord);
}

// The order of the tests decides: the open bit wins over the members-only bit, and a missing
// secret name wins over cleared bits. Flags 0x180 give 0, flags 0 without a secret give 1, and
// flags 0 with a secret give 2.
int32_t MailingListTitleRecord::subscriptionMode() const {
    if (flags & kListOpen) return 0;
    if (isBlank(secret)) return 1;
    return (flags & kListMembersOnly) ? 1 : 2;
}

void MailingListTitleRecord::normalize() {
    for (TextValue* t : {&title, &secret, &joinDocument, &leaveDocument})
        lowerInPlace(*t);
    // Has to come after the texts are cleaned, so that a blank secret counts as none, and before
    // the two bits are cleared, since the mode is read from them. Flags 0x180 end as 0x80; mode 2
    // leaves both bits off, and the other bits are kept.
    const int32_t mode = subscriptionMode();
    flags &= ~(kListOpen | kListMembersOnly);
    if (mode == 0) flags |= kListOpen;
    if (mode == 1) flags |= kListMembersOnly;
}

MailingListTitles::MailingListTitles() : GenericDatabase(kTableName) {}

const FieldInfo* MailingListTitles::fieldInfo() const {
    return kTitleFields;
}

RefPtr<PropertyBag> MailingListTitles::newRecord() {
    return RefPtr<PropertyBag>(new MailingListTitleRecord);
}

template <class Act> int32_t MailingListTitles::onRow(int32_t number, bool change, Act&& act) {
    return onMatchingRow(*this, tokenFilter(number), change, std::forward<Act>(act));
}

int32_t MailingListTitles::create(MailingListTitleRecord& record) {
    // Set first, so each refusal or failure below leaves -1 in the caller's record; the new number
    // is stored only once the row is appended.
    record.token = static_cast<uint32_t>(-1);
    // A list without a name could never be addressed, nor deleted by name.
    if (isBlank(record.title)) return -1;
    lowerInPlace(record.title);
    lowerInPlace(record.secret);
    if (!fits(record.title) || !fits(record.secret)) return -1;
    const std::string byTitle = textFilter("TITLE_TEXT", *record.title);
    // Held from the name test to the append. Otherwise two callers could both find the name free,
    // or both pick the same number.
    WriteGuard lock(*this);
    return runTableOperation(*this, -1, [&](TableHandle& h) {
        if (holdsRow(h, byTitle)) return 1;
        std::set<int32_t> used;
        int32_t rc = h.first(nullptr);
        for (; rc == 0; rc = h.next(nullptr))
            used.insert(h.number(MailingListTitleRecord::TITLE_TOKE));
        // A scan that broke off must not pass for a complete one, or a number still in use could
        // be given out again.
        if (rc < 0) throwStorageError(rc);
        // Takes the smallest free number from 1 up: with 1, 2 and 4 in use the new list gets 3.
        // The number of a deleted list is therefore reused, and member rows left under it would
        // belong to the new list.
        int32_t number = 1;
        while (used.count(number))
            ++number;
        if (int32_t r = h.appendStart()) throwStorageError(r);
        h.setLong(MailingListTitleRecord::TITLE_TOKE, number);
        h.setString(MailingListTitleRecord::TITLE_TEXT, record.title);
        h.setString(MailingListTitleRecord::TITLE_PASS, record.secret);
        h.setLong(MailingListTitleRecord::TITLE_FLAG, static_cast<int32_t>(record.flags));
        h.setString(MailingListTitleRecord::SUB_DOCU, record.joinDocument);
        h.setString(MailingListTitleRecord::UNSUB_DOCU, record.leaveDocument);
        if (int32_t r = h.append()) throwStorageError(r);
        h.finish();
        record.token = static_cast<uint32_t>(number);
        return 0;
    });
}

// Removes the title row only. The member rows are in the other table and go through
// SubscriberBase::deleteList.
int32_t MailingListTitles::deleteList(int32_t number) {
    WriteGuard lock(*this);
    return deleteAllWhere(tokenFilter(number));
}

// Finds the row by the record's token and leaves the title alone; a rename goes through setTitle,
// which checks that the name is free.
int32_t MailingListTitles::update(MailingListTitleRecord& record) {
    if (!fits(record.secret)) return -1;
    WriteGuard lock(*this);
    return onRow(static_cast<int32_t>(record.token), true, [&](TableHandle& h) {
        // A missing text is written as an empty one, so that the row's old value is cleared and
        // does not stay behind.
        h.setString(MailingListTitleRecord::TITLE_PASS,
                    std::string_view(record.secret.value_or("")));
        h.setLong(MailingListTitleRecord::TITLE_FLAG, static_cast<int32_t>(record.flags));
        h.setString(MailingListTitleRecord::SUB_DOCU,
                    std::string_view(record.joinDocument.value_or("")));
        h.setString(MailingListTitleRecord::UNSUB_DOCU,
                    std::string_view(record.leaveDocument.value_or("")));
        return 0;
    });
}

int32_t MailingListTitles::tokenExists(int32_t number) {
    // create numbers from 1 and kNoList stands for no list, so such numbers are answered without
    // reading the table.
    if (number < 1 || number == kNoList) return 1;
    ReadGuard lock(*this);
    return findWhere(tokenFilter(number));
}

int32_t MailingListTitles::titleExists(const std::optional<std::string>& title) {
    if (!title) return 1;
    return findWhere(textFilter("TITLE_TEXT", *title));
}

int32_t MailingListTitles::lookupTitle(const std::optional<std::string>& title, int32_t& number,
                                       std::optional<std::string>* secret, uint32_t* flags) {
    // The outputs are preset, so a caller that finds no row gets kNoList, no secret and flags 0
    // instead of leftovers from an earlier call.
    number = kNoList;
    if (secret) secret->reset();
    if (flags) *flags = 0;
    if (!title) return 1;
    return onMatchingRow(*this, textFilter("TITLE_TEXT", *title), false, [&](TableHandle& h) {
        number = h.number(MailingListTitleRecord::TITLE_TOKE);
        if (secret) h.getString(MailingListTitleRecord::TITLE_PASS, *secret);
        if (flags) *flags = static_cast<uint32_t>(h.number(MailingListTitleRecord::TITLE_FLAG));
        return 0;
    });
}

int32_t MailingListTitles::setTitle(int32_t number, const std::optional<std::string>& title) {
    if (number == 0 || isBlank(title) || !fits(title)) return 1;
    // Two lists of one name: mail to it would reach only the first.
    WriteGuard lock(*this);
    // A list may be given the title it already has: the name counts as taken only when its row
    // carries another number. Looking up and writing under one lock keeps the name from being
    // taken in between.
    int32_t owner = kNoList;
    const int32_t found = lookupTitle(title, owner);
    if (found < 0) return -1;
    if (found == 0 && owner != number) return 1;
    return onRow(number, true, [&](TableHandle& h) {
        h.setString(MailingListTitleRecord::TITLE_TEXT, title);
        return 0;
    });
}

// Takes the secret by value, so lowering it does not change the caller's text. A blank secret
// clears the column; the flags are not touched here.
int32_t MailingListTitles::setPassword(int32_t number, std::optional<std::string> secret) {
    if (number == 0) return 1;
    lowerInPlace(secret);
    if (!fits(secret)) return -1;
    return onRow(number, true, [&](TableHandle& h) {
        h.setString(MailingListTitleRecord::TITLE_PASS, std::string_view(secret.value_or("")));
        return 0;
    });
}

int32_t MailingListTitles::resolveAddress(const std::string& localPart,
                                          MailingListTitleRecord& record) {
    record.token = static_cast<uint32_t>(kNoList);
    record.title.reset();
    // A name longer than the column cannot be in the table. The 0 returned is kNoListAddress.
    if (isBlank(localPart) || localPart.size() > kListNameWidth) return 0;
    ReadGuard lock(*this);
    return runTableOperation(*this, -1, [&](TableHandle& h) {
        int32_t kind = kNoListAddress;
        {
            // Secret names are tried first, so a local part that is one list's secret and
            // another's title goes to the first. With title "news", secret "x9" and flags 0, "x9"
            // gives kSecretName; "news" finds nothing here and becomes kPublicOfSecretList below.
            RelationGuard relation(h, textFilter("TITLE_PASS", localPart));
            if (h.findFirst(relation.get())) {
                MailingListTitleRecord row;
                readTitleRow(h, row);
                record.flags = row.flags;
                // A secret name counts only in secret-address mode. For an open or members-only
                // list the row is passed over and the local part gets a second chance as a title.
                if (!(row.flags & (kListOpen | kListMembersOnly))) {
                    record.token = row.token;
                    record.title = row.title;
                    record.secret = row.secret;
                    // A secret equal to the public name hides nothing, so the address is treated
                    // as open.
                    kind =
                        sameIgnoringCase(TextValue(localPart), row.title) ? kOpenName : kSecretName;
                }
            }
        }
        if (kind == kNoListAddress) {
            RelationGuard relation(h, textFilter("TITLE_TEXT", localPart));
            if (h.findFirst(relation.get())) {
                // Fills the caller's record whatever the kind turns out to be, so the caller also
                // learns number, flags and secret of a list addressed by its public name.
                readTitleRow(h, record);
                if (record.flags & kListMembersOnly)
                    kind = kMembersOnlyName;
                else if (record.flags & kListOpen)
                    kind = kOpenName;
                else if (!isBlank(record.secret) && !sameIgnoringCase(record.secret, record.title))
                    kind = kPublicOfSecretList;
                else {
                    kind = kOpenName;
                    // Nothing secret is left to protect or report in this case, so the record
                    // carries no secret name.
                    record.secret.reset();
                }
            }
        }
        h.finish();
        return kind;
    });
}

int32_t MailingListTitles::getDocument(int32_t number, int32_t which,
                                       std::optional<std::string>& name) {
    name.reset();
    const int32_t field =
        which == 0 ? MailingListTitleRecord::SUB_DOCU : MailingListTitleRecord::UNSUB_DOCU;
    const int32_t r = onRow(number, false, [&](TableHandle& h) {
        h.getString(field, name);
        return 0;
    });
    // A read that failed part way may have filled the name already; the caller gets a document
    // name only together with 0.
    if (r != 0) name.reset();
    return r;
}

int32_t MailingListTitles::setDocument(int32_t number, int32_t which,
                                       std::optional<std::string> name) {
    // A blank name becomes none and is written as an empty text, which removes the list's
    // document.
    lowerInPlace(name);
    const int32_t field =
        which == 0 ? MailingListTitleRecord::SUB_DOCU : MailingListTitleRecord::UNSUB_DOCU;
    return onRow(number, true, [&](TableHandle& h) {
        h.setString(field, std::string_view(name.value_or("")));
        return 0;
    });
}

int32_t MailingListTitles::setFlags(int32_t number, uint32_t mask, uint32_t value) {
    return onRow(number, true, [&](TableHandle& h) {
        // Reading and writing inside one changing onRow keeps another caller's flags from being
        // lost. Only bits in the mask change: 0x83 with mask 0x180 and value 0x100 becomes 0x103,
        // so the list goes from open to members-only and keeps its two low bits.
        const auto old = static_cast<uint32_t>(h.number(MailingListTitleRecord::TITLE_FLAG));
        h.setLong(MailingListTitleRecord::TITLE_FLAG,
                  static_cast<int32_t>((old & ~mask) | (mask & value)));
        return 0;
    });
}

SubscriberBase::SubscriberBase() : GenericDatabase(kTableName) {}

const FieldInfo* SubscriberBase::fieldInfo() const {
    return kMemberFields;
}

int32_t SubscriberBase::subscribe(int32_t number, const email& member) {
    if (number == 0 || member.isEmpty()) return 1;
    if (!member.fits(kListNameWidth)) return -1;
    const std::string filter = memberFilter(number, member);
    WriteGuard lock(*this);
    return runTableOperation(*this, -1, [&](TableHandle& h) {
        // An address that is already a member gives 1, the same answer as an empty address or
        // number 0.
        if (holdsRow(h, filter)) return 1;
        if (int32_t r = h.appendStart()) throwStorageError(r);
        h.setLong(M_TOKEN, number);
        h.setString(M_USER, std::string_view(member.user()));
        h.setString(M_HOST, std::string_view(member.domain()));
        h.setLong(M_FAILS, 0);
        if (int32_t r = h.append()) throwStorageError(r);
        h.finish();
        return 0;
    });
}

int32_t SubscriberBase::unsubscribe(int32_t number, const email& member) {
    if (number == 0 || member.isEmpty()) return 1;
    if (!member.fits(kListNameWidth)) return 0; // no such row can exist
    WriteGuard lock(*this);
    return deleteAllWhere(memberFilter(number, member));
}

// Deletes the member rows and not the list itself.
int32_t SubscriberBase::deleteList(int32_t number) {
    if (number == 0) return 1;
    QueryBuffer q;
    q.format("TITLE_TOKE=%d", number);
    WriteGuard lock(*this);
    return deleteAllWhere(q.text());
}

int32_t SubscriberBase::isSubscribed(int32_t number, const email& member) {
    if (number == 0 || member.isEmpty() || !member.fits(kListNameWidth)) return 0;
    // Turns the sense around: 0 for found becomes 1, while both 1 and -1 become 0.
    return findWhere(memberFilter(number, member)) == 0 ? 1 : 0;
}

int32_t SubscriberBase::getMembers(int32_t number, std::vector<SubscriberAddress>& members) {
    // Cleared ahead of the test for 0, so a refused call does not leave an earlier list's members
    // behind.
    members.clear();
    if (number == 0) return 1;
    QueryBuffer q;
    q.format("TITLE_TOKE=%d", number);
    runTableOperation(*this, 0, [&](TableHandle& h) {
        RelationGuard relation(h, q.text());
        int32_t rc = h.first(relation.get());
        for (; rc == 0; rc = h.next(relation.get())) {
            SubscriberAddress a;
            a.assign(h.text(M_USER), h.text(M_HOST));
            members.push_back(std::move(a));
        }
        relation.free();
        h.finish();
        return 0;
    });
    return 0;
}

void SubscriberBase::addMember(TableHandle& h, Envelope& envelope, int32_t& count) {
    std::optional<std::string> user, host;
    h.getString(M_USER, user);
    h.getString(M_HOST, host);
    normalizeUserHost(user, host);
    // A row without a usable user adds no recipient and is not counted.
    if (!user) return;
    envelope.addRecipient(*user, host.value_or(""));
    // Raised only after the recipient is in. An override has to keep this up, because
    // collectMembers resets the envelope when the count stays 0.
    ++count;
}

int32_t SubscriberBase::collectMembers(int32_t number, Envelope& envelope, int32_t& count) {
    count = 0;
    QueryBuffer q;
    q.format("TITLE_TOKE=%d", number);
    runTableOperation(*this, 0, [&](TableHandle& h) {
        RelationGuard relation(h, q.text());
        int32_t rc = h.first(relation.get());
        for (; rc == 0; rc = h.next(relation.get())) {
            try {
                addMember(h, envelope, count);
            } catch (const VGDatabaseException&) {
                // Storage errors must leave the loop and reach runTableOperation; the handler
                // below would swallow them and carry on with a failing table.
                throw;
            } catch (...) {
                // One broken row costs only its own copy.
                Trace(TraceCategory::General, TraceLevel::Error,
                      "D> Unusable member row of mailing list [%d] skipped", number);
            }
        }
        relation.free();
        h.finish();
        return 0;
    });
    // The return value is 0 with or without recipients, so the caller has to look at count to know
    // whether there is anyone to send to.
    if (count == 0) envelope.reset();
    return 0;
}
