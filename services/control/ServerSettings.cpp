/*
 * Describes each stored setting by index and brings loaded values into range. The index ties
 * together the name table and describe, which the property bag base works with. afterLoad splits
 * the dial flag from the operating mode, builds the postmaster address and calls validate, which
 * corrects the fields in place and then passes the host name and session limits on to the owner
 * and the installed effects. Steps in validate build on earlier ones, so their order matters. The
 * effects are shared by the whole process under a mutex, while the fields of an object have no
 * lock here.
 */
#include "services/control/ServerSettings.h"

#include <climits>
#include <mutex>

#include "foundation/StreamSocket.h"

namespace {

constexpr uint32_t kMinTcpTimeOut = 180000;
constexpr uint32_t kDefaultTcpTimeOut = 600000;
constexpr uint32_t kMinReSendInterval = 3;
constexpr uint32_t kNoReceiverLimit = 0x7FFFFFFF;
constexpr uint32_t kDefaultSmtpPort = 25;
constexpr uint32_t kMinFetchDuration = 3;
constexpr uint32_t kDefaultFetchDuration = 30;
constexpr uint32_t kMinIssueRate = 10;
constexpr uint32_t kMaxSendRetry = 2000;
constexpr uint32_t kDefaultSendRetry = 100;
constexpr uint32_t kMinMailSize = 1024;
constexpr uint32_t kNoLimit = 0x7FFFFFFF;
constexpr uint32_t kMaxExpiryDays = 0x7FFF;
constexpr uint32_t kAdmPasswdSources = 3;
constexpr uint32_t kAdmPasswdPlain = 1;
constexpr uint32_t kAdmPasswdNtLogon = 2;
constexpr uint64_t kThreadsPerThousand = 80;

constexpr size_t kNameSize = 32;
// The position in this table is the field index, so the order must match the indices that describe
// switches on. A new field needs a name here, a case there and a larger kFieldCount.
constexpr std::array<std::string_view, ServerSettings::kFieldCount> kNames = {
    "PostMasterUser",    "PostMasterHost",       "PostMasterFlag",   "POP3FetchDuration",
    "IssueRate",         "TraceLogLevel",        "TraceClass",       "EnableTraceLog",
    "OperatingMode",     "SystemAccountPolicy",  "AdmPasswdSrc",     "AdmPasswd",
    "MAXSendRetry",      "MaxMailSize",          "MaxExpiryDay",     "TCPTimeOut",
    "DomainName",        "SystemFlags",          "SecretCCAccount",  "OutgoingSMTP",
    "OutgoingSMTPPort",  "ServerMaxConnections", "DNSAddress",       "DialupDuration",
    "DialupEntry",       "DialupUser",           "DialupDomain",     "DialupPassword",
    "DialupWorkingHour", "DialupFailedRetry",    "DialupFailedWait", "DialupAt",
    "SenderRecvTest",    "MaxReceiver",          "ReSendInterval",
};
// The build fails when a name reaches 32 characters, so the longest allowed has 31.
static_assert([] {
    for (auto n : kNames)
        if (n.size() >= kNameSize) return false;
    return true;
}());

std::mutex gEffectsLock;
SettingsEffects gEffects;

bool blank(const TextValue& t) {
    // An absent text and one made up of spaces and control characters both count as blank. Reading
    // the bytes as unsigned keeps those above 127 counted as text.
    if (!t) return true;
    for (unsigned char c : *t)
        if (c > 32) return false;
    return true;
}

void lowerInPlace(std::string& s) {
    // Only A to Z change, whatever the locale; other bytes stay as they are.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

} // namespace

void installSettingsEffects(SettingsEffects effects) {
    std::lock_guard<std::mutex> g(gEffectsLock);
    // The whole set is replaced, so an effect left empty in the new set is switched off. A
    // validate that has already taken its copy still calls the old ones.
    gEffects = std::move(effects);
}

// The owner may be null, as it is for the copies in CurrentSettings. validate then skips the
// secret copy user test and the robot session limit.
ServerSettings::ServerSettings(SettingsOwner* owner) : owner_(owner) {}

ValueSlot ServerSettings::describe(int32_t i) {
    switch (i) {
    case PostMasterUser:
        return ValueSlot::ofText(postMasterUser, true, true);
    case PostMasterHost:
        return ValueSlot::ofText(postMasterHost, true, true);
    case PostMasterFlag:
        return ValueSlot::ofDword(postMasterFlag, true, true);
    case POP3FetchDuration:
        return ValueSlot::ofDword(pop3FetchDuration, true, true);
    case IssueRate:
        return ValueSlot::ofDword(issueRate, true, true);
    case TraceLogLevel:
        return ValueSlot::ofDword(traceLogLevel, true, true);
    case TraceClass:
        return ValueSlot::ofDword(traceClass, true, true);
    case EnableTraceLog:
        return ValueSlot::ofDword(enableTraceLog, true, true);
    case OperatingMode:
        return ValueSlot::ofDword(operatingMode, true, true);
    case SystemAccountPolicy:
        return ValueSlot::ofDword(systemAccountPolicy, true, true);
    case AdmPasswdSrc:
        return ValueSlot::ofDword(admPasswdSrc, true, true);
    case AdmPasswd:
        // Both password fields are described with ofSecret instead of ofText; a new password field
        // should follow them.
        return ValueSlot::ofSecret(admPasswd, true, true);
    case MAXSendRetry:
        return ValueSlot::ofDword(maxSendRetry, true, true);
    case MaxMailSize:
        return ValueSlot::ofDword(maxMailSize, true, true);
    case MaxExpiryDay:
        return ValueSlot::ofDword(maxExpiryDay, true, true);
    case TCPTimeOut:
        return ValueSlot::ofDword(tcpTimeOut, true, true);
    case DomainName:
        return ValueSlot::ofText(domainName, true, true);
    case SystemFlags:
        return ValueSlot::ofDword(systemFlags, true, true);
    case SecretCCAccount:
        return ValueSlot::ofText(secretCCAccount, true, true);
    case OutgoingSMTP:
        return ValueSlot::ofText(outgoingSmtp, true, true);
    case OutgoingSMTPPort:
        return ValueSlot::ofDword(outgoingSmtpPort, true, true);
    case ServerMaxConnections:
        return ValueSlot::ofDword(serverMaxConnections, true, true);
    case DNSAddress:
        return ValueSlot::ofDword(dnsAddress, true, true);
    case DialupDuration:
        return ValueSlot::ofDword(dialupDuration, true, true);
    case DialupEntry:
        return ValueSlot::ofText(dialupEntry, true, true);
    case DialupUser:
        return ValueSlot::ofText(dialupUser, true, true);
    case DialupDomain:
        return ValueSlot::ofText(dialupDomain, true, true);
    case DialupPassword:
        return ValueSlot::ofSecret(dialupPassword, true, true);
    case DialupWorkingHour:
        return ValueSlot::ofDword(dialupWorkingHour, true, true);
    case DialupFailedRetry:
        return ValueSlot::ofDword(dialupFailedRetry, true, true);
    case DialupFailedWait:
        return ValueSlot::ofDword(dialupFailedWait, true, true);
    case DialupAt:
        return ValueSlot::ofWordArray(dialupAt, true, true);
    case SenderRecvTest:
        return ValueSlot::ofDword(senderRecvTest, true, true);
    case MaxReceiver:
        return ValueSlot::ofDword(maxReceiver, true, true);
    case ReSendInterval:
        return ValueSlot::ofDword(reSendInterval, true, true);
    default:
        // An index without a case gives an empty slot, not an error.
        return {};
    }
}

std::string_view ServerSettings::valueName(int32_t i) const {
    // The range test must precede the cast, or a negative index would become a huge one.
    if (i < 0 || i >= kFieldCount) return {};
    return kNames[static_cast<size_t>(i)];
}

RefPtr<PropertyBag> ServerSettings::create() const {
    return RefPtr<PropertyBag>(new ServerSettings);
}

void ServerSettings::resetDialupGroup() {
    dialupDuration = 0;
    dialupEntry.reset();
    dialupUser.reset();
    dialupDomain.reset();
    dialupPassword.reset();
    dialupAt.reset();
    dialupWorkingHour = 0x7FFFFFFF;
    dialupFailedRetry = 0;
    dialupFailedWait = 0;
    // This and the next two fields are reset along with the dial-up values although their names do
    // not say so. The values set here already lie within what validate accepts.
    senderRecvTest = 0;
    maxReceiver = 0xFFFFFFFFu;
    reSendInterval = 30;
}

int32_t ServerSettings::threadLimit(uint32_t issueRate) {
    // Integer division rounds down: a rate of 30 gives 2400 / 1000 = 2, and a rate of 10 gives 800
    // / 1000 = 0, which is raised to 1. The product is taken in 64 bits because a 32-bit one would
    // wrap for rates above 53687091.
    uint64_t n = static_cast<uint64_t>(issueRate) * kThreadsPerThousand / 1000;
    if (n < 1) n = 1; // a limit of 0 would let no sender start
    if (n > static_cast<uint64_t>(INT32_MAX)) n = INT32_MAX;
    return static_cast<int32_t>(n);
}

int32_t ServerSettings::afterLoad() {
    // The flag is taken out of the mode before the comparison with 1, which would fail while the
    // bit was still set. In other modes the flag is dropped.
    dialFlag_ = (operatingMode & kDialFlag) != 0;
    operatingMode &= ~kDialFlag;
    if (operatingMode != 1) dialFlag_ = false;
    // This must come before validate, which clears both texts and rewrites them from postmaster_.
    postmaster_.assignCopy(postMasterUser.value_or(""), postMasterHost.value_or(""));
    validate();
    return 0;
}

void ServerSettings::validate() {
    if (serverMaxConnections == 0) serverMaxConnections = 1;
    // Values too small are treated in two ways: some rise to the minimum, as a resend interval of
    // 2 becomes 3, while others go to a default, as a timeout of 179999 becomes 600000 and not
    // 180000.
    if (tcpTimeOut < kMinTcpTimeOut) tcpTimeOut = kDefaultTcpTimeOut;
    if (reSendInterval < kMinReSendInterval) reSendInterval = kMinReSendInterval;
    if (maxReceiver == 0) maxReceiver = kNoReceiverLimit;
    if (outgoingSmtpPort == 0) outgoingSmtpPort = kDefaultSmtpPort;
    if (pop3FetchDuration < kMinFetchDuration) pop3FetchDuration = kDefaultFetchDuration;
    if (issueRate < kMinIssueRate) issueRate = kMinIssueRate;
    if (maxSendRetry == 0 || maxSendRetry > kMaxSendRetry) maxSendRetry = kDefaultSendRetry;
    // Here 0 replaces the odd value instead of a bound: a mail size of 1023 becomes 0, and so does
    // an expiry of 32767 days, while 1024 and 32766 stay.
    if (maxMailSize < kMinMailSize) maxMailSize = 0;
    if (maxExpiryDay >= kMaxExpiryDays) maxExpiryDay = 0;
    // Without an address the flag that asks for its use would have nothing to point to.
    if (dnsAddress == kNoDnsAddress) systemFlags &= ~kSystemFlagUseDnsAddress;

    // The texts are derived from postmaster_, so a change made to them alone is lost here. An
    // empty postmaster leaves both absent and clears its flag.
    postMasterUser.reset();
    postMasterHost.reset();
    if (postmaster_.isEmpty()) {
        postMasterFlag = 0;
    } else {
        postMasterUser = postmaster_.user();
        postMasterHost = postmaster_.domain();
    }

    // A blank account turns secret copies off. A named one is checked against the local users only
    // when there is an owner, the flag is set and the system is running; otherwise it is kept
    // unchecked.
    if (blank(secretCCAccount)) {
        systemFlags &= ~kSystemFlagSecretCopy;
        secretCCAccount.reset();
    } else if (owner_ && (systemFlags & kSystemFlagSecretCopy) && owner_->systemRunning() &&
               !owner_->isLocalUser(*secretCCAccount)) {
        systemFlags &= ~kSystemFlagSecretCopy;
        secretCCAccount.reset();
    }

    // The remainder brings the source into 0 to 2, so 5 becomes 2. Source 0 drops the password,
    // and the blank test below then turns it into source 1; source 2 survives only with a password
    // that is not blank.
    admPasswdSrc %= kAdmPasswdSources;
    if (admPasswdSrc == 0) admPasswd.reset();
    if (admPasswdSrc == kAdmPasswdNtLogon && blank(admPasswd)) admPasswdSrc = kAdmPasswdPlain;
    if (blank(admPasswd)) {
        admPasswd.reset();
        admPasswdSrc = kAdmPasswdPlain;
    }

    if (maxExpiryDay >= kNoLimit) maxExpiryDay = 0;
    if (maxMailSize >= kNoLimit) maxMailSize = 0;
    // After this step the domain name is present and in lower case. The dereference further down
    // relies on the first, and the case-sensitive comparison in HostPolicy on the second.
    if (blank(domainName))
        domainName = std::string(kDefaultDomainName);
    else
        lowerInPlace(*domainName);
    if (blank(outgoingSmtp)) outgoingSmtp.reset();

    SettingsEffects effects;
    {
        // The effects are copied under the lock and called after it is released, so a callback can
        // install new effects without blocking on this mutex.
        std::lock_guard<std::mutex> g(gEffectsLock);
        effects = gEffects;
    }
    if (effects.setOwnHostName) effects.setOwnHostName(*domainName);
    // The stored value stays; receives cut it to what poll can wait.
    socketTimeout = tcpTimeOut;
    // Computed from the corrected issue rate, which is at least 10 by now. The owner and the
    // sender effect get the same number.
    int32_t limit = threadLimit(issueRate);
    if (owner_) owner_->setRobotSessionLimit(limit);
    if (effects.setSenderLimit) effects.setSenderLimit(limit);
}
