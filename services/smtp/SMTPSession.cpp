/*
 * Receives mail over SMTP, one session for each connection. serve reads a line, finds its word in
 * a table that also says in which states it is allowed, and calls the handler; a negative result
 * ends the connection. MAIL and RCPT fill the envelope and note locality and quota, then DATA
 * streams the text through a header filter into a spool file and hands the envelope to the
 * backend. Those notes belong to one message and are cleared by reset, while the client's address,
 * name and trust last for the whole session.
 */
#include "services/smtp/SMTPSession.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "foundation/PackedTime.h"
#include "foundation/SystemEvent.h"
#include "foundation/TextUtils.h"
#include "foundation/Trace.h"
#include "services/control/HostIdentity.h"
#include "tier3/UserBase.h"

namespace {
constexpr std::string_view kBusy = "421 System too busy! Please try again later.\r\n";
constexpr std::string_view kErrorCommand = "500 Error command\r\n";
constexpr std::string_view kBadSequence = "503 Improper command sequence\r\n";
constexpr std::string_view kBadParameter = "501 Bad or missing parameter\r\n";
constexpr std::string_view kSyntaxError = "501 Syntax error\r\n";
constexpr std::string_view kNoRelay = "501 Relay not supported\r\n";
constexpr std::string_view kNoRecipient = "501 No recipient!\r\n";
constexpr std::string_view kTooManyReceivers = "501 Too many receivers.\r\n";
constexpr std::string_view kNullSenderOk = "250 No originator ok\r\n";
// Reply texts that begin with a space get their code when they are sent: temporary() chooses
// between a 4xx code, which invites another try, and a 5xx code, which is final.
constexpr std::string_view kMailboxUnavailable = " Mailbox unavailable\r\n";
constexpr std::string_view kSpamListed = "451 Denied due to spam list!\r\n";
// Formats with one %s for the user; they must go through mailboxReply and never straight to reply.
constexpr const char* kMailboxDisabled = "503 Mailbox <%s> is disabled.\r\n";
constexpr const char* kQuotaExceeded = "552 Mailbox <%s> disk quota exceed.\r\n";
constexpr std::string_view kOneLocal = "503 Either sender or receiver must be local account.\r\n";
constexpr std::string_view kStartInput =
    "354 Send Mail Message Body; End with <CR><LF>.<CR><LF>\r\n";
constexpr std::string_view kInternalError =
    "451 Requested command terminated by internal processing error\r\n";
constexpr std::string_view kTooBigText =
    " Requested mail action aborted: exceeded storage allocation. Due to safty concern, huge "
    "messages are rejected.\r\n";
constexpr std::string_view kLoopText =
    " Too many RECEIVED tag in message header. Possible alias loop.\r\n";
constexpr std::string_view kStoredOk = "250 OK\r\n";
constexpr std::string_view kResetOk = "250 Reset OK\r\n";
constexpr std::string_view kNoop = "250 No Operation\r\n";
constexpr std::string_view kGoodbye = "221 Goodbye\r\n";
constexpr std::string_view kDenied = "502 Denied\r\n";
constexpr std::string_view kListOk = "250 OK\r\n";
constexpr std::string_view kHelp = "250 HELO MAIL FROM RCPT TO DATA VRFY\r\n";
constexpr std::string_view kNoHostName =
    " You don't have a valid host name. Please contact your DNS manager.\r\n";
// A header line that begins with white space continues the one before, so these parts still belong
// to the same Received header.
constexpr const char* kReceivedIndent = "          ";

// Header bits kept with a stored message, by header name.
struct HeaderBit {
    uint16_t seen;
    uint32_t stored;
};
// Turns the filter's bits into those the store keeps: a message with Subject and To gets 0x10 |
// 0x20 = 0x30. Date and From have no entry here; ReceivedText uses their bits to add missing
// lines.
constexpr HeaderBit kHeaderBits[] = {
    {kSeenMessageId, 0x1}, {kSeenReplyTo, 0x2}, {kSeenReturnPath, 0x4}, {kSeenReturnReceiptTo, 0x8},
    {kSeenSubject, 0x10},  {kSeenTo, 0x20},     {kSeenXPriority, 0x40},
};

// A name from a lookup as it may stand in a header line and the trace: cut at the
// first byte that cannot be part of a host name.
std::string hostNameOnly(std::string_view name) {
    size_t n = 0;
    while (n < name.size() && n < SMTPSession::kPeerNameMax) {
        // isalnum is undefined for negative values, which a plain char above 127 may have.
        unsigned char c = static_cast<unsigned char>(name[n]);
        // Stops at the first other byte instead of leaving it out: "mx1.net\r\nX: y" becomes
        // "mx1.net", so a looked-up name cannot start a header line of its own.
        if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_')) break;
        ++n;
    }
    return std::string(name.substr(0, n));
}

} // namespace

// The second column is a mask with one bit for each state. MAIL has the same mask as HELO, so it
// needs no HELO before it. EHLO shares the HELO handler and therefore announces no extensions, and
// FORMDATA is handled just like DATA.
const SMTPSession::Command SMTPSession::kCommands[] = {
    {"HELO", kBeforeMail, &SMTPSession::onHelo},
    {"EHLO", kBeforeMail, &SMTPSession::onHelo},
    {"MAIL", kBeforeMail, &SMTPSession::onMail},
    {"RCPT", kAfterMail, &SMTPSession::onRcpt},
    {"DATA", kAfterRcpt, &SMTPSession::onData},
    {"FORMDATA", kAfterRcpt, &SMTPSession::onData},
    {"RSET", kAnyState, &SMTPSession::onRset},
    {"VRFY", kAnyState, &SMTPSession::onVrfy},
    {"HELP", kAnyState, &SMTPSession::onHelp},
    {"NOOP", kAnyState, &SMTPSession::onNoop},
    {"QUIT", kAnyState, &SMTPSession::onQuit},
    {"MADDTOLIST", kAnyState, &SMTPSession::onAddToList},
    {"MDELFROMLIST", kAnyState, &SMTPSession::onDeleteFromList},
};

SocketSession* SMTPListener::createSession() {
    auto* session = new SMTPSession(backend_);
    auto s = backend_.settings();
    // Both bounds are exclusive; with any other value the session gets no size limit. setMaxSize
    // then applies its own range as well.
    if (s->maxMailSize > kSizeLimitFloor && s->maxMailSize < 0x7fffffffu)
        session->setMaxSize(true, s->maxMailSize);
    if (s->systemFlags & SMTPSession::kFlagReverseLookup) session->setReverseLookup(true);
    return session;
}

// Answers a connection that gets no session. The client may already be gone, so a failed write is
// swallowed here and does not reach the listener.
void SMTPListener::rejectBusy(StreamSocket* connection) {
    try {
        if (connection) connection->writeString(kBusy, true);
    } catch (...) {
    }
}

SMTPSession::SMTPSession(SMTPBackend& backend) : backend_(backend) {
    auto s = backend_.settings();
    // The tests and limits are read once, so a session keeps the rules it began with even if the
    // settings change meanwhile.
    senderRecvTest_ = s->senderRecvTest;
    maxReceiver_ = s->maxReceiver;
    localityChecks_ = (senderRecvTest_ & (kTestOneLocal | kTestLocalSender)) != 0;
    // The starting value only: while a locality check is on, onRcpt works it out again for each
    // recipient.
    checkLocalRecipients_ = (s->systemFlags & kFlagCheckLocal) != 0;
}

SMTPSession::~SMTPSession() = default;

void SMTPSession::run() {
    try {
        serve();
    } catch (const SystemEvent&) {
    }
}

void SMTPSession::setMaxSize(bool on, uint32_t size) {
    // A size outside the range turns the limit off; it is not moved to the nearest bound.
    sizeLimitOn_ = on && size >= kMinMaxSize && size <= kMaxMaxSize;
    maxSize_ = sizeLimitOn_ ? size : 0;
}

void SMTPSession::preRun() {
    backend_.sessionStarted();
}

void SMTPSession::postRun() {
    // Still set when an exception left onData in the middle of the text. The other ways out of
    // onData clear it themselves.
    if (receiving_) {
        envelope_.closeFile();
        deleteSpoolFile();
        receiving_ = false;
    }
    envelope_.reset();
    backend_.sessionEnded();
}

// Forgets one message but not the client. The state goes back to Greeted rather than Connected, so
// the next MAIL can follow at once.
void SMTPSession::reset() {
    envelope_.reset();
    receiving_ = false;
    nullSender_ = false;
    localSeen_ = false;
    senderLocal_ = false;
    quotaMailbox_.clear();
    // Without this, the fullest mailbox of the last message would limit the next one.
    quotaMinimum_ = kNoQuota;
    state_ = Greeted;
}

void SMTPSession::deleteSpoolFile() {
    // The file is found through the envelope, so this must run before envelope_.reset(). Without a
    // message file it does nothing.
    if (const MessageFile* f = envelope_.messageFile()) f->id().deleteEml();
}

std::string SMTPSession::firstHostName() const {
    return hostNameOnly(backend_.firstHostName());
}

uint32_t SMTPSession::firstAddress() const {
    return backend_.firstAddress();
}

std::string SMTPSession::addressText(uint32_t a) const {
    // The longest text, four numbers of three digits, takes 15 characters and the closing zero.
    char text[20];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff,
                  a & 0xff);
    return text;
}

// Gives back code once the text is written and -1 when it cannot be, so a handler can return the
// result directly and a dead connection ends serve.
int32_t SMTPSession::reply(std::string_view text, int32_t code) {
    StreamSocket* s = socket();
    if (!s || s->writeString(text, true) < 0) {
        Trace(TraceCategory::SmtpReceiver, TraceLevel::Information, "R> Socket error: %d",
              s ? s->lastError() : 0);
        return -1;
    }
    return code;
}

// On failure the client has already been answered, so callers return 0 and send nothing more. The
// path keeps its opening mark: " FROM:<a@b>" gives "<a@b>".
bool SMTPSession::findPath(std::string_view args, char c, std::string_view& path) {
    size_t p = args.find(c);
    if (p == std::string_view::npos) {
        reply(kBadParameter);
        return false;
    }
    path = args.substr(p);
    return true;
}

int32_t SMTPSession::readCommand(std::string& line, bool& tooLong) {
    line.clear();
    tooLong = false;
    StreamSocket* s = socket();
    if (!s) return -1;
    // The whole line, not each read, must come within the time-out.
    ReadDeadline deadline(*s, socketTimeout.load());
    for (;;) {
        uint8_t c;
        if (s->readU8(c) != 0) return -1;
        // A lone LF ends a command too; the CR before it is optional.
        if (c == '\n') break;
        // One byte more than a command holds, for the CR of its CR LF.
        if (line.size() <= kLineMax)
            line.push_back(static_cast<char>(c));
        else
            tooLong = true; // read on to the end of the line, answered once
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The loop lets in one byte beyond kLineMax for the CR. If that byte was something else, the
    // line is too long after all.
    if (line.size() > kLineMax) tooLong = true;
    return 0;
}

void SMTPSession::serve() {
    state_ = Connected;
    // The socket gives the address in network order, while the backend and addressText expect host
    // order.
    client_ = ntohl(peerAddress());
    trusted_ = backend_.isTrustedRelayClient(client_);
    // A look-up can be slow, so it is made only when it was switched on or when the name test
    // needs its result.
    if (reverseLookup_ || (senderRecvTest_ & kTestNeedHostName)) {
        std::string name;
        if (backend_.clientName(client_, name) == 0) {
            peerName_ = hostNameOnly(name);
        } else {
            peerName_.clear();
            // Tells a failed look-up from one never made; the name is empty in both cases.
            nameless_ = true;
        }
    }
    const std::string client = addressText(client_);
    Trace(TraceCategory::SmtpReceiver, TraceLevel::Information, "R> Connection from %s, %s",
          peerName_.c_str(), client.c_str());
    if ((senderRecvTest_ & kTestNeedHostName) && nameless_) {
        reply(std::string(temporary() ? "421" : "500") + std::string(kNoHostName));
        reset();
        return;
    }
    const std::string greeting = "220 " + firstHostName() + " " + addressText(firstAddress()) +
                                 " with " + std::string(HostIdentity::kProduct) + " " +
                                 std::string(HostIdentity::kBuildTag) + "\r\n";
    if (reply(greeting) < 0) return;

    std::string line;
    for (;;) {
        checkSystemEvent();
        bool tooLong = false;
        if (readCommand(line, tooLong) < 0) {
            StreamSocket* s = socket();
            Trace(TraceCategory::SmtpReceiver, TraceLevel::Information, "R> Socket error: %d",
                  s ? s->lastError() : 0);
            return;
        }
        // The kept part of a long line is never carried out. One reply is sent and the session
        // goes on.
        if (tooLong) {
            if (reply(kErrorCommand) < 0) return;
            continue;
        }
        Trace(TraceCategory::SmtpReceiver, TraceLevel::Detail, "[%s]",
              escapeControls(line).c_str());
        // A CR inside a command is no line end of ours and no part of a command.
        if (line.find('\r') != std::string::npos) {
            if (reply(kSyntaxError) < 0) return;
            continue;
        }
        size_t start = 0;
        while (start < line.size() && static_cast<unsigned char>(line[start]) <= ' ')
            ++start;
        // The word ends at the first blank or control byte, or after kWordMax bytes, whichever
        // comes first.
        size_t end = start;
        while (end < line.size() &&
               end - start<kWordMax&& static_cast<unsigned char>(line[end])> ' ')
            ++end;
        const std::string word = line.substr(start, end - start);
        const Command* found = nullptr;
        // Lengths must be equal and case is ignored: "data" finds DATA, but "DAT" and "DATAX" find
        // nothing. A blank line gives an empty word and is answered as an unknown command.
        for (const Command& c : kCommands)
            if (!word.empty() && word.size() == c.word.size() &&
                strncasecmp(word.c_str(), c.word.data(), c.word.size()) == 0)
                found = &c;
        if (!found) {
            if (reply(kErrorCommand) < 0) return;
            continue;
        }
        // The shift binds before the &, so a state numbered 2 tests the bit of value 4.
        if (!(found->states & 1u << state_)) {
            if (reply(kBadSequence) < 0) return;
            continue;
        }
        // The handler gets the text from the end of the word on, with its leading blank. Zero or
        // more keeps the session going, even after a refusal.
        if ((this->*found->handler)(std::string_view(line).substr(end)) < 0) return;
    }
}

int32_t SMTPSession::onHelo(std::string_view) {
    state_ = Greeted;
    // The name the client gave is ignored; the greeting shows the looked-up name, which may be
    // empty, and the address of the connection.
    return reply("250 Hello, " + peerName_ + " " + addressText(client_) + "\r\n");
}

int32_t SMTPSession::onMail(std::string_view args) {
    std::string_view path;
    if (!findPath(args, '<', path)) return 0;
    const int32_t r = envelope_.sender().parseOrClear(path);
    // Both refusals come before the state changes, so the client may simply send another MAIL.
    if (r == kAddressInvalid) return reply(kSyntaxError);
    if (r == kAddressSourceRoute) return reply(kNoRelay);
    // Kept for onData, which stores a message from the null path without asking for notices.
    nullSender_ = r == kAddressNullPath;
    state_ = SenderGiven;
    const email& sender = envelope_.sender();
    // A null sender has no domain to look up, so the spam and locality checks are passed over and
    // senderLocal_ stays false.
    if (sender.isEmpty()) {
        Trace(TraceCategory::SmtpReceiver, TraceLevel::Information, "R> From <>");
        return reply(kNullSenderOk);
    }
    // Only a definite listing refuses the sender and ends the connection; a failed look-up gives
    // -1 and lets the mail go on.
    if (backend_.isSpamHost(sender.domain()) == 1) {
        reply(kSpamListed);
        return -1;
    }
    Trace(TraceCategory::SmtpReceiver, TraceLevel::Information, "R> From <%s@%s>",
          sender.user().c_str(), sender.domain().c_str());
    if (localityChecks_ && isLocalAddress(sender)) {
        senderLocal_ = true;
        // A local sender by itself meets the rule that one side must be local, whoever the
        // recipients are.
        localSeen_ = true;
    }
    return reply("250 <" + sender.user() + "@" + sender.domain() + "> ok\r\n");
}

bool SMTPSession::isLocalHost(const std::string& domain) {
    bool local = false;
    // A blank host and a failed look-up both count as not local.
    return backend_.isLocalHost(domain, local) == 0 && local;
}

bool SMTPSession::isLocalAddress(const email& address) {
    // The user is looked up only when the domain is ours. The backend answers 0 for a known user,
    // hence the comparison.
    return isLocalHost(address.domain()) && backend_.isUnknownLocalUser(address.user()) == 0;
}

std::string SMTPSession::mailboxReply(const char* format, const std::string& user) const {
    char text[kBufferSize];
    std::snprintf(text, sizeof text, format, user.c_str());
    return text;
}

// Gives 0 to accept, 1 when the recipient was refused and told so, and -1 when that reply could
// not be sent.
int32_t SMTPSession::checkMailbox(const std::string& user) {
    uint32_t remaining = 0;
    uint32_t flags = 0;
    backend_.remainingQuota(user, remaining, flags);
    // A name without a mailbox is no refusal here; local routing deals with it later.
    if (flags & kUnknownUserFlag) return 0;
    if (flags & kUserFlagDisabled) return reply(mailboxReply(kMailboxDisabled, user), 1);
    if (remaining < kQuotaFloor) return reply(mailboxReply(kQuotaExceeded, user), 1);
    // Only an accepted recipient may lower the limit of the message text.
    if (remaining < static_cast<uint32_t>(quotaMinimum_)) {
        // The smallest quota left among the recipients counts: after 900000 and then 400000 bytes
        // the text may use 400000, and the second mailbox is the one named if it does not fit. The
        // cast loses nothing, since the value lies below an int32_t.
        quotaMinimum_ = static_cast<int32_t>(remaining);
        quotaMailbox_ = user;
    }
    return 0;
}

int32_t SMTPSession::onRcpt(std::string_view args) {
    const size_t count = envelope_.recipientCount();
    // kMaxRecipients holds in any case; the configured number counts only when its test is on and
    // it is above zero. With a limit of 3, the fourth RCPT finds a count of 3 and is refused.
    if (count >= kMaxRecipients ||
        ((senderRecvTest_ & kTestReceivers) && maxReceiver_ > 0 && count >= maxReceiver_))
        return reply(kTooManyReceivers);
    std::string_view path;
    if (!findPath(args, '<', path)) return 0;
    RecipientEntry* entry = nullptr;
    const int32_t r = envelope_.addRecipientText(path, &entry);
    Trace(TraceCategory::SmtpReceiver, TraceLevel::Information, "R> To %s",
          escapeControls(path).c_str());
    if (r == kAddressInvalid || r == kAddressNullPath) return reply(kSyntaxError);
    if (r == kAddressSourceRoute) return reply(kNoRelay);
    // An entry may already stand in the envelope at this point, so it is taken out before the
    // refusal.
    if (r != 0 || !entry || entry->isEmpty()) {
        if (entry) envelope_.removeRecipient(entry);
        return reply(kNoRecipient);
    }

    // The user must be known while a local sender is demanded and missing, or while one local side
    // is demanded and none has been seen. Under the second rule alone, the first known recipient
    // sets localSeen_, and for later ones the domain is enough again.
    if (localityChecks_)
        checkLocalRecipients_ = ((senderRecvTest_ & kTestLocalSender) && !senderLocal_) ||
                                ((senderRecvTest_ & kTestOneLocal) && !localSeen_);
    // The domain decides whether a recipient is ours; the user is known or not
    // only where the locality checks ask for it (an unknown one is then no local
    // recipient), and otherwise local routing answers for it later.
    const bool hostLocal = isLocalHost(entry->domain());
    // A foreign domain makes this false without a user look-up.
    const bool known = hostLocal && backend_.isUnknownLocalUser(entry->user()) == 0;
    const bool local = checkLocalRecipients_ ? known : hostLocal;
    const std::string unavailable =
        std::string(temporary() ? "451" : "551") + std::string(kMailboxUnavailable);
    if (!local && !trusted_) {
        // No open relay: this recipient only is refused.
        envelope_.removeRecipient(entry);
        return reply(unavailable);
    }
    if (checkLocalRecipients_ && known) localSeen_ = true;
    // Only a trusted client gets this far with an unknown recipient under this rule, as others
    // were refused above. The whole message is dropped, not just this recipient, so the client
    // must begin again with MAIL.
    if (!known && localityChecks_ && (senderRecvTest_ & kTestLocalSender) && !senderLocal_) {
        reset();
        return reply(unavailable);
    }
    if (hostLocal) {
        const int32_t refused = checkMailbox(entry->user());
        if (refused != 0) {
            envelope_.removeRecipient(entry);
            // checkMailbox has already answered, so a refusal becomes 0 and the session goes on; a
            // failed write is passed up to end it.
            return refused < 0 ? refused : 0;
        }
    }
    state_ = RecipientGiven;
    // The client's words come back bounded, and without its control bytes.
    constexpr size_t kEchoMax = kBufferSize - 16;
    // Cut before escaping to bound the work, and again below because escaping can lengthen the
    // text. The reply adds 9 bytes around it, within the 16 held back.
    std::string echo = escapeControls(args.substr(0, kEchoMax));
    if (echo.size() > kEchoMax) echo.resize(kEchoMax);
    return reply("250 " + echo + " ok\r\n");
}

int32_t SMTPSession::onData(std::string_view) {
    if (envelope_.newMessageFile(client_) != 0) return reply(kBadSequence);
    // The state and the recipients are kept, so the client can add a local recipient and send DATA
    // again.
    if ((senderRecvTest_ & kTestOneLocal) && !localSeen_) return reply(kOneLocal);
    state_ = SenderGiven;
    // From here on postRun removes the file if an exception breaks off the transfer.
    receiving_ = true;
    uint16_t seen = 0;
    Received r = receiveData(seen);
    // Buffered bytes may fail to reach the disk only at the close, so its result counts too, but
    // it does not hide an earlier error.
    if (envelope_.closeFile() != 0 && r == Received::Ok) r = Received::WriteError;
    if (r != Received::Ok) {
        const MessageId id = envelope_.messageFile() ? envelope_.messageFile()->id() : MessageId();
        Trace(TraceCategory::SmtpReceiver, TraceLevel::Warning,
              "R> Error receiving <%08X%08X%08X> [%d]", id.d0, id.d1, id.d2, static_cast<int>(r));
        deleteSpoolFile();
        // Copied because reset clears the name, which the over-quota reply still needs.
        const std::string quota = quotaMailbox_;
        reset();
        switch (r) {
        case Received::ConnectionLost:
            return -1;
        case Received::TooBig:
            return reply(std::string(temporary() ? "452" : "552") + std::string(kTooBigText));
        case Received::OverQuota:
            return reply(mailboxReply(kQuotaExceeded, quota));
        case Received::Loop:
            return reply(std::string(temporary() ? "451" : "551") + std::string(kLoopText));
        default:
            return reply(kInternalError);
        }
    }
    // storeMessage removes the file itself when it fails, so postRun no longer has to.
    receiving_ = false;
    const int32_t stored = storeMessage(!nullSender_, seen);
    reset();
    return reply(stored == 0 ? kStoredOk : kInternalError);
}

// The trace headers are written before the client is told to send, so a spool file that cannot be
// written is reported before any text is transferred.
SMTPSession::Received SMTPSession::receiveData(uint16_t& seen) {
    if (writeTraceHeaders() != Received::Ok) return Received::WriteError;
    if (reply(kStartInput) < 0) return Received::ConnectionLost;
    return receiveBody(seen);
}

SMTPSession::Received SMTPSession::writeTraceHeaders() {
    MessageFile* f = envelope_.messageFile();
    if (!f || f->open() != 0) return Received::WriteError;
    const MessageId& id = f->id();
    const std::string host = firstHostName();
    char ids[32];
    // Three numbers of eight hex digits make 24 characters, which fit with the closing zero.
    std::snprintf(ids, sizeof ids, "%08X%08X%08X", id.d0, id.d1, id.d2);
    std::string text;
    text += "Message-ID: <" + std::string(ids) + "@" + host + ">\r\n";
    text += "Received: From " + peerName_ + " [" + addressText(client_) + "] by " + host + " [" +
            addressText(firstAddress()) + "]\r\n";
    text += std::string(kReceivedIndent) + "with " + std::string(HostIdentity::kProduct) + " " +
            std::string(HostIdentity::kBuildTag) + "\r\n";
    text += std::string(kReceivedIndent) + "id" + ids + "; " + rfc822Date() + "\r\n";
    FILE* out = f->stream();
    // Written straight to the stream and not through SpoolOut, so these lines do not count against
    // the size or quota limit.
    if (!out || std::fwrite(text.data(), 1, text.size(), out) != text.size())
        return Received::WriteError;
    return Received::Ok;
}

namespace {

// The received text on its way into the spool file, buffered and counted against
// the size and quota limits: past either, the rest is read but nothing more kept.
class SpoolOut {
  public:
    // The file is borrowed and stays open afterwards. Without a size limit the quota alone is
    // checked.
    SpoolOut(FILE* file, std::optional<uint64_t> sizeLimit, uint64_t quota)
        : file_(file), sizeLimit_(sizeLimit), quota_(quota) {
        buffer_.reserve(SMTPSession::kWriteBuffer);
    }
    void put(int b) {
        // The check comes before the byte is counted: with a limit of 100 the byte after the
        // hundredth is still kept, and the next one sets the result. If both limits are passed at
        // once, the quota is reported, as it is tested second.
        if (result_ == SMTPSession::Received::Ok) {
            if (sizeLimit_ && written_ > *sizeLimit_) result_ = SMTPSession::Received::TooBig;
            if (written_ > quota_) result_ = SMTPSession::Received::OverQuota;
        }
        if (result_ != SMTPSession::Received::Ok) return;
        buffer_.push_back(static_cast<char>(b));
        ++written_;
        if (buffer_.size() >= SMTPSession::kWriteBuffer) flush();
    }
    void put(const std::string& text) {
        for (unsigned char c : text)
            put(c);
    }
    // The bytes of data as put would take them one by one.
    void put(const uint8_t* data, size_t n) {
        if (result_ != SMTPSession::Received::Ok) return;
        // Each byte is kept while no more than a limit has been kept before it.
        size_t room = n;
        // room becomes the smallest of the bytes offered and what each limit still lets in.
        if (sizeLimit_) room = std::min<uint64_t>(room, keepable(*sizeLimit_));
        room = std::min<uint64_t>(room, keepable(quota_));
        size_t done = 0;
        while (done < room) {
            // Never more than the buffer has free, so it fills exactly to kWriteBuffer and is
            // written in the same portions as by the single-byte put.
            const size_t part = std::min(room - done, SMTPSession::kWriteBuffer - buffer_.size());
            buffer_.append(reinterpret_cast<const char*>(data) + done, part);
            done += part;
            if (buffer_.size() >= SMTPSession::kWriteBuffer) flush();
        }
        written_ += room;
        // This one byte is enough to make the single-byte put set the right result.
        if (room < n) put(data[room]); // over a limit: the result, and nothing kept
    }
    void flush() {
        if (!buffer_.empty() && !failed_ &&
            std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) {
            Trace(TraceCategory::SmtpReceiver, TraceLevel::Error, "File I/O Error: (%d) %s", errno,
                  std::strerror(errno));
            failed_ = true;
        }
        // Emptied even after a failed write, so that the rest of the text can be read without the
        // buffer growing. Nothing is written after the first failure.
        buffer_.clear();
    }
    bool failed() const { return failed_; }
    SMTPSession::Received result() const { return result_; }

  private:
    uint64_t keepable(uint64_t limit) const {
        // One more than the difference, to match put: a limit of 100 with 40 written leaves room
        // for 61. The extra one is left out at the largest limit, where it could wrap round to 0.
        return written_ > limit ? 0 : limit - written_ + (limit < UINT64_MAX ? 1 : 0);
    }

    FILE* file_;
    std::optional<uint64_t> sizeLimit_;
    uint64_t quota_;
    std::string buffer_;
    uint64_t written_ = 0;
    bool failed_ = false;
    SMTPSession::Received result_ = SMTPSession::Received::Ok;
};

// The header filter over the received text; at the end of the header, the Date
// and From lines that it lacked are added.
class ReceivedText {
  public:
    ReceivedText(SpoolOut& out, email sender) : out_(out), sender_(std::move(sender)) {}
    // One byte as the data lines give it; -1 when the text has ended.
    void push(int byte) {
        // Noted before the filter runs, since the filter changes the state in which the header's
        // end is recognised.
        const bool wasInBody = st_.inBody;
        int b = byte;
        int r = filterHeaders(st_, b, receivedLines_);
        // The header has just ended, at the CR of its blank line. That CR is put out below, after
        // the added lines, so these still land inside the header.
        if (!completed_ && !wasInBody && st_.inBody && r == 0 && b == '\r') complete();
        if (b != -1) out_.put(b);
        // A result of 1 means that the filter holds more bytes. It is called with -1 until it has
        // given them all, and a -1 coming back puts nothing out.
        while (r == 1) {
            b = -1;
            r = filterHeaders(st_, b, receivedLines_);
            if (b != -1) out_.put(b);
        }
    }
    // Runs of body bytes without CR or LF may skip the filter while it passes them.
    bool passesBodyBytes() const { return completed_ && filterPassesBodyBytes(st_); }
    void pushBodyBytes(const uint8_t* data, size_t n) { out_.put(data, n); }
    uint16_t seenNames() const { return st_.seenNames; }
    uint32_t receivedLines() const { return receivedLines_; }

  private:
    void complete() {
        completed_ = true;
        // The lines go through out_ and so count against the limits. A null sender gives no From
        // line, as there is no address to put in it.
        if (!(st_.seenNames & kSeenDate)) out_.put("Date: " + rfc822Date() + "\r\n");
        if (!(st_.seenNames & kSeenFrom) && !sender_.isEmpty())
            out_.put("From: " + sender_.user() + "@" + sender_.domain() + "\r\n");
    }

    SpoolOut& out_;
    const email sender_;
    TextFilterState st_;
    uint32_t receivedLines_ = 0;
    bool completed_ = false;
};

} // namespace

SMTPSession::Received SMTPSession::receiveBody(uint16_t& seen) {
    StreamSocket* sock = socket();
    if (!sock) return Received::ConnectionLost;
    SpoolOut out(envelope_.messageFile()->stream(),
                 sizeLimitOn_ ? std::optional<uint64_t>(maxSize_) : std::nullopt,
                 static_cast<uint64_t>(quotaMinimum_));
    ReceivedText text(out, envelope_.sender());
    auto push = [&text](int byte) { text.push(byte); };
    // The whole text must come within its deadline, however it trickles in.
    ReadDeadline deadline(*sock, uint64_t{kDataDeadlineTimeOuts} * socketTimeout.load());
    DataLines lines;
    // Byte by byte where a line starts or ends, whole runs within body lines; what
    // follows the end line stays unread.
    for (bool ended = false; !ended;) {
        // Points into the socket's own buffer; the bytes stay there until skipBuffered takes them.
        const uint8_t* data;
        const int32_t got = sock->peekBuffered(data);
        if (got <= 0) return Received::ConnectionLost;
        const size_t n = static_cast<size_t>(got);
        size_t i = 0;
        while (i < n && !ended) {
            if (text.passesBodyBytes()) {
                // A run of 0 means that the next byte matters to the line structure, so it goes
                // through lines.push below.
                const size_t run = lines.plainRun(data + i, n - i);
                if (run > 0) {
                    text.pushBodyBytes(data + i, run);
                    i += run;
                    continue;
                }
            }
            ended = lines.push(data[i++], push);
        }
        // Takes just the bytes used, so a command sent directly behind the end line is still there
        // for readCommand.
        sock->skipBuffered(i);
    }
    // Lets the filter give out what it still holds; it must come before the last flush.
    text.push(-1);
    out.flush();
    seen = text.seenNames();
    // Tested from the gravest down: a failed write hides a loop, and a loop hides a size or quota
    // error. A text over its limit has still been read to its end line, so the reply is not mixed
    // up with the rest of it.
    if (out.failed()) return Received::WriteError;
    if (text.receivedLines() > kMaxReceivedLines) return Received::Loop;
    return out.result();
}

// Gives 0 when stored, -1 while the server stops and 1 when the backend fails; onData answers both
// failures alike. The envelope is empty afterwards in each case.
int32_t SMTPSession::storeMessage(bool wantNotices, uint16_t seenNames) {
    uint32_t bits = 0;
    for (const HeaderBit& h : kHeaderBits)
        if (seenNames & h.seen) bits |= h.stored;
    if (stopFlag.load() != 0) {
        // Nothing is stored while the server stops, and nothing is left behind.
        deleteSpoolFile();
        envelope_.reset();
        return -1;
    }
    // Taken beforehand for the error trace, as the backend may change the envelope.
    const MessageId id = envelope_.messageFile()->id();
    const int32_t r = backend_.storeMessage(envelope_, wantNotices, bits);
    if (r != 0) {
        Trace(TraceCategory::SmtpReceiver, TraceLevel::Error, "R> Error storing <%08X%08X%08X>",
              id.d0, id.d1, id.d2);
        deleteSpoolFile();
        envelope_.reset();
        return 1;
    }
    envelope_.reset();
    // Comes after the store has succeeded, so the dispatcher finds the message when it looks.
    backend_.wakeDispatcher();
    return 0;
}

int32_t SMTPSession::onRset(std::string_view) {
    reset();
    return reply(kResetOk);
}

int32_t SMTPSession::onVrfy(std::string_view) {
    return reply(kDenied);
}
int32_t SMTPSession::onHelp(std::string_view) {
    return reply(kHelp);
}
int32_t SMTPSession::onNoop(std::string_view) {
    return reply(kNoop);
}

int32_t SMTPSession::onQuit(std::string_view) {
    reply(kGoodbye);
    // Ends the session whether or not the goodbye could be sent.
    return -1;
}

// Reads two bracketed parts: " <news> <a@b>" gives the list "news" and the member a@b. Each
// failure is answered here, so the caller sends nothing more.
int32_t SMTPSession::parseListParameter(std::string_view args, std::string& list, email& member) {
    std::string_view path;
    if (!findPath(args, '<', path)) return 1;
    // Starts behind the opening bracket; parseWord moves it on, and the search for the second
    // bracket continues from there.
    size_t pos = 1;
    WordToken token;
    if (token.parseWord(path, pos, ">") != kWordRead || token.text().empty()) {
        reply(kBadParameter);
        return 1;
    }
    list = token.text();
    size_t next = path.find('<', pos);
    if (next == std::string_view::npos) {
        reply(kBadParameter);
        return 1;
    }
    if (member.parsePath(path.substr(next)) != kAddressParsed) {
        reply(kSyntaxError);
        return 1;
    }
    return 0;
}

int32_t SMTPSession::listCommand(std::string_view args, bool leave) {
    std::string list;
    email member;
    // A faulty parameter has been answered already, so the session just goes on.
    if (parseListParameter(args, list, member) != 0) return 0;
    // Anyone could otherwise sign others up or off: only trusted clients may.
    if (!trusted_) return reply(kDenied);
    return reply(backend_.listCommand(list, member, leave) == 0 ? kListOk : kDenied);
}

int32_t SMTPSession::onAddToList(std::string_view args) {
    return listCommand(args, false);
}

int32_t SMTPSession::onDeleteFromList(std::string_view args) {
    return listCommand(args, true);
}
