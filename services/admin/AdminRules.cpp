// The operations on mailing lists and their members, documents and the document
// prefix, auto-reply rules and external modules. Each reads its whole request
// first; a status of 1 covers every refusal and storage failure alike, and a list
// that cannot be read goes out empty. Lists travel with their secret names, which
// are never traced.
#include <vector>

#include "foundation/TextUtils.h"
#include "foundation/Trace.h"
#include "services/admin/AdminSession.h"
#include "services/lists/MailingListService.h"
#include "services/local/AutoMailBack.h"
#include "services/local/DocumentSystem.h"
#include "tier3/MailingList.h"
#include "tier3/RuleTables.h"

namespace {

// The number of a list that was not created (a name taken, a storage failure).
constexpr uint32_t kListNotCreated = 0xFFFFFFFF;

// The wire carries list numbers as unsigned 32-bit values while the list services take signed
// ones, so 0xFFFFFFFF arrives there as -1. No range is checked here; the called service decides
// what an unknown number means.
int32_t listNumber(uint32_t wire) {
    return static_cast<int32_t>(wire);
}

} // namespace

// The reply has no status of its own: a negative result from selectAll drops whatever rows were
// collected, so the client sees an empty list and never a partial one.
void AdminSession::sendTable(GenericDatabase& table) {
    ObjectArray rows;
    if (table.selectAll(rows) < 0) rows.clear();
    sendRecords(rows);
}

// Reads the number first and the address second, and calls op only when both arrived, so a cut
// request changes nothing. The template is defined in this source, so a caller in another source
// would not link.
template <class Op> void AdminSession::onMember(Op&& op) {
    uint32_t number = 0;
    email member;
    if (readU32(number) < 0 || readAddress(member) < 0) return;
    sendStatus(op(listNumber(number), member));
}

void AdminSession::listMailingLists() {
    sendTable(context_.lists->titles());
}

// The reply is a 32-bit number followed by the status, in every case. A blank title gives kNoList
// and 1, a failed createList gives 0xFFFFFFFF and 1, and a created list gives its own number and
// 0.
void AdminSession::createMailingList() {
    MailingListTitleRecord record;
    if (readRecord(record) < 0) return;
    // A number sent by the client is overwritten, so it cannot choose which list is made; the new
    // number is read back from this field after createList succeeds.
    record.token = static_cast<uint32_t>(kNoList);
    record.normalize();
    uint32_t number = static_cast<uint32_t>(kNoList);
    int32_t r = 1;
    if (!isBlank(record.title)) {
        r = context_.lists->createList(record);
        number = r == 0 ? record.token : kListNotCreated;
    }
    // The number goes out before the status even on a refusal, because the client reads both. If
    // this write fails the session is marked failed and no status follows.
    if (socket_->writeU32(number) < 0) {
        fail();
        return;
    }
    sendStatus(r);
}

void AdminSession::deleteMailingList() {
    uint32_t number = 0;
    if (readU32(number) < 0) return;
    sendStatus(context_.lists->deleteList(listNumber(number)));
}

// The title comes through readName, so it is lower-cased, and an absent or blank one reaches
// setTitle as the empty text.
void AdminSession::renameMailingList() {
    uint32_t number = 0;
    std::string title;
    if (readU32(number) < 0 || readName(title) < 0) return;
    sendStatus(context_.lists->titles().setTitle(listNumber(number), title));
}

// The secret is lower-cased on its way in: "AbC" is handed to setPassword as "abc". Code that
// compares it elsewhere has to allow for that.
void AdminSession::setListSecret() {
    uint32_t number = 0;
    std::string secret;
    if (readU32(number) < 0 || readName(secret) < 0) return;
    sendStatus(context_.lists->titles().setPassword(listNumber(number), secret));
}

void AdminSession::setListFlags() {
    uint32_t number = 0, mask = 0, value = 0;
    if (readU32(number) < 0 || readU32(mask) < 0 || readU32(value) < 0) return;
    sendStatus(context_.lists->titles().setFlags(listNumber(number), mask, value));
}

// Both texts are read with readText, not readName, so they keep their case and a length of 0 stays
// an absent value instead of becoming an empty text.
void AdminSession::setListDocuments() {
    uint32_t number = 0;
    std::optional<std::string> joining, leaving;
    if (readU32(number) < 0 || readText(joining) < 0 || readText(leaving) < 0) return;
    MailingListTitles& titles = context_.lists->titles();
    // The leaving document changes only with the joining one.
    int32_t r = titles.setDocument(listNumber(number), 0, std::move(joining));
    if (r == 0) r = titles.setDocument(listNumber(number), 1, std::move(leaving));
    sendStatus(r);
}

// The record is normalized before the title is tested, so the test sees the same title that
// updateList would get. A blank one is answered with 1 without calling the service.
void AdminSession::updateMailingList() {
    onRecord<MailingListTitleRecord>([&](MailingListTitleRecord& record) {
        record.normalize();
        return isBlank(record.title) ? 1 : context_.lists->updateList(record);
    });
}

// The members go out as a count followed by that many addresses. A failed load is cleared first,
// because the count must match what follows, and writing stops at the first failed address.
void AdminSession::listMembers() {
    uint32_t number = 0;
    if (readU32(number) < 0) return;
    std::vector<SubscriberAddress> members;
    if (context_.lists->members().getMembers(listNumber(number), members) != 0) members.clear();
    bool written = socket_->writeU32(static_cast<uint32_t>(members.size())) >= 0;
    for (size_t i = 0; written && i < members.size(); ++i)
        written = writeEmail(*socket_, members[i]) >= 0;
    if (!written) fail();
}

void AdminSession::subscribe() {
    onMember([&](int32_t number, const email& member) {
        return context_.lists->subscribe(number, member);
    });
}

void AdminSession::unsubscribe() {
    onMember([&](int32_t number, const email& member) {
        return context_.lists->unsubscribe(number, member);
    });
}

void AdminSession::addAutoMailBack() {
    onRecord<AutoMailBackRecord>(
        [&](AutoMailBackRecord& record) { return context_.autoReplies->addRule(record); });
}

void AdminSession::listAutoMailBack() {
    sendTable(context_.autoReplies->table());
}

// The emplace makes the user field present before it is filled, so a blank name arrives at
// removeRule as an empty text and not as an absent field.
void AdminSession::removeAutoMailBack() {
    AutoMailBackRecord record;
    if (readName(record.user.emplace()) < 0) return;
    // A subject is matched as it was stored, in its own case.
    if (readText(record.subject) < 0) return;
    sendStatus(context_.autoReplies->removeRule(record));
}

void AdminSession::updateAutoMailBack() {
    onRecord<AutoMailBackRecord>(
        [&](AutoMailBackRecord& record) { return context_.autoReplies->updateRule(record); });
}

void AdminSession::addDocument() {
    std::string name, remark;
    if (readName(name) < 0 || readName(remark) < 0) return;
    sendStatus(context_.documents->addDocument(name, remark));
}

// Only a negative result counts as a failure here; the rows are then dropped so that an incomplete
// list is not sent.
void AdminSession::listDocuments() {
    ObjectArray rows;
    if (context_.documents->listDocuments(rows) < 0) rows.clear();
    sendRecords(rows);
}

void AdminSession::deleteDocument() {
    std::string name;
    if (readName(name) < 0) return;
    sendStatus(context_.documents->deleteDocument(name));
}

void AdminSession::getDocumentPrefix() {
    // The instance's value is preferred and the documents' own is the fallback. The test matters
    // because calling an unset std::function throws, which would end the session.
    const std::string prefix =
        context_.documentPrefix ? context_.documentPrefix() : context_.documents->prefix();
    if (socket_->writeCountedString(prefix) < 0) fail();
}

void AdminSession::setDocumentPrefix() {
    std::string prefix;
    if (readName(prefix) < 0) return;
    // One longer than the documents hold is refused whole (setPrefix 1): a cut
    // prefix would make other names document addresses.
    if (context_.documents->setPrefix(prefix) != 0) {
        sendStatus(1);
        return;
    }
    // Saving comes after the prefix is accepted, so a refused one never reaches the saved values.
    // Without a save function this step is skipped. A failed save does not change the reply: 0
    // means in force, not stored.
    if (context_.saveDocumentPrefix && !context_.saveDocumentPrefix(prefix))
        Trace(TraceCategory::General, TraceLevel::Error,
              "P> The document prefix is in force but could not be saved to the registry");
    sendStatus(0);
}

void AdminSession::listExternalModules() {
    sendTable(*context_.modules);
}

void AdminSession::addExternalModule() {
    onRecord<ExternalModuleRecord>(
        [&](ExternalModuleRecord& record) { return context_.modules->insert(record); });
}

// The shared helper answers a blank name with 1 before it touches the table.
void AdminSession::removeExternalModule() {
    removeByUser<ExternalModuleRecord>(*context_.modules);
}

void AdminSession::updateExternalModule() {
    onRecord<ExternalModuleRecord>(
        [&](ExternalModuleRecord& record) { return context_.modules->update(record); });
}
