/*
 * Adds, finds, changes and deletes rows of the user table and maps them to UserRecord objects. The
 * single-row reads and changes go through onUserRow, which finds the row by its padded name and
 * hands the open table to a lambda; the lambda reads or sets fields by their UserRecord::Field
 * number, and its result comes back to the method. Values are checked for width before a row is
 * touched, so a refused value changes nothing. kFields, the Field enum and describe share one
 * order and must change together.
 */
#include "tier3/UserBase.h"

#include "foundation/TextUtils.h"
#include "foundation/Trace.h"
#include "tier3/QueryBuffer.h"

namespace {

// The position in this list is the field number that the lambdas below pass to the table handle,
// so a new field needs the same place here, in UserRecord::Field and in describe. The entry
// without a name ends the list.
const FieldInfo kFields[] = {
    {"USER", 'C', kUserNameWidth, 0, false},
    {"IS_NT_ACCO", 'N', 1, 0, false},
    {"PASSWD", 'C', kPasswordWidth, 0, false},
    {"FULLNAME", 'M', 10, 0, false},
    {"FORWARD", 'N', 1, 0, false},
    {"FWDUSER", 'C', 64, 0, false},
    {"FWDHOST", 'C', 64, 0, false},
    {"MAX_SIZE", 'N', 11, 0, false},
    {"MAX_DAY", 'N', 11, 0, false},
    {"USER_FLAG", 'N', 11, 0, false},
    {"MAX_VPOP3", 'N', 11, 0, false},
    {nullptr, 0, 0, 0, false},
};

constexpr int32_t kModeNone = 0;
constexpr int32_t kModeForward = 1;
constexpr int32_t kModeCopy = 2;

// An absent text fits, since there is nothing to cut.
bool fitsField(const std::optional<std::string>& t, uint32_t width) {
    return !t || t->size() <= width;
}

// Equal texts, in a time that depends on their lengths only.
bool sameSecret(const std::string& a, const std::string& b) {
    // The difference in length is noted first and then carried along: without it "ab" and "ab"
    // followed by a zero byte would compare equal, because the shorter text is filled up with
    // zeros below. The loop has no early exit, so the place of the first difference does not show
    // in the time taken.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

// Runs act on the current row of the user's row: 1 when there is none (or the name
// cannot name a row), else act's result; -1 after a storage error. With change the
// table is locked first and act commits what it sets.
template <class Act>
int32_t onUserRow(GenericDatabase& db, const std::string& name, bool change, Act&& act) {
    // Checked before padding: a longer name cannot be in the USER field, so it is reported as not
    // found rather than as an error.
    if (name.size() > kUserNameWidth) return 1;
    QueryBuffer query;
    query.format("USER=%p", padded(name, kUserNameWidth));
    return onMatchingRow(db, query.text(), change, std::forward<Act>(act));
}

} // namespace

// Ties each field number to the member that holds its value. PASSWD is the only field whose first
// flag is false; keep that when fields are added or moved. A number outside the enum gives an
// empty slot.
ValueSlot UserRecord::describe(int32_t i) {
    switch (i) {
    case USER:
        return ValueSlot::ofText(user, true, true);
    case IS_NT_ACCO:
        return ValueSlot::ofDword(isNtAccount, true, true);
    case PASSWD:
        return ValueSlot::ofText(password, false, true);
    case FULLNAME:
        return ValueSlot::ofText(fullName, true, true);
    case FORWARD:
        return ValueSlot::ofDword(forward, true, true);
    case FWDUSER:
        return ValueSlot::ofText(forwardUser, true, true);
    case FWDHOST:
        return ValueSlot::ofText(forwardHost, true, true);
    case MAX_SIZE:
        return ValueSlot::ofDword(maxSize, true, true);
    case MAX_DAY:
        return ValueSlot::ofDword(maxDay, true, true);
    case USER_FLAG:
        return ValueSlot::ofDword(userFlag, true, true);
    case MAX_VPOP3:
        return ValueSlot::ofDword(maxVpop3, true, true);
    default:
        return {};
    }
}

// Numbered apart from the stored fields: 0 here is messageCount, while describe(0) is the user
// name.
ValueSlot UserRecord::extraField(int32_t i) {
    return i == 0 ? ValueSlot::ofDword(messageCount, true, true) : ValueSlot{};
}

RefPtr<PropertyBag> UserRecord::create() const {
    return RefPtr<PropertyBag>(new UserRecord);
}

// Forwarding without a user to forward to is switched off on loading: a row with FORWARD 1 and a
// blank FWDUSER becomes mode 0, and its host is dropped too. The name is then lowered, as addUser
// does before it inserts.
int32_t UserRecord::afterLoad() {
    if (isBlank(forwardUser)) {
        forward = kModeNone;
        forwardUser.reset();
        forwardHost.reset();
    }
    normalize();
    return 0;
}

void UserRecord::normalize() {
    if (user) lowerCase(*user);
}

// Sets the address only. The mode in forward stays as it was, so the caller has to set it as well.
void UserRecord::setForward(const std::string& u, const std::string& host) {
    forwardUser = dupNonBlank(u);
    forwardHost = dupNonBlank(host);
}

UserBase::UserBase() : GenericDatabase(kTableName) {}

const FieldInfo* UserBase::fieldInfo() const {
    return kFields;
}

const char* const* UserBase::memoryIndexes() const {
    static const char* const kIndexes[] = {"USER", nullptr};
    return kIndexes;
}

RefPtr<PropertyBag> UserBase::newRecord() {
    return RefPtr<PropertyBag>(new UserRecord);
}

// Lowers the name in the caller's record before looking for it, so the record is changed even when
// the user is then refused.
int32_t UserBase::addUser(UserRecord& record) {
    if (!record.user) return 1;
    record.normalize();
    if (isBlank(record.user)) return 1;
    if (!fitsField(record.user, kUserNameWidth) || !fitsField(record.password, kPasswordWidth) ||
        !fitsField(record.forwardUser, kAddressFieldWidth) ||
        !fitsField(record.forwardHost, kAddressFieldWidth))
        return kUserValueTooLong;
    // Held over both the lookup and the insert, so that no other writer can add the same name
    // between them.
    WriteGuard lock(*this);
    const int32_t found = onUserRow(*this, *record.user, false, [](TableHandle&) { return 0; });
    // Here finding the row is the refusal: 0 from the lookup becomes 1, a lookup result of 1 leads
    // on to the insert, and anything else is a storage error.
    if (found != 1) return found == 0 ? 1 : -1;
    return insert(record);
}

int32_t UserBase::deleteUser(const std::optional<std::string>& name) {
    if (!name) return 1;
    // addUser refuses names this long, so there is no row to delete and the call counts as done.
    if (name->size() > kUserNameWidth) return 0;
    QueryBuffer query;
    query.format("USER=%p", padded(*name, kUserNameWidth));
    return deleteAllWhere(query.text());
}

int32_t UserBase::getAccountType(const std::optional<std::string>& name, int32_t& ntFlag,
                                 uint32_t& userFlag) {
    ntFlag = 1;
    userFlag = 0;
    if (!name) return 0;
    int32_t nt = 1;
    uint32_t flags = 0;
    // Set only after both fields were read. The values wait in locals until then, so a failed read
    // leaves the caller with the defaults set above and not with one field of two.
    bool read = false;
    const int32_t rc = onUserRow(*this, *name, false, [&](TableHandle& h) {
        nt = h.number(UserRecord::IS_NT_ACCO) != 0 ? 1 : 0;
        flags = static_cast<uint32_t>(h.number(UserRecord::USER_FLAG));
        read = true;
        return 0;
    });
    if (!read) return 0;
    ntFlag = nt;
    userFlag = flags;
    return rc == 0 ? 1 : 0;
}

// Without a name the outputs are left untouched; otherwise they are reset first, so an unknown
// user yields mode 0, no address and no flags.
int32_t UserBase::GetForward(const std::optional<std::string>& name, int32_t& mode, email& forward,
                             uint32_t& userFlag) {
    if (!name) return 1;
    userFlag = 0;
    mode = kModeNone;
    forward.clear();
    const int32_t rc = onUserRow(*this, *name, false, [&](TableHandle& h) {
        // A mode that cannot be read is traced and taken as no forwarding, and the flags are still
        // read. The two later blocks throw again after tracing, because an unreadable address or
        // flag must end the call as a storage error.
        try {
            mode = h.number(UserRecord::FORWARD);
            // A stored number outside 0 to 2 still means forwarding: 7 is read as 1.
            if (mode < kModeNone || mode > kModeCopy) mode = kModeForward;
        } catch (const VGDatabaseException&) {
            Trace(TraceCategory::General, TraceLevel::Exception, "Exception: GetForward (1)");
            mode = kModeNone;
        }
        if (mode != kModeNone) {
            try {
                forward.assign(h.text(UserRecord::FWDUSER), h.text(UserRecord::FWDHOST));
            } catch (const VGDatabaseException&) {
                Trace(TraceCategory::General, TraceLevel::Exception, "Exception: GetForward (2)");
                forward.clear();
                mode = kModeNone;
                throw;
            }
        }
        try {
            userFlag = static_cast<uint32_t>(h.number(UserRecord::USER_FLAG));
        } catch (const VGDatabaseException&) {
            Trace(TraceCategory::General, TraceLevel::Exception, "Exception: GetForward (3)");
            throw;
        }
        return 0;
    });
    if (rc < 0) {
        mode = kModeNone;
        forward.clear();
        return -1;
    }
    // Makes mode and address agree: either mode 0 with an empty address, or mode 1 or 2 with a
    // user to send to. A row with FORWARD 2 and a blank FWDUSER comes back as mode 0.
    if (mode < kModeForward)
        forward.clear();
    else if (forward.isEmpty())
        mode = kModeNone;
    return rc;
}

int32_t UserBase::setForward(const std::optional<std::string>& name, int32_t mode, email& forward) {
    if (!name) return 1;
    // The order matters. An unknown mode such as 7 first becomes 1, an empty address then turns
    // any mode into 0, and mode 0 clears the address. Only after that is the width checked, so
    // switching forwarding off is not refused because of a long address.
    if (mode < kModeNone || mode > kModeCopy) mode = kModeForward;
    if (mode != kModeNone && forward.isEmpty()) mode = kModeNone;
    if (mode == kModeNone) forward.clear();
    if (!forward.fits()) return kUserValueTooLong;
    return onUserRow(*this, *name, true, [&](TableHandle& h) {
        h.setLong(UserRecord::FORWARD, mode);
        h.setString(UserRecord::FWDUSER, std::string_view(forward.user()));
        h.setString(UserRecord::FWDHOST, std::string_view(forward.domain()));
        return 0;
    });
}

int32_t UserBase::checkPassword(const std::optional<std::string>& name,
                                const std::string& password) {
    if (!name) return 1;
    return onUserRow(*this, *name, false, [&](TableHandle& h) {
        if (h.number(UserRecord::IS_NT_ACCO) != 0) return 3;
        std::string stored = h.text(UserRecord::PASSWD);
        // Without this test an empty stored password and an empty given one would compare equal
        // and let the user in.
        if (isBlank(stored)) return 2;
        const bool same = sameSecret(stored, password);
        std::fill(stored.begin(), stored.end(), '\0');
        return same ? 0 : 2;
    });
}

// Writes every field except USER and PASSWD; record.password is ignored, and setPassword is the
// way to change it. The record must be completely filled, since absent texts are stored as empty
// and zeros overwrite the old numbers.
int32_t UserBase::updateUser(UserRecord& record) {
    if (isBlank(record.user)) return 1;
    if (!fitsField(record.forwardUser, kAddressFieldWidth) ||
        !fitsField(record.forwardHost, kAddressFieldWidth))
        return kUserValueTooLong;
    // No text is an empty one that points somewhere: the engine copies from it.
    auto textOf = [](const TextValue& t) {
        return t ? std::string_view(*t) : std::string_view("");
    };
    return onUserRow(*this, *record.user, true, [&](TableHandle& h) {
        h.setLong(UserRecord::IS_NT_ACCO, static_cast<int32_t>(record.isNtAccount));
        h.setString(UserRecord::FULLNAME, textOf(record.fullName));
        h.setLong(UserRecord::FORWARD, static_cast<int32_t>(record.forward));
        h.setString(UserRecord::FWDUSER, textOf(record.forwardUser));
        h.setString(UserRecord::FWDHOST, textOf(record.forwardHost));
        h.setLong(UserRecord::MAX_SIZE, static_cast<int32_t>(record.maxSize));
        h.setLong(UserRecord::MAX_DAY, static_cast<int32_t>(record.maxDay));
        h.setLong(UserRecord::USER_FLAG, static_cast<int32_t>(record.userFlag));
        h.setLong(UserRecord::MAX_VPOP3, static_cast<int32_t>(record.maxVpop3));
        return 0;
    });
}

int32_t UserBase::setPassword(const std::optional<std::string>& name, const std::string& password) {
    if (!name) return 1;
    const bool blank = isBlank(password);
    // A blank password skips the width check because an empty text is stored in its place.
    if (!blank && password.size() > kPasswordWidth) return kUserValueTooLong;
    int32_t nt = 0;
    const int32_t rc = onUserRow(*this, *name, true, [&](TableHandle& h) {
        if (h.number(UserRecord::IS_NT_ACCO) != 0) {
            nt = 1;
            return 3;
        }
        // The temporary string lives until the call ends, so the view stays valid while setString
        // runs.
        h.setString(UserRecord::PASSWD, std::string_view(blank ? std::string() : password));
        return 0;
    });
    // nt remembers the refusal, so the caller gets 3 whatever onUserRow makes of the lambda's
    // result.
    return nt ? 3 : rc;
}

int32_t UserBase::setMaxSize(const std::optional<std::string>& name, uint32_t bytes) {
    if (!name) return 1;
    return onUserRow(*this, *name, true, [&](TableHandle& h) {
        h.setLong(UserRecord::MAX_SIZE, static_cast<int32_t>(bytes));
        return 0;
    });
}

// A size of 0 does not tell an unknown user from a row that holds 0. The flag does: it keeps
// kUnknownUserFlag when no row was read.
int32_t UserBase::getMaxSize(const std::optional<std::string>& name, uint32_t* userFlag) {
    if (userFlag) *userFlag = kUnknownUserFlag;
    if (!name) return 0;
    int32_t size = 0;
    const int32_t rc = onUserRow(*this, *name, false, [&](TableHandle& h) {
        size = h.number(UserRecord::MAX_SIZE);
        if (userFlag) *userFlag = static_cast<uint32_t>(h.number(UserRecord::USER_FLAG));
        return 0;
    });
    if (rc < 0) return -1;
    return rc == 0 ? size : 0;
}

int32_t UserBase::toggleNtAccount(const std::optional<std::string>& name) {
    if (!name) return 1;
    return onUserRow(*this, *name, true, [&](TableHandle& h) {
        const bool becomesNt = h.number(UserRecord::IS_NT_ACCO) == 0;
        h.setLong(UserRecord::IS_NT_ACCO, becomesNt ? 1 : 0);
        // An empty text that points somewhere: the engine copies from it.
        if (becomesNt) h.setString(UserRecord::PASSWD, std::string_view(""));
        return 0;
    });
}

int32_t UserBase::setUserFlag(const std::optional<std::string>& name, uint32_t mask,
                              uint32_t value) {
    if (mask == 0 || isBlank(name)) return 1;
    return onUserRow(*this, *name, true, [&](TableHandle& h) {
        const uint32_t flags = static_cast<uint32_t>(h.number(UserRecord::USER_FLAG));
        // Only the bits in mask change, and bits of value outside it are ignored. With flags 0x5,
        // mask 0x3 and value 0x2, 0x4 is kept and 0x2 added, giving 0x6.
        h.setLong(UserRecord::USER_FLAG, static_cast<int32_t>((flags & ~mask) | (value & mask)));
        return 0;
    });
}

// An NT account gives 2 here but 3 in checkPassword and setPassword, so the codes cannot be shared
// between callers.
int32_t UserBase::getPassword(const std::optional<std::string>& name,
                              std::optional<std::string>& password) {
    password.reset();
    if (!name) return 1;
    const int32_t rc = onUserRow(*this, *name, false, [&](TableHandle& h) {
        if (h.number(UserRecord::IS_NT_ACCO) != 0) return 2;
        h.getString(UserRecord::PASSWD, password);
        if (isBlank(password)) password.reset();
        return 0;
    });
    // Drops a password already copied when the operation failed afterwards.
    if (rc != 0) password.reset();
    return rc;
}
