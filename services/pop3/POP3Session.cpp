/*
 * Serves one POP3 connection: commandLoop greets, reads a line, finds its first word in
 * kCommandTable, checks the login state the row asks for and calls the handler, whose negative
 * result ends the connection. USER with PASS, or APOP alone, leads to finishLogin, which locks the
 * mailbox and loads entries_. Handlers then work on that list, and deletions stay marks until QUIT
 * commits them. state_, user_ and the mailbox lock change together, so resetLogin undoes them in a
 * fixed order. A server stop arrives as a SystemEvent thrown out of the loop, and run then unlocks
 * the mailbox.
 */
#include "services/pop3/POP3Session.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "foundation/ByteStream.h"
#include "foundation/SystemEvent.h"
#include "foundation/TextUtils.h"
#include "foundation/Trace.h"
#include "services/message/TextFilter.h"

namespace {

constexpr uint32_t kTraceCategory = TraceCategory::Pop3Server;
constexpr uint32_t kDelaySliceMs = 50;

// Reply texts.
constexpr std::string_view kWrongCommand = "Wrong command";
constexpr std::string_view kUserFirst = "User USER first.";
constexpr std::string_view kUserPassFirst = "Use USER/PASS first.";
constexpr std::string_view kIncorrectNumber = "Incorrect number";
constexpr std::string_view kRequireUser = "Require user name";
constexpr std::string_view kIllegalUser = "Illegal user name";
constexpr std::string_view kSendPassword = "Send password";
constexpr std::string_view kIllegalPassword = "Illegal password";
constexpr std::string_view kInternalError = "System Internal Error";
constexpr std::string_view kWrongPassword = "Wrong password or no such user";
constexpr std::string_view kRequireNumber = "Require message number";
constexpr std::string_view kRequireNumberOrBlank = "Require message number or blank";
constexpr std::string_view kRequireLines = "Require number of line to be shown";
constexpr std::string_view kMarkedDeleted = "The message is marked as deleted";
constexpr std::string_view kIsDeleted = "The message is deleted";
constexpr std::string_view kRequireDigest = "Require signature digest";
constexpr std::string_view kApopNoAccount = "Account not found or NT user cannot use APOP login.";
constexpr std::string_view kApopNtUser = "NT user cannot use APOP login.";
constexpr std::string_view kApopInternal = "System Internal Error.";
constexpr std::string_view kWrongSignature = "Wrong signature.";
constexpr std::string_view kNotRemoved = "Some deleted messages not removed";
constexpr std::string_view kCannotOpenFile = "Mail Server Internal Error, cannot open message file";
// Texts of the extension commands.
constexpr std::string_view kConfirmPassword = "Please use CHPW to confirm the new password again.";
constexpr std::string_view kPasswordMismatch = "Password Mismatch.";
constexpr std::string_view kPasswordChanged = "Password changed.";
constexpr std::string_view kPasswordNotChanged = "System account or mail server internal error.";
constexpr std::string_view kChfwParameter = "Parameter error. Please try CHFW user@host or CHFW";
constexpr std::string_view kChccParameter = "Parameter error. Please try CHCC user@host or CHCC";
constexpr std::string_view kForwardInternal = "Internal Error";
constexpr std::string_view kForwardNoUser = "No such user or this is a NT account";
constexpr std::string_view kRemailParameter = "Parameter error. Please try REMAIL user@host.";
constexpr std::string_view kVersion = "0220";
constexpr std::string_view kAnotherAdministrator = "Another administrator is connecting.";
constexpr std::string_view kWrongAdminPassword = "Wrong Password";
constexpr int32_t kForwardMode = 1;
constexpr int32_t kCopyMode = 2;
constexpr const char* kMailboxLocked = "Mailbox locked! You cannot login more than once at a time. "
                                       "(%04d.%02d.%02d %02d:%02d:%02d)";

// Words whose arguments are secrets: their lines are traced without them.
constexpr std::array<std::string_view, 4> kSecretWords = {"PASS", "APOP", "ADMZ", "CHPW"};

std::atomic<uint32_t> failedLoginDelayMs{kPop3FailedLoginDelayMs};
// Set while an administration session runs; only the session that set it clears it.
std::atomic<bool> administratorFlag{false};

// Claims the administrator flag for one scope. The exchange succeeds for one session only, even
// when several found the flag clear just before, and the destructor of a claim that failed leaves
// the other session's flag alone.
class AdministratorClaim {
  public:
    AdministratorClaim() {
        bool expected = false;
        held_ = administratorFlag.compare_exchange_strong(expected, true);
    }
    ~AdministratorClaim() {
        if (held_) administratorFlag.store(false);
    }
    AdministratorClaim(const AdministratorClaim&) = delete;
    AdministratorClaim& operator=(const AdministratorClaim&) = delete;
    bool held() const { return held_; }

  private:
    bool held_ = false;
};

// A handler's result after an error reply: go on (1) unless it could not be sent.
int32_t replied(int32_t sendResult) {
    // Handlers return this directly: 1 keeps the connection after a refused command, -1 makes
    // commandLoop leave.
    return sendResult < 0 ? -1 : 1;
}

// f's result, or failure when it throws (a backend's storage error).
template <class F> int32_t resultOr(int32_t failure, F&& f) {
    try {
        return f();
    } catch (...) {
        return failure;
    }
}

void wipe(std::string& secret) {
    // Clearing a string only sets its length, and an ordinary memset before that may be optimised
    // away; explicit_bzero is not.
    if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

} // namespace

// Gathers the differences of all bytes instead of stopping at the first, so the time taken does
// not tell how much matched; volatile keeps the loop whole. Unequal lengths return at once. The
// comparison is case-sensitive.
bool constantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    volatile uint8_t diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff = diff | uint8_t(uint8_t(a[i]) ^ uint8_t(b[i]));
    return diff == 0;
}

// The command table, in the order of its codes; 100 and up are the server's own.
const POP3Session::Command POP3Session::kCommandTable[kCommandCount] = {
    {"USER", -1, &POP3Session::cmdUser, false},
    {"PASS", POP3Session::kUserGiven, &POP3Session::cmdPass, true},
    {"STAT", POP3Session::kLoggedIn, &POP3Session::cmdStat, false},
    {"LIST", POP3Session::kLoggedIn, &POP3Session::cmdList, false},
    {"RETR", POP3Session::kLoggedIn, &POP3Session::cmdRetr, false},
    {"DELE", POP3Session::kLoggedIn, &POP3Session::cmdDele, false},
    {"NOOP", -1, &POP3Session::cmdNoop, false},
    {"RSET", -1, &POP3Session::cmdRset, false},
    {"QUIT", -1, &POP3Session::cmdQuit, false},
    {"UIDL", POP3Session::kLoggedIn, &POP3Session::cmdUidl, false},
    {"TOP", POP3Session::kLoggedIn, &POP3Session::cmdTop, false},
    {"APOP", -1, &POP3Session::cmdApop, true},
    {"ADMZ", -1, &POP3Session::onAdmz, true},
    {"CHPW", POP3Session::kLoggedIn, &POP3Session::onChpw, true},
    {"CHFW", POP3Session::kLoggedIn, &POP3Session::onChfw, false},
    {"VERZ", -1, &POP3Session::cmdVerz, false},
    {"CHCC", POP3Session::kLoggedIn, &POP3Session::onChcc, false},
    {"REMAIL", POP3Session::kLoggedIn, &POP3Session::onRemail, false},
    {"DELALL", POP3Session::kLoggedIn, &POP3Session::cmdDelall, false},
};

void POP3Session::setFailedLoginDelayForTesting(uint32_t ms) {
    failedLoginDelayMs.store(ms);
}

POP3Session::POP3Session(POP3Backend& backend, RefPtr<MailboxLockTable> locks)
    : backend_(backend), locks_(std::move(locks)) {}

bool POP3Session::administratorConnected() {
    return administratorFlag.load();
}

POP3Session::~POP3Session() {
    wipe(password_);
    wipe(newPassword_);
    // Covers a session that was counted but never ran; after postRun the count is already given
    // back and this does nothing.
    endCount();
}

void POP3Session::endCount() {
    if (counted_) backend_.sessionEnded();
    // Cleared so that postRun and the destructor together give the session back once.
    counted_ = false;
}

const POP3Session::Command* POP3Session::findCommand(std::string_view word) {
    for (const Command& c : kCommandTable)
        if (equalsIgnoreCase(c.word, word)) return &c;
    return nullptr;
}

// Ignores case as findCommand does, so that a "pass" line is kept out of the trace just like
// "PASS".
bool POP3Session::isSecretWord(std::string_view word) {
    for (std::string_view w : kSecretWords)
        if (equalsIgnoreCase(w, word)) return true;
    return false;
}

uint32_t POP3Session::peerForTrace(uint8_t out[4]) const {
    uint32_t peer = peerAddress();
    std::memcpy(out, &peer, 4);
    return peer;
}

std::string POP3Session::loggedInUser() const {
    return state_ == kLoggedIn ? user_ : std::string();
}

uint32_t POP3Session::messageSize(int32_t index) const {
    return entries_[index].size;
}

// The result is -1 in every case, so that callers can return it as their own and end the
// connection.
int32_t POP3Session::socketFailure() {
    StreamSocket* s = socket();
    Trace(kTraceCategory, TraceLevel::Information, "Socket error: %d", s ? s->lastError() : 0);
    return -1;
}

// Writes without flushing: listing and sendMessage call this many times for one reply and flush
// once at its end. An empty piece succeeds even without a socket.
int32_t POP3Session::writeBytes(std::string_view bytes) {
    StreamSocket* s = socket();
    if (bytes.empty()) return 0;
    if (!s || s->write(bytes.data(), int32_t(bytes.size())) < 0) return socketFailure();
    return 0;
}

int32_t POP3Session::sendOk(std::string_view text) {
    std::string reply = "+OK ";
    reply.append(text).append("\r\n");
    StreamSocket* s = socket();
    if (!s || s->writeString(reply, true) < 0) return socketFailure();
    return 0;
}

int32_t POP3Session::sendErr(std::string_view text) {
    std::string t(text);
    Trace(kTraceCategory, TraceLevel::Detail, "P> -ERR %s", t.c_str());
    std::string reply = "-ERR ";
    reply.append(text).append("\r\n");
    StreamSocket* s = socket();
    if (!s || s->writeString(reply, true) < 0) return socketFailure();
    return 0;
}

// The state must match exactly, not just be reached: PASS after a login is refused too, because
// kLoggedIn is not kUserGiven. 0 lets the handler run; any other value is the finished result of
// the command, its error reply already sent.
int32_t POP3Session::requireState(int32_t state) {
    checkSystemEvent();
    if (state_ == state) return 0;
    return replied(sendErr(state == kUserGiven ? kUserFirst : kUserPassFirst));
}

int32_t POP3Session::checkNumber(uint32_t n) {
    checkSystemEvent();
    // Message numbers start at 1 while entries_ starts at 0. With 3 entries 1 to 3 pass, and
    // callers may then use n - 1 as an index without another check.
    if (n >= 1 && n <= uint32_t(entries_.count())) return 0;
    return replied(sendErr(kIncorrectNumber));
}

void POP3Session::forgetUser() {
    user_.clear();
}

void POP3Session::unlockMailbox() {
    // Locks are removed by name, whoever took them, so the state is tested first: after USER
    // alone, user_ may name a mailbox that another session holds. Forgetting the name afterwards
    // turns a second call into a no-op.
    if (state_ == kLoggedIn && !user_.empty() && locks_) locks_->unlock(user_);
    forgetUser();
}

void POP3Session::resetLogin() {
    // Must come before the state changes, since unlockMailbox releases only in kLoggedIn; the
    // other way round the mailbox would stay locked after this session.
    unlockMailbox();
    state_ = kNoUser;
    wipe(password_);
    entries_.clear();
}

// Takes the mailbox for user_ and loads its list: 0 done, 1 held by another session with
// lockedSince filled in, -1 failed. The lock comes first so that no other POP3 session can delete
// messages between the listing and the login.
int32_t POP3Session::lockMailbox(kernel::SystemTime& lockedSince) {
    if (!locks_) {
        forgetUser();
        return -1;
    }
    RefPtr<MailboxLock> holder = locks_->tryLock(user_);
    // An empty result means the name was free and is now entered for this session; otherwise this
    // is the lock of the session that has it.
    if (holder) {
        lockedSince = holder->loginTime();
        forgetUser();
        return 1;
    }
    entries_.clear();
    int32_t r;
    try {
        r = backend_.getRecords(user_, entries_);
    } catch (...) {
        r = -1;
    }
    if (r != 0) {
        Trace(kTraceCategory, TraceLevel::Error, "P> Cannot get records for %s", user_.c_str());
        // The lock is given back here by hand, before the name is forgotten: state_ is not yet
        // kLoggedIn, so unlockMailbox would skip it and the user could not log in again.
        locks_->unlock(user_);
        entries_.clear();
        forgetUser();
        return -1;
    }
    return 0;
}

// Collects the marked messages, deletes them in one backend call and empties the list. The result
// is 1 when at least one failed: for three ids and results 0, 1, 0 one failure is traced and 1
// returned. Messages that were deleted stay deleted.
int32_t POP3Session::commitDeletes() {
    int32_t result = 0;
    std::vector<MessageId> ids;
    for (int32_t i = 0; i < entries_.count(); ++i)
        if (entries_[i].deleted) ids.push_back(entries_[i].id);
    // Nothing is committed once the server stops.
    if (!ids.empty() && !systemStopping() && !user_.empty()) {
        std::vector<int32_t> results;
        try {
            backend_.deleteMessages(user_, ids, results);
        } catch (...) {
            // A throw leaves no word on which messages went, so all of them count as failed.
            results.assign(ids.size(), -1);
        }
        for (size_t i = 0; i < ids.size(); ++i) {
            // An id the backend gave no result for counts as failed as well.
            if (i < results.size() && results[i] == 0) continue;
            Trace(kTraceCategory, TraceLevel::Error, "P> Cannot delete email");
            result = 1;
        }
    }
    entries_.clear();
    return result;
}

void POP3Session::failedLoginDelay() {
    const uint32_t total = failedLoginDelayMs.load();
    // Sleeps in slices so that a stop is noticed within about 50 ms. A delay of 120 ms becomes 50,
    // 50 and 20, the last slice cut to what remains.
    for (uint32_t waited = 0; waited < total; waited += kDelaySliceMs) {
        if (systemStopping() || stopRequested()) return;
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::min(kDelaySliceMs, total - waited)));
    }
}

void POP3Session::preRun() {
    // Replies are whole once flushed: waiting to coalesce them only adds latency.
    if (StreamSocket* s = socket()) {
        int on = 1;
        ::setsockopt(s->handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
}

void POP3Session::run() {
    try {
        commandLoop();
    } catch (const SystemEvent&) {
        // The server stops: the login ends without deletions.
        unlockMailbox();
    }
}

void POP3Session::postRun() {
    // Deletions are made only at QUIT: a login that ends any other way keeps its mail.
    entries_.clear();
    unlockMailbox();
    state_ = kNoUser;
    wipe(password_);
    endCount();
}

void POP3Session::commandLoop() {
    StreamSocket* s = socket();
    if (!s) return;
    uint8_t a[4];
    peerForTrace(a);
    Trace(kTraceCategory, TraceLevel::Detail, "P> connection from %d.%d.%d.%d", a[0], a[1], a[2],
          a[3]);
    // Made once per connection and kept, because the client computes its APOP digest over the
    // stamp it saw in the greeting.
    stamp_ = makeUniqueStamp(backend_.stampHostName());
    std::string greeting = "+OK ";
    greeting.append(kPop3Greeting).append(stamp_).append("\r\n");
    if (s->writeString(greeting, true) < 0) {
        socketFailure();
        return;
    }
    std::vector<char> buffer(kPop3LineBuffer);
    // The rest of an over-long line whose word carries a secret: neither traced nor run.
    bool secretContinues = false;
    while (!quit_) {
        checkSystemEvent();
        std::fill(buffer.begin(), buffer.end(), 0);
        int32_t n;
        {
            // The whole line, not each read, must come within the time-out.
            ReadDeadline deadline(*s, socketTimeout.load());
            n = s->readLine(buffer.data(), kPop3LineBuffer);
        }
        if (n < 0) {
            socketFailure();
            break;
        }
        checkSystemEvent(); // a stop that came while the read waited
        // A read that fills the buffer is taken as a line with more to come.
        const bool overLong = n == kPop3LineBuffer - 1;
        std::string_view line(buffer.data(), size_t(n));
        if (secretContinues) {
            // The rest of a secret line may itself take several reads; skipping ends with the
            // first one that does not fill the buffer.
            secretContinues = overLong;
            continue;
        }
        std::string word;
        std::optional<size_t> position = readToken(line, word, kPop3WordBuffer);
        if (!position) continue; // an empty line gets no reply
        const bool secret = isSecretWord(word);
        secretContinues = secret && overLong;
        if (secret)
            Trace(kTraceCategory, TraceLevel::Detail, "[%s ****]", word.c_str());
        else
            Trace(kTraceCategory, TraceLevel::Detail, "[%s]", escapeControls(line).c_str());
        const Command* c = findCommand(word);
        int32_t r;
        if (!c)
            r = sendErr(kWrongCommand);
        else {
            // A negative state in the table means that the command is allowed at any time. When
            // requireState has already replied, its nonzero result keeps the handler from running.
            r = c->state >= 0 ? requireState(c->state) : 0;
            if (r == 0) r = (this->*c->handler)(line, *position);
        }
        // The line may have held a password, which would otherwise stay in memory while the next
        // read waits.
        std::fill(buffer.begin(), buffer.end(), 0);
        if (r < 0) break;
    }
    // Serves the ends without QUIT, such as a lost connection or a time-out. After QUIT the user
    // is already forgotten and nothing happens.
    unlockMailbox();
    if (!quit_) Trace(kTraceCategory, TraceLevel::Information, "Disconnected abnormally");
}

int32_t POP3Session::cmdUser(std::string_view line, size_t position) {
    // A USER while logged in ends that login; its marks go without deletions.
    resetLogin();
    std::string name;
    if (nextToken(line, position, name, kPop3TokenBuffer) != 0)
        return replied(sendErr(kRequireUser));
    // The lock table compares names byte for byte, so "Ann" and "ann" must become one name before
    // either is locked.
    lowerCase(name);
    if (name.size() > kPop3MaxUserName) return replied(sendErr(kIllegalUser));
    user_ = std::move(name);
    state_ = kUserGiven;
    return sendOk(kSendPassword);
}

// Shared last step of PASS and APOP; user_ must hold the checked, lower-cased name. A busy mailbox
// is refused with the time its holder logged in, and the connection goes on.
int32_t POP3Session::finishLogin() {
    kernel::SystemTime since;
    int32_t r = lockMailbox(since);
    if (r < 0) return replied(sendErr(kInternalError));
    if (r > 0) {
        char text[128];
        std::snprintf(text, sizeof text, kMailboxLocked, since.year, since.month, since.day,
                      since.hour, since.minute, since.second);
        return replied(sendErr(text));
    }
    // Set only once the lock and the list are in hand, because this state is what entitles
    // unlockMailbox to remove the lock.
    state_ = kLoggedIn;
    return sendOk(user_ + " has " + std::to_string(entries_.count()) + " messages.");
}

int32_t POP3Session::cmdPass(std::string_view line, size_t position) {
    std::string password;
    // A missing argument is tried as an empty password, and the backend decides whether to accept
    // it.
    if (nextToken(line, position, password, kPop3TokenBuffer) != 0) password.clear();
    if (password.size() > kPop3MaxPassword) {
        wipe(password);
        return replied(sendErr(kIllegalPassword));
    }
    password_ = std::move(password);
    int32_t r;
    try {
        r = backend_.authenticate(user_, password_);
    } catch (...) {
        r = -1;
    }
    // Wiped as soon as the backend has answered, ahead of all the replies and returns below.
    wipe(password_);
    // A storage failure says nothing about the password, so the user name is kept and PASS may be
    // repeated without a new USER. A refusal below drops the name.
    if (r < 0) return replied(sendErr(kInternalError));
    uint8_t a[4];
    peerForTrace(a);
    if (r > 0) {
        Trace(kTraceCategory, TraceLevel::Warning, "P> %s login failed from %d.%d.%d.%d",
              user_.c_str(), a[0], a[1], a[2], a[3]);
        // The trace above needs user_, which this clears. The delay then precedes the reply, so
        // that each wrong try costs the client that time.
        resetLogin();
        failedLoginDelay();
        return replied(sendErr(kWrongPassword));
    }
    Trace(kTraceCategory, TraceLevel::Information, "P> %s login from %d.%d.%d.%d", user_.c_str(),
          a[0], a[1], a[2], a[3]);
    // Throws when the server is stopping, before a mailbox lock is taken.
    checkSystemEvent();
    return finishLogin();
}

int32_t POP3Session::cmdApop(std::string_view line, size_t position) {
    resetLogin();
    std::string name;
    if (nextToken(line, position, name, kPop3TokenBuffer) != 0)
        return replied(sendErr(kRequireUser));
    lowerCase(name);
    std::string clientDigest;
    if (nextToken(line, position, clientDigest, kPop3TokenBuffer) != 0)
        return replied(sendErr(kRequireDigest));
    std::optional<std::string> stored;
    int32_t r;
    try {
        r = backend_.getUserPassword(name, stored);
    } catch (...) {
        r = -1;
    }
    if (r == 1 || r == 2) {
        failedLoginDelay();
        return replied(sendErr(r == 1 ? kApopNoAccount : kApopNtUser));
    }
    if (r != 0) return replied(sendErr(kApopInternal));
    bool match = false;
    // A user without a password, or with an empty one, never matches and gets the reply for a
    // wrong signature.
    if (stored && !stored->empty()) {
        digest_.init();
        // APOP defines the digest as MD5 over the stamp followed directly by the password, so the
        // order of the two updates is fixed. init starts afresh, as digest_ may have served an
        // earlier try.
        digest_.update(stamp_);
        digest_.update(*stored);
        std::string expected = Md5Digest::toHex(digest_.final());
        match = constantTimeEquals(expected, clientDigest);
        wipe(expected);
    }
    if (stored) wipe(*stored);
    wipe(clientDigest);
    if (!match) {
        failedLoginDelay();
        return replied(sendErr(kWrongSignature));
    }
    // The name stays local until the digest has matched, so a failed APOP leaves no user behind.
    user_ = std::move(name);
    return finishLogin();
}

int32_t POP3Session::cmdStat(std::string_view, size_t) {
    int32_t n = 0;
    // 64 bits wide, because the sizes of several large messages can add up to more than 32 bits
    // hold. Marked messages are left out: sizes 100, 200 (marked) and 300 give "2 400".
    uint64_t total = 0;
    for (int32_t i = 0; i < entries_.count(); ++i) {
        if (entries_[i].deleted) continue;
        ++n;
        total += entries_[i].size;
    }
    return sendOk(std::to_string(n) + " " + std::to_string(total));
}

std::string POP3Session::listingLine(int32_t index, bool uidl) const {
    return std::to_string(index + 1) + " " +
           (uidl ? entries_[index].id.toHex() : std::to_string(messageSize(index)));
}

// Serves LIST and UIDL, which differ only in the second column. Without a number it sends all
// unmarked messages and the closing "." line; with one it sends a single reply line.
int32_t POP3Session::listing(std::string_view line, size_t position, bool uidl) {
    uint32_t n = 0;
    int32_t r = nextNumber(line, position, n);
    if (r == kNumberEnd) {
        std::string out = "+OK\r\n";
        for (int32_t i = 0; i < entries_.count(); ++i) {
            // Skipped entries still use up their number, so the others keep theirs for the whole
            // session: with message 2 of 3 marked the lines are 1 and 3.
            if (entries_[i].deleted) continue;
            out.append(listingLine(i, uidl)).append("\r\n");
            // Sent in pieces, so that a large mailbox does not build its whole listing in memory.
            if (out.size() >= kPop3SpoolBuffer) {
                if (writeBytes(out) < 0) return -1;
                out.clear();
            }
        }
        out.append(".\r\n");
        if (writeBytes(out) < 0 || socket()->flush() < 0) return socketFailure();
        return 0;
    }
    if (r == kNumberNoDigit) return replied(sendErr(kRequireNumberOrBlank));
    // Must precede the access below, which would otherwise index outside the list for 0 or a
    // number past the end.
    if ((r = checkNumber(n)) != 0) return r;
    if (entries_[int32_t(n) - 1].deleted) return replied(sendErr(kIsDeleted));
    return sendOk(listingLine(int32_t(n) - 1, uidl));
}

int32_t POP3Session::cmdList(std::string_view line, size_t position) {
    return listing(line, position, false);
}

int32_t POP3Session::cmdUidl(std::string_view line, size_t position) {
    return listing(line, position, true);
}

// Reads and checks the message number; at 0 n is a valid number, otherwise the value is the
// command's result with the error reply already sent. position moves past the number, and TOP
// reads its line count from there.
int32_t POP3Session::messageNumber(std::string_view line, size_t& position, uint32_t& n) {
    n = 0;
    int32_t r = nextNumber(line, position, n);
    if (r == kNumberEnd || r == kNumberNoDigit) return replied(sendErr(kRequireNumber));
    return checkNumber(n); // a number too large reads as 0
}

int32_t POP3Session::requireUnmarked(uint32_t n, std::string_view text) {
    if (!entries_[int32_t(n) - 1].deleted) return 0;
    return replied(sendErr(text));
}

int32_t POP3Session::cmdRetr(std::string_view line, size_t position) {
    uint32_t n;
    if (int32_t r = messageNumber(line, position, n)) return r;
    if (int32_t r = requireUnmarked(n, kMarkedDeleted)) return r;
    checkSystemEvent();
    return sendMessage(int32_t(n) - 1, kPop3AllLines);
}

int32_t POP3Session::cmdTop(std::string_view line, size_t position) {
    uint32_t n;
    if (int32_t r = messageNumber(line, position, n)) return r;
    if (int32_t r = requireUnmarked(n, kMarkedDeleted)) return r;
    uint32_t lines = 0;
    int32_t r = nextNumber(line, position, lines);
    if (r == kNumberEnd || r == kNumberNoDigit) return replied(sendErr(kRequireLines));
    // More lines than a uint32_t can hold is no error: the whole message is sent.
    if (r == kNumberTooLarge) lines = kPop3AllLines;
    checkSystemEvent();
    return sendMessage(int32_t(n) - 1, lines);
}

int32_t POP3Session::cmdDele(std::string_view line, size_t position) {
    uint32_t n;
    if (int32_t r = messageNumber(line, position, n)) return r;
    if (int32_t r = requireUnmarked(n, kMarkedDeleted)) return r;
    // Only a mark in this session's list: RSET takes it back, QUIT carries it out, and a lost
    // connection forgets it.
    entries_[int32_t(n) - 1].deleted = 1;
    return sendOk("");
}

int32_t POP3Session::cmdNoop(std::string_view, size_t) {
    return sendOk("");
}

int32_t POP3Session::cmdRset(std::string_view, size_t) {
    // After a login only the marks are undone and the user stays logged in; before one, a name
    // given by USER is dropped.
    if (state_ == kLoggedIn)
        entries_.clearDeletedMarks();
    else
        resetLogin();
    return sendOk("");
}

int32_t POP3Session::cmdQuit(std::string_view, size_t) {
    quit_ = true;
    if (state_ != kLoggedIn) return sendOk("");
    // The update state: the deletions and the unlock come before the reply, so that
    // the reply tells whether they were made and the client's next login finds the
    // mailbox as this one left it.
    const int32_t failed = commitDeletes();
    // Follows commitDeletes, which needs user_ and the list, and keeps the mailbox locked until
    // the deletions are done.
    resetLogin();
    return failed ? sendErr(kNotRemoved) : sendOk("");
}

// Changes the password in two steps: the first CHPW stores its argument, the second must repeat it
// before the backend is called. A missing argument counts as an empty password in either step.
int32_t POP3Session::onChpw(std::string_view line, size_t position) {
    if (nextToken(line, position, password_, kPop3TokenBuffer) != 0) password_.clear();
    if (passwordChangeStep_ == 0) {
        wipe(newPassword_);
        newPassword_ = std::move(password_);
        password_.clear();
        passwordChangeStep_ = 1;
        return sendOk(kConfirmPassword);
    }
    // Reset before the comparison, so that any outcome starts over: after "a" and then "b" the
    // mismatch is reported, and the next CHPW is a first step again.
    passwordChangeStep_ = 0;
    const bool same = sameText(password_, newPassword_);
    wipe(newPassword_);
    if (!same) {
        wipe(password_);
        return replied(sendErr(kPasswordMismatch));
    }
    // A password the user table cannot hold whole would lock the user out.
    const int32_t r = password_.size() > kPop3MaxPassword
                          ? 1
                          : resultOr(-1, [&] { return backend_.setPassword(user_, password_); });
    wipe(password_);
    return r == 0 ? sendOk(kPasswordChanged) : replied(sendErr(kPasswordNotChanged));
}

// Serves CHFW and CHCC, which differ in mode and error text. Without an argument the address stays
// empty, which switches forwarding off; an address that parses as neither valid nor invalid is
// cleared and does the same.
int32_t POP3Session::forwardCommand(std::string_view line, size_t position, int32_t mode,
                                    std::string_view parameterError) {
    email address;
    std::string word;
    if (nextToken(line, position, word, kPop3AddressBuffer) == 0) {
        const int32_t parsed = address.parse(word);
        if (parsed == kAddressInvalid) return replied(sendErr(parameterError));
        if (parsed != kAddressParsed) address.clear();
    }
    const int32_t r = resultOr(-1, [&] { return backend_.setForwardMode(user_, mode, address); });
    if (r < 0) return replied(sendErr(kForwardInternal));
    if (r > 0) return replied(sendErr(kForwardNoUser));
    return sendOk("");
}

int32_t POP3Session::onChfw(std::string_view line, size_t position) {
    return forwardCommand(line, position, kForwardMode, kChfwParameter);
}

int32_t POP3Session::onChcc(std::string_view line, size_t position) {
    return forwardCommand(line, position, kCopyMode, kChccParameter);
}

int32_t POP3Session::onRemail(std::string_view line, size_t position) {
    email target;
    std::string word;
    if (nextToken(line, position, word, kPop3AddressBuffer) != 0 ||
        target.parse(word) != kAddressParsed || target.isEmpty())
        return replied(sendErr(kRemailParameter));
    // The session sees an empty mailbox now, and nothing it marked is committed.
    entries_.clearDeletedMarks();
    entries_.clear();
    // The list is already empty here, so even after a failure the session shows no messages until
    // the next login reads them again.
    const int32_t r = resultOr(-1, [&] { return backend_.redeliver(user_, target); });
    if (r < 0) return replied(sendErr(kForwardInternal));
    return sendOk("");
}

int32_t POP3Session::cmdVerz(std::string_view, size_t) {
    return sendOk(kVersion);
}

int32_t POP3Session::cmdDelall(std::string_view, size_t) {
    // Marks only, so RSET can still undo it and nothing is removed before QUIT.
    for (int32_t i = 0; i < entries_.count(); ++i)
        entries_[i].deleted = 1;
    return sendOk("");
}

int32_t POP3Session::onAdmz(std::string_view line, size_t position) {
    // An early refusal that spares the current login and the password check. The flag may still
    // change after this, so the claim further down decides.
    if (administratorFlag.load()) return replied(sendErr(kAnotherAdministrator));
    // The login ends here: its marks go without being committed.
    resetLogin();
    checkSystemEvent();
    if (nextToken(line, position, password_, kPop3TokenBuffer) != 0) password_.clear();
    POP3Administration* admin = backend_.administration();
    // A backend without administration and an empty password are both handled like a wrong
    // password, with the same delay and reply.
    const int32_t r = admin && !password_.empty()
                          ? resultOr(1, [&] { return admin->checkPassword(password_); })
                          : 1;
    wipe(password_);
    uint8_t a[4];
    peerForTrace(a);
    if (r != 0) {
        Trace(kTraceCategory, TraceLevel::Warning, "P> administrator login failed from %d.%d.%d.%d",
              a[0], a[1], a[2], a[3]);
        failedLoginDelay();
        return replied(sendErr(kWrongAdminPassword));
    }
    // Taken only after the password was accepted, so that a failed try never blocks a real
    // administrator. It lives until this function returns and so spans the whole administration
    // session.
    AdministratorClaim claim;
    if (!claim.held()) return replied(sendErr(kAnotherAdministrator));
    Trace(kTraceCategory, TraceLevel::Information, "P> administrator login from %d.%d.%d.%d", a[0],
          a[1], a[2], a[3]);
    if (sendOk("") < 0) return -1;
    if (StreamSocket* s = socket()) admin->run(*s);
    // The protocol has used up the connection, so -1 leaves the command loop; quit_ keeps that
    // from being traced as an abnormal disconnect.
    quit_ = true;
    return -1;
}

// Sends one stored message after "+OK", with an X-UIDL line and if flagged a To line in front,
// through limitBodyLines, which cuts it after the wanted lines. Returns 1 when the file cannot be
// opened and the client was told, -1 when the connection must end, 0 when all was sent.
int32_t POP3Session::sendMessage(int32_t index, uint32_t lines) {
    MailboxEntry& entry = entries_[index];
    const std::string path = backend_.spoolPath(entry.id);
    // Cleared so that the test for ENOENT below cannot see a value left by an earlier call.
    errno = 0;
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
    if (!file) {
        // Only a file that is gone takes its row with it; a file that cannot be
        // opened just now (out of descriptors, a permission) keeps the mail.
        if (errno == ENOENT) entry.deleted = 1;
        Trace(kTraceCategory, TraceLevel::Error, "P> Cannot open file %s", path.c_str());
        return replied(sendErr(kCannotOpenFile));
    }
    if (sendOk("") < 0) return -1;
    // The same hexadecimal id that UIDL lists. The added lines bypass the filter and do not count
    // towards the limit.
    std::string out = "X-UIDL: " + entry.id.toHex() + "\r\n";
    if (entry.flags & MailboxEntry::kFlagAddTo)
        out.append("To: ").append(user_).append("@").append(backend_.ownHostName()).append("\r\n");
    if (writeBytes(out) < 0) return -1;
    out.clear();

    FileStream stream(file.get());
    BufferedReader reader(kPop3SpoolBuffer, &stream);
    TextFilterState filter;
    uint32_t counter = 0;
    // The filter counts the empty line that ends the header as a body line.
    const uint32_t limit = lines == kPop3AllLines ? kPop3AllLines : lines + 1;
    std::vector<uint8_t> in(kPop3SpoolBuffer);
    bool ended = false;
    int lastByte = -1;
    while (!ended) {
        int32_t got = reader.read(in.data(), kPop3SpoolBuffer);
        if (got < 0 || stream.error() != 0) {
            // The client must not take a cut message for a whole one: the
            // connection ends without the closing line, and the mail stays.
            Trace(kTraceCategory, TraceLevel::Information, "File I/O error: %d",
                  got < 0 ? got : stream.error());
            return -1;
        }
        if (got == 0) break;
        for (int32_t i = 0; i < got && !ended; ++i) {
            int b = in[size_t(i)];
            int r = limitBodyLines(filter, b, limit, counter);
            if (b >= 0) out.push_back(char(b));
            // A positive result means that withheld bytes are coming back. They must all be
            // fetched with -1 before the next byte of the file goes in, or the output would be out
            // of order.
            while (r > 0) {
                b = -1;
                r = limitBodyLines(filter, b, limit, counter);
                if (b >= 0) out.push_back(char(b));
            }
            if (r < 0) ended = true;
        }
        // Kept across blocks because out is emptied after each write, and the end of the message
        // depends on the very last byte sent. A block without output leaves it as it was.
        if (!out.empty()) lastByte = uint8_t(out.back());
        if (writeBytes(out) < 0) return -1;
        out.clear();
    }
    // When the filter ended the text it has already added the closing "." line. Otherwise the file
    // ran out first: after "abc" the line is completed before the ".", after a line feed the "."
    // alone is enough.
    if (!ended && writeBytes(lastByte == '\n' ? ".\r\n" : "\r\n.\r\n") < 0) return -1;
    if (socket()->flush() < 0) return socketFailure();
    return 0;
}

SocketSession* POP3Listener::createSession() {
    // Counted before the session exists; markCounted then makes the session give the count back
    // when it ends or is destroyed. If lockTable gives none, the session still runs, but each
    // login fails with an internal error.
    backend_.sessionStarted();
    auto* session = new POP3Session(backend_, backend_.lockTable());
    session->markCounted();
    return session;
}

void POP3Listener::rejectBusy(StreamSocket* connection) {
    if (connection) connection->writeString(kPop3Busy, true);
}
