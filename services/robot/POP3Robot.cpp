/*
 * Logs in to a remote POP3 account and moves its mail into the local store in two phases. The
 * first phase lists and retrieves each message, spools it through the header filter, picks a
 * sender and stores it; fetched_ marks those that were stored. The second phase, reached without a
 * stop or connection failure, sends DELE for the marked ones and then QUIT. One envelope is reused
 * for all messages, so it must be emptied between them. Throughout, a negative result means the
 * connection is lost and ends the session, while a positive one is a refusal that the caller can
 * often pass over.
 */
#include "services/robot/POP3Robot.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>

#include "foundation/PackedTime.h"
#include "foundation/SystemEvent.h"
#include "foundation/Trace.h"
#include "services/control/HostIdentity.h"
#include "services/message/HeaderAccess.h"

namespace {

constexpr uint32_t kCat = TraceCategory::Pop3Robot;
constexpr const char* kReceivedIndent = "          ";
constexpr const char* kNoticeSubject = "Error: POP3 Robot";
constexpr const char* kNoConnectionText = "Cannot setup connection\r\n";
constexpr const char* kNoticeHead = "\r\n[POP3 Robot]\r\nCannot login to POP3 server <%s:%d>\r\n"
                                    "    with login name <%s>.\r\n    Remote POP3 server "
                                    "echoed:\r\n==============================\r\n";
constexpr const char* kNoticeTail = "\r\n\r\n.\r\n";

// Rows of RobotHeaderTable.
enum RobotRow : int {
    kRowFrom = 0,
    kRowReplyTo = 4,
    kRowResentFrom = 5,
    kRowResentReplyTo = 6,
    kRowResentSender = 7,
    kRowReturnPath = 8,
    kRowReturnReceiptTo = 9,
    kRowSender = 10,
    kRowSubject = 11,
    kRowTo = 12,
};

// Row 11 (Subject) gives 0x800. The mask has 16 bits and the table 14 rows, so two more rows would
// still fit.
constexpr uint16_t bit(int row) {
    return static_cast<uint16_t>(1u << row);
}

// The sender candidates in the order they are tried.
struct SenderHeader {
    int row;
    const char* name;
};
constexpr SenderHeader kSenderHeaders[] = {
    {kRowReplyTo, "Reply-To"},
    {kRowReturnPath, "Return-Path"},
    {kRowFrom, "From"},
    {kRowResentFrom, "Resent-From"},
    {kRowResentReplyTo, "Resent-Reply-To"},
    {kRowResentSender, "Resent-Sender"},
    {kRowSender, "Sender"},
};

struct HeaderFlag {
    int row;
    uint32_t flag;
};
constexpr uint32_t kFlagMessageId = 0x1;
constexpr HeaderFlag kHeaderFlags[] = {
    {kRowReplyTo, 0x2},  {kRowReturnPath, 0x4}, {kRowReturnReceiptTo, 0x8},
    {kRowSubject, 0x10}, {kRowTo, 0x20},
};

// Expects host byte order, highest byte first: 0xC0A80001 becomes 192.168.0.1. The longest text
// has 15 characters, so the buffer suffices.
std::string dotted(uint32_t a) {
    char text[20];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff,
                  a & 0xff);
    return text;
}

// The two numbers of a "+OK a b" reply, read from its first decimal digit on.
void readNumbers(const std::string& line, int32_t& a, int32_t& b) {
    a = b = 0;
    const size_t at = line.find_first_of("0123456789");
    if (at == std::string::npos) return;
    int x = 0, y = 0;
    const int n = std::sscanf(line.c_str() + at, "%d %d", &x, &y);
    if (n >= 1) a = x;
    if (n >= 2) b = y;
}

// A text that a command line may carry: no line break or NUL that would end it or
// smuggle a second command in.
bool safeArgument(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Counts a message's own bytes as they come dot-stuffed off the wire: a dot that
// starts a line is the stuffing (or the end line), the end line's CR LF is not
// the message's.
class ContentCounter {
  public:
    void push(uint8_t c) {
        // The line "..a" with its CR LF counts 4 bytes: the first dot is skipped, the second no
        // longer starts the line and counts.
        if (lineStart_ && c == '.') {
            ++dots_;
        } else {
            ++bytes_;
        }
        lineStart_ = c == '\n';
    }
    // The message's size so far, with the CR LF of the end line once it came.
    uint64_t size() const { return bytes_; }

  private:
    uint64_t bytes_ = 0;
    uint64_t dots_ = 0;
    bool lineStart_ = true;
};

// The refusal texts all name the account as user and host.
void traceRefusal(const char* format, const std::string& user, const std::string& host) {
    Trace(kCat, TraceLevel::Warning, format, user.c_str(), host.c_str());
}

} // namespace

POP3Robot::POP3Robot(RobotBackend& backend) : backend_(backend) {
    line_.reserve(kLineBufferSize);
}

POP3Robot::~POP3Robot() = default;

void POP3Robot::onFinalRelease() {
    account_.reset();
    SocketSession::onFinalRelease();
}

void POP3Robot::setAccount(POP3AgentRecord* record) {
    account_ = RefPtr<POP3AgentRecord>::share(record);
}

std::string POP3Robot::remoteText() const {
    return account_ ? account_->account.user() + ":" + account_->account.domain() : ":";
}

void POP3Robot::session() {
    const std::string who = account_ ? account_->account.user() : std::string();
    const std::string host = account_ ? account_->account.domain() : std::string();
    Trace(kCat, TraceLevel::Detail, "Q> start session [%s:%s]", who.c_str(), host.c_str());
    if (stopFlag.load() == 0) {
        try {
            fetch();
        } catch (...) {
            Trace(kCat, TraceLevel::Detail, "Exception");
        }
        // Removes the spool file of a message that was under way when fetch failed or threw; a
        // stored message has already left the envelope.
        dropMessage();
    }
    if (stopFlag.load() == 0)
        Trace(kCat, TraceLevel::Detail, "Q> end session [%s:%s]", who.c_str(), host.c_str());
}

int32_t POP3Robot::readReply(bool keep) {
    StreamSocket* sock = socket();
    if (!sock) return -1;
    try {
        line_.clear();
        int32_t result = -1;
        for (;;) {
            uint8_t c;
            if (sock->readU8(c) != 0) return -1;
            // The first byte alone decides the result, and the rest of the line cannot change it.
            // An empty line counts as 2.
            if (result < 0) result = c == '+' ? 0 : (c == '-' ? 1 : 2);
            if (c == '\r') continue;
            if (c == '\n') break;
            // At most 2047 characters are kept, but reading goes on to the line feed, so the next
            // reply starts at its own first byte.
            if (keep && line_.size() < kLineBufferSize - 1) line_.push_back(static_cast<char>(c));
        }
        if (keep) Trace(kCat, TraceLevel::Detail, "Q> [%s]", line_.c_str());
        return result;
    } catch (...) {
        return -1;
    }
}

int32_t POP3Robot::command(std::string_view line) {
    StreamSocket* sock = socket();
    if (!sock) return -1;
    if (sock->writeString(line, false) < 0 || sock->writeString("\r\n", true) < 0) return -1;
    const int32_t r = readReply(true);
    if (r < 0) return -1;
    // Both "-" and an unrecognised reply count as a refusal here; line_ keeps the text for the
    // caller.
    return r == 0 ? 0 : 1;
}

int32_t POP3Robot::sendUser(std::string_view name) {
    return command("USER " + std::string(name));
}

int32_t POP3Robot::sendPass(std::string_view password) {
    return command("PASS " + std::string(password));
}

int32_t POP3Robot::stat(int32_t& count, int32_t& size) {
    count = size = 0;
    const int32_t r = command("STAT");
    if (r == 0) readNumbers(line_, count, size);
    return r;
}

int32_t POP3Robot::list(int32_t n, int32_t& size) {
    size = 0;
    const int32_t r = command("LIST " + std::to_string(n));
    int32_t number = 0;
    // The reply repeats the message number before the size, so the first number is read and
    // dropped.
    if (r == 0) readNumbers(line_, number, size);
    return r;
}

int32_t POP3Robot::dele(int32_t n) {
    return command("DELE " + std::to_string(n));
}

void POP3Robot::loginFailureNotice(std::string_view reply) {
    auto settings = backend_.settings();
    if (!settings || !(settings->postMasterFlag & kNoticeLoginFailures)) return;
    const std::string host = account_ ? account_->account.domain() : std::string();
    const std::string user = account_ ? account_->account.user() : std::string();
    // Only the head is bounded by this buffer; the remote reply is appended afterwards as a string
    // and is not cut by it.
    char head[512 + 2 * kAddressPartMax];
    std::snprintf(head, sizeof head, kNoticeHead, host.c_str(), static_cast<int>(port_),
                  user.c_str());
    backend_.notifyPostmaster(kNoticeSubject, std::string(head) + std::string(reply) + kNoticeTail);
}

int32_t POP3Robot::connectRemote() {
    RefPtr<ClientSocket> sock(new ClientSocket);
    attachSocket(sock.get());
    if (sock->connectHost(account_->account.domain().c_str(), port_) != 0) return -1;
    // Kept for the whole session: it goes into each new spool file and into the Received line.
    peer_ = sock->peerAddressRaw();
    return 0;
}

int32_t POP3Robot::fetch() {
    if (!account_ || account_->account.user().empty()) return kNoRemoteUser;
    const std::string& user = account_->account.user();
    const std::string& host = account_->account.domain();
    const std::string password = account_->password.value_or(std::string());
    // A line break or NUL would end the command early and start another one; a
    // text too long for the command buffer would be cut into someone else's name.
    if (!safeArgument(user) || !safeArgument(password) || password.size() + 8 > kLineBufferSize ||
        user.size() + 8 > kLineBufferSize) {
        Trace(kCat, TraceLevel::Warning,
              "Q> session [%s:%s] login refused: the user or password cannot be sent", user.c_str(),
              host.c_str());
        return 1;
    }
    if (connectRemote() != 0) {
        traceRefusal("Q> start session [%s:%s] failed", user, host);
        loginFailureNotice(kNoConnectionText);
        return -1;
    }
    // The greeting is read without being kept. A refusal here ends the session without a notice,
    // unlike the login steps below.
    int32_t r = readReply(false);
    if (r < 0) return r;
    if (r != 0) return 1;

    // The login and the mailbox's size; a refusal ends the session, traced and noticed.
    int32_t count = 0, size = 0;
    const std::function<int32_t()> steps[] = {
        [&] { return sendUser(user); },
        [&] { return sendPass(password); },
        [&] { return stat(count, size); },
    };
    constexpr const char* kRefusedTexts[] = {"Q> start session [%s:%s] failed",
                                             "Q> session [%s:%s] login failed",
                                             "Q> session [%s:%s] STAT failed"};
    // The steps run in this order, since STAT needs a completed login. Each index also selects the
    // trace text, so both arrays must stay in step. A refusal mails line_, the server's own
    // answer; a lost connection returns without a notice.
    for (size_t i = 0; i < std::size(steps); ++i) {
        r = steps[i]();
        if (r < 0) return r;
        if (r != 0) {
            traceRefusal(kRefusedTexts[i], user, host);
            loginFailureNotice(line_);
            return 1;
        }
    }
    if (count < 0) count = 0;
    // The bound also caps the allocation below, whatever number the server claims.
    if (count > kMaxMessages) count = kMaxMessages;
    // POP3 numbers messages from 1, so there is one extra element and index 0 stays unused.
    fetched_.assign(static_cast<size_t>(count) + 1, 0);
    if (count != 0 && size != 0) {
        const uint32_t maxSize = backend_.settings()->maxMailSize;
        // With a setting of 5000000, a message listed at 6000000 is skipped and stays on the
        // server. A setting of 100 or less, or of 2147483647 and above, means no limit.
        const bool limited = maxSize > kMailSizeFloor && maxSize < kMailSizeOff;
        for (int32_t i = 1; i <= count && stopFlag.load() == 0; ++i) {
            int32_t listed = 0;
            r = list(i, listed);
            if (r < 0) return r;
            // A refused LIST skips just this message; its mark stays 0, so it is not deleted.
            if (r != 0) continue;
            if (limited && static_cast<uint32_t>(listed) > maxSize) {
                Trace(kCat, TraceLevel::Detail, "Q> Reject huge file #%d (%d)", i, listed);
                continue;
            }
            listedSize_ = listed;
            r = retrieve(i);
            dropMessage();
            if (r < 0) return r;
            if (r == 0) Trace(kCat, TraceLevel::Detail, "Q> Download #%d ok", i);
        }
    }
    // A stop during the loop leaves before any DELE is sent, even for messages already stored, so
    // these are still on the server for a later session.
    if (stopFlag.load() != 0) return -1;
    for (int32_t i = 1; i <= count; ++i) {
        if (fetched_[static_cast<size_t>(i)] != 1) continue;
        Trace(kCat, TraceLevel::Detail, "Q> Delete #%d", i);
        // A refused DELE is passed over; only a lost connection ends the loop.
        if (dele(i) < 0) return -1;
    }
    // A POP3 server removes the marked messages after QUIT, so the deletions take effect here. The
    // outcome of QUIT does not change the result.
    StreamSocket* sock = socket();
    if (sock && sock->writeString("QUIT\r\n", true) >= 0) readReply(true);
    return 0;
}

// Discards the current message together with its spool file, and does no harm when there is none.
// The envelope is reset last, because f is the file it holds.
void POP3Robot::dropMessage() {
    if (MessageFile* f = envelope_.messageFile()) {
        f->close();
        f->id().deleteEml();
    }
    envelope_.reset();
}

int32_t POP3Robot::receiveText(int32_t listed) {
    StreamSocket* sock = socket();
    if (!sock) return -1;
    MessageFile* f = envelope_.messageFile();
    FILE* out = f ? f->stream() : nullptr;
    const uint64_t limit = static_cast<uint64_t>(listed < 0 ? 0 : listed);
    TextFilterState st;
    ContentCounter content;
    // Without a file the message counts as a failed write from the start, yet its text is still
    // read to the end so that the next command finds its own reply.
    bool writeFailed = out == nullptr, tooBig = false;
    auto put = [&](int b) {
        if (b < 0 || tooBig || writeFailed) return;
        if (std::fputc(b, out) == EOF) writeFailed = true;
    };
    for (;;) {
        uint8_t c;
        if (sock->readU8(c) != 0) return -1;
        content.push(c);
        // Servers count sizes loosely (added lines, line ends): a little more passes.
        if (content.size() > limit + limit / 8 + kListedSlack) {
            // Past what LIST promised: read on to the end, keep nothing, and give
            // up on a server that does not stop.
            tooBig = true;
            if (content.size() > limit + kOversizeDrain) return -1;
        }
        // The filter takes one byte at a time, hands what is to be written to put, counts the
        // Received lines and returns -1 at the end of the message.
        if (filterHeadersInto(st, c, RobotHeaderTable, kHeaderNameWidth, receivedLines_, put) == -1)
            break;
    }
    seenNames_ = st.seenNames;
    const MessageId id = f ? f->id() : MessageId();
    // stdio may hold back bytes until the close, so a failing close counts as a failed write. The
    // file must also be closed before chooseSender reads it by path.
    if (envelope_.closeFile() != 0) writeFailed = true;
    if (writeFailed) {
        Trace(kCat, TraceLevel::Error, "Q> Error writing <%08X%08X%08X>", id.d0, id.d1, id.d2);
        return 1;
    }
    if (tooBig) {
        Trace(kCat, TraceLevel::Warning, "Q> Reject <%08X%08X%08X>: larger than listed (%d)", id.d0,
              id.d1, id.d2, listed);
        return 1;
    }
    // Counts the lines that came with the message: 20 pass, 21 are refused. The robot's own
    // Received line is written past the filter and does not count.
    if (receivedLines_ > kMaxReceivedLines) {
        Trace(kCat, TraceLevel::Warning, "Q> Reject <%08X%08X%08X>: %u Received lines, a mail loop",
              id.d0, id.d1, id.d2, receivedLines_);
        return 1;
    }
    return 0;
}

int32_t POP3Robot::retrieve(int32_t n) {
    int32_t r = command("RETR " + std::to_string(n));
    // After a refusal no message text follows, so there is nothing to read off.
    if (r != 0) return r;

    // These belong to one message; left over from the one before, they would spoil its loop check,
    // sender choice and header flags.
    receivedLines_ = 0;
    seenNames_ = 0;
    senderMissing_ = false;
    envelope_.reset();
    const email& to = account_->localRecipient;
    bool ready = true;
    try {
        envelope_.addRecipient(to.user(), to.domain());
    } catch (int) {
        ready = false;
    }
    if (ready && envelope_.newMessageFile(peer_) != 0) ready = false;
    MessageFile* f = envelope_.messageFile();
    if (ready && f->open() != 0) ready = false;
    std::string head;
    if (ready) {
        const MessageId& id = f->id();
        Trace(kCat, TraceLevel::Information, "Q> Get <%08X%08X%08X>", id.d0, id.d1, id.d2);
        const std::string host = backend_.firstHostName();
        const std::string ids = id.toHex();
        head += "Message-ID: <" + ids + "@" + host + ">\r\n";
        head += "Received: From " + account_->account.domain() + " [" + dotted(peer_) + "] by " +
                host + " [" + dotted(backend_.firstAddress()) + "]\r\n";
        head += std::string(kReceivedIndent) + "with " + std::string(HostIdentity::kProduct) + " " +
                std::string(HostIdentity::kBuildTag) + "\r\n";
        head += std::string(kReceivedIndent) + "id" + ids + "; " + rfc822Date() + "\r\n";
        // Written straight to the stream, since the filter drops Message-ID headers and would take
        // this one too.
        if (std::fwrite(head.data(), 1, head.size(), f->stream()) != head.size()) ready = false;
    }
    // Without a spool file the text is still read off the connection, and dropped.
    if (!ready) dropMessage();
    r = receiveText(listedSize_);
    if (r != 0) {
        dropMessage();
        // A message that was read to its end but turned down gives 0, so the session goes on to
        // the next one; its mark stays 0.
        return r < 0 ? -1 : 0;
    }
    storeFetched(n);
    return 0;
}

// Reads the candidates back from the closed spool file and takes the first that parses with a user
// part. With Return-Path and From both present and no Reply-To, a usable Return-Path wins. Headers
// not seen by the filter are skipped without opening the file.
void POP3Robot::chooseSender(const MessageId& id) {
    const std::string path = id.emlPath();
    for (const SenderHeader& h : kSenderHeaders) {
        if (!(seenNames_ & bit(h.row))) continue;
        email address;
        int32_t parsed = kAddressInvalid;
        if (headerAddress(path, h.name, kAddressBufferSize, address, parsed) == 1 &&
            parsed == kAddressParsed && !address.user().empty()) {
            envelope_.copySender(address);
            return;
        }
    }
    Trace(kCat, TraceLevel::Detail, "Q> Cannot find reply-to for <%08X%08X%08X>\n", id.d0, id.d1,
          id.d2);
    envelope_.setSender("MAILER-DAEMON", "localhost");
    // Tells storeFetched to leave out the alias check and to store the message without notices.
    senderMissing_ = true;
}

// Needs a spooled, closed message in the envelope, and n within fetched_, which fetch sizes before
// the first retrieve.
void POP3Robot::storeFetched(int32_t n) {
    const MessageId id = envelope_.messageFile()->id();
    chooseSender(id);
    // Mail from our own domains coming back from outside is refused.
    if (!senderMissing_ && backend_.isAliasHost(envelope_.sender().domain()) != 1) {
        dropMessage();
        return;
    }
    // A message with Subject and To but none of the other listed headers gets 0x1 + 0x10 + 0x20 =
    // 0x31.
    uint32_t flags = kFlagMessageId;
    for (const HeaderFlag& h : kHeaderFlags)
        if (seenNames_ & bit(h.row)) flags |= h.flag;
    if (stopFlag.load() != 0 || backend_.storeMessage(envelope_, !senderMissing_, flags) != 0) {
        Trace(kCat, TraceLevel::Error, "Q> Error stroing <%08X%08X%08X>", id.d0, id.d1, id.d2);
        dropMessage();
        return;
    }
    // Reset without deleting the file: the message now belongs to the store, and a later
    // dropMessage must not find it.
    envelope_.reset();
    backend_.wakeDispatcher();
    // Set last, after storeMessage has reported success, because this mark is what allows the
    // DELE.
    fetched_[static_cast<size_t>(n)] = 1;
}
