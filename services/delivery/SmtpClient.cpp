/*
 * Speaks the client side of SMTP over a socket that the caller owns. smtpOpen comes first, then
 * one or more smtpTransaction calls on the same connection. Each step sends its line, reads the
 * reply through readSmtpReply and stops the sequence at the first non-zero result. Replies are
 * read into the job's lastReply before a rejection is recorded, since that record takes its text
 * from there. classifySmtpResult finally turns the result and the last reply code into an outcome
 * for the retry policy.
 */
#include "services/delivery/SmtpClient.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

#include "foundation/StreamSocket.h"
#include "foundation/Trace.h"
#include "services/message/TextFilter.h"

namespace {

constexpr char kMsgCannotConnect[] = "Cannot connect to %d.%d.%d.%d:%d (%d)";
constexpr char kMsgSocketError[] = "Socket error: %d";
constexpr char kMsgReply[] = "S> %s";
constexpr char kMsgReplyException[] = "S> Send Error 2";
constexpr char kMsgUnknownException[] = "S> Unknown Exception";
constexpr char kMsgCannotRead[] = "Cannot read the message file";

constexpr char kCmdHelo[] = "HELO ";
constexpr char kCmdMailFrom[] = "MAIL FROM:<";
constexpr char kCmdRcptTo[] = "RCPT TO:<";
constexpr char kCmdData[] = "DATA\r\n";
constexpr char kCmdRset[] = "RSET\r\n";
constexpr char kToLineStart[] = "TO: <";
constexpr char kPathEnd[] = ">\r\n";
constexpr char kDataEnd[] = "\r\n.\r\n";

constexpr int32_t kReplyGreeting = 220;
constexpr int32_t kReplyOkay = 250;
constexpr int32_t kReplyWillForward = 251;
constexpr int32_t kReplyStartData = 354;

// The job may be null: the closing RSET passes none, so that its failure leaves no mark on a
// delivery that already succeeded.
void record(SmtpJob* job, uint32_t code) {
    if (job) job->recordStatus(code);
}

void socketError(StreamSocket& socket) {
    Trace(TraceCategory::General, TraceLevel::Warning, kMsgSocketError, socket.lastError());
}

// "user@domain"; a missing domain is the server's first own host name.
std::string pathOf(const HostIdentity& identity, const email& address) {
    // An empty address gives an empty path, so an empty sender goes out as "MAIL FROM:<>", the
    // null reverse path that SMTP uses for mail that must not be bounced.
    if (address.isEmpty()) return {};
    std::string domain = address.domain();
    if (domain.empty()) domain = identity.firstHostName();
    return address.user() + "@" + domain;
}

// Reads the reply to a line already sent. 0 when its code is one of accepted.
int32_t expectReply(StreamSocket& socket, SmtpJob* job, std::initializer_list<int32_t> accepted,
                    int32_t& replyCode) {
    replyCode = readSmtpReply(socket, job ? &job->lastReply() : nullptr);
    // A malformed reply is handled like a broken socket: after one, the dialogue can no longer be
    // matched to its commands.
    if (replyCode < 0) {
        record(job, kStatusNetworkError);
        return -1;
    }
    for (int32_t code : accepted)
        if (code == replyCode) return 0;
    if (job) job->recordRejected(replyCode);
    return 1;
}

int32_t sendLine(StreamSocket& socket, SmtpJob* job, std::string_view line,
                 std::initializer_list<int32_t> accepted, int32_t& replyCode) {
    // Cleared first, so that a failed write does not leave the code of an earlier command behind.
    replyCode = 0;
    if (socket.writeString(line, true) < 0) {
        record(job, kStatusNetworkError);
        socketError(socket);
        return -1;
    }
    return expectReply(socket, job, accepted, replyCode);
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

} // namespace

// Parses one reply a byte at a time, so nothing beyond its last line is taken from the socket.
// "250-a" followed by "250 b" is one reply: the dash after the first code asks for another line,
// the space after the second ends it, and 250 is returned. text is set only on success; after a
// failure it still holds what it held before.
int32_t readSmtpReply(StreamSocket& socket, std::string* text) {
    try {
        std::string kept;
        int32_t code = 0;
        size_t column = 0; // position in the current line
        bool last = false; // the current line ends the reply
        for (size_t count = 0; count < kSmtpReplyReadMax; ++count) {
            uint8_t c = 0;
            if (socket.readSome(&c, 1) != 1) {
                socketError(socket);
                return kReplySocketError;
            }
            // Bytes past the text limit are still parsed, only not kept, so a long reply yields
            // its code all the same.
            if (kept.size() < kSmtpReplyTextMax) kept.push_back(static_cast<char>(c));
            if (column < 3) {
                if (c < '0' || c > '9') return kReplyMalformed;
                // Column 0 starts the code afresh on each line, so the last line's code is the one
                // returned: '2', '5', '0' give 2, 25, 250.
                code = (column == 0 ? 0 : code * 10) + (c - '0');
            } else if (column == 3) {
                if (c == '-')
                    last = false;
                else if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f')
                    last = true;
                else
                    return kReplyMalformed;
            }
            ++column;
            if (c == '\n' && column > 3) {
                if (last) {
                    // "000" is refused, because 0 is what callers hold when no reply has been
                    // read.
                    if (code == 0) return kReplyMalformed;
                    if (text) *text = kept;
                    size_t end = kept.size();
                    // Compared unsigned, so that bytes from 0x80 up are not taken for control
                    // characters and trimmed.
                    while (end > 0 && static_cast<uint8_t>(kept[end - 1]) <= ' ')
                        --end;
                    kept.resize(end);
                    Trace(TraceCategory::SmtpSender, TraceLevel::Detail, kMsgReply, kept.c_str());
                    return code;
                }
                column = 0;
            }
        }
        return kReplyMalformed;
    } catch (const std::exception&) {
        Trace(TraceCategory::SmtpSender, TraceLevel::Warning, kMsgReplyException);
        return kReplySocketError;
    }
}

int32_t smtpOpen(const HostIdentity& identity, ClientSocket& socket, SmtpJob* job, uint32_t address,
                 uint16_t port, bool connected, int32_t& replyCode) {
    replyCode = 0;
    // With connected set, the address and port are not used and the dialogue starts at the
    // greeting.
    if (!connected && socket.connect(&address, port) != 0) {
        // The address is in network byte order, so its bytes in memory are already the octets in
        // printing order.
        const auto* b = reinterpret_cast<const uint8_t*>(&address);
        Trace(TraceCategory::SmtpSender, TraceLevel::Warning, kMsgCannotConnect, b[0], b[1], b[2],
              b[3], port, socket.lastError());
        record(job, kStatusConnectionFailed);
        return -1;
    }
    replyCode = readSmtpReply(socket, job ? &job->lastReply() : nullptr);
    if (replyCode < 0) {
        record(job, kStatusNetworkError);
        return replyCode;
    }
    // Any greeting but 220 ends here before HELO is sent; a 554 comes back as 1 and is later
    // classified as permanent.
    if (replyCode != kReplyGreeting) {
        if (job) job->recordRejected(replyCode);
        return 1;
    }
    std::string helo = kCmdHelo + identity.ownHostName() + "\r\n";
    return smtpCommand(socket, job, helo, kReplyOkay, replyCode);
}

int32_t smtpCommand(StreamSocket& socket, SmtpJob* job, std::string_view line, int32_t expected,
                    int32_t& replyCode) {
    return sendLine(socket, job, line, {expected}, replyCode);
}

int32_t smtpTransaction(const HostIdentity& identity, StreamSocket& socket, SmtpJob& job,
                        bool rsetFirst, int32_t& replyCode) {
    try {
        replyCode = kReplyOkay;
        // On a connection that is already in use, RSET drops whatever an earlier transaction left
        // open at the peer.
        if (rsetFirst) {
            int32_t r = smtpCommand(socket, &job, kCmdRset, kReplyOkay, replyCode);
            if (r != 0) return r;
        }
        const DeliveryRecord& facts = job.facts();
        std::string mail = kCmdMailFrom + pathOf(identity, facts.sender) + kPathEnd;
        int32_t r = smtpCommand(socket, &job, mail, kReplyOkay, replyCode);
        if (r != 0) return r;
        // 251 (not local, will forward) accepts the recipient as well as 250.
        std::string rcpt = kCmdRcptTo + pathOf(identity, facts.recipient) + kPathEnd;
        r = sendLine(socket, &job, rcpt, {kReplyOkay, kReplyWillForward}, replyCode);
        if (r != 0) return r;
        r = smtpSendData(socket, job, replyCode);
        if (r != 0) return r;
        // The peer holds the message now; a failing RSET only ends the connection,
        // and the delivery stands (counting it as failed would send it twice).
        int32_t rsetCode = 0;
        smtpCommand(socket, nullptr, kCmdRset, kReplyOkay, rsetCode);
        return 0;
    } catch (const std::exception&) {
        job.recordStatus(kStatusSystemFailure);
        Trace(TraceCategory::SmtpSender, TraceLevel::Exception, kMsgUnknownException);
        return -1;
    }
}

int32_t smtpSendData(StreamSocket& socket, SmtpJob& job, int32_t& replyCode) {
    int32_t r = smtpCommand(socket, &job, kCmdData, kReplyStartData, replyCode);
    if (r != 0) return r;
    r = smtpSendBody(socket, job);
    // No reply is awaited after a failed body: without the end line the peer is still collecting
    // data and would not answer.
    if (r < 0) {
        job.recordStatus(kStatusNetworkError);
        return r;
    }
    // Only this reply, to the end line, makes the peer responsible for the message; the 354 before
    // it merely allowed the data.
    return expectReply(socket, &job, {kReplyOkay}, replyCode);
}

int32_t smtpSendBody(StreamSocket& socket, SmtpJob& job) {
    const DeliveryRecord& facts = job.facts();
    // The deleter closes the file on every return below; the "e" in the mode keeps the descriptor
    // from being inherited across an exec.
    std::unique_ptr<std::FILE, FileCloser> file(
        std::fopen(facts.messageId.emlPath().c_str(), "rbe"));
    if (!file) return kBodyFileError;
    try {
        // This line goes ahead of the stored text and so becomes the first header line of the
        // message.
        if (facts.sendFlags & DeliveryRecord::kSendFlagToLine) {
            std::string to =
                kToLineStart + facts.recipient.user() + "@" + facts.recipient.domain() + kPathEnd;
            if (socket.writeString(to, true) < 0) {
                socketError(socket);
                return -1;
            }
        }
        std::vector<char> buffer(kSmtpBodyBuffer);
        // Kept outside the loop, so that an end line split between two reads is still recognised.
        TextFilterState end;
        bool ended = false;
        while (!ended) {
            size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
            if (n == 0) break;
            size_t send = n;
            for (size_t i = 0; i < n; ++i) {
                if (detectEndOfData(end, static_cast<uint8_t>(buffer[i])) < 0) {
                    // The byte that completes the end line is sent too, and whatever follows it in
                    // the file is left out: completed at index 99, 100 bytes go out.
                    send = i + 1;
                    ended = true;
                    break;
                }
            }
            if (socket.write(buffer.data(), static_cast<int32_t>(send)) < 0) {
                socketError(socket);
                return -1;
            }
        }
        if (!ended) {
            if (std::ferror(file.get())) {
                // Ending the data here would deliver a cut message; the caller drops
                // the connection instead, and the peer discards what it got.
                Trace(TraceCategory::SmtpSender, TraceLevel::Error, kMsgCannotRead);
                return kBodyFileError;
            }
            // The terminator brings its own line break, so the dot starts a line even when the
            // file's last line is unfinished. The size less one leaves out the closing NUL.
            if (socket.write(kDataEnd, sizeof kDataEnd - 1) < 0) {
                socketError(socket);
                return -1;
            }
        }
        // Pushes out what is still buffered before the caller waits for the peer's answer.
        if (socket.flush() < 0) {
            socketError(socket);
            return -1;
        }
        return 0;
    } catch (const std::exception&) {
        return kBodyFileError;
    }
}

int32_t classifySmtpResult(int32_t result, int32_t replyCode) {
    // The result is looked at before the code, which may be stale after a connection failure. With
    // result 1, 550 is permanent and 452 temporary; an unexpected 2xx or 3xx is temporary as well.
    if (result == 0) return SmtpOutcome::Sent;
    if (result < 0) return SmtpOutcome::ConnectionTrouble;
    if (replyCode / 100 == 5) return SmtpOutcome::Permanent;
    return SmtpOutcome::Temporary;
}
