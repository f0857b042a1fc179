/*
 * Keeps the accounts to fetch from and hands them out one at a time. take picks the idle row with
 * the lowest RECVTIME, copies it into a record and marks it busy, which hides it from further
 * takes until setBusy or clearBusy resets the mark. Changes find their row by POP3 host and user
 * together. Passwords are in clear in a record and pass through encipher and decipher at the
 * table's edge, both using the key set by the constructor, so a table must be opened with the key
 * its rows were written with.
 */
#include "tier3/POP3AgentBase.h"

#include <cstdio>

#include "foundation/SettingsStore.h"
#include "foundation/TextUtils.h"
#include "foundation/Trace.h"
#include "tier3/DeliveryRecord.h"
#include "tier3/QueryBuffer.h"

namespace {

// The order follows the Field enum, whose values are used as column numbers. The null name ends
// the list.
const FieldInfo kAgentFields[] = {
    {"BUSY", 'N', 11, 0, false},     {"OWNER", 'M', 10, 0, false},
    {"FLAG", 'N', 11, 0, false},     {"RECVTIME", 'N', 11, 0, false},
    {"POP3HOST", 'M', 10, 0, false}, {"POP3USER", 'M', 10, 0, false},
    {"POP3PASS", 'M', 10, 0, false}, {"FWDHOST", 'M', 10, 0, false},
    {"FWDUSER", 'M', 10, 0, false},  {"INTERVAL", 'N', 11, 0, false},
    {nullptr, 0, 0, 0, false},
};

// Host and user together identify an account. Host mail1 and user ann give POP3HOST='mail1' .AND.
// POP3USER='ann'; quotes inside either text are handled by QueryBuffer.
std::string accountFilter(const POP3AgentRecord& r) {
    QueryBuffer q;
    q.format("POP3HOST=%s .AND. POP3USER=%s", r.account.domain(), r.account.user());
    return q.take();
}

// The -1 never reaches the arithmetic in decipher, which checks that all characters are hex digits
// first.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The view points into the given string, so it must be used while that string lives. A missing or
// blank text becomes an empty one.
std::string_view textOrEmpty(const std::optional<std::string>& t) {
    return t && !isBlank(*t) ? std::string_view(*t) : std::string_view();
}

} // namespace

// recvTime is not reset and keeps its last value.
void POP3AgentRecord::clear() {
    owner.reset();
    password.reset();
    account.clear();
    localRecipient.clear();
    flag = 0;
}

POP3AgentBase::POP3AgentBase() : GenericDatabase(kTableName) {
    deriveSettingsKey(key_);
}

POP3AgentBase::POP3AgentBase(const ByteBuffer& key) : GenericDatabase(kTableName) {
    key_.assign(key.bytes());
}

const FieldInfo* POP3AgentBase::fieldInfo() const {
    return kAgentFields;
}

std::string POP3AgentBase::encipher(const std::optional<std::string>& password) const {
    // A blank password is stored as an empty text without the marker, and decipher then returns
    // that empty text rather than no value.
    if (!password || isBlank(*password)) return std::string();
    const std::vector<uint8_t> bytes = encipherString(key_, password);
    std::string out = kCipherMarker;
    char hex[3];
    for (uint8_t b : bytes) {
        // Two digits for every byte, with a leading zero where needed (10 becomes 0A), because
        // decipher reads the digits in pairs. The third char holds the terminator.
        std::snprintf(hex, sizeof hex, "%02X", b);
        out += hex;
    }
    return out;
}

std::optional<std::string> POP3AgentBase::decipher(const std::optional<std::string>& stored) const {
    if (!stored) return std::nullopt;
    const std::string_view marker = kCipherMarker;
    const std::string_view text = *stored;
    const std::string_view digits =
        text.starts_with(marker) ? text.substr(marker.size()) : std::string_view();
    // The marker alone is not enough: whole cipher blocks of hex digits must follow, at two digits
    // a byte. A password typed as {BF}xyz therefore still counts as clear text.
    const bool enciphered =
        !digits.empty() && digits.size() % (2 * kCipherBlockSize) == 0 &&
        digits.find_first_not_of("0123456789ABCDEFabcdef") == std::string_view::npos;
    // An older version kept the password as it was typed.
    if (!enciphered) return stored;
    std::vector<uint8_t> bytes;
    // The length check above makes the count even, so i + 1 stays in range. The pair 4F gives 4 *
    // 16 + 15 = 79.
    for (size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(hexValue(digits[i]) * 16 + hexValue(digits[i + 1])));
    std::string clear = decipherString(key_, bytes);
    // A cipher text that yields nothing reads as no password.
    if (clear.empty()) return std::nullopt;
    return clear;
}

// Reads the handle's current row. BUSY and INTERVAL have no place in the record and are not read.
int32_t POP3AgentBase::readRecord(TableHandle& h, POP3AgentRecord& r) {
    h.getString(OWNER, r.owner);
    r.flag = static_cast<uint32_t>(h.number(FLAG));
    h.getTime(RECVTIME, r.recvTime);
    r.account.assign(h.text(POP3USER), h.text(POP3HOST));
    std::optional<std::string> stored;
    h.getString(POP3PASS, stored);
    r.password = decipher(stored);
    r.localRecipient.assign(h.text(FWDUSER), h.text(FWDHOST));
    return 0;
}

// Only fills the fields; storing the row is the caller's step. Exceptions are caught here and
// become -1, so the caller must check the result. BUSY and INTERVAL are left alone, which is why
// addAgent sets them itself.
int32_t POP3AgentBase::writeRecord(TableHandle& h, const POP3AgentRecord& r) {
    try {
        h.setString(OWNER, textOrEmpty(r.owner));
        h.setLong(FLAG, static_cast<int32_t>(r.flag));
        h.setTime(RECVTIME, r.recvTime);
        h.setString(POP3HOST, std::string_view(r.account.domain()));
        h.setString(POP3USER, std::string_view(r.account.user()));
        h.setString(POP3PASS, std::string_view(encipher(r.password)));
        h.setString(FWDHOST, std::string_view(r.localRecipient.domain()));
        h.setString(FWDUSER, std::string_view(r.localRecipient.user()));
        return 0;
    } catch (const VGDatabaseException& e) {
        traceStorageError(e);
    } catch (...) {
        Trace(TraceCategory::General, TraceLevel::Exception, "Exception {03} at %s",
              "tier3\\POP3AgentBase");
    }
    return -1;
}

void POP3AgentBase::upgradePassword(TableHandle& h) {
    std::optional<std::string> stored;
    h.getString(POP3PASS, stored);
    if (!stored) return;
    const std::optional<std::string> clear = decipher(stored);
    // decipher returns its input unchanged when the text was not enciphered, so equality means the
    // row still holds a clear password. The new text is stored with the caller's change.
    if (clear == stored) h.setString(POP3PASS, std::string_view(encipher(clear)));
}

int32_t POP3AgentBase::addAgent(POP3AgentRecord& record) {
    // Changes the caller's record too, even when the account turns out to be present already.
    record.recvTime = tableLocalTime();
    const std::string filter = accountFilter(record);
    // The lock covers both the search and the append, so two calls for one account cannot both
    // find it missing.
    WriteGuard lock(*this);
    return runTableOperation(*this, -1, [&](TableHandle& h) {
        {
            // The inner block ends the relation before the append starts.
            RelationGuard relation(h, filter);
            if (h.findFirst(relation.get())) return 1;
        }
        if (int32_t r = h.appendStart()) throwStorageError(r);
        h.setLong(BUSY, 0);
        h.setLong(INTERVAL, 0);
        // Leaving here skips the append of the half-filled row.
        if (writeRecord(h, record) != 0) return -1;
        if (int32_t r = h.append()) throwStorageError(r);
        h.finish();
        return 0;
    });
}

int32_t POP3AgentBase::deleteAgent(const POP3AgentRecord& record) {
    return deleteAllWhere(accountFilter(record));
}

// This template is defined in the source file and not in the header, so its callers have to stand
// here as well.
template <class Act> int32_t POP3AgentBase::changeFirst(const POP3AgentRecord& record, Act&& act) {
    WriteGuard lock(*this);
    return onMatchingRow(*this, accountFilter(record), true, std::forward<Act>(act));
}

int32_t POP3AgentBase::setPassword(const POP3AgentRecord& record) {
    return changeFirst(record, [&](TableHandle& h) {
        h.setString(POP3PASS, std::string_view(encipher(record.password)));
        return 0;
    });
}

int32_t POP3AgentBase::setRecipient(const POP3AgentRecord& record) {
    return changeFirst(record, [&](TableHandle& h) {
        h.setString(FWDHOST, std::string_view(record.localRecipient.domain()));
        h.setString(FWDUSER, std::string_view(record.localRecipient.user()));
        upgradePassword(h);
        return 0;
    });
}

int32_t POP3AgentBase::setFlag(const POP3AgentRecord& record, uint32_t mask, uint32_t value) {
    return changeFirst(record, [&](TableHandle& h) {
        const uint32_t flag = static_cast<uint32_t>(h.number(FLAG));
        // Bits outside the mask keep their value, and bits of value outside it are ignored: flag
        // 4, mask 1 and value 3 give 5.
        h.setLong(FLAG, static_cast<int32_t>((flag & ~mask) | (value & mask)));
        upgradePassword(h);
        return 0;
    });
}

// After an error, count and records still hold the rows read before it, and the two agree.
int32_t POP3AgentBase::loadAll(int32_t& count, std::vector<AgentPtr>& records) {
    count = 0;
    records.clear();
    ReadGuard lock(*this);
    return runTableOperation(*this, -1, [&](TableHandle& h) {
        int32_t rc = h.first(nullptr);
        for (; rc == 0; rc = h.next(nullptr)) {
            AgentPtr record(new POP3AgentRecord);
            readRecord(h, *record);
            records.push_back(std::move(record));
            ++count;
        }
        if (rc < 0) throwStorageError(rc);
        h.finish();
        return 0;
    });
}

int32_t POP3AgentBase::take(const std::string& filter, POP3AgentRecord& record) {
    ReadGuard lock(*this);
    return runTableOperation(*this, -1, [&](TableHandle& h) {
        RelationGuard relation(h, filter, "RECVTIME");
        // When no row fits, the record is left untouched.
        if (!h.findFirst(relation.get())) return 1;
        readRecord(h, record);
        setBusy(h, 1);
        relation.free();
        h.finish();
        return 0;
    });
}

int32_t POP3AgentBase::takeDue(POP3AgentRecord& record) {
    QueryBuffer q;
    // The comparison includes the present moment, so an account that addAgent has just stamped is
    // due at once.
    q.format("BUSY=0 .AND. RECVTIME<=%ld", tableWord(timeToStamp(tableLocalTime())));
    return take(q.take(), record);
}

int32_t POP3AgentBase::takeIdle(POP3AgentRecord& record) {
    return take("BUSY=0", record);
}

void POP3AgentBase::setBusy(TableHandle& h, int32_t value) {
    // The handle must already stand on the row to be marked.
    h.lock();
    h.setLong(BUSY, value);
    h.commit();
}

// Frees every marked account, including one being fetched at that moment, so it belongs where no
// fetch is running. It takes no table lock itself.
int32_t POP3AgentBase::clearBusy() {
    return runTableOperation(*this, -1, [&](TableHandle& h) {
        RelationGuard relation(h, "BUSY=1");
        int32_t rc = h.first(relation.get());
        for (; rc == 0; rc = h.next(relation.get()))
            setBusy(h, 0);
        if (rc < 0) throwStorageError(rc);
        relation.free();
        h.finish();
        return 0;
    });
}

// Counts all idle accounts, also those not due yet, so takeDue may find nothing while this is
// above 0.
int32_t POP3AgentBase::countIdle() {
    ReadGuard lock(*this);
    return runStorageStep(-1, [&] {
        HandleGuard h(*this, openHandle());
        if (!h) return -1;
        RelationGuard relation(*h, "BUSY=0");
        const int32_t n = h->countMatching(*relation.get());
        relation.free();
        h->finish();
        return n;
    });
}
