/*
 * Answers who has a mailbox, delivers into it and manages its contents, joining the user table,
 * the mailbox table and the optional system accounts. Names are lower-cased before the tables are
 * asked, so callers may pass any case. Each mailbox row holds one reference to its message:
 * delivery secures the reference before it adds the row, and deletion removes the row before it
 * releases the reference. A message can therefore be held too long after a failure, but not too
 * briefly.
 */
#include "services/routing/MailBoxSystem.h"

#include <vector>

#include "foundation/PackedTime.h"
#include "foundation/TextUtils.h"
#include "tier3/DeliveryRecord.h"

namespace {

// Compared with names that are already lowered, so it has to stay in lower case.
constexpr const char* kMailerDaemon = "mailer-daemon";
// The largest int32_t, so no quota that the user table can return exceeds it.
constexpr uint32_t kNoLimit = 0x7FFFFFFF;

std::string lowered(std::string name) {
    lowerCase(name);
    return name;
}

std::optional<std::string> lowered(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    return lowered(*name);
}

// A status needs an entry to be written to; a job that has none yet gets one first.
void setJobStatus(DeliveryJob& job, uint32_t code) {
    if (!job.current()) job.addStatus();
    job.setStatus(code);
}

} // namespace

// Only accounts may be null, and then users who depend on a system account are unknown; the other
// three are used without a test.
MailBoxSystem::MailBoxSystem(UserBase* users, MailBox* boxes, MailBagSystem* bag,
                             NtAccounts* accounts)
    : users_(users), boxes_(boxes), bag_(bag), accounts_(accounts) {}

// A row with nt 0 is enough by itself. A row with another nt, or no row, needs a system account of
// that name, and kind tells the two apart. For mailer-daemon the answer is 0 without a look at the
// tables.
int32_t MailBoxSystem::lookupUser(const std::optional<std::string>& name, int32_t& kind,
                                  uint32_t& userFlags) {
    kind = kMailboxUser;
    userFlags = 0;
    if (!name || isBlank(name)) return 1;
    const std::string user = lowered(*name);
    if (user == kMailerDaemon) return 0;
    int32_t nt = 1;
    const bool row = users_->getAccountType(user, nt, userFlags) == 1;
    if (row && nt == 0) return 0;
    kind = row ? kNtMailboxUser : kNtAccountOnly;
    if (!accounts_) return 1;
    return accounts_->userExists(user, kind == kNtAccountOnly) ? 0 : 1;
}

int32_t MailBoxSystem::addUser(UserRecord& record) {
    if (isBlank(record.user)) return 1;
    // Normalized before the alias test, so that the test sees the name as it will be stored.
    record.normalize();
    if (aliasExists_ && aliasExists_(*record.user)) return 1;
    return users_->addUser(record);
}

// Checks the user, then the quota, and only then touches the reference and the row, so a refusal
// leaves nothing to undo. With takeReference false the caller has already reserved the reference
// and keeps it on failure.
int32_t MailBoxSystem::deliver(const std::string& name, const MessageId& id, DeliveryJob& job,
                               bool takeReference) {
    const std::string user = lowered(name);
    int32_t kind = 0;
    uint32_t flags = 0;
    if (lookupUser(user, kind, flags) != 0 || (flags & kUserFlagDisabled)) {
        setJobStatus(job, kStatusUserUnknown);
        return 1;
    }
    const int32_t maxSize = users_->getMaxSize(user);
    if (maxSize < 0) {
        setJobStatus(job, kStatusSystemFailure);
        return -1;
    }
    if (maxSize != 0) {
        uint64_t total = 0;
        int32_t count = 0;
        // An unreadable mailbox is no room: a partial sum would let the quota pass.
        if (boxes_->boxSize(user, total, count) != 0) {
            setJobStatus(job, kStatusSystemFailure);
            return -1;
        }
        // The quota may be filled exactly: with a limit of 1000 and 900 in use, a message of 100
        // is accepted and one of 101 is refused.
        if (static_cast<int64_t>(id.emlExists() + total) > static_cast<int64_t>(maxSize)) {
            setJobStatus(job, kStatusQuotaExceeded);
            return kOverQuota;
        }
    }
    // The reference comes first, so that no row is ever without one.
    if (takeReference && bag_->addMessageRef(id) != 0) {
        setJobStatus(job, kStatusSystemFailure);
        return kNoReference;
    }
    const uint32_t rowFlags = (job.sendFlags & kSendFlagAddTo) ? MailBox::kFlagAddTo : 0;
    const int32_t r = boxes_->addEntry(user, id, job.messageSize, rowFlags);
    if (r != 0) {
        // Only a reference taken by this call is given back; releasing the caller's as well would
        // count it twice.
        if (takeReference) bag_->releaseMessage(id);
        setJobStatus(job, kStatusSystemFailure);
    }
    return r;
}

int32_t MailBoxSystem::remainingQuota(const std::string& name, uint32_t& remaining,
                                      uint32_t& userFlags) {
    const std::string user = lowered(name);
    remaining = kNoLimit;
    const int32_t maxSize = users_->getMaxSize(user, &userFlags);
    if (maxSize <= 0) return 0;
    uint64_t total = 0;
    int32_t count = 0;
    if (boxes_->boxSize(user, total, count) != 0) {
        // With the use unknown the whole quota is reported; deliver measures again and refuses the
        // message if the mailbox still cannot be read.
        remaining = static_cast<uint32_t>(maxSize);
        return 0;
    }
    // Compared before subtracting, because the unsigned difference would wrap: 300 used of 1000
    // leaves 700, and 1200 used leaves 0.
    remaining = total >= uint64_t(maxSize) ? 0 : static_cast<uint32_t>(uint64_t(maxSize) - total);
    return 0;
}

int32_t MailBoxSystem::authenticate(const std::optional<std::string>& name,
                                    const std::string& password) {
    if (!name || isBlank(name)) return 1;
    const std::string user = lowered(*name);
    const int32_t r = users_->checkPassword(user, password);
    if (r == 0) return 0;
    // Results 1 and 3 pass the password on to the system accounts, with true for 1 only; any other
    // result is a refusal.
    if (r != 1 && r != 3) return 1;
    if (!accounts_) return 1;
    return accounts_->logon(user, password, r == 1) ? 0 : 1;
}

int32_t MailBoxSystem::setPassword(const std::optional<std::string>& name,
                                   const std::string& password) {
    const std::optional<std::string> user = lowered(name);
    const int32_t r = users_->setPassword(user, password);
    if (!(systemFlags() & kSystemFlagNtPasswords) || !accounts_ || !user) return r;
    // Result 3 goes straight to the system account, while 1 does so only if an account of that
    // name exists. Otherwise the table's own result stands.
    if (r == 3 || (r == 1 && accounts_->userExists(*user, true)))
        return accounts_->setPassword(*user, password);
    return r;
}

int32_t MailBoxSystem::setForwardMode(const std::optional<std::string>& name, int32_t mode,
                                      email& address) {
    // Forwarding needs both a known mode and an address; mode 1 with an empty address is stored as
    // 0. The caller's address is cleared too.
    if ((mode != 1 && mode != 2) || address.isEmpty()) {
        mode = 0;
        address.clear();
    }
    return users_->setForward(lowered(name), mode, address);
}

int32_t MailBoxSystem::getRecords(const std::string& name, MailboxEntryList& list) {
    std::vector<MailBoxRow> rows;
    const int32_t r = boxes_->listEntries(lowered(name), rows);
    // Emptied before the result is tested, so a failed call leaves no entries of an earlier one.
    list.clear();
    if (r != 0) return r;
    if (!list.allocate(static_cast<int32_t>(rows.size()))) return -1;
    for (size_t i = 0; i < rows.size(); ++i) {
        MailboxEntry& e = list[static_cast<int32_t>(i)];
        e.id = rows[i].id;
        e.size = rows[i].size;
        e.flags = rows[i].flags;
    }
    return 0;
}

int32_t MailBoxSystem::deleteMessage(const std::optional<std::string>& name, const MessageId& id) {
    if (!name) return 0;
    const int32_t r = boxes_->deleteEntry(lowered(*name), id);
    // Only the row that this call deleted gives its reference back.
    if (r != 0) return r;
    return bag_->releaseMessage(id);
}

int32_t MailBoxSystem::deleteMessages(const std::string& name, const std::vector<MessageId>& ids,
                                      std::vector<int32_t>& results) {
    std::vector<int32_t> deleted;
    boxes_->deleteEntries(lowered(name), ids, deleted);
    std::vector<std::pair<MessageId, int32_t>> counts;
    // For ids A, B, C with deleted 0, 1, 0 the releases are A and C and owners is 0, 2, so
    // released[1] sets results[2].
    std::vector<size_t> owners; // which id each release belongs to
    // An id whose row could not be deleted keeps this -1, and its reference stays with the row.
    results.assign(ids.size(), -1);
    for (size_t i = 0; i < ids.size(); ++i) {
        if (deleted[i] == 1) results[i] = 0; // gone already: nothing of ours to release
        if (deleted[i] != 0) continue;
        counts.emplace_back(ids[i], 1);
        owners.push_back(i);
    }
    std::vector<int32_t> released;
    // The rows are gone for good: the files can go after the session has its answer.
    bag_->messages()->releaseMany(counts, released, true);
    for (size_t k = 0; k < owners.size(); ++k)
        results[owners[k]] = released[k] == 0 ? 0 : -1;
    return 0;
}

int32_t MailBoxSystem::emptyMailbox(const std::string& name) {
    return boxes_->emptyBox(lowered(name), *bag_->messages());
}

int32_t MailBoxSystem::deleteMailbox(const std::string& name) {
    const std::string user = lowered(name);
    const int32_t r = boxes_->emptyBox(user, *bag_->messages());
    if (r < 0) return r; // the rows still hold their messages: the user stays
    return users_->deleteUser(user);
}

int32_t MailBoxSystem::toggleNtAccount(const std::string& name) {
    return users_->toggleNtAccount(lowered(name));
}

int32_t MailBoxSystem::listUsers(ObjectArray& records) {
    const int32_t r = users_->selectAll(records);
    if (r != 0) return r;
    for (int32_t i = 0; i < records.count(); ++i) {
        auto* record = records.at<UserRecord>(i);
        if (!record || !record->user) continue;
        const int32_t n = boxes_->countEntries(*record->user);
        // A failed count is negative and would turn into a huge unsigned number, so it is shown as
        // 0.
        record->messageCount = n > 0 ? static_cast<uint32_t>(n) : 0;
    }
    return r;
}

int32_t MailBoxSystem::expireOldMail(uint32_t days) {
    // Zero days means no expiry; without this test the limit would be the present moment.
    if (days == 0) return 0;
    SystemTime limit = tableLocalTime();
    subtractDays(limit, days);
    return boxes_->expire(limit, *bag_->messages());
}

// Moves the mailbox's messages to the queue for target, or for the stored forward address when
// target is empty. 1 means no name, 2 no address to send to.
int32_t MailBoxSystem::redeliver(const std::optional<std::string>& name, email target) {
    if (!name || isBlank(name)) return 1;
    const std::string user = lowered(*name);
    if (target.isEmpty()) {
        int32_t mode = 0;
        uint32_t flags = 0;
        const int32_t r = users_->GetForward(user, mode, target, flags);
        if (r != 0) return r;
        if (target.isEmpty()) return 2;
    }
    std::vector<MailBoxRow> rows;
    const int32_t listed = boxes_->listEntries(user, rows);
    if (listed < 0) return listed;
    int32_t result = listed;
    for (const MailBoxRow& row : rows) {
        // A row whose copy could not be queued stays in the mailbox.
        if (bag_->queueCopy(target, row.id, 0, DeliveryRecord::kDefaultPriority) != 0) {
            result = -1;
            continue;
        }
        // The queued copy already holds its own reference, so a message held once goes 1, 2, 1 and
        // never reaches 0 on the way. A row that cannot be deleted keeps its reference.
        if (boxes_->deleteEntry(user, row.id) == 0) bag_->releaseMessage(row.id);
    }
    return result;
}
