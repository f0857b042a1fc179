/*
 * Keeps the table that says which messages lie in which user's box, one row per user and message,
 * with receive time, size and flags. Each operation runs on a short-lived handle from
 * runTableOperation, so a storage error thrown in the body comes back as -1. Lookups hold the read
 * lock; row changes hold the write lock. Emptying and expiring first delete rows and collect their
 * ids, then give the references back to the message bag in one call. Deleting single entries
 * removes rows only and releases no reference.
 */
#include "tier3/MailBox.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "foundation/TextUtils.h"
#include "foundation/Trace.h"
#include "tier3/DeliveryRecord.h"
#include "tier3/QueryBuffer.h"

namespace {

// The order must match the field numbers (MSGID1, USER, RECVTIME and so on) that the methods pass
// to the handle. Width 11 holds any signed 32-bit number, since -2147483648 takes 11 characters.
const FieldInfo kFields[] = {
    {"MSGID1", 'N', 11, 0, false},   {"MSGID2", 'N', 11, 0, false},
    {"MSGID3", 'N', 11, 0, false},   {"USER", 'C', MailBox::kUserWidth, 0, false},
    {"RECVTIME", 'N', 11, 0, false}, {"FILESIZE", 'N', 11, 0, false},
    {"FLAGS", 'N', 11, 0, false},    {nullptr, 0, 0, 0, false},
};

constexpr const char* kTimeSort = "RECVTIME";
constexpr const char* kExpireError = "P> Error delete message in box";

// The name is padded to the column width because an xBase "=" may compare only up to the shorter
// text: a bare "ann" could also select "anna".
std::string userFilter(const std::string& user) {
    QueryBuffer q;
    q.format("USER=%p", padded(user, MailBox::kUserWidth));
    return q.take();
}

} // namespace

MailBox::MailBox() : GenericDatabase(kTableName) {}

const FieldInfo* MailBox::fieldInfo() const {
    return kFields;
}

// These are the columns that the filters and the sort below use: the user, two of the id words and
// the receive time.
const char* const* MailBox::memoryIndexes() const {
    static const char* const kIndexes[] = {"USER", "MSGID1", "MSGID3", kTimeSort, nullptr};
    return kIndexes;
}

// Only a file with exactly the old number of fields is rebuilt. A failed rebuild passes its
// negative UpgradeResult on to the caller.
int32_t MailBox::openAndPack() {
    const int32_t r = GenericDatabase::openAndPack();
    if (r != 0) return r;
    if (fieldsOnDisk() != kOldFieldCount) return 0;
    const int32_t u = upgrade();
    if (u == 0) setUpgraded(true);
    return u;
}

// Gives 0 when stored, 1 for a zero id, and -1 for a storage error or a user name that is empty or
// wider than its column.
int32_t MailBox::addEntry(const std::string& user, const MessageId& id, uint32_t size,
                          uint32_t flags) {
    if (id.isZero()) return 1;
    if (user.empty() || user.size() > kUserWidth) return -1;
    // Size 0 means unknown and is taken from the message file. The column holds 32 bits, so
    // 5000000000 bytes are stored as 4294967295.
    if (size == 0) {
        const uint64_t onDisk = id.emlExists();
        size = onDisk > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(onDisk);
    }
    return runTableOperation(*this, -1, [&](TableHandle& h) {
        {
            WriteGuard lock(*this);
            if (int32_t rc = h.appendStart()) throwStorageError(rc);
            id.store(h, MSGID1);
            h.setString(USER, std::string_view(user));
            h.setTime(RECVTIME, tableLocalTime());
            h.setLong(FILESIZE, tableWord(size));
            // Flags are stored signed, so 0x80000000 becomes -2147483648; listEntries casts it
            // back to the same bits.
            h.setLong(FLAGS, static_cast<int32_t>(flags));
            if (int32_t rc = h.append()) throwStorageError(rc);
        }
        // Outside the lock: concurrent deliveries share their syncs.
        h.syncWrites();
        h.finish();
        return 0;
    });
}

// Fills rows in order of receive time: 0 with rows, 1 for an empty box, -1 with rows cleared after
// an error.
int32_t MailBox::listEntries(const std::string& user, std::vector<MailBoxRow>& rows) {
    rows.clear();
    ReadGuard lock(*this);
    const int32_t r = runTableOperation(*this, -1, [&](TableHandle& h) {
        RelationGuard relation(h, userFilter(user), kTimeSort);
        const int32_t expected = h.countMatching(*relation.get());
        if (expected == 0) {
            h.finish();
            return 1;
        }
        rows.reserve(size_t(expected));
        int32_t rc = h.first(relation.get());
        // The count taken before also bounds the loop, so no more rows are returned than were
        // counted.
        for (; rc == 0 && int32_t(rows.size()) < expected; rc = h.next(relation.get())) {
            MailBoxRow row;
            row.id = MessageId::load(h, MSGID1);
            row.size = static_cast<uint32_t>(h.number(FILESIZE));
            row.flags = static_cast<uint32_t>(h.number(FLAGS));
            rows.push_back(row);
        }
        // Above 0 is the normal end of the rows; only a negative code is an error.
        if (rc < 0) throwStorageError(rc);
        h.finish();
        return rows.empty() ? 1 : 0;
    });
    if (r < 0) rows.clear();
    return r;
}

// The outputs are set only after the last row was read, so a failure leaves both at 0. An empty
// box gives 0 here, not 1 as in listEntries.
int32_t MailBox::boxSize(const std::string& user, uint64_t& total, int32_t& count) {
    total = 0;
    count = 0;
    ReadGuard lock(*this);
    return runTableOperation(*this, -1, [&](TableHandle& h) {
        RelationGuard relation(h, userFilter(user));
        uint64_t sum = 0;
        int32_t n = 0;
        int32_t rc = h.first(relation.get());
        for (; rc == 0; rc = h.next(relation.get())) {
            // The cast comes before the widening: a stored -1 adds 4294967295 instead of lowering
            // the sum.
            sum += static_cast<uint32_t>(h.number(FILESIZE));
            ++n;
        }
        if (rc < 0) throwStorageError(rc);
        h.finish();
        total = sum;
        count = n;
        return 0;
    });
}

int32_t MailBox::countEntries(const std::string& user) {
    ReadGuard lock(*this);
    return runTableOperation(*this, -1, [&](TableHandle& h) {
        RelationGuard relation(h, userFilter(user));
        const int32_t n = h.countMatching(*relation.get());
        h.finish();
        return n;
    });
}

// Deletes every row that filter selects and collects their ids, one per row, so an id can occur
// several times.
int32_t MailBox::takeRows(const std::string& filter, std::vector<MessageId>& ids) {
    ids.clear();
    WriteGuard lock(*this);
    // After a failure the rows deleted before it are in ids: their references still go back.
    return runTableOperation(*this, -1, [&](TableHandle& h) {
        RelationGuard relation(h, filter);
        h.lock();
        int32_t rc = h.first(relation.get());
        for (; rc == 0; rc = h.next(relation.get())) {
            // The id is read while the row is still live, but is added to ids only once the
            // deletion has gone through.
            const MessageId id = MessageId::load(h, MSGID1);
            h.lock();
            h.deleteCurrent();
            ids.push_back(id);
        }
        if (rc < 0) throwStorageError(rc);
        h.syncWrites();
        h.finish();
        return 0;
    });
}

// Joins equal ids so that each message is released once with its count: A, B, A becomes A 2, B 1.
// If only B fails, the result is 2 and failed is true. results must hold one entry per count, in
// the same order.
int32_t MailBox::releaseAll(const std::vector<MessageId>& ids, MessageBag& bag, bool& failed) {
    std::map<std::tuple<uint32_t, uint32_t, uint32_t>, int32_t> runs;
    for (const MessageId& id : ids)
        if (!id.isZero()) ++runs[{id.d0, id.d1, id.d2}];
    std::vector<std::pair<MessageId, int32_t>> counts;
    for (const auto& [key, n] : runs)
        counts.emplace_back(MessageId(std::get<0>(key), std::get<1>(key), std::get<2>(key)), n);
    std::vector<int32_t> results;
    bag.releaseMany(counts, results);
    int32_t released = 0;
    failed = false;
    for (size_t i = 0; i < counts.size(); ++i) {
        if (results[i] == 0)
            released += counts[i].second;
        else
            failed = true;
    }
    return released;
}

// Gives 0 when at least one reference was released, and 1 when none was, be it an empty box or
// failed releases.
int32_t MailBox::emptyBox(const std::string& user, MessageBag& bag) {
    std::vector<MessageId> ids;
    const int32_t taken = takeRows(userFilter(user), ids);
    bool failed = false;
    const int32_t released = releaseAll(ids, bag, failed);
    if (taken < 0) return -1;
    return released > 0 ? 0 : 1;
}

// Rows received exactly at limit go too. The result depends on the rows deleted; a failed release
// is only traced.
int32_t MailBox::expire(const SystemTime& limit, MessageBag& bag) {
    QueryBuffer q;
    q.format("RECVTIME<=%ld", static_cast<int32_t>(timeToStamp(limit)));
    std::vector<MessageId> ids;
    const int32_t taken = takeRows(q.text(), ids);
    bool failed = false;
    releaseAll(ids, bag, failed);
    if (failed) Trace(TraceCategory::General, TraceLevel::Error, "%s", kExpireError);
    if (taken < 0) return -1;
    return ids.empty() ? 1 : 0;
}

int32_t MailBox::deleteEntry(const std::string& user, const MessageId& id) {
    std::vector<int32_t> results;
    const int32_t r = deleteEntries(user, {id}, results);
    return r < 0 ? -1 : results[0];
}

// Each id deletes at most one row and gets 0 when deleted, 1 when not found, or -1 when not done.
// If the third of three ids throws, 0, 1, -1 becomes -1, 1, -1.
int32_t MailBox::deleteEntries(const std::string& user, const std::vector<MessageId>& ids,
                               std::vector<int32_t>& results) {
    results.assign(ids.size(), -1);
    const int32_t r = runTableOperation(*this, -1, [&](TableHandle& h) {
        bool deleted = false;
        {
            WriteGuard lock(*this);
            h.lock();
            for (size_t i = 0; i < ids.size(); ++i) {
                const MessageId& id = ids[i];
                QueryBuffer q;
                q.format("USER=%p .AND. MSGID1=%ld .AND. MSGID2=%ld .AND. MSGID3=%ld",
                         padded(user, kUserWidth), tableWord(id.d0), tableWord(id.d1),
                         tableWord(id.d2));
                RelationGuard relation(h, q.text());
                const bool found = h.findFirst(relation.get());
                results[i] = 1;
                if (found) {
                    h.deleteCurrent();
                    results[i] = 0;
                    deleted = true;
                }
            }
        }
        // One sync for the whole pass, outside the lock.
        if (deleted) h.syncWrites();
        h.finish();
        return 0;
    });
    // A failed sync leaves the deletions unconfirmed: none counts as done.
    if (r < 0)
        for (int32_t& result : results)
            if (result == 0) result = -1;
    return r;
}
